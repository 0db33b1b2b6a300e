"""Hostile requests get a 4xx answer: never a 500, which a client retries, nor a dropped connection."""
import os
import shutil
import socket
import ssl
import stat
import tempfile
import unittest

from emulator_client import API_KEY, AccountFixture, Emulator, date_iso

USER, PASSWORD = "hostile@example.com", "pw"
BIG = "9" * 25


def raw_status(emu, head, body=b""):
    """The status of the reply to a request sent byte for byte; None when the connection ends without one."""
    ctx = ssl.create_default_context(cafile=os.path.join(emu.data_dir, "ca.pem"))
    with socket.create_connection(("127.0.0.1", emu.port), timeout=30) as sock:
        with ctx.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
            tls.sendall(head.encode("latin-1") + body)
            reply = b""
            while b"\r\n" not in reply:
                data = tls.recv(4096)
                if not data:
                    return None
                reply += data
    return int(reply.split(b" ")[1])


class HostileRequestTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def setUp(self):
        self.ctl.control("POST", "/clock", {"shift": 0})

    def assert_refused(self, reply, status=None):
        self.assertTrue(400 <= reply.status < 500, reply.status)
        if status is not None:
            self.assertEqual(reply.status, status)

    def new_file(self, **changes):
        q = {"parentId": self.account["rootId"], "name": "f", "type": 200, "size": 3,
             "lastModified": "2026-01-02T03:04:05Z"}
        body = {"qfsObject": q, "encryptedSize": 3, "eTag": "0" * 32, "encryptedHashKey": "AQID"}
        for key, value in changes.items():
            (q if key in q else body)[key] = value
        return self.client.call("POST", "/files", body)

    def test_ids_beyond_64_bits(self):
        for method, path, body in [("GET", f"/files/{BIG}", None),
                                   ("GET", f"/files/metadata/{BIG}", None),
                                   ("GET", f"/files/downloadinfo/{BIG}", None),
                                   ("PUT", f"/files/{BIG}", {"eTag": "x", "size": 1}),
                                   ("GET", f"/devices/{BIG}", None),
                                   ("GET", f"/devices/events/actions/{BIG}", None),
                                   ("PUT", f"/files/metadata/parent/{self.account['rootId']}", {"parentId": 2 ** 70}),
                                   ("PUT", f"/files/metadata/parent/{self.account['rootId']}", {"parentId": 1e30})]:
            with self.subTest(method=method, path=path, body=body):
                self.assert_refused(self.client.call(method, path, body))
        for changes in [{"parentId": 2 ** 70}, {"size": 2 ** 70}, {"encryptedSize": 2 ** 64}, {"type": 2 ** 70}]:
            with self.subTest(changes=changes):
                self.assert_refused(self.new_file(**changes), 400 if "parentId" not in changes else None)

    def test_a_signature_that_is_not_ascii_is_unauthorized(self):
        when = date_iso()
        auth = f"hmac {API_KEY}:{USER}:sig\u00e9=="
        for path in ["/account/session", "/account/usage"]:
            with self.subTest(path=path):
                reply = self.client.request("GET", path, headers={"Authorization": auth, "date-iso": when})
                self.assertEqual(reply.status, 401)

    def test_a_malformed_encrypted_hash_key_is_refused_at_creation(self):
        for key in ["not base64!", "AQI", 5, ["AQID"]]:
            with self.subTest(key=key):
                self.assert_refused(self.new_file(encryptedHashKey=key), 400)

    def test_roots_and_trash_cannot_be_made_children(self):
        for obj_type in [0, 125, 400]:
            with self.subTest(type=obj_type):
                self.assert_refused(self.new_file(type=obj_type, name=f"r{obj_type}", size=0), 400)

    def test_malformed_framing_is_a_bad_request(self):
        session = self.client.session
        head = f"POST /links HTTP/1.1\r\nHost: x\r\nAuthorization: {session}\r\ndate-iso: {date_iso()}\r\n"
        rows = [("Content-Length: abc\r\n", b""), ("Content-Length: -5\r\n", b""),
                ("Content-Length: 5\r\nContent-Length: 6\r\n", b"{}"), ("Content-Length: 1e3\r\n", b""),
                ("Transfer-Encoding: chunked\r\n", b"zz\r\n{}\r\n0\r\n\r\n"),
                ("Transfer-Encoding: chunked\r\n", b"-5\r\n{}\r\n0\r\n\r\n")]
        for framing, body in rows:
            with self.subTest(framing=framing, body=body):
                self.assertEqual(raw_status(self.emu, head + framing + "\r\n", body), 400)

    def test_a_large_body_is_refused_before_it_is_read(self):
        # Nothing of the announced body is sent: the answer comes from the head alone.
        head = "POST /files HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" \
               f"date-iso: {date_iso()}\r\nContent-Length: {1 << 30}\r\n"
        self.assertEqual(raw_status(self.emu, head + "\r\n"), 401)
        self.assertEqual(raw_status(self.emu, head + f"Authorization: {self.client.session}\r\n\r\n"), 413)

    def test_a_clock_shift_beyond_a_century_is_refused(self):
        for body in [b'{"shift": 1e300}', b'{"shift": -1e300}', b'{"shift": "soon"}', b'{"shift": NaN}']:
            with self.subTest(body=body):
                reply = self.ctl.request("POST", "/_control/clock", raw=body,
                                         headers={"Content-Type": "application/json"})
                self.assert_refused(reply, 400)
        self.assertEqual(self.client.call("GET", "/account/usage").status, 200)


class DataFolderTest(unittest.TestCase):
    def test_the_data_folder_and_state_file_are_private(self):
        parent = tempfile.mkdtemp(prefix="qvemu-parent-")
        emu = Emulator(os.path.join(parent, "data"))
        old_mask = os.umask(0o022)
        try:
            emu.start()
            self.assertEqual(stat.S_IMODE(os.stat(emu.data_dir).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(emu.data_dir, "state.sqlite")).st_mode), 0o600)
            emu.stop()
            os.chmod(emu.data_dir, 0o755)
            emu.start()
            self.assertEqual(stat.S_IMODE(os.stat(emu.data_dir).st_mode), 0o700)
        finally:
            os.umask(old_mask)
            emu.cleanup()
            shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
