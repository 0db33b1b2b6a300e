"""What the service offers the client about itself: the distribution folder of upgrade bundles with
their detached signatures (signed with the emulator's own test key, made on first use), and the
control routes that publish a bundle and read back the diagnostics archives a device uploaded."""
import base64
import json
import os
import re
import subprocess
import threading

from .core import ApiError, Reply, Router

router = Router()
control_router = Router()
P = "/_control"
DIST_PATH = "/dist/"
SIGNATURE_SUFFIX = ".sig"
_NAME = re.compile(r"[A-Za-z0-9._+-]+")
_key_lock = threading.Lock()


def _dist_dir(app):
    return os.path.join(app.data_dir, "dist")


def _key_dir(app):
    return os.path.join(app.data_dir, "upgrade-key")


def _openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, check=True, capture_output=True).stdout


def signing_key(app):
    """(private key file, public key as Base64 DER); the pair is made once per data folder."""
    folder = _key_dir(app)
    private = os.path.join(folder, "signing.key")
    with _key_lock:
        if not os.path.exists(private):
            os.makedirs(folder, mode=0o700, exist_ok=True)
            _openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", private])
        der = _openssl(["pkey", "-in", private, "-pubout", "-outform", "DER"])
    return private, base64.b64encode(der).decode()


def _check_name(name):
    if not isinstance(name, str) or not _NAME.fullmatch(name) or name in (".", ".."):
        raise ApiError(400, "Plain bundle file name expected", str(name))
    return name


def dist_prefix(app):
    return app.base_url() + DIST_PATH


@router.add("GET", DIST_PATH + r"([^/]+)", auth="none")
def dist_file(app, req):
    """A published bundle or its signature, as a public distribution bucket serves them."""
    name = req.params[0]
    if not _NAME.fullmatch(name) or name in (".", ".."):
        raise ApiError(404, "No such file", name)
    path = os.path.join(_dist_dir(app), name)
    if not os.path.isfile(path):
        raise ApiError(404, "No such file", name)
    with open(path, "rb") as src:
        return Reply(200, src.read(), "application/octet-stream")


@control_router.add("GET", P + r"/upgrade/key", auth="none")
def upgrade_key(app, req):
    return 200, {"publicKey": signing_key(app)[1], "prefix": dist_prefix(app)}


@control_router.add("POST", P + r"/upgrade/bundle", auth="none")
def publish_bundle(app, req):
    """{"name", "content" (Base64), "signature": "good" | "bad" | "none", "version"?}: publishes a bundle
    under /dist/; with "version" the upgrade route offers it from now on."""
    body = req.json if isinstance(req.json, dict) else {}
    name = _check_name(body.get("name"))
    try:
        content = base64.b64decode(body.get("content", ""), validate=True)
    except ValueError:
        raise ApiError(400, "content must be Base64") from None
    folder = _dist_dir(app)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(content)
    kind = body.get("signature", "good")
    signature_path = path + SIGNATURE_SUFFIX
    if os.path.exists(signature_path):
        os.remove(signature_path)
    if kind in ("good", "bad"):
        private, _ = signing_key(app)
        signed = content if kind == "good" else content + b"\n# altered after signing\n"
        signature = _openssl(["dgst", "-sha256", "-sign", private], signed)
        with open(signature_path, "wb") as out:
            out.write(signature)
    elif kind != "none":
        raise ApiError(400, "signature must be good, bad or none", str(kind))
    url = dist_prefix(app) + name
    if body.get("version"):
        app.store.set_value("upgrade", {"version": str(body["version"]), "url": url})
    return 201, {"url": url, "signatureUrl": url + SIGNATURE_SUFFIX, "prefix": dist_prefix(app),
                 "publicKey": signing_key(app)[1]}


def _log_uploads(app, device_id):
    rows = app.store.all("select * from reports where device_id = ? and kind = 'log' order by id", (device_id,))
    uploads = []
    for row in rows:
        key = json.loads(row["doc"]).get("key", "")
        stored = app.store.one("select size from stored where key = ?", (key,))
        uploads.append({"key": key, "requested": row["created"], "uploaded": stored is not None,
                        "size": stored["size"] if stored else 0})
    return uploads


@control_router.add("GET", P + r"/devices/(\d+)/logs", auth="none")
def log_uploads(app, req):
    """Every log archive URL handed to the device, and whether something was uploaded to it."""
    return 200, _log_uploads(app, int(req.params[0]))


@control_router.add("GET", P + r"/devices/(\d+)/logs/last", auth="none")
def last_log_upload(app, req):
    """The bytes of the device's most recent uploaded log archive."""
    uploaded = [u for u in _log_uploads(app, int(req.params[0])) if u["uploaded"]]
    data = app.object_store.read(uploaded[-1]["key"]) if uploaded else None
    if data is None:
        raise ApiError(404, "No log archive uploaded")
    return Reply(200, data, "application/zip")
