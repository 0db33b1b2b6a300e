"""The web site's pages that the client's links lead to: the autologin page (it verifies the signed
token the daemon made and answers a small page naming the account), the shared-link page, and a
store of pages under /nas/ that the daemon's web-interface proxy fetches."""
import base64
import binascii
import hmac
import html
import urllib.parse

from . import util
from .core import ApiError, Reply, Router

router = Router()
control_router = Router()
P = "/_control"
AUTOLOGIN_RESOURCE = "/account/session"


def _raw_query(req):
    """The query parameters with only percent-escapes decoded: a Base64 token keeps its "+"."""
    params = {}
    for piece in req.query_text.split("&"):
        key, _, value = piece.partition("=")
        if key:
            params[urllib.parse.unquote(key)] = urllib.parse.unquote(value)
    return params


def _unbase64(text):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True).decode("utf-8")
    except (ValueError, UnicodeError, binascii.Error):
        raise ApiError(403, "Malformed autologin token") from None


def _check_date(app, date_iso):
    seconds = util.from_iso(date_iso)
    if seconds is None or abs(seconds - app.clock.now()) > app.max_skew:
        raise ApiError(403, "Autologin token expired", date_iso)


def _account(app, email):
    account = app.store.account_by_email(email) if email else None
    if account is None or account["state"] != "active":
        raise ApiError(403, "AUTH_CODE_USER_NOT_FOUND")
    return account


def _signed_account(app, api_key, email, signature, date_iso):
    """The account whose password hash signed "GET /account/session" at that date."""
    if not app.is_api_key(api_key):
        raise ApiError(403, "Unknown API key")
    _check_date(app, date_iso)
    account = _account(app, email)
    expected = util.request_signature(api_key, "GET", AUTOLOGIN_RESOURCE, date_iso, account["password_hash"])
    if not hmac.compare_digest(expected, signature):
        raise ApiError(403, "AUTH_CODE_INVALID_PASSWORD")
    return account


def _verify_hmacsession(app, token, email):
    """The "hmacsession" form: Base64 of "apikey=<key>|signature=<sig>|date=<date>"."""
    fields = dict(part.partition("=")[::2] for part in _unbase64(token).split("|"))
    return _signed_account(app, fields.get("apikey", ""), email, fields.get("signature", ""), fields.get("date", ""))


def _verify_event_token(app, token):
    """The file-manager event's form: Base64 of "hmac <key>:<user>:<sig>|<date>"."""
    value, _, date_iso = _unbase64(token).rpartition("|")
    parsed = util.parse_hmac_authorization(value)
    if parsed is None:
        raise ApiError(403, "Malformed autologin token")
    api_key, email, signature = parsed
    return _signed_account(app, api_key, email, signature, date_iso)


def _page(title, lines):
    body = "".join(f"<p>{html.escape(str(line))}</p>" for line in lines)
    text = f"<html><head><title>{html.escape(title)}</title></head><body><h1>{html.escape(title)}</h1>{body}</body></html>"
    return Reply(200, text.encode("utf-8"), "text/html; charset=utf-8")


@router.add("GET", r"/account/autologin\.aspx", auth="none")
def autologin_page(app, req):
    """Signs the browser in with the daemon's token: "hmacsession" with "user", or "token"."""
    params = _raw_query(req)
    if params.get("hmacsession"):
        account = _verify_hmacsession(app, params["hmacsession"], params.get("user"))
    elif params.get("token"):
        account = _verify_event_token(app, params["token"])
    else:
        raise ApiError(403, "Autologin token expected")
    return _page("Signed in", [f"account={account['email']}", f"tab={params.get('tab', '')}"])


@router.add("GET", r"/links\.aspx", auth="none")
def link_page(app, req):
    """The page a shared link opens (links.aspx?t=<link id>, the address the clients print and open): which
    objects it shares."""
    text = _raw_query(req).get("t", "")
    link_id = util.int64(text.partition("-")[0]) if text else None
    row = app.store.one("select * from links where id = ?", (link_id,)) if link_id is not None else None
    if row is None:
        raise ApiError(404, "No such link", text)
    return _page("Shared link", [f"objects={row['object_ids']}",
                                 f"passwordProtected={bool(row['password_protected'])}"])


@router.add("GET", r"/nas/(.+)", auth="none")
def nas_page(app, req):
    """A page of the web interface, as the web backend serves it to the daemon's proxy mode."""
    page = app.store.get_value("nas:" + urllib.parse.unquote(req.params[0]), None)
    if page is None:
        raise ApiError(404, "No such page", req.params[0])
    return Reply(200, base64.b64decode(page["content"]), page.get("contentType", "text/html; charset=utf-8"),
                 [("X-Frame-Options", "DENY")])


@control_router.add("POST", P + r"/nas/pages", auth="none")
def put_nas_page(app, req):
    """{"path", "content" (text), "contentType"?}: a page that GET /nas/<path> serves from now on."""
    body = req.body_object()
    path, content = body.get("path"), body.get("content")
    if not isinstance(path, str) or not path or not isinstance(content, str):
        raise ApiError(400, "path and content texts expected")
    app.store.set_value("nas:" + path, {"content": base64.b64encode(content.encode("utf-8")).decode("ascii"),
                                        "contentType": body.get("contentType", "text/html; charset=utf-8")})
    return 201, {"url": f"{app.base_url()}/nas/{urllib.parse.quote(path)}"}
