#!/usr/bin/env python3
"""Starts the local Quovane cloud emulator: python3 emulator.py --port 0 --data DIR"""
import argparse
import ctypes
import ctypes.util
import multiprocessing
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quovemu import certs  # noqa: E402
from quovemu.app import build_server, ensure_account  # noqa: E402
from quovemu.server import CLOSED, Server, SharedCounters  # noqa: E402
from quovemu.store import Store  # noqa: E402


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
    parser.add_argument("--workers", type=int, default=1,
                        help="serve from this many processes on one port and one data folder (for benchmarks: the "
                             "control API's faults, clock, maintenance and call log are each worker's own)")
    args = parser.parse_args()
    if args.workers > 1:
        return serve_from_workers(args)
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


def keep_freed_memory():
    """Asks the C library to keep freed memory for the next allocation instead of handing it back at once.
    A worker's SQLite page cache is dropped whenever another worker has written, and was otherwise
    given back and taken again (with its page faults) several times a request."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        libc.mallopt(-1, 64 * 1024 * 1024)  # M_TRIM_THRESHOLD
        libc.mallopt(-3, 4 * 1024 * 1024)   # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def serve_from_workers(args):
    """Makes the certificates, the state file and the listening socket once, then forks the workers;
    accepts every connection itself and hands it to the worker that holds the fewest (the daemon
    keeps a few busy connections for a long time: accepting in turn from one socket let several of
    them pile up on one worker while others idled). Ends them all on SIGTERM or SIGINT, or when one
    of them ends."""
    data = os.path.abspath(args.data)
    os.makedirs(data, mode=0o700, exist_ok=True)
    os.chmod(data, 0o700)
    if not args.no_tls:
        certs.ensure_certificates(data, args.tls_template)
    Store(data).close()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(Server.request_queue_size)
    if args.account:
        setup = build_server(data, 0, tls=not args.no_tls, tls_template=args.tls_template, listener=listener)
        ensure_account(setup.app, args.account, args.password_file)
        setup.app.store.close()
    keep_freed_memory()
    shared = SharedCounters(args.workers)
    write_lock = multiprocessing.Lock()
    workers, channels = [], []
    for number in range(args.workers):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                ours.close()
                server = build_server(data, 0, tls=not args.no_tls, tls_template=args.tls_template,
                                      listener=listener, shared=shared, write_lock=write_lock)
                server.app.verbose = args.verbose
                server.app.worker = number
                serve_handed_over(server, theirs)
                code = 0
            finally:
                os._exit(code)
        theirs.close()
        workers.append(pid)
        channels.append(ours)
    threading.Thread(target=hand_over, args=(listener, channels, shared), daemon=True).start()
    print(f"PORT={listener.getsockname()[1]}", flush=True)
    print(f"CAFILE={os.path.join(data, 'ca.pem')}", flush=True)

    def stop(signum, frame):
        for pid in workers:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    os.wait()
    stop(None, None)
    for _ in workers[1:]:
        try:
            os.wait()
        except ChildProcessError:
            break
    return 0


def hand_over(listener, channels, shared):
    """The parent's accept loop: each connection goes to the worker with the fewest open ones."""
    handed = [0] * len(channels)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        with conn:
            number = min(range(len(channels)), key=lambda n: handed[n] - shared.get(CLOSED + n))
            try:
                socket.send_fds(channels[number], [b"c"], [conn.fileno()])
            except OSError:
                return
            handed[number] += 1


def serve_handed_over(server, channel):
    """A worker's loop: serves each connection its parent hands over, in a thread of its own."""
    while True:
        _, fds, _, _ = socket.recv_fds(channel, 16, 1)
        if not fds:
            return
        conn = socket.socket(fileno=fds[0])
        try:
            address = conn.getpeername()
        except OSError:
            conn.close()
            continue
        server.process_request(conn, address)

if __name__ == "__main__":
    main()
