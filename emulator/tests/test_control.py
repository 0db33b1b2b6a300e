import http.client
import json
import os
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

from emulator_client import API_KEY, Emulator

USER, PASSWORD = "control@example.com", "pw"


class ControlTest(unittest.TestCase):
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
        self.client.sign_in(USER, PASSWORD)
        self.ctl.control("DELETE", "/faults")

    def tearDown(self):
        self.client.close()

    def test_faults_fail_the_next_n_calls_with_a_status(self):
        self.ctl.control("POST", "/faults", {"method": "GET", "path": "/account/usage", "count": 2,
                                             "status": 503})
        statuses = [self.client.call("GET", "/account/usage").status for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])

    def test_a_delay_alone_lets_the_call_through_late(self):
        self.ctl.control("POST", "/faults", {"method": "GET", "path": "/account/usage", "count": 1,
                                             "delayMs": 400})
        started = time.monotonic()
        self.assertEqual(self.client.call("GET", "/account/usage").status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual(self.ctl.request("POST", "/_control/faults", {"path": "/x", "delayMs": -1}).status, 400)
        # The wait has one name: one in seconds would be taken for no wait at all.
        self.assertEqual(self.ctl.request("POST", "/_control/faults", {"path": "/x", "delay": 2}).status, 400)

    def test_a_held_call_waits_until_its_hold_is_released_and_only_a_matching_body_is_held(self):
        self.ctl.control("POST", "/faults", {"method": "POST", "path": "/files", "hold": "h1",
                                             "bodyContains": '"held.txt"'})
        other = self.client.call("POST", "/files", {"qfsObject": {"name": "other.txt"}})
        self.assertNotEqual(other.status, 200)
        self.assertEqual(len(self.ctl.control("GET", "/faults")), 1)
        done = threading.Event()
        statuses = []

        def held_call():
            client = self.emu.client()
            client.sign_in(USER, PASSWORD)
            statuses.append(client.call("POST", "/files", {"qfsObject": {"name": "held.txt"}}).status)
            client.close()
            done.set()

        thread = threading.Thread(target=held_call)
        thread.start()
        deadline = time.monotonic() + 30
        while self.ctl.control("GET", "/faults") and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.ctl.control("GET", "/faults"), [])
        self.assertFalse(done.wait(0.3))
        self.ctl.control("POST", "/faults/release", {"hold": "h1"})
        self.assertTrue(done.wait(30))
        thread.join()
        self.assertEqual(statuses, [404])
        self.assertEqual(self.ctl.request("POST", "/_control/faults/release", {"hold": "h1"}).status, 404)
        self.assertEqual(self.ctl.request("POST", "/_control/faults", {"path": "/x", "hold": 3}).status, 400)

    def test_a_call_that_takes_a_hold_after_its_release_goes_on(self):
        self.ctl.control("POST", "/faults", {"method": "GET", "path": "/account/usage", "hold": "h2", "count": 2})
        self.ctl.control("POST", "/faults/release", {"hold": "h2"})
        done = threading.Event()

        def late_call():
            client = self.emu.client()
            client.sign_in(USER, PASSWORD)
            client.call("GET", "/account/usage")
            client.close()
            done.set()

        thread = threading.Thread(target=late_call, daemon=True)
        thread.start()
        # Held, it would wait out the hold's five minutes.
        self.assertTrue(done.wait(30))
        self.assertEqual(self.ctl.control("GET", "/faults")[0]["count"], 1)

    def test_upload_faults_by_name(self):
        self.ctl.control("DELETE", "/objectstore/faults")
        self.ctl.control("POST", "/faults/upload", {"kind": "lost-upload", "count": 2})
        self.ctl.control("POST", "/faults/upload", {"kind": "over-limit"})
        self.ctl.control("POST", "/faults/upload", {"kind": "unauthorized", "skip": 1})
        self.ctl.control("POST", "/faults/upload", {"kind": "expired-token", "count": 3})
        lost = [self.client.call("PUT", "/files/7", {"eTag": "x"}).status for _ in range(2)]
        self.assertEqual(lost, [404, 404])
        self.assertEqual(self.client.call("POST", "/files", {"qfsObject": {}}).status, 507)
        statuses = [self.client.call("GET", "/files/root").status for _ in range(2)]
        self.assertEqual(statuses, [200, 401])
        s3 = self.ctl.control("GET", "/objectstore/faults")
        self.assertEqual([(f["code"], f["operation"], f["count"]) for f in s3], [("ExpiredToken", "part", 3)])
        self.ctl.control("DELETE", "/objectstore/faults")

    def test_unknown_upload_fault_is_refused(self):
        for body in ({"kind": "meteor"}, {"kind": "lost-upload", "count": 0}):
            self.assertEqual(self.ctl.request("POST", "/_control/faults/upload", body).status, 400)

    def test_fault_with_a_body_and_a_path_pattern(self):
        self.ctl.control("POST", "/faults", {"pathRegex": r"^/files/metadata/state/\d+$", "status": 409,
                                             "body": {"errorMessage": "Invalid Parent", "misc": ""}})
        reply = self.client.call("PUT", "/files/metadata/state/5", {"newState": 700})
        self.assertEqual((reply.status, reply.json()["errorMessage"]), (409, "Invalid Parent"))

    def test_fault_body_repeated_beyond_what_a_request_may_carry(self):
        self.ctl.control("POST", "/faults", {"path": "/account/usage", "status": 200, "body": "ab",
                                             "bodyRepeat": 9 * 1024 * 1024})
        reply = self.client.call("GET", "/account/usage")
        self.assertEqual((reply.status, len(reply.body), reply.body[:4]), (200, 18 * 1024 * 1024, b"abab"))
        for bad in ({"body": "ab", "bodyRepeat": 0}, {"body": "ab", "bodyRepeat": 64 * 1024 * 1024},
                    {"body": {"a": 1}, "bodyRepeat": 2}):
            reply = self.ctl.request("POST", "/_control/faults", {"path": "/account/usage", **bad})
            self.assertEqual(reply.status, 400, bad)

    def test_dropped_connection(self):
        self.ctl.control("POST", "/faults", {"path": "/account/usage", "drop": True})
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.client.call("GET", "/account/usage")
        self.assertEqual(self.client.call("GET", "/account/usage").status, 200)

    def test_call_log_shows_calls_without_credentials(self):
        since = self.ctl.control("DELETE", "/calls")["lastSeq"]
        self.client.call("GET", "/account/usage", headers={"Range": "objects=0-10"})
        self.client.request("GET", "/account/ozu/session?channel=Ozu&refresh_token=SECRETTOKEN",
                            headers={"Authorization": API_KEY})
        calls = self.ctl.control("GET", f"/calls?since={since}")
        self.assertEqual([c["path"].split("?")[0] for c in calls], ["/account/usage", "/account/ozu/session"])
        self.assertEqual(calls[0]["headers"]["Range"], "objects=0-10")
        self.assertEqual((calls[0]["auth"], calls[0]["status"]), ("session", 200))
        text = json.dumps(calls)
        self.assertNotIn(self.client.session, text)
        self.assertNotIn("SECRETTOKEN", text)
        # The info names the last call's number without the log itself.
        self.assertEqual(self.ctl.control("GET", "/info")["lastSeq"], calls[-1]["seq"])

    def test_extra_api_key_is_accepted_once_added(self):
        other = "11111111-2222-3333-4444-555555555555"
        status = self.client.request("GET", "/service/status", headers={"Authorization": other})
        self.assertEqual(status.status, 401)
        self.ctl.control("POST", "/api-keys", {"key": other})
        status = self.client.request("GET", "/service/status", headers={"Authorization": other})
        self.assertEqual(status.status, 200)

    def test_replies_carry_date_and_keep_the_connection(self):
        accepted = self.ctl.control("GET", "/info")["connections"]
        ctx = ssl.create_default_context(cafile=self.emu.data_dir + "/ca.pem")
        conn = http.client.HTTPSConnection("localhost", self.emu.port, context=ctx)
        for _ in range(2):
            conn.request("GET", "/service/status", headers={"Authorization": API_KEY})
            reply = conn.getresponse()
            reply.read()
            self.assertIsNotNone(reply.getheader("Date"))
            self.assertFalse(reply.will_close)
        conn.close()
        # The control client's connection is kept too: only the one above is new.
        self.assertEqual(self.ctl.control("GET", "/info")["connections"], accepted + 1)

    def test_idle_connections_are_closed_on_request(self):
        ctx = ssl.create_default_context(cafile=self.emu.data_dir + "/ca.pem")
        conn = http.client.HTTPSConnection("localhost", self.emu.port, context=ctx)
        conn.request("GET", "/service/status", headers={"Authorization": API_KEY})
        conn.getresponse().read()
        # The control call's own connection is inside its request and stays.
        self.assertGreaterEqual(self.ctl.control("POST", "/connections/close-idle")["closed"], 1)
        with self.assertRaises((http.client.HTTPException, OSError)):
            conn.request("GET", "/service/status", headers={"Authorization": API_KEY})
            conn.getresponse()
        conn.close()

    def test_expect_100_continue_gets_an_interim_reply(self):
        ctx = ssl.create_default_context(cafile=self.emu.data_dir + "/ca.pem")
        with socket.create_connection(("127.0.0.1", self.emu.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"POST /account HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + API_KEY.encode() +
                            b"\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                            b"Expect: 100-continue\r\n\r\n")
                self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 100"))
                tls.sendall(b"{}")
                self.assertIn(b" 400 ", tls.recv(256))

    def test_two_threads_with_an_expired_session_both_get_401(self):
        self.ctl.control("POST", f"/accounts/{USER}/sessions/expire")
        results = []

        def call():
            client = self.emu.client()
            client.session = self.client.session
            results.append(client.call("GET", "/account/usage").status)
            client.close()

        threads = [threading.Thread(target=call) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [401, 401])

    def test_known_sessions_tell_handed_out_ids(self):
        self.assertEqual(self.client.sign_in(USER, PASSWORD).status, 200)
        session = self.client.session
        known = self.ctl.control("POST", "/sessions/known",
                                 {"ids": [session.upper(), "00000000-0000-0000-0000-000000000000", 7]})
        self.assertEqual(known, {"known": [session.upper()]})

    def test_device_registration_actions_configs_and_reports(self):
        self.assertEqual(self.client.call("GET", "/devices/host-a").status, 404)
        created = self.client.call("POST", "/devices", {"deviceName": "host-a", "deviceType": "4000"})
        self.assertEqual(created.status, 201)
        device_id = created.json()["deviceId"]
        by_name = self.client.call("GET", "/devices/host-a").json()
        by_id = self.client.call("GET", f"/devices/{device_id}").json()
        self.assertEqual((by_name["deviceId"], by_id["deviceName"]), (device_id, "host-a"))
        account = self.ctl.control("GET", f"/accounts/{USER}")
        host = self.client.call("GET", f"/files/metadata/{device_id}").json()
        self.assertEqual((host["type"], host["parentId"]), (800, account["devicesId"]))
        self.ctl.control("POST", f"/devices/{device_id}/actions", {"actionType": 1, "message": "go"})
        invoke = ["SetSettings", [{"key": "LogLevel", "value": "TRACE", "saveCfg": False}]]
        self.ctl.control("POST", f"/devices/{device_id}/actions", {"actionType": 1100, "message": invoke})
        actions = self.client.call("GET", f"/devices/events/actions/{device_id}").json()
        self.assertEqual([a["actionType"] for a in actions], [1, 1100])
        self.assertEqual(actions[0]["message"], "go")
        self.assertEqual(json.loads(actions[1]["message"]), invoke)
        self.assertEqual(self.client.call("GET", f"/devices/events/actions/{device_id}").json(), [])
        path = f"/devices/backupconfiguration/{device_id}"
        self.assertEqual(self.client.call("GET", path).status, 404)
        self.assertEqual(self.client.call("PUT", path, {"backupRuleSets": [], "generation": 0}).json(),
                         {"generation": 1})
        self.ctl.control("POST", f"/devices/{device_id}/backup-configuration", {"backupRuleSets": [1]})
        self.assertEqual(self.client.call("GET", path).json(), {"backupRuleSets": [1], "generation": 2})
        stale = self.client.call("PUT", path, {"backupRuleSets": [], "generation": 1})
        self.assertEqual(stale.status, 409)
        self.assertEqual(self.client.call("PUT", path, {"backupRuleSets": [2], "generation": 2}).json(),
                         {"generation": 3})
        self.assertEqual(self.ctl.control("GET", f"/devices/{device_id}/backup-configuration"),
                         {"backupRuleSets": [2], "generation": 3})
        # A device configuration's write is answered with the stored copy, its jobs included.
        device_path = f"/devices/deviceconfiguration/{device_id}"
        missing = self.ctl.request("GET", f"/_control/devices/{device_id}/device-configuration")
        self.assertEqual(missing.status, 404)
        jobs = [{"id": "a", "iDirection": 2}, {"id": "b", "iDirection": 3}]
        written = self.client.call("PUT", device_path, {"drss": jobs, "generation": 0, "strHostName": "host-a"})
        self.assertEqual(written.json(), {"drss": jobs, "generation": 1, "strHostName": "host-a"})
        self.assertEqual(self.ctl.control("GET", f"/devices/{device_id}/device-configuration"), written.json())
        self.assertEqual(self.client.call("GET", device_path).json(), written.json())
        job = "0f8fad5b-d9cb-469f-a165-70867728950e"
        self.assertEqual(self.client.call("PUT", f"/devices/reporting/{device_id}/{job}", {"n": 1}).status, 200)
        self.assertEqual(self.client.call("PUT", f"/devices/reporting/{device_id}/nojob", {"n": 1}).status, 400)
        current = self.client.call("PUT", f"/devices/reporting/current/{device_id}", [{"job": job}])
        self.assertEqual(current.status, 200)
        other = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
        self.client.call("PUT", f"/devices/reporting/{device_id}/{other}", {"n": 2})
        self.client.call("PUT", f"/devices/reporting/{device_id}/{job}", {"n": 3})
        latest = self.client.call("GET", f"/devices/reporting/{device_id}?filter=latest").json()
        self.assertEqual(latest, [{"n": 2}, {"n": 3}])
        every = self.client.call("GET", f"/devices/reporting/{device_id}").json()
        self.assertEqual(every, [{"n": 1}, {"n": 2}, {"n": 3}])
        stored = self.ctl.control("GET", f"/devices/{device_id}/reports")
        self.assertEqual([(r["kind"], r["job"], r["doc"]) for r in stored if r["kind"] != "job"],
                         [("current", "", [{"job": job}])])
        self.assertEqual(self.client.call("POST", "/devices", {"deviceName": "host-a"}).status, 409)
        zip_url = self.client.call("POST", f"/devices/log/{device_id}", "").json()["zipUrl"]
        path = zip_url.split(str(self.emu.port), 1)[1]
        self.assertEqual(self.client.request("PUT", path, raw=b"PK zip", headers={"Content-Type": "application/zip"}).status, 200)
        self.assertEqual(self.client.request("GET", path).status, 403)

    def test_sync_events_and_shares(self):
        self.assertEqual(self.client.call("GET", "/devices/events/sync/latest").status, 404)
        first = self.ctl.control("POST", f"/accounts/{USER}/sync-events", {"objectId": 7, "parentId": 4, "type": 1})
        second = self.ctl.control("POST", f"/accounts/{USER}/sync-events",
                                  {"objectId": 8, "parentId": 4, "type": 3, "xShareToken": "tok"})
        latest = self.client.call("GET", "/devices/events/sync/latest").json()
        self.assertEqual(latest["id"], second["id"])
        after = self.client.call("GET", f"/devices/events/sync/latest/{first['id'] - 1}").json()
        self.assertEqual([(e["objectId"], e["type"]) for e in after][-2:], [(7, 1), (8, 3)])
        self.assertNotIn("xShareToken", after[-2])
        self.ctl.control("POST", f"/accounts/{USER}/shares", {"sharedObjectId": 7, "permissions": 1})
        self.assertEqual(self.client.call("GET", "/shares").json()[-1]["sharedObjectId"], 7)

    def test_limits_usage_and_account_routes(self):
        self.ctl.control("POST", f"/accounts/{USER}/quota", {"capacity": 1000, "usage": {"totalAccountSize": 1000}})
        self.assertEqual(self.client.call("GET", "/account/subscription/limits").json()["capacityInBytes"], 1000)
        usage = self.client.call("GET", "/account/usage").json()
        self.assertEqual(usage["totalAccountSize"], 1000)
        self.assertTrue({"activeSize", "archivedSize", "versionSize", "trashSize"} <= set(usage))
        self.assertIn("|", self.client.call("GET", "/account/security/keychain").json()["defaultKey"])
        self.ctl.control("POST", "/features", {"link": False})
        features = self.client.call("GET", "/service/configuration").json()["features"]
        self.assertEqual(features, {"sync": True, "link": False})
        self.ctl.control("POST", f"/accounts/{USER}/quota", {"capacity": 10737418240, "usage": None})
        self.assertNotIn("url", self.client.call("GET", f"/client/upgrades/{API_KEY}/test-Quovane").json())
        self.ctl.control("POST", "/upgrade", {"version": "9.0", "url": "https://127.0.0.1/x/qv-9.0.run"})
        offer = self.client.call("GET", f"/client/upgrades/{API_KEY}/test").json()
        self.assertEqual((offer["version"], offer["packageUrl"]), ("9.0", "https://127.0.0.1/x/qv-9.0.run"))
        self.ctl.control("POST", "/upgrade", {"version": "9.1", "url": "https://127.0.0.1/x/qv-9.1.run",
                                             "packageUrl": "https://127.0.0.1/dl/qv-9.1.deb"})
        offer = self.client.call("GET", f"/client/upgrades/{API_KEY}/test").json()
        self.assertEqual(offer["packageUrl"], "https://127.0.0.1/dl/qv-9.1.deb")
        self.ctl.control("POST", "/upgrade", {})


def read_text(path):
    with open(path, encoding="ascii") as src:
        return src.read()


class RestartTest(unittest.TestCase):
    def test_state_survives_a_restart(self):
        emu = Emulator().start()
        try:
            ctl = emu.client()
            ctl.control("POST", "/accounts", {"email": USER, "password": PASSWORD})
            ctl.control("POST", f"/accounts/{USER}/tree", {"path": "/kept"})
            client = emu.client()
            client.sign_in(USER, PASSWORD)
            session = client.session
            ca_before = read_text(emu.data_dir + "/ca.pem")
            ctl.close()
            client.close()
            emu.stop()
            emu.start()
            self.assertEqual(read_text(emu.data_dir + "/ca.pem"), ca_before)
            client = emu.client()
            client.session = session
            self.assertEqual(client.call("GET", "/files/metadata/ids?path=%2Fkept").status, 200)
            client.close()
        finally:
            emu.cleanup()


class TlsTemplateTest(unittest.TestCase):
    def test_emulators_copy_one_test_ca_made_once(self):
        template = os.path.join(tempfile.mkdtemp(prefix="qvemu-template-"), "tls")
        first, second = Emulator(tls_template=template), Emulator(tls_template=template)
        try:
            first.start()
            made = os.stat(os.path.join(template, "ca.pem")).st_mtime_ns
            second.start()
            self.assertEqual(os.stat(os.path.join(template, "ca.pem")).st_mtime_ns, made)
            self.assertNotEqual(first.data_dir, second.data_dir)
            ca = read_text(os.path.join(template, "ca.pem"))
            for emu in (first, second):
                self.assertEqual(read_text(emu.data_dir + "/ca.pem"), ca)
                client = emu.client()
                self.assertEqual(client.request("GET", "/_control/info").status, 200)
                client.close()
        finally:
            first.cleanup()
            second.cleanup()
            shutil.rmtree(os.path.dirname(template), ignore_errors=True)


class ShareTest(unittest.TestCase):
    def test_a_shared_folder_is_reached_through_its_token(self):
        emu = Emulator().start()
        try:
            ctl = emu.client()
            ctl.control("POST", "/accounts", {"email": "owner@example.com", "password": "a"})
            ctl.control("POST", "/accounts", {"email": "guest@example.com", "password": "b"})
            folder = ctl.control("POST", "/accounts/owner@example.com/tree", {"path": "/team", "files": 2})
            share = ctl.control("POST", "/shares", {"ownerEmail": "owner@example.com",
                                                    "objectId": folder["objectId"],
                                                    "shareeEmail": "guest@example.com"})
            guest = emu.client()
            guest.sign_in("guest@example.com", "b")
            path = f"/files/{folder['objectId']}?include=all&order=asc&orderBy=name"
            self.assertEqual(guest.call("GET", path).status, 404)
            listed = guest.call("GET", path, headers={"X-Share-Token": share["xShareToken"]}).json()
            self.assertEqual([o["xShareToken"] for o in listed], [share["xShareToken"]] * 2)
            body = {"qfsObject": {"parentId": folder["objectId"], "name": "new", "type": 100,
                                  "lastModified": "2026-01-02T03:04:05Z"}}
            made = guest.call("POST", "/files", body, headers={"X-Parent-Share-Token": share["xShareToken"]})
            self.assertEqual((made.status, made.header("X-Share-Token")), (201, share["xShareToken"]))
            shares = guest.call("GET", "/shares").json()
            self.assertEqual([(s["sharedObjectId"], s["isOwner"]) for s in shares], [(folder["objectId"], False)])
            guest.close()
            ctl.close()
        finally:
            emu.cleanup()


if __name__ == "__main__":
    unittest.main()
