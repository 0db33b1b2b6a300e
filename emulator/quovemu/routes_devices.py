"""Devices, their configurations with generations, action and sync event feeds, reports, logs and shares."""
import json
import uuid

from . import util
from .core import ApiError, Router, json_reply
from .routes_files import check_name
from .store import COMPLETE, HOST

router = Router()
PAGE_MAX = 1000
CONFIG_KINDS = {"backupconfiguration": "backup", "deviceconfiguration": "device"}


def device_doc(row):
    doc = json.loads(row["doc"])
    doc["deviceId"] = row["id"]
    doc["deviceName"] = row["name"]
    return doc


def get_device(app, req, text):
    """A device of the caller's account by id; a text that is no known id is read as a host name."""
    account_id = req.account["id"]
    if util.int64(text) is not None:
        row = app.store.one("select * from devices where id = ? and account_id = ?", (util.int64(text), account_id))
        if row is not None:
            return row
    row = app.store.one("select * from devices where name = ? collate nocase and account_id = ?", (text, account_id))
    if row is None:
        raise ApiError(404, "Device not found", text)
    return row


def own_device(app, req, text):
    device_id = util.int64(text)
    row = None if device_id is None else app.store.one("select * from devices where id = ? and account_id = ?",
                                                       (device_id, req.account["id"]))
    if row is None:
        raise ApiError(404, "Device not found", text)
    return row


@router.add("GET", r"/devices")
def list_devices(app, req):
    rows = app.store.all("select * from devices where account_id = ? order by id", (req.account["id"],))
    value = req.header("Range") or ""
    start, end = 0, PAGE_MAX - 1
    if value.startswith("devices="):
        first, _, last = value[len("devices="):].partition("-")
        if not first.isdigit() or not last.isdigit() or int(last) < int(first):
            raise ApiError(400, "Malformed Range header", value)
        start, end = int(first), int(last)
    page = rows[start:start + min(end - start + 1, PAGE_MAX)]
    last = start + max(len(page), 1) - 1
    more = start + len(page) < len(rows)
    content_range = f"devices {start}-{last}/{'*' if more else len(rows)}"
    return json_reply(200, [device_doc(r) for r in page], [("Content-Range", content_range)])


@router.add("GET", r"/devices/([^/]+)")
def get_device_route(app, req):
    return 200, device_doc(get_device(app, req, req.params[0]))


@router.add("POST", r"/devices")
def create_device(app, req):
    doc = req.body_object()
    name = check_name(doc.get("deviceName"))
    account = req.account
    if app.store.one("select id from devices where name = ? collate nocase and account_id = ?",
                     (name, account["id"])) is not None:
        raise ApiError(409, "Device already exists", name)
    doc.setdefault("fsRoot", "/")
    now = app.clock.iso()
    with app.store.tx():
        device_id = app.store.insert_object(account["id"], account["devices_id"], HOST, COMPLETE, name, now)
        doc.pop("deviceId", None)
        app.store.run("insert into devices (id, account_id, name, doc) values (?, ?, ?, ?)",
                      (device_id, account["id"], name, json.dumps(doc)))
    return 201, device_doc(app.store.one("select * from devices where id = ?", (device_id,)))


@router.add("PUT", r"/devices/(\d+)")
def update_device(app, req):
    row = own_device(app, req, req.params[0])
    doc = req.body_object()
    doc.pop("deviceId", None)
    name = doc.get("deviceName") or row["name"]
    with app.store.tx():
        app.store.run("update devices set doc = ?, name = ? where id = ?", (json.dumps(doc), name, row["id"]))
        app.store.update_object(row["id"], name=name, last_changed=app.clock.iso())
    return 200, {}


@router.add("GET", r"/devices/(backupconfiguration|deviceconfiguration)/(\d+)")
def get_config(app, req):
    device = own_device(app, req, req.params[1])
    row = app.store.one("select doc from configs where device_id = ? and kind = ?",
                        (device["id"], CONFIG_KINDS[req.params[0]]))
    if row is None:
        raise ApiError(404, "Configuration not found", req.params[1])
    return 200, json.loads(row["doc"])


def store_config(app, device_id, kind, doc):
    """Keeps a new copy of a configuration under the next generation; returns the stored copy."""
    with app.store.tx():
        row = app.store.one("select generation from configs where device_id = ? and kind = ?", (device_id, kind))
        generation = (row["generation"] if row else 0) + 1
        doc = dict(doc, generation=generation)
        app.store.run("insert or replace into configs (device_id, kind, doc, generation) values (?, ?, ?, ?)",
                      (device_id, kind, json.dumps(doc), generation))
    return doc


def stored_config(app, device_id, kind):
    """The stored copy of a configuration, or None before the first one."""
    row = app.store.one("select doc from configs where device_id = ? and kind = ?", (device_id, kind))
    return None if row is None else json.loads(row["doc"])


@router.add("PUT", r"/devices/(backupconfiguration|deviceconfiguration)/(\d+)")
def put_config(app, req):
    """A copy made from an older generation than the stored one is refused with 409."""
    device = own_device(app, req, req.params[1])
    kind = CONFIG_KINDS[req.params[0]]
    doc = req.body_object()
    row = app.store.one("select generation from configs where device_id = ? and kind = ?", (device["id"], kind))
    sent = doc.get("generation")
    if row is not None and isinstance(sent, int) and not isinstance(sent, bool) and sent < row["generation"]:
        raise ApiError(409, "Configuration generation conflict", f"{sent} < {row['generation']}")
    stored = store_config(app, device["id"], kind, doc)
    # A device configuration is answered whole (its jobs under "drss"), a backup one by its generation.
    return 200, stored if kind == "device" else {"generation": stored["generation"]}


@router.add("GET", r"/devices/events/actions/(\d+)")
def device_actions(app, req):
    device = own_device(app, req, req.params[0])
    with app.store.tx():
        rows = app.store.all("select * from device_actions where device_id = ? and delivered = 0 order by id",
                             (device["id"],))
        app.store.run("update device_actions set delivered = 1 where device_id = ?", (device["id"],))
    return 200, [{"id": r["id"], "actionType": r["action_type"], "message": r["message"]} for r in rows]


def event_doc(row):
    doc = {"id": row["id"], "objectId": row["object_id"], "parentId": row["parent_id"], "type": row["type"]}
    if row["share_token"]:
        doc["xShareToken"] = row["share_token"]
    return doc


@router.add("GET", r"/devices/events/sync/latest")
def latest_sync_event(app, req):
    row = app.store.one("select * from sync_events where account_id = ? order by id desc limit 1",
                        (req.account["id"],))
    if row is None:
        raise ApiError(404, "No sync events")
    return 200, event_doc(row)


@router.add("GET", r"/devices/events/sync/latest/(\d+)")
def sync_events_after(app, req):
    rows = app.store.all("select * from sync_events where account_id = ? and id > ? order by id limit 1000",
                         (req.account["id"], int(req.params[0])))
    return 200, [event_doc(r) for r in rows]


def store_report(app, device_id, kind, job, doc):
    app.store.run("insert into reports (device_id, kind, job, doc, created) values (?, ?, ?, ?, ?)",
                  (device_id, kind, job, json.dumps(doc), app.clock.iso()))


def _any_json(req):
    """A report body: any JSON document (the emulator keeps it as it came)."""
    if req.json is None and req.body:
        req.parse_json()
    return req.json


def check_job(text):
    try:
        return str(uuid.UUID(text))
    except ValueError:
        raise ApiError(400, "Invalid job id", text) from None


@router.add("PUT", r"/devices/reporting/current/(\d+)")
def report_current(app, req):
    device = own_device(app, req, req.params[0])
    store_report(app, device["id"], "current", "", _any_json(req))
    return 200, {}


@router.add("PUT", r"/devices/reporting/errors/(\d+)/([^/]+)")
def report_error(app, req):
    device = own_device(app, req, req.params[0])
    store_report(app, device["id"], "error", check_job(req.params[1]), _any_json(req))
    return 200, {}


@router.add("PUT", r"/devices/reporting/(\d+)/([^/]+)")
def report_job(app, req):
    device = own_device(app, req, req.params[0])
    store_report(app, device["id"], "job", check_job(req.params[1]), _any_json(req))
    return 200, {}


@router.add("GET", r"/devices/reporting/(\d+)")
def reports_latest(app, req):
    """The job reports of the device in arrival order; with filter=latest only each job's last one."""
    device = own_device(app, req, req.params[0])
    rows = app.store.all("select * from reports where device_id = ? and kind = 'job' order by id", (device["id"],))
    if req.query.get("filter") != "latest":
        return 200, [json.loads(row["doc"]) for row in rows]
    latest = {}
    for row in rows:
        latest.pop(row["job"], None)
        latest[row["job"]] = json.loads(row["doc"])
    return 200, list(latest.values())


@router.add("POST", r"/devices/log/(\d+)")
def log_information(app, req):
    device = own_device(app, req, req.params[0])
    key = f"logs-{device['id']}-{uuid.uuid4().hex}.zip"
    store_report(app, device["id"], "log", "", {"key": key})
    return 200, {"zipUrl": app.object_store.grant_url(req.account["id"], key, "PUT")}


@router.add("POST", r"/devices/logentries/(\d+)")
def log_entries(app, req):
    device = own_device(app, req, req.params[0])
    store_report(app, device["id"], "logentries", "", _any_json(req))
    return 200, {}


@router.add("GET", r"/shares")
def shares(app, req):
    rows = app.store.all("select * from shares where account_id = ? order by id", (req.account["id"],))
    docs = []
    for row in rows:
        doc = json.loads(row["doc"])
        doc.setdefault("id", row["id"])
        docs.append(doc)
    return 200, docs
