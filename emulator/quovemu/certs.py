"""The emulator's own test CA and server certificate, made once with the openssl command."""
import os
import subprocess

CA_FILE = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"

_SERVER_EXT = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.localhost
"""


def _openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ensure_certificates(folder):
    """Returns (CA file, server certificate, server key), making them on first start."""
    tls_dir = os.path.join(folder, "tls")
    paths = [os.path.join(tls_dir, n) for n in (CA_FILE, SERVER_CERT, SERVER_KEY)]
    ca_copy = os.path.join(folder, CA_FILE)
    if all(os.path.exists(p) for p in paths) and os.path.exists(ca_copy):
        return ca_copy, paths[1], paths[2]
    os.makedirs(tls_dir, mode=0o700, exist_ok=True)
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-sha256",
              "-keyout", CA_KEY, "-out", CA_FILE, "-subj", "/CN=Quovane Emulator Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], tls_dir)
    _openssl(["req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", SERVER_KEY,
              "-out", "server.csr", "-subj", "/CN=localhost"], tls_dir)
    with open(os.path.join(tls_dir, "server.ext"), "w", encoding="ascii") as ext:
        ext.write(_SERVER_EXT)
    _openssl(["x509", "-req", "-in", "server.csr", "-CA", CA_FILE, "-CAkey", CA_KEY,
              "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", "server.ext",
              "-out", SERVER_CERT], tls_dir)
    with open(paths[0], "rb") as src, open(ca_copy, "wb") as dst:
        dst.write(src.read())
    return ca_copy, paths[1], paths[2]
