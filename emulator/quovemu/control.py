"""The control API under /_control/: tests make accounts and objects, switch maintenance, shift the
clock, queue failures, device actions and sync events, and read back calls and stored bytes."""
import base64
import binascii
import json
import os
import uuid

from . import util
from .core import ApiError, Reply, Router
from .routes_account import create_account, issue_ozu_code, issue_refresh_token
from .routes_devices import device_doc, event_doc, store_config, stored_config
from .routes_files import obj_json
from .store import COMPLETE, DEFAULT_FEATURES, DIR, FILE, GONE_STATES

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
                 "time": app.clock.iso(), "connections": app.connections(),
                 "requests": app.requests(), "worker": os.getpid(), "lastSeq": app.calls.last_seq()}


@router.add("POST", P + r"/connections/close-idle", auth="none")
def close_idle_connections(app, req):
    return 200, {"closed": app.close_idle_connections()}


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
    if body.get("syncRoot") is False:
        # An account made before sync existed: the first device that syncs makes the sync root.
        with app.store.tx():
            app.store.run("delete from objects where id = ?", (account["sync_id"],))
            app.store.run("update accounts set sync_id = NULL where id = ?", (account["id"],))
        account = app.store.account(account["id"])
    return 201, _account_doc(account)


@router.add("GET", P + r"/accounts/([^/]+)", auth="none")
def get_account(app, req):
    account = _account(app, req.params[0])
    doc = _account_doc(account)
    doc["usage"] = app.store.usage(account["id"])
    # Tests read stored content back as a restore does, which needs the account's key phrase.
    doc["keychain"] = account["keychain"]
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


@router.add("POST", P + r"/sessions/known", auth="none")
def known_sessions(app, req):
    """Which of the given texts are session ids the emulator handed out (tests look for leaks)."""
    ids = _body(req).get("ids", [])
    known = [text for text in ids if isinstance(text, str) and app.store.one(
        "select 1 from sessions where digest = ?", (util.secret_digest(text.strip().lower()),))]
    return 200, {"known": known}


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
    body = _body(req)
    shift = util.clock_shift(body.get("shift", 0))
    if shift is None:
        raise ApiError(400, "Clock shift out of range", repr(body.get("shift")))
    max_skew = util.int64(body.get("maxSkew", app.max_skew))
    if max_skew is None or max_skew < 0 or isinstance(body.get("maxSkew"), str):
        raise ApiError(400, "Invalid maxSkew", repr(body.get("maxSkew")))
    app.clock.set_shift(shift)
    app.max_skew = max_skew
    return 200, {"shift": app.clock.shift(), "maxSkew": app.max_skew, "time": app.clock.iso()}


@router.add("POST", P + r"/faults", auth="none")
def add_fault(app, req):
    return 201, app.faults.add(_body(req))


# The upload faults by name: each queues the plain fault that plays it.
UPLOAD_FAULTS = {
    "lost-upload": lambda n, skip: ("rest", {"method": "PUT", "pathRegex": r"^/files/\d+$", "count": n, "skip": skip,
                                              "status": 404, "body": {"errorMessage": "Object not found", "misc": ""}}),
    "over-limit": lambda n, skip: ("rest", {"method": "POST", "path": "/files", "count": n, "skip": skip,
                                             "status": 507, "body": {"errorMessage": "Insufficient Storage",
                                                                     "misc": ""}}),
    "expired-token": lambda n, skip: ("s3", {"code": "ExpiredToken", "operation": "part", "count": n, "skip": skip}),
    "unauthorized": lambda n, skip: ("rest", {"pathRegex": r"^/files", "count": n, "skip": skip, "status": 401,
                                               "body": {"errorMessage": "Unauthorized", "misc": ""}}),
    # A service that renews an upload's credentials by the object's id alone, committed or not.
    "renew-committed": lambda n, skip: ("mode", {"name": "renew-committed", "count": n}),
}


@router.add("POST", P + r"/faults/upload", auth="none")
def add_upload_fault(app, req):
    body = _body(req)
    make = UPLOAD_FAULTS.get(body.get("kind"))
    count, skip = body.get("count", 1), body.get("skip", 0)
    if make is None or not isinstance(count, int) or not isinstance(skip, int) or count < 1 or skip < 0:
        raise ApiError(400, "Unknown upload fault", repr(body.get("kind")))
    where, desc = make(count, skip)
    if where == "mode":
        if skip != 0:
            raise ApiError(400, "A mode of the service skips no call", repr(skip))
        return 201, app.faults.add_mode(desc["name"], desc["count"])
    if where == "s3":
        return 201, app.object_store.faults.add(desc)
    return 201, app.faults.add(desc)


@router.add("POST", P + r"/faults/release", auth="none")
def release_fault(app, req):
    if not app.faults.release(_body(req).get("hold")):
        raise ApiError(404, "No such hold")
    return 200, {}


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


@router.add("POST", P + r"/api-keys", auth="none")
def add_api_key(app, req):
    key = str(_body(req).get("key", "")).strip().upper()
    if not key:
        raise ApiError(400, "key expected")
    app.api_keys.add(key)
    return 200, {"apiKeys": sorted(app.api_keys)}


@router.add("POST", P + r"/upgrade", auth="none")
def upgrade(app, req):
    app.store.set_value("upgrade", _body(req))
    return 200, _body(req)


@router.add("POST", P + r"/features", auth="none")
def features(app, req):
    current = app.store.get_value("features", DEFAULT_FEATURES)
    current.update(_body(req))
    app.store.set_value("features", current)
    return 200, current


# The file tree.
def _resolve(app, account, path, top_id=None, state=COMPLETE, made=None):
    """The object at a path below `top_id` (the account's root by default); folders along it are
    made when missing, in `state`, and each handed to `made`."""
    current = app.store.object(account["id"], top_id or account["root_id"])
    for name in [n for n in path.split("/") if n]:
        child = app.store.active_child(current["id"], name, account["id"])
        if child is None:
            child_id = app.store.insert_object(account["id"], current["id"], DIR, state, name, app.clock.iso())
            child = app.store.object(account["id"], child_id)
            if made:
                made(child)
        current = child
    return current


@router.add("POST", P + r"/accounts/([^/]+)/tree", auth="none")
def make_tree(app, req):
    """{"path": "/a/b"} makes the folders of a path; "files": n adds n files named prefix0..prefixN-1
    (in "state", 100 unless given: 300 makes versions of files of the same names)."""
    account = _account(app, req.params[0])
    body = _body(req)
    with app.store.tx():
        folder = _resolve(app, account, body.get("path", "/"))
        prefix, size = body.get("prefix", "file"), int(body.get("size", 0))
        for index in range(int(body.get("files", 0))):
            app.store.insert_object(account["id"], folder["id"], int(body.get("type", FILE)),
                                    int(body.get("state", COMPLETE)),
                                    f"{prefix}{index:05d}", app.clock.iso(), size=size, stored_size=size)
    return 201, obj_json(app.store.object(account["id"], folder["id"]))


def _base64_member(body, name):
    try:
        return base64.b64decode(body.get(name, ""), validate=True)
    except (binascii.Error, TypeError, ValueError):
        raise ApiError(400, f"{name} is not Base64") from None


@router.add("POST", P + r"/accounts/([^/]+)/files", auth="none")
def put_file(app, req):
    """A finished file in the folder at "path" (made when missing), with its stored bytes ("content",
    Base64) as a client uploaded them; "name" is taken as it is (tests give hostile names too), "type"
    may also make an empty folder. Answers the object."""
    account = _account(app, req.params[0])
    body = _body(req)
    obj_type = int(body.get("type", FILE))
    name = body.get("name")
    if not isinstance(name, str):
        raise ApiError(400, "name expected")
    content = _base64_member(body, "content")
    fields = {"last_modified": body.get("lastModified") or app.clock.iso(), "size": int(body.get("size", 0))}
    if obj_type != DIR:
        key = f"c{account['id']}-{uuid.uuid4().hex}"
        etag = app.object_store.store_bytes(key, account["id"], content)
        fields.update(storage_key=key, etag=etag, stored_size=len(content),
                      encrypted_hash_key=base64.b64encode(_base64_member(body, "encryptedHashKey")).decode(),
                      token_method=str(body.get("tokenMethod", "TokenNone")),
                      crypto_method=str(body.get("cryptoMethod", "CryptoNone")))
    with app.store.tx():
        folder = _resolve(app, account, body.get("path", "/"))
        object_id = app.store.insert_object(account["id"], folder["id"], obj_type, COMPLETE, name,
                                            app.clock.iso(), **fields)
    return 201, obj_json(app.store.object(account["id"], object_id))


@router.add("GET", P + r"/accounts/([^/]+)/children/(\d+)", auth="none")
def children(app, req):
    account = _account(app, req.params[0])
    rows = app.store.all("select * from objects where parent_id = ? and account_id = ? and id != parent_id "
                         "order by id", (int(req.params[1]), account["id"]))
    return 200, [dict(obj_json(r), pending=bool(r["pending"]), storageKey=r["storage_key"]) for r in rows
                 if r["state"] not in GONE_STATES or req.query.get("all")]


@router.add("GET", P + r"/objects/(\d+)", auth="none")
def object_row(app, req):
    row = app.store.one("select * from objects where id = ?", (int(req.params[0]),))
    if row is None:
        raise ApiError(404, "Object not found")
    return 200, dict(obj_json(row), pending=bool(row["pending"]), storageKey=row["storage_key"],
                     eTag=row["etag"], storedSize=row["stored_size"], path=app.store.object_path(row))


@router.add("GET", P + r"/objects/(\d+)/versions", auth="none")
def object_versions(app, req):
    """The file and every object that shares its folder and name (versions, archived and purged copies),
    newest upload first."""
    row = app.store.one("select * from objects where id = ?", (int(req.params[0]),))
    if row is None:
        raise ApiError(404, "Object not found")
    rows = app.store.all("select * from objects where account_id = ? and parent_id = ? and name = ? and pending = 0 "
                         "and id != parent_id order by uploaded desc, id desc",
                         (row["account_id"], row["parent_id"], row["name"]))
    return 200, [obj_json(r) for r in rows]


@router.add("GET", P + r"/objects/(\d+)/content", auth="none")
def object_content(app, req):
    row = app.store.one("select storage_key from objects where id = ?", (int(req.params[0]),))
    data = app.object_store.read(row["storage_key"]) if row and row["storage_key"] else None
    if data is None:
        raise ApiError(404, "No stored content")
    return Reply(200, data, "application/octet-stream")


@router.add("POST", P + r"/objects/(\d+)/freeze", auth="none")
def freeze(app, req):
    body = _body(req)
    delay = int(body.get("delay", 0)) if body.get("frozen", True) else None
    app.store.run("update objects set frozen_delay = ? where id = ?", (delay, int(req.params[0])))
    return 200, {"frozen": delay is not None, "delay": delay}


@router.add("POST", P + r"/credentials/expire", auth="none")
def expire_credentials(app, req):
    app.object_store.expire_credentials(_body(req).get("accessKey"))
    return 200, {}


# Devices, events, shares and reports.
def _device(app, device_id):
    row = app.store.one("select * from devices where id = ?", (int(device_id),))
    if row is None:
        raise ApiError(404, "Device not found")
    return row


@router.add("GET", P + r"/accounts/([^/]+)/devices", auth="none")
def devices(app, req):
    account = _account(app, req.params[0])
    return 200, [device_doc(r) for r in app.store.all("select * from devices where account_id = ?", (account["id"],))]


@router.add("POST", P + r"/devices/(\d+)/actions", auth="none")
def queue_action(app, req):
    device = _device(app, req.params[0])
    body = _body(req)
    message = body.get("message", "")
    action_id = app.store.run("insert into device_actions (device_id, action_type, message) values (?, ?, ?)",
                              (device["id"], int(body.get("actionType", 1)),
                               message if isinstance(message, str) else json.dumps(message)))
    return 201, {"id": action_id}


@router.add("GET", P + r"/devices/(\d+)/actions", auth="none")
def list_actions(app, req):
    rows = app.store.all("select * from device_actions where device_id = ? order by id", (int(req.params[0]),))
    return 200, [{"id": r["id"], "actionType": r["action_type"], "message": r["message"],
                  "delivered": bool(r["delivered"])} for r in rows]


@router.add("POST", P + r"/devices/(\d+)/(backup|device)-configuration", auth="none")
def server_side_config(app, req):
    device = _device(app, req.params[0])
    return 200, {"generation": store_config(app, device["id"], req.params[1], _body(req))["generation"]}


@router.add("GET", P + r"/devices/(\d+)/(backup|device)-configuration", auth="none")
def read_config(app, req):
    device = _device(app, req.params[0])
    stored = stored_config(app, device["id"], req.params[1])
    if stored is None:
        raise ApiError(404, "Configuration not found", req.params[0])
    return 200, stored


@router.add("GET", P + r"/devices/(\d+)/reports", auth="none")
def reports(app, req):
    rows = app.store.all("select * from reports where device_id = ? order by id", (int(req.params[0]),))
    return 200, [{"id": r["id"], "kind": r["kind"], "job": r["job"], "doc": json.loads(r["doc"]),
                  "created": r["created"]} for r in rows]


@router.add("POST", P + r"/accounts/([^/]+)/sync-events", auth="none")
def queue_sync_event(app, req):
    account = _account(app, req.params[0])
    body = _body(req)
    event_id = app.store.run("insert into sync_events (account_id, object_id, parent_id, share_token, type) "
                             "values (?, ?, ?, ?, ?)", (account["id"], int(body.get("objectId", 0)),
                                                        int(body.get("parentId", 0)), body.get("xShareToken", ""),
                                                        int(body.get("type", 1))))
    return 201, event_doc(app.store.one("select * from sync_events where id = ?", (event_id,)))


@router.add("GET", P + r"/accounts/([^/]+)/sync-events", auth="none")
def list_sync_events(app, req):
    account = _account(app, req.params[0])
    rows = app.store.all("select * from sync_events where account_id = ? order by id", (account["id"],))
    return 200, [event_doc(r) for r in rows]


@router.add("POST", P + r"/accounts/([^/]+)/shares", auth="none")
def add_share(app, req):
    account = _account(app, req.params[0])
    share_id = app.store.run("insert into shares (account_id, doc) values (?, ?)",
                             (account["id"], json.dumps(_body(req))))
    return 201, {"id": share_id}


@router.add("POST", P + r"/shares", auth="none")
def share_object(app, req):
    """Shares an owner's object with another account: the subtree gets a share token, both accounts a
    share record."""
    body = _body(req)
    owner_account = _account(app, body.get("ownerEmail", ""))
    row = app.store.object(owner_account["id"], int(body.get("objectId", 0)))
    if row is None:
        raise ApiError(404, "Object not found")
    token = util.new_token(18)
    share_id = int(app.store.one("select coalesce(max(id), 0) + 1 as next from shares")["next"])
    doc = {"id": share_id, "sharedObjectId": row["id"], "permissions": int(body.get("permissions", 1)),
           "state": int(body.get("state", 1)), "shareeEmail": body.get("shareeEmail", ""),
           "message": body.get("message", ""), "xShareToken": token, "objectName": row["name"],
           "updated": app.clock.iso()}
    sharee = app.store.account_by_email(doc["shareeEmail"])
    with app.store.tx():
        for object_id in app.store.subtree_ids(row["id"]):
            app.store.update_object(object_id, share_token=token)
        app.store.update_object(row["id"], share_owner=1)
        app.store.run("insert into shares (account_id, doc) values (?, ?)",
                      (owner_account["id"], json.dumps(dict(doc, isOwner=True))))
        if sharee is not None:
            app.store.run("insert into shares (account_id, doc) values (?, ?)",
                          (sharee["id"], json.dumps(dict(doc, isOwner=False))))
    return 201, doc
