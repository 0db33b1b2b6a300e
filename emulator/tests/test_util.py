import base64
import hashlib
import hmac
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quovemu import util  # noqa: E402


class UtilTest(unittest.TestCase):
    def test_url_decode(self):
        rows = [("/devices/my%20host", b"/devices/my host"), ("/a+b", b"/a b"), ("/x%2Fy", b"/x/y"),
                ("/bad%zzescape%20", b"/bad%zzescape%20"), ("/cut%2", b"/cut%2"), ("/caf%C3%A9", "/café".encode())]
        for text, expected in rows:
            with self.subTest(text=text):
                self.assertEqual(util.url_decode(text), expected)

    def test_signature_matches_an_independent_computation(self):
        pw_hash = util.password_hash("pw")
        self.assertEqual(pw_hash, "".join(str(b) for b in hashlib.md5(b"pw").digest()))
        text = b"KEY|GET|/files/metadata/ids?path=/a b|2026-01-02T03:04:05Z"
        expected = base64.b64encode(hmac.new(pw_hash.encode(), text, hashlib.sha1).digest()).decode()
        got = util.request_signature("KEY", "GET", "/files/metadata/ids?path=%2Fa%20b", "2026-01-02T03:04:05Z", pw_hash)
        self.assertEqual(got, expected)

    def test_hmac_authorization_parsing(self):
        rows = [("hmac K:user@x:c2ln", ("K", "user@x", "c2ln")), ("hmac K:a:b:sig", ("K", "a:b", "sig")),
                ("hmac nocolon", None), ("Basic abc", None), (None, None)]
        for value, expected in rows:
            with self.subTest(value=value):
                self.assertEqual(util.parse_hmac_authorization(value), expected)

    def test_iso_times(self):
        self.assertEqual(util.from_iso(util.to_iso(1614834367)), 1614834367)
        self.assertEqual(util.to_iso(1614834367), "2021-03-04T05:06:07Z")
        self.assertIsNone(util.from_iso("2021-03-04 05:06:07"))


if __name__ == "__main__":
    unittest.main()
