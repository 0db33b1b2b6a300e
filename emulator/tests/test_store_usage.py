"""The account's usage comes from running totals: they must always equal a count of the rows, whatever
happens to the files, and a state file made before the totals were kept gets them when opened."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from quovemu import store as st  # noqa: E402

NOW = "2026-01-02T03:04:05Z"


def counted(store, account_id):
    """The usage as a full count of the rows gives it."""
    sums = {"activeSize": 0, "archivedSize": 0, "versionSize": 0, "trashSize": 0}
    for row in store.all("select state, stored_size from objects where account_id = ? and pending = 0 "
                         "and type in (?, ?)", (account_id, st.FILE, st.ENC_FILE)):
        key = {st.VERSION: "versionSize", st.TRASH: "trashSize", st.LOCAL_DELETED: "archivedSize"}.get(row["state"])
        if key is None and row["state"] in st.ACTIVE_STATES:
            key = "activeSize"
        if key is not None:
            sums[key] += row["stored_size"]
    sums["totalAccountSize"] = sum(sums.values())
    return sums


class StoreUsageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.store = st.Store(self.folder.name)
        self.account = self.store.run("insert into accounts (email, password_hash, created, keychain) "
                                      "values ('u@example.com', 'x', ?, '')", (NOW,))
        self.other = self.store.run("insert into accounts (email, password_hash, created, keychain) "
                                    "values ('v@example.com', 'x', ?, '')", (NOW,))

    def tearDown(self):
        self.folder.cleanup()

    def add(self, account, obj_type, state, size, pending=0):
        return self.store.insert_object(account, 1, obj_type, state, f"f{size}", NOW, stored_size=size,
                                        pending=pending)

    def check(self):
        for account in (self.account, self.other):
            self.assertEqual(self.store.usage(account), counted(self.store, account))

    def test_totals_follow_every_change_of_the_rows(self):
        steps = [
            ("file", lambda: self.add(self.account, st.FILE, st.COMPLETE, 1000)),
            ("encrypted file", lambda: self.add(self.account, st.ENC_FILE, st.SYNC, 300)),
            ("folder", lambda: self.add(self.account, st.DIR, st.COMPLETE, 7)),
            ("pending upload", lambda: self.add(self.account, st.FILE, st.COMPLETE, 50, pending=1)),
            ("other account", lambda: self.add(self.other, st.FILE, st.COMPLETE, 20)),
        ]
        ids = {}
        for name, step in steps:
            with self.subTest(name):
                ids[name] = step()
                self.check()
        changes = [
            ("trashed", ids["file"], {"state": st.TRASH}),
            ("resized", ids["encrypted file"], {"stored_size": 900}),
            ("committed", ids["pending upload"], {"pending": 0}),
            ("made a version", ids["pending upload"], {"state": st.VERSION}),
            ("moved to another account", ids["other account"], {"account_id": self.account}),
            ("archived", ids["encrypted file"], {"state": st.LOCAL_DELETED}),
        ]
        for name, object_id, fields in changes:
            with self.subTest(name):
                self.store.update_object(object_id, **fields)
                self.check()
        with self.subTest("deleted"):
            self.store.run("delete from objects where id = ?", (ids["file"],))
            self.check()
        self.assertGreater(self.store.usage(self.account)["totalAccountSize"], 0)

    def test_an_older_state_file_is_counted_when_opened(self):
        self.add(self.account, st.FILE, st.COMPLETE, 1234)
        self.add(self.account, st.FILE, st.VERSION, 66)
        self.store.run("drop table usage_totals")
        reopened = st.Store(self.folder.name)
        self.assertEqual(reopened.usage(self.account)["totalAccountSize"], 1300)
        self.assertEqual(reopened.usage(self.account), counted(reopened, self.account))


if __name__ == "__main__":
    unittest.main()
