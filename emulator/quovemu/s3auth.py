"""Verification of object-storage request signatures the way a real store checks them: AWS signature 2
(HMAC-SHA1 over the string to sign) and AWS signature 4 in full (canonical request, string to sign,
derived signing key), with the request time checked against the emulator's clock."""
import base64
import email.utils
import hashlib
import hmac
import re
import time
import urllib.parse

from . import util

V4_ALGORITHM = "AWS4-HMAC-SHA256"
# The region of the emulator's bucket; a request signed for another region is refused as a real store does.
REGION = "us-east-1"
# A real store refuses requests whose time is further off its own clock than this.
MAX_SKEW = 900
UNSIGNED = "UNSIGNED-PAYLOAD"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


class AuthError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def parse_authorization(value):
    """("aws2", access key, details) or ("aws4", access key, details), or None for another scheme."""
    if value.startswith("AWS "):
        access_key, _, signature = value[4:].partition(":")
        return "aws2", access_key, signature
    if value.startswith(V4_ALGORITHM + " "):
        fields = {}
        for item in value[len(V4_ALGORITHM) + 1:].split(","):
            name, _, text = item.strip().partition("=")
            fields[name] = text
        credential = fields.get("Credential", "").split("/")
        if len(credential) != 5 or "SignedHeaders" not in fields or "Signature" not in fields:
            raise AuthError(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
        return "aws4", credential[0], {"scope": credential[1:], "signed": fields["SignedHeaders"],
                                       "signature": fields["Signature"]}
    return None


def _check_skew(seconds, now):
    if abs(seconds - now) > MAX_SKEW:
        raise AuthError(403, "RequestTimeTooSkewed",
                        "The difference between the request time and the current time is too large.")


def _http_date(text):
    parsed = email.utils.parsedate_tz(text or "")
    if parsed is None:
        return None
    return email.utils.mktime_tz(parsed)


def verify_v2(req, resource, secret, token, signature, now):
    """Signature 2 over "METHOD\\nContent-MD5\\nContent-Type\\nDate\\nx-amz-security-token:...\\n/bucket/key?sub"."""
    date = req.header("Date") or ""
    seconds = _http_date(date)
    if seconds is None:
        raise AuthError(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
    _check_skew(seconds, now)
    security = f"x-amz-security-token:{token}\n" if req.header("x-amz-security-token") else ""
    candidates = [("", ""), (req.header("Content-MD5") or "", req.header("Content-Type") or "")]
    for md5, content_type in candidates:
        text = f"{req.method}\n{md5}\n{content_type}\n{date}\n{security}{resource}"
        digest = hmac.new(secret.encode(), text.encode("utf-8"), hashlib.sha1).digest()
        if hmac.compare_digest(base64.b64encode(digest).decode(), signature):
            return
    raise AuthError(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the "
                                                  "signature you provided. Check your key and signing method.")


def aws_quote(text, safe=""):
    """Percent-encoding of signature 4: everything but letters, digits and "-_.~" (and `safe`)."""
    return urllib.parse.quote(text, safe="-_.~" + safe)


def canonical_query(query_text):
    """Names and values decoded ("+" stays a plus), encoded again, sorted by name then value."""
    pairs = []
    for item in query_text.split("&") if query_text else []:
        name, _, value = item.partition("=")
        pairs.append((aws_quote(urllib.parse.unquote(name)), aws_quote(urllib.parse.unquote(value))))
    return "&".join(f"{name}={value}" for name, value in sorted(pairs))


def _header_values(req, name):
    values = req.headers.get_all(name) if hasattr(req.headers, "get_all") else [req.header(name)]
    return [v for v in (values or []) if v is not None]


def _amz_time(req):
    text = req.header("x-amz-date")
    if text:
        try:
            return text, util.utc_seconds(text, "%Y%m%dT%H%M%SZ")
        except ValueError:
            pass
    seconds = _http_date(req.header("Date"))
    if seconds is None:
        raise AuthError(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(seconds)), seconds


def signing_key(secret, day, region, service="s3"):
    key = hmac.new(("AWS4" + secret).encode(), day.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def canonical_request(req, signed_names):
    lines = []
    for name in signed_names:
        values = _header_values(req, name)
        if not values:
            raise AuthError(403, "SignatureDoesNotMatch", f"Signed header {name} is missing")
        lines.append(name + ":" + ",".join(" ".join(v.split()) for v in values) + "\n")
    uri = aws_quote(urllib.parse.unquote(req.path), safe="/")
    return "\n".join([req.method, uri, canonical_query(req.query_text), "".join(lines), ";".join(signed_names),
                      req.header("x-amz-content-sha256")])


def verify_v4(req, secret, details, now):
    day, region, service, terminator = details["scope"]
    signed_names = details["signed"].split(";")
    if service != "s3" or terminator != "aws4_request" or "host" not in signed_names:
        raise AuthError(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
    if region != REGION:
        raise AuthError(400, "AuthorizationHeaderMalformed",
                        f"The authorization header is malformed; the region '{region}' is wrong; "
                        f"expecting '{REGION}'")
    payload_hash = req.header("x-amz-content-sha256")
    if not payload_hash:
        raise AuthError(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
    if payload_hash != UNSIGNED and not payload_hash.startswith("STREAMING-") and \
            payload_hash != hashlib.sha256(req.body).hexdigest():
        raise AuthError(400, "XAmzContentSHA256Mismatch",
                        "The provided 'x-amz-content-sha256' header does not match what was computed.")
    amz_date, seconds = _amz_time(req)
    if amz_date[:8] != day:
        raise AuthError(403, "SignatureDoesNotMatch", "The credential date does not match the request date")
    _check_skew(seconds, now)
    request = canonical_request(req, signed_names)
    scope = "/".join(details["scope"])
    to_sign = "\n".join([V4_ALGORITHM, amz_date, scope, hashlib.sha256(request.encode("utf-8")).hexdigest()])
    key = signing_key(secret, day, region)
    expected = hmac.new(key, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    if not re.fullmatch(r"[0-9a-f]{64}", details["signature"]) or \
            not hmac.compare_digest(expected, details["signature"]):
        raise AuthError(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the "
                                                      "signature you provided. Check your key and signing method.")
    # What the chunks of a streaming upload are signed with: each chunk's signature chains on the
    # previous one, starting from the request's own.
    return StreamSigning(key, amz_date, scope, details["signature"])


class StreamSigning:
    """The signature chain of an aws-chunked upload (STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER])."""

    def __init__(self, key, amz_date, scope, seed):
        self.key, self.amz_date, self.scope, self.previous = key, amz_date, scope, seed

    def _next(self, kind, digest):
        to_sign = "\n".join([kind, self.amz_date, self.scope, self.previous, digest])
        self.previous = hmac.new(self.key, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
        return self.previous

    def check_chunk(self, data, signature):
        expected = self._next(V4_ALGORITHM + "-PAYLOAD", EMPTY_SHA256 + "\n" + hashlib.sha256(data).hexdigest())
        if not hmac.compare_digest(expected, signature or ""):
            raise AuthError(403, "SignatureDoesNotMatch", "The chunk signature we calculated does not match the "
                                                          "signature you provided.")

    def check_trailer(self, trailer, signature):
        expected = self._next(V4_ALGORITHM + "-TRAILER", hashlib.sha256(trailer).hexdigest())
        if not hmac.compare_digest(expected, signature or ""):
            raise AuthError(403, "SignatureDoesNotMatch", "The trailer signature we calculated does not match the "
                                                          "signature you provided.")


def sign_v4(method, url_path, query_text, headers, body, access_key, secret, region=REGION):
    """The Authorization value of a signature-4 request (the emulator's tests sign with it); `headers`
    must already hold host, x-amz-date and x-amz-content-sha256."""
    class _Req:
        pass
    req = _Req()
    req.method, req.path, req.query_text, req.body = method, url_path, query_text, body
    lowered = {k.lower(): v for k, v in headers.items()}
    req.header = lambda name, default=None: lowered.get(name.lower(), default)
    req.headers = lowered
    names = sorted(lowered)
    amz_date = lowered["x-amz-date"]
    day = amz_date[:8]
    request = canonical_request(req, names)
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join([V4_ALGORITHM, amz_date, scope, hashlib.sha256(request.encode("utf-8")).hexdigest()])
    signature = hmac.new(signing_key(secret, day, region), to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    return f"{V4_ALGORITHM} Credential={access_key}/{scope}, SignedHeaders={';'.join(names)}, Signature={signature}"
