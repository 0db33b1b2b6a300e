import unittest

from emulator_client import API_KEY, Emulator, date_iso, password_hash, sign

USER, PASSWORD = "user@example.com", "secret pw"


class SignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()
        cls.ctl = cls.emu.client()
        cls.ctl.control("POST", "/accounts", {"email": USER, "password": PASSWORD})

    @classmethod
    def tearDownClass(cls):
        cls.ctl.close()
        cls.emu.cleanup()

    def setUp(self):
        self.client = self.emu.client()
        self.ctl.control("DELETE", "/faults")
        self.ctl.control("POST", "/clock", {"shift": 0})
        self.ctl.control("POST", "/maintenance", {"on": False})

    def tearDown(self):
        self.client.close()

    def test_password_sign_in_opens_a_session(self):
        reply = self.client.sign_in(USER, PASSWORD)
        self.assertEqual(reply.status, 200)
        self.assertEqual(len(self.client.session), 36)
        self.assertEqual(self.client.call("GET", "/account/usage").status, 200)

    def test_refusals_of_sign_in(self):
        rows = [(USER, "wrong", 403, "AUTH_CODE_INVALID_PASSWORD"),
                ("nobody@example.com", PASSWORD, 403, "AUTH_CODE_USER_NOT_FOUND")]
        for user, password, status, message in rows:
            with self.subTest(user=user, password=password):
                reply = self.client.sign_in(user, password)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.json()["errorMessage"], message)

    def test_account_states_refuse_sign_in(self):
        rows = [("blocked", 401, "AUTH_CODE_TEMPORARILY_BLOCKED"),
                ("cancelled", 403, "ACCT_STATE_CANCELLED_BY_USER")]
        try:
            for state, status, message in rows:
                with self.subTest(state=state):
                    self.ctl.control("POST", f"/accounts/{USER}/state", {"state": state})
                    reply = self.client.sign_in(USER, PASSWORD)
                    self.assertEqual((reply.status, reply.json()["errorMessage"]), (status, message))
        finally:
            self.ctl.control("POST", f"/accounts/{USER}/state", {"state": "active"})
        self.assertEqual(self.client.sign_in(USER, PASSWORD).status, 200)

    def test_sign_in_with_unknown_api_key_is_unauthorized(self):
        when = date_iso()
        auth = sign("GET", "/account/session", USER, password_hash(PASSWORD), when, api_key="00000000-0000")
        reply = self.client.request("GET", "/account/session", headers={"Authorization": auth, "date-iso": when})
        self.assertEqual(reply.status, 401)

    def test_hmac_signed_calls_are_verified_over_the_decoded_resource(self):
        self.client.hmac_user = (USER, password_hash(PASSWORD))
        self.assertEqual(self.client.call("GET", "/account/usage").status, 200)
        reply = self.client.call("GET", "/devices/my%20host")
        self.assertEqual((reply.status, reply.json()["errorMessage"]), (404, "Device not found"))
        self.client.hmac_user = (USER, password_hash("other"))
        self.assertEqual(self.client.call("GET", "/account/usage").status, 401)

    def test_session_calls_need_a_known_session(self):
        self.client.session = "00000000-0000-0000-0000-000000000001"
        self.assertEqual(self.client.call("GET", "/account/usage").status, 401)
        self.client.session = None
        self.assertEqual(self.client.sign_in(USER, PASSWORD).status, 200)
        self.ctl.control("POST", f"/accounts/{USER}/sessions/expire")
        self.assertEqual(self.client.call("GET", "/account/usage").status, 401)

    def test_skewed_request_time_is_refused_with_the_clock_text(self):
        self.assertEqual(self.client.sign_in(USER, PASSWORD).status, 200)
        reply = self.client.call("GET", "/account/usage", shift=-1000)
        self.assertEqual(reply.status, 403)
        self.assertEqual(reply.json()["errorMessage"],
                         "The difference between the request time and the current time is too large.")
        self.ctl.control("POST", "/clock", {"shift": 0, "maxSkew": 2000})
        self.assertEqual(self.client.call("GET", "/account/usage", shift=-1000).status, 200)
        self.ctl.control("POST", "/clock", {"shift": 0, "maxSkew": 900})

    def test_status_reports_maintenance_and_calls_get_503(self):
        self.client.sign_in(USER, PASSWORD)
        self.ctl.control("POST", "/maintenance", {"on": True, "start": "2026-01-01T00:00:00Z",
                                                  "end": "2026-01-01T01:00:00Z"})
        status = self.client.request("GET", "/service/status", headers={"Authorization": API_KEY})
        self.assertEqual(status.json(), {"maintenance": True, "maintenanceStart": "2026-01-01T00:00:00Z",
                                         "maintenanceEnd": "2026-01-01T01:00:00Z"})
        self.assertEqual(self.client.call("GET", "/account/usage").status, 503)

    def test_shifted_clock_shows_in_the_date_header(self):
        import email.utils
        import time
        self.ctl.control("POST", "/clock", {"shift": 300})
        status = self.client.request("GET", "/service/status", headers={"Authorization": API_KEY})
        served = email.utils.parsedate_to_datetime(status.header("Date")).timestamp()
        self.assertAlmostEqual(served - time.time(), 300, delta=5)

    def test_registration_outcomes(self):
        headers = {"Authorization": API_KEY}
        body = {"email": "new@example.com", "password": password_hash("x"), "sourceAddress": "127.0.0.1",
                "campaignID": 0}
        self.assertEqual(self.client.request("POST", "/account", body, headers).status, 201)
        self.assertEqual(self.client.request("POST", "/account", body, headers).status, 409)
        self.assertEqual(self.client.request("POST", "/account", {"email": "x"}, headers).status, 400)
        self.assertEqual(self.client.request("POST", "/account", body, {"Authorization": "bad"}).status, 401)
        self.assertEqual(self.client.sign_in("new@example.com", "x").status, 200)

    def test_malformed_json_gets_the_error_body(self):
        reply = self.client.request("POST", "/account", raw=b"{nope", headers={
            "Authorization": API_KEY, "Content-Type": "application/json"})
        self.assertEqual(reply.status, 400)
        self.assertEqual(set(reply.json()), {"errorMessage", "misc"})

    def test_ozu_code_and_refresh_token(self):
        code = self.ctl.control("POST", f"/accounts/{USER}/ozu-code")["code"]
        headers = {"Authorization": API_KEY}
        first = self.client.request("GET", f"/account/ozu/session?channel=Ozu&code={code}&state=s&port=1",
                                    headers=headers)
        self.assertEqual(first.status, 200)
        self.assertEqual(first.json()["user"], USER)
        again = self.client.request("GET", f"/account/ozu/session?channel=Ozu&code={code}&state=s",
                                    headers=headers)
        self.assertEqual(again.status, 401)
        token = first.json()["refreshToken"]
        renewed = self.client.request("GET", f"/account/ozu/session?channel=Ozu&refresh_token={token}",
                                      headers=headers)
        self.assertEqual(renewed.status, 200)
        self.assertNotEqual(renewed.json()["refreshToken"], token)


if __name__ == "__main__":
    unittest.main()
