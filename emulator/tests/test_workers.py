"""Worker processes on one store: what clients do at once through different workers all lands, once."""
import hashlib
import threading
import unittest

from emulator_client import S3, Emulator

USER, PASSWORD = "workers@example.com", "pw"
WORKERS, CLIENTS, FILES = 2, 4, 12


class WorkersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator(workers=WORKERS).start()
        cls.ctl = cls.emu.client()
        cls.ctl.control("POST", "/accounts", {"email": USER, "password": PASSWORD})

    @classmethod
    def tearDownClass(cls):
        cls.ctl.close()
        cls.emu.cleanup()

    def clients_on_every_worker(self):
        """Signed-in clients on connections of their own, every worker serving at least one of them."""
        clients, workers = [], set()
        for _ in range(100):
            client = self.emu.client()
            self.assertEqual(client.sign_in(USER, PASSWORD).status, 200)
            workers.add(client.control("GET", "/info")["worker"])
            clients.append(client)
            if len(workers) == WORKERS and len(clients) >= CLIENTS:
                break
        self.assertEqual(len(workers), WORKERS, "the connections all went to fewer workers")
        return clients

    @staticmethod
    def upload(client, parent, name, data, results):
        body = {"qfsObject": {"parentId": parent, "name": name, "type": 200, "size": len(data),
                              "lastModified": "2026-01-02T03:04:05Z"},
                "encryptedSize": len(data), "eTag": hashlib.md5(data).hexdigest(), "encryptedHashKey": "AQID"}
        created = client.call("POST", "/files", body)
        object_id = int(created.header("Location").rsplit("/", 1)[1])
        put = S3(client, created.header("Content-Location")).request("PUT", "", data)
        commit = client.call("PUT", f"/files/{object_id}", {"eTag": hashlib.md5(data).hexdigest(), "size": len(data)})
        results.append((name, object_id, created.status, put.status, commit.status))

    def test_uploads_at_once_through_several_workers_get_distinct_ids_and_rows(self):
        parent = self.ctl.control("POST", f"/accounts/{USER}/tree", {"path": "/together"})["objectId"]
        clients = self.clients_on_every_worker()
        before = self.ctl.control("GET", "/info")["requests"]
        results, start = [], threading.Barrier(len(clients))

        def run(index, client):
            start.wait()
            for number in range(FILES):
                name = f"c{index}-{number}.bin"
                self.upload(client, parent, name, name.encode() * 100, results)

        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        # The request count is the workers' shared one: every upload's three requests, each counted once.
        self.assertEqual(self.ctl.control("GET", "/info")["requests"] - before, 3 * len(results))
        total = len(clients) * FILES
        self.assertEqual(len(results), total)
        self.assertEqual({r[2:] for r in results}, {(201, 200, 200)})
        ids = {name: object_id for name, object_id, *_ in results}
        self.assertEqual(len(set(ids.values())), total)
        listing = self.clients_on_every_worker()[0].call("GET", f"/files/{parent}",
                                                         headers={"Range": "objects=0-999"}).json()
        self.assertEqual({o["name"]: o["objectId"] for o in listing}, ids)
        for name, object_id in ids.items():
            content = self.ctl.request("GET", f"/_control/objects/{object_id}/content").body
            self.assertEqual(content, name.encode() * 100)
        for client in clients:
            client.close()


if __name__ == "__main__":
    unittest.main()
