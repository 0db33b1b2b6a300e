"""A HEAD of a stored object is answered from the size and ETag the store kept when it wrote the
object: it reads none of the object's bytes, so that a large object answers as fast as a small one.
The store runs in this process, its file reads counted."""
import builtins
import hashlib
import os
import sys
import tempfile
import unittest
import urllib.parse
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quovemu import httphead, objectstore  # noqa: E402
from quovemu.core import Request  # noqa: E402
from quovemu.server import App  # noqa: E402
from quovemu.store import Store  # noqa: E402
from quovemu.util import Clock  # noqa: E402

NOW = "2026-01-02T03:04:05Z"


class HeadReadsNothingTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.app = App(Store(self.folder.name), Clock(), self.folder.name)
        self.store = objectstore.ObjectStore(self.app)
        self.app.object_store = self.store
        self.account = self.app.store.run("insert into accounts (email, password_hash, created, keychain) "
                                          "values ('h@example.com', 'x', ?, '')", (NOW,))
        self.data = os.urandom(3 * 1048576 + 17)
        self.key = "u1-large"
        self.store.store_bytes(self.key, self.account, self.data)
        self.object_path = self.app.store.one("select path from stored where key = ?", (self.key,))["path"]
        self.opened = []

    def tearDown(self):
        self.folder.cleanup()

    def request(self, method, headers=()):
        """The store's answer to a pre-signed request for the object, its opens of the object counted."""
        url = urllib.parse.urlsplit(self.store.download_url(self.account, self.key))
        fields = httphead.Headers([("Host", "127.0.0.1")] + list(headers))
        real_open = builtins.open

        def counted_open(path, *args, **kwargs):
            if os.fspath(path) == self.object_path:
                self.opened.append(method)
            return real_open(path, *args, **kwargs)

        with mock.patch.object(objectstore, "open", counted_open, create=True):
            return self.store.handle(Request(method, f"{url.path}?{url.query}", fields, b""))

    @staticmethod
    def header(reply, name):
        return next((value for key, value in reply.headers if key.lower() == name.lower()), None)

    def test_a_head_answers_size_and_etag_without_reading_the_object(self):
        rows = [("whole", (), 200, len(self.data), None),
                ("range", (("Range", "bytes=10-109"),), 206, 100, f"bytes 10-109/{len(self.data)}"),
                ("open range", (("Range", "bytes=1048576-"),), 206, len(self.data) - 1048576,
                 f"bytes 1048576-{len(self.data) - 1}/{len(self.data)}")]
        for name, headers, status, length, content_range in rows:
            with self.subTest(name):
                reply = self.request("HEAD", headers)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.body, b"")
                self.assertEqual(self.header(reply, "Content-Length"), str(length))
                self.assertEqual(self.header(reply, "Content-Range"), content_range)
                self.assertEqual(self.header(reply, "ETag"), '"%s"' % hashlib.md5(self.data).hexdigest())
        self.assertEqual(self.opened, [])

    def test_a_get_still_reads_what_it_sends(self):
        whole = self.request("GET")
        self.assertEqual(whole.body, self.data)
        part = self.request("GET", (("Range", "bytes=10-109"),))
        self.assertEqual((part.status, part.body), (206, self.data[10:110]))
        self.assertEqual(self.opened, ["GET", "GET"])

    def test_a_head_of_a_missing_key_is_no_such_key(self):
        self.key = "u1-missing"
        reply = self.request("HEAD")
        self.assertEqual(reply.status, 404)
        self.assertIn(b"<Code>NoSuchKey</Code>", reply.body)


if __name__ == "__main__":
    unittest.main()
