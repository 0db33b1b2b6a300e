"""Service status, sign-in (password, HMAC and Ozu), registration and the account routes."""
import uuid

from . import util
from .core import ApiError, Router
from .store import DEFAULT_COMPRESSION, DEFAULT_FEATURES

router = Router()


def open_session(app, account):
    session_id = str(uuid.uuid4())
    app.store.run("insert into sessions (digest, account_id, created) values (?, ?, ?)",
                  (util.secret_digest(session_id), account["id"], app.clock.now()))
    return session_id


def issue_refresh_token(app, account):
    token = util.new_token()
    app.store.run("insert into refresh_tokens (digest, account_id) values (?, ?)",
                  (util.secret_digest(token), account["id"]))
    return token


def issue_ozu_code(app, account):
    code = util.new_token(12)
    app.store.run("insert into ozu_codes (digest, account_id) values (?, ?)",
                  (util.secret_digest(code), account["id"]))
    return code


def create_account(app, email, pw_hash):
    keychain = util.new_token(16) + "|" + util.new_token(8)
    return app.store.create_account(email, pw_hash, app.clock.iso(), keychain)


@router.add("GET", r"/service/status", auth="apikey")
def service_status(app, req):
    doc = {"maintenance": app.maintenance["on"]}
    if app.maintenance["on"]:
        doc["maintenanceStart"] = app.maintenance["start"]
        doc["maintenanceEnd"] = app.maintenance["end"]
    return 200, doc


@router.add("GET", r"/account/session", auth="none")
def account_session(app, req):
    parsed = util.parse_hmac_authorization(req.header("Authorization"))
    if parsed is None:
        raise ApiError(401, "Unauthorized", "hmac authorization expected")
    req.auth_kind = "hmac"
    app.check_date_iso(req)
    account = app.verify_hmac(req, parsed)
    return 200, {"sessionId": open_session(app, account)}


def _ozu_account(app, req):
    token = req.query.get("refresh_token")
    if token:
        digest = util.secret_digest(token)
        row = app.store.one("select account_id from refresh_tokens where digest = ?", (digest,))
        app.store.run("delete from refresh_tokens where digest = ?", (digest,))
        return row
    code, state = req.query.get("code"), req.query.get("state")
    if not code or not state:
        raise ApiError(400, "Missing code or refresh token")
    digest = util.secret_digest(code)
    row = app.store.one("select account_id from ozu_codes where digest = ?", (digest,))
    app.store.run("delete from ozu_codes where digest = ?", (digest,))
    return row


@router.add("GET", r"/account/ozu/session", auth="apikey")
def ozu_session(app, req):
    if not req.query.get("channel"):
        raise ApiError(400, "Missing channel")
    row = _ozu_account(app, req)
    account = app.store.account(row["account_id"]) if row else None
    if account is None:
        raise ApiError(401, "AUTH_CODE_INVALID")
    if account["state"] == "blocked":
        raise ApiError(401, "AUTH_CODE_TEMPORARILY_BLOCKED")
    if account["state"] != "active":
        raise ApiError(401, "ACCT_STATE_CANCELLED_BY_USER")
    return 200, {"sessionId": open_session(app, account), "user": account["email"],
                 "refreshToken": issue_refresh_token(app, account)}


@router.add("POST", r"/account", auth="apikey")
def register(app, req):
    body = req.body_object()
    email, password = body.get("email"), body.get("password")
    if not isinstance(email, str) or "@" not in email or not isinstance(password, str) or not password:
        raise ApiError(400, "Invalid email or password")
    if not isinstance(body.get("campaignID", 0), int):
        raise ApiError(400, "Invalid campaignID")
    if app.store.account_by_email(email) is not None:
        raise ApiError(409, "ACCOUNT_EXISTS")
    account = create_account(app, email, password)
    return 201, {"email": account["email"]}


@router.add("GET", r"/account/subscription/limits")
def limits(app, req):
    return 200, {"capacityInBytes": req.account["capacity"], "maxFileLength": req.account["max_file_length"]}


@router.add("GET", r"/account/usage")
def usage(app, req):
    return 200, app.store.usage(req.account["id"])


@router.add("GET", r"/account/subscription")
def subscription(app, req):
    return 200, {"plan": "emulator", "capacityInBytes": req.account["capacity"], "state": "active"}


@router.add("GET", r"/account/information")
def information(app, req):
    return 200, {"email": req.account["email"], "timeZoneOffset": req.account["time_zone_offset"],
                 "created": req.account["created"]}


@router.add("GET", r"/account/security/keychain")
def keychain(app, req):
    return 200, {"defaultKey": req.account["keychain"]}


@router.add("GET", r"/files/metadata/default")
def files_defaults(app, req):
    return 200, {"compressionExtensions": app.store.get_value("compressionExtensions", DEFAULT_COMPRESSION)}


@router.add("GET", r"/service/configuration")
def service_configuration(app, req):
    return 200, {"features": app.store.get_value("features", DEFAULT_FEATURES)}




@router.add("GET", r"/client/upgrades/([^/]+)/([^/]*)")
def client_upgrades(app, req):
    """The offered upgrade; an object without "url" (the default) means there is none. The desktop
    application reads where to fetch the release from "packageUrl": the offer's own, else its "url"."""
    offer = dict(app.store.get_value("upgrade", {}))
    if "url" in offer:
        offer.setdefault("packageUrl", offer["url"])
    return 200, offer
