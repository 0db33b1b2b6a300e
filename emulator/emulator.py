#!/usr/bin/env python3
"""Starts the local Quovane cloud emulator: python3 emulator.py --port 0 --data DIR"""
import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quovemu.app import build_server, ensure_account  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description="Local emulator of the Quovane cloud service")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--data", required=True, help="data folder (state file, CA, stored objects)")
    parser.add_argument("--no-tls", action="store_true", help="plain HTTP (for debugging only)")
    parser.add_argument("--tls-template", help="copy the test CA and server certificate from this folder "
                                               "(made there once when missing) instead of making new ones")
    parser.add_argument("--account", help="make this account on start when it does not exist (for demos)")
    parser.add_argument("--password-file", help="file holding the password of --account")
    parser.add_argument("--verbose", action="store_true", help="one line per request on standard error")
    args = parser.parse_args()
    server = build_server(args.data, args.port, tls=not args.no_tls, tls_template=args.tls_template)
    server.app.verbose = args.verbose
    if args.account:
        ensure_account(server.app, args.account, args.password_file)
    print(f"PORT={server.app.port}", flush=True)
    print(f"CAFILE={os.path.join(os.path.abspath(args.data), 'ca.pem')}", flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        server.app.store.close()


if __name__ == "__main__":
    main()
