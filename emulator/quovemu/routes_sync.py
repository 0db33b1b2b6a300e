"""The sync folder seen from "another device", and the share lifecycle of sync folders, through the
control API: changes under an account's sync root that feed its sync events (1 created or changed,
3 renamed, 99 deleted) and shares offered, accepted and revoked (100, 101, 102). Names are kept as
given, hostile ones included, so that tests can see what a device does with them."""
import json
import uuid

from . import util
from .control import _account, _base64_member, _body, _resolve
from .core import ApiError, Router
from .routes_devices import event_doc
from .routes_files import obj_json, replace_active
from .store import DIR, FILE, SYNC, TRASH

control_router = Router()
P = "/_control"
EVENT_DOWNLOAD, EVENT_RENAME, EVENT_DELETE = 1, 3, 99
EVENT_SHARE_ADDED, EVENT_SHARE_ACCEPTED, EVENT_SHARE_REVOKED = 100, 101, 102
SHARE_OFFERED, SHARE_ACCEPTED = 0, 1


def add_event(app, account_id, object_id, parent_id, event_type, share_token=""):
    """One event of the account's feed; ids rise in the order events are made."""
    event_id = app.store.run("insert into sync_events (account_id, object_id, parent_id, share_token, type) "
                             "values (?, ?, ?, ?, ?)", (account_id, object_id, parent_id, share_token, event_type))
    return event_doc(app.store.one("select * from sync_events where id = ?", (event_id,)))


def _sync_folder(app, account, path):
    """The folder at a path below the sync root; folders along it are made (each with its event)."""
    return _resolve(app, account, path, account["sync_id"], SYNC,
                    lambda child: add_event(app, account["id"], child["id"], child["parent_id"], EVENT_DOWNLOAD,
                                            child["share_token"]))


def _sync_object(app, account, body):
    row = app.store.object(account["id"], int(body.get("objectId", 0)))
    if row is None:
        raise ApiError(404, "Object not found")
    return row


@control_router.add("POST", P + r"/accounts/([^/]+)/sync/files", auth="none")
def sync_put_file(app, req):
    """{"path" (below the sync root), "name", "content" (Base64, stored plain), "lastModified"?,
    "type"?}: a file (or folder) written by another device; a file of that name becomes a version."""
    account = _account(app, req.params[0])
    body = _body(req)
    name = body.get("name")
    if not isinstance(name, str):
        raise ApiError(400, "name expected")
    obj_type = int(body.get("type", FILE))
    now = app.clock.iso()
    fields = {"last_modified": body.get("lastModified") or now}
    if obj_type != DIR:
        content = _base64_member(body, "content")
        key = f"s{account['id']}-{uuid.uuid4().hex}"
        etag = app.object_store.store_bytes(key, account["id"], content)
        fields.update(size=len(content), storage_key=key, etag=etag, stored_size=len(content),
                      token_method="TokenNone", crypto_method="CryptoNone")
    with app.store.tx():
        folder = _sync_folder(app, account, body.get("path", "/"))
        object_id = app.store.insert_object(account["id"], folder["id"], obj_type, SYNC, name, now,
                                            share_token=folder["share_token"], **fields)
        replace_active(app, account, folder["id"], name, object_id, now)
    row = app.store.object(account["id"], object_id)
    add_event(app, account["id"], object_id, folder["id"], EVENT_DOWNLOAD, row["share_token"])
    return 201, obj_json(row)


@control_router.add("POST", P + r"/accounts/([^/]+)/sync/rename", auth="none")
def sync_rename(app, req):
    """{"objectId", "name"}: another device renamed the object."""
    account = _account(app, req.params[0])
    body = _body(req)
    row = _sync_object(app, account, body)
    if not isinstance(body.get("name"), str):
        raise ApiError(400, "name expected")
    app.store.update_object(row["id"], name=body["name"], last_changed=app.clock.iso())
    return 200, add_event(app, account["id"], row["id"], row["parent_id"], EVENT_RENAME, row["share_token"])


@control_router.add("POST", P + r"/accounts/([^/]+)/sync/delete", auth="none")
def sync_delete(app, req):
    """{"objectId"}: another device deleted the object (it goes to the trash with its subtree)."""
    account = _account(app, req.params[0])
    row = _sync_object(app, account, _body(req))
    now = app.clock.iso()
    with app.store.tx():
        for object_id in app.store.subtree_ids(row["id"]):
            app.store.update_object(object_id, state=TRASH, last_changed=now)
    return 200, add_event(app, account["id"], row["id"], row["parent_id"], EVENT_DELETE, row["share_token"])


# Shares of sync folders.
def _share_rows(app, share_id):
    rows = app.store.all("select * from shares order by id")
    return [r for r in rows if json.loads(r["doc"]).get("id") == share_id]


def _share_doc(app, share_id):
    rows = _share_rows(app, share_id)
    if not rows:
        raise ApiError(404, "Share not found")
    return json.loads(rows[0]["doc"])


def _set_share_state(app, share_id, state):
    for row in _share_rows(app, share_id):
        doc = dict(json.loads(row["doc"]), state=state, updated=app.clock.iso())
        app.store.run("update shares set doc = ? where id = ?", (json.dumps(doc), row["id"]))


def _share_accounts(app, doc):
    owner = _account(app, doc["ownerEmail"])
    sharee = _account(app, doc["shareeEmail"])
    return owner, sharee


@control_router.add("POST", P + r"/sync-shares", auth="none")
def offer_sync_share(app, req):
    """{"ownerEmail", "objectId", "shareeEmail", "message"?, "permissions"?}: the owner offers a
    folder of its sync folder; both accounts list the share, the sharee's feed gets event 100."""
    body = _body(req)
    owner = _account(app, body.get("ownerEmail", ""))
    sharee = _account(app, body.get("shareeEmail", ""))
    row = app.store.object(owner["id"], int(body.get("objectId", 0)))
    if row is None or row["type"] != DIR:
        raise ApiError(404, "Folder not found")
    token = util.new_token(18)
    share_id = int(app.store.one("select coalesce(max(id), 0) + 1 as next from shares")["next"])
    doc = {"id": share_id, "sharedObjectId": row["id"], "permissions": int(body.get("permissions", 1)),
           "state": SHARE_OFFERED, "shareeEmail": sharee["email"], "ownerEmail": owner["email"],
           "message": str(body.get("message", "")), "xShareToken": token, "objectName": row["name"],
           "updated": app.clock.iso()}
    with app.store.tx():
        for object_id in app.store.subtree_ids(row["id"]):
            app.store.update_object(object_id, share_token=token)
        app.store.update_object(row["id"], share_owner=1)
        app.store.run("insert into shares (account_id, doc) values (?, ?)",
                      (owner["id"], json.dumps(dict(doc, isOwner=True))))
        app.store.run("insert into shares (account_id, doc) values (?, ?)",
                      (sharee["id"], json.dumps(dict(doc, isOwner=False))))
        add_event(app, sharee["id"], row["id"], row["parent_id"], EVENT_SHARE_ADDED, token)
    return 201, doc


@control_router.add("POST", P + r"/sync-shares/(\d+)/accept", auth="none")
def accept_sync_share(app, req):
    """The sharee accepts: both feeds get event 101 with the share token."""
    share_id = int(req.params[0])
    doc = _share_doc(app, share_id)
    owner, sharee = _share_accounts(app, doc)
    row = app.store.object(owner["id"], doc["sharedObjectId"])
    with app.store.tx():
        _set_share_state(app, share_id, SHARE_ACCEPTED)
        for account in (owner, sharee):
            add_event(app, account["id"], row["id"], row["parent_id"], EVENT_SHARE_ACCEPTED, doc["xShareToken"])
    return 200, _share_doc(app, share_id)


@control_router.add("POST", P + r"/sync-shares/(\d+)/revoke", auth="none")
def revoke_sync_share(app, req):
    """The owner revokes: the share leaves both lists, the folder its token, both feeds get 102."""
    share_id = int(req.params[0])
    doc = _share_doc(app, share_id)
    owner, sharee = _share_accounts(app, doc)
    row = app.store.object(owner["id"], doc["sharedObjectId"])
    with app.store.tx():
        for share_row in _share_rows(app, share_id):
            app.store.run("delete from shares where id = ?", (share_row["id"],))
        for object_id in app.store.subtree_ids(row["id"]):
            app.store.update_object(object_id, share_token="")
        app.store.update_object(row["id"], share_owner=0)
        for account in (owner, sharee):
            add_event(app, account["id"], row["id"], row["parent_id"], EVENT_SHARE_REVOKED)
    return 200, {"id": share_id}
