"""The cloud file tree: metadata, listings with paging, creation, commit, tokens and downloads."""
import base64
import uuid

from . import util
from .core import ApiError, Router, json_reply
from .store import (ACTIVE_STATES, COMPLETE, DEL_TRASH, ENC_FILE, FILE, GONE_STATES, INCOMPLETE,
                    LOCAL_DELETED, PURGED, SYNC, SYNC_ROOT, TRASH, TRASH_ROOT, TRUNK_ROOT, VERSION)

router = Router()
PAGE_MAX = 1000
FILE_TYPES = (FILE, ENC_FILE)
# Made by the service alone, one of each per account: a request may not make another.
ROOT_TYPES = (TRUNK_ROOT, SYNC_ROOT, TRASH_ROOT)
SYNC_ROOT_NAME = "Zevuvivazo"
KNOWN_STATES = (INCOMPLETE, COMPLETE, 110, SYNC, LOCAL_DELETED, VERSION, TRASH, DEL_TRASH, PURGED)
# Sync event types the sync service reads.
EVENT_DOWNLOAD, EVENT_RENAME, EVENT_DELETE = 1, 3, 99


def obj_json(row):
    doc = {"objectId": row["id"], "parentId": row["parent_id"], "type": row["type"], "state": row["state"],
           "name": row["name"], "size": row["size"], "lastModified": row["last_modified"],
           "lastChanged": row["last_changed"], "uploaded": row["uploaded"]}
    if row["share_token"]:
        doc["xShareToken"] = row["share_token"]
        doc["shareOwner"] = bool(row["share_owner"])
    return doc


def parse_id(text, message="Object not found", status=404):
    value = util.int64(text)
    if value is None:
        raise ApiError(status, message, str(text))
    return value


def find_object(app, req, object_id):
    """An object of the caller's account, or of another account when the request names its share token."""
    row = app.store.object(req.account["id"], object_id)
    if row is not None:
        return row
    tokens = [t for t in (req.header("X-Share-Token"), req.header("X-Parent-Share-Token")) if t]
    for token in tokens:
        row = app.store.one("select * from objects where id = ? and share_token = ?", (object_id, token))
        if row is not None:
            return row
    return None


def owner(app, row):
    return app.store.account(row["account_id"])


def get_object(app, req, text):
    row = find_object(app, req, parse_id(text))
    if row is None or row["pending"]:
        raise ApiError(404, "Object not found", str(text))
    return row


def check_name(name):
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name:
        raise ApiError(400, "Invalid name", repr(name))
    return name


def in_sync_tree(app, account, row):
    return account["sync_id"] is not None and app.store.has_ancestor(account["id"], row["id"], account["sync_id"])


def sync_event(app, account, row, event_type, in_sync=None):
    """Adds the event when the object lies in the sync tree (`in_sync`: already known by the caller)."""
    if in_sync is None:
        in_sync = in_sync_tree(app, account, row)
    if in_sync:
        app.store.run("insert into sync_events (account_id, object_id, parent_id, share_token, type) "
                      "values (?, ?, ?, ?, ?)", (account["id"], row["id"], row["parent_id"],
                                                 row["share_token"], event_type))


# Listings.
def parse_range(req):
    value = req.header("Range") or ""
    start, end = 0, PAGE_MAX - 1
    if value.startswith("objects="):
        first, _, last = value[len("objects="):].partition("-")
        try:
            start = int(first)
            end = int(last) if last else start + PAGE_MAX - 1
        except ValueError:
            raise ApiError(400, "Malformed Range header", value) from None
    if start < 0 or end < start:
        raise ApiError(400, "Malformed Range header", value)
    return start, end


def page_reply(req, rows):
    start, end = parse_range(req)
    page = rows[start:start + min(end - start + 1, PAGE_MAX)]
    total = len(rows)
    if not page:
        content_range = f"objects {start}-{start}/{total}"
    else:
        last = start + len(page) - 1
        content_range = f"objects {start}-{last}/{'*' if last + 1 < total else total}"
    return json_reply(200, [obj_json(r) for r in page], [("Content-Range", content_range)])


def filter_and_sort(req, rows):
    include = req.query.get("include", "all")
    rows = [r for r in rows if r["state"] not in GONE_STATES]
    if include == "active":
        rows = [r for r in rows if r["state"] in ACTIVE_STATES]
    since = util.from_iso(req.header("X-Last-Modified-ISO"))
    if since is not None:
        rows = [r for r in rows if (util.from_iso(r["last_changed"]) or 0) >= since]
    order_by = req.query.get("orderBy", "name")
    column = {"uploaded": "uploaded", "size": "size"}.get(order_by, "name")
    rows.sort(key=lambda r: (r[column], r["id"]), reverse=req.query.get("order", "asc") == "desc")
    return rows


def trash_rows(app, account):
    rows = app.store.all("select * from objects where account_id = ? and state = ? and pending = 0",
                         (account["id"], TRASH))
    trashed = {r["id"] for r in rows}
    return [r for r in rows if r["parent_id"] not in trashed]


def folder_rows(app, req, folder):
    if folder["type"] == TRASH_ROOT:
        return trash_rows(app, owner(app, folder))
    return app.store.children(folder["id"], folder["account_id"])


@router.add("GET", r"/files/root")
def list_root(app, req):
    rows = app.store.children(req.account["root_id"], req.account["id"])
    return page_reply(req, filter_and_sort(req, rows))


@router.add("GET", r"/files/sync")
def list_sync(app, req):
    rows = app.store.children(req.account["sync_id"], req.account["id"])
    return page_reply(req, filter_and_sort(req, rows))


@router.add("GET", r"/files/trash")
def list_trash(app, req):
    return page_reply(req, filter_and_sort(req, trash_rows(app, req.account)))


@router.add("DELETE", r"/files/trash")
def empty_trash(app, req):
    with app.store.tx():
        for row in trash_rows(app, req.account):
            for object_id in app.store.subtree_ids(row["id"]):
                app.store.update_object(object_id, state=DEL_TRASH, last_changed=app.clock.iso())
    return 200, {}


@router.add("GET", r"/files/(\d+)")
def list_folder(app, req):
    folder = get_object(app, req, req.params[0])
    return page_reply(req, filter_and_sort(req, folder_rows(app, req, folder)))


@router.add("GET", r"/files/versions/(\d+)")
def list_versions(app, req):
    row = get_object(app, req, req.params[0])
    rows = app.store.all("select * from objects where account_id = ? and parent_id = ? and name = ? "
                         "and id != ? and state = ? and pending = 0 order by uploaded desc, id desc",
                         (row["account_id"], row["parent_id"], row["name"], row["id"], VERSION))
    since = util.from_iso(req.header("X-Last-Modified-ISO"))
    if since is not None:
        rows = [r for r in rows if (util.from_iso(r["last_modified"]) or 0) >= since]
    return page_reply(req, rows)


# Metadata.
@router.add("GET", r"/files/metadata/(\d+)")
def metadata(app, req):
    return 200, obj_json(get_object(app, req, req.params[0]))


def _child_at(app, account, parent, name, modified):
    if modified is not None:
        for row in app.store.all("select * from objects where parent_id = ? and name = ? and account_id = ? "
                                 "and pending = 0 and id != parent_id order by id desc",
                                 (parent["id"], name, account["id"])):
            if row["state"] not in GONE_STATES and util.from_iso(row["last_modified"]) == modified:
                return row
    return app.store.active_child(parent["id"], name, account["id"])


@router.add("GET", r"/files/metadata/ids")
def metadata_ids(app, req):
    path = req.query.get("path", "")
    if not path.startswith("/"):
        raise ApiError(400, "Absolute path expected", path)
    account = req.account
    current = app.store.object(account["id"], account["root_id"])
    chain = [current]
    names = [n for n in path.split("/") if n]
    modified = util.from_iso(req.header("X-Last-Modified-ISO"))
    for index, name in enumerate(names):
        current = _child_at(app, account, current, name, modified if index == len(names) - 1 else None)
        if current is None:
            raise ApiError(404, "Object not found", path)
        chain.append(current)
    return 200, [obj_json(r) for r in chain]


@router.add("GET", r"/files/metadata/path/(\d+)")
def metadata_path(app, req):
    return 200, {"objectPath": app.store.object_path(get_object(app, req, req.params[0]))}


@router.add("GET", r"/files/metadata/size/(\d+)")
def metadata_size(app, req):
    row = get_object(app, req, req.params[0])
    size, count = 0, 0
    for object_id in app.store.subtree_ids(row["id"]):
        item = app.store.object(row["account_id"], object_id)
        if item["type"] in FILE_TYPES and item["state"] in ACTIVE_STATES and not item["pending"]:
            size += item["size"]
            count += 1
    return 200, {"size": size, "count": count, "taskFinished": app.size_tasks.poll(row["id"])}


@router.add("PUT", r"/files/metadata/name/(\d+)")
def rename(app, req):
    row = get_object(app, req, req.params[0])
    name = check_name(req.body_object().get("name"))
    app.store.update_object(row["id"], name=name, last_changed=app.clock.iso())
    sync_event(app, owner(app, row), row, EVENT_RENAME)
    return 200, {}


def usable_parent(app, req, parent_id, missing_status=404):
    parent = find_object(app, req, parse_id(parent_id, "Parent object not found", missing_status))
    if parent is None or parent["pending"]:
        raise ApiError(missing_status, "Parent object not found", str(parent_id))
    if parent["type"] in FILE_TYPES or parent["state"] not in ACTIVE_STATES:
        raise ApiError(409, "Invalid Parent", str(parent_id))
    return parent


@router.add("PUT", r"/files/metadata/parent/(\d+)")
def move(app, req):
    row = get_object(app, req, req.params[0])
    parent = usable_parent(app, req, req.body_object().get("parentId"))
    if parent["id"] in app.store.subtree_ids(row["id"]):
        raise ApiError(400, "Cannot move an object into itself")
    if parent["account_id"] != row["account_id"]:
        raise ApiError(400, "Cannot move an object between accounts")
    account = owner(app, row)
    sync_event(app, account, row, EVENT_DELETE)
    app.store.update_object(row["id"], parent_id=parent["id"], last_changed=app.clock.iso())
    sync_event(app, account, app.store.object(account["id"], row["id"]), EVENT_DOWNLOAD)
    return 200, {}


@router.add("PUT", r"/files/metadata/state/(\d+)")
def change_state(app, req):
    row = get_object(app, req, req.params[0])
    state = req.body_object().get("newState")
    if state not in KNOWN_STATES:
        raise ApiError(400, "Invalid state", repr(state))
    now = app.clock.iso()
    with app.store.tx():
        ids = app.store.subtree_ids(row["id"]) if state in GONE_STATES else [row["id"]]
        for object_id in ids:
            app.store.update_object(object_id, state=state, last_changed=now)
    # Dropping an old version leaves the file itself in place: other devices have nothing to delete.
    if state in (TRASH, LOCAL_DELETED) + GONE_STATES and row["state"] != VERSION:
        sync_event(app, owner(app, row), row, EVENT_DELETE)
    # An object deleted before and made current again comes back to the other devices.
    elif state in ACTIVE_STATES and row["state"] in (TRASH, LOCAL_DELETED):
        sync_event(app, owner(app, row), row, EVENT_DOWNLOAD)
    return 200, {}


def _copy_tree(app, account_id, row, parent, name, now):
    fields = {k: row[k] for k in ("size", "stored_size", "last_modified", "storage_key", "etag", "sha1",
                                  "encrypted_hash_key", "token_method", "crypto_method")}
    new_id = app.store.insert_object(account_id, parent["id"], row["type"], row["state"], name, now,
                                     share_token=parent["share_token"], **fields)
    copied = app.store.object(account_id, new_id)
    for child in app.store.children(row["id"], row["account_id"]):
        if child["state"] not in GONE_STATES + (VERSION, TRASH):
            _copy_tree(app, account_id, child, copied, child["name"], now)
    return new_id


@router.add("POST", r"/files/copy")
def copy(app, req):
    body = req.body_object()
    source_id = parse_id(body.get("objectId"))
    row = find_object(app, req, source_id)
    if row is None and body.get("xShareToken"):
        row = app.store.one("select * from objects where id = ? and share_token = ?", (source_id, body["xShareToken"]))
    if row is None or row["pending"]:
        raise ApiError(404, "Object not found", str(source_id))
    parent = usable_parent(app, req, body.get("parentId"))
    name = check_name(body.get("name", row["name"]))
    now = app.clock.iso()
    with app.store.tx():
        new_id = _copy_tree(app, parent["account_id"], row, parent, name, now)
    sync_event(app, owner(app, parent), app.store.object(parent["account_id"], new_id), EVENT_DOWNLOAD)
    headers = [("Location", f"/files/{new_id}")]
    if parent["share_token"]:
        headers.append(("X-Share-Token", parent["share_token"]))
    return json_reply(201, {"uploaded": now, "versionId": 0}, headers)


@router.add("POST", r"/links")
def links(app, req):
    body = req.body_object()
    ids = body.get("objectIds")
    if not isinstance(ids, list) or not ids:
        raise ApiError(400, "objectIds expected")
    for object_id in ids:
        get_object(app, req, object_id)
    if body.get("passwordProtected") and not body.get("password"):
        raise ApiError(400, "A protected link needs a password")
    link_id = app.store.run("insert into links (account_id, object_ids, password_protected, created) "
                            "values (?, ?, ?, ?)", (req.account["id"], ",".join(map(str, ids)),
                                                    int(bool(body.get("passwordProtected"))), app.clock.iso()))
    # The bare link token: the client builds the web address itself.
    return json_reply(201, {}, [("Location", f"{link_id}-{util.new_token(9)}")])


# Content: creation, commit, multipart tokens, downloads.
def over_limit(app, account, extra):
    usage = app.store.usage(account["id"], account)
    if usage["totalAccountSize"] + extra > account["capacity"]:
        if account["exceed_status"] == 507:
            raise ApiError(507, "Insufficient Storage")
        raise ApiError(400, "Would Exceed Storage limit")


def replace_active(app, account, parent_id, name, new_id, now):
    """Turns the current file of that name into a version; returns its id, 0 when there is none."""
    marks = ",".join("?" for _ in ACTIVE_STATES)
    old = app.store.one(f"select * from objects where parent_id = ? and name = ? and account_id = ? and id != ? "
                        f"and pending = 0 and state in ({marks}) order by id desc",
                        (parent_id, name, account["id"], new_id) + ACTIVE_STATES)
    if old is None or old["type"] not in FILE_TYPES:
        return 0
    app.store.update_object(old["id"], state=VERSION, last_changed=now)
    return old["id"]


def created_reply(app, parent, object_id, body=None, content_location=None):
    headers = [("Location", f"/files/{object_id}")]
    if parent["share_token"]:
        headers.append(("X-Share-Token", parent["share_token"]))
    if content_location:
        headers.append(("Content-Location", content_location))
        return json_reply(201, {"objectId": object_id}, headers) if body is None else json_reply(201, body, headers)
    return json_reply(201, body, headers)


def norm_etag(text):
    return (text or "").replace('"', "").strip().lower()


def _is_base64(text):
    try:
        base64.b64decode(text, validate=True)
        return True
    except (TypeError, ValueError):
        return False


def _recipe(body):
    recipe = body.get("recipe") if isinstance(body.get("recipe"), dict) else {}
    return recipe.get("tokenMethod", "TokenUnknown"), recipe.get("cryptoMethod", "CryptoUnknown")


def _create_sync_root(app, account, parent, name):
    """The sync root of an account that has none, made by its first syncing device."""
    now = app.clock.iso()
    with app.store.tx():
        new_id = app.store.insert_object(account["id"], parent["id"], SYNC_ROOT, SYNC, name, now)
        app.store.run("update accounts set sync_id = ? where id = ?", (new_id, account["id"]))
    return created_reply(app, parent, new_id, {"uploaded": now, "versionId": 0})


@router.add("POST", r"/files")
def create(app, req):
    body = req.body_object()
    q = body.get("qfsObject")
    if not isinstance(q, dict):
        raise ApiError(400, "qfsObject expected")
    parent = usable_parent(app, req, q.get("parentId"))
    account = owner(app, parent)
    name = check_name(q.get("name"))
    obj_type = q.get("type")
    if obj_type == SYNC_ROOT and account["sync_id"] is None and parent["id"] == account["root_id"] \
            and name == SYNC_ROOT_NAME:
        return _create_sync_root(app, account, parent, name)
    if util.int64(obj_type) is None or isinstance(obj_type, str) or obj_type in ROOT_TYPES:
        raise ApiError(400, "Invalid type", repr(obj_type))
    now = app.clock.iso()
    modified = q.get("lastModified") if util.from_iso(q.get("lastModified")) is not None else now
    state = SYNC if in_sync_tree(app, account, parent) else COMPLETE
    if obj_type not in FILE_TYPES:
        existing = app.store.active_child(parent["id"], name, account["id"])
        if existing is not None and existing["type"] == obj_type:
            return created_reply(app, parent, existing["id"], {"uploaded": existing["uploaded"], "versionId": 0})
        new_id = app.store.insert_object(account["id"], parent["id"], obj_type, state, name, now,
                                         last_modified=modified, share_token=parent["share_token"])
        sync_event(app, account, app.store.object(account["id"], new_id), EVENT_DOWNLOAD, state == SYNC)
        return created_reply(app, parent, new_id, {"uploaded": now, "versionId": 0})
    size = q.get("size", 0)
    stored_size = body.get("encryptedSize", 0)
    if any(isinstance(n, str) or util.int64(n) is None or n < 0 for n in (size, stored_size)):
        raise ApiError(400, "Invalid size")
    hash_key = body.get("encryptedHashKey")
    if hash_key is not None and not _is_base64(hash_key):
        raise ApiError(400, "Invalid encryptedHashKey")
    over_limit(app, account, stored_size)
    token_method, crypto_method = _recipe(body)
    fields = {"last_modified": modified, "size": size, "stored_size": stored_size, "etag": norm_etag(body.get("eTag")),
              "sha1": body.get("sha1Signature"), "encrypted_hash_key": body.get("encryptedHashKey"),
              "token_method": token_method, "crypto_method": crypto_method, "share_token": parent["share_token"]}
    same = None
    if fields["etag"]:
        # Only content that a committed object holds counts: an upload whose commit was lost is gone.
        same = app.store.one("select s.key from stored s join objects o on o.storage_key = s.key "
                             "where s.account_id = ? and s.md5 = ? and s.size = ? and o.pending = 0 limit 1",
                             (account["id"], fields["etag"], stored_size))
    if stored_size == 0 or same is not None:
        with app.store.tx():
            fields["storage_key"] = same["key"] if same else None
            new_id = app.store.insert_object(account["id"], parent["id"], obj_type, state, name, now, **fields)
            replaced = replace_active(app, account, parent["id"], name, new_id, now)
            app.store.update_object(new_id, replaces=replaced)
        sync_event(app, account, app.store.object(account["id"], new_id), EVENT_DOWNLOAD, state == SYNC)
        return created_reply(app, parent, new_id, {"uploaded": now, "versionId": replaced})
    fields["storage_key"] = f"u{account['id']}-{uuid.uuid4().hex}"
    new_id = app.store.insert_object(account["id"], parent["id"], obj_type, INCOMPLETE, name, now, pending=1,
                                     **fields)
    location = app.object_store.upload_location(account["id"], new_id, fields["storage_key"])
    return created_reply(app, parent, new_id, content_location=location)


@router.add("PUT", r"/files/([^/]+)")
def commit(app, req):
    object_id = parse_id(req.params[0], "Invalid ObjectId", 400)
    row = find_object(app, req, object_id)
    if row is None:
        raise ApiError(404, "Object not found", str(object_id))
    if row["type"] not in FILE_TYPES or not row["storage_key"]:
        raise ApiError(400, "Invalid ObjectId", str(object_id))
    if not row["pending"]:
        return 200, {"uploaded": row["uploaded"], "versionId": row["replaces"]}
    account = owner(app, row)
    body = req.body_object()
    stored = app.store.one("select * from stored where key = ?", (row["storage_key"],))
    if stored is None:
        raise ApiError(400, "S3 File not found", row["storage_key"])
    if norm_etag(body.get("eTag")) != norm_etag(stored["etag"]):
        raise ApiError(400, "ETag mismatch", f"expected {stored['etag']}")
    if body.get("size") != stored["size"]:
        raise ApiError(400, "Size mismatch", f"expected {stored['size']}")
    over_limit(app, account, stored["size"])
    now = app.clock.iso()
    state = SYNC if in_sync_tree(app, account, row) else COMPLETE
    with app.store.tx():
        replaced = replace_active(app, account, row["parent_id"], row["name"], row["id"], now)
        app.store.update_object(row["id"], pending=0, state=state, uploaded=now, last_changed=now,
                                etag=stored["etag"], stored_size=stored["size"], replaces=replaced)
    # A commit changes neither the parent nor the share token that the event carries.
    sync_event(app, account, row, EVENT_DOWNLOAD, state == SYNC)
    return 200, {"uploaded": now, "versionId": replaced}


@router.add("GET", r"/files/metadata/multiparttoken/(\d+)")
def multipart_token(app, req):
    row = find_object(app, req, parse_id(req.params[0]))
    if row is None or not row["storage_key"]:
        raise ApiError(404, "Upload not found", req.params[0])
    if not row["pending"] and not app.faults.take_mode("renew-committed"):
        raise ApiError(404, "Upload not found", req.params[0])
    location = app.object_store.upload_location(row["account_id"], row["id"], row["storage_key"])
    return 200, {"multiPartToken": location}


@router.add("GET", r"/files/downloadinfo/(\d+)")
def download_info(app, req):
    row = get_object(app, req, req.params[0])
    if row["type"] not in FILE_TYPES:
        raise ApiError(400, "Not a file", req.params[0])
    if row["frozen_delay"] is not None:
        return 202, {"delay": row["frozen_delay"]}
    key_bytes = base64.b64decode(row["encrypted_hash_key"] or "")
    return 200, {"url": app.object_store.download_url(row["account_id"], row["storage_key"]),
                 "decryptionKey": list(key_bytes),
                 "recipe": {"tokenMethod": row["token_method"], "cryptoMethod": row["crypto_method"]}}
