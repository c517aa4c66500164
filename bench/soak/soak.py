#!/usr/bin/env python3
"""A soak of the whole agent: mixed load from many loopback managers for a
bounded time, a ledger of every answered registry change checked against
the registry, and the process tree's memory, descriptors and processes
sampled from /proc.

  soak.py --bin BUILD/bin --seconds 3600

Python with the standard library alone: the load is processes (agentctl,
agent -e/-x/-m) and raw sockets, so the soak needs no cipher of its own and
its client is the one managers run. The sandbox root comes from
AGENT_TEST_ROOT (a folder below the build's AGENT_ROOT), as for the tests.

Exit status: 0; 1 when the ledger check failed or a resource grew beyond
its tolerance; 2 when the agent could not be started.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# Managers whose registration the load changes: more than the registry's five
# records, so that registrations also meet a full registry.
MUTABLE = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "::1"]
# Enrolled at start and never changed: the stalled reader and fleet runs.
FIXED = "127.0.0.20"
# Allowed but never registered: the flood of unregistered peers.
UNREGISTERED = ["127.0.0.%d" % i for i in range(100, 110)]
# Outside the allow-list: the flood of refused peers.
REFUSED = ["127.0.0.%d" % i for i in range(200, 210)]
ALLOW = "127.0.0.0/25,::1"
SCRIPT_TIMEOUT = 2  # agent -t; the hanging script outlasts it

SCRIPTS = {
    # a little
    "update": 'echo "update $*"\necho done\n',
    # a lot: 2 MB in 100-byte lines, 32 MB for the stalled reader (more than
    # loopback's socket buffers hold)
    "upgrade": 'n=2000000; [ "$2" = big ] && n=32000000\n'
               "head -c $n /dev/zero | tr '\\0' x | fold -w 99\n",
    # nothing
    "scan": "exit 0\n",
    # fails
    "download": 'echo "no archive" >&2\nexit 1\n',
    # hangs past -t
    "rollback": "sleep %d\n" % (SCRIPT_TIMEOUT * 4),
    "setup": 'echo "setup $*"\n',
    "version": "echo soak 1\n",
}


def root_paths(root):
    return {
        "data": root + "/opt/feltwig/agent/data",
        "script": root + "/opt/feltwig/agent/script",
        "log": root + "/var/opt/feltwig/log/qelv_agent.log",
        "empty": root + "/var/opt/feltwig/empty",
        "tmp": root + "/tmp",
        "tls": root + "/tls",
    }


def prepare_root(root, scripts=SCRIPTS):
    p = root_paths(root)
    for d in ("data", "script", "tmp"):
        os.makedirs(p[d], exist_ok=True)
    os.makedirs(os.path.dirname(p["log"]), exist_ok=True)
    os.makedirs(p["empty"], exist_ok=True)
    os.chmod(p["data"], 0o700)
    os.chmod(p["empty"], 0o755)
    for name in os.listdir(p["data"]):
        os.unlink(os.path.join(p["data"], name))
    prepare_scripts(p["script"], scripts)
    return p


def prepare_scripts(folder, scripts=SCRIPTS):
    os.makedirs(folder, exist_ok=True)
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)


def free_port():
    # Below the ephemeral range, as the tests pick theirs.
    for _ in range(200):
        port = random.randint(20000, 30000)
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.bind(("::", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port")


def wait_port(port, proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- the process tree, from /proc


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def listener_of(pid):
    """The agent's listener: `pid`, or the first agent below it when the
    agent runs under another program."""
    for p in tree(pid):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % p)).startswith("agent"):
                return p
        except OSError:
            continue
    return pid


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def catches(pid, sig):
    """Whether the process has a handler for `sig` (SigCgt in /proc)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


class Sample:
    def __init__(self, label, listeners):
        self.label = label
        self.listener_rss = sum(rss_kb(p) for p in listeners)
        self.listener_fds = sum(fd_count(p) for p in listeners)
        procs = [q for p in listeners for q in tree(p)]
        self.tree_rss = sum(rss_kb(p) for p in procs)
        self.tree_fds = sum(fd_count(p) for p in procs)
        self.procs = len(procs)

    def row(self):
        return "%-8s %12d %12d %10d %10d %6d" % (
            self.label, self.listener_rss, self.tree_rss, self.listener_fds,
            self.tree_fds, self.procs)


SAMPLE_HEADER = "%-8s %12s %12s %10s %10s %6s" % (
    "when", "listener kB", "tree kB", "lis. fds", "tree fds", "procs")


# ---- the ledger


class Ledger:
    """What each manager's registration may be: a set of (registered,
    password) states, one once an answer settled it, more when a change went
    unanswered (it may or may not have been made)."""

    def __init__(self, managers):
        self.states = {m: {(False, None)} for m in managers}
        self.lock = threading.Lock()
        self.violations = []
        # Under faults that kill a worker, an error reply may follow a change
        # that was made: it settles nothing.
        self.err_unsure = False

    def certain(self, m):
        with self.lock:
            s = self.states[m]
            return next(iter(s)) if len(s) == 1 else None

    def settle(self, m, state):
        with self.lock:
            self.states[m] = {state}

    def maybe(self, m, state):
        with self.lock:
            self.states[m].add(state)

    def note(self, text):
        with self.lock:
            self.violations.append(text)

    def check(self, bin_dir, env, label):
        """Compares the registry (agent -m, agent -p) with the ledger; the
        caller makes sure no change is under way. Returns the violations
        found now; ambiguous states are settled by what the registry holds."""
        found = []
        listed = run([bin_dir + "/agent", "-m"], env)
        if listed.returncode != 0:
            return ["%s: agent -m failed: %s" % (label, listed.stderr.strip())]
        lines = listed.stdout.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if len(lines) != len(set(lines)):
            found.append("%s: a manager listed twice: %r" % (label, lines))
        with self.lock:
            for m in lines:
                if m not in self.states:
                    found.append("%s: registry lists %r, which no answer registered" % (label, m))
            for m, states in self.states.items():
                registered = m in lines
                password = None
                if registered:
                    password = run([bin_dir + "/agent", "-p", m], env).stdout
                state = (registered, password)
                if state not in states:
                    found.append("%s: %s is %s, the ledger has %s" % (
                        label, m, fmt_state(state), " or ".join(sorted(map(fmt_state, states)))))
                self.states[m] = {state}
            self.violations.extend(found)
        return found


def fmt_state(state):
    return "registered (%s)" % state[1] if state[0] else "not registered"


def run(argv, env, stdin=None, timeout=30):
    try:
        return subprocess.run(argv, input=stdin, env=env, capture_output=True, text=True,
                              timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(argv, -1, e.stdout or "", "timed out")


# ---- statistics


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.latency = {}

    def add(self, kind, outcome, seconds):
        with self.lock:
            self.counts[(kind, outcome)] = self.counts.get((kind, outcome), 0) + 1
            self.latency.setdefault(kind, []).append(seconds)

    def table(self):
        lines = ["%-14s %-22s %8s" % ("kind", "outcome", "count")]
        with self.lock:
            for (kind, outcome), n in sorted(self.counts.items()):
                lines.append("%-14s %-22s %8d" % (kind, outcome, n))
            lines.append("")
            lines.append("%-14s %8s %10s %10s" % ("kind", "n", "p50 ms", "p99 ms"))
            for kind, values in sorted(self.latency.items()):
                v = sorted(values)
                p50 = v[len(v) // 2] * 1000
                p99 = v[min(len(v) - 1, (len(v) * 99) // 100)] * 1000
                lines.append("%-14s %8d %10.1f %10.1f" % (kind, len(v), p50, p99))
        return "\n".join(lines)


# ---- the load


class Quiesce:
    """Changes run side by side; a registry check waits for those under way
    and holds new ones back until it is done."""

    def __init__(self):
        self.cond = threading.Condition()
        self.active = 0
        self.held = False

    def __enter__(self):
        with self.cond:
            while self.held:
                self.cond.wait()
            self.active += 1

    def __exit__(self, *exc):
        with self.cond:
            self.active -= 1
            self.cond.notify_all()

    def hold(self):
        with self.cond:
            self.held = True
            while self.active:
                self.cond.wait()

    def release(self):
        with self.cond:
            self.held = False
            self.cond.notify_all()


def outcome_of(proc):
    if proc.returncode == -1:
        return "no reply (timeout)"
    if proc.returncode < 0:
        return "killed (signal %d)" % -proc.returncode
    first = proc.stdout.strip().split("\n")[-1] if proc.stdout.strip() else ""
    if proc.returncode == 0 and first.startswith("OK"):
        return "OK"
    if first.startswith("ERR"):
        return first[:40]
    if "before its greeting" in proc.stderr:
        return "closed before greeting"
    # agentctl's last word: "agentctl: HOST: what failed"
    said = proc.stderr.strip().split("\n")[-1].split(": ", 2)[-1] if proc.stderr.strip() else ""
    # Numbers (times, addresses) would make each outcome one of its own.
    said = re.sub(r"\d+(\.\d+)*", "N", said)
    return ("status %d %s" % (proc.returncode, said))[:40].rstrip()


class Soak:
    def __init__(self, bin_dir, root, seconds=60, tls=True, extra_args=(), log=sys.stdout):
        self.bin = os.path.abspath(bin_dir)
        self.root = root
        self.seconds = seconds
        self.tls = tls
        self.extra = list(extra_args)
        self.out = log
        self.paths = prepare_root(root)
        self.env = dict(os.environ, AGENT_TEST_ROOT=root, XDG_CONFIG_HOME=root + "/config")
        self.ledger = Ledger(MUTABLE + [FIXED])
        self.stats = Stats()
        self.quiesce = Quiesce()
        self.stop = threading.Event()
        self.agents = []  # [(name, Popen, port)]
        self.pin = None
        self.threads = []
        self.samples = []
        self.hup_sent = None  # None: not supported; else a count

    # -- agents

    def start_agent(self, tls, env=None, prefix=()):
        port = free_port()
        argv = list(prefix) + [self.bin + "/agent", "-d", "-n", str(port), "-i", "::", "-a", ALLOW,
                               "-t", str(SCRIPT_TIMEOUT), "-l", self.paths["log"]] + self.extra
        if tls:
            argv += ["-T", self.paths["tls"]]
        # The scripts' output goes to the agent's standard output: MBs a minute.
        err = open(self.paths["tmp"] + "/agent-%d.err" % port, "w")
        proc = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        if not wait_port(port, proc):
            return None
        return (("tls" if tls else "plain"), proc, port)

    def start(self):
        if self.tls:
            made = run([self.bin + "/agent", "-K", self.paths["tls"]], self.env)
            self.pin = next((w for w in made.stdout.split() if w.startswith("SHA256:")), None)
            if self.pin is None:
                return "agent -K failed: " + made.stdout + made.stderr
        for tls in ([False, True] if self.tls else [False]):
            a = self.start_agent(tls)
            if a is None:
                return "the %s agent did not start" % ("TLS" if tls else "plain")
            self.agents.append(a)
        enrolled = run([self.bin + "/agent", "-e", FIXED], self.env, stdin="fixed-pw\n")
        if enrolled.returncode != 0:
            return "agent -e %s failed: %s" % (FIXED, enrolled.stderr)
        self.ledger.settle(FIXED, (True, "fixed-pw"))
        return None

    def listeners(self):
        return [listener_of(a[1].pid) for a in self.agents if a[1].poll() is None]

    def stop_agents(self):
        statuses = []
        for _, proc, _ in self.agents:
            if proc.poll() is None:
                # The agent itself, not a program it runs under (strace).
                lis = listener_of(proc.pid)
                os.kill(lis, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(lis, signal.SIGKILL)
                    proc.kill()
                    proc.wait()
            statuses.append(proc.returncode)
        return statuses

    # -- clients

    def agentctl(self, source, words, password=None, timeout=20, agent=None, popen=False):
        name, _, port = agent or random.choice(self.agents)
        host = "[::1]:%d" % port if ":" in source else "127.0.0.1:%d" % port
        argv = [self.bin + "/agentctl", "--source", source, "--connect-timeout", "5",
                "--reply-timeout", "10"]
        argv += ["--pin", self.pin] if name == "tls" else ["--plain"]
        if password is not None:
            argv.append("--password-stdin")
        argv += [host] + words
        if popen:
            return subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return run(argv, self.env, stdin=(password + "\n") if password is not None else None,
                   timeout=timeout)

    def timed(self, kind, fn):
        t0 = time.monotonic()
        r = fn()
        self.stats.add(kind, outcome_of(r), time.monotonic() - t0)
        return r

    def manager_loop(self, m, rng, until):
        n = 0
        while not self.stop.is_set() and time.monotonic() < until and n < 100000:
            n += 1
            kind = rng.choices(
                ["ping", "script", "active", "passwd", "deactivate", "enroll", "remove", "wrongpw"],
                [30, 25, 12, 10, 8, 6, 5, 4])[0]
            if kind in ("ping", "script"):
                self.read_only(m, kind, rng)
            else:
                with self.quiesce:
                    self.change(m, kind, rng, n)
            time.sleep(rng.uniform(0, 0.05))

    def read_only(self, m, kind, rng):
        state = self.ledger.certain(m)
        if kind == "ping":
            r = self.timed("ping", lambda: self.agentctl(m, ["ping"]))
        else:
            script = rng.choice(["update", "scan", "download", "setup", "version", "upgrade",
                                 "rollback"])
            r = self.timed("script " + script, lambda: self.agentctl(m, ["-q", script]))
        # A registration the ledger is sure of decides what a session may do.
        reply = r.stdout.strip().split("\n")[-1] if r.stdout.strip() else ""
        if state is not None and reply:
            if state[0] and reply == "ERR not activation":
                self.ledger.note("%s: registered, yet %s answered %r" % (m, kind, reply))
            if not state[0] and kind == "ping" and reply.startswith("OK"):
                self.ledger.note("%s: not registered, yet ping answered %r" % (m, reply))

    def change(self, m, kind, rng, n):
        pw = "pw-%s-%d" % (m.replace(":", "_"), n)
        state = self.ledger.certain(m)
        old = state[1] if state and state[0] else "nothing"
        if kind == "enroll":
            r = self.timed("agent -e", lambda: run([self.bin + "/agent", "-e", m], self.env,
                                                    stdin=pw + "\n"))
            ok = r.returncode == 0
            new = (True, pw)
        elif kind == "remove":
            r = self.timed("agent -x", lambda: run([self.bin + "/agent", "-x", m], self.env))
            ok = r.returncode == 0
            new = (False, None)
        else:
            words, password, new = {
                "active": (["active"], pw, (True, pw)),
                "passwd": (["passwd"], pw, (True, pw)),
                "deactivate": (["deactivate"], old, (False, None)),
                "wrongpw": (["deactivate"], "not-" + old, None),
            }[kind]
            r = self.timed(kind, lambda: self.agentctl(m, words, password))
            ok = outcome_of(r) == "OK"
            if kind == "wrongpw" and ok:
                self.ledger.note("%s: deactivate with a wrong password answered OK" % m)
        if new is None:
            return
        if ok:
            self.ledger.settle(m, new)
        elif r.returncode == -1 or r.returncode < 0 or r.returncode >= 2 or self.ledger.err_unsure:
            # No answer: the change may or may not have been made.
            self.ledger.maybe(m, new)

    def stalled_reader(self, rng, until):
        # A manager that stops reading a script's stream: agentctl stopped
        # while the agent writes 2 MB to it, then let go past -t.
        n = 0
        while not self.stop.is_set() and time.monotonic() < until and n < 10000:
            n += 1
            t0 = time.monotonic()
            p = self.agentctl(FIXED, ["upgrade", "big"], popen=True, agent=self.agents[0])
            time.sleep(0.3)
            p.send_signal(signal.SIGSTOP)
            self.stop.wait(SCRIPT_TIMEOUT + 1.5)
            p.send_signal(signal.SIGCONT)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            outcome = "status %d" % p.returncode if p.returncode >= 0 else "killed"
            self.stats.add("stalled reader", outcome, time.monotonic() - t0)
            self.stop.wait(rng.uniform(1, 3))

    def fleet(self, rng, until):
        hosts = self.paths["tmp"] + "/fleet.hosts"
        with open(hosts, "w") as f:
            for _ in range(8):
                f.write("127.0.0.1:%d\n" % self.agents[0][2])
        n = 0
        while not self.stop.is_set() and time.monotonic() < until and n < 10000:
            n += 1
            argv = [self.bin + "/agentctl", "--plain", "--source", FIXED, "--hosts", hosts,
                    "-j", "4", "ping"]
            self.timed("fleet ping x8", lambda: run(argv, self.env))
            self.stop.wait(rng.uniform(0.5, 1.5))

    def flood(self, sources, kind, rng, until):
        # Bounded: a burst of 20 connections, then a pause.
        port = self.agents[0][2]
        n = 0
        while not self.stop.is_set() and time.monotonic() < until and n < 100000:
            for _ in range(20):
                n += 1
                t0 = time.monotonic()
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(5)
                try:
                    s.bind((rng.choice(sources), 0))
                    s.connect(("127.0.0.1", port))
                    data = s.recv(64)
                    outcome = "greeted" if data.startswith(b"READY ") else (
                        "closed before greeting" if not data else "other bytes")
                except OSError as e:
                    outcome = "error " + (os.strerror(e.errno) if e.errno else "timeout")
                finally:
                    s.close()
                self.stats.add(kind, outcome, time.monotonic() - t0)
                # A peer outside the allow-list never gets a session. (An
                # unregistered one may meet a limit: the table counts it.)
                if kind == "refused" and outcome == "greeted":
                    self.ledger.note("a peer outside the allow-list was greeted")
            self.stop.wait(0.2)

    def lister(self, until):
        known = set(MUTABLE + [FIXED])
        n = 0
        while not self.stop.is_set() and time.monotonic() < until and n < 100000:
            n += 1
            r = self.timed("agent -m", lambda: run([self.bin + "/agent", "-m"], self.env))
            for line in r.stdout.split("\n"):
                if line and line not in known:
                    self.ledger.note("agent -m read a line no manager wrote: %r" % line)
            self.stop.wait(0.3)

    def hangup(self, until):
        # Only an agent that catches SIGHUP re-reads its settings on it;
        # any other would end.
        pids = self.listeners()
        if not pids or not all(catches(p, signal.SIGHUP) for p in pids):
            return
        self.hup_sent = 0
        while not self.stop.is_set() and time.monotonic() < until and self.hup_sent < 10000:
            for p in self.listeners():
                os.kill(p, signal.SIGHUP)
            self.hup_sent += 1
            self.stop.wait(5)

    def start_load(self, seconds, seed=1):
        until = time.monotonic() + seconds
        rng = random.Random(seed)
        jobs = [(self.manager_loop, (m, random.Random(rng.random()), until)) for m in MUTABLE]
        jobs += [
            (self.stalled_reader, (random.Random(rng.random()), until)),
            (self.fleet, (random.Random(rng.random()), until)),
            (self.flood, (REFUSED, "refused", random.Random(rng.random()), until)),
            (self.flood, (UNREGISTERED, "unregistered", random.Random(rng.random()), until)),
            (self.lister, (until,)),
            (self.hangup, (until,)),
        ]
        self.stop.clear()
        self.threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in jobs]
        for t in self.threads:
            t.start()
        return until

    def stop_load(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)
        self.threads = []

    def check(self, label):
        self.quiesce.hold()
        try:
            return self.ledger.check(self.bin, self.env, label)
        finally:
            self.quiesce.release()

    def settle_tree(self, procs, seconds=20):
        """Waits for the tree to be back to `procs` processes (sessions and
        scripts of the load ending); returns the last sample."""
        end = time.monotonic() + seconds
        while True:
            s = Sample("end", self.listeners())
            if s.procs <= procs or time.monotonic() >= end:
                return s
            time.sleep(0.2)

    def log(self, text):
        print(text, file=self.out, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the build's bin folder")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--no-tls", action="store_true", help="the plain agent alone")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rss-tolerance-kb", type=int, default=2048,
                    help="growth of the listeners' resident memory allowed, start to end")
    args = ap.parse_args()
    root = os.environ.get("AGENT_TEST_ROOT")
    if not root:
        print("soak: AGENT_TEST_ROOT must name a folder below the build's root", file=sys.stderr)
        return 2
    soak = Soak(args.bin, root, args.seconds, tls=not args.no_tls)
    err = soak.start()
    if err:
        print("soak: " + err, file=sys.stderr)
        soak.stop_agents()
        return 2
    # Start figures after a warm-up of each kind of session on each agent
    # (the first fork, script and TLS set-up allocate what later ones reuse).
    for agent in soak.agents:
        for words in (["ping"], ["-q", "update"], ["upgrade"]):
            soak.agentctl(FIXED, words, agent=agent)
    start = soak.settle_tree(len(soak.agents) * 2, 5)
    start.label = "start"
    begin = time.monotonic()
    until = soak.start_load(args.seconds, args.seed)
    samples = [start]
    problems = []
    minute = 1
    while time.monotonic() < until:
        time.sleep(min(1.0, max(0.0, until - time.monotonic())))
        if time.monotonic() - begin >= 60 * minute and time.monotonic() < until - 5:
            problems += soak.check("minute %d" % minute)
            samples.append(Sample("min %d" % minute, soak.listeners()))
            minute += 1
        if len(soak.listeners()) != len(soak.agents):
            problems.append("an agent ended during the soak")
            break
    soak.stop_load()
    problems += soak.check("end")
    end = soak.settle_tree(start.procs)
    samples.append(end)
    if end.procs != start.procs:
        problems.append("processes: %d at start, %d at the end" % (start.procs, end.procs))
    if end.tree_fds != start.tree_fds:
        problems.append("descriptors: %d at start, %d at the end" % (start.tree_fds, end.tree_fds))
    if end.listener_rss - start.listener_rss > args.rss_tolerance_kb:
        problems.append("listener memory grew %d kB (tolerance %d kB)" % (
            end.listener_rss - start.listener_rss, args.rss_tolerance_kb))
    problems += [v for v in soak.ledger.violations if v not in problems]
    statuses = soak.stop_agents()
    if any(s != 0 for s in statuses):
        problems.append("agents' exit statuses on SIGTERM: %s" % statuses)

    soak.log("soak: %.0f s, agents %s, seed %d, SIGHUP %s" % (
        time.monotonic() - begin, "+".join(a[0] for a in soak.agents), args.seed,
        "not caught: skipped" if soak.hup_sent is None else "sent %d times" % soak.hup_sent))
    soak.log(soak.stats.table())
    soak.log("")
    soak.log(SAMPLE_HEADER)
    for s in samples:
        soak.log(s.row())
    soak.log("")
    if problems:
        for p in problems:
            soak.log("FAIL: " + p)
        return 1
    soak.log("ledger: every answered change present, nothing else; resources back to start")
    return 0


if __name__ == "__main__":
    sys.exit(main())
