import base64
import hashlib
import hmac
import unittest
import urllib.parse

from emulator_client import API_KEY, AccountFixture, date_iso, password_hash, sign

USER, PASSWORD = "web@example.com", "web pw 1"


def hmacsession(api_key, pw_hash, when):
    text = f"{api_key}|GET|/account/session|{when}"
    signature = base64.b64encode(hmac.new(pw_hash.encode(), text.encode(), hashlib.sha1).digest()).decode()
    return base64.b64encode(f"apikey={api_key}|signature={signature}|date={when}".encode()).decode()


def event_token(user, pw_hash, when):
    return base64.b64encode(f"{sign('GET', '/account/session', user, pw_hash, when)}|{when}".encode()).decode()


class AutologinPageTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def page(self, query):
        return self.ctl.request("GET", "/account/autologin.aspx?" + query)

    def test_a_good_hmacsession_signs_in_and_keeps_its_plus_signs(self):
        token = hmacsession(API_KEY, password_hash(PASSWORD), date_iso())
        reply = self.page(f"tab=1&user={urllib.parse.quote(USER, safe='')}&hmacsession={token}")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertIn(b"account=" + USER.encode(), reply.body)
        self.assertIn(b"tab=1", reply.body)

    def test_an_event_token_signs_in(self):
        token = urllib.parse.quote(event_token(USER, password_hash(PASSWORD), date_iso()), safe="")
        self.assertEqual(self.page(f"tab=showonsite&token={token}").status, 200)

    def test_refusals(self):
        good_user = urllib.parse.quote(USER, safe="")
        rows = [
            ("wrong password", f"user={good_user}&hmacsession={hmacsession(API_KEY, password_hash('x'), date_iso())}"),
            ("old date", f"user={good_user}&hmacsession={hmacsession(API_KEY, password_hash(PASSWORD), date_iso(-3600))}"),
            ("unknown key", f"user={good_user}&hmacsession={hmacsession('0' * 36, password_hash(PASSWORD), date_iso())}"),
            ("other user", f"user=nobody%40example.com&hmacsession={hmacsession(API_KEY, password_hash(PASSWORD), date_iso())}"),
            ("not base64", f"user={good_user}&hmacsession=%%%"),
            ("no token", "tab=1"),
            ("bad event token", "token=" + urllib.parse.quote(event_token(USER, password_hash("x"), date_iso()), safe="")),
        ]
        for name, query in rows:
            with self.subTest(name):
                self.assertEqual(self.page(query).status, 403)


class LinkAndNasPagesTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def test_a_created_link_has_a_page(self):
        ids = [self.account["syncId"]]
        reply = self.client.call("POST", "/links", {"objectIds": ids, "passwordProtected": False})
        self.assertEqual(reply.status, 201, reply.body)
        link = reply.header("Location")
        page = self.ctl.request("GET", "/links.aspx?t=" + link)
        self.assertEqual(page.status, 200)
        self.assertIn(f"objects={ids[0]}".encode(), page.body)
        self.assertEqual(self.ctl.request("GET", "/links.aspx?t=999999").status, 404)

    def test_nas_pages_are_served_as_stored(self):
        self.ctl.control("POST", "/nas/pages", {"path": "app/index.html", "content": "<p>web ui</p>"})
        reply = self.ctl.request("GET", "/nas/app/index.html")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, b"<p>web ui</p>")
        self.assertEqual(reply.header("X-Frame-Options"), "DENY")
        self.assertEqual(self.ctl.request("GET", "/nas/missing.html").status, 404)


if __name__ == "__main__":
    unittest.main()
