#!/usr/bin/env python3
"""Independent reference for the key and IV derivation, written from the derivation's steps with
hashlib only. Prints one tab-separated row per case: cipher, password, salt (both as hex), key hex,
IV hex. The C++ test runs this script and compares every row."""
import hashlib

KEY_IV_LENGTHS = {"AES256": (32, 16), "DES-EDE3": (24, 0)}

CASES = [
    ("AES256", b"password", b"salt"),
    ("AES256", b"", b""),
    ("AES256", b"12345678901234567890123456789012", b"12345678901234567890123456789012"),
    ("AES256", "p\u00e4ss w\u00f6rd".encode("utf-8"), b"\x00\x01\x02\xff"),
    ("AES256", b"7216111522714818017213171116219145216", b"7216111522714818017213171116219145216"),
    ("DES-EDE3", b"password", b"salt"),
    ("DES-EDE3", b"secret key", b""),
]


def sha1(data):
    return hashlib.sha1(data).digest()


class Derive:
    def __init__(self, password, salt):
        self.initial = sha1(password + salt)
        self.base = b""
        self.first = b""
        self.block = 0
        self.pos = 0
        self.iterations = 100

    def get_bytes(self, n):
        if not self.base:
            self.base = self.initial
            for _ in range(self.iterations - 2):
                self.base = sha1(self.base)
        out = bytearray(n)
        filled = 0
        while filled < n:
            if self.block == 0:
                blk = sha1(self.base)
            else:
                blk = sha1(str(self.block).encode("ascii") + self.base)
            remaining = 20 - self.pos
            take = min(remaining, n - filled)
            out[filled:filled + take] = blk[self.pos:self.pos + take]
            if self.block == 0:
                self.first = bytes(out)
            if remaining != 20 and take != 0:
                out[0:take] = self.first[16 - take:16]
            filled += take
            self.pos += take
            if self.pos == 20:
                self.pos = 0
                self.block += 1
        return bytes(out)


def main():
    for cipher, password, salt in CASES:
        key_len, iv_len = KEY_IV_LENGTHS[cipher]
        d = Derive(password, salt)
        key = d.get_bytes(key_len)
        iv = d.get_bytes(iv_len) if iv_len else b""
        print("\t".join([cipher, password.hex(), salt.hex(), key.hex(), iv.hex()]))


if __name__ == "__main__":
    main()
