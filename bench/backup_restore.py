#!/usr/bin/env python3
"""Times the daemon's main job against the local cloud emulator, as a user runs it: the first
backup of a generated tree by a scheduled job, a manual start with nothing changed, a restore job
into an empty folder, and the first backup of a folder of small files alone by a second device.
Prints, for each: seconds, MB/s, files/s, the working daemon's peak memory (VmHWM) and CPU
seconds, the emulator's CPU seconds and its share of the phase's time, the requests the daemon
sent per file and the connections it opened. The restored tree is compared byte for byte with the
original; any difference fails the run.

The tree (about 400 MB by default, or --mb): 3,000 files, half text and half random, and a folder
of 2,000 files of 4 KiB; the small-file phase backs up another 2,000 files of 4 KiB (--small).
The daemon is restarted before each phase, so each peak is its own. --emulator-workers N (or
--workers N) runs the emulator in N processes on one port and one data folder (4 by default, so that
it is not the limit: run again with twice as many to check that the times stay within 10%). The
emulator's part of the CPU is printed per phase. --only-small runs the small-file phase alone (quick
to repeat). Use a Release build:

    bench/backup_restore.py [--build build/release] [--mb 400] [--dir build/bench-backup] [--emulator-workers 4]

Large-tree mode (--large DIR) makes a tree of --large-files small files (1,000,000 by default)
once in DIR, backs it up once, and on every run prints the unchanged rescan's time and peak memory.

Everything stays on 127.0.0.1; the folders must not be below /tmp, which backups leave out. The work
folder is removed at the end unless --keep is given; the large-tree folder stays."""
import argparse
import json
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "bench@example.com"
PASSWORD = "Bench password 1"
HOST = "quovane-bench"
JOB_NAME = "Bench"
RESTORE_ID = "1e2d3c4b-5a69-4788-97a6-b5c4d3e2f1a0"
MB = 1_000_000
TICKS = os.sysconf("SC_CLK_TCK")


def make_tree(root, total_mb, files, small):
    """Half text (compressible), half random; sizes vary around the mean. Returns (files, bytes)."""
    rng = random.Random(7)
    mean = total_mb * MB // files
    words = [b"backup", b"restore", b"quovane", b"folder", b"schedule", b"cloud", b"device", b"report"]
    count = size_sum = 0
    for i in range(files):
        folder = os.path.join(root, f"set{i % 30:02d}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(mean // 2, mean * 3 // 2)
        if i % 2 == 0:
            line = b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
            data = (line * (size // len(line) + 1))[:size]
            name = f"text{i:05d}.txt"
        else:
            data = os.urandom(size)
            name = f"data{i:05d}.bin"
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
        count, size_sum = count + 1, size_sum + size
    small_folder = os.path.join(root, "small")
    os.makedirs(small_folder)
    for i in range(small):
        with open(os.path.join(small_folder, f"small{i:05d}.dat"), "wb") as out:
            out.write(os.urandom(4096))
    return count + small, size_sum + small * 4096


class Emulator:
    def __init__(self, data, workers=1):
        self.out = open(os.path.join(os.path.dirname(data), "emulator.out"), "w")
        command = [sys.executable, os.path.join(TOP, "emulator", "emulator.py"), "--port", "0", "--data", data]
        if workers > 1:
            command += ["--workers", str(workers)]
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        port = None
        for _ in range(200):
            with open(self.out.name) as text:
                port = next((line[5:].strip() for line in text if line.startswith("PORT=")), None)
            if port:
                break
            time.sleep(0.1)
        if not port:
            raise SystemExit("The emulator did not start")
        self.url = f"https://127.0.0.1:{port}"
        self.own_connections = 0
        self.ca = os.path.join(data, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=self.context))

    def control(self, method, path, body=None):
        # Each call opens a connection of its own, which `daemon_connections` leaves out.
        self.own_connections += 1
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + "/_control" + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with self.opener.open(request, timeout=60) as answer:
            return json.loads(answer.read() or b"null")

    def requests(self):
        """The requests the emulator received so far outside its control API (the daemon's)."""
        return self.control("GET", "/info")["requests"]

    def daemon_connections(self):
        """The connections the emulator accepted so far that were not this script's own."""
        return self.control("GET", "/info")["connections"] - self.own_connections

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.out.close()


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def peak_memory_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(parent):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(name))
            except OSError:
                pass
    return found


def stop_daemon(process, out):
    """Ends a daemon started in the foreground, killed when it does not end within a minute."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    out.close()


class Daemon:
    """The supervisor in the foreground and its working daemon, the child that does the jobs."""

    def __init__(self, program, config, output):
        self.out = open(output, "a")
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.process = subprocess.Popen([program, "-l", "-c", config], stdout=self.out, stderr=subprocess.STDOUT,
                                        env=env)
        self.worker = None
        for _ in range(300):
            found = children(self.process.pid)
            if found:
                self.worker = found[0]
                break
            time.sleep(0.1)
        if self.worker is None:
            raise SystemExit("The working daemon did not start")

    def stop(self):
        stop_daemon(self.process, self.out)


def job_reports(emulator, device_id, job_name):
    return [r for r in emulator.control("GET", f"/devices/{device_id}/reports")
            if r["kind"] == "job" and r["doc"].get("jobName") == job_name]


def process_tree_cpu(pid):
    """CPU seconds of a process and of its children (the emulator's worker processes)."""
    return cpu_seconds(pid) + sum(cpu_seconds(child) for child in children(pid))


def run_phase(emulator, device_id, daemon, job_name, finished_before, start, limit):
    """Waits for the job's next Finished report; times it from its Started report (or `start`)."""
    began = None
    deadline = time.monotonic() + limit
    emulator_cpu = process_tree_cpu(emulator.process.pid)
    connections = emulator.daemon_connections()
    requests = emulator.requests()
    previous_look = start
    while time.monotonic() < deadline:
        look = time.monotonic()
        reports = job_reports(emulator, device_id, job_name)
        statuses = [r["doc"].get("status") for r in reports]
        started = statuses.count("Started") + statuses.count("Restarted") > finished_before
        if statuses.count("Finished") > finished_before:
            # A job that starts and ends between two looks started after the earlier one: timing it
            # from this look would give it no time at all.
            if began is None and started:
                began = previous_look
            ended = time.monotonic()
            last = [r["doc"] for r in reports if r["doc"].get("status") == "Finished"][-1]
            return {"seconds": ended - (began or start), "report": last,
                    "peak_kb": peak_memory_kb(daemon.worker), "daemon_cpu": cpu_seconds(daemon.worker),
                    "emulator_cpu": process_tree_cpu(emulator.process.pid) - emulator_cpu,
                    "connections": emulator.daemon_connections() - connections,
                    "requests": emulator.requests() - requests}
        if began is None and started:
            began = look
        previous_look = look
        time.sleep(0.1)
    raise SystemExit(f"The job {job_name} did not finish within {limit} seconds")


def wait_for_device(emulator, host):
    for _ in range(600):
        for device in emulator.control("GET", f"/accounts/{USER}/devices"):
            if device["deviceName"] == host:
                return device["deviceId"]
        time.sleep(0.1)
    raise SystemExit("The daemon did not register its device")


def write_settings(home, emulator, tree, host):
    for folder in ("config", "tmp", "log", "var"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    settings = {"ServiceRestUrl": emulator.url, "ServiceWebUrl": emulator.url, "S3Endpoint": emulator.url,
                "SslCaFile": emulator.ca, "UserName": USER, "Password": PASSWORD,
                "TmpDir": os.path.join(home, "tmp"), "LogDir": os.path.join(home, "log"),
                "VarDir": os.path.join(home, "var"), "StatusFile": os.path.join(home, "var", "status"),
                "ForceHostname": host, "CreateLogSymlink": "no", "Singleton": "no", "FallbackDns": "no",
                "FallbackDnsServers": "127.0.0.1", "Autoupgrade": "no", "DeviceActionsCheckInterval": "1",
                "DefaultJobDirs": tree, "DefaultJobNames": JOB_NAME, "DefaultJobDirsEnabled": "yes",
                "DefaultJobSchedule": "Daily", "DefaultJobStartIfNotFinished": "yes",
                "SyncDefaultJobEnabled": "no"}
    config = os.path.join(home, "config")
    path = os.path.join(config, "quovane.config")
    with open(path, "w") as out:
        out.writelines(f"{key} {value}\n" for key, value in settings.items())
    os.chmod(path, 0o600)
    return config


def compare_trees(left, right):
    """Byte and modification-time differences between two trees (files only)."""
    differences = []
    for folder, _, names in os.walk(left):
        for name in names:
            a = os.path.join(folder, name)
            b = os.path.join(right, os.path.relpath(a, left))
            if not os.path.isfile(b):
                differences.append(f"missing {b}")
                continue
            if int(os.stat(a).st_mtime) != int(os.stat(b).st_mtime):
                differences.append(f"time of {b}")
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() != fb.read():
                    differences.append(f"content of {b}")
    return differences


def make_small_tree(root, count):
    """`count` files of 4 KiB of fresh random bytes (nothing the store holds already)."""
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, f"small{i:05d}.dat"), "wb") as out:
            out.write(os.urandom(4096))
    return count, count * 4096


def make_large_tree(root, count):
    """`count` files of 100 bytes in folders of 1,000, made once: a marker file says it is complete."""
    marker = os.path.join(os.path.dirname(root), f"tree-complete-{count}")
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    for i in range(count):
        folder = os.path.join(root, f"d{i // 1000:04d}")
        if i % 1000 == 0:
            os.makedirs(folder)
            print(f"\r{i} of {count} files", end="", flush=True)
        with open(os.path.join(folder, f"f{i:07d}.txt"), "wb") as out:
            out.write(b"%099d\n" % i)
    with open(marker, "w"):
        pass
    print(f"\r{count} files made", flush=True)


def backup_phase(program, emulator, home, tree, host, limit):
    """A new installation's first backup of `tree` by its default job, from the daemon's start."""
    config = write_settings(home, emulator, tree, host)
    start = time.monotonic()
    daemon = Daemon(program, config, os.path.join(home, "daemon.out"))
    try:
        device_id = wait_for_device(emulator, host)
        return device_id, config, run_phase(emulator, device_id, daemon, JOB_NAME, 0, start, limit)
    finally:
        daemon.stop()


def rescan_phase(program, emulator, config, home, device_id, finished_before, limit):
    """A manual start of the job, which finds nothing changed."""
    daemon = Daemon(program, config, os.path.join(home, "daemon.out"))
    try:
        job_id = job_reports(emulator, device_id, JOB_NAME)[-1]["job"]
        start = time.monotonic()
        emulator.control("POST", f"/devices/{device_id}/actions", {"actionType": 1, "message": job_id})
        return run_phase(emulator, device_id, daemon, JOB_NAME, finished_before, start, limit)
    finally:
        daemon.stop()


def print_rows(rows):
    print(f"\n{'phase':<14}{'seconds':>9}{'MB/s':>8}{'files/s':>9}{'peak MB':>9}{'daemon cpu':>11}"
          f"{'emu cpu':>9}{'emu share':>10}{'req/file':>9}{'transferred':>12}{'connections':>12}"
          f"{'emu of cpu':>11}")
    for name, files, size, row in rows:
        seconds = max(row["seconds"], 1e-6)
        print(f"{name:<14}{seconds:9.2f}{size / MB / seconds:8.1f}{files / seconds:9.0f}"
              f"{row['peak_kb'] / 1024:9.1f}{row['daemon_cpu']:11.1f}{row['emulator_cpu']:9.1f}"
              f"{100 * row['emulator_cpu'] / seconds:9.0f}%{row['requests'] / max(files, 1):9.2f}"
              f"{row['report'].get('transferred', 0):12}{row['connections']:12}"
              f"{100 * row['emulator_cpu'] / max(row['emulator_cpu'] + row['daemon_cpu'], 1e-6):10.0f}%")
    print("(daemon cpu: the working daemon's total since its start, which is the phase's start; emu cpu: the "
          "emulator's, all its workers, during the phase; emu share: emu cpu over the phase's seconds (100% is one "
          "core busy); req/file: requests the daemon sent to the service and the store per file of the tree; "
          "connections: those the daemon opened; emu of cpu: the emulator's part of the CPU the daemon and the emulator "
          "spent together)")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


def large_tree(args, program):
    """The unchanged rescan of a tree of many small files; the tree, the emulator's data and the daemon's home
    stay in the folder, so only the first run makes the tree and backs it up."""
    work = os.path.realpath(args.large)
    tree, home = os.path.join(work, "tree"), os.path.join(work, "home")
    make_large_tree(tree, args.large_files)
    emulator = Emulator(os.path.join(work, "cloud"), args.workers)
    rows = []
    try:
        done = os.path.join(work, "backed-up")
        if not os.path.exists(done):
            emulator.control("POST", "/accounts", {"email": USER, "password": PASSWORD})
            print("First backup of the large tree (once) ...", flush=True)
            device_id, config, row = backup_phase(program, emulator, home, tree, HOST, args.limit)
            rows.append(("first backup", args.large_files, args.large_files * 100, row))
            with open(done, "w") as out:
                out.write(str(device_id))
        with open(done) as text:
            device_id = int(text.read())
        config = write_settings(home, emulator, tree, HOST)
        finished = len([r for r in job_reports(emulator, device_id, JOB_NAME) if r["doc"].get("status") == "Finished"])
        rows.append(("unchanged", args.large_files, args.large_files * 100,
                     rescan_phase(program, emulator, config, home, device_id, finished, args.limit)))
        print_rows(rows)
        return 0
    finally:
        emulator.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "release"), help="build folder")
    parser.add_argument("--dir", default=os.path.join(TOP, "build", "bench-backup"), help="work folder")
    parser.add_argument("--mb", type=int, default=400, help="MB of the 3,000-file part")
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--small", type=int, default=2000, help="4 KiB files in the small folder")
    parser.add_argument("--workers", "--emulator-workers", type=int, default=4, dest="workers",
                        help="emulator worker processes (doubling them should change no phase's time by 10%%)")
    parser.add_argument("--only-small", action="store_true", help="run the small-file phase alone")
    parser.add_argument("--limit", type=int, default=3600, help="seconds to wait for each phase")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--large", metavar="DIR", help="large-tree mode: the unchanged rescan of a tree made once in "
                                                       "DIR (not below /tmp), kept there with the backup's state")
    parser.add_argument("--large-files", type=int, default=1_000_000, help="files of the large tree")
    args = parser.parse_args()
    program = os.path.join(args.build, "src", "quovane")
    if not os.access(program, os.X_OK):
        raise SystemExit(f"No program at {program}")
    for folder in (args.dir, args.large):
        if folder and (os.path.realpath(folder) + "/").startswith("/tmp/"):
            raise SystemExit("The work folder must not be below /tmp: backups leave /tmp out")
    if args.large:
        return large_tree(args, program)
    work = os.path.realpath(args.dir)
    shutil.rmtree(work, ignore_errors=True)
    tree, restored, home = (os.path.join(work, name) for name in ("tree", "restored", "home"))
    small_tree, small_home = os.path.join(work, "small-only"), os.path.join(work, "home-small")
    os.makedirs(tree)
    os.makedirs(restored)
    small_files, small_total = make_small_tree(small_tree, args.small)
    if not args.only_small:
        print(f"Making the tree in {tree} ...", flush=True)
        files, total = make_tree(tree, args.mb, args.files, args.small)
        print(f"{files} files, {total / MB:.1f} MB; alone: {small_files} files of 4 KiB", flush=True)

    emulator = Emulator(os.path.join(work, "cloud"), args.workers)
    rows = []
    try:
        emulator.control("POST", "/accounts", {"email": USER, "password": PASSWORD})
        if args.only_small:
            _, _, row = backup_phase(program, emulator, small_home, small_tree, HOST + "-small", args.limit)
            print_rows([("small files", small_files, small_total, row)])
            return 0
        device_id, config, row = backup_phase(program, emulator, home, tree, HOST, args.limit)
        rows.append(("first backup", files, total, row))
        rows.append(("unchanged", files, total, rescan_phase(program, emulator, config, home, device_id, 1, args.limit)))

        daemon = Daemon(program, config, os.path.join(home, "daemon.out"))
        try:
            cloud_path = emulator.control("GET", f"/objects/{device_id}")["path"] + tree
            restore = {"id": RESTORE_ID, "name": "Bench restore", "enabled": True, "schedule": 7,
                       "dtStart": "2020-01-01T00:00:00Z", "iDirection": 2, "overwriteDirective": 1,
                       "strTargetPath": restored, "drs": [{"verb": 1, "predicate": 5, "path": cloud_path}]}
            start = time.monotonic()
            emulator.control("POST", f"/devices/{device_id}/device-configuration", {"drss": [restore]})
            emulator.control("POST", f"/devices/{device_id}/actions", {"actionType": 80, "message": ""})
            rows.append(("restore", files, total,
                         run_phase(emulator, device_id, daemon, "Bench restore", 0, start, args.limit)))
        finally:
            daemon.stop()

        _, _, row = backup_phase(program, emulator, small_home, small_tree, HOST + "-small", args.limit)
        rows.append(("small files", small_files, small_total, row))

        differences = compare_trees(tree, os.path.join(restored, os.path.basename(tree)))
        print_rows(rows)
        print("\nThe restored tree is the same as the original" if not differences else
              f"\n{len(differences)} differences, first: {differences[:5]}")
        return 1 if differences else 0
    finally:
        emulator.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
