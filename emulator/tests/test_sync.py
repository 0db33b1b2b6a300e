import base64
import unittest

from emulator_client import Emulator

OWNER, GUEST, PASSWORD = "sync-owner@example.com", "sync-guest@example.com", "pw"


class SyncFeedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()
        cls.ctl = cls.emu.client()
        cls.ids = {email: cls.ctl.control("POST", "/accounts", {"email": email, "password": PASSWORD})
                   for email in (OWNER, GUEST)}

    @classmethod
    def tearDownClass(cls):
        cls.ctl.close()
        cls.emu.cleanup()

    def signed_in(self, email):
        client = self.emu.client()
        client.sign_in(email, PASSWORD)
        self.addCleanup(client.close)
        return client

    def put(self, email, path, name, content=b"data"):
        return self.ctl.control("POST", f"/accounts/{email}/sync/files",
                                {"path": path, "name": name, "content": base64.b64encode(content).decode()})

    def feed_after(self, client, event_id):
        return client.call("GET", f"/devices/events/sync/latest/{event_id}").json()

    def test_the_sync_root_lies_beside_the_devices_root(self):
        client = self.signed_in(OWNER)
        sync_root = client.call("GET", f"/files/metadata/{self.ids[OWNER]['syncId']}").json()
        devices = client.call("GET", f"/files/metadata/{self.ids[OWNER]['devicesId']}").json()
        self.assertEqual((sync_root["name"], sync_root["type"]), ("Zevuvivazo", 125))
        self.assertEqual(sync_root["parentId"], devices["parentId"])

    def test_an_account_without_a_sync_root_gets_one_from_its_first_syncing_device(self):
        email = "no-sync-root@example.com"
        ids = self.ctl.control("POST", "/accounts", {"email": email, "password": PASSWORD, "syncRoot": False})
        self.assertIsNone(ids["syncId"])
        client = self.signed_in(email)
        folder = {"qfsObject": {"parentId": ids["rootId"], "name": "Zevuvivazo", "type": 125}}
        made = client.call("POST", "/files", folder)
        self.assertEqual(made.status, 201)
        sync_id = int(made.header("Location").rsplit("/", 1)[1])
        self.assertEqual(self.ctl.control("GET", f"/accounts/{email}")["syncId"], sync_id)
        root = client.call("GET", f"/files/metadata/{sync_id}").json()
        self.assertEqual((root["type"], root["state"]), (125, 125))
        # Only one, and only there.
        self.assertEqual(client.call("POST", "/files", folder).status, 400)

    def test_changes_of_another_device_feed_events_with_rising_ids(self):
        client = self.signed_in(OWNER)
        latest = client.call("GET", "/devices/events/sync/latest")
        start = latest.json()["id"] if latest.status == 200 else 0
        first = self.put(OWNER, "/docs", "a.txt", b"one")
        second = self.put(OWNER, "/docs", "a.txt", b"two")
        self.ctl.control("POST", f"/accounts/{OWNER}/sync/rename", {"objectId": second["objectId"], "name": "b.txt"})
        self.ctl.control("POST", f"/accounts/{OWNER}/sync/delete", {"objectId": second["objectId"]})
        events = self.feed_after(client, start)
        folder_event, *rest = events
        self.assertEqual(folder_event["type"], 1)
        self.assertEqual([(e["type"], e["objectId"]) for e in rest],
                         [(1, first["objectId"]), (1, second["objectId"]), (3, second["objectId"]),
                          (99, second["objectId"])])
        ids = [e["id"] for e in events]
        self.assertEqual(ids, sorted(ids))
        self.assertEqual(len(set(ids)), len(ids))
        old = client.call("GET", f"/files/metadata/{first['objectId']}").json()
        self.assertEqual(old["state"], 300)
        gone = client.call("GET", f"/files/metadata/{second['objectId']}").json()
        self.assertEqual((gone["name"], gone["state"]), ("b.txt", 700))
        # Another account's feed does not see them.
        guest = self.signed_in(GUEST)
        self.assertNotIn(second["objectId"], [e["objectId"] for e in self.feed_after(guest, 0)])

    def test_a_new_service_feeds_events_after_the_place_of_an_empty_feed(self):
        # A device whose feed was empty asks for the events after 1.
        fresh = Emulator().start()
        self.addCleanup(fresh.cleanup)
        control = fresh.client()
        self.addCleanup(control.close)
        control.control("POST", "/accounts", {"email": OWNER, "password": PASSWORD})
        client = fresh.client()
        self.addCleanup(client.close)
        client.sign_in(OWNER, PASSWORD)
        self.assertEqual(client.call("GET", "/devices/events/sync/latest").status, 404)
        made = control.control("POST", f"/accounts/{OWNER}/sync/files",
                               {"path": "/", "name": "first.txt", "content": base64.b64encode(b"1").decode()})
        self.assertEqual([e["objectId"] for e in self.feed_after(client, 1)], [made["objectId"]])

    def test_a_purged_version_leaves_the_file_and_feeds_no_deletion(self):
        client = self.signed_in(OWNER)
        first = self.put(OWNER, "/kept", "v.txt", b"one")
        second = self.put(OWNER, "/kept", "v.txt", b"two")
        start = client.call("GET", "/devices/events/sync/latest").json()["id"]
        reply = client.call("PUT", f"/files/metadata/state/{first['objectId']}", {"newState": 850})
        self.assertEqual(reply.status, 200)
        self.assertEqual(self.feed_after(client, start), [])
        listed = client.call("GET", f"/files/versions/{second['objectId']}").json()
        self.assertEqual(listed, [])
        # The control view still shows the purged version beside the file, newest first.
        view = self.ctl.control("GET", f"/objects/{second['objectId']}/versions")
        self.assertEqual([(v["objectId"], v["state"]) for v in view],
                         [(second["objectId"], second["state"]), (first["objectId"], 850)])
        self.assertEqual(self.ctl.request("GET", "/_control/objects/999999999/versions").status, 404)

    def test_a_stored_file_comes_back_as_given(self):
        made = self.put(OWNER, "/", "plain.bin", b"\x00\x01payload")
        self.assertEqual(made["size"], 9)
        stored = self.ctl.request("GET", f"/_control/objects/{made['objectId']}/content")
        self.assertEqual(stored.body, b"\x00\x01payload")

    def test_a_share_is_offered_accepted_and_revoked(self):
        folder = self.ctl.control("POST", f"/accounts/{OWNER}/sync/files",
                                  {"path": "/", "name": "shared", "type": 100})
        inner = self.put(OWNER, "/shared", "in.txt")
        owner, guest = self.signed_in(OWNER), self.signed_in(GUEST)
        owner_start = self.feed_after(owner, 0)[-1]["id"]
        guest_latest = guest.call("GET", "/devices/events/sync/latest")
        guest_start = guest_latest.json()["id"] if guest_latest.status == 200 else 0

        share = self.ctl.control("POST", "/sync-shares", {"ownerEmail": OWNER, "objectId": folder["objectId"],
                                                          "shareeEmail": GUEST, "message": "hi"})
        listed = guest.call("GET", "/shares").json()
        mine = [s for s in listed if s["id"] == share["id"]]
        self.assertEqual(len(mine), 1)
        for field in ("sharedObjectId", "permissions", "state", "shareeEmail", "message", "xShareToken",
                      "objectName", "updated", "isOwner"):
            self.assertIn(field, mine[0])
        self.assertEqual((mine[0]["sharedObjectId"], mine[0]["isOwner"], mine[0]["state"]),
                         (folder["objectId"], False, 0))
        token = share["xShareToken"]
        self.assertEqual([e["type"] for e in self.feed_after(guest, guest_start)], [100])
        self.assertEqual(self.feed_after(owner, owner_start), [])

        self.ctl.control("POST", f"/sync-shares/{share['id']}/accept")
        accepted = self.feed_after(guest, guest_start)[-1]
        self.assertEqual((accepted["type"], accepted["objectId"], accepted["xShareToken"]),
                         (101, folder["objectId"], token))
        self.assertEqual([e["type"] for e in self.feed_after(owner, owner_start)], [101])
        seen = guest.call("GET", f"/files/metadata/{inner['objectId']}", headers={"X-Share-Token": token})
        self.assertEqual(seen.status, 200)

        self.ctl.control("POST", f"/sync-shares/{share['id']}/revoke")
        self.assertEqual(self.feed_after(guest, guest_start)[-1]["type"], 102)
        self.assertEqual(self.feed_after(owner, owner_start)[-1]["type"], 102)
        self.assertNotIn(share["id"], [s["id"] for s in guest.call("GET", "/shares").json()])
        refused = guest.call("GET", f"/files/metadata/{inner['objectId']}", headers={"X-Share-Token": token})
        self.assertEqual(refused.status, 404)

    def test_unknown_shares_and_objects_are_refused(self):
        self.assertEqual(self.ctl.request("POST", "/_control/sync-shares/999/accept").status, 404)
        self.assertEqual(self.ctl.request("POST", f"/_control/accounts/{OWNER}/sync/rename",
                                          {"objectId": 999999, "name": "x"}).status, 404)


if __name__ == "__main__":
    unittest.main()
