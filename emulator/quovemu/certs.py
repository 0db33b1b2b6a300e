"""The emulator's own test CA and server certificate, made with the openssl command: once per data
folder, or once per template folder whose copies many data folders share (making them takes seconds)."""
import os
import shutil
import subprocess
import sys
import tempfile

CA_FILE = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"
TLS_FILES = (CA_FILE, SERVER_CERT, SERVER_KEY)

_SERVER_EXT = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.localhost
"""


def _openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _complete(tls_dir):
    return all(os.path.exists(os.path.join(tls_dir, name)) for name in TLS_FILES)


def _make(tls_dir):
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


def ensure_template(template):
    """Makes the certificates in the template folder unless they are there. Several processes may
    ask at once: each makes its own set beside it and the first to rename it into place wins."""
    template = os.path.abspath(template)
    if _complete(template):
        return template
    parent = os.path.dirname(template)
    os.makedirs(parent, exist_ok=True)
    made = tempfile.mkdtemp(prefix=os.path.basename(template) + ".", dir=parent)
    try:
        _make(made)
        os.rename(made, template)
    except OSError:
        if not _complete(template):
            raise
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return template


def ensure_certificates(folder, template=None):
    """Returns (CA file, server certificate, server key) of the data folder, made on first start
    (copied from the template folder when one is given)."""
    tls_dir = os.path.join(folder, "tls")
    paths = [os.path.join(tls_dir, n) for n in TLS_FILES]
    ca_copy = os.path.join(folder, CA_FILE)
    if _complete(tls_dir) and os.path.exists(ca_copy):
        return ca_copy, paths[1], paths[2]
    if template:
        source = ensure_template(template)
        os.makedirs(tls_dir, mode=0o700, exist_ok=True)
        for name in TLS_FILES:
            shutil.copyfile(os.path.join(source, name), os.path.join(tls_dir, name))
    else:
        _make(tls_dir)
    shutil.copyfile(paths[0], ca_copy)
    return ca_copy, paths[1], paths[2]


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py TEMPLATE_FOLDER")
    ensure_template(sys.argv[1])
