#!/usr/bin/env python3
"""Counts what one device's daemon looks at when many files are copied at once into one folder of its
sync folder: the file-status calls (statx and newfstatat, which every stat, lstat and directory walk
makes) per file sent, and the seconds until the last file is active in the cloud. Each count (1,000
and 10,000 files by default, or --files) copies files of 1 KiB of fresh random bytes with `cp -r`,
as a new folder and into a folder there before (--into new,there), and counts from the copy until
the daemon is quiet again after the last file arrived. The calls per file should stay about the same
as the folder grows: a folder is walked and swept once per settled burst of changes, not once per
file. (A new folder of more than 1,000 entries is left to a scan of the whole sync folder.)

The daemon runs under `perf stat` (package linux-perf), which counts the calls in the kernel by
their tracepoints for the daemon and every thread and process it starts, without slowing them. Use
a Release build (the test build's sanitizers make it slow, not the counts different):

    bench/sync_one_folder.py [--build build/release] [--files 1000,10000] [--into new,there]
                             [--dir build/bench-sync-folder]

Everything stays on 127.0.0.1; the work folder must not be below /tmp (the sync job leaves /tmp
out) and is removed at the end unless --keep is given."""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_restore import Emulator, stop_daemon  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "bench-sync@example.com"
PASSWORD = "Bench password 1"
LOOKS = ("syscalls:sys_enter_statx", "syscalls:sys_enter_newfstatat")
SYNCING = "Backup job 'Sync Job' scan complete"
# The perf interval in milliseconds, and how many quiet ones in a row end a count.
INTERVAL_MS = 1000
QUIET_INTERVALS = 5


def write_settings(home, emulator, sync_folder):
    for folder in ("config", "tmp", "log", "var"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    settings = {"ServiceRestUrl": emulator.url, "ServiceWebUrl": emulator.url, "S3Endpoint": emulator.url,
                "SslCaFile": emulator.ca, "UserName": USER, "Password": PASSWORD, "SyncDir": sync_folder,
                "TmpDir": os.path.join(home, "tmp"), "LogDir": os.path.join(home, "log"),
                "VarDir": os.path.join(home, "var"), "ForceHostname": "quovane-bench-sync",
                "CreateLogSymlink": "no", "Singleton": "no", "FallbackDns": "no", "FallbackDnsServers": "127.0.0.1",
                "Autoupgrade": "no"}
    config = os.path.join(home, "config")
    path = os.path.join(config, "quovane.config")
    with open(path, "w") as out:
        out.writelines(f"{key} {value}\n" for key, value in settings.items())
    os.chmod(path, 0o600)
    return config


class CountedDaemon:
    """The supervisor in the foreground under `perf stat`, which counts the file-status calls of it
    and all it starts, one line per interval."""

    def __init__(self, program, config, home):
        self.counts = os.path.join(home, "perf.csv")
        self.out = open(os.path.join(home, "daemon.out"), "a")
        self.log = os.path.join(home, "log", "quovane.log")
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        command = ["perf", "stat", "-I", str(INTERVAL_MS), "-x", ",", "-o", self.counts]
        for event in LOOKS:
            command += ["-e", event]
        self.process = subprocess.Popen(command + ["--", program, "-l", "-c", config], stdout=self.out,
                                        stderr=subprocess.STDOUT, env=env)

    def intervals(self):
        """The calls counted in each interval so far, oldest first."""
        per_time = {}
        try:
            with open(self.counts) as text:
                for line in text:
                    fields = line.strip().split(",")
                    if len(fields) < 4 or fields[3] not in LOOKS or not fields[1].isdigit():
                        continue
                    per_time[fields[0]] = per_time.get(fields[0], 0) + int(fields[1])
        except OSError:
            pass
        return [per_time[key] for key in sorted(per_time, key=float)]

    def total(self):
        return sum(self.intervals())

    def wait_quiet(self, quiet_calls, limit):
        """Until QUIET_INTERVALS intervals in a row counted at most `quiet_calls` each."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            last = self.intervals()[-QUIET_INTERVALS:]
            if len(last) == QUIET_INTERVALS and max(last) <= quiet_calls:
                return
            time.sleep(INTERVAL_MS / 1000)
        raise SystemExit(f"The daemon did not become quiet within {limit} s")

    def wait_log(self, text, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                with open(self.log, errors="replace") as log:
                    if text in log.read():
                        return
            except OSError:
                pass
            if self.process.poll() is not None:
                raise SystemExit("The daemon ended; see daemon.out in the work folder")
            time.sleep(0.2)
        raise SystemExit(f"No '{text}' in the daemon's log within {limit} s")

    def stop(self):
        # perf passes the signal on to the supervisor and ends with it.
        stop_daemon(self.process, self.out)


def make_files(folder, count):
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, f"file{i:05d}.dat"), "wb") as out:
            out.write(os.urandom(1024))


def cloud_child(emulator, folder_id, name):
    for child in emulator.control("GET", f"/accounts/{USER}/children/{folder_id}"):
        if child["name"] == name:
            return child["objectId"]
    return None


def arrived(emulator, root_id, name):
    """The files committed so far in the cloud folder of that name below the sync root."""
    folder_id = cloud_child(emulator, root_id, name)
    if folder_id is None:
        return 0
    return sum(1 for child in emulator.control("GET", f"/accounts/{USER}/children/{folder_id}")
               if not child.get("pending", False))


def wait_arrived(args, emulator, root_id, name, files, start):
    while arrived(emulator, root_id, name) < files:
        if time.monotonic() > start + args.limit:
            raise SystemExit(f"{files} files did not reach the cloud folder {name} within {args.limit} s")
        time.sleep(1)


def count_one(args, emulator, daemon, work, sync_folder, root_id, files, into, quiet_calls):
    source = os.path.join(work, f"source-{into}-{files}")
    make_files(source, files)
    name = f"copied-{into}-{files}"
    target = os.path.join(sync_folder, name)
    there = 0
    if into == "there":
        os.makedirs(target)
        with open(os.path.join(target, "there-before.txt"), "w") as out:
            out.write(f"in {name} before the copy\n")
        there = 1
        wait_arrived(args, emulator, root_id, name, there, time.monotonic())
        daemon.wait_quiet(quiet_calls, args.limit)
    before = daemon.total()
    start = time.monotonic()
    # `source/.` copies what the folder holds into the target, made or there before.
    subprocess.run(["cp", "-r", source + "/.", target], check=True)
    wait_arrived(args, emulator, root_id, name, files + there, start)
    seconds = time.monotonic() - start
    daemon.wait_quiet(quiet_calls, args.limit)
    looks = daemon.total() - before
    return {"files": files, "into": into, "seconds": seconds, "looks": looks}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "release"), help="build folder")
    parser.add_argument("--dir", default=os.path.join(TOP, "build", "bench-sync-folder"), help="work folder")
    parser.add_argument("--files", default="1000,10000", help="files per copy, comma-separated")
    parser.add_argument("--into", default="new,there", help="copy as a new folder, into one there before, or both")
    parser.add_argument("--workers", type=int, default=4, help="emulator worker processes")
    parser.add_argument("--limit", type=int, default=3600, help="seconds to wait for each copy")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    program = os.path.join(args.build, "src", "quovane")
    if not os.access(program, os.X_OK):
        raise SystemExit(f"No program at {program}")
    if not shutil.which("perf"):
        raise SystemExit("perf (package linux-perf) counts the calls: install it first")
    work = os.path.realpath(args.dir)
    if (work + "/").startswith("/tmp/"):
        raise SystemExit("The work folder must not be below /tmp: the sync job leaves /tmp out")
    shutil.rmtree(work, ignore_errors=True)
    home, sync_folder = os.path.join(work, "home"), os.path.join(work, "Sync")
    os.makedirs(sync_folder)
    # Not empty at the start, so that the sync job watches the folder from its first scan.
    with open(os.path.join(sync_folder, "first.txt"), "w") as out:
        out.write("here before the daemon\n")
    emulator = Emulator(os.path.join(work, "cloud"), args.workers)
    rows = []
    try:
        emulator.control("POST", "/accounts", {"email": USER, "password": PASSWORD})
        daemon = CountedDaemon(program, write_settings(home, emulator, sync_folder), home)
        try:
            daemon.wait_log(SYNCING, 300)
            # What the idle daemon looks at per interval (its rescans, its polls) is no part of a count.
            time.sleep(QUIET_INTERVALS * INTERVAL_MS / 1000)
            idle = max(daemon.intervals()[-QUIET_INTERVALS:] or [0])
            root_id = emulator.control("GET", f"/accounts/{USER}")["syncId"]
            for files in (int(text) for text in args.files.split(",")):
                for into in args.into.split(","):
                    print(f"copying {files} files into one folder ({into}) ...", flush=True)
                    rows.append(count_one(args, emulator, daemon, work, sync_folder, root_id, files, into,
                                          2 * idle + 50))
        finally:
            daemon.stop()
    finally:
        emulator.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"\n{'files':>8}{'folder':>8}{'seconds to the cloud':>22}{'file-status calls':>19}{'per file':>10}")
    for row in rows:
        print(f"{row['files']:8}{row['into']:>8}{row['seconds']:22.1f}{row['looks']:19}"
              f"{row['looks'] / row['files']:10.1f}")
    print(f"(calls from the copy until the daemon was quiet again; idle daemon: {idle} per {INTERVAL_MS} ms; "
          f"load average at the end: {os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
