"""The emulator's object store as a standard S3 client sees it: GET and HEAD carry ETag and
Last-Modified, a bucket lists, an object deletes, and a streaming (aws-chunked) upload is refused
unless every chunk carries the signature its chain gives."""
import base64
import hashlib
import hmac
import os
import re
import time
import unittest
import zlib

from emulator_client import AccountFixture, S3
from quovemu import s3auth

USER, PASSWORD = "s3client@example.com", "pw"

try:
    import botocore.config
    import botocore.session
except ImportError:  # scripts/setup installs it (python3-botocore); without it the test below fails
    botocore = None


def signed_stream(s3, data, chunk_size, tamper=None, checksum=None):
    """(headers, body) of a STREAMING-AWS4-HMAC-SHA256-PAYLOAD PUT of `data`, signed as the AWS
    documentation describes it; `tamper` (chunk index) spoils that chunk's signature; `checksum`
    goes in a signed x-amz-checksum-crc32 header."""
    amz_date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    day = amz_date[:8]
    chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)] + [b""]
    encoded_length = sum(len(f"{len(c):x};chunk-signature=") + 64 + 2 + len(c) + 2 for c in chunks)
    path = f"/{s3.bucket}/" + s3auth.aws_quote(s3.key, safe="/")
    headers = {"host": f"127.0.0.1:{s3.client.port}", "x-amz-date": amz_date,
               "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
               "x-amz-security-token": s3.token, "x-amz-decoded-content-length": str(len(data)),
               "content-encoding": "aws-chunked", "content-length": str(encoded_length)}
    if checksum is not None:
        headers["x-amz-checksum-crc32"] = checksum
    headers["Authorization"] = s3auth.sign_v4("PUT", path, "", headers, b"", s3.access_key, s3.secret)
    seed = headers["Authorization"].rsplit("Signature=", 1)[1]
    key = hmac.new(("AWS4" + s3.secret).encode(), day.encode(), hashlib.sha256).digest()
    for part in (s3auth.REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    scope = f"{day}/{s3auth.REGION}/s3/aws4_request"
    previous, body = seed, b""
    for index, chunk in enumerate(chunks):
        to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, previous,
                             hashlib.sha256(b"").hexdigest(), hashlib.sha256(chunk).hexdigest()])
        previous = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        shown = ("0" * 64) if index == tamper else previous
        body += f"{len(chunk):x};chunk-signature={shown}\r\n".encode() + chunk + b"\r\n"
    return path, headers, body


def unsigned_trailer_stream(s3, data, chunk_size, checksum):
    """(path, headers, body) of a STREAMING-UNSIGNED-PAYLOAD-TRAILER PUT of `data` whose trailer
    carries `checksum` as its x-amz-checksum-crc32, as the newer SDKs send an upload."""
    chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
    body = b"".join(f"{len(c):x}\r\n".encode() + c + b"\r\n" for c in chunks)
    body += b"0\r\n" + f"x-amz-checksum-crc32:{checksum}\r\n\r\n".encode()
    path = f"/{s3.bucket}/" + s3auth.aws_quote(s3.key, safe="/")
    headers = {"host": f"127.0.0.1:{s3.client.port}", "x-amz-date": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()),
               "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
               "x-amz-security-token": s3.token, "x-amz-decoded-content-length": str(len(data)),
               "x-amz-trailer": "x-amz-checksum-crc32", "content-encoding": "aws-chunked",
               "content-length": str(len(body))}
    headers["Authorization"] = s3auth.sign_v4("PUT", path, "", headers, b"", s3.access_key, s3.secret)
    return path, headers, body


def crc32_text(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


class ObjectStoreS3Test(AccountFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_with_account(USER, PASSWORD)
        cls.parent = cls.ctl.control("POST", f"/accounts/{USER}/tree", {"path": "/s3client"})["objectId"]
        cls.count = 0

    def upload_target(self):
        type(self).count += 1
        data = f"content {self.count}".encode()
        body = {"qfsObject": {"parentId": self.parent, "name": f"s{self.count}.bin", "type": 200, "size": len(data),
                              "cloudPath": f"/s3client/s{self.count}.bin", "localPath": "/l/s.bin",
                              "lastModified": "2026-01-02T03:04:05Z"},
                "encryptedSize": len(data), "eTag": hashlib.md5(data).hexdigest(), "encryptedHashKey": "AQID",
                "recipe": {"tokenMethod": "TokenNone", "cryptoMethod": "CryptoNone", "compression": False}}
        return S3(self.client, self.client.call("POST", "/files", body).header("Content-Location"))

    def stream(self, s3, data, tamper=None):
        path, headers, body = signed_stream(s3, data, 4096, tamper)
        return s3.client.request("PUT", path, headers=headers, raw=body)

    def test_streamed_upload_is_checked_chunk_by_chunk(self):
        data = os.urandom(10000)
        for name, tamper, status in (("every signature right", None, 200), ("second chunk", 1, 403),
                                     ("final empty chunk", 3, 403)):
            with self.subTest(name):
                s3 = self.upload_target()
                reply = self.stream(s3, data, tamper)
                self.assertEqual(reply.status, status, reply.body)
                stored = s3.request("GET")
                if status == 200:
                    self.assertEqual(stored.body, data)
                else:
                    self.assertIn(b"<Code>SignatureDoesNotMatch</Code>", reply.body)
                    self.assertEqual(stored.status, 404)

    def test_get_and_head_carry_etag_and_last_modified(self):
        s3 = self.upload_target()
        data = b"some stored bytes"
        self.assertEqual(s3.request("PUT", "", data).status, 200)
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                reply = s3.request(method)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.header("ETag"), '"%s"' % hashlib.md5(data).hexdigest())
                self.assertRegex(reply.header("Last-Modified") or "",
                                 r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")
                self.assertEqual(reply.body, data if method == "GET" else b"")

    def test_a_deleted_object_is_gone_and_the_listing_shows_the_rest(self):
        kept, gone = self.upload_target(), self.upload_target()
        self.assertEqual(kept.request("PUT", "", b"kept").status, 200)
        self.assertEqual(gone.request("PUT", "", b"gone").status, 200)
        self.assertEqual(gone.request("DELETE").status, 204)
        self.assertEqual(gone.request("GET").status, 404)
        self.assertEqual(gone.request("DELETE").status, 204)
        headers = kept.signed_v2_headers("GET", bucket_level=True)
        listing = kept.client.request("GET", f"/{kept.bucket}?list-type=2", headers=headers)
        self.assertEqual(listing.status, 200, listing.body)
        keys = re.findall(rb"<Key>([^<]*)</Key>", listing.body)
        self.assertIn(kept.key.encode(), keys)
        self.assertNotIn(gone.key.encode(), keys)

    def test_a_trailing_checksum_must_match_what_was_sent(self):
        data = os.urandom(10000)
        for name, checksum, status in (("right", crc32_text(data), 200),
                                       ("wrong", crc32_text(data + b"x"), 400)):
            with self.subTest(name):
                s3 = self.upload_target()
                path, headers, body = unsigned_trailer_stream(s3, data, 4096, checksum)
                reply = s3.client.request("PUT", path, headers=headers, raw=body)
                self.assertEqual(reply.status, status, reply.body)
                stored = s3.request("GET")
                if status == 200:
                    self.assertEqual(stored.body, data)
                else:
                    self.assertIn(b"<Code>BadDigest</Code>", reply.body)
                    self.assertEqual(stored.status, 404)

    def test_a_checksum_header_of_a_signed_stream_must_match_what_was_sent(self):
        data = os.urandom(10000)
        for name, checksum, status in (("right", crc32_text(data), 200),
                                       ("wrong", crc32_text(data + b"x"), 400)):
            with self.subTest(name):
                s3 = self.upload_target()
                path, headers, body = signed_stream(s3, data, 4096, checksum=checksum)
                reply = s3.client.request("PUT", path, headers=headers, raw=body)
                self.assertEqual(reply.status, status, reply.body)
                stored = s3.request("GET")
                if status == 200:
                    self.assertEqual(stored.body, data)
                else:
                    self.assertIn(b"<Code>BadDigest</Code>", reply.body)
                    self.assertEqual(stored.status, 404)

    def test_object_features_it_lacks_are_refused_and_leave_the_object_as_it_was(self):
        for name, method, query, body in (("read the ACL", "GET", "?acl", b""),
                                          ("write the ACL", "PUT", "?acl", b"<AccessControlPolicy/>"),
                                          ("read the tags", "GET", "?tagging", b""),
                                          ("write the tags", "PUT", "?tagging", b"<Tagging/>")):
            with self.subTest(name):
                s3 = self.upload_target()
                data = os.urandom(100)
                self.assertEqual(s3.request("PUT", "", data).status, 200)
                reply = s3.request(method, query, body)
                self.assertEqual(reply.status, 501, reply.body)
                self.assertIn(b"<Code>NotImplemented</Code>", reply.body)
                self.assertNotIn(data, reply.body)
                self.assertEqual(s3.request("GET").body, data)

    def test_a_copy_is_refused_and_leaves_the_target_as_it_was(self):
        source, target = self.upload_target(), self.upload_target()
        self.assertEqual(source.request("PUT", "", b"source bytes").status, 200)
        data = os.urandom(100)
        self.assertEqual(target.request("PUT", "", data).status, 200)
        copy_source = {"x-amz-copy-source": f"/{source.bucket}/{source.key}"}
        for name, query in (("copy an object", ""), ("copy into a part", "partNumber=1&uploadId=none")):
            with self.subTest(name):
                reply = target.request_v4("PUT", query, extra=copy_source)
                self.assertEqual(reply.status, 501, reply.body)
                self.assertIn(b"<Code>NotImplemented</Code>", reply.body)
                self.assertEqual(target.request("GET").body, data)

    def test_bucket_requests_answer_as_a_store_without_those_features(self):
        s3 = self.upload_target()
        for name, method, query, status, code in (
                ("create the bucket", "PUT", "", 409, b"BucketAlreadyOwnedByYou"),
                ("bucket policy", "GET", "?policy", 404, b"NoSuchBucketPolicy"),
                ("CORS configuration", "GET", "?cors", 404, b"NoSuchCORSConfiguration"),
                ("lifecycle configuration", "GET", "?lifecycle", 404, b"NoSuchLifecycleConfiguration"),
                ("bucket tags", "GET", "?tagging", 404, b"NoSuchTagSet")):
            with self.subTest(name):
                headers = s3.signed_v2_headers(method, query, bucket_level=True)
                reply = s3.client.request(method, f"/{s3.bucket}{query}", headers=headers)
                self.assertEqual(reply.status, status, reply.body)
                self.assertIn(b"<Code>" + code + b"</Code>", reply.body)
                self.assertNotIn(b"<ListBucketResult", reply.body)

    def test_a_standard_s3_client_works(self):
        if botocore is None:
            self.fail("botocore is missing: scripts/setup installs python3-botocore")
        s3 = self.upload_target()
        session = botocore.session.get_session()
        client = session.create_client(
            "s3", region_name=s3auth.REGION, endpoint_url=f"https://127.0.0.1:{s3.client.port}",
            aws_access_key_id=s3.access_key, aws_secret_access_key=s3.secret, aws_session_token=s3.token,
            verify=os.path.join(self.emu.data_dir, "ca.pem"),
            config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        data = os.urandom(70000)
        client.put_object(Bucket=s3.bucket, Key=s3.key, Body=data)
        got = client.get_object(Bucket=s3.bucket, Key=s3.key)
        self.assertEqual(got["Body"].read(), data)
        self.assertEqual(got["ETag"], '"%s"' % hashlib.md5(data).hexdigest())
        self.assertIsNotNone(got["LastModified"])
        head = client.head_object(Bucket=s3.bucket, Key=s3.key)
        self.assertEqual(head["ContentLength"], len(data))
        listed = client.list_objects_v2(Bucket=s3.bucket)
        self.assertIn(s3.key, [item["Key"] for item in listed.get("Contents", [])])
        client.delete_object(Bucket=s3.bucket, Key=s3.key)
        with self.assertRaises(client.exceptions.ClientError):
            client.head_object(Bucket=s3.bucket, Key=s3.key)


if __name__ == "__main__":
    unittest.main()
