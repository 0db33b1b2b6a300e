import base64
import subprocess
import time
import unittest
import urllib.parse
import uuid

from emulator_client import AccountFixture
from quovemu import util, weblinks  # noqa: E402  (emulator_client puts the emulator on the path)

USER, PASSWORD = "links@example.com", "pw links"
KEY_HEX = "fea909e129951cdf7d4d4931a48f8ecf81f4d8f58bda4589f04802d31de22fd6"
IV_HEX = "7d4d4931a48f8ecfd245115505f63435"


class WebLinksTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def folder(self, path):
        return self.ctl.control("POST", f"/accounts/{USER}/tree", {"path": path, "files": 2, "size": 5})["objectId"]

    def test_folder_size_is_a_task_that_finishes_after_the_delay(self):
        folder = self.folder("/sized")
        self.ctl.control("POST", "/size-task", {"delay": 0.5})
        first = self.client.call("GET", f"/files/metadata/size/{folder}").json()
        self.assertEqual((first["taskFinished"], first["size"], first["count"]), (False, 10, 2))
        time.sleep(0.6)
        self.assertTrue(self.client.call("GET", f"/files/metadata/size/{folder}").json()["taskFinished"])
        # The finished answer ends the task: the next question starts another one.
        self.assertFalse(self.client.call("GET", f"/files/metadata/size/{folder}").json()["taskFinished"])
        self.assertEqual(self.ctl.request("POST", "/_control/size-task", {"delay": -1}).status, 400)

    def test_links_answer_their_token_and_a_protected_link_needs_a_password(self):
        folder = self.folder("/linked")
        plain = self.client.call("POST", "/links", {"objectIds": [folder], "passwordProtected": False})
        self.assertRegex(plain.header("Location"), r"^\d+-[A-Za-z0-9_-]+$")
        refused = self.client.call("POST", "/links", {"objectIds": [folder], "passwordProtected": True})
        self.assertEqual(refused.status, 400)
        protected = self.client.call("POST", "/links", {"objectIds": [folder], "passwordProtected": True,
                                                        "password": "s3cret"})
        self.assertEqual(protected.status, 201)
        links = self.ctl.control("GET", f"/accounts/{USER}/links")
        self.assertEqual([(l["objectIds"], l["passwordProtected"]) for l in links[-2:]],
                         [([folder], False), ([folder], True)])

    def test_a_minted_web_link_carries_the_encrypted_password_hash(self):
        folder = self.folder("/web")
        minted = self.ctl.control("POST", "/weblinks", {"email": USER, "objectId": folder, "direction": "1",
                                                        "expires": "20260102030405", "backend": "QA"})
        link = minted["link"]
        self.assertTrue(link.startswith("cloudfs://"))
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query, keep_blank_values=True))
        self.assertEqual((query["username"], query["expires"], query["direction"], query["backend"]),
                         (USER, "20260102030405", "1", "QA"))
        self.assertEqual(uuid.UUID(query["objid"]).int, folder)
        # The clients' derivation for this key text and expiry (the same vector pins the C++ side).
        key, iv = weblinks.derive_key_iv(b"plumvex427!", b"20260102030405")
        self.assertEqual((key.hex(), iv.hex()), (KEY_HEX, IV_HEX))
        plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                               input=base64.b64decode(query["accesskey"]), check=True, capture_output=True).stdout
        self.assertEqual(plain.decode(), util.password_hash(PASSWORD))
        bare = self.ctl.control("POST", "/weblinks", {"email": USER, "objectId": folder, "credentials": False})
        self.assertNotIn("accesskey", bare["link"])
        self.assertNotIn("username", bare["link"])


if __name__ == "__main__":
    unittest.main()
