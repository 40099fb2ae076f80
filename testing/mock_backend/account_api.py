"""Account endpoints of the mock backend: e-mail codes, registration, password reset, account
cancellation, the guest configuration and invite codes.

Script keys (all optional), beside those of mock_backend.py:

  email_code:    "246810"  the code every sendEmailVerify "mails"; register and forget need it for
                 the address it was sent to
  guest_config:  {...}     members of the guest configuration's data (email_whitelist_suffix,
                 invite_trial_reward_hour, try_out_hour, ...)
  invite_codes:  {"<Authorization value>": ["abc123", ...]}  the invite list of an account; an
                 account without one gets a code from invite/save

Accounts made by register (and passwords changed by forget) live in the server process: they
sign in, read their user record and cancel like the script's accounts. Scripted failures, delays
and stalls per path come from the script's "rules" as everywhere.
"""

import json
import secrets
import threading

_lock = threading.Lock()
_sent_codes = {}      # e-mail -> code
_registered = {}      # Authorization -> account
_passwords = {}       # e-mail -> password set by forget
_canceled = set()     # e-mail
_invites = {}         # Authorization -> [codes] made by invite/save


def _body(raw):
    try:
        data = json.loads(raw or b"{}")
    except ValueError:
        return None
    return data if isinstance(data, dict) else None


def _fail(handler, message, status=400):
    handler.reply(status, {"status": "fail", "message": message})


def _ok(handler, data):
    handler.reply(200, {"status": "success", "data": data})


def _all_accounts(script):
    """Authorization -> account, the script's and the registered ones."""
    merged = dict(script.get("accounts", {}))
    with _lock:
        merged.update(_registered)
    return merged


def _password_of(acct):
    email = str(acct.get("email", "")).lower()
    with _lock:
        return _passwords.get(email, acct.get("password"))


def _is_canceled(acct):
    with _lock:
        return str(acct.get("email", "")).lower() in _canceled


def _caller(handler, script):
    auth = (handler.headers.get("Authorization") or "").strip()
    acct = _all_accounts(script).get(auth) if auth else None
    if acct is None or _is_canceled(acct):
        return auth, None
    return auth, acct


def _code_matches(script, email, code):
    with _lock:
        sent = _sent_codes.get(email)
    return sent is not None and code == sent


def handle(handler, script, method, path, body):
    """Answers the paths of this module; False for everything else."""
    if path == "/api/v1/guest/comm/config" and method == "GET":
        data = {"is_email_verify": 0}
        data.update(script.get("guest_config", {}))
        _ok(handler, data)
        return True
    if path == "/api/v1/passport/comm/sendEmailVerify" and method == "POST":
        req = _body(body)
        email = str((req or {}).get("email", "")).strip()
        if not email or "@" not in email:
            _fail(handler, "Invalid email format", 422)
            return True
        with _lock:
            _sent_codes[email.lower()] = str(script.get("email_code", "246810"))
        _ok(handler, True)
        return True
    if path == "/api/v1/passport/auth/register" and method == "POST":
        return _register(handler, script, _body(body))
    if path == "/api/v1/passport/auth/forget" and method == "POST":
        return _forget(handler, script, _body(body))
    if path == "/api/v1/passport/auth/login" and method == "POST":
        return _login(handler, script, _body(body))
    if path == "/api/v1/user/getSubscribe" and method == "GET":
        auth, acct = _caller(handler, script)
        if acct is None and auth in _all_accounts(script):
            handler.reply(401, {"message": "未登录或登陆已过期"})
            return True
        with _lock:
            registered = _registered.get(auth)
        if registered is None:
            return False  # the script's accounts: mock_backend.py answers
        data = dict(registered.get("user", {}))
        data["email"] = registered["email"]
        _ok(handler, data)
        return True
    if path == "/api/v1/user/cancelAccount" and method == "POST":
        return _cancel(handler, script, _body(body))
    if path == "/api/v1/user/invite/fetch" and method == "GET":
        auth, acct = _caller(handler, script)
        if acct is None:
            handler.reply(403, {"message": "未登录或登陆已过期"})
            return True
        with _lock:
            made = list(_invites.get(auth, []))
        codes = list(script.get("invite_codes", {}).get(auth, [])) + made
        _ok(handler, {"codes": [{"code": c, "status": 0} for c in codes], "stat": [0, 0, 0, 0, 0]})
        return True
    if path == "/api/v1/user/invite/save" and method == "GET":
        auth, acct = _caller(handler, script)
        if acct is None:
            handler.reply(403, {"message": "未登录或登陆已过期"})
            return True
        code = "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(6))
        with _lock:
            _invites.setdefault(auth, []).append(code)
        _ok(handler, True)
        return True
    return False


def _register(handler, script, req):
    if req is None:
        _fail(handler, "invalid body", 422)
        return True
    email = str(req.get("email", "")).strip().lower()
    password = req.get("password")
    if not _code_matches(script, email, str(req.get("email_code", "")).strip()):
        _fail(handler, "Incorrect email verification code")
        return True
    accounts = _all_accounts(script)
    if any(str(a.get("email", "")).lower() == email and not _is_canceled(a) for a in accounts.values()):
        _fail(handler, "Email already exists")
        return True
    with _lock:
        n = len(_registered) + 1
        auth = f"Bearer R{n}"
        _registered[auth] = {"token": f"RT{n}", "email": email, "password": password,
                             "invite_code": req.get("invite_code"),
                             "user": {"u": 0, "d": 0, "transfer_enable": 10737418240}}
        _sent_codes.pop(email, None)
        _canceled.discard(email)
    _ok(handler, {"token": f"RT{n}", "auth_data": auth, "email": email})
    return True


def _forget(handler, script, req):
    if req is None:
        _fail(handler, "invalid body", 422)
        return True
    account = str(req.get("email", "")).strip()
    key = account.lower()
    if not _code_matches(script, key, str(req.get("email_code", "")).strip()):
        _fail(handler, "Incorrect email verification code")
        return True
    known = [a for a in _all_accounts(script).values()
             if key in (str(a.get("email", "")).lower(), str(a.get("display_id", "")).lower())]
    if not known:
        _fail(handler, "This email is not registered in the system")
        return True
    with _lock:
        _passwords[str(known[0].get("email", "")).lower()] = req.get("password")
        _sent_codes.pop(key, None)
    _ok(handler, True)
    return True


def _login(handler, script, req):
    """Accounts whose password changed, registered or canceled; the rest is mock_backend.py's."""
    if req is None:
        return False
    email = str(req.get("email", "")).strip().lower()
    for auth, acct in _all_accounts(script).items():
        if str(acct.get("email", "")).lower() != email:
            continue
        with _lock:
            local = auth in _registered or email in _passwords or email in _canceled
        if not local:
            return False
        if _is_canceled(acct) or _password_of(acct) != req.get("password"):
            _fail(handler, "Incorrect email or password")
            return True
        _ok(handler, {"token": acct["token"], "auth_data": auth, "email": acct["email"]})
        return True
    return False


def _cancel(handler, script, req):
    auth, acct = _caller(handler, script)
    if acct is None:
        handler.reply(403, {"message": "未登录或登陆已过期"})
        return True
    if req is None:
        _fail(handler, "invalid body", 422)
        return True
    email = str(req.get("email", "")).strip().lower()
    if email != str(acct.get("email", "")).lower() or req.get("password") != _password_of(acct):
        _fail(handler, "Incorrect email or password")
        return True
    with _lock:
        _canceled.add(email)
    _ok(handler, True)
    return True
