"""The server's own reading of a request head gives what the standard library's email parser gives."""
import email.parser
import http.client
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quovemu import httphead  # noqa: E402

HEADS = [
    "Host: a\r\nContent-Length: 3\r\n\r\n",
    "Host: a\r\ncontent-length: 3\r\nCONTENT-LENGTH: 4\r\n\r\n",
    "X-Folded: one\r\n two\r\n\tthree\r\nNext: n\r\n\r\n",
    " leading continuation\r\nHost: a\r\n\r\n",
    "Host: a\r\n: no name\r\n more\r\nAfter: x\r\n\r\n",
    "From someone\r\nHost: a\r\nFrom misplaced\r\n continued\r\nTail: t\r\n\r\n",
    "Host: a\r\nno colon here\r\nHidden: h\r\n\r\n",
    "Bad Name: v\r\nHost: a\r\n\r\n",
    "Lone-CR: a\rHidden: b\r\n\r\n",
    "Bare-LF: a\nSecond:b   \n\n",
    "Empty:\r\nSpaces:   \t value with  spaces \t\r\n\r\n",
    "Latin: caf\xe9\r\nAuthorization: AWS4-HMAC-SHA256 Credential=a/b, Signature=c\r\n\r\n",
    "\r\n",
    "",
]


class HeadTest(unittest.TestCase):
    def test_fields_match_the_email_parser(self):
        for head in HEADS:
            with self.subTest(head=head):
                expected = email.parser.Parser(_class=http.client.HTTPMessage).parsestr(head)
                got = httphead.Headers(httphead.parse_fields(head))
                self.assertEqual(got.items(), expected.items())
                for name in {n.lower() for n in expected.keys()} | {"host", "missing"}:
                    self.assertEqual(got.get(name), expected.get(name))
                    self.assertEqual(got.get(name.upper(), "d"), expected.get(name.upper(), "d"))
                    self.assertEqual(got.get_all(name), expected.get_all(name))
                    self.assertEqual(name in got, name in expected)

    def test_limits_are_the_standard_librarys(self):
        rows = [(b"X: " + b"a" * httphead.MAX_LINE + b"\r\n\r\n", http.client.LineTooLong),
                (b"".join(b"X%d: v\r\n" % i for i in range(httphead.MAX_FIELDS + 1)) + b"\r\n",
                 http.client.HTTPException)]
        for raw, error in rows:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    httphead.read_head(io.BytesIO(raw))
        fields = httphead.read_head(io.BytesIO(b"A: 1\r\nB: 2\r\n\r\nbody"))
        self.assertEqual(fields.items(), [("A", "1"), ("B", "2")])

    def test_other_callers_of_the_standard_parser_keep_it(self):
        message = http.client.parse_headers(io.BytesIO(b"A: 1\r\n\r\n"))
        self.assertIsInstance(message, http.client.HTTPMessage)


if __name__ == "__main__":
    unittest.main()
