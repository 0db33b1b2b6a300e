"""Request and reply types, the route table, fault injection and the call log."""
import json
import re
import threading
import time
import urllib.parse

# Header values and body members that carry credentials; the call log never shows them.
SECRET_HEADERS = {"authorization", "x-amz-security-token"}
SECRET_QUERY = {"code", "refresh_token", "X-Emu-Token", "X-Amz-Signature", "X-Amz-Credential",
                "X-Amz-Security-Token"}
SECRET_MEMBERS = {"password", "defaultKey"}
REDACTED = "<redacted>"


class ApiError(Exception):
    """A refusal of the service, sent as the JSON error body the client reads."""

    def __init__(self, status, message, misc="", headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.misc = misc
        self.headers = headers or []


class Reply:
    def __init__(self, status=200, body=b"", content_type=None, headers=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        if content_type:
            self.headers.append(("Content-Type", content_type))


def json_reply(status, doc, headers=None):
    return Reply(status, json.dumps(doc).encode("utf-8"), "application/json; charset=utf-8", headers)


def error_reply(err):
    return json_reply(err.status, {"errorMessage": err.message, "misc": err.misc}, err.headers)


class Request:
    def __init__(self, method, raw_path, headers, body):
        self.method = method
        self.raw_path = raw_path
        parts = urllib.parse.urlsplit(raw_path)
        # Routes match the path as sent, so that an encoded "/" inside a host name stays one segment.
        self.path = parts.path
        self.query_text = parts.query
        self.query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        self.headers = headers
        self.body = body
        self.json = None
        self.account = None
        self.params = ()
        self.auth_kind = "none"

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def parse_json(self):
        try:
            self.json = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as err:
            raise ApiError(400, "Malformed JSON body", str(err)) from None
        return self.json

    def body_object(self):
        """The JSON body, which must be an object."""
        if self.json is None and self.body:
            self.parse_json()
        if not isinstance(self.json, dict):
            raise ApiError(400, "JSON object expected", "")
        return self.json


class Route:
    def __init__(self, method, pattern, handler, auth):
        self.method = method
        self.regex = re.compile("^" + pattern + "$")
        self.handler = handler
        self.auth = auth


class Router:
    def __init__(self):
        self.routes = []

    def add(self, method, pattern, auth="user"):
        def register(handler):
            self.routes.append(Route(method, pattern, handler, auth))
            return handler
        return register

    def extend(self, other):
        self.routes.extend(other.routes)

    def match(self, method, path):
        """(route, groups), or raises 404 / 405 when nothing fits."""
        path_known = False
        for route in self.routes:
            found = route.regex.match(path)
            if not found:
                continue
            path_known = True
            if route.method == method:
                return route, found.groups()
        if path_known:
            raise ApiError(405, "Method not allowed")
        raise ApiError(404, "Route not found")


MAX_FAULT_BODY = 64 * 1024 * 1024
HOLD_LIMIT_MS = 300000


class Fault:
    def __init__(self, desc):
        self.method = desc.get("method")
        self.path = desc.get("path")
        self.regex = re.compile(desc["pathRegex"]) if desc.get("pathRegex") else None
        self.count = int(desc.get("count", 1))
        self.skip = int(desc.get("skip", 0))
        self.status = int(desc.get("status", 500))
        self.body = desc.get("body")
        # A text body sent this many times over: replies larger than a control request may carry.
        self.body_repeat = int(desc.get("bodyRepeat", 1))
        if not 1 <= self.body_repeat or len(self.body or "") * self.body_repeat > MAX_FAULT_BODY:
            raise ApiError(400, "bodyRepeat out of range", repr(desc.get("bodyRepeat")))
        if self.body_repeat > 1 and not isinstance(self.body, str):
            raise ApiError(400, "bodyRepeat needs a text body")
        self.headers = desc.get("headers") or {}
        self.drop = bool(desc.get("drop", False))
        # Faults that let the call through and spoil its real reply: the connection closes after
        # this many bytes of the body, or one byte of the body (at this offset) arrives flipped.
        self.drop_after = _optional_offset(desc, "dropAfter")
        self.corrupt_at = _optional_offset(desc, "corruptAt")
        # A slow store or service: the call waits this long before it is handled; with no status,
        # drop or spoiling it is then handled as usual.
        if "delay" in desc:
            raise ApiError(400, "A fault's wait is delayMs, in milliseconds")
        self.delay_ms = int(desc.get("delayMs", 0))
        if not 0 <= self.delay_ms <= 60000:
            raise ApiError(400, "delayMs out of range", repr(desc.get("delayMs")))
        # A held call waits until the test releases its hold by name (POST faults/release), at most
        # delayMs (five minutes when none is given), and is then handled like a slowed one.
        self.hold = desc.get("hold")
        if self.hold is not None and (not isinstance(self.hold, str) or not self.hold):
            raise ApiError(400, "A hold is named by a text", repr(self.hold))
        if self.hold and not self.delay_ms:
            self.delay_ms = HOLD_LIMIT_MS
        self.delay_only = self.delay_ms > 0 and "status" not in desc and not self.drop and not self.spoils_reply()
        # Only calls whose body holds this text match: one file's creation among many.
        self.body_contains = desc.get("bodyContains")
        if self.body_contains is not None and not isinstance(self.body_contains, str):
            raise ApiError(400, "bodyContains must be a text", repr(self.body_contains))
        if not self.path and not self.regex:
            raise ApiError(400, "A fault needs path or pathRegex")

    def spoils_reply(self):
        return self.drop_after is not None or self.corrupt_at is not None

    def matches(self, method, path, body=b""):
        if self.method and self.method.upper() != method:
            return False
        if self.body_contains is not None and (not isinstance(body, bytes) or
                                               self.body_contains.encode("utf-8") not in body):
            return False
        if self.regex is not None:
            return self.regex.search(path) is not None
        return path == self.path

    def describe(self):
        return {"method": self.method, "path": self.path,
                "pathRegex": self.regex.pattern if self.regex else None, "count": self.count,
                "skip": self.skip, "status": self.status, "drop": self.drop, "dropAfter": self.drop_after,
                "corruptAt": self.corrupt_at, "delayMs": self.delay_ms, "hold": self.hold,
                "bodyContains": self.body_contains}


def _optional_offset(desc, name):
    value = desc.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ApiError(400, f"{name} must be a byte offset", repr(value))
    return value


class Faults:
    """Failures queued by tests: the next N matching calls fail with a status or a dropped connection."""

    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []
        self._holds = {}
        # Ways the service behaves otherwise for the next calls they concern, by name: how many
        # calls each still covers. The routes ask for them.
        self._modes = {}

    def add(self, desc):
        try:
            fault = Fault(desc)
        except (re.error, TypeError, ValueError) as err:
            raise ApiError(400, "Malformed fault", str(err)) from None
        with self._lock:
            self._faults.append(fault)
            if fault.hold:
                self._holds.setdefault(fault.hold, threading.Event())
        return fault.describe()

    def wait(self, fault):
        """Slows the call down: until its hold is released, or for delayMs."""
        if not fault.hold:
            time.sleep(fault.delay_ms / 1000.0)
            return
        with self._lock:
            released = self._holds.get(fault.hold)
        # A call that comes after its hold was let go goes on at once.
        if released is not None:
            released.wait(fault.delay_ms / 1000.0)

    def add_mode(self, name, count):
        with self._lock:
            self._modes[name] = self._modes.get(name, 0) + count
        return {"mode": name, "count": self._modes[name]}

    def take_mode(self, name):
        """True (and one call fewer) while the mode covers calls."""
        with self._lock:
            left = self._modes.get(name, 0)
            if left <= 0:
                return False
            self._modes[name] = left - 1
            return True

    def release(self, name):
        with self._lock:
            released = self._holds.pop(name, None)
        if released is None:
            return False
        released.set()
        return True

    def clear(self):
        with self._lock:
            self._faults.clear()
            self._modes.clear()
            holds, self._holds = self._holds, {}
        for released in holds.values():
            released.set()

    def list(self):
        with self._lock:
            return [f.describe() for f in self._faults]

    def take(self, method, path, body=b""):
        with self._lock:
            for fault in self._faults:
                if not fault.matches(method, path, body):
                    continue
                if fault.skip > 0:
                    fault.skip -= 1
                    return None
                fault.count -= 1
                if fault.count <= 0:
                    self._faults.remove(fault)
                return fault
        return None


def _redact_query(raw_path):
    parts = urllib.parse.urlsplit(raw_path)
    if not parts.query:
        return raw_path
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    shown = [(k, REDACTED if k in SECRET_QUERY else v) for k, v in pairs]
    return parts.path + "?" + urllib.parse.urlencode(shown, safe="/*<>")


def _redact_doc(doc):
    if isinstance(doc, dict):
        return {k: (REDACTED if k in SECRET_MEMBERS else _redact_doc(v)) for k, v in doc.items()}
    if isinstance(doc, list):
        return [_redact_doc(v) for v in doc]
    return doc


class CallLog:
    """What the emulator received, for tests to read back; credentials are masked."""

    def __init__(self, limit=20000):
        self._lock = threading.Lock()
        self._calls = []
        self._seq = 0
        self._limit = limit

    def record(self, req):
        body_doc = None
        if req.body and "json" in (req.header("Content-Type") or ""):
            try:
                body_doc = _redact_doc(json.loads(req.body.decode("utf-8")))
            except (UnicodeDecodeError, json.JSONDecodeError):
                body_doc = None
        headers = {}
        for name, value in req.headers.items():
            headers[name] = REDACTED if name.lower() in SECRET_HEADERS else value
        with self._lock:
            self._seq += 1
            entry = {"seq": self._seq, "method": req.method, "path": _redact_query(req.raw_path),
                     "headers": headers, "json": body_doc, "bodySize": len(req.body),
                     "auth": "none", "status": None, "dropped": False}
            self._calls.append(entry)
            del self._calls[:-self._limit]
        return entry

    def finish(self, entry, req, status, dropped=False):
        with self._lock:
            entry["status"] = status
            entry["auth"] = req.auth_kind
            entry["dropped"] = dropped

    def since(self, seq):
        with self._lock:
            return [dict(c) for c in self._calls if c["seq"] > seq]

    def last_seq(self):
        with self._lock:
            return self._seq

    def clear(self):
        with self._lock:
            self._calls.clear()
