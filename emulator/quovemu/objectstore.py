"""S3-compatible object storage: multipart uploads (create, part, complete, abort, list uploads, list
parts), single PUT, GET and HEAD (with ETag and Last-Modified), DELETE, bucket listing (V1 and V2),
streaming (aws-chunked) uploads with their chunk signatures checked, on the emulator's own port, addressed path-style (/bucket/key) or
virtual-host-style (bucket.localhost); tests queue S3 errors for the next requests through the control API."""
import base64
import datetime
import email.utils
import hashlib
import os
import re
import shutil
import threading
import time
import urllib.parse
import uuid
import zlib
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

from . import s3auth, util
from .core import ApiError, Reply, Router

EMPTY_KEY = "__empty__"
XMLNS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'


class S3Error(ApiError):
    def __init__(self, status, code, message):
        super().__init__(status, message)
        self.code = code


# The status a real store answers with each error code; an injected error takes it unless told otherwise.
ERROR_STATUS = {"ExpiredToken": 400, "InvalidToken": 400, "InvalidPart": 400, "InvalidPartOrder": 400,
                "InvalidAccessKeyId": 403, "SignatureDoesNotMatch": 403, "AccessDenied": 403,
                "RequestTimeTooSkewed": 403, "NoSuchUpload": 404, "NoSuchKey": 404, "InternalError": 500,
                "ServiceUnavailable": 503, "SlowDown": 503}
# The longest a fault holds a completion for a time, the longest a named hold keeps it until the
# test releases it, and the pause between the blanks a completion sends while it works, as a real
# store keeps the connection alive.
MAX_HOLD_MS = 60000
NAMED_HOLD_MS = 300000
KEEPALIVE_SECONDS = 1.0
# How much of its result document a completed completion sends: all of it, none, or the document
# up to the middle of its ETag; or its connection is dropped right after the 200's head, while the
# store goes on with the join.
DOCUMENTS = ("whole", "none", "cut", "dropped")
OPERATIONS = ("create", "part", "complete", "abort", "put", "get", "list-uploads", "list-parts", "list", "delete")
LIST_LIMIT = 1000


class S3Faults:
    """S3 errors queued by tests: the next `count` requests of an operation (any when none is named),
    after `skip` of them, get the error as a real store words it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []
        self._holds = {}

    def add(self, desc):
        code = desc.get("code")
        operation = desc.get("operation")
        hold = desc.get("hold")
        if hold is not None and (not isinstance(hold, str) or not hold):
            raise ApiError(400, "A hold is named by a text", repr(hold))
        try:
            hold_ms = min(NAMED_HOLD_MS if hold else MAX_HOLD_MS,
                          max(0, int(desc.get("holdMs", NAMED_HOLD_MS if hold else 0))))
        except (TypeError, ValueError) as err:
            raise ApiError(400, "Malformed fault", str(err)) from None
        late = desc.get("late", False) is True
        document = desc.get("document", "whole")
        if document not in DOCUMENTS:
            raise ApiError(400, "Unknown document", str(document))
        if (late or hold_ms or hold or document != "whole") and operation != "complete":
            raise ApiError(400, "Only a completion answers late or is held")
        if code is not None and document != "whole":
            raise ApiError(400, "A failed completion has no result document to lose")
        if code is None and not hold_ms and not hold and document == "whole":
            raise ApiError(400, "A fault needs an S3 error code")
        if code is not None and (not isinstance(code, str) or not re.fullmatch(r"[A-Za-z]{1,64}", code)):
            raise ApiError(400, "A fault needs an S3 error code")
        if operation is not None and operation not in OPERATIONS:
            raise ApiError(400, "Unknown operation", str(operation))
        try:
            fault = {"code": code, "operation": operation, "count": max(1, int(desc.get("count", 1))),
                     "skip": max(0, int(desc.get("skip", 0))),
                     "status": int(desc.get("status", ERROR_STATUS.get(code, 400))),
                     "message": str(desc.get("message", f"Injected {code}")),
                     "late": late or hold_ms > 0 or bool(hold) or document != "whole", "holdMs": hold_ms,
                     "hold": hold, "document": document}
        except (TypeError, ValueError) as err:
            raise ApiError(400, "Malformed fault", str(err)) from None
        with self._lock:
            self._faults.append(fault)
            if hold:
                self._holds.setdefault(hold, threading.Event())
        return dict(fault)

    def wait(self, completion):
        """The store's work on a held completion: until its hold is released, or for its time."""
        with self._lock:
            released = self._holds.get(completion.hold_name) if completion.hold_name else None
        if released is not None:
            released.wait(completion.hold)
        elif not completion.hold_name:
            time.sleep(completion.hold)

    def release(self, name):
        with self._lock:
            released = self._holds.pop(name, None)
        if released is None:
            return False
        released.set()
        return True

    def list(self):
        with self._lock:
            return [dict(f) for f in self._faults]

    def clear(self):
        with self._lock:
            self._faults.clear()
            holds, self._holds = self._holds, {}
        for released in holds.values():
            released.set()

    def take(self, operation):
        with self._lock:
            for fault in self._faults:
                if fault["operation"] not in (None, operation):
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                fault["count"] -= 1
                if fault["count"] <= 0:
                    self._faults.remove(fault)
                if fault["late"]:
                    return CompletionFault(fault)
                return S3Error(fault["status"], fault["code"], fault["message"])
        return None


class CompletionFault:
    """A completion the store works on for `holdMs` (sending blanks), or until the test releases its
    named hold, then fails with the fault's error after its 200, or completes when the fault names no
    error; a completed one may end its body without its result document ("none") or in the middle of
    its ETag ("cut")."""

    def __init__(self, fault):
        self.hold = fault["holdMs"] / 1000.0
        self.hold_name = fault["hold"]
        self.error = S3Error(fault["status"], fault["code"], fault["message"]) if fault["code"] else None
        self.document = fault["document"]


def _http_date(iso, clock):
    """An ISO time of the store as an HTTP date; the clock's now when there is none."""
    try:
        moment = datetime.datetime.fromisoformat(iso.replace("Z", "+00:00")) if iso else None
    except ValueError:
        moment = None
    if moment is None:
        return clock.http_date()
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return email.utils.format_datetime(moment.astimezone(datetime.timezone.utc), usegmt=True)


# The query names signature 2 signs; any other (list-type, prefix, ...) is left out of the resource.
V2_SUB_RESOURCES = {"acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber",
                    "policy", "requestPayment", "restore", "tagging", "torrent", "uploadId", "uploads", "versionId",
                    "versioning", "versions", "website", "response-cache-control", "response-content-disposition",
                    "response-content-encoding", "response-content-language", "response-content-type",
                    "response-expires"}


# Object sub-resources this store does not keep (and copies, which name their source in a header):
# refused as a store without them refuses them, never read as the object or written over it.
OBJECT_FEATURES = ("acl", "tagging", "torrent", "retention", "legal-hold", "attributes", "restore", "select")


def _v2_resource(raw_path):
    path, _, query = raw_path.partition("?")
    kept = sorted((item for item in query.split("&") if item and item.partition("=")[0] in V2_SUB_RESOURCES),
                  key=lambda item: item.partition("=")[0])
    return path + ("?" + "&".join(kept) if kept else "")


XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n'


def _xml(status, body, headers=None):
    data = (XML_DECLARATION + body).encode("utf-8")
    return Reply(status, data, "application/xml", headers)


def _error_xml(err):
    return _xml(err.status, f"<Error><Code>{escape(err.code)}</Code><Message>{escape(err.message)}</Message></Error>")


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def completed_parts(body):
    """(part number text, ETag) of each Part of a CompleteMultipartUpload document, in document order."""
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError as err:
        raise S3Error(400, "MalformedXML", f"The XML you provided was not well-formed: {err}") from None
    parts = []
    for part in root.iter():
        if _local(part.tag) != "Part":
            continue
        fields = {_local(child.tag): (child.text or "").strip() for child in part}
        parts.append((fields.get("PartNumber", ""), fields.get("ETag", "")))
    return parts


# Bucket configurations the emulator's bucket does not have: reading one answers as a store whose
# bucket was never given it.
BUCKET_FEATURES = {
    "policy": ("NoSuchBucketPolicy", "The bucket policy does not exist"),
    "cors": ("NoSuchCORSConfiguration", "The CORS configuration does not exist"),
    "lifecycle": ("NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist"),
    "website": ("NoSuchWebsiteConfiguration", "The specified bucket does not have a website configuration"),
    "tagging": ("NoSuchTagSet", "The TagSet does not exist"),
    "replication": ("ReplicationConfigurationNotFoundError", "The replication configuration was not found"),
    "encryption": ("ServerSideEncryptionConfigurationNotFoundError",
                   "The server side encryption configuration was not found"),
}

SIGNED_STREAMS = ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER")
UNSIGNED_STREAMS = ("STREAMING-UNSIGNED-PAYLOAD-TRAILER",)


def _chunk_signature(header_line):
    for extension in header_line.split(b";")[1:]:
        name, _, value = extension.strip().partition(b"=")
        if name == b"chunk-signature":
            return value.decode("ascii", "replace")
    return None


def decode_aws_chunked(req):
    """The payload of a streaming (aws-chunked) upload: chunk headers, signatures and trailers removed.
    The chunks of a signed stream are checked against their signature chain, as a real store does."""
    mode = req.header("x-amz-content-sha256") or ""
    signing = getattr(req, "stream_signing", None)
    if mode not in SIGNED_STREAMS + UNSIGNED_STREAMS:
        raise S3Error(400, "InvalidArgument", f"Unsupported x-amz-content-sha256 for aws-chunked: {mode}")
    if mode in SIGNED_STREAMS and signing is None:
        raise S3Error(403, "AccessDenied", "A signed stream needs a signature 4 request")
    body = req.body
    out = bytearray()
    pos = 0
    try:
        while True:
            end = body.find(b"\r\n", pos)
            if end < 0:
                raise S3Error(400, "IncompleteBody", "Malformed aws-chunked body")
            header = body[pos:end]
            size = util.chunk_size(header)
            if size is None:
                raise S3Error(400, "IncompleteBody", "Malformed aws-chunked chunk size")
            pos = end + 2
            data = body[pos:pos + size]
            if len(data) < size:
                raise S3Error(400, "IncompleteBody", "aws-chunked chunk cut short")
            if mode in SIGNED_STREAMS:
                signing.check_chunk(data, _chunk_signature(header))
            if size == 0:
                break
            if body[pos + size:pos + size + 2] != b"\r\n":
                raise S3Error(400, "IncompleteBody", "aws-chunked chunk without its line end")
            out += data
            pos += size + 2
        trailer = body[pos:]
        checksums = {}
        if mode.endswith("-TRAILER"):
            lines = [line for line in trailer.split(b"\r\n") if line]
            signature = [line for line in lines if line.startswith(b"x-amz-trailer-signature:")]
            fields = b"".join(line + b"\n" for line in lines if not line.startswith(b"x-amz-trailer-signature:"))
            if mode in SIGNED_STREAMS:
                given = signature[0].split(b":", 1)[1].strip().decode("ascii", "replace") if signature else None
                signing.check_trailer(fields, given)
            for line in lines:
                name, _, value = line.partition(b":")
                checksums[name.strip().lower().decode("ascii", "replace")] = value.strip().decode("ascii", "replace")
    except s3auth.AuthError as err:
        raise S3Error(err.status, err.code, err.message) from None
    declared = req.header("x-amz-decoded-content-length")
    if declared is not None and util.content_length(declared) != len(out):
        raise S3Error(400, "IncompleteBody", "The decoded length does not match x-amz-decoded-content-length")
    announced = (req.header("x-amz-trailer") or "").strip().lower()
    if announced and announced not in checksums:
        raise S3Error(400, "MalformedTrailerError", "The request contained trailing data that was not well-formed")
    check_checksums(checksums, bytes(out))
    check_checksums(_header_checksums(req), bytes(out))
    return bytes(out)


def _crc32c_table():
    table = []
    for index in range(256):
        crc = index
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC32C_TABLE = _crc32c_table()


def _crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return (crc ^ 0xFFFFFFFF).to_bytes(4, "big")


# The checksums a store computes over what it received: (algorithm shown in errors, digest of the bytes).
CHECKSUMS = {
    "x-amz-checksum-crc32": ("CRC32", lambda data: zlib.crc32(data).to_bytes(4, "big")),
    "x-amz-checksum-crc32c": ("CRC32C", _crc32c),
    "x-amz-checksum-sha1": ("SHA1", lambda data: hashlib.sha1(data).digest()),
    "x-amz-checksum-sha256": ("SHA256", lambda data: hashlib.sha256(data).digest()),
}


def check_checksums(given, data):
    """Refuses bytes whose x-amz-checksum-* value (a header or a trailer) is not theirs, as a store
    does; a checksum algorithm it does not compute is refused rather than taken on trust."""
    for name, value in given.items():
        if not name.startswith("x-amz-checksum-") or name == "x-amz-checksum-type":
            continue
        if name not in CHECKSUMS:
            raise S3Error(400, "InvalidRequest", f"Checksum {name} is not supported")
        algorithm, digest = CHECKSUMS[name]
        if value != base64.b64encode(digest(data)).decode():
            raise S3Error(400, "BadDigest", f"The {algorithm} you specified did not match the calculated checksum.")


def _header_checksums(req):
    return {name: req.header(name) for name in CHECKSUMS if req.header(name) is not None}


def payload(req):
    streaming = (req.header("x-amz-content-sha256") or "").startswith("STREAMING-")
    if streaming or "aws-chunked" in (req.header("Content-Encoding") or ""):
        return decode_aws_chunked(req)
    check_checksums(_header_checksums(req), req.body)
    return req.body


JOIN_BLOCK = 8 * 1024 * 1024


class StreamedReply(Reply):
    """A reply whose body is made while it goes out (the server sends it chunked, piece by piece);
    one `cut_after_head` loses its connection once the head went out, its work going on."""

    def __init__(self, status, pieces, content_type=None, headers=None, cut_after_head=False):
        super().__init__(status, b"", content_type, headers)
        self.pieces = pieces
        self.cut_after_head = cut_after_head


def _completion_pieces(worker, outcome):
    yield XML_DECLARATION.encode()
    while True:
        worker.join(KEEPALIVE_SECONDS)
        if not worker.is_alive():
            break
        yield b" "
    if "error" in outcome:
        err = outcome["error"]
        yield f"<Error><Code>{escape(err.code)}</Code><Message>{escape(err.message)}</Message></Error>".encode()
    elif outcome.get("document") == "cut":
        body = outcome["body"]
        yield body[:body.index("<ETag>") + len('<ETag>"') + 8].encode()
    elif outcome.get("document") != "none":
        yield outcome["body"].encode()


class ObjectStore:
    def __init__(self, app):
        self.app = app
        self.store = app.store
        self.parts_dir = os.path.join(app.data_dir, "parts")
        self.faults = S3Faults()
        self._locks_guard = threading.Lock()
        self._completion_locks = {}
        # Uploads whose parts the store is joining: they take no more requests.
        self._joining = set()
        os.makedirs(self.parts_dir, exist_ok=True)

    # What the REST routes hand out.
    def upload_location(self, account_id, object_id, key):
        """The content location of a new upload: "MULTI_PART|f1|bucket|key|access key|secret|token"."""
        access_key = "EMU" + uuid.uuid4().hex[:17].upper()
        secret = util.new_token(30)
        token = util.new_token(24)
        self.store.run("insert into credentials (access_key, secret, token, key, account_id, object_id) "
                       "values (?, ?, ?, ?, ?, ?)", (access_key, secret, token, key, account_id, object_id))
        encoded = base64.b64encode(token.encode()).decode()
        return "|".join(["MULTI_PART", "emulator", self.app.bucket, key, access_key, secret, encoded])

    def grant_url(self, account_id, key, method):
        token = util.new_token()
        self.store.run("insert into grants (digest, key, method, account_id) values (?, ?, ?, ?)",
                       (util.secret_digest(token), key, method, account_id))
        quoted = urllib.parse.quote(key, safe="")
        return f"{self.app.base_url()}/{self.app.bucket}/{quoted}?X-Emu-Token={token}"

    def download_url(self, account_id, key):
        return self.grant_url(account_id, key or EMPTY_KEY, "GET")

    def read(self, key):
        row = self.store.one("select path from stored where key = ?", (key,))
        if row is None:
            return None
        with open(row["path"], "rb") as src:
            return src.read()

    def store_bytes(self, key, account_id, data):
        """Keeps bytes under a key as a finished upload would; returns the hex MD5."""
        digest = hashlib.md5(data).hexdigest()
        target = self._object_path(key)
        with open(target, "wb") as out:
            out.write(data)
        self._record(key, account_id, len(data), digest, digest, target)
        return digest

    def expire_credentials(self, access_key=None):
        if access_key:
            self.store.run("update credentials set valid = 0 where access_key = ?", (access_key,))
        else:
            self.store.run("update credentials set valid = 0")

    # Requests.
    def owns(self, req):
        host = (req.header("Host") or "").split(":")[0]
        if host.startswith(self.app.bucket + "."):
            return True
        return req.path == "/" + self.app.bucket or req.path.startswith("/" + self.app.bucket + "/")

    def _key_and_resource(self, req):
        """The object key and the resource a signature 2 covers: "/bucket/key" as sent, with the
        sub-resources of the query only (sorted), as a real store builds it."""
        host = (req.header("Host") or "").split(":")[0]
        resource = _v2_resource(req.raw_path)
        if host.startswith(self.app.bucket + "."):
            return urllib.parse.unquote(req.path[1:]), "/" + self.app.bucket + resource
        return urllib.parse.unquote(req.path[len(self.app.bucket) + 2:]), resource

    def handle(self, req):
        try:
            return self._handle(req)
        except S3Error as err:
            return _error_xml(err)

    @staticmethod
    def _operation(req, key):
        q = req.query
        if not key:
            if req.method == "PUT" and not q:
                return "create-bucket"
            if req.method == "GET" and any(name in q for name in BUCKET_FEATURES):
                return "bucket-feature"
            if req.method == "GET":
                return "list-uploads" if "uploads" in q else "list"
            return None
        if any(name in q for name in OBJECT_FEATURES) or req.header("x-amz-copy-source") is not None:
            return "object-feature"
        if req.method == "POST" and "uploads" in q:
            return "create"
        if "uploadId" in q:
            return {"PUT": "part", "POST": "complete", "DELETE": "abort", "GET": "list-parts"}.get(req.method)
        if req.method == "PUT":
            return "put"
        if req.method in ("GET", "HEAD"):
            return "get"
        if req.method == "DELETE":
            return "delete"
        return None

    def _handle(self, req):
        key, resource = self._key_and_resource(req)
        operation = self._operation(req, key)
        if operation is None:
            if not key:
                raise S3Error(400, "InvalidRequest", "Object key expected")
            raise S3Error(405, "MethodNotAllowed", "Method not allowed")
        account_id = self._authorize(req, key, resource)
        injected = self.faults.take(operation)
        if isinstance(injected, S3Error):
            raise injected
        q = req.query
        if operation == "create-bucket":
            raise S3Error(409, "BucketAlreadyOwnedByYou",
                          "Your previous request to create the named bucket succeeded and you already own it.")
        if operation == "bucket-feature":
            raise next(S3Error(404, *BUCKET_FEATURES[name]) for name in BUCKET_FEATURES if name in q)
        if operation == "object-feature":
            raise S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented")
        if operation == "list-uploads":
            return self._list_uploads(req, account_id)
        if operation == "list":
            return self._list_objects(req, account_id)
        if operation == "delete":
            return self._delete_object(key)
        if operation == "create":
            return self._create_upload(key)
        if operation == "part":
            return self._put_part(req, key)
        if operation == "complete":
            return self._complete(req, key, account_id, injected)
        if operation == "abort":
            return self._abort(q["uploadId"], key)
        if operation == "list-parts":
            return self._list_parts(req, key)
        if operation == "put":
            return self._put_object(req, key, account_id)
        return self._get_object(req, key)

    def _authorize(self, req, key, resource):
        token = req.query.get("X-Emu-Token")
        if token:
            grant = self.store.one("select * from grants where digest = ?", (util.secret_digest(token),))
            if grant is None or grant["key"] != key or grant["method"] != ("GET" if req.method == "HEAD" else req.method):
                raise S3Error(403, "AccessDenied", "Invalid or foreign pre-signed URL")
            req.auth_kind = "presigned"
            return grant["account_id"]
        try:
            parsed = s3auth.parse_authorization(req.header("Authorization") or "")
            if parsed is None:
                raise S3Error(403, "AccessDenied", "Authorization expected")
            req.auth_kind, access_key, details = parsed
            cred = self.store.one("select * from credentials where access_key = ?", (access_key,))
            if cred is None:
                raise S3Error(403, "InvalidAccessKeyId", "The AWS access key Id you provided does not exist in our records.")
            if req.auth_kind == "aws2":
                s3auth.verify_v2(req, resource, cred["secret"], cred["token"], details, self.app.clock.now())
            else:
                req.stream_signing = s3auth.verify_v4(req, cred["secret"], details, self.app.clock.now())
        except s3auth.AuthError as err:
            raise S3Error(err.status, err.code, err.message) from None
        if not cred["valid"]:
            raise S3Error(400, "ExpiredToken", "The provided token has expired.")
        if req.header("x-amz-security-token") != cred["token"]:
            raise S3Error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        # Credentials are made for one key; listing the bucket shows only what their account owns.
        if key and cred["key"] != key:
            raise S3Error(403, "AccessDenied", "Credentials are not valid for this key")
        return cred["account_id"]

    def _list_uploads(self, req, account_id):
        prefix = req.query.get("prefix", "")
        rows = self.store.all("select * from uploads where key in (select key from credentials where account_id = ?) "
                              "order by key, created, upload_id", (account_id,))
        rows = [r for r in rows if r["key"].startswith(prefix)]
        truncated = len(rows) > LIST_LIMIT
        uploads = "".join(f"<Upload><Key>{escape(r['key'])}</Key><UploadId>{r['upload_id']}</UploadId>"
                          f"<Initiated>{r['created']}</Initiated><StorageClass>STANDARD</StorageClass></Upload>"
                          for r in rows[:LIST_LIMIT])
        return _xml(200, f"<ListMultipartUploadsResult {XMLNS}><Bucket>{self.app.bucket}</Bucket>"
                         f"<Prefix>{escape(prefix)}</Prefix><MaxUploads>{LIST_LIMIT}</MaxUploads>"
                         f"<IsTruncated>{str(truncated).lower()}</IsTruncated>{uploads}</ListMultipartUploadsResult>")

    def _list_objects(self, req, account_id):
        """ListObjects (V1, or V2 with list-type=2) of what the credentials' account stored."""
        prefix = req.query.get("prefix", "")
        v2 = req.query.get("list-type") == "2"
        after = req.query.get("start-after" if v2 else "marker", "")
        token = req.query.get("continuation-token")
        if v2 and token:
            after = max(after, token)
        try:
            limit = min(LIST_LIMIT, max(0, int(req.query.get("max-keys", str(LIST_LIMIT)))))
        except ValueError:
            raise S3Error(400, "InvalidArgument", "max-keys must be a number") from None
        rows = self.store.all("select * from stored where account_id = ? and key > ? order by key",
                              (account_id, after))
        rows = [r for r in rows if r["key"].startswith(prefix)]
        truncated = len(rows) > limit
        rows = rows[:limit]
        contents = "".join(f"<Contents><Key>{escape(r['key'])}</Key><LastModified>{r['created']}</LastModified>"
                           f"<ETag>&quot;{r['etag']}&quot;</ETag><Size>{r['size']}</Size>"
                           f"<StorageClass>STANDARD</StorageClass></Contents>" for r in rows)
        last = escape(rows[-1]["key"]) if rows else ""
        if v2:
            more = f"<NextContinuationToken>{last}</NextContinuationToken>" if truncated else ""
            return _xml(200, f"<ListBucketResult {XMLNS}><Name>{self.app.bucket}</Name><Prefix>{escape(prefix)}</Prefix>"
                             f"<KeyCount>{len(rows)}</KeyCount><MaxKeys>{limit}</MaxKeys>"
                             f"<IsTruncated>{str(truncated).lower()}</IsTruncated>{more}{contents}</ListBucketResult>")
        more = f"<NextMarker>{last}</NextMarker>" if truncated else ""
        return _xml(200, f"<ListBucketResult {XMLNS}><Name>{self.app.bucket}</Name><Prefix>{escape(prefix)}</Prefix>"
                         f"<Marker>{escape(after)}</Marker><MaxKeys>{limit}</MaxKeys>"
                         f"<IsTruncated>{str(truncated).lower()}</IsTruncated>{more}{contents}</ListBucketResult>")

    def _delete_object(self, key):
        """DeleteObject: 204 whether or not the key held anything, as a real store answers."""
        row = self.store.one("select path from stored where key = ?", (key,))
        if row is not None:
            self.store.run("delete from stored where key = ?", (key,))
            try:
                os.remove(row["path"])
            except OSError:
                pass
        return Reply(204)

    def _list_parts(self, req, key):
        upload_id = req.query["uploadId"]
        upload = self._upload(upload_id, key)
        try:
            marker = max(0, int(req.query.get("part-number-marker", "0")))
        except ValueError:
            raise S3Error(400, "InvalidArgument", "part-number-marker must be a number") from None
        rows = self.store.all("select * from parts where upload_id = ? and number > ? order by number limit ?",
                              (upload_id, marker, LIST_LIMIT + 1))
        truncated = len(rows) > LIST_LIMIT
        rows = rows[:LIST_LIMIT]
        parts = "".join(f"<Part><PartNumber>{r['number']}</PartNumber><LastModified>{upload['created']}</LastModified>"
                        f"<ETag>{escape(r['etag'])}</ETag><Size>{r['size']}</Size></Part>" for r in rows)
        next_marker = rows[-1]["number"] if rows else marker
        return _xml(200, f"<ListPartsResult {XMLNS}><Bucket>{self.app.bucket}</Bucket><Key>{escape(key)}</Key>"
                         f"<UploadId>{upload_id}</UploadId><PartNumberMarker>{marker}</PartNumberMarker>"
                         f"<NextPartNumberMarker>{next_marker}</NextPartNumberMarker><MaxParts>{LIST_LIMIT}</MaxParts>"
                         f"<IsTruncated>{str(truncated).lower()}</IsTruncated>{parts}</ListPartsResult>")

    def _create_upload(self, key):
        upload_id = uuid.uuid4().hex
        self.store.run("insert into uploads (upload_id, key, created) values (?, ?, ?)",
                       (upload_id, key, self.app.clock.iso()))
        os.makedirs(os.path.join(self.parts_dir, upload_id), exist_ok=True)
        return _xml(200, f"<InitiateMultipartUploadResult {XMLNS}><Bucket>{self.app.bucket}</Bucket><Key>{escape(key)}</Key>"
                         f"<UploadId>{upload_id}</UploadId></InitiateMultipartUploadResult>")

    def _upload(self, upload_id, key):
        row = self.store.one("select * from uploads where upload_id = ?", (upload_id,))
        if row is None or row["key"] != key:
            raise S3Error(404, "NoSuchUpload", "The specified upload does not exist.")
        return row

    @staticmethod
    def _check_md5(req, digest):
        given = req.header("Content-MD5")
        if given and given.strip() != base64.b64encode(digest).decode():
            raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")

    def _open_upload(self, upload_id, key):
        """The upload, while it takes requests: one whose parts the store is joining is no longer
        open, as on a real store, where it is gone once the join began."""
        row = self._upload(upload_id, key)
        with self._locks_guard:
            joining = upload_id in self._joining
        if joining:
            raise S3Error(404, "NoSuchUpload", "The specified upload does not exist.")
        return row

    def _put_part(self, req, key):
        upload_id = req.query["uploadId"]
        self._open_upload(upload_id, key)
        try:
            number = int(req.query.get("partNumber", ""))
        except ValueError:
            number = 0
        if not 1 <= number <= 10000:
            raise S3Error(400, "InvalidArgument", "Part number must be between 1 and 10000")
        data = payload(req)
        digest = hashlib.md5(data).digest()
        self._check_md5(req, digest)
        path = os.path.join(self.parts_dir, upload_id, f"{number}.part")
        with open(path, "wb") as out:
            out.write(data)
        etag = digest.hex()
        self.store.run("insert or replace into parts (upload_id, number, etag, md5, size, path) "
                       "values (?, ?, ?, ?, ?, ?)", (upload_id, number, f'"{etag}"', etag, len(data), path))
        return Reply(200, b"", headers=[("ETag", f'"{etag}"')])

    def _completion_lock(self, upload_id):
        with self._locks_guard:
            return self._completion_locks.setdefault(upload_id, threading.Lock())

    def _listed_parts(self, req, upload_id):
        """(paths of the listed parts in order, the completion's ETag); InvalidPart when one is not stored."""
        listed = completed_parts(req.body)
        if not listed:
            raise S3Error(400, "MalformedXML", "No parts in the completion request")
        digests, paths, previous = b"", [], 0
        for number_text, etag in listed:
            number = int(number_text) if number_text.strip().isdigit() else 0
            part = self.store.one("select * from parts where upload_id = ? and number = ?", (upload_id, number))
            if number <= previous or part is None or etag.replace('"', "").strip().lower() != part["md5"]:
                raise S3Error(400, "InvalidPart", f"Part {number_text} is missing or its ETag does not match")
            previous = number
            digests += bytes.fromhex(part["md5"])
            paths.append(part["path"])
        return paths, f"{hashlib.md5(digests).hexdigest()}-{len(paths)}"

    def _complete(self, req, key, account_id, fault=None):
        """Checks the request, answers 200 at once and joins the parts while blanks keep the connection
        alive; the result, or an error the join met, is the document that follows. Completions of one
        upload run one after the other, and while the store joins the parts the upload takes no part,
        abort or completion: a repeat finds the upload gone, as on a real store. A join that fails
        leaves the upload open."""
        upload_id = req.query["uploadId"]
        self._open_upload(upload_id, key)
        lock = self._completion_lock(upload_id)
        lock.acquire()
        try:
            self._open_upload(upload_id, key)
            paths, etag = self._listed_parts(req, upload_id)
        except BaseException:
            lock.release()
            raise
        with self._locks_guard:
            self._joining.add(upload_id)
        outcome = {"document": fault.document if fault is not None else "whole"}

        def join():
            try:
                if fault is not None:
                    self.faults.wait(fault)
                    if fault.error is not None:
                        raise fault.error
                outcome["body"] = self._join(key, account_id, upload_id, paths, etag)
            except S3Error as err:
                outcome["error"] = err
            except OSError as err:
                outcome["error"] = S3Error(500, "InternalError", f"We encountered an internal error: {err}")
            finally:
                with self._locks_guard:
                    self._joining.discard(upload_id)
                lock.release()

        worker = threading.Thread(target=join, name=f"complete-{upload_id}", daemon=True)
        worker.start()
        return StreamedReply(200, _completion_pieces(worker, outcome), "application/xml",
                             cut_after_head=outcome["document"] == "dropped")

    def _join(self, key, account_id, upload_id, paths, etag):
        target = self._object_path(key)
        whole = hashlib.md5()
        with open(target, "wb") as out:
            for path in paths:
                with open(path, "rb") as src:
                    while True:
                        data = src.read(JOIN_BLOCK)
                        if not data:
                            break
                        whole.update(data)
                        out.write(data)
        self._record(key, account_id, os.path.getsize(target), etag, whole.hexdigest(), target)
        self._drop_upload(upload_id)
        return (f"<CompleteMultipartUploadResult {XMLNS}><Location>{self.app.base_url()}/{self.app.bucket}/"
                f"{urllib.parse.quote(key)}</Location><Bucket>{self.app.bucket}</Bucket><Key>{escape(key)}</Key>"
                f"<ETag>\"{etag}\"</ETag></CompleteMultipartUploadResult>")

    def _abort(self, upload_id, key):
        self._open_upload(upload_id, key)
        self._drop_upload(upload_id)
        return Reply(204)

    def _drop_upload(self, upload_id):
        with self._locks_guard:
            self._completion_locks.pop(upload_id, None)
        with self.store.tx():
            self.store.run("delete from parts where upload_id = ?", (upload_id,))
            self.store.run("delete from uploads where upload_id = ?", (upload_id,))
        shutil.rmtree(os.path.join(self.parts_dir, upload_id), ignore_errors=True)

    def _object_path(self, key):
        return os.path.join(self.store.objects_dir, hashlib.sha256(key.encode()).hexdigest() + ".bin")

    def _record(self, key, account_id, size, etag, md5, path):
        self.store.run("insert or replace into stored (key, account_id, size, etag, md5, path, created) "
                       "values (?, ?, ?, ?, ?, ?, ?)", (key, account_id, size, etag, md5, path, self.app.clock.iso()))

    def _put_object(self, req, key, account_id):
        data = payload(req)
        digest = hashlib.md5(data).digest()
        self._check_md5(req, digest)
        target = self._object_path(key)
        with open(target, "wb") as out:
            out.write(data)
        self._record(key, account_id, len(data), digest.hex(), digest.hex(), target)
        return Reply(200, b"", headers=[("ETag", f'"{digest.hex()}"')])

    def _get_object(self, req, key):
        """GET or HEAD. A HEAD is answered from the size and ETag kept when the object was written or
        joined: it reads none of the object, however large."""
        row = self.store.one("select path, size, etag, created from stored where key = ?", (key,))
        if row is None and key != EMPTY_KEY:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        size = row["size"] if row and key != EMPTY_KEY else 0
        headers = [("ETag", f'"{row["etag"] if row else hashlib.md5(b"").hexdigest()}"'),
                   ("Last-Modified", _http_date(row["created"] if row else None, self.app.clock)),
                   ("Accept-Ranges", "bytes")]
        status, start, end = 200, 0, size - 1
        found = re.fullmatch(r"bytes=(\d+)-(\d*)", req.header("Range") or "")
        if found:
            start = int(found.group(1))
            end = min(int(found.group(2)) if found.group(2) else size - 1, size - 1)
            if start > end:
                raise S3Error(416, "InvalidRange", "The requested range is not satisfiable")
            headers.append(("Content-Range", f"bytes {start}-{end}/{size}"))
            status = 206
        if req.method == "HEAD":
            headers.append(("Content-Length", str(end - start + 1)))
            return Reply(status, b"", "application/octet-stream", headers)
        data = self._read_range(row["path"], start, end - start + 1) if row and size else b""
        return Reply(status, data, "application/octet-stream", headers)

    @staticmethod
    def _read_range(path, start, length):
        with open(path, "rb") as src:
            src.seek(start)
            return src.read(length)


# The control API's view of the object store (mounted under /_control/ by the app).
control_router = Router()


@control_router.add("POST", r"/_control/objectstore/faults", auth="none")
def add_s3_fault(app, req):
    return 201, app.object_store.faults.add(req.json if isinstance(req.json, dict) else {})


@control_router.add("GET", r"/_control/objectstore/faults", auth="none")
def list_s3_faults(app, req):
    return 200, app.object_store.faults.list()


@control_router.add("DELETE", r"/_control/objectstore/faults", auth="none")
def clear_s3_faults(app, req):
    app.object_store.faults.clear()
    return 200, {}


@control_router.add("POST", r"/_control/objectstore/faults/release", auth="none")
def release_s3_hold(app, req):
    body = req.json if isinstance(req.json, dict) else {}
    if not app.object_store.faults.release(body.get("hold")):
        raise ApiError(404, "No such hold")
    return 200, {}


@control_router.add("GET", r"/_control/objectstore/objects", auth="none")
def list_stored_objects(app, req):
    rows = app.store.all("select key, size, etag from stored order by key")
    return 200, [{"key": r["key"], "size": r["size"], "eTag": r["etag"]} for r in rows]


@control_router.add("GET", r"/_control/objectstore/uploads", auth="none")
def list_open_uploads(app, req):
    rows = app.store.all("select u.upload_id, u.key, count(p.number) as parts from uploads u "
                         "left join parts p on p.upload_id = u.upload_id group by u.upload_id order by u.key")
    return 200, [{"uploadId": r["upload_id"], "key": r["key"], "parts": r["parts"]} for r in rows]
