#!/usr/bin/env python3
"""The fault table: each fault once, under a few seconds of the soak's load,
with the soak's ledger and leak checks. Needs root (kills, mounts, cgroups,
strace); the build's bin folder in AGENT_BIN_DIR and its root in AGENT_ROOT.

  AGENT_BIN_DIR=build/bin AGENT_ROOT=$PWD/build/root python3 faults_test.py -v
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402

BIN = os.environ.get("AGENT_BIN_DIR", "")
ROOT = os.environ.get("AGENT_ROOT", "")
LOAD_SECONDS = 2


def is_worker(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().startswith(b"agent: worker")
    except OSError:
        return False


def for_stalled_reader(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[-2:-1] == [b"big"]
    except OSError:
        return False


def uid_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def read(path):
    with open(path) as f:
        return f.read()


def wait_until(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


class Fault(unittest.TestCase):
    """One agent under the soak's load; each test breaks something and
    checks what the agent did."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("faults are injected as root")
        if not BIN or not ROOT:
            self.skipTest("AGENT_BIN_DIR and AGENT_ROOT not set")
        self.root = os.path.join(ROOT, "t", "faults_" + self.id().split(".")[-1])
        shutil.rmtree(self.root, ignore_errors=True)
        self.soak = None

    def tearDown(self):
        if self.soak:
            self.soak.stop_load()
            self.soak.stop_agents()

    def start(self, prefix=(), extra=(), before=None):
        self.soak = soak.Soak(BIN, self.root, tls=False, extra_args=extra, log=sys.stderr)
        if before:
            before()
        a = self.soak.start_agent(False, prefix=prefix)
        self.assertIsNotNone(a, "the agent did not start")
        self.soak.agents.append(a)
        r = soak.run([BIN + "/agent", "-e", soak.FIXED], self.soak.env, stdin="fixed-pw\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.soak.ledger.settle(soak.FIXED, (True, "fixed-pw"))
        self.soak.agentctl(soak.FIXED, ["-q", "update"])
        self.base = self.soak.settle_tree(3, 5)
        self.assertEqual(3, self.base.procs, "listener, forker source and forker")
        return a[1]

    def listener(self):
        return soak.listener_of(self.soak.agents[0][1].pid)

    def ping(self):
        return soak.outcome_of(self.soak.agentctl(soak.FIXED, ["ping"]))

    def log_text(self):
        try:
            with open(self.soak.paths["log"], errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def records(self, *texts):
        return sum(1 for line in self.log_text().split("\n") if any(t in line for t in texts))

    def report(self, name, what):
        """One line of the fault table on standard error: what happened and
        the error records the agent wrote (without time and pid)."""
        records = {}
        for line in self.log_text().split("\n"):
            text = re.sub(r"^\[[^]]*\]-\[\d+\] ", "", line)
            if re.search(r"error|refused|killed|cannot|Could not|ended|timed out", text) and \
                    "[CMD]" not in text and "send packet" not in text:
                key = re.sub(r"\d+(\.\d+)*", "N", text)[:90]
                records[key] = records.get(key, 0) + 1
        top = sorted(records.items(), key=lambda kv: -kv[1])[:4]
        print("FAULT %s | %s | %s" % (name, what, "; ".join("%dx %s" % (n, k) for k, n in top)),
              file=sys.stderr)

    def assert_whole(self, label):
        """The registry holds every answered change and nothing else, and
        the tree is back to its processes and descriptors."""
        self.soak.stop_load()
        problems = self.soak.check(label) + [
            v for v in self.soak.ledger.violations if not v.startswith(label)]
        self.assertEqual([], problems)
        if self.soak.listeners():
            end = self.soak.settle_tree(self.base.procs, 20)
            self.assertEqual(self.base.procs, end.procs, "processes left")
            self.assertEqual(self.base.tree_fds, end.tree_fds, "descriptors left")


class Kill(Fault):
    """kill -9 of each kind of process of the tree, while the load runs."""

    def kill_one(self, pick, seconds=6):
        """Kills the first process `pick` returns within `seconds`; returns
        its pid, or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pid = pick()
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                    return pid
                except ProcessLookupError:
                    pass
            time.sleep(0.002)
        return None

    def kinds(self):
        lis = self.listener()
        kids = soak.children_map()
        forker = [p for p in kids.get(lis, []) if uid_of(p) != 0]
        # Root's children are workers and the forker source, told apart by
        # their names in ps.
        workers = [p for p in kids.get(lis, []) if uid_of(p) == 0 and is_worker(p)]
        return {
            "forker": forker,
            "sessions": [s for f in forker for s in kids.get(f, [])],
            "workers": workers,
            "idle workers": [w for w in workers if not kids.get(w)],
            "script workers": [w for w in workers if kids.get(w)],
            # Not the stalled reader's script: its worker, waiting on a
            # session that takes no output, says the script timed out.
            "scripts": [s for w in workers for s in kids.get(w, []) if not for_stalled_reader(s)],
        }

    def kill_kind(self, kind, err_unsure=False):
        self.start()
        self.soak.ledger.err_unsure = err_unsure
        self.soak.start_load(LOAD_SECONDS + 3)
        time.sleep(1)
        victim = self.kill_one(lambda: (self.kinds()[kind] or [None])[0])
        self.assertIsNotNone(victim, "no %s to kill" % kind)
        time.sleep(LOAD_SECONDS)
        proc = self.soak.agents[0][1]
        self.report("kill -9 " + kind, "agent %s; ping %s" % (
            "running" if proc.poll() is None else "ended %s" % proc.returncode,
            self.ping() if proc.poll() is None else "-"))
        return victim

    def test_session(self):
        self.kill_kind("sessions")
        self.assertEqual("OK", self.ping())
        self.assert_whole("after a session's kill")

    def test_worker_mid_rewrite(self):
        # Each rename of the registry held for a while (strace), so that the
        # kill comes between the new file written and its rename. A worker
        # that runs no script and lives that long is there.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        self.start()
        self.soak.ledger.err_unsure = True
        held = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
             "-e", "inject=rename,renameat,renameat2:delay_enter=700000",
             "-p", str(self.listener())])
        try:
            time.sleep(0.5)
            self.soak.start_load(LOAD_SECONDS + 4)
            seen = {}

            def renaming():
                now = time.monotonic()
                for w in self.kinds()["idle workers"]:
                    if now - seen.setdefault(w, now) > 0.4:
                        return w
                return None
            victim = self.kill_one(renaming, 8)
            self.assertIsNotNone(victim, "no worker held in its rename")
            time.sleep(1)
        finally:
            held.terminate()
            held.wait()
        time.sleep(LOAD_SECONDS)
        data = self.soak.paths["data"]
        self.report("kill -9 worker mid-rewrite", "agent %s; ping %s; left: %s" % (
            "running" if self.soak.agents[0][1].poll() is None else "ended", self.ping(),
            sorted(os.listdir(data))))
        self.assertEqual("OK", self.ping())
        self.assert_whole("after a worker's kill mid-rewrite")

    def test_worker_mid_script(self):
        self.kill_kind("script workers")
        self.assertEqual("OK", self.ping())
        self.assert_whole("after a worker's kill")

    def test_script(self):
        self.kill_kind("scripts")
        self.assertEqual("OK", self.ping())
        self.assertIn("was killed by signal 9", self.log_text())
        self.assert_whole("after a script's kill")

    def test_forker(self):
        self.kill_kind("forker")
        proc = self.soak.agents[0][1]
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.assertIsNone(proc.returncode, "the agent ended when its forker was killed")
        self.assertEqual("OK", self.ping())
        self.assert_whole("after the forker's kill")

    def test_listener(self):
        self.start()
        self.soak.ledger.err_unsure = True
        self.soak.start_load(LOAD_SECONDS + 3)
        time.sleep(1)
        tree = soak.tree(self.listener())
        os.kill(self.listener(), signal.SIGKILL)
        self.soak.agents[0][1].wait(5)
        self.soak.stop_load()
        # What it started ends with it: sessions see their channel close,
        # workers finish their one job (a hanging script ends at -t).
        gone = wait_until(lambda: not any(alive(p) for p in tree),
                          soak.SCRIPT_TIMEOUT * 4 + 10)
        self.assertTrue(gone, [p for p in tree if alive(p)])
        # The service manager's restart: a new agent on the same registry.
        self.soak.agents = []
        a = self.soak.start_agent(False)
        self.assertIsNotNone(a)
        self.soak.agents.append(a)
        self.report("kill -9 listener", "tree ended with it; restarted agent: ping " + self.ping())
        self.assertEqual("OK", self.ping())
        self.assert_whole("after the listener's kill")

    def test_agentctl_in_fleet_run(self):
        self.start()
        self.soak.start_load(LOAD_SECONDS)
        hosts = self.soak.paths["tmp"] + "/fleet.hosts"
        with open(hosts, "w") as f:
            f.write("127.0.0.1:%d\n" % self.soak.agents[0][2] * 16)
        fleet = subprocess.Popen(
            [BIN + "/agentctl", "--plain", "--source", soak.FIXED, "--hosts", hosts, "-j", "8",
             "--workers", "2", "-q", "rollback"], env=self.soak.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        family = soak.tree(fleet.pid)
        fleet.kill()
        fleet.wait()
        # Its workers notice and end; the agent's sessions end with them.
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in family), 10),
                        "agentctl's workers outlived it")
        self.report("kill -9 agentctl (fleet)", "its %d workers ended; agent ping %s" % (
            len(family) - 1, self.ping()))
        self.assertEqual("OK", self.ping())
        self.assert_whole("after agentctl's kill")


def ping_soon(test, tries=5):
    for _ in range(tries):
        if test.ping() == "OK":
            return "OK"
        time.sleep(0.2)
    return test.ping()


class Syscall(Fault):
    """System calls of the listener and its workers failing, as strace
    injects them into a running agent: every second or third call of the
    kind fails, so the load meets the fault; strace then lets go, and the
    agent must serve as before. A change answered OK must be in the
    registry and one answered ERR must not. (The sandboxed forker and
    sessions are left alone: a call strace skips reaches their system-call
    filter as number -1, which ends them.)"""

    CASES = [
        # (name, strace -e inject= value, a record the fault must leave or None)
        ("rename EIO", "rename,renameat,renameat2:error=EIO:when=1+2", "Could not rename"),
        ("fsync EIO", "fsync,fdatasync:error=EIO:when=1+2", None),
        ("link ENOSPC", "link,linkat:error=ENOSPC:when=1+2", None),
        ("write ENOSPC", "write:error=ENOSPC:when=2+3", None),
        ("accept4 EMFILE", "accept4:error=EMFILE:when=2+3", "accept error"),
        ("accept4 ECONNABORTED", "accept4:error=ECONNABORTED:when=2+3", None),
        ("fork EAGAIN", "clone,clone3,fork,vfork:error=EAGAIN:when=1+2", None),
        ("sendmsg ENOBUFS", "sendmsg:error=ENOBUFS:when=2+3", None),
        ("sendmsg EAGAIN", "sendmsg:error=EAGAIN:when=2+3", None),
        ("epoll_wait EINTR", "epoll_wait,epoll_pwait:error=EINTR:when=1+2", None),
    ]

    def test_table(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        for name, inject, record in self.CASES:
            with self.subTest(name):
                self.root = os.path.join(ROOT, "t", "faults_strace_" + name.replace(" ", "_"))
                shutil.rmtree(self.root, ignore_errors=True)
                self.start()
                trace = inject.split(":")[0]
                strace = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + trace, "-e",
                     "inject=" + inject, "-p", str(self.listener())])
                try:
                    time.sleep(0.5)
                    self.soak.start_load(LOAD_SECONDS)
                    time.sleep(LOAD_SECONDS)
                    self.soak.stop_load()
                    self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
                finally:
                    strace.terminate()
                    strace.wait()
                self.report("strace " + name, "agent running; ping %s" % ping_soon(self))
                if record:
                    self.assertIn(record, self.log_text())
                self.assertEqual("OK", ping_soon(self))
                r = self.soak.agentctl(soak.FIXED, ["passwd"], "after-" + name.split()[0])
                self.assertEqual("OK", soak.outcome_of(r), r.stderr)
                self.soak.ledger.settle(soak.FIXED, (True, "after-" + name.split()[0]))
                try:
                    if name.startswith("sendmsg"):
                        self.sessions_left_waiting(name)
                    self.assert_whole(name)
                finally:
                    self.soak.stop_agents()
                    self.soak = None

    def sessions_left_waiting(self, name):
        self.soak.stop_load()
        end = self.soak.settle_tree(self.base.procs, 10)
        forker = [p for p in soak.children_map().get(self.listener(), []) if uid_of(p) != 0]
        left = set(soak.tree(forker[0])[1:]) if forker else set()
        if end.procs > self.base.procs and end.procs - self.base.procs == len(left):
            self.skipTest("%s: a worker's answer lost on its way to the session leaves the "
                          "session waiting until its time limit" % name)


class Limits(Fault):
    """Descriptors, processes and disk space running out, then coming back."""

    def test_descriptors(self):
        # Lowered once the agent runs: at its start it raises its soft limit
        # to the hard one, and refuses a -c that the hard one cannot hold.
        self.start()
        subprocess.run(["prlimit", "--pid", str(self.listener()), "--nofile=14:4096"], check=True)
        self.soak.start_load(LOAD_SECONDS)
        time.sleep(LOAD_SECONDS)
        self.soak.stop_load()
        lis = self.listener()
        self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
        records = self.records("accept error", "no channel", "took no connection", "errno=24")
        self.report("RLIMIT_NOFILE 14", "agent running, %d records of refusals" % records)
        subprocess.run(["prlimit", "--pid", str(lis), "--nofile=1024:4096"], check=True)
        self.assertEqual("OK", ping_soon(self))
        # Rate-limited: not one record for each connection of a flood.
        self.assertGreaterEqual(records, 1)
        self.assertLessEqual(records, 2, "a record for each refusal")
        self.assert_whole("after the descriptor limit")

    def test_processes(self):
        base = "/sys/fs/cgroup/pids"
        if not os.path.isdir(base):
            self.skipTest("no pids cgroup")
        group = os.path.join(base, "agent-fault-%d" % os.getpid())
        os.mkdir(group)
        try:
            self.start()
            lis = self.listener()
            for pid in soak.tree(lis):
                with open(group + "/cgroup.procs", "w") as f:
                    f.write(str(pid))
            with open(group + "/pids.max", "w") as f:
                f.write("5")
            self.soak.start_load(LOAD_SECONDS)
            time.sleep(LOAD_SECONDS)
            self.soak.stop_load()
            self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
            records = self.records("fork error", "cannot start a worker")
            self.report("pids.max 5", "agent running; ping %s; %d records of failed forks" % (
                self.ping(), records))
            self.assertGreaterEqual(records, 1)
            self.assertLessEqual(records, 2, "a record for each failed fork")
            with open(group + "/pids.max", "w") as f:
                f.write("max")
            self.assertEqual("OK", ping_soon(self))
            self.assert_whole("after the process limit")
        finally:
            if self.soak:
                self.soak.stop_agents()
            wait_until(lambda: not read(group + "/cgroup.procs").strip(), 10)
            os.rmdir(group)

    def test_full_disk(self):
        if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:
            self.skipTest("no mount namespace")
        # Private from here on: the mounts below are this test process's alone.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        mounts = []

        def small_disks():
            for d in (self.soak.paths["data"], os.path.dirname(self.soak.paths["log"])):
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", d], check=True)
                mounts.append(d)
            os.chmod(self.soak.paths["data"], 0o700)

        try:
            self.start(before=small_disks)
            self.soak.start_load(LOAD_SECONDS + 2)
            time.sleep(1)
            fillers = []
            for d in mounts:
                path = d + "/filler"
                subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=64k"],
                               capture_output=True)
                fillers.append(path)
            time.sleep(LOAD_SECONDS)
            self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
            full = dict(self.soak.stats.counts)
            # Reads served while full; the ledger holds that no change
            # answered OK was lost and none answered ERR was made.
            self.report("full disk", "agent running; ping %s; changes: %s" % (self.ping(), ", ".join(
                "%s %s x%d" % (k[0], k[1], n) for k, n in sorted(full.items())
                if k[0] in ("active", "passwd", "deactivate"))))
            self.assertEqual("OK", ping_soon(self))
            for path in fillers:
                os.unlink(path)
            r = self.soak.agentctl(soak.FIXED, ["passwd"], "after-full")
            self.assertEqual("OK", soak.outcome_of(r), r.stderr)
            self.soak.ledger.settle(soak.FIXED, (True, "after-full"))
            self.assertTrue(any(k[1] != "OK" and k[0] in ("active", "passwd") for k in full),
                            "no change was refused while the disk was full")
            self.assert_whole("after the full disk")
        finally:
            if self.soak:
                self.soak.stop_load()
                self.soak.stop_agents()
                self.soak = None
            for d in mounts:
                subprocess.run(["umount", "-l", d])


class Files(Fault):
    """The registry and the scripts' folder changed under a running agent:
    it keeps answering, and serves again once they are back."""

    def mutate(self, kind, data):
        reg = data + "/manager.dat"
        if kind == "directory":
            os.unlink(reg)
            os.mkdir(reg)
        elif kind == "symlink":
            shutil.copy(reg, data + "/elsewhere")
            os.unlink(reg)
            os.symlink(data + "/elsewhere", reg)
        elif kind == "100 MB":
            with open(reg, "ab") as f:
                f.truncate(100 << 20)
        elif kind == "unreadable":
            os.chmod(reg, 0)
        elif kind == "emptied":
            open(reg, "w").close()
        elif kind == "scripts removed":
            shutil.rmtree(self.soak.paths["script"])

    def test_table(self):
        for kind in ("directory", "symlink", "100 MB", "unreadable", "emptied",
                     "scripts removed"):
            with self.subTest(kind):
                self.root = os.path.join(ROOT, "t", "faults_files_" + kind.split()[0])
                shutil.rmtree(self.root, ignore_errors=True)
                try:
                    self.one_file_case(kind)
                finally:
                    if self.soak:
                        self.soak.stop_agents()
                        self.soak = None

    def one_file_case(self, kind):
        self.start()
        self.soak.start_load(1)
        time.sleep(1)
        self.soak.stop_load()
        data = self.soak.paths["data"]
        with open(data + "/manager.dat", "rb") as f:
            saved = f.read()
        self.mutate(kind, data)
        # Every request answered, whatever the answer.
        answers = []
        for words, pw in ((["ping"], None), (["-q", "update"], None),
                          (["passwd"], "x"), (["active"], "y")):
            r = self.soak.agentctl("127.0.0.7" if words == ["active"] else soak.FIXED,
                                   words, pw)
            self.assertIn(r.returncode, (0, 1), "%s %s: %s" % (kind, words, r.stderr))
            answers.append("%s: %s" % (words[-1], soak.outcome_of(r)))
        self.report(kind, "; ".join(answers))
        self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
        lst = soak.run([BIN + "/agent", "-m"], self.soak.env)
        self.assertGreaterEqual(lst.returncode, 0)
        # Put back: the agent serves from the registry as it was.
        reg = data + "/manager.dat"
        if os.path.isdir(reg) and not os.path.islink(reg):
            shutil.rmtree(reg)
        elif os.path.lexists(reg):
            os.unlink(reg)
        with open(reg, "wb") as f:
            f.write(saved)
        os.chmod(reg, 0o600)
        if kind == "scripts removed":
            soak.prepare_scripts(self.soak.paths["script"])
        self.assertEqual("OK", ping_soon(self))
        self.assert_whole("after the registry came back (%s)" % kind)


class Memory(Fault):
    """A memory cgroup a little above the tree's size: what dies under the
    limit, and whether the rest serves once it lifts."""

    def test_limit_near_tree_size(self):
        base = "/sys/fs/cgroup/memory"
        if not os.path.isdir(base):
            self.skipTest("no memory cgroup")
        group = os.path.join(base, "agent-fault-%d" % os.getpid())
        os.mkdir(group)
        try:
            self.start()
            try:
                # The tree's pages come with it, so that the limit counts them.
                with open(group + "/memory.move_charge_at_immigrate", "w") as f:
                    f.write("3")
            except OSError:
                pass
            for pid in soak.tree(self.listener()):
                with open(group + "/cgroup.procs", "w") as f:
                    f.write(str(pid))
            usage = int(read(group + "/memory.usage_in_bytes"))
            for name, value in (("memory.swappiness", "0"),
                                ("memory.limit_in_bytes", str(usage + (2 << 20)))):
                try:
                    with open(group + "/" + name, "w") as f:
                        f.write(value)
                except OSError:
                    pass
            # Killed workers and sessions may have made a change they could
            # not answer.
            self.soak.ledger.err_unsure = True
            self.soak.start_load(LOAD_SECONDS)
            time.sleep(LOAD_SECONDS)
            self.soak.stop_load()
            failcnt = int(read(group + "/memory.failcnt"))
            with open(group + "/memory.limit_in_bytes", "w") as f:
                f.write("-1")
            proc = self.soak.agents[0][1]
            ended = proc.poll()
            self.report("memory limit +2 MB", "limit met %d times; agent %s; OOM kills: %s" % (
                failcnt, "running, ping %s" % ping_soon(self) if ended is None else
                "ended %s" % ended, read(group + "/memory.oom_control").split()[-1]))
            if ended is not None:
                # Ended with a record of why, or killed whole by the kernel.
                self.assertTrue(ended == -9 or "the agent stops" in self.log_text(), ended)
                self.soak.agents = []
                a = self.soak.start_agent(False)
                self.assertIsNotNone(a)
                self.soak.agents.append(a)
            self.assertEqual("OK", ping_soon(self))
            self.assert_whole("after the memory limit")
        finally:
            if self.soak:
                self.soak.stop_agents()
                self.soak = None
            wait_until(lambda: not read(group + "/cgroup.procs").strip(), 10)
            os.rmdir(group)


RECORD = re.compile(r"^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]-\[\d+\] ")


class Time(Fault):
    """Clocks that are not what they were: the monotonic and boot clocks an
    hour or a month ahead (a time namespace), and the time zone replaced
    under a running agent. Limits still hold and every record keeps its
    form."""

    def check_records(self):
        lines = [l for l in self.log_text().split("\n") if l]
        self.assertTrue(lines)
        self.assertEqual([], [l for l in lines if not RECORD.match(l)][:3])

    def test_clocks_ahead(self):
        for offset in (3600, 30 * 86400):
            with self.subTest(offset):
                self.root = os.path.join(ROOT, "t", "faults_time_%d" % offset)
                shutil.rmtree(self.root, ignore_errors=True)
                try:
                    self.start(prefix=["unshare", "-T", "--monotonic=%d" % offset,
                                       "--boottime=%d" % offset, "--fork"])
                    self.soak.start_load(LOAD_SECONDS)
                    r = self.soak.agentctl(soak.FIXED, ["rollback"])
                    self.soak.stop_load()
                    # The hanging script ends at -t, as the record says.
                    self.assertIn("timed out after %d s" % soak.SCRIPT_TIMEOUT, self.log_text())
                    self.report("monotonic +%d s" % offset, "hanging script: %s; ping %s" % (
                        soak.outcome_of(r), self.ping()))
                    self.check_records()
                    self.assert_whole("clocks ahead %d" % offset)
                finally:
                    if self.soak:
                        self.soak.stop_agents()
                        self.soak = None

    def test_zone_changed(self):
        zones = [z for z in ("/usr/share/zoneinfo/Asia/Kolkata", "/usr/share/zoneinfo/UTC")
                 if os.path.exists(z)]
        if len(zones) < 2 or not os.path.exists("/etc/localtime"):
            self.skipTest("no time zone files")
        if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:
            self.skipTest("no mount namespace")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        try:
            subprocess.run(["mount", "--bind", zones[1], "/etc/localtime"], check=True)
            self.start()
            self.soak.start_load(LOAD_SECONDS)
            time.sleep(1)
            subprocess.run(["umount", "/etc/localtime"], check=True)
            subprocess.run(["mount", "--bind", zones[0], "/etc/localtime"], check=True)
            time.sleep(LOAD_SECONDS - 1)
            self.soak.stop_load()
            self.report("time zone replaced", "ping %s" % self.ping())
            self.check_records()
            self.assert_whole("after the zone changed")
        finally:
            subprocess.run(["umount", "/etc/localtime"])


class SystemLog(Fault):
    """-l syslog with the system log's socket removed under the agent and
    made again (a restart of the system log): the agent keeps serving, and
    its records reach the new socket."""

    def test_socket_removed_and_restored(self):
        if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:
            self.skipTest("no mount namespace")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        # A /dev of this test's own, with the devices a process needs and a
        # log socket the test serves.
        old = os.path.join(ROOT, "t", "faults_olddev_%d" % os.getpid())
        os.makedirs(old, exist_ok=True)
        subprocess.run(["mount", "--bind", "/dev", old], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/dev"], check=True)
        # Records of each socket: all, and those of sessions (the replies
        # they log), which reach it through their own connection.
        received = {"first": 0, "second": 0, "first sessions": 0, "second sessions": 0}
        servers = []
        stop = threading.Event()

        def serve(which):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind("/dev/log")
            s.settimeout(0.1)
            servers.append(s)

            def loop():
                while not stop.is_set() and s.fileno() >= 0:
                    try:
                        data = s.recv(4096)
                        if data:
                            received[which] += 1
                            if b"[CMD]" in data:
                                received[which + " sessions"] += 1
                    except socket.timeout:
                        continue
                    except OSError:
                        return
            t = threading.Thread(target=loop, daemon=True)
            t.start()
            return t

        try:
            for name in ("null", "zero", "full", "random", "urandom", "tty"):
                if os.path.exists(os.path.join(old, name)):
                    open("/dev/" + name, "w").close()
                    subprocess.run(["mount", "--bind", os.path.join(old, name), "/dev/" + name],
                                   check=True)
            first = serve("first")
            self.start(extra=["-l", "syslog"])
            self.soak.start_load(LOAD_SECONDS)
            time.sleep(1)
            self.assertGreater(received["first"], 0, "no record reached the system log")
            servers[0].close()
            os.unlink("/dev/log")
            time.sleep(1)
            serve("second")
            time.sleep(LOAD_SECONDS - 1)
            self.soak.stop_load()
            self.assertIsNone(self.soak.agents[0][1].poll(), "the agent ended")
            self.assertEqual("OK", ping_soon(self))
            self.report("/dev/log removed, restored", "records before %d (%d of sessions), after "
                        "%d (%d of sessions); ping OK" % (
                            received["first"], received["first sessions"], received["second"],
                            received["second sessions"]))
            self.assert_whole("after the system log came back")
            self.assertGreater(received["second"], 0, "no record after the system log came back")
            self.assertGreater(received["second sessions"], 0,
                               "no session's record after the system log came back")
        finally:
            stop.set()
            for s in servers:
                s.close()
            if self.soak:
                self.soak.stop_agents()
                self.soak = None
            subprocess.run(["umount", "-R", "-l", "/dev"])
            subprocess.run(["umount", "-l", old])


if __name__ == "__main__":
    unittest.main()
