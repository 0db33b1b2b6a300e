"""The control API under /_control/: tests make accounts and objects, switch maintenance, shift the
clock, queue failures, device actions and sync events, and read back calls and stored bytes."""
import json
import os

from . import util
from .core import ApiError, Reply, Router
from .routes_account import create_account, issue_ozu_code, issue_refresh_token
from .store import DEFAULT_FEATURES, DIR, FILE, COMPLETE

router = Router()
P = "/_control"


def _body(req):
    return req.json if isinstance(req.json, dict) else {}


def _account(app, email):
    account = app.store.account_by_email(email)
    if account is None:
        raise ApiError(404, "Account not found", email)
    return account


def _account_doc(account):
    return {"accountId": account["id"], "email": account["email"], "state": account["state"],
            "rootId": account["root_id"], "trashId": account["trash_id"],
            "devicesId": account["devices_id"], "syncId": account["sync_id"],
            "capacity": account["capacity"], "maxFileLength": account["max_file_length"]}


@router.add("GET", P + r"/info", auth="none")
def info(app, req):
    return 200, {"port": app.port, "baseUrl": app.base_url(), "caFile": os.path.join(app.data_dir, "ca.pem"),
                 "bucket": app.bucket, "clockShift": app.clock.shift(), "maintenance": app.maintenance,
                 "time": app.clock.iso()}


@router.add("POST", P + r"/accounts", auth="none")
def make_account(app, req):
    body = _body(req)
    email = body.get("email")
    pw_hash = body.get("passwordHash") or util.password_hash(body.get("password", ""))
    if not email or not pw_hash:
        raise ApiError(400, "email and password or passwordHash are needed")
    if app.store.account_by_email(email) is not None:
        raise ApiError(409, "Account already exists", email)
    account = create_account(app, email, pw_hash)
    return 201, _account_doc(account)


@router.add("GET", P + r"/accounts/([^/]+)", auth="none")
def get_account(app, req):
    account = _account(app, req.params[0])
    doc = _account_doc(account)
    doc["usage"] = app.store.usage(account["id"])
    return 200, doc


@router.add("POST", P + r"/accounts/([^/]+)/state", auth="none")
def account_state(app, req):
    account = _account(app, req.params[0])
    app.store.run("update accounts set state = ? where id = ?", (_body(req).get("state", "active"), account["id"]))
    return 200, _account_doc(app.store.account(account["id"]))


@router.add("POST", P + r"/accounts/([^/]+)/quota", auth="none")
def quota(app, req):
    account = _account(app, req.params[0])
    body = _body(req)
    fields = {"capacity": body.get("capacity", account["capacity"]),
              "max_file_length": body.get("maxFileLength", account["max_file_length"]),
              "exceed_status": body.get("exceedStatus", account["exceed_status"])}
    if "usage" in body:
        fields["usage_override"] = json.dumps(body["usage"]) if body["usage"] else None
    sets = ", ".join(f"{k} = ?" for k in fields)
    app.store.run(f"update accounts set {sets} where id = ?", tuple(fields.values()) + (account["id"],))
    return 200, _account_doc(app.store.account(account["id"]))


@router.add("POST", P + r"/accounts/([^/]+)/sessions/expire", auth="none")
def expire_sessions(app, req):
    account = _account(app, req.params[0])
    app.store.run("delete from sessions where account_id = ?", (account["id"],))
    return 200, {}


@router.add("POST", P + r"/accounts/([^/]+)/ozu-code", auth="none")
def ozu_code(app, req):
    return 200, {"code": issue_ozu_code(app, _account(app, req.params[0]))}


@router.add("POST", P + r"/accounts/([^/]+)/refresh-token", auth="none")
def refresh_token(app, req):
    return 200, {"refreshToken": issue_refresh_token(app, _account(app, req.params[0]))}


@router.add("POST", P + r"/maintenance", auth="none")
def maintenance(app, req):
    body = _body(req)
    with app.lock:
        app.maintenance = {"on": bool(body.get("on")), "start": body.get("start"), "end": body.get("end")}
    return 200, app.maintenance


@router.add("POST", P + r"/clock", auth="none")
def clock(app, req):
    app.clock.set_shift(_body(req).get("shift", 0))
    return 200, {"shift": app.clock.shift(), "time": app.clock.iso()}


@router.add("POST", P + r"/faults", auth="none")
def add_fault(app, req):
    return 201, app.faults.add(_body(req))


@router.add("GET", P + r"/faults", auth="none")
def list_faults(app, req):
    return 200, app.faults.list()


@router.add("DELETE", P + r"/faults", auth="none")
def clear_faults(app, req):
    app.faults.clear()
    return 200, {}


@router.add("GET", P + r"/calls", auth="none")
def calls(app, req):
    return 200, app.calls.since(int(req.query.get("since", 0)))


@router.add("DELETE", P + r"/calls", auth="none")
def clear_calls(app, req):
    last = app.calls.last_seq()
    app.calls.clear()
    return 200, {"lastSeq": last}


@router.add("POST", P + r"/features", auth="none")
def features(app, req):
    current = app.store.get_value("features", DEFAULT_FEATURES)
    current.update(_body(req))
    app.store.set_value("features", current)
    return 200, current
