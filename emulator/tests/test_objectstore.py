import copy
import hashlib
import http.client
import re
import threading
import unittest

from emulator_client import AccountFixture, S3

USER, PASSWORD = "store@example.com", "pw"


def s3_code(reply):
    found = re.search(rb"<Code>([^<]*)</Code>", reply.body)
    return found.group(1).decode() if found else None


def upload_id_of(reply):
    return reply.body.decode().split("<UploadId>")[1].split("</UploadId>")[0]


class ObjectStoreTest(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)
        cls.parent = cls.ctl.control("POST", f"/accounts/{USER}/tree", {"path": "/store"})["objectId"]
        cls.count = 0

    def tearDown(self):
        self.ctl.control("POST", "/clock", {"shift": 0})
        self.ctl.control("DELETE", "/objectstore/faults")

    def upload_target(self):
        """Fresh credentials for a new pending object."""
        type(self).count += 1
        data = f"content {self.count}".encode()
        body = {"qfsObject": {"parentId": self.parent, "name": f"f{self.count}.bin", "type": 200, "size": len(data),
                              "cloudPath": f"/store/f{self.count}.bin", "localPath": "/l/f.bin",
                              "lastModified": "2026-01-02T03:04:05Z"},
                "encryptedSize": len(data), "eTag": hashlib.md5(data).hexdigest(), "encryptedHashKey": "AQID",
                "recipe": {"tokenMethod": "TokenNone", "cryptoMethod": "CryptoNone", "compression": False}}
        return S3(self.client, self.client.call("POST", "/files", body).header("Content-Location"))

    def test_signature_4_is_verified_in_full(self):
        s3 = self.upload_target()
        self.assertEqual(s3.request_v4("POST", "uploads=").status, 200)
        rows = [
            ("wrong secret", dict(secret="not the secret"), 403, "SignatureDoesNotMatch"),
            ("altered signed header", dict(extra={"x-amz-security-token": s3.token + "x"}), 403,
             "SignatureDoesNotMatch"),
            ("skewed date", dict(shift=3600), 403, "RequestTimeTooSkewed"),
            ("other region", dict(region="eu-west-3"), 400, "AuthorizationHeaderMalformed"),
            ("payload hash of another body", dict(extra={"x-amz-content-sha256": hashlib.sha256(b"x").hexdigest()}),
             400, "XAmzContentSHA256Mismatch"),
        ]
        for name, options, status, code in rows:
            with self.subTest(name):
                reply = s3.request_v4("POST", "uploads=", **options)
                self.assertEqual(reply.status, status)
                self.assertEqual(s3_code(reply), code)

    def test_signature_4_covers_the_query(self):
        s3 = self.upload_target()
        upload_id = upload_id_of(s3.request_v4("POST", "uploads="))
        part = b"part bytes"
        good = s3.request_v4("PUT", f"partNumber=1&uploadId={upload_id}", part)
        self.assertEqual(good.header("ETag"), '"%s"' % hashlib.md5(part).hexdigest())
        altered = s3.request_v4("PUT", f"partNumber=1&uploadId={upload_id}", part,
                                sent_query=f"partNumber=2&uploadId={upload_id}")
        self.assertEqual(s3_code(altered), "SignatureDoesNotMatch")

    def test_signature_2_date_must_be_current(self):
        s3 = self.upload_target()
        self.assertEqual(s3.request("POST", "?uploads").status, 200)
        self.ctl.control("POST", "/clock", {"shift": -3600})
        skewed = s3.request("POST", "?uploads")
        self.assertEqual(skewed.status, 403)
        self.assertEqual(s3_code(skewed), "RequestTimeTooSkewed")

    def test_orphaned_uploads_and_their_parts_are_listed(self):
        s3 = self.upload_target()
        upload_id = upload_id_of(s3.request("POST", "?uploads"))
        for number, data in ((1, b"one"), (2, b"two two")):
            s3.request("PUT", f"?partNumber={number}&uploadId={upload_id}", data)
        parts = s3.request_v4("GET", f"uploadId={upload_id}")
        self.assertEqual(parts.status, 200)
        self.assertEqual(re.findall(rb"<PartNumber>(\d+)</PartNumber>", parts.body), [b"1", b"2"])
        self.assertIn(('<ETag>"%s"</ETag><Size>7</Size>' % hashlib.md5(b"two two").hexdigest()).encode(), parts.body)
        listing = self.client.request("GET", f"/{s3.bucket}?uploads", headers=s3.signed_v2_headers("GET", "?uploads",
                                                                                                    bucket_level=True))
        self.assertEqual(listing.status, 200)
        self.assertIn(f"<Key>{s3.key}</Key><UploadId>{upload_id}</UploadId>".encode(), listing.body)
        other = self.upload_target()
        self.assertNotIn(f"<Key>{other.key}</Key>".encode(), listing.body)

    def test_injected_errors_hit_the_next_requests(self):
        s3 = self.upload_target()
        self.ctl.control("POST", "/objectstore/faults", {"code": "ExpiredToken", "operation": "part", "count": 2})
        self.ctl.control("POST", "/objectstore/faults", {"code": "InternalError", "operation": "complete"})
        upload_id = upload_id_of(s3.request("POST", "?uploads"))
        query = f"?partNumber=1&uploadId={upload_id}"
        first, second, third = (s3.request("PUT", query, b"data") for _ in range(3))
        self.assertEqual((first.status, s3_code(first)), (400, "ExpiredToken"))
        self.assertEqual((second.status, s3_code(second)), (400, "ExpiredToken"))
        self.assertEqual(third.status, 200)
        etag = third.header("ETag")
        xml = f"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>{etag}</ETag></Part></CompleteMultipartUpload>"
        failed = s3.request("POST", f"?uploadId={upload_id}", xml.encode())
        self.assertEqual((failed.status, s3_code(failed)), (500, "InternalError"))
        self.assertEqual(s3.request("POST", f"?uploadId={upload_id}", xml.encode()).status, 200)
        self.assertEqual(self.ctl.control("GET", "/objectstore/faults"), [])

    def one_part_upload(self, data=b"data"):
        s3 = self.upload_target()
        upload_id = upload_id_of(s3.request("POST", "?uploads"))
        etag = s3.request("PUT", f"?partNumber=1&uploadId={upload_id}", data).header("ETag")
        xml = (f'<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>'
               f"<ETag>{etag}</ETag></Part></CompleteMultipartUpload>").encode()
        return s3, upload_id, xml

    def open_uploads(self):
        return [upload["uploadId"] for upload in self.ctl.control("GET", "/objectstore/uploads")]

    def test_a_completion_at_work_keeps_its_connection_with_blanks(self):
        s3, upload_id, xml = self.one_part_upload(b"joined late")
        self.ctl.control("POST", "/objectstore/faults", {"operation": "complete", "holdMs": 2500})
        done = s3.request("POST", f"?uploadId={upload_id}", xml)
        self.assertEqual(done.status, 200)
        self.assertEqual(done.header("Transfer-Encoding"), "chunked")
        self.assertRegex(done.body.decode(), r'^<\?xml version="1.0" encoding="UTF-8"\?>\n +<CompleteMultipartUploadResult')
        self.assertEqual(s3.request("GET").body, b"joined late")
        self.assertNotIn(upload_id, self.open_uploads())
        self.assertEqual(s3_code(s3.request("POST", f"?uploadId={upload_id}", xml)), "NoSuchUpload")

    def test_an_error_after_the_200_is_an_error_document_and_joins_nothing(self):
        s3, upload_id, xml = self.one_part_upload()
        self.ctl.control("POST", "/objectstore/faults",
                         {"operation": "complete", "code": "InternalError", "late": True, "holdMs": 1500})
        failed = s3.request("POST", f"?uploadId={upload_id}", xml)
        self.assertEqual(failed.status, 200)
        self.assertRegex(failed.body.decode(), r"^<\?xml[^>]*\?>\n +<Error><Code>InternalError</Code>")
        self.assertEqual(s3.request("GET").status, 404)
        self.assertIn(upload_id, self.open_uploads())
        self.assertEqual(s3.request("POST", f"?uploadId={upload_id}", xml).status, 200)
        self.assertEqual(s3.request("GET").body, b"data")

    def test_a_completion_that_loses_its_document_after_the_200_is_still_performed(self):
        for document in ("none", "cut"):
            with self.subTest(document):
                data = f"joined, {document} told".encode()
                s3, upload_id, xml = self.one_part_upload(data)
                self.ctl.control("POST", "/objectstore/faults", {"operation": "complete", "document": document})
                done = s3.request("POST", f"?uploadId={upload_id}", xml)
                self.assertEqual(done.status, 200)
                self.assertEqual(done.header("Transfer-Encoding"), "chunked")
                self.assertNotIn(b"</ETag>", done.body)
                self.assertNotIn(b"<Error>", done.body)
                self.assertEqual(b"<ETag>" in done.body, document == "cut")
                self.assertEqual(s3.request("GET").body, data)
                self.assertNotIn(upload_id, self.open_uploads())

    def test_a_completion_cut_after_its_200_is_still_performed(self):
        s3, upload_id, xml = self.one_part_upload(b"cut answer")
        self.ctl.control("POST", "/faults", {"method": "POST", "pathRegex": f"^/{s3.bucket}/", "dropAfter": 0})
        with self.assertRaises((OSError, http.client.HTTPException)):
            s3.request("POST", f"?uploadId={upload_id}", xml)
        self.assertEqual(s3.request("GET").body, b"cut answer")
        self.assertNotIn(upload_id, self.open_uploads())

    def test_a_held_join_takes_no_request_of_its_upload_until_released(self):
        s3, upload_id, xml = self.one_part_upload(b"joined once released")
        self.ctl.control("POST", "/objectstore/faults", {"operation": "complete", "hold": "join"})
        # The held completion waits on a connection of its own.
        held = copy.copy(s3)
        held.client = self.emu.client()
        answer = {}
        completing = threading.Thread(target=lambda: answer.update(reply=held.request("POST", f"?uploadId={upload_id}", xml)))
        completing.start()
        try:
            # Its 200 is logged once the store took the upload for the join, before the first blank.
            for _ in range(1200):
                if any(call["method"] == "POST" and upload_id in call["path"] and call["status"] == 200
                       for call in self.ctl.control("GET", "/calls")):
                    break
                threading.Event().wait(0.05)
            for method, query, body in (("PUT", f"?partNumber=1&uploadId={upload_id}", b"again"),
                                        ("DELETE", f"?uploadId={upload_id}", b""), ("POST", f"?uploadId={upload_id}", xml)):
                with self.subTest(method):
                    reply = s3.request(method, query, body)
                    self.assertEqual((reply.status, s3_code(reply)), (404, "NoSuchUpload"))
            self.assertEqual(s3.request("HEAD").status, 404)
            self.assertIn(upload_id, self.open_uploads())
            self.assertTrue(completing.is_alive())
        finally:
            self.ctl.control("POST", "/objectstore/faults/release", {"hold": "join"})
            completing.join(60)
        self.assertEqual(answer["reply"].status, 200)
        self.assertIn(b"<CompleteMultipartUploadResult", answer["reply"].body)
        self.assertEqual(s3.request("GET").body, b"joined once released")
        self.assertNotIn(upload_id, self.open_uploads())
        self.assertEqual(self.ctl.request("POST", "/_control/objectstore/faults/release", {"hold": "join"}).status, 404)

    def test_a_dropped_answer_leaves_the_join_going_on(self):
        s3, upload_id, xml = self.one_part_upload(b"joined after the answer was lost")
        self.ctl.control("POST", "/objectstore/faults", {"operation": "complete", "hold": "lost", "document": "dropped"})
        try:
            with self.assertRaises((OSError, http.client.HTTPException)):
                s3.request("POST", f"?uploadId={upload_id}", xml)
            self.assertEqual(s3_code(s3.request("POST", f"?uploadId={upload_id}", xml)), "NoSuchUpload")
            self.assertEqual(s3.request("HEAD").status, 404)
        finally:
            self.ctl.control("POST", "/objectstore/faults/release", {"hold": "lost"})
        for _ in range(1200):
            if upload_id not in self.open_uploads():
                break
            threading.Event().wait(0.05)
        self.assertEqual(s3.request("GET").body, b"joined after the answer was lost")

    def test_a_failed_join_leaves_the_upload_open_to_its_parts(self):
        s3, upload_id, xml = self.one_part_upload(b"first")
        self.ctl.control("POST", "/objectstore/faults",
                         {"operation": "complete", "code": "InternalError", "late": True, "holdMs": 500})
        self.assertIn(b"<Error><Code>InternalError</Code>", s3.request("POST", f"?uploadId={upload_id}", xml).body)
        again = s3.request("PUT", f"?partNumber=1&uploadId={upload_id}", b"second")
        self.assertEqual(again.status, 200)
        xml = xml.replace(hashlib.md5(b"first").hexdigest().encode(), hashlib.md5(b"second").hexdigest().encode())
        self.assertEqual(s3.request("POST", f"?uploadId={upload_id}", xml).status, 200)
        self.assertEqual(s3.request("GET").body, b"second")

    def test_stored_objects_are_listed_with_size_and_etag(self):
        s3, upload_id, xml = self.one_part_upload(b"listed")
        s3.request("POST", f"?uploadId={upload_id}", xml)
        listed = {row["key"]: row for row in self.ctl.control("GET", "/objectstore/objects")}
        etag = hashlib.md5(hashlib.md5(b"listed").digest()).hexdigest() + "-1"
        self.assertEqual(listed[s3.key], {"key": s3.key, "size": 6, "eTag": etag})
        s3.request("DELETE")
        self.assertNotIn(s3.key, [row["key"] for row in self.ctl.control("GET", "/objectstore/objects")])

    def test_injected_error_waits_for_its_turn_and_rejects_nonsense(self):
        s3 = self.upload_target()
        self.ctl.control("POST", "/objectstore/faults", {"code": "InvalidPart", "skip": 1})
        self.assertEqual(s3.request("POST", "?uploads").status, 200)
        self.assertEqual(s3_code(s3.request("POST", "?uploads")), "InvalidPart")
        refused = self.ctl.request("POST", "/_control/objectstore/faults", {"code": "<x>"})
        self.assertEqual(refused.status, 400)
        refused = self.ctl.request("POST", "/_control/objectstore/faults", {"code": "SlowDown", "operation": "nope"})
        self.assertEqual(refused.status, 400)
        for late in ({"code": "SlowDown", "operation": "part", "late": True}, {"operation": "put", "holdMs": 10},
                     {"operation": "part", "hold": "part"}, {"operation": "complete", "hold": ""},
                     {"operation": "complete", "hold": 3},
                     {"operation": "complete"}, {"operation": "part", "document": "none"},
                     {"operation": "complete", "document": "half"},
                     {"operation": "complete", "code": "InternalError", "document": "cut"}):
            with self.subTest(late):
                self.assertEqual(self.ctl.request("POST", "/_control/objectstore/faults", late).status, 400)


if __name__ == "__main__":
    unittest.main()
