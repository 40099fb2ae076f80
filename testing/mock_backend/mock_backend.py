#!/usr/bin/env python3
"""The service backend as the desktop app meets it, for tests.

One process serves several bases: every --https/--http option opens one listener, given as PORT
or HOST:PORT; port 0 picks a free port, "@N" reuses the port of the N-th listener (on another
loopback address). Once all listen it prints one line:

  READY https=<port>,<port>... http=<port>,...

Behaviour comes from a JSON script file (--script) that is read again whenever it changes, so a
test can rescript a running server. The keys (all optional):

  accounts:     {"<Authorization value>": {"token": "T", "grant": "G", "email": "E", "password": "P",
                 "user": {...}}}  who may log in: e-mail and password sign in and get the Authorization
                 value and token; "user" members join the data of the user record
  tokens:       {"T": {"error_code": "SUBSCRIPTION_EXPIRED", "status": 403, "message": "..."}}
                 a token listed with an error answers with it; a token of an account serves nodes
  subscription: {"nodes": [...], "encrypt": "hkdf" | "raw" | "none", "key_material": "<64 hex>"}
  grant_base:   "https://127.0.0.1:<port>"  the origin put into grant links (default: this listener)
  ticket:       {"max_logs_chars": N}  a ticket whose "logs" is longer is refused with 413
  rules:        [{"path": "/api/v1/...", "host": "127.0.0.2", "port": P, "method": "GET", "status": S, "body": "...",
                  "json": {...}, "headers": {...}, "delay_ms": N, "stall": true, "truncate": N, "times": N}]
                 the first matching rule answers instead of the built-in behaviour; "stall" holds
                 the request open until the client gives up; "truncate" announces the whole body
                 but sends only its first N bytes before closing; "times" limits how often it applies;
                 "with_header": H applies it only to requests that carry the header H.
  support, version, installers:  tickets, the version record and installer downloads (support_api.py)

GET /demo/check answers 200 with a short text page: the page the demo fetches through the app's
proxy to show that a request reached this server.

Every request is appended to --log as one JSON line: port, method, path, query, headers, body.

  mock_backend.py encrypt --key-material HEX [--token T] [--mode hkdf|raw]   (stdin -> stdout)
prints the encrypted form of a body, made the same way the server makes it.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import account_api
import plans_api
import support_api

SUB_INFO = b"ovra-sub-v2"
CHECK_PAGE = b"brenlow demo: this request reached the mock backend\n"
DEFAULT_KEY_MATERIAL = "00" * 32


def hkdf_sha256(ikm, salt, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def encrypt_body(plain, key_material_hex, token, mode):
    """base64(nonce || ciphertext || tag); mode "hkdf" derives the key from the token."""
    material = bytes.fromhex(key_material_hex)
    if len(material) != 32:
        raise ValueError("key material must be 32 bytes")
    key = hkdf_sha256(material, token.encode(), SUB_INFO) if mode == "hkdf" else material
    # Imported here: only encrypted subscriptions need it, and it is most of the start-up time.
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plain, None)
    return base64.b64encode(nonce + sealed).decode()


class Script:
    """The JSON script, reloaded when its file changes; rule use counts survive reloads of the
    same content only."""

    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.data = {}
        self.used = {}
        self.lock = threading.Lock()

    def get(self):
        with self.lock:
            if self.path:
                try:
                    st = os.stat(self.path)
                    stamp = (st.st_mtime_ns, st.st_size)
                    if stamp != self.mtime:
                        with open(self.path, encoding="utf-8") as f:
                            self.data = json.load(f)
                        self.mtime = stamp
                        self.used = {}
                except (OSError, ValueError) as e:
                    print(f"script: {e}", file=sys.stderr, flush=True)
            return self.data

    def take_rule(self, host, port, method, path, headers=None):
        data = self.get()
        with self.lock:
            for i, rule in enumerate(data.get("rules", [])):
                if rule.get("path") not in (None, path):
                    continue
                if rule.get("port") not in (None, port):
                    continue
                if rule.get("host") not in (None, host):
                    continue
                if rule.get("method") not in (None, method):
                    continue
                if rule.get("with_header") and rule["with_header"].lower() not in (headers or {}):
                    continue
                times = rule.get("times")
                if times is not None and self.used.get(i, 0) >= times:
                    continue
                self.used[i] = self.used.get(i, 0) + 1
                return rule
        return None


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        if not self.path:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mock-backend"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def handle_any(self, method):
        srv = self.server
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        srv.request_log.write({
            "host": srv.server_address[0], "port": srv.server_port, "scheme": srv.scheme, "method": method,
            "path": url.path, "rawPath": url.path, "query": {k: v[0] for k, v in query.items()},
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"), "at": time.time(),
        })
        rule = srv.script.take_rule(srv.server_address[0], srv.server_port, method, url.path,
                                    {k.lower() for k in self.headers.keys()})
        if rule is not None:
            return self.answer_rule(rule)
        script = srv.script.get()
        if account_api.handle(self, script, method, url.path, body):
            return
        if support_api.handle(self, method, url, query, body):
            return
        if url.path == "/api/v1/guest/comm/config":
            return self.reply(200, {"status": "success", "data": {"is_email_verify": 0}})
        if url.path == "/api/v1/user/getSubscribe" and method == "GET":
            return self.get_subscribe(script)
        if url.path == "/api/v1/client/subscribe" and method == "GET":
            return self.client_subscribe(script, query)
        if url.path == "/api/v1/passport/auth/login" and method == "POST":
            return self.login(script, body)
        if url.path == "/api/v1/user/ticket/create" and method == "POST":
            return self.ticket_create(script, body)
        if plans_api.handle(self, method, url.path, query, body, script):
            return
        if url.path == "/demo/check" and method == "GET":
            return self.reply_raw(200, CHECK_PAGE, {}, "text/plain; charset=utf-8")
        return self.reply(404, {"message": "not found"})

    def answer_rule(self, rule):
        if rule.get("stall"):
            # Hold the connection without answering until the client closes it.
            self.close_connection = True
            try:
                self.connection.settimeout(60)
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
            return
        time.sleep(rule.get("delay_ms", 0) / 1000.0)
        status = rule.get("status", 200)
        headers = rule.get("headers", {})
        if "truncate" in rule:
            data = json.dumps(rule["json"]).encode() if "json" in rule else rule.get("body", "").encode()
            return self.reply_cut(status, data, rule["truncate"])
        if "json" in rule:
            return self.reply(status, rule["json"], headers)
        return self.reply_raw(status, rule.get("body", "").encode(), headers, "text/plain")

    def account(self, script):
        auth = (self.headers.get("Authorization") or "").strip()
        return script.get("accounts", {}).get(auth) if auth else None

    def get_subscribe(self, script):
        acct = self.account(script)
        if acct is None:
            return self.reply(401, {"message": "未登录或登陆已过期"})
        origin = script.get("grant_base") or f"{self.server.scheme}://{self.server.public_host}:{self.server.server_port}"
        q = urllib.parse.urlencode({"token": acct["token"], "app_grant": acct.get("grant", "g-" + acct["token"])})
        data = dict(acct.get("user", {}))
        data["subscribe_url"] = f"{origin}/api/v1/client/subscribe?{q}"
        return self.reply(200, {"status": "success", "data": data})

    def login(self, script, body):
        try:
            req = json.loads(body)
        except ValueError:
            return self.reply(422, {"message": "invalid body"})
        email = str(req.get("email", "")).strip().lower()
        for auth, acct in script.get("accounts", {}).items():
            if str(acct.get("email", "")).lower() == email and acct.get("password") == req.get("password"):
                return self.reply(200, {"status": "success",
                                        "data": {"token": acct["token"], "auth_data": auth, "email": acct["email"]}})
        return self.reply(400, {"status": "fail", "message": "Incorrect email or password"})

    def client_subscribe(self, script, query):
        token = query.get("token", [""])[0]
        err = script.get("tokens", {}).get(token)
        known = any(a.get("token") == token for a in script.get("accounts", {}).values())
        if err and (err.get("error_code") or err.get("status")):
            status = err.get("status", 403)
            headers = {}
            payload = {}
            if err.get("error_code"):
                if err.get("code_in_header", True):
                    headers["x-ovra-error-code"] = err["error_code"]
                if err.get("code_in_body"):
                    payload["error_code"] = err["error_code"]
            if err.get("message"):
                payload["message"] = err["message"]
            return self.reply(status, payload, headers)
        if not known and not (err and err.get("nodes")):
            return self.reply(401, {"message": "token is error"})
        sub = script.get("subscription", {})
        nodes = (err or {}).get("nodes") or sub.get("nodes", [])
        plain = json.dumps(nodes, ensure_ascii=False).encode()
        mode = sub.get("encrypt", "hkdf")
        if mode == "none":
            return self.reply_raw(200, plain, {}, "application/json")
        text = encrypt_body(plain, sub.get("key_material", DEFAULT_KEY_MATERIAL), token, mode)
        return self.reply_raw(200, text.encode(), {}, "text/plain")

    def ticket_create(self, script, body):
        if self.account(script) is None:
            return self.reply(403, {"message": "未登录或登陆已过期"})
        try:
            ticket = json.loads(body)
        except ValueError:
            return self.reply(422, {"message": "invalid body"})
        limit = script.get("ticket", {}).get("max_logs_chars")
        if limit is not None and len(ticket.get("logs", "")) > limit:
            return self.reply(413, {"message": "logs too large"})
        with self.server.ticket_lock:
            self.server.ticket_seq[0] += 1
            tid = self.server.ticket_seq[0]
        support_api.store_created_ticket(self, ticket, tid)
        return self.reply(200, {"status": "success", "data": {"ticket_id": tid}})

    def reply(self, status, obj, headers=None):
        data = json.dumps(obj, ensure_ascii=False).encode()
        self.reply_raw(status, data, headers or {}, "application/json")

    def reply_cut(self, status, data, keep):
        """Announces all of `data` but sends only its first `keep` bytes, then closes."""
        self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:keep])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reply_raw(self, status, data, headers, ctype):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up or refuse our certificate are part of the tests


def serve(args):
    script = Script(args.script)
    request_log = RequestLog(args.log)
    ticket_lock = threading.Lock()
    ticket_seq = [1000]
    ctx = None
    if args.https:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    servers = []
    for scheme, ports in (("https", args.https), ("http", args.http)):
        for listener in ports:
            host, _, port = listener.rpartition(":")
            host = host or args.host
            port = servers[int(port[1:])].server_port if port.startswith("@") else int(port)
            srv = Server((host, port), Handler)
            if scheme == "https":
                srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
            srv.scheme = scheme
            srv.script = script
            srv.request_log = request_log
            srv.ticket_lock = ticket_lock
            srv.ticket_seq = ticket_seq
            servers.append(srv)
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    https_ports = ",".join(str(s.server_port) for s in servers if s.scheme == "https")
    http_ports = ",".join(str(s.server_port) for s in servers if s.scheme == "http")
    for s in servers:
        s.public_host = s.server_address[0]
    print(f"READY https={https_ports} http={http_ports}", flush=True)
    try:
        if args.stdin_lifetime:
            # A test's pipe closing ends the server too.
            while sys.stdin.buffer.read(1024):
                pass
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "encrypt":
        p = argparse.ArgumentParser(prog="mock_backend.py encrypt")
        p.add_argument("--key-material", required=True)
        p.add_argument("--token", default="")
        p.add_argument("--mode", choices=["hkdf", "raw"], default="hkdf")
        a = p.parse_args(sys.argv[2:])
        print(encrypt_body(sys.stdin.buffer.read(), a.key_material, a.token, a.mode))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--https", action="append", default=[])
    p.add_argument("--http", action="append", default=[])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--stdin-lifetime", action="store_true",
                   help="exit when standard input reaches its end")
    args = p.parse_args()
    if args.https and not (args.cert and args.key):
        p.error("--https needs --cert and --key")
    serve(args)


if __name__ == "__main__":
    main()
