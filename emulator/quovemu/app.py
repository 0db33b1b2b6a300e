"""Wires the state file, the clock, the routes and the TLS server together."""
import os

from . import (certs, control, routes_account, routes_client, routes_devices, routes_files, routes_sync, routes_web,
               weblinks)
from .objectstore import ObjectStore, control_router as objectstore_control
from .server import App, Server
from .store import Store
from .util import Clock, password_hash


def build_server(data_dir, port, tls=True, tls_template=None, listener=None, shared=None, write_lock=None):
    data_dir = os.path.abspath(data_dir)
    # The folder holds password hashes, keys and stored objects: nobody else may look inside.
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    os.chmod(data_dir, 0o700)
    cert_file = key_file = None
    if tls:
        _, cert_file, key_file = certs.ensure_certificates(data_dir, tls_template)
    app = App(Store(data_dir, write_lock), Clock(), data_dir)
    app.shared = shared
    app.object_store = ObjectStore(app)
    app.size_tasks = weblinks.SizeTasks()
    app.router.extend(routes_account.router)
    app.router.extend(routes_files.router)
    app.router.extend(routes_devices.router)
    app.router.extend(routes_client.router)
    app.router.extend(routes_web.router)
    app.control.extend(control.router)
    app.control.extend(objectstore_control)
    app.control.extend(routes_client.control_router)
    app.control.extend(weblinks.router)
    app.control.extend(routes_web.control_router)
    app.control.extend(routes_sync.control_router)
    return Server(app, port, cert_file, key_file, listener)


def ensure_account(app, email, password_file):
    """Makes a demo account once; the password comes from a file so that it never shows in a process list."""
    if app.store.account_by_email(email) is not None:
        return
    if not password_file:
        raise SystemExit("--account needs --password-file")
    with open(password_file, encoding="utf-8") as src:
        password = src.read().strip()
    routes_account.create_account(app, email, password_hash(password))
