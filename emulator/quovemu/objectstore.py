"""S3-compatible object storage: multipart uploads (create, part, complete, abort), single PUT and GET,
on the emulator's own port, addressed path-style (/bucket/key) or virtual-host-style (bucket.localhost)."""
import base64
import hashlib
import hmac
import os
import re
import shutil
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree

from . import util
from .core import ApiError, Reply

EMPTY_KEY = "__empty__"
XMLNS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'


class S3Error(ApiError):
    def __init__(self, status, code, message):
        super().__init__(status, message)
        self.code = code


def _xml(status, body, headers=None):
    data = ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode("utf-8")
    return Reply(status, data, "application/xml", headers)


def _error_xml(err):
    return _xml(err.status, f"<Error><Code>{err.code}</Code><Message>{err.message}</Message></Error>")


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


def decode_aws_chunked(req):
    """The payload of a streaming (aws-chunked) upload: chunk headers, signatures and trailers removed."""
    body = req.body
    out = bytearray()
    pos = 0
    while True:
        end = body.find(b"\r\n", pos)
        if end < 0:
            raise S3Error(400, "IncompleteBody", "Malformed aws-chunked body")
        size = util.chunk_size(body[pos:end])
        if size is None:
            raise S3Error(400, "IncompleteBody", "Malformed aws-chunked chunk size")
        pos = end + 2
        if size == 0:
            return bytes(out)
        out += body[pos:pos + size]
        pos += size + 2


def payload(req):
    streaming = (req.header("x-amz-content-sha256") or "").startswith("STREAMING-")
    if streaming or "aws-chunked" in (req.header("Content-Encoding") or ""):
        return decode_aws_chunked(req)
    return req.body


class ObjectStore:
    def __init__(self, app):
        self.app = app
        self.store = app.store
        self.parts_dir = os.path.join(app.data_dir, "parts")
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
        """The object key and the resource the client signed ("/bucket/key?query" as sent)."""
        host = (req.header("Host") or "").split(":")[0]
        raw = req.raw_path
        if host.startswith(self.app.bucket + "."):
            return urllib.parse.unquote(req.path[1:]), "/" + self.app.bucket + raw
        return urllib.parse.unquote(req.path[len(self.app.bucket) + 2:]), raw

    def handle(self, req):
        try:
            return self._handle(req)
        except S3Error as err:
            return _error_xml(err)

    def _handle(self, req):
        key, resource = self._key_and_resource(req)
        if not key:
            raise S3Error(400, "InvalidRequest", "Object key expected")
        account_id = self._authorize(req, key, resource)
        q = req.query
        if req.method == "POST" and "uploads" in q:
            return self._create_upload(key)
        if req.method == "PUT" and "uploadId" in q:
            return self._put_part(req, key)
        if req.method == "POST" and "uploadId" in q:
            return self._complete(req, key, account_id)
        if req.method == "DELETE" and "uploadId" in q:
            return self._abort(q["uploadId"], key)
        if req.method == "PUT":
            return self._put_object(req, key, account_id)
        if req.method in ("GET", "HEAD"):
            return self._get_object(req, key)
        raise S3Error(405, "MethodNotAllowed", "Method not allowed")

    def _authorize(self, req, key, resource):
        token = req.query.get("X-Emu-Token")
        if token:
            grant = self.store.one("select * from grants where digest = ?", (util.secret_digest(token),))
            if grant is None or grant["key"] != key or grant["method"] != ("GET" if req.method == "HEAD" else req.method):
                raise S3Error(403, "AccessDenied", "Invalid or foreign pre-signed URL")
            req.auth_kind = "presigned"
            return grant["account_id"]
        value = req.header("Authorization") or ""
        if value.startswith("AWS "):
            access_key, _, signature = value[4:].partition(":")
            req.auth_kind = "aws2"
        elif value.startswith("AWS4-HMAC-SHA256 "):
            found = re.search(r"Credential=([^/,\s]+)/", value)
            access_key, signature = (found.group(1) if found else ""), None
            req.auth_kind = "aws4"
        else:
            raise S3Error(403, "AccessDenied", "Authorization expected")
        cred = self.store.one("select * from credentials where access_key = ?", (access_key,))
        if cred is None:
            raise S3Error(403, "InvalidAccessKeyId", "The access key id does not exist")
        if not cred["valid"]:
            raise S3Error(400, "ExpiredToken", "The provided token has expired.")
        if req.header("x-amz-security-token") != cred["token"]:
            raise S3Error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        if cred["key"] != key:
            raise S3Error(403, "AccessDenied", "Credentials are not valid for this key")
        if signature is not None and not self._v2_signature_ok(req, resource, cred, signature):
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature does not match")
        return cred["account_id"]

    @staticmethod
    def _v2_signature_ok(req, resource, cred, signature):
        security = f"x-amz-security-token:{cred['token']}\n"
        date = req.header("Date") or ""
        candidates = [("", ""), (req.header("Content-MD5") or "", req.header("Content-Type") or "")]
        for md5, content_type in candidates:
            text = f"{req.method}\n{md5}\n{content_type}\n{date}\n{security}{resource}"
            digest = hmac.new(cred["secret"].encode(), text.encode("utf-8"), hashlib.sha1).digest()
            if hmac.compare_digest(base64.b64encode(digest).decode(), signature):
                return True
        return False

    def _create_upload(self, key):
        upload_id = uuid.uuid4().hex
        self.store.run("insert into uploads (upload_id, key, created) values (?, ?, ?)",
                       (upload_id, key, self.app.clock.iso()))
        os.makedirs(os.path.join(self.parts_dir, upload_id), exist_ok=True)
        return _xml(200, f"<InitiateMultipartUploadResult {XMLNS}><Bucket>{self.app.bucket}</Bucket><Key>{key}</Key>"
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

    def _put_part(self, req, key):
        upload_id = req.query["uploadId"]
        self._upload(upload_id, key)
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

    def _complete(self, req, key, account_id):
        upload_id = req.query["uploadId"]
        self._upload(upload_id, key)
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
        etag = f"{hashlib.md5(digests).hexdigest()}-{len(paths)}"
        target = self._object_path(key)
        whole = hashlib.md5()
        with open(target, "wb") as out:
            for path in paths:
                with open(path, "rb") as src:
                    data = src.read()
                whole.update(data)
                out.write(data)
        self._record(key, account_id, os.path.getsize(target), etag, whole.hexdigest(), target)
        self._drop_upload(upload_id)
        return _xml(200, f"<CompleteMultipartUploadResult {XMLNS}><Location>{self.app.base_url()}/{self.app.bucket}/"
                         f"{urllib.parse.quote(key)}</Location><Bucket>{self.app.bucket}</Bucket><Key>{key}</Key>"
                         f"<ETag>\"{etag}\"</ETag></CompleteMultipartUploadResult>")

    def _abort(self, upload_id, key):
        self._upload(upload_id, key)
        self._drop_upload(upload_id)
        return Reply(204)

    def _drop_upload(self, upload_id):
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
        data = b"" if key == EMPTY_KEY else self.read(key)
        if data is None:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        row = self.store.one("select etag from stored where key = ?", (key,))
        headers = [("ETag", f'"{row["etag"] if row else hashlib.md5(b"").hexdigest()}"'),
                   ("Accept-Ranges", "bytes")]
        found = re.fullmatch(r"bytes=(\d+)-(\d*)", req.header("Range") or "")
        if found:
            start = int(found.group(1))
            end = min(int(found.group(2)) if found.group(2) else len(data) - 1, len(data) - 1)
            if start > end:
                raise S3Error(416, "InvalidRange", "The requested range is not satisfiable")
            headers.append(("Content-Range", f"bytes {start}-{end}/{len(data)}"))
            return Reply(206, data[start:end + 1], "application/octet-stream", headers)
        return Reply(200, data, "application/octet-stream", headers)
