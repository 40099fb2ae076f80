"""Support tickets, the version record and installer downloads of the mock backend.

Script keys read here (all optional):

  support:    {"tickets": {"<Authorization value>": [{"id": 7, "status": 0, "subject": "...",
               "message": [{"id": 1, "is_me": true, "message": "...", "created_at": 1700000000}]}]},
               "list_wrapped": true}
              the tickets each account starts with (again whenever the script changes); created
              tickets, replies and closes change them. "list_wrapped" answers the list inside
              {"data": [...]} as some backends do.
  version:    the whole reply of GET /api/v1/guest/app/getVersion (404 when absent)
  installers: {"<name>": {"size": N, "seed": "text", "etag": "\"v1\"", "last_modified": "...",
               "ranges": true, "faults": [{"cut_after": N} | {"stall_after": N} | {"status": S} |
               {"ignore_range": true} | {"bad_range": true} | {"stale_range": true} |
               {"no_length": true}, each with "times" (default 1)],
               "head_status": S, "head_delay_ms": N}}
              served at /installer/<name> (GET and HEAD); the body is the seed's UTF-8 bytes repeated
              to N bytes; "cut_after" closes the connection after N body bytes, "stall_after" sends
              N bytes and then holds the connection silent until the client gives up; "stale_range"
              serves a range whatever If-Range says; "no_length" sends no Content-Length and ends
              the body by closing the connection.
"""

import json
import threading
import time
import urllib.parse


class SupportState:
    """What the ticket and installer endpoints change while a script stays the same."""

    def __init__(self):
        self.lock = threading.Lock()
        self.script_id = None
        self.tickets = {}
        self.fault_uses = {}
        self.message_seq = 5000

    def sync(self, script):
        # A rewritten script is a new object: start again from its seeds.
        if self.script_id != id(script):
            self.script_id = id(script)
            seeds = script.get("support", {}).get("tickets", {})
            self.tickets = json.loads(json.dumps(seeds))
            self.fault_uses = {}


STATE = SupportState()


def installer_body(spec):
    seed = (spec.get("seed") or "brenlow-installer").encode()
    size = int(spec.get("size", 0))
    return (seed * (size // len(seed) + 1))[:size]


def store_created_ticket(handler, ticket_request, tid):
    """Called by the ticket create endpoint: the new ticket with its first message."""
    script = handler.server.script.get()
    auth = (handler.headers.get("Authorization") or "").strip()
    with STATE.lock:
        STATE.sync(script)
        STATE.message_seq += 1
        STATE.tickets.setdefault(auth, []).insert(0, {
            "id": tid, "status": 0, "subject": "App feedback", "reply_status": 0,
            "created_at": int(time.time()), "updated_at": int(time.time()),
            "message": [{"id": STATE.message_seq, "ticket_id": tid, "is_me": True,
                         "message": str(ticket_request.get("message", "")), "created_at": int(time.time())}],
        })


def handle(handler, method, url, query, body):
    """Answers the paths of this module; False for every other path."""
    path = url.path
    script = handler.server.script.get()
    if path == "/api/v1/guest/app/getVersion" and method == "GET":
        if "version" not in script:
            handler.reply(404, {"message": "not found"})
        else:
            handler.reply(200, script["version"])
        return True
    if path.startswith("/installer/") and method in ("GET", "HEAD"):
        name = urllib.parse.unquote(path[len("/installer/"):])
        spec = script.get("installers", {}).get(name)
        if spec is None:
            handler.reply(404, {"message": "no such installer"})
        else:
            serve_installer(handler, method, name, spec, script)
        return True
    if path in ("/api/v1/user/ticket/fetch", "/api/v1/user/ticket/reply", "/api/v1/user/ticket/close"):
        auth = (handler.headers.get("Authorization") or "").strip()
        if not auth or auth not in script.get("accounts", {}):
            handler.reply(403, {"message": "未登录或登陆已过期"})
            return True
        with STATE.lock:
            STATE.sync(script)
            tickets = STATE.tickets.setdefault(auth, [])
            answer = ticket_call(path, method, query, body, tickets, script)
        handler.reply(*answer)
        return True
    return False


def ticket_call(path, method, query, body, tickets, script):
    if path == "/api/v1/user/ticket/fetch" and method == "GET":
        if "id" in query:
            wanted = str(query["id"][0])
            for t in tickets:
                if str(t.get("id")) == wanted:
                    return 200, {"status": "success", "data": t}
            return 400, {"status": "fail", "message": "Ticket does not exist"}
        listing = [{k: v for k, v in t.items() if k not in ("message", "messages")} for t in tickets]
        if script.get("support", {}).get("list_wrapped"):
            return 200, {"status": "success", "data": {"data": listing}}
        return 200, {"status": "success", "data": listing}
    if method != "POST":
        return 405, {"message": "method not allowed"}
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        return 422, {"message": "invalid body"}
    ticket = next((t for t in tickets if str(t.get("id")) == str(req.get("id"))), None)
    if ticket is None:
        return 400, {"status": "fail", "message": "Ticket does not exist"}
    if path.endswith("/close"):
        ticket["status"] = 1
        return 200, {"status": "success", "data": True}
    text = str(req.get("message", ""))
    if not text.strip():
        return 422, {"status": "fail", "message": "message is required"}
    if ticket.get("status") == 1:
        return 400, {"status": "fail", "message": "Ticket is closed"}
    STATE.message_seq += 1
    ticket.setdefault("message", []).append({"id": STATE.message_seq, "ticket_id": ticket["id"], "is_me": True,
                                             "message": text, "created_at": int(time.time())})
    return 200, {"status": "success", "data": True}


def take_fault(name, spec):
    faults = spec.get("faults", [])
    with STATE.lock:
        for i, fault in enumerate(faults):
            key = (name, i)
            if STATE.fault_uses.get(key, 0) < fault.get("times", 1):
                STATE.fault_uses[key] = STATE.fault_uses.get(key, 0) + 1
                return fault
    return None


def serve_installer(handler, method, name, spec, script):
    with STATE.lock:
        STATE.sync(script)
    data = installer_body(spec)
    size = len(data)
    validators = {}
    if spec.get("etag"):
        validators["ETag"] = spec["etag"]
    if spec.get("last_modified"):
        validators["Last-Modified"] = spec["last_modified"]
    if method == "HEAD":
        time.sleep(spec.get("head_delay_ms", 0) / 1000.0)
        status = spec.get("head_status", 200)
        return send_head(handler, status, size if status == 200 else 0, validators)
    fault = take_fault(name, spec) or {}
    if "status" in fault:
        return handler.reply(fault["status"], {"message": "scripted failure"})
    start = 0
    status = 200
    headers = dict(validators)
    wanted = handler.headers.get("Range")
    if_range = handler.headers.get("If-Range")
    if wanted and spec.get("ranges", True) and not fault.get("ignore_range"):
        fresh = if_range is None or if_range in validators.values() or fault.get("stale_range")
        if fresh:
            try:
                start = int(wanted.strip().split("=", 1)[1].split("-", 1)[0])
            except (IndexError, ValueError):
                start = 0
            if start >= size:
                handler.send_response(416)
                handler.send_header("Content-Range", f"bytes */{size}")
                handler.send_header("Content-Length", "0")
                handler.end_headers()
                return
            status = 206
            first = start + 1 if fault.get("bad_range") else start
            headers["Content-Range"] = f"bytes {first}-{size - 1}/{size}"
    body = data[start:]
    try:
        handler.send_response(status)
        handler.send_header("Content-Type", "application/octet-stream")
        if not fault.get("no_length"):
            handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Accept-Ranges", "bytes")
        for k, v in headers.items():
            handler.send_header(k, v)
        handler.end_headers()
        limit = len(body)
        if "cut_after" in fault:
            limit = min(limit, fault["cut_after"])
        if "stall_after" in fault:
            limit = min(limit, fault["stall_after"])
        sent = 0
        while sent < limit:
            piece = body[sent:min(limit, sent + 65536)]
            handler.wfile.write(piece)
            sent += len(piece)
        handler.wfile.flush()
        if "stall_after" in fault:
            # Silent until the client closes the connection.
            handler.close_connection = True
            handler.connection.settimeout(60)
            while handler.connection.recv(1024):
                pass
        elif "cut_after" in fault or fault.get("no_length"):
            handler.close_connection = True
            handler.connection.shutdown(2)
    except OSError:
        handler.close_connection = True


def send_head(handler, status, size, validators):
    try:
        handler.send_response(status)
        handler.send_header("Content-Length", str(size))
        for k, v in validators.items():
            handler.send_header(k, v)
        handler.end_headers()
    except OSError:
        pass
