import base64
import http.client
import unittest

from emulator_client import AccountFixture

USER, PASSWORD = "download@example.com", "pw"
DATA = bytes(range(256)) * 40


class DownloadTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def put_file(self, name, data=DATA, **extra):
        body = {"path": "/dl", "name": name, "content": base64.b64encode(data).decode(), "size": len(data),
                "encryptedHashKey": base64.b64encode(b"\x01\x02").decode(),
                "tokenMethod": "TokenX500K", "cryptoMethod": "CryptoQuovaBinKey",
                "lastModified": "2026-01-02T03:04:05Z"}
        body.update(extra)
        return self.ctl.control("POST", f"/accounts/{USER}/files", body)

    def storage_path(self, object_id):
        info = self.client.call("GET", f"/files/downloadinfo/{object_id}").json()
        return info, info["url"].split(str(self.emu.port), 1)[1]

    def test_stored_file_answers_download_information_and_ranges(self):
        made = self.put_file("a.bin")
        self.assertEqual((made["name"], made["size"], made["lastModified"]), ("a.bin", len(DATA), "2026-01-02T03:04:05Z"))
        info, path = self.storage_path(made["objectId"])
        self.assertEqual(info["decryptionKey"], [1, 2])
        self.assertEqual(info["recipe"], {"tokenMethod": "TokenX500K", "cryptoMethod": "CryptoQuovaBinKey"})
        self.assertEqual(self.client.request("GET", path).body, DATA)
        part = self.client.request("GET", path, headers={"Range": "bytes=100-"})
        self.assertEqual((part.status, part.header("Content-Range"), part.body),
                         (206, f"bytes 100-{len(DATA) - 1}/{len(DATA)}", DATA[100:]))

    def test_hostile_names_are_stored_as_given(self):
        for name in ["..", "a/b", ""]:
            with self.subTest(name=name):
                self.assertEqual(self.put_file(name)["name"], name)

    def test_content_that_is_not_base64_is_refused(self):
        reply = self.client.request("POST", f"/_control/accounts/{USER}/files",
                                    {"path": "/dl", "name": "x", "content": "%%%"})
        self.assertEqual(reply.status, 400)

    def test_dropped_connection_after_some_bytes(self):
        _, path = self.storage_path(self.put_file("drop.bin")["objectId"])
        self.ctl.control("POST", "/faults", {"method": "GET", "pathRegex": "^/qv-emulator-objects/", "dropAfter": 1000})
        conn = http.client.HTTPSConnection("127.0.0.1", self.emu.port, context=self.client.ctx, timeout=30)
        conn.request("GET", path)
        reply = conn.getresponse()
        self.assertEqual((reply.status, reply.getheader("Content-Length")), (200, str(len(DATA))))
        with self.assertRaises(http.client.IncompleteRead) as caught:
            reply.read()
        self.assertEqual(caught.exception.partial, DATA[:1000])
        conn.close()
        self.assertEqual(self.client.request("GET", path).body, DATA)

    def test_corrupted_byte(self):
        _, path = self.storage_path(self.put_file("bad.bin")["objectId"])
        self.ctl.control("POST", "/faults", {"method": "GET", "pathRegex": "^/qv-emulator-objects/", "corruptAt": 5})
        body = self.client.request("GET", path).body
        self.assertEqual(len(body), len(DATA))
        self.assertEqual([i for i in range(len(DATA)) if body[i] != DATA[i]], [5])
        self.assertEqual(body[5], DATA[5] ^ 0xFF)

    def test_spoiling_offsets_must_be_byte_offsets(self):
        for value in [-1, "3", True]:
            with self.subTest(value=value):
                reply = self.client.request("POST", "/_control/faults", {"path": "/x", "dropAfter": value})
                self.assertEqual(reply.status, 400)


if __name__ == "__main__":
    unittest.main()
