"""Clock, time texts, request-signature and credential helpers shared by the routes."""
import base64
import calendar
import email.utils
import functools
import hashlib
import hmac
import math
import re
import secrets
import threading
import time

ISO_FORMAT = "%Y-%m-%dT%H:%M:%SZ"

# Edition API keys; they identify a product, they are not secrets.
API_KEYS = {
    "6E2B8C41-9D07-4A3F-B5C8-1F4D0A7E9236": "Quovane",
    "B83D0F56-2A9C-4E71-8D3B-C6A0952F4E18": "Tavrelle",
    "D459A1E3-7B26-4C0F-9E85-30F6B2A8C71D": "Ostmarrow",
    "0C7A5E92-F14B-4D68-A2E7-5B90C3D1F874": "RUVO",
}

# Numbers the service stores are signed 64-bit; anything beyond is refused, never wrapped.
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1
# The furthest a test may move the clock: a century either way keeps every time text valid.
MAX_CLOCK_SHIFT = 100 * 365 * 86400

# A signed call whose date-iso is further off than this is refused as skewed.
MAX_CLOCK_SKEW = 900
CLOCK_SKEW_MESSAGE = "The difference between the request time and the current time is too large."


class Clock:
    """The service clock: the host clock plus a shift that tests can set."""

    def __init__(self):
        self._lock = threading.Lock()
        self._shift = 0.0

    def set_shift(self, seconds):
        with self._lock:
            self._shift = float(seconds)

    def shift(self):
        with self._lock:
            return self._shift

    def now(self):
        return time.time() + self.shift()

    def iso(self, when=None):
        return to_iso(self.now() if when is None else when)

    def http_date(self):
        return email.utils.formatdate(self.now(), usegmt=True)


def int64(value):
    """The value as a signed 64-bit integer: a JSON integer or a text of ASCII digits; None otherwise."""
    if isinstance(value, str) and re.fullmatch(r"-?[0-9]{1,19}", value):
        value = int(value)
    if isinstance(value, int) and not isinstance(value, bool) and INT64_MIN <= value <= INT64_MAX:
        return value
    return None


def chunk_size(line):
    """The hexadecimal size of a chunk-size line (extensions after ';' ignored); None when malformed."""
    text = line.split(b";")[0].strip()
    if not re.fullmatch(rb"[0-9A-Fa-f]{1,15}", text):
        return None
    return int(text, 16)


def content_length(value):
    """A Content-Length header's value: one run of ASCII digits; None when malformed."""
    text = (value or "").strip()
    if not re.fullmatch(r"[0-9]{1,18}", text):
        return None
    return int(text)


def clock_shift(value):
    """A clock shift in seconds as a test may set it; None when it is no finite number within a century."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not math.isfinite(value) or abs(value) > MAX_CLOCK_SHIFT:
        return None
    return float(value)


def to_iso(seconds):
    return time.strftime(ISO_FORMAT, time.gmtime(int(seconds)))


@functools.lru_cache(maxsize=4096)
def utc_seconds(text, form):
    """Seconds since the epoch of a UTC time text in a strptime form (ValueError when it is not one).
    Every signed call carries one or two, mostly of the current second: strptime was a tenth of a call's CPU."""
    return calendar.timegm(time.strptime(text, form))


def from_iso(text):
    """Seconds since the epoch of an ISO time text, or None when it is not one."""
    if not isinstance(text, str):
        return None
    try:
        return utc_seconds(text, ISO_FORMAT)
    except ValueError:
        return None


def password_hash(password):
    """The login password hash: the MD5 bytes of the password as decimal numbers."""
    if not password:
        return ""
    return "".join(str(b) for b in hashlib.md5(password.encode("utf-8")).digest())


def url_decode(text):
    """Percent escapes decoded and '+' read as a blank; the text unchanged when an escape is bad."""
    # The request line arrives decoded as Latin-1, so this gives back the bytes that were sent.
    try:
        raw = text.encode("latin-1")
    except UnicodeEncodeError:
        raw = text.encode("utf-8")
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == ord("%"):
            pair = raw[i + 1:i + 3]
            if len(pair) != 2 or any(ch not in b"0123456789abcdefABCDEF" for ch in pair):
                return raw
            out.append(int(pair, 16))
            i += 3
            continue
        out.append(ord(" ") if c == ord("+") else c)
        i += 1
    return bytes(out)


def request_signature(api_key, method, resource, date_iso, pw_hash):
    data = b"|".join([api_key.encode(), method.encode(), url_decode(resource), date_iso.encode()])
    digest = hmac.new(pw_hash.encode("utf-8"), data, hashlib.sha1).digest()
    return base64.b64encode(digest).decode("ascii")


def parse_hmac_authorization(value):
    """(api key, user name, signature) of an 'hmac key:user:sig' value, or None."""
    # A signature is Base64: anything else is malformed, and could not even be compared.
    if not value or not value.isascii() or not value.startswith("hmac "):
        return None
    body = value[5:]
    first = body.find(":")
    last = body.rfind(":")
    if first < 0 or last <= first:
        return None
    return body[:first], body[first + 1:last], body[last + 1:]


def new_token(nbytes=24):
    return secrets.token_urlsafe(nbytes)


def secret_digest(text):
    """A stored form of a bearer credential, so that the state file never holds it in the clear."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
