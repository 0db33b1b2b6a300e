#!/usr/bin/env python3
"""Runs the sync folder's convergence fuzz for many seeds, as the suite runs its fixed ones: real
daemons on one emulator account, a seeded random sequence of what users do, with no wait until the
end; then quiet, the checks, every device restarted, the checks again. A run passes when every text
written is active on every device or kept in the cloud as a version or a deleted item, no text comes
back where it was deleted or moved from, every operation no other one touched holds, no cloud folder
holds two active objects of one name, no device's mirror holds two rows at one path, every device
holds the cloud's active tree, and a device started afterwards holds it too.

    bench/sync_fuzz.py [--build build/test] [--seeds 1-20] [--length 100] [--devices 3]
                       [--calm | --crowded] [--calm-share 30] [--moves | --no-moves] [--no-habits] [--no-restarts]
                       [--no-backup] [--script FILE] [--jobs 2] [--out DIR]

--seeds takes a range (1-20), a list (3,7,11) or both (1-5,9). Habits are saves that keep an older
time (cp -p, mv in from outside, touch -d) and a file against a folder of one name; restarts stop a
device in the middle and start it again; the backup job is a continuous one beside the first
device's sync folder, always with changes pending. --script makes the operations listed in the file
(one a line, as a failure lists them; "quiet" waits for the devices to agree) instead of drawn ones:
to shrink a failing seed, copy its operations and take lines away.

Each run's output goes to DIR/seed-N.log (build/sync-fuzz by default) and its daemons' homes and logs
stay in DIR/seed-N/; a failing run's output names its operations, what failed (LOST, BACK, MOVED BACK,
PLACE, TWICE, UNDONE, ONE NAME, BELOW ARCHIVED, MIRROR, DIFFERENT), each device's folder, the cloud's
objects and the end of each device's log; "doubtful:" lines name outcomes the sync model leaves open,
which do not fail the run. The summary gives each seed's result and what failed.
Each run has a network of its own with only 127.0.0.1 in it (unshare -n; pass --no-isolate where
that is not allowed: the test points every endpoint at the emulator anyway)."""
import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE = "sync_convergence/seed_from_environment"
FINDING = re.compile(r"^  (LOST|BACK|MOVED BACK|PLACE|TWICE|UNDONE|ONE NAME|BELOW ARCHIVED|MIRROR|DIFFERENT|NOT STARTED|"
                     r"ENDED)( after quiet| with every device stopped| after every device restarted)?[:]")


def seeds_of(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def command(args):
    program = os.path.join(os.path.abspath(args.build), "tests", "test_integration_sync_devices")
    run = [program, "--log_level=message", "--color_output=no", f"--run_test={CASE}"]
    if not args.isolate:
        return run
    quoted = " ".join(f"'{word}'" for word in run)
    return ["unshare", "-n", "sh", "-c", f"ip link set lo up && exec {quoted}"]


def flag(value):
    return "1" if value else "0"


def run_seed(args, seed):
    work = os.path.join(args.out, f"seed-{seed}")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, QV_FUZZ_SEED=str(seed), QV_FUZZ_LENGTH=str(args.length),
               QV_FUZZ_DEVICES=str(args.devices), QV_FUZZ_CROWDED=flag(args.crowded),
               QV_FUZZ_CALM_SHARE=str(args.calm_share),
               QV_FUZZ_MOVES=flag(args.moves), QV_FUZZ_HABITS=flag(args.habits),
               QV_FUZZ_RESTARTS=flag(args.restarts), QV_FUZZ_BACKUP=flag(args.backup),
               QV_FUZZ_SCRIPT=os.path.abspath(args.script) if args.script else "",
               # The daemons' homes and logs stay with the seed's output, for a look at a failure.
               QV_KEEP_TEST_DATA="1", TMPDIR=work)
    started = time.monotonic()
    log_path = os.path.join(args.out, f"seed-{seed}.log")
    with open(log_path, "w") as log:
        code = subprocess.call(command(args), cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    return seed, code, time.monotonic() - started, findings(log_path)


def findings(log_path):
    """What failed, by kind: 'LOST after quiet' -> how many lines."""
    counts = collections.Counter()
    with open(log_path, errors="replace") as log:
        for line in log:
            match = FINDING.match(line)
            if match:
                counts["".join(part for part in match.groups() if part)] += 1
            elif line.startswith("doubtful: "):
                counts["doubtful"] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "test"))
    parser.add_argument("--seeds", default="1-20")
    parser.add_argument("--length", type=int, default=100)
    parser.add_argument("--devices", type=int, default=3, choices=(2, 3, 4))
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--crowded", dest="crowded", action="store_true", default=True)
    mode.add_argument("--calm", dest="crowded", action="store_false")
    moves = parser.add_mutually_exclusive_group()
    moves.add_argument("--moves", dest="moves", action="store_true", default=True)
    moves.add_argument("--no-moves", dest="moves", action="store_false")
    parser.add_argument("--calm-share", type=int, default=30, help="percent of calm stretches in a crowded run")
    parser.add_argument("--no-habits", dest="habits", action="store_false")
    parser.add_argument("--no-restarts", dest="restarts", action="store_false")
    parser.add_argument("--no-backup", dest="backup", action="store_false")
    parser.add_argument("--script")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(TOP, "build", "sync-fuzz"))
    parser.add_argument("--no-isolate", dest="isolate", action="store_false")
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    kinds = [name for name, on in (("habits", args.habits), ("restarts", args.restarts),
                                   ("backup beside", args.backup)) if on]
    pace = f"crowded ({args.calm_share} % calm)" if args.crowded else "calm"
    plan = (f"length {args.length}, {args.devices} devices, {pace}, "
            f"{'with' if args.moves else 'without'} moves" + "".join(f", {kind}" for kind in kinds)
            + (f", script {args.script}" if args.script else ""))
    print(f"sync fuzz: {plan}; output in {args.out}", flush=True)
    failed = []
    seeds = seeds_of(args.seeds)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for seed, code, seconds, found in pool.map(lambda s: run_seed(args, s), seeds):
            what = "; ".join(f"{kind} x{count}" for kind, count in sorted(found.items()))
            print(f"seed {seed}: {'passed' if code == 0 else f'FAILED ({code})'} in {seconds:.0f} s"
                  + (f": {what}" if what else ""), flush=True)
            if code != 0:
                failed.append(seed)
    print(f"{len(seeds) - len(failed)} of {len(seeds)} seeds passed ({plan})"
          + (f"; failed: {', '.join(map(str, failed))}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
