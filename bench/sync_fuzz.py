#!/usr/bin/env python3
"""Runs the sync folder's convergence fuzz for many seeds, as the suite runs its fixed ones: real
daemons on one emulator account, a seeded random sequence of changes, then quiet; each run passes
when every device and the cloud agree, no cloud folder holds two active objects of one name, nothing
written is lost, and a device started afterwards agrees too.

    bench/sync_fuzz.py [--build build/test] [--seeds 1-20] [--length 24] [--devices 3]
                       [--calm | --crowded] [--moves | --no-moves] [--jobs 2] [--out DIR]

--seeds takes a range (1-20), a list (3,7,11) or both (1-5,9). Each run's output goes to
DIR/seed-N.log (build/sync-fuzz by default); a failing run's log names its operations, each
device's folder, the cloud's and the end of each device's log. The summary gives how many passed.
Each run has a network of its own with only 127.0.0.1 in it (unshare -n; pass --no-isolate where
that is not allowed: the test points every endpoint at the emulator anyway)."""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE = "sync_convergence/seed_from_environment"


def seeds_of(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def command(args):
    program = os.path.join(os.path.abspath(args.build), "tests", "test_integration_sync_devices")
    run = [program, "--log_level=message", f"--run_test={CASE}"]
    if not args.isolate:
        return run
    quoted = " ".join(f"'{word}'" for word in run)
    return ["unshare", "-n", "sh", "-c", f"ip link set lo up && exec {quoted}"]


def run_seed(args, seed):
    env = dict(os.environ, QV_FUZZ_SEED=str(seed), QV_FUZZ_LENGTH=str(args.length),
               QV_FUZZ_DEVICES=str(args.devices), QV_FUZZ_CROWDED="1" if args.crowded else "0",
               QV_FUZZ_MOVES="1" if args.moves else "0")
    work = os.path.join(args.out, f"seed-{seed}")
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    with open(os.path.join(args.out, f"seed-{seed}.log"), "w") as log:
        code = subprocess.call(command(args), cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    return seed, code, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "test"))
    parser.add_argument("--seeds", default="1-20")
    parser.add_argument("--length", type=int, default=24)
    parser.add_argument("--devices", type=int, default=3, choices=(2, 3, 4))
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--crowded", dest="crowded", action="store_true", default=True)
    mode.add_argument("--calm", dest="crowded", action="store_false")
    moves = parser.add_mutually_exclusive_group()
    moves.add_argument("--moves", dest="moves", action="store_true", default=True)
    moves.add_argument("--no-moves", dest="moves", action="store_false")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(TOP, "build", "sync-fuzz"))
    parser.add_argument("--no-isolate", dest="isolate", action="store_false")
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    plan = (f"length {args.length}, {args.devices} devices, {'crowded' if args.crowded else 'calm'}, "
            f"{'with' if args.moves else 'without'} moves")
    print(f"sync fuzz: {plan}; logs in {args.out}", flush=True)
    failed = []
    seeds = seeds_of(args.seeds)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for seed, code, seconds in pool.map(lambda s: run_seed(args, s), seeds):
            print(f"seed {seed}: {'passed' if code == 0 else f'FAILED ({code})'} in {seconds:.0f} s", flush=True)
            if code != 0:
                failed.append(seed)
    print(f"{len(seeds) - len(failed)} of {len(seeds)} seeds passed ({plan})"
          + (f"; failed: {', '.join(map(str, failed))}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
