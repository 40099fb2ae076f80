#!/usr/bin/env python3
"""A small DNS-over-HTTPS server for tests: POST /dns-query with application/dns-message.

Answers A questions from a table given on the command line, or forwards the query to a plain
DNS server (a local dnsmasq) and returns its reply. Prints "READY <port>" once it listens.

  doh_server.py --listen 127.0.0.1:8443 --cert leaf.pem --key leaf.key \
      [--answer name=1.2.3.4[,5.6.7.8]]... [--nxdomain name]... [--forward 127.0.0.1:5353] \
      [--delay-ms N] [--status N] [--queries-log FILE]

Names without an entry get NXDOMAIN (or are forwarded). --status makes every response carry
that HTTP status with an empty body; --delay-ms holds every response back.
"""

import argparse
import http.server
import socket
import ssl
import struct
import sys
import threading
import time


def read_question(msg):
    """The question name (lower case), type and class, and the offset after the question."""
    pos = 12
    labels = []
    while True:
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        if n >= 0xC0:
            raise ValueError("pointer in question")
        labels.append(msg[pos:pos + n].decode("utf-8").lower())
        pos += n
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels), qtype, qclass, pos + 4


def build_reply(query, addresses, rcode):
    qid = query[:2]
    _, qtype, _, end = read_question(query)
    answers = addresses if qtype == 1 and rcode == 0 else []
    flags = 0x8180 | rcode
    head = qid + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0)
    body = query[12:end]
    for a in answers:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 120, 4) + socket.inet_aton(a)
    return head + body


def forward(query, server, timeout=2.0):
    host, port = server.rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query, (host, int(port)))
        data, _ = s.recvfrom(4096)
        return data


def make_handler(args, table, nxdomain, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(length)
            if args.delay_ms:
                time.sleep(args.delay_ms / 1000.0)
            try:
                name, _, _, _ = read_question(query)
            except (IndexError, ValueError, UnicodeDecodeError):
                name = None
            if args.queries_log and name is not None:
                with log_lock, open(args.queries_log, "a") as f:
                    f.write(name + "\n")
            if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message" \
                    or name is None:
                self.reply(400, b"")
                return
            if args.status != 200:
                self.reply(args.status, b"")
                return
            if name in table:
                body = build_reply(query, table[name], 0)
            elif args.forward and name not in nxdomain:
                try:
                    body = forward(query, args.forward)
                except OSError:
                    self.reply(502, b"")
                    return
            else:
                body = build_reply(query, [], 3)
            self.reply(200, body)

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--answer", action="append", default=[])
    p.add_argument("--nxdomain", action="append", default=[])
    p.add_argument("--forward")
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--queries-log")
    args = p.parse_args()

    table = {}
    for item in args.answer:
        name, addrs = item.split("=", 1)
        table[name.lower().rstrip(".")] = [a for a in addrs.split(",") if a]
    nxdomain = {n.lower().rstrip(".") for n in args.nxdomain}

    host, port = args.listen.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), make_handler(args, table, nxdomain, threading.Lock()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
