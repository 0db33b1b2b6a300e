"""Wires the state file, the clock, the routes and the TLS server together."""
import os

from . import certs, control, routes_account
from .server import App, Server
from .store import Store
from .util import Clock


def build_server(data_dir, port, tls=True):
    data_dir = os.path.abspath(data_dir)
    os.makedirs(data_dir, exist_ok=True)
    cert_file = key_file = None
    if tls:
        _, cert_file, key_file = certs.ensure_certificates(data_dir)
    app = App(Store(data_dir), Clock(), data_dir)
    app.router.extend(routes_account.router)
    app.control.extend(control.router)
    return Server(app, port, cert_file, key_file)
