"""The HTTPS server: connection handling, dispatch to the REST routes, the object store and the
control API, and the checks every signed call goes through."""
import cProfile
import hmac
import http.server
import multiprocessing
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from . import httphead, util
from .core import ApiError, CallLog, Faults, Reply, Request, Router, error_reply, json_reply

CONTROL_PREFIX = "/_control/"
BUCKET = "qv-emulator-objects"
# Request bodies are read into memory: JSON for the REST and control routes, object bytes for storage.
MAX_REST_BODY = 16 * 1024 * 1024
MAX_OBJECT_BODY = 512 * 1024 * 1024
# A REST body larger than this (or chunked) is read only once the caller has been authenticated.
EARLY_AUTH_BODY = 64 * 1024
LINE_LIMIT = 8192
TRAILER_LINES = 100
# A reply body up to this size is sent in the same write as the head.
SMALL_REPLY = 64 * 1024
# The counters that worker processes share; then each worker's count of connections it has closed.
CONNECTIONS, REQUESTS, CLOSED = 0, 1, 2


class SharedCounters:
    """Counters in memory shared by forked worker processes."""

    def __init__(self, workers=1):
        self._values = multiprocessing.RawArray("q", CLOSED + workers)
        self._lock = multiprocessing.Lock()

    def add(self, index):
        with self._lock:
            self._values[index] += 1

    def get(self, index):
        with self._lock:
            return self._values[index]


class App:
    """Everything a request thread needs: the state file, the clock and the runtime switches."""

    def __init__(self, store, clock, data_dir):
        self.store = store
        self.clock = clock
        self.data_dir = data_dir
        self.faults = Faults()
        self.calls = CallLog()
        self.router = Router()
        self.control = Router()
        self.object_store = None
        self.bucket = BUCKET
        self.port = 0
        self.maintenance = {"on": False, "start": None, "end": None}
        self.lock = threading.Lock()
        self.verbose = False
        self.api_keys = set(util.API_KEYS)
        self.max_skew = util.MAX_CLOCK_SKEW
        self._connections = 0
        self._open = set()
        # With several worker processes: the counters they share, made before they were forked, and
        # this worker's number.
        self.shared = None
        self.worker = 0

    def opened(self, handler):
        with self.lock:
            self._connections += 1
            self._open.add(handler)
        if self.shared is not None:
            self.shared.add(CONNECTIONS)

    def closed(self, handler):
        with self.lock:
            self._open.discard(handler)
        if self.shared is not None:
            self.shared.add(CLOSED + self.worker)

    def connections(self):
        """How many connections the server accepted so far, tests' own control calls included."""
        if self.shared is not None:
            return self.shared.get(CONNECTIONS)
        with self.lock:
            return self._connections

    def requests(self):
        """How many requests outside the control API the server received so far."""
        if self.shared is not None:
            return self.shared.get(REQUESTS)
        return self.calls.last_seq()

    def record_call(self, req):
        if self.shared is not None:
            self.shared.add(REQUESTS)
        return self.calls.record(req)

    def close_idle_connections(self, settle=1.0):
        """Closes every kept-alive connection that waits for its next request, as a store does
        after its idle time; returns how many. The caller's own connection stays. A client may have
        read a whole reply before the thread that sent it counts its connection idle: a connection
        still in a request is waited for, `settle` seconds at most, then left open."""
        caller = threading.get_ident()
        deadline = time.monotonic() + settle
        closed = set()
        while True:
            with self.lock:
                others = [h for h in self._open if h.thread != caller and h not in closed]
            idle = [handler for handler in others if not handler.busy]
            for handler in idle:
                try:
                    handler.request.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                closed.add(handler)
            if len(idle) == len(others) or time.monotonic() >= deadline:
                return len(closed)
            time.sleep(0.01)

    def is_api_key(self, text):
        return text is not None and text.strip().upper() in self.api_keys

    def base_url(self):
        return f"https://127.0.0.1:{self.port}"

    # Authentication of signed calls.
    def check_date_iso(self, req):
        value = req.header("date-iso")
        if not value:
            raise ApiError(400, "Missing date-iso header")
        seconds = util.from_iso(value)
        if seconds is None:
            raise ApiError(400, "Malformed date-iso header", value)
        if abs(seconds - self.clock.now()) > self.max_skew:
            raise ApiError(403, util.CLOCK_SKEW_MESSAGE, value)

    def verify_hmac(self, req, parsed):
        """The account of a correctly signed call; refusals as the sign-in route words them."""
        api_key, user, signature = parsed
        if not self.is_api_key(api_key):
            raise ApiError(401, "Unauthorized", "Unknown API key")
        account = self.store.account_by_email(user)
        if account is None:
            raise ApiError(403, "AUTH_CODE_USER_NOT_FOUND")
        expected = util.request_signature(api_key, req.method, req.raw_path, req.header("date-iso", ""),
                                          account["password_hash"])
        if not hmac.compare_digest(expected, signature):
            raise ApiError(403, "AUTH_CODE_INVALID_PASSWORD")
        if account["state"] == "blocked":
            raise ApiError(401, "AUTH_CODE_TEMPORARILY_BLOCKED")
        if account["state"] != "active":
            raise ApiError(403, "ACCT_STATE_CANCELLED_BY_USER")
        return account

    def authenticate_user(self, req):
        value = req.header("Authorization")
        if not value:
            raise ApiError(401, "Unauthorized")
        self.check_date_iso(req)
        parsed = util.parse_hmac_authorization(value)
        if parsed is not None:
            req.auth_kind = "hmac"
            try:
                return self.verify_hmac(req, parsed)
            except ApiError as err:
                if err.status == 403:
                    raise ApiError(401, "Unauthorized", err.message) from None
                raise
        req.auth_kind = "session"
        row = self.store.one("select account_id from sessions where digest = ?",
                             (util.secret_digest(value.strip().lower()),))
        if row is None:
            raise ApiError(401, "Unauthorized", "Unknown session")
        account = self.store.account(row["account_id"])
        if account is None or account["state"] != "active":
            raise ApiError(401, "Unauthorized", "Account not active")
        return account

    def check_api_key(self, req):
        req.auth_kind = "apikey"
        if not self.is_api_key(req.header("Authorization")):
            raise ApiError(401, "Unauthorized", "Unknown API key")


def _framing(headers):
    """(declared length, chunked) of a request body; 400 when the framing is malformed."""
    if "chunked" in headers.get("Transfer-Encoding", "").lower():
        return 0, True
    lengths = {util.content_length(value) for value in headers.get_all("Content-Length") or []}
    if None in lengths or len(lengths) > 1:
        raise ApiError(400, "Malformed Content-Length", ", ".join(headers.get_all("Content-Length")))
    return (lengths.pop() if lengths else 0), False


def _read_body(rfile, length, chunked, limit):
    """The whole request body, at most `limit` bytes (413 beyond it, 400 for a malformed chunk)."""
    if not chunked:
        if length > limit:
            raise ApiError(413, "Request body too large", f"at most {limit} bytes")
        body = rfile.read(length) if length > 0 else b""
        # A body cut short by its sender is no request: a store never keeps part of it.
        if len(body) < length:
            raise ApiError(400, "IncompleteBody", f"{len(body)} of {length} bytes")
        return body
    chunks, total = [], 0
    while True:
        size = util.chunk_size(rfile.readline(LINE_LIMIT))
        if size is None:
            raise ApiError(400, "Malformed chunk size")
        if size == 0:
            for _ in range(TRAILER_LINES):
                if rfile.readline(LINE_LIMIT) in (b"\r\n", b"\n", b""):
                    return b"".join(chunks)
            raise ApiError(400, "Too many trailer lines")
        total += size
        if total > limit:
            raise ApiError(413, "Request body too large", f"at most {limit} bytes")
        chunk = rfile.read(size)
        if len(chunk) < size or rfile.readline(LINE_LIMIT) not in (b"\r\n", b"\n"):
            raise ApiError(400, "IncompleteBody", "a chunk was cut short")
        chunks.append(chunk)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    MessageClass = httphead.Headers
    server_version = "QuovaneEmulator/1.0"
    sys_version = ""
    # An idle kept-alive connection is closed after this many seconds.
    timeout = 300
    # A reply goes out as its head and then its body: with Nagle's algorithm the body would wait
    # for the client's delayed acknowledgement of the head, 40 ms per reply.
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    # Inside a request (from its first line to the end of its reply), not waiting for the next.
    busy = False
    # The thread that serves the connection.
    thread = None

    def setup(self):
        self.thread = threading.get_ident()
        ctx = self.server.tls_context
        if ctx is not None:
            self.request.settimeout(30)
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        self.server.app.opened(self)
        super().setup()

    def finish(self):
        self.server.app.closed(self)
        super().finish()

    def parse_request(self):
        self.busy = True
        return super().parse_request()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        finally:
            self.busy = False

    def date_time_string(self, timestamp=None):
        return self.server.app.clock.http_date()

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("emulator: " + (fmt % args) + "\n")

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    def _handle(self):
        app = self.server.app
        req = Request(self.command, self.path, self.headers, b"")
        control = req.path.startswith(CONTROL_PREFIX)
        storage = not control and app.object_store is not None and app.object_store.owns(req)
        try:
            length, chunked = _framing(self.headers)
            if not control and not storage and (chunked or length > EARLY_AUTH_BODY):
                self._authenticate_early(app, req)
            req.body = _read_body(self.rfile, length, chunked, MAX_OBJECT_BODY if storage else MAX_REST_BODY)
        except ApiError as err:
            # The body was not read (or not all of it): this connection cannot carry another request.
            self.close_connection = True
            if not control:
                app.calls.finish(app.record_call(req), req, err.status)
            self._send(error_reply(err))
            return
        if control:
            self._send(self._run(lambda: self._dispatch(app.control, req, control=True)))
            return
        entry = app.record_call(req)
        fault = app.faults.take(req.method, req.path, req.body)
        if fault is not None and fault.delay_ms:
            app.faults.wait(fault)
            if fault.delay_only:
                fault = None
        if fault is not None and fault.drop:
            app.calls.finish(entry, req, None, dropped=True)
            self.close_connection = True
            self.request.shutdown(socket.SHUT_RDWR)
            return
        if fault is not None and fault.spoils_reply():
            reply = self._run(lambda: self._dispatch_call(app, req))
            if self._send_spoiled(reply, fault):
                app.calls.finish(entry, req, reply.status, dropped=True)
                return
        elif fault is not None:
            reply = self._fault_reply(fault)
        else:
            reply = self._run(lambda: self._dispatch_call(app, req))
        app.calls.finish(entry, req, reply.status)
        self._send(reply)

    def _dispatch_call(self, app, req):
        if app.object_store is not None and app.object_store.owns(req):
            return app.object_store.handle(req)
        return self._rest(app, req)

    def _send_spoiled(self, reply, fault):
        """Sends the reply with a flipped byte or cut short; True when the connection was dropped."""
        if getattr(reply, "pieces", None) is not None:
            # The offsets count the whole body: it is made before any of it goes out.
            reply.body, reply.pieces = b"".join(reply.pieces), None
        if fault.corrupt_at is not None and fault.corrupt_at < len(reply.body):
            body = bytearray(reply.body)
            body[fault.corrupt_at] ^= 0xFF
            reply.body = bytes(body)
        if fault.drop_after is None or fault.drop_after >= len(reply.body):
            return False
        # The headers announce the whole body; only its first bytes arrive.
        kept = reply.body[:fault.drop_after]
        reply.headers = [h for h in reply.headers if h[0].lower() != "content-length"]
        reply.headers.append(("Content-Length", str(len(reply.body))))
        reply.body = kept
        self.close_connection = True
        self._send(reply)
        self.wfile.flush()
        self.request.shutdown(socket.SHUT_RDWR)
        return True

    @staticmethod
    def _fault_reply(fault):
        headers = list(fault.headers.items())
        if fault.body is None:
            return json_reply(fault.status, {"errorMessage": "Injected failure", "misc": ""}, headers)
        if isinstance(fault.body, str):
            return Reply(fault.status, fault.body.encode("utf-8") * fault.body_repeat, "text/plain", headers)
        return json_reply(fault.status, fault.body, headers)

    def _run(self, work):
        try:
            return work()
        except ApiError as err:
            return error_reply(err)
        except (ValueError, OverflowError) as err:
            # Input no route checked closely enough (a number beyond 64 bits, a bad encoding): the
            # client's fault, and a 5xx would have it retry without end.
            traceback.print_exc(file=sys.stderr)
            return json_reply(400, {"errorMessage": "Malformed request", "misc": str(err)})
        except Exception as err:  # a fault of the emulator itself still answers the client
            traceback.print_exc(file=sys.stderr)
            return json_reply(500, {"errorMessage": "Internal error", "misc": str(err)})

    def _authenticate_early(self, app, req):
        """The checks of a REST call that need no body, made before a large body is read."""
        if app.maintenance["on"] and req.path != "/service/status":
            raise ApiError(503, "Service on maintenance")
        route, _ = app.router.match(req.method, req.path)
        if route.auth == "user" and req.account is None:
            req.account = app.authenticate_user(req)
        elif route.auth == "apikey":
            app.check_api_key(req)

    def _rest(self, app, req):
        if app.maintenance["on"] and req.path != "/service/status":
            raise ApiError(503, "Service on maintenance")
        return self._dispatch(app.router, req)

    def _dispatch(self, router, req, control=False):
        app = self.server.app
        route, groups = router.match(req.method, req.path)
        req.params = tuple(urllib.parse.unquote(g) if g is not None else None for g in groups)
        if req.body and (control or "json" in (req.header("Content-Type") or "")):
            req.parse_json()
        if route.auth == "user" and req.account is None:
            req.account = app.authenticate_user(req)
        elif route.auth == "apikey":
            app.check_api_key(req)
        reply = route.handler(app, req)
        if isinstance(reply, tuple):
            return json_reply(*reply)
        return reply

    def _send(self, reply):
        if getattr(reply, "pieces", None) is not None:
            self._send_streamed(reply)
            return
        self.send_response(reply.status)
        names = {name.lower() for name, _ in reply.headers}
        for name, value in reply.headers:
            self.send_header(name, value)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(reply.body)))
        body = reply.body if self.command != "HEAD" else b""
        if len(body) <= SMALL_REPLY:
            self._body_with_head, body = body, b""
        self.end_headers()
        # Still there when no head went out (a HTTP/0.9 request).
        body, self._body_with_head = self._body_with_head + body, b""
        if body:
            self.wfile.write(body)

    def _send_streamed(self, reply):
        """A reply whose body is made while it goes out: chunked, each piece sent at once."""
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if reply.cut_after_head:
            self.wfile.flush()
            self.close_connection = True
            self.request.shutdown(socket.SHUT_RDWR)
            return
        for piece in reply.pieces:
            if piece and self.command != "HEAD":
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if self.command != "HEAD":
            self.wfile.write(b"0\r\n\r\n")

    # A small body leaves with its head in one write: one TLS record and one segment instead of two.
    _body_with_head = b""

    def flush_headers(self):
        if hasattr(self, "_headers_buffer"):
            self.wfile.write(b"".join(self._headers_buffer) + self._body_with_head)
            self._headers_buffer = []
        self._body_with_head = b""


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Test programs open many connections at once; the default queue of 5 drops some of them.
    request_queue_size = 128

    def __init__(self, app, port, cert_file, key_file, listener=None):
        # A worker process serves the listening socket its parent made and shares with its siblings.
        super().__init__(("127.0.0.1", port), Handler, bind_and_activate=listener is None)
        if listener is not None:
            self.socket.close()
            self.socket = listener
            self.server_address = listener.getsockname()
        self.app = app
        app.port = self.server_address[1]
        self.tls_context = None
        if cert_file:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(cert_file, key_file)
            self.tls_context = ctx

    def process_request_thread(self, request, client_address):
        folder = os.environ.get("QV_EMU_PROFILE")
        if not folder:
            return super().process_request_thread(request, client_address)
        # A developer's switch: each connection's thread writes its own CPU profile (pstats can merge them).
        profile = cProfile.Profile(time.thread_time)
        try:
            profile.runcall(super().process_request_thread, request, client_address)
        finally:
            profile.dump_stats(os.path.join(folder, f"{os.getpid()}-{threading.get_ident()}-{time.monotonic_ns()}.prof"))

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ssl.SSLError, ConnectionError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)
