import base64
import os
import subprocess
import tempfile
import unittest
import urllib.parse

from emulator_client import AccountFixture, Emulator

USER, PASSWORD = "client@example.com", "pw"


def verify(public_key_b64, data, signature):
    """True when openssl accepts the detached signature of the data under the Base64 DER key."""
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, name) for name in ("key.der", "data", "sig")}
        for name, content in (("key.der", base64.b64decode(public_key_b64)), ("data", data), ("sig", signature)):
            with open(paths[name], "wb") as out:
                out.write(content)
        done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["key.der"], "-keyform", "DER",
                               "-signature", paths["sig"], paths["data"]], capture_output=True)
        return done.returncode == 0


class UpgradeBundleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()
        cls.ctl = cls.emu.client()

    @classmethod
    def tearDownClass(cls):
        cls.ctl.close()
        cls.emu.cleanup()

    def publish(self, name, content, signature="good", version=None):
        body = {"name": name, "content": base64.b64encode(content).decode(), "signature": signature}
        if version:
            body["version"] = version
        return self.ctl.control("POST", "/upgrade/bundle", body)

    def test_published_bundle_and_its_signature_are_served_and_offered(self):
        content = b"#!/bin/sh\nexit 0\n"
        published = self.publish("qv-9.1.run", content, version="9.1")
        key = self.ctl.control("GET", "/upgrade/key")
        self.assertEqual(published["publicKey"], key["publicKey"])
        self.assertTrue(published["url"].startswith(key["prefix"]))
        self.assertEqual(published["url"], key["prefix"] + "qv-9.1.run")
        path = urllib.parse.urlsplit(published["url"]).path
        bundle = self.ctl.request("GET", path)
        signature = self.ctl.request("GET", path + ".sig")
        self.assertEqual((bundle.status, bundle.body), (200, content))
        self.assertEqual(signature.status, 200)
        self.assertTrue(verify(key["publicKey"], content, signature.body))
        self.assertFalse(verify(key["publicKey"], content + b"x", signature.body))
        self.ctl.control("POST", "/upgrade", {})

    def test_bad_and_missing_signatures_and_unknown_files(self):
        key = self.ctl.control("GET", "/upgrade/key")["publicKey"]
        self.publish("bad.run", b"payload", signature="bad")
        self.assertFalse(verify(key, b"payload", self.ctl.request("GET", "/dist/bad.run.sig").body))
        self.publish("unsigned.run", b"payload", signature="none")
        self.assertEqual(self.ctl.request("GET", "/dist/unsigned.run.sig").status, 404)
        self.assertEqual(self.ctl.request("GET", "/dist/missing.run").status, 404)
        self.assertEqual(self.ctl.request("GET", "/dist/..%2Fstate.sqlite").status, 404)

    def test_names_that_are_not_plain_are_refused(self):
        for name in ("../x.run", "a/b.run", "..", ""):
            reply = self.ctl.request("POST", "/_control/upgrade/bundle", {"name": name, "content": ""})
            self.assertEqual(reply.status, 400, name)


class LogUploadTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)
        cls.device = cls.client.call("POST", "/devices", {"deviceName": "loghost"}).json()["deviceId"]

    def test_archive_put_through_the_zip_url_can_be_read_back(self):
        url = self.client.call("POST", f"/devices/log/{self.device}", raw=b'""',
                               headers={"Content-Type": "application/json"}).json()["zipUrl"]
        parts = urllib.parse.urlsplit(url)
        self.assertEqual(parts.scheme, "https")
        self.assertEqual(self.ctl.control("GET", f"/devices/{self.device}/logs")[-1]["uploaded"], False)
        archive = b"PK\x05\x06" + b"\0" * 18
        reply = self.client.request("PUT", parts.path + "?" + parts.query, raw=archive,
                                    headers={"Content-Type": "application/zip", "Expect": "100-continue"})
        self.assertEqual(reply.status, 200)
        uploads = self.ctl.control("GET", f"/devices/{self.device}/logs")
        self.assertEqual((uploads[-1]["uploaded"], uploads[-1]["size"]), (True, len(archive)))
        last = self.ctl.request("GET", f"/_control/devices/{self.device}/logs/last")
        self.assertEqual((last.status, last.body), (200, archive))
        forged = self.client.request("PUT", parts.path + "?X-Emu-Token=forged", raw=archive)
        self.assertEqual(forged.status, 403)

    def test_log_entries_are_recorded_as_sent(self):
        batch = [{"timeStamp": "2024-01-01T00:00:00Z", "level": 400, "message": "m", "extra": {}}]
        self.assertEqual(self.client.call("POST", f"/devices/logentries/{self.device}", batch).status, 200)
        reports = self.ctl.control("GET", f"/devices/{self.device}/reports")
        self.assertEqual([r["doc"] for r in reports if r["kind"] == "logentries"][-1], batch)


if __name__ == "__main__":
    unittest.main()
