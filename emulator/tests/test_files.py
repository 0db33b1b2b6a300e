import hashlib
import unittest

from emulator_client import S3, AccountFixture, Emulator

USER, PASSWORD = "files@example.com", "pw"


def multipart_etag(parts):
    digests = b"".join(hashlib.md5(p).digest() for p in parts)
    return f"{hashlib.md5(digests).hexdigest()}-{len(parts)}"


class FilesTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)

    def folder(self, path):
        return self.ctl.control("POST", f"/accounts/{USER}/tree", {"path": path})["objectId"]

    def create_file(self, parent, name, data, etag=None):
        body = {"qfsObject": {"parentId": parent, "name": name, "type": 200, "size": len(data),
                              "cloudPath": "/x/" + name, "localPath": "/l/" + name,
                              "lastModified": "2026-01-02T03:04:05Z"},
                "encryptedSize": len(data), "eTag": etag or hashlib.md5(data).hexdigest(),
                "encryptedHashKey": "AQID", "recipe": {"tokenMethod": "TokenNone", "cryptoMethod": "CryptoNone",
                                                       "compression": False}}
        return self.client.call("POST", "/files", body)

    def test_root_holds_the_special_objects(self):
        reply = self.client.call("GET", "/files/root?include=all&order=asc&orderBy=name",
                                 headers={"Range": "objects=0-1000"})
        self.assertEqual(reply.status, 200)
        objects = reply.json()
        self.assertTrue({125, 400, 700} <= {o["type"] for o in objects})
        self.assertEqual(reply.header("Content-Range"), f"objects 0-{len(objects) - 1}/{len(objects)}")

    def test_listing_pages_with_star_until_the_last_page(self):
        folder = self.ctl.control("POST", f"/accounts/{USER}/tree", {"path": "/big", "files": 2500})["objectId"]
        ranges, start, names = [], 0, []
        while True:
            reply = self.client.call("GET", f"/files/{folder}?include=all&order=asc&orderBy=name",
                                     headers={"Range": f"objects={start}-{start + 1000}"})
            names += [o["name"] for o in reply.json()]
            value = reply.header("Content-Range")
            ranges.append(value)
            if not value.endswith("*"):
                break
            start = int(value.split("-")[1].split("/")[0]) + 1
        self.assertEqual(ranges, ["objects 0-999/*", "objects 1000-1999/*", "objects 2000-2499/2500"])
        self.assertEqual(names, sorted(names))
        self.assertEqual(len(set(names)), 2500)
        one = self.client.call("GET", f"/files/{folder}", headers={"Range": "objects=0-49"})
        self.assertEqual((len(one.json()), one.header("Content-Range")), (50, "objects 0-49/*"))

    def test_ids_along_a_path_and_missing_paths(self):
        self.folder("/p/q/r")
        reply = self.client.call("GET", "/files/metadata/ids?path=%2Fp%2Fq%2Fr")
        chain = reply.json()
        self.assertEqual([o["name"] for o in chain], ["", "p", "q", "r"])
        self.assertEqual(chain[0]["objectId"], chain[0]["parentId"])
        self.assertEqual(self.client.call("GET", "/files/metadata/ids?path=%2Fp%2Fnone").status, 404)
        path = self.client.call("GET", f"/files/metadata/path/{chain[3]['objectId']}").json()
        self.assertEqual(path, {"objectPath": "/p/q/r"})

    def test_folder_creation_answers_without_upload(self):
        parent = self.folder("/mk")
        body = {"qfsObject": {"parentId": parent, "name": "sub", "type": 100, "cloudPath": "/mk/sub",
                              "localPath": "/l/mk/sub", "lastModified": "2026-01-02T03:04:05Z"}}
        reply = self.client.call("POST", "/files", body)
        self.assertEqual(reply.status, 201)
        self.assertIsNone(reply.header("Content-Location"))
        self.assertIn("uploaded", reply.json())
        new_id = int(reply.header("Location").rsplit("/", 1)[1])
        self.assertEqual(self.client.call("GET", f"/files/metadata/{new_id}").json()["name"], "sub")
        missing = dict(body, qfsObject=dict(body["qfsObject"], parentId=999999))
        self.assertEqual(self.client.call("POST", "/files", missing).status, 404)

    def test_multipart_upload_commit_and_download(self):
        parent = self.folder("/up")
        parts = [b"a" * 5242880, b"tail bytes"]
        data = b"".join(parts)
        reply = self.create_file(parent, "big.bin", data)
        self.assertEqual(reply.status, 201)
        location = reply.header("Content-Location")
        self.assertTrue(location.startswith("MULTI_PART|"))
        self.assertEqual(len(location.split("|")), 7)
        object_id = int(reply.header("Location").rsplit("/", 1)[1])
        s3 = S3(self.client, location)
        etag = s3.upload(parts)
        self.assertEqual(etag, multipart_etag(parts))
        commit = {"eTag": etag, "multipartETag": "", "size": len(data), "cloudPath": "/up/big.bin", "localPath": "/l"}
        reply = self.client.call("PUT", f"/files/{object_id}", commit)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["versionId"], 0)
        stored = self.ctl.request("GET", f"/_control/objects/{object_id}/content")
        self.assertEqual(stored.body, data)
        info = self.client.call("GET", f"/files/downloadinfo/{object_id}").json()
        self.assertEqual(info["decryptionKey"], [1, 2, 3])
        self.assertEqual(info["recipe"], {"tokenMethod": "TokenNone", "cryptoMethod": "CryptoNone"})
        path = info["url"].split(str(self.emu.port), 1)[1]
        self.assertEqual(self.client.request("GET", path).body, data)

    def test_commit_checks(self):
        parent = self.folder("/checks")
        data = b"0123456789"
        reply = self.create_file(parent, "c.txt", data)
        object_id = int(reply.header("Location").rsplit("/", 1)[1])
        commit = {"eTag": hashlib.md5(data).hexdigest(), "multipartETag": "", "size": len(data),
                  "cloudPath": "/checks/c.txt", "localPath": "/l"}
        rows = [(f"/files/{object_id}", commit, 400, "S3 File not found"),
                ("/files/abc", commit, 400, "Invalid ObjectId"),
                (f"/files/{parent}", commit, 400, "Invalid ObjectId"),
                ("/files/987654", commit, 404, "Object not found")]
        for path, body, status, message in rows:
            with self.subTest(path=path, message=message):
                reply = self.client.call("PUT", path, body)
                self.assertEqual((reply.status, reply.json()["errorMessage"]), (status, message))
        s3 = S3(self.client, reply_location(self.create_file(parent, "d.txt", data)))
        self.assertEqual(s3.request("PUT", "", data).status, 200)
        d_id = self.pending_id(parent, "d.txt")
        rows = [(dict(commit, eTag="0" * 32), "ETag mismatch"), (dict(commit, size=11), "Size mismatch")]
        for body, message in rows:
            with self.subTest(message=message):
                reply = self.client.call("PUT", f"/files/{d_id}", body)
                self.assertEqual((reply.status, reply.json()["errorMessage"]), (400, message))
        self.assertEqual(self.client.call("PUT", f"/files/{d_id}", commit).status, 200)

    def pending_id(self, parent, name):
        rows = self.ctl.control("GET", f"/accounts/{USER}/children/{parent}")
        return [r["objectId"] for r in rows if r["name"] == name][-1]

    def test_s3_refuses_bad_signature_and_expired_credentials(self):
        parent = self.folder("/s3")
        s3 = S3(self.client, reply_location(self.create_file(parent, "e.bin", b"xyz")))
        self.assertEqual(s3.request("PUT", "", b"xyz", secret="wrong").status, 403)
        self.ctl.control("POST", "/credentials/expire", {"accessKey": s3.access_key})
        reply = self.client.call("GET", "/_probe")  # keeps the connection busy with a REST reply
        self.assertEqual(reply.status, 404)
        expired = s3.request("PUT", "", b"xyz")
        self.assertEqual(expired.status, 400)
        self.assertIn(b"<Code>ExpiredToken</Code>", expired.body)
        e_id = self.pending_id(parent, "e.bin")
        fresh = self.client.call("GET", f"/files/metadata/multiparttoken/{e_id}").json()["multiPartToken"]
        self.assertEqual(S3(self.client, fresh).request("PUT", "", b"xyz").status, 200)

    def test_credentials_of_a_committed_object_only_while_the_service_renews_by_id(self):
        parent = self.folder("/renew")
        data = b"committed bytes"
        s3 = S3(self.client, reply_location(self.create_file(parent, "r.bin", data)))
        self.assertEqual(s3.request("PUT", "", data).status, 200)
        r_id = self.pending_id(parent, "r.bin")
        route = f"/files/metadata/multiparttoken/{r_id}"
        self.assertEqual(self.client.call("GET", route).status, 200)
        commit = {"eTag": hashlib.md5(data).hexdigest(), "multipartETag": "", "size": len(data),
                  "cloudPath": "/renew/r.bin", "localPath": "/l"}
        self.assertEqual(self.client.call("PUT", f"/files/{r_id}", commit).status, 200)
        self.assertEqual(self.client.call("GET", route).status, 404)
        self.ctl.control("POST", "/faults/upload", {"kind": "renew-committed", "count": 2})
        renewed = [self.client.call("GET", route) for _ in range(3)]
        self.assertEqual([reply.status for reply in renewed], [200, 200, 404])
        self.assertEqual(S3(self.client, renewed[0].json()["multiPartToken"]).request("GET", "").body, data)
        self.ctl.control("POST", "/faults/upload", {"kind": "renew-committed"})
        self.ctl.control("DELETE", "/faults")
        self.assertEqual(self.client.call("GET", route).status, 404)
        self.assertEqual(self.ctl.request("POST", "/_control/faults/upload",
                                          {"kind": "renew-committed", "skip": 1}).status, 400)

    def test_object_store_addressing_and_refusals(self):
        import base64
        parent = self.folder("/s3b")
        s3 = S3(self.client, reply_location(self.create_file(parent, "v.bin", b"abc")))
        bad_md5 = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        refused = s3.request("PUT", "", b"abc", extra={"Content-MD5": bad_md5})
        self.assertIn(b"<Code>BadDigest</Code>", refused.body)
        stored = s3.request_v4("PUT", "", b"abc", virtual_host=True)
        self.assertEqual(stored.status, 200)
        self.assertEqual(stored.header("ETag"), '"%s"' % hashlib.md5(b"abc").hexdigest())
        s3.access_key = "NOPE"
        self.assertIn(b"InvalidAccessKeyId", s3.request_v4("PUT", "", b"").body)
        s3 = S3(self.client, reply_location(self.create_file(parent, "v2.bin", b"abcd")))
        init = s3.request("POST", "?uploads")
        upload_id = init.body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
        wrong = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"00\"</ETag></Part>" \
                "</CompleteMultipartUpload>"
        self.assertIn(b"<Code>InvalidPart</Code>", s3.request("POST", f"?uploadId={upload_id}", wrong.encode()).body)

    def test_sdk_style_streaming_part_and_namespaced_completion(self):
        parent = self.folder("/sdk")
        s3 = S3(self.client, reply_location(self.create_file(parent, "w.bin", b"hello world")))
        init = s3.request("POST", "?uploads")
        upload_id = init.body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
        chunked = b"b;chunk-signature=00\r\nhello world\r\n0;chunk-signature=00\r\nx-amz-checksum-crc32:DUoRhQ==\r\n\r\n"
        part = s3.request("PUT", f"?partNumber=1&uploadId={upload_id}", chunked,
                          extra={"x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER"})
        self.assertEqual(part.header("ETag"), '"%s"' % hashlib.md5(b"hello world").hexdigest())
        xml = ('<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Part>'
               f'<ETag>&quot;{hashlib.md5(b"hello world").hexdigest()}&quot;</ETag><PartNumber>1</PartNumber>'
               '</Part></CompleteMultipartUpload>')
        done = s3.request("POST", f"?uploadId={upload_id}", xml.encode())
        self.assertIn(multipart_etag([b"hello world"]).encode(), done.body)

    def test_same_content_is_already_stored_and_replaces_a_version(self):
        parent = self.folder("/dedupe")
        data = b"same content"
        first = self.create_file(parent, "f.txt", data)
        s3 = S3(self.client, first.header("Content-Location"))
        s3.request("PUT", "", data)
        first_id = int(first.header("Location").rsplit("/", 1)[1])
        commit = {"eTag": hashlib.md5(data).hexdigest(), "multipartETag": "", "size": len(data),
                  "cloudPath": "/dedupe/f.txt", "localPath": "/l"}
        self.client.call("PUT", f"/files/{first_id}", commit)
        again = self.create_file(parent, "f.txt", data)
        self.assertEqual(again.status, 201)
        self.assertIsNone(again.header("Content-Location"))
        self.assertEqual(again.json()["versionId"], first_id)
        second_id = int(again.header("Location").rsplit("/", 1)[1])
        versions = self.client.call("GET", f"/files/versions/{second_id}", headers={"Range": "objects=0-1000"})
        self.assertEqual([v["objectId"] for v in versions.json()], [first_id])
        self.assertEqual(versions.json()[0]["state"], 300)

    def test_frozen_object_answers_202_with_delay(self):
        parent = self.folder("/frozen")
        reply = self.create_file(parent, "g.txt", b"")
        object_id = int(reply.header("Location").rsplit("/", 1)[1])
        self.ctl.control("POST", f"/objects/{object_id}/freeze", {"delay": 30})
        info = self.client.call("GET", f"/files/downloadinfo/{object_id}")
        self.assertEqual((info.status, info.json()), (202, {"delay": 30}))
        self.ctl.control("POST", f"/objects/{object_id}/freeze", {"frozen": False})
        self.assertEqual(self.client.call("GET", f"/files/downloadinfo/{object_id}").status, 200)

    def test_storage_limit_refusals(self):
        parent = self.folder("/quota")
        for status, message in [(400, "Would Exceed Storage limit"), (507, "Insufficient Storage")]:
            with self.subTest(status=status):
                self.ctl.control("POST", f"/accounts/{USER}/quota", {"capacity": 5, "exceedStatus": status})
                reply = self.create_file(parent, "h.bin", b"more than five")
                self.assertEqual((reply.status, reply.json()["errorMessage"]), (status, message))
        self.ctl.control("POST", f"/accounts/{USER}/quota", {"capacity": 10737418240, "exceedStatus": 400})

    def test_rename_move_state_copy_and_trash(self):
        a, b = self.folder("/ops/a"), self.folder("/ops/b")
        body = {"qfsObject": {"parentId": a, "name": "doc", "type": 100, "lastModified": "2026-01-02T03:04:05Z"}}
        doc = int(self.client.call("POST", "/files", body).header("Location").rsplit("/", 1)[1])
        self.assertEqual(self.client.call("PUT", f"/files/metadata/name/{doc}", {"name": "doc2"}).status, 200)
        self.assertEqual(self.client.call("PUT", f"/files/metadata/name/{doc}", {"name": "x/y"}).status, 400)
        self.assertEqual(self.client.call("PUT", f"/files/metadata/parent/{doc}", {"parentId": b}).status, 200)
        self.assertEqual(self.client.call("GET", f"/files/metadata/{doc}").json()["parentId"], b)
        copy = self.client.call("POST", "/files/copy", {"objectId": doc, "parentId": a, "name": "copy"})
        self.assertEqual(copy.status, 201)
        self.assertEqual(self.client.call("PUT", f"/files/metadata/state/{doc}", {"newState": 700}).status, 200)
        trash = self.client.call("GET", "/files/trash?include=all&order=asc&orderBy=name").json()
        self.assertIn(doc, [o["objectId"] for o in trash])
        self.assertEqual(self.client.call("DELETE", "/files/trash").status, 200)
        self.assertEqual(self.client.call("GET", "/files/trash").json(), [])
        self.assertEqual(self.client.call("PUT", "/files/metadata/state/999999", {"newState": 700}).status, 404)
        link = self.client.call("POST", "/links", {"objectIds": [a], "passwordProtected": False})
        self.assertRegex(link.header("Location"), r"^\d+-[A-Za-z0-9_-]+$")


class SyncTreeTest(unittest.TestCase):
    def test_changes_under_the_sync_root_become_sync_events(self):
        emu = Emulator().start()
        try:
            ctl = emu.client()
            account = ctl.control("POST", "/accounts", {"email": USER, "password": PASSWORD})
            client = emu.client()
            client.sign_in(USER, PASSWORD)
            body = {"qfsObject": {"parentId": account["syncId"], "name": "shared", "type": 100,
                                  "lastModified": "2026-01-02T03:04:05Z"}}
            created = client.call("POST", "/files", body)
            folder = int(created.header("Location").rsplit("/", 1)[1])
            client.call("PUT", f"/files/metadata/name/{folder}", {"name": "renamed"})
            events = client.call("GET", "/devices/events/sync/latest/0").json()
            self.assertEqual([(e["objectId"], e["parentId"], e["type"]) for e in events],
                             [(folder, account["syncId"], 1), (folder, account["syncId"], 3)])
            listed = client.call("GET", "/files/sync?include=all&order=asc&orderBy=name").json()
            self.assertEqual([(o["name"], o["state"]) for o in listed], [("renamed", 125)])
            # Deleted and made current again: the other devices get it back.
            for state in (175, 125):
                client.call("PUT", f"/files/metadata/state/{folder}", {"newState": state})
            events = client.call("GET", "/devices/events/sync/latest/0").json()
            self.assertEqual([e["type"] for e in events if e["objectId"] == folder], [1, 3, 99, 1])
            client.close()
            ctl.close()
        finally:
            emu.cleanup()


def reply_location(reply):
    return reply.header("Content-Location")


if __name__ == "__main__":
    unittest.main()
