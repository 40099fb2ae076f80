"""Plans, payment methods and orders of the mock backend, with the payment state machine.

An order is created by /order/save (state "created", status 0), checked out by /order/checkout
(state "pending", status 0) and then ends "paid" (status `paid_status`, default 3) or
"cancelled" (status 2). Payment comes by time (`pay_after_ms` after the checkout) or from the
test through the control endpoint

  POST /mock/order/state  {"trade_no": "...", "state": "paid" | "processing" | "cancelled"}

Script key "shop" (all optional):
  plans:           [...]  plan objects as /plan/fetch answers them
  payment_methods: [...]  payment method objects
  orders:          [...]  order objects listed before the created ones (their trade numbers can
                          be checked, checked out and cancelled like created ones)
  orders_nested:   true   /order/fetch answers {"data": [...]} inside data
  checkout:        {"<method id>" | "*": {"type": T, "data": D, "bare": true}}  what checkout
                   answers; texts in D may hold {origin} and {trade_no}; "bare" answers the object
                   whole without the success status. Default: type 1 and the address
                   {origin}/pay/{trade_no}; an order of total 0 is paid at once (data true).
  save_reply:      any   data /order/save answers in place of the trade number
  pay_after_ms:    N      a pending order is paid N ms after its checkout
  paid_status:     1 | 3
Every call needs the Authorization value of an account of the script (403 otherwise). The
script's "rules" (failures, delays, stalls per path) are applied before any of this.
"""

import json
import threading
import time

PREFIX = "/api/v1/user/"


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.orders = {}
        self.seq = 0

    def order(self, script, trade_no):
        """The order of that number, created or scripted, or None."""
        if trade_no in self.orders:
            return self.orders[trade_no]
        for raw in script.get("shop", {}).get("orders", []):
            if isinstance(raw, dict) and str(raw.get("trade_no", "")) == trade_no and trade_no:
                o = dict(raw)
                o["scripted"] = True
                o["state"] = "pending" if o.get("status", 0) == 0 else "done"
                self.orders[trade_no] = o
                return o
        return None

    def settle(self, shop, o):
        """Moves a pending order on by time."""
        after = shop.get("pay_after_ms")
        if o.get("state") == "pending" and after is not None and o.get("checkout_at") is not None:
            if time.time() >= o["checkout_at"] + after / 1000.0:
                self.mark(shop, o, "paid")

    def mark(self, shop, o, state):
        status = {"paid": shop.get("paid_status", 3), "processing": 1, "cancelled": 2}[state]
        o["state"] = "cancelled" if state == "cancelled" else "paid"
        o["status"] = status


STORE = Store()


def fail(h, status, message):
    h.reply(status, {"status": "fail", "message": message})
    return True


def ok(h, data):
    h.reply(200, {"status": "success", "data": data})
    return True


def public(o):
    return {k: v for k, v in o.items() if k not in ("state", "checkout_at", "scripted")}


def find_plan(shop, plan_id):
    for p in shop.get("plans", []):
        if isinstance(p, dict) and str(p.get("id")) == str(plan_id):
            return p
    return None


def fill(value, values):
    if isinstance(value, str):
        return value.replace("{origin}", values["origin"]).replace("{trade_no}", values["trade_no"])
    if isinstance(value, dict):
        return {k: fill(v, values) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, values) for v in value]
    return value


def handle(h, method, path, query, body, script):
    """Answers the plan, order and control paths; False for any other path."""
    if path == "/mock/order/state" and method == "POST":
        return control(h, script, body)
    if not path.startswith(PREFIX + "plan/") and not path.startswith(PREFIX + "order/"):
        return False
    if h.account(script) is None:
        return fail(h, 403, "未登录或登陆已过期")
    shop = script.get("shop", {})
    name = path[len(PREFIX):]
    try:
        req = json.loads(body) if method == "POST" and body else {}
    except ValueError:
        return fail(h, 422, "invalid body")
    with STORE.lock:
        if name == "plan/fetch" and method == "GET":
            return ok(h, shop.get("plans", []))
        if name == "order/getPaymentMethod" and method == "GET":
            return ok(h, shop.get("payment_methods", []))
        if name == "order/fetch" and method == "GET":
            listed = []
            for raw in shop.get("orders", []):
                o = STORE.order(script, str(raw.get("trade_no", ""))) if isinstance(raw, dict) else None
                listed.append(public(o) if o is not None else raw)
            scripted = {str(r.get("trade_no", "")) for r in shop.get("orders", []) if isinstance(r, dict)}
            for trade_no, o in STORE.orders.items():
                if trade_no not in scripted and not o.get("scripted"):
                    STORE.settle(shop, o)
                    listed.append(public(o))
            return ok(h, {"data": listed} if shop.get("orders_nested") else listed)
        if name == "order/save" and method == "POST":
            plan = find_plan(shop, req.get("plan_id"))
            if plan is None:
                return fail(h, 400, "该订阅不存在")
            period = str(req.get("period", ""))
            try:
                amount = int(float(plan.get(period) or 0))
            except (TypeError, ValueError):
                amount = 0
            if amount <= 0:
                return fail(h, 400, "该订阅周期无法购买")
            STORE.seq += 1
            trade_no = time.strftime("%Y%m%d%H%M%S") + "%04d" % STORE.seq
            STORE.orders[trade_no] = {"trade_no": trade_no, "plan_id": plan.get("id"),
                                      "plan": {"id": plan.get("id"), "name": plan.get("name")},
                                      "period": period, "total_amount": amount, "status": 0,
                                      "created_at": int(time.time()), "state": "created"}
            return ok(h, shop["save_reply"] if "save_reply" in shop else trade_no)
        if name == "order/checkout" and method == "POST":
            trade_no = str(req.get("trade_no", ""))
            o = STORE.order(script, trade_no)
            if o is None:
                return fail(h, 400, "订单不存在")
            if o["state"] not in ("created", "pending"):
                return fail(h, 400, "订单已支付或已取消")
            values = {"origin": f"{h.server.scheme}://{h.server.public_host}:{h.server.server_port}",
                      "trade_no": trade_no}
            if int(o.get("total_amount") or 0) == 0:
                STORE.mark(shop, o, "paid")
                return ok(h, True)
            o["state"] = "pending"
            o["checkout_at"] = time.time()
            answers = shop.get("checkout", {})
            answer = answers.get(str(req.get("method"))) or answers.get("*") or \
                {"type": 1, "data": "{origin}/pay/{trade_no}"}
            answer = fill(answer, values)
            if answer.get("bare"):
                h.reply(200, {"type": answer.get("type"), "data": answer.get("data")})
                return True
            if "reply" in answer:
                return ok(h, answer["reply"])
            return ok(h, {"type": answer.get("type"), "data": answer.get("data")})
        if name == "order/check" and method == "GET":
            o = STORE.order(script, query.get("trade_no", [""])[0])
            if o is None:
                return fail(h, 400, "订单不存在")
            STORE.settle(shop, o)
            return ok(h, o["status"])
        if name == "order/cancel" and method == "POST":
            o = STORE.order(script, str(req.get("trade_no", "")))
            if o is None:
                return fail(h, 400, "订单不存在")
            if o["state"] not in ("created", "pending"):
                return fail(h, 400, "只可以取消待支付订单")
            STORE.mark(shop, o, "cancelled")
            return ok(h, True)
    return fail(h, 404, "not found")


def control(h, script, body):
    try:
        req = json.loads(body)
        state = req["state"]
        trade_no = str(req["trade_no"])
    except (ValueError, KeyError, TypeError):
        return fail(h, 422, "invalid body")
    with STORE.lock:
        o = STORE.order(script, trade_no)
        if o is None or state not in ("paid", "processing", "cancelled"):
            return fail(h, 400, "unknown order or state")
        STORE.mark(script.get("shop", {}), o, state)
        return ok(h, public(o))
