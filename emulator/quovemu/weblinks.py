"""Shared links and web links: the background size task of GET /files/metadata/size, the links an
account made, and web links (cloudfs://...) minted for tests the way the service's web site makes them."""
import base64
import hashlib
import subprocess
import threading
import time
import urllib.parse
import uuid

from .core import ApiError, Router

router = Router()
P = "/_control"
# The web site's key text for the access key of a web link.
WEB_LINK_KEY = b"plumvex427!"
EXPIRES_FORMAT = "%Y%m%d%H%M%S"


class SizeTasks:
    """The service computes folder sizes in the background: the first question about an object starts
    a task that reports unfinished until `delay` seconds have passed; the finished answer ends it."""

    def __init__(self, delay=1.0):
        self._lock = threading.Lock()
        self._started = {}
        self.delay = delay

    def poll(self, object_id):
        now = time.monotonic()
        with self._lock:
            started = self._started.setdefault(object_id, now)
            if now - started < self.delay:
                return False
            del self._started[object_id]
            return True


def derive_key_iv(password, salt):
    """AES-256 key and IV as the clients derive them: PBKDF1-SHA1 (100 rounds) continued by numbered
    blocks, with the IV's head taken from the first block (the service's derivation, quirk included)."""
    base = hashlib.sha1(password + salt).digest()
    for _ in range(98):
        base = hashlib.sha1(base).digest()
    first = hashlib.sha1(base).digest()
    second = hashlib.sha1(b"1" + base).digest()
    third = hashlib.sha1(b"2" + base).digest()
    return first + second[:12], first[8:16] + third[:8]


def access_key(password_hash, expires):
    key, iv = derive_key_iv(WEB_LINK_KEY, expires.encode())
    encrypted = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                               input=password_hash.encode(), check=True, capture_output=True).stdout
    return base64.b64encode(encrypted).decode()


@router.add("POST", P + r"/size-task", auth="none")
def size_task(app, req):
    """{"delay": seconds}: how long a size task reports unfinished."""
    body = req.json if isinstance(req.json, dict) else {}
    delay = body.get("delay")
    if not isinstance(delay, (int, float)) or not 0 <= delay <= 3600:
        raise ApiError(400, "delay in seconds expected")
    app.size_tasks.delay = float(delay)
    return 200, {"delay": app.size_tasks.delay}


@router.add("GET", P + r"/accounts/([^/]+)/links", auth="none")
def account_links(app, req):
    account = app.store.account_by_email(req.params[0])
    if account is None:
        raise ApiError(404, "Account not found")
    rows = app.store.all("select * from links where account_id = ? order by id", (account["id"],))
    return 200, [{"id": r["id"], "objectIds": [int(i) for i in r["object_ids"].split(",")],
                  "passwordProtected": bool(r["password_protected"]), "created": r["created"]} for r in rows]


@router.add("POST", P + r"/weblinks", auth="none")
def mint_web_link(app, req):
    """{"email", "objectId", "direction": "0"|"1", "age"?: seconds since the link was made,
    "expires"?: text, "xShareToken"?, "backend"?, "credentials"?: false}: a cloudfs:// link."""
    body = req.json if isinstance(req.json, dict) else {}
    account = app.store.account_by_email(body.get("email") or "")
    if account is None:
        raise ApiError(404, "Account not found")
    object_id = body.get("objectId")
    if not isinstance(object_id, int) or isinstance(object_id, bool):
        raise ApiError(400, "objectId expected")
    age = body.get("age", 0)
    if not isinstance(age, (int, float)):
        raise ApiError(400, "age in seconds expected")
    expires = body.get("expires")
    if not isinstance(expires, str):
        expires = time.strftime(EXPIRES_FORMAT, time.gmtime(app.clock.now() - age))
    params = {"objid": str(uuid.UUID(int=object_id & (2 ** 64 - 1))), "direction": str(body.get("direction", "0")),
              "xsharetoken": body.get("xShareToken", ""), "backend": body.get("backend", "")}
    if body.get("credentials", True):
        params.update(username=account["email"], accesskey=access_key(account["password_hash"], expires),
                      expires=expires)
    return 200, {"link": "cloudfs://transfer?" + urllib.parse.urlencode(params), "expires": expires}
