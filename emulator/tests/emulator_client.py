"""Starts the emulator on a free port and talks to it the way the daemon does."""
import atexit
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(os.path.dirname(HERE), "emulator.py")
sys.path.insert(0, os.path.dirname(HERE))
from quovemu import s3auth  # noqa: E402  (the signer of signature 4, shared with the verifier)
API_KEY = "6E2B8C41-9D07-4A3F-B5C8-1F4D0A7E9236"
# One test CA for the whole run (ctest names the build's; otherwise one of this process's own).
_own_template = None


def tls_template():
    global _own_template
    named = os.environ.get("QV_EMULATOR_TLS_TEMPLATE")
    if named:
        return named
    if _own_template is None:
        _own_template = os.path.join(tempfile.mkdtemp(prefix="qvemu-tls-"), "tls")
        atexit.register(shutil.rmtree, os.path.dirname(_own_template), True)
    return _own_template


def password_hash(password):
    return "".join(str(b) for b in hashlib.md5(password.encode()).digest())


def date_iso(shift=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(time.time() + shift)))


def sign(method, resource, user, pw_hash, when, api_key=API_KEY):
    text = "|".join([api_key, method, urllib.parse.unquote_plus(resource), when])
    digest = hmac.new(pw_hash.encode(), text.encode(), hashlib.sha1).digest()
    return f"hmac {api_key}:{user}:{base64.b64encode(digest).decode()}"


class Emulator:
    """One emulator process with its own data folder."""

    def __init__(self, data_dir=None, tls_template=None, workers=1):
        self.own_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="qvemu-")
        self.tls_template = tls_template
        self.workers = workers
        self.proc = None
        self.port = None

    def start(self):
        extra = ["--workers", str(self.workers)] if self.workers > 1 else []
        self.proc = subprocess.Popen([sys.executable, EMULATOR, "--port", "0", "--data", self.data_dir,
                                      "--tls-template", self.tls_template or tls_template()] + extra,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT="):
            raise RuntimeError(f"emulator did not start: {line!r}")
        self.port = int(line[5:])
        self.proc.stdout.readline()
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            self.proc = None

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def client(self):
        return Client(self.port, os.path.join(self.data_dir, "ca.pem"))


class AccountFixture:
    """Class-level set-up of a test case: an emulator, a control client, an account on it and a client
    signed in to that account."""

    @classmethod
    def start_with_account(cls, user, password):
        cls.emu = Emulator().start()
        cls.ctl = cls.emu.client()
        cls.account = cls.ctl.control("POST", "/accounts", {"email": user, "password": password})
        cls.client = cls.emu.client()
        cls.client.sign_in(user, password)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.ctl.close()
        cls.emu.cleanup()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body.decode())


class Client:
    """A keep-alive HTTPS connection that verifies the emulator's certificate against its CA."""

    def __init__(self, port, ca_file, host="127.0.0.1"):
        self.port = port
        self.host = host
        self.ctx = ssl.create_default_context(cafile=ca_file)
        self.conn = None
        self.session = None
        self.hmac_user = None

    def _connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=30)
        return self.conn

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None, raw=None):
        headers = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json; charset=utf-8"
        conn = self._connection()
        try:
            conn.request(method, path, body=data, headers=headers)
            reply = conn.getresponse()
            result = Reply(reply.status, reply.getheaders(), reply.read())
        except (http.client.HTTPException, OSError):
            self.close()
            raise
        if reply.will_close:
            self.close()
        return result

    def control(self, method, path, body=None):
        reply = self.request(method, "/_control" + path, body)
        return reply.json() if reply.body else None

    def call(self, method, path, body=None, headers=None, raw=None, shift=0):
        """A signed REST call: with the session id when signed in, else with an HMAC signature."""
        headers = dict(headers or {})
        when = date_iso(shift)
        if self.session:
            headers["Authorization"] = self.session
        elif self.hmac_user:
            headers["Authorization"] = sign(method, path, self.hmac_user[0], self.hmac_user[1], when)
        headers["date-iso"] = when
        return self.request(method, path, body, headers, raw)

    def sign_in(self, user, password):
        when = date_iso()
        reply = self.request("GET", "/account/session", headers={
            "Authorization": sign("GET", "/account/session", user, password_hash(password), when),
            "date-iso": when, "x-client-host": "testhost"})
        if reply.status == 200:
            self.session = reply.json()["sessionId"]
        return reply


class S3:
    """Object-storage calls signed the way the daemon's multipart sink signs them (AWS signature 2)."""

    def __init__(self, client, content_location):
        fields = content_location.split("|")
        self.client = client
        self.bucket, self.key, self.access_key, self.secret = fields[2:6]
        self.token = base64.b64decode(fields[6]).decode()

    def signed_v2_headers(self, method, query="", secret=None, bucket_level=False):
        resource = "" if bucket_level else "/" + urllib.parse.quote(self.key, safe="")
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
        text = f"{method}\n\n\n{date}\nx-amz-security-token:{self.token}\n/{self.bucket}{resource}{query}"
        digest = hmac.new((secret or self.secret).encode(), text.encode(), hashlib.sha1).digest()
        return {"Date": date, "x-amz-security-token": self.token,
                "Authorization": f"AWS {self.access_key}:{base64.b64encode(digest).decode()}"}

    def request(self, method, query="", body=b"", secret=None, extra=None):
        headers = self.signed_v2_headers(method, query, secret)
        headers.update(extra or {})
        resource = "/" + urllib.parse.quote(self.key, safe="") + query
        return self.client.request(method, f"/{self.bucket}{resource}", headers=headers, raw=body)

    def request_v4(self, method, query="", body=b"", secret=None, shift=0, extra=None, virtual_host=False,
                   region=None, sent_query=None):
        """A signature-4 request as the SDK adaptor sends it (path-style unless `virtual_host`), the
        query as signed (sent as `sent_query` when given), the payload hash in x-amz-content-sha256;
        `extra` headers are added after signing."""
        path = ("/" if virtual_host else f"/{self.bucket}/") + s3auth.aws_quote(self.key, safe="/")
        host = f"{self.bucket}.localhost:{self.client.port}" if virtual_host else f"127.0.0.1:{self.client.port}"
        headers = {"host": host,
                   "x-amz-date": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(time.time() + shift)),
                   "x-amz-content-sha256": hashlib.sha256(body).hexdigest(),
                   "x-amz-security-token": self.token}
        headers["Authorization"] = s3auth.sign_v4(method, path, query, headers, body, self.access_key,
                                                  secret or self.secret, region=region or s3auth.REGION)
        headers.update(extra or {})
        sent = query if sent_query is None else sent_query
        return self.client.request(method, path + ("?" + sent if sent else ""), headers=headers, raw=body)

    def upload(self, parts):
        """A whole multipart upload; returns the S3 ETag of the stored object."""
        init = self.request("POST", "?uploads")
        upload_id = init.body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
        etags = []
        for number, data in enumerate(parts, 1):
            reply = self.request("PUT", f"?partNumber={number}&uploadId={upload_id}", data)
            etags.append(reply.header("ETag"))
        xml = '<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUpload>' + "".join(
            f"<Part><PartNumber>{n}</PartNumber><ETag>{e}</ETag></Part>" for n, e in enumerate(etags, 1)) + \
            "</CompleteMultipartUpload>"
        done = self.request("POST", f"?uploadId={upload_id}", xml.encode())
        return done.body.decode().split("<ETag>")[1].split("</ETag>")[0].strip('"')
