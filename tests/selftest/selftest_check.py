#!/usr/bin/env python3
"""Runs the program's built-in self-test suite (`quovane cli unittest`) as a user would, and checks
what the suite promises around its cases: the registered tree, a passing full run whose resolver
cases ask a DNS stub on loopback, the disabled negative suite, the fallback work folder, that planted
folders and links are never used, and that a run leaves nothing behind.

Usage: selftest_check.py PROGRAM [--as-user USER]
With --as-user (only as root) the program runs through setpriv as that user, from a copy in a folder
that user can reach."""
import argparse
import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77
HOST = "rest.quovane.com"

# The registry: (suite or None for the master suite, cases), in registration order.
TREE = [
    (None, ["aws_sdk_adaptor_InitTest", "BackgroundTaskDAOTest", "BackupSetIncludeExtensionsTest",
            "BackupSetExcludeExtensionsTest", "BackupConfigurationIsConfigChangedTest"]),
    ("detectBackupDirsTest", ["detectBackupDirs_Base", "detectBackupDirs_IgnoredAlias",
                              "detectBackupDirs_BrowsableOnly", "detectBackupDirs_IgnoredDirs",
                              "detectBackupDirs_IgnoredDirs_SpaceInPathList", "detectBackupDirs_Synology",
                              "detectBackupDirs_Synology2", "detectBackupDirs_Synology3",
                              "detectBackupDirs_notExistenteConfig", "parseDefaultJobDirsEnabled",
                              "parseDefaultJobDirsDisabled"]),
    (None, ["windowsStub", "CollationTest", "IsChildTest", "AES_String", "DES_String", "PersonalKeyEncryption",
            "DAOServiceTest", "DeviceSetIncludeExtensionsTest", "QFSDAOCompileSQLTest", "shouldIgnoreFileTest",
            "createLocalVersionFileNameTest", "TrunkPathBasedReplaceRegExTest", "FormatTrunkpathTest",
            "efswCreateAndFreeWathesTest", "efswCreateManyWathesTest", "efswWatchDirWithNoPerrmissionsTest",
            "efswCreateManyFilesSimultaneoulslyTest", "efswLongFileNameWatcherTest"]),
    ("negativeTest", ["Fail", "Exception"]),
    (None, ["FallbackResolverPositiveTest", "FallbackResolverNegativeTest", "HashInterfaceTest0", "CryptoTest",
            "LzmaFilterTest", "ComplexFilterTest", "jsonDumpNonUtf8Test", "FileRequestHandlerGetFromFileTest"]),
    ("LoggerTest", ["LoggerTest"]),
    (None, ["MiscDAOTest", "MultiThreadOpenSSLTest", "PasswordDeriveBytesTest0", "fnPatternsMatchRegExTest",
            "wildtestTest", "pathsMatchRegExTest", "RestoreDAOCompileSQLTest", "SQLiteHelperTest", "SQLiteTest",
            "SettingsManagerTestRunArgsString"]),
    ("SettingsManagerTest", ["SettingsManagerTest_String_CI", "SettingsManagerTest_Quoting",
                             "SettingsManagerTest_Quoting_No_Config_File", "SettingsManagerTest_Bool",
                             "SettingsManagerTest_Reload", "SettingsManagerTest_Save"]),
    (None, ["stacktraceTest", "StartArgsHolderTest", "nextDailyStartTest", "nextWeeklyStartTest",
            "nextMonthlyStartTest", "fromIsoStringTest", "random_time_t", "chronoFromJsonStringTest", "UUIDgetLong",
            "parseKeyValueTest", "settingAsBool0", "settingAsBool1", "settingAsBool2", "prepareDirRelative",
            "prepareDirAbsolute", "fileToString_stringTofile", "fileToString_stringTofileRewrite",
            "fileToStringNofile", "fileToStringNewDir", "humanReadableSizeTest", "hasParentOrEqualsTest",
            "fileSizeTest", "remove_allTest", "functionNameFromContractTest", "humanReadableSpeedTest", "fmtTest",
            "fmtTimePointTest"]),
]

failures = []


def check(condition, what, detail=""):
    print(("ok:     " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            print(detail[-6000:], flush=True)


class DnsStub:
    """Answers A queries on 127.0.0.1 for HOST with 127.0.0.1 and every other name with NXDOMAIN."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.names = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(2048)
            if len(data) < 12:
                continue
            labels, pos = [], 12
            while pos < len(data) and data[pos] != 0:
                labels.append(data[pos + 1:pos + 1 + data[pos]].decode("ascii", "replace"))
                pos += 1 + data[pos]
            question = data[12:pos + 5]
            name = ".".join(labels)
            self.names.append(name)
            known = name.lower() == HOST
            flags = 0x8180 if known else 0x8183
            reply = data[:2] + struct.pack(">HHHHH", flags, 1, 1 if known else 0, 0, 0) + question
            if known:
                reply += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            self.sock.sendto(reply, peer)


def snapshot(root):
    """Every entry below root with its type, mode, size and modification time."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entries[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


def parse_tree(listing):
    """The --list_content output (the master suite's children at no indent, a suite's cases four
    blanks in) as [(suite or None, [cases])], and the set of disabled units."""
    groups, disabled = [], set()
    lines = [l for l in listing.splitlines() if re.match(r"^( {4})?\w+\*?\s*$", l)]
    for index, line in enumerate(lines):
        name = line.strip().rstrip("*").strip()
        if not line.rstrip().endswith("*"):
            disabled.add(name)
        nested = line.startswith("    ")
        is_suite = not nested and index + 1 < len(lines) and lines[index + 1].startswith("    ")
        if nested:
            groups[-1][1].append(name)
        elif is_suite:
            groups.append((name, []))
        elif groups and groups[-1][0] is None:
            groups[-1][1].append(name)
        else:
            groups.append((None, [name]))
    return groups, disabled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--as-user")
    parser.add_argument("--break-lzma", help="a library that, preloaded, breaks the LZMA component")
    args = parser.parse_args()

    prefix = []
    user = None
    if args.as_user:
        if os.geteuid() != 0:
            print("an unprivileged run needs root to switch users; this run already is one")
            return SKIP
        user = pwd.getpwnam(args.as_user)
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]

    base = tempfile.mkdtemp(prefix="qv-selftest-")
    try:
        os.chmod(base, 0o755)
        program = os.path.abspath(args.program)
        # A program built with shared libraries finds them in ../lib: every copy below takes them along.
        libs = os.path.join(os.path.dirname(program), os.pardir, "lib")
        if os.path.isdir(libs):
            shutil.copytree(libs, os.path.join(base, "lib"))
        if user:
            # The build tree may lie in a folder the user cannot enter.
            os.makedirs(os.path.join(base, "bin"))
            program = os.path.join(base, "bin", "quovane")
            shutil.copy2(args.program, program)
            os.chmod(program, 0o755)
        tmp, home, cwd, victim = (os.path.join(base, n) for n in ("tmp", "home", "cwd", "victim"))
        for folder in (tmp, home, cwd, victim):
            os.makedirs(folder)
            os.chmod(folder, 0o700)
            if user:
                os.chown(folder, user.pw_uid, user.pw_gid)
        with open(os.path.join(victim, "keep"), "w") as f:
            f.write("must stay")
        # Work folders planted in advance: the old fixed name as a folder and as a link.
        os.makedirs(os.path.join(tmp, "UT"))
        with open(os.path.join(tmp, "UT", "planted"), "w") as f:
            f.write("planted")
        os.symlink(victim, os.path.join(tmp, "UT.link"))
        os.symlink(victim, os.path.join(cwd, "UT"))

        dns = DnsStub()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": tmp, "LANG": "C.UTF-8",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}

        def run(words, tmpdir=tmp, folder=cwd, run_args=()):
            command = prefix + [program, *run_args, "cli", "unittest", *words]
            e = dict(env, TMPDIR=tmpdir)
            p = subprocess.run(command, cwd=folder, env=e, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=900)
            return p.returncode, p.stdout.decode("utf-8", "replace")

        # The registered tree.
        code, out = run(["--list_content"])
        groups, disabled = parse_tree(out)
        check(code == 0, "the listing ends with 0", out)
        # The framework's plain listing leaves the root out; its graph form names it.
        dot_code, dot = run(["--list_content=DOT"])
        check(dot_code == 0 and re.search(r'label\s*=\s*"MasterTest', dot) is not None,
              "the tree's root is the master suite MasterTest", dot[:1000])
        check(groups == [(s, c) for s, c in TREE], "the listing shows every suite and case in registration order",
              out)
        check(disabled == {"negativeTest", "Fail", "Exception"}, "only the negative suite is disabled",
              str(disabled))
        direct = sum(len(c) for s, c in groups if s is None)
        counts = [len(c) for s, c in groups if s]
        check(direct == 68 and counts == [11, 2, 1, 6], "68 cases under the master suite, suites of 11, 2, 1 and 6",
              f"{direct} {counts}")

        before = {n: snapshot(os.path.join(base, n)) for n in ("tmp", "home", "cwd", "victim")}

        # A full run, offline: the resolver cases ask the stub.
        code, out = run(["--report_level=short"], run_args=[f"FallbackDnsServers=127.0.0.1:{dns.port}"])
        check(code == 0, "a full run passes", out)
        check(re.search(r'Temporary path: "' + re.escape(tmp) + r'/UT\.\w{6}" free space: ', out) is not None,
              "the work folder is a fresh one below the temporary folder", out[:2000])
        check(HOST in dns.names and HOST + "1" in dns.names, "the resolver cases asked the stub on loopback",
              str(dns.names))
        check("86 test cases" in out or "86 test case" in out, "a full run runs 86 cases", out[-3000:])
        check("not built yet" not in out, "every case of the full run checks its component", out[-3000:])
        after = {n: snapshot(os.path.join(base, n)) for n in ("tmp", "home", "cwd", "victim")}
        for name in before:
            check(before[name] == after[name], f"the run changed nothing in {name}",
                  f"{sorted(set(after[name].items()) ^ set(before[name].items()))}")

        # Offline (no resolver answers), the resolver cases say they are skipped and the run passes.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        try:
            code, out = run(["--run_test=FallbackResolverPositiveTest,FallbackResolverNegativeTest"],
                            run_args=[f"FallbackDnsServers=127.0.0.1:{silent.getsockname()[1]}"])
        finally:
            silent.close()
        check(code == 0, "the resolver cases pass a run where no resolver answers", out)
        skipped = re.findall(r"(FallbackResolver\w+Test): skipped, no DNS server answered", out)
        check(sorted(skipped) == ["FallbackResolverNegativeTest", "FallbackResolverPositiveTest"],
              "both resolver cases say they are skipped when no resolver answers", out)

        # A program whose LZMA component drops a byte fails the LZMA case, and only with the damage.
        if args.break_lzma:
            code, out = run(["--run_test=LzmaFilterTest"])
            check(code == 0, "the LZMA case passes on the whole program", out)
            saved = dict(env)
            env["LD_PRELOAD"] = os.path.abspath(args.break_lzma)
            # The preloaded library comes before the sanitizer's runtime in the load order.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env["ASAN_OPTIONS"], "verify_asan_link_order=0"]))
            code, out = run(["--run_test=LzmaFilterTest"])
            env.clear()
            env.update(saved)
            check(code != 0 and "1 failure is detected" in out and "LzmaFilterTest" in out,
                  "the LZMA case fails when the component drops a byte", out)

        # The negative suite runs only when named, and fails with its two checks.
        code, out = run(["--run_test=negativeTest"])
        errors = re.findall(r'error: in "negativeTest/(\w+)"', out)
        check(code != 0, "the negative suite ends the run with a failure code", out)
        check(sorted(errors) == ["Exception", "Fail"], "the negative suite fails exactly its two checks", out)
        check("2 failures are detected" in out, "the report counts two failures", out)

        # Without a usable temporary folder the work folder goes below the starting folder.
        code, out = run(["--run_test=UUIDgetLong"], tmpdir="/nonexistent")
        check(code == 0 and re.search(r'Temporary path: "' + re.escape(cwd) + r'/UT\.\w{6}"', out) is not None,
              "TMPDIR=/nonexistent uses the starting folder", out)
        code, out = run(["--run_test=UUIDgetLong"], tmpdir="/proc")
        check(code == 0 and re.search(r'Temporary path: "' + re.escape(cwd) + r'/UT\.\w{6}"', out) is not None,
              "a temporary folder without the free space uses the starting folder", out)
        check(snapshot(cwd) == before["cwd"], "the fallback runs left nothing in the starting folder")

        # A locale the system lacks: the suite still runs (in the "C" locale).
        saved_lang = env["LANG"]
        env["LANG"] = "xx_XX.UTF-8"
        code, out = run(["--run_test=UUIDgetLong"])
        env["LANG"] = saved_lang
        check(code == 0 and "No errors detected" in out, "a missing locale does not stop the suite", out)

        # Neither usable: the four error lines and the result 1, and no case runs.
        code, out = run(["--run_test=UUIDgetLong"], tmpdir="/nonexistent", folder="/proc")
        lines = out.splitlines()
        check(code == 1 and len(lines) == 4 and lines[0].startswith("ERROR: Both directories")
              and "at least 200MB" in lines[3], "no usable folder gives the four error lines and 1", out)

        # Stack texts name the program's own functions without debug information or symbol table.
        stripped = os.path.join(base, "stripped")
        os.makedirs(stripped)
        os.chmod(stripped, 0o755)
        shutil.copy2(program, os.path.join(stripped, "quovane"))
        subprocess.run(["strip", os.path.join(stripped, "quovane")], check=True)
        os.chmod(os.path.join(stripped, "quovane"), 0o755)
        saved, program = program, os.path.join(stripped, "quovane")
        code, out = run(["--run_test=stacktraceTest", "--log_level=message"])
        program = saved
        check(code == 0 and "f1" in out, "a stripped program's stack text names f1", out)

        check(snapshot(tmp) == before["tmp"] and snapshot(victim) == before["victim"],
              "after all runs the temporary folder and the link's target are as planted")
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print(f"{len(failures)} failed checks" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
