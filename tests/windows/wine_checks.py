"""What the checks of the Windows programs under Wine share: failing with the
logs shown and nothing left running, waiting until gaze-engine.exe answers,
a client of gazerelay.exe on port 3491 that reads CR LF lines, and the set-up
of a whole relay session.

Imported by the scripts beside it, which run as `python3 tests/windows/X.py`.
"""

import os
import signal
import socket
import subprocess
import sys
import time


def session_arguments(doc):
    """WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR from the command line,
    with OUTPUT_DIR made; the usage line of `doc` and status 2 otherwise."""
    if len(sys.argv) != 5:
        print(doc.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    os.makedirs(sys.argv[4], exist_ok=True)
    return sys.argv[1:5]


class Checks:
    """One script's failure path: `fail` names the script, shows each log
    (label, path) that exists and kills every process started through
    `start`, so a failed check never leaves a Wine program behind."""

    def __init__(self, script, logs=(), encoding="cp1252"):
        self.script = script
        self.logs = list(logs)
        # The relay's console is Windows-1252; the engine's log is read as the
        # script that wrote the check expects it.
        self.encoding = encoding
        self.processes = []

    def fail(self, why):
        print(f"{self.script}: FAILED:", why, file=sys.stderr)
        for name, path in self.logs:
            if os.path.exists(path):
                print(f"--- {name} ---", file=sys.stderr)
                print(open(path, "rb").read().decode(self.encoding, "replace"), file=sys.stderr)
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        sys.exit(1)

    def start(self, command, **options):
        process = subprocess.Popen(command, **options)
        self.processes.append(process)
        return process

    def wait_for_engine(self, wine, engine_exe, env, engine):
        """Returns once `gaze-engine --ping` reaches the engine on env's
        endpoint; fails when the engine exits first or never answers."""
        for _ in range(150):
            ping = subprocess.run([wine, engine_exe, "--ping"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ping.returncode == 0:
                return
            if engine.poll() is not None:
                self.fail(f"gaze-engine exited with status {engine.returncode} before it listened")
            time.sleep(0.2)
        self.fail("gaze-engine never answered --ping")

    def wait_for_exit(self, process, seconds, why):
        """The exit status of `process`; fails with `why` after `seconds`."""
        try:
            return process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.fail(why)

    def start_relay(self, wine, relay_exe, console_path, env):
        """gazerelay.exe with its console in `console_path`, and a client of
        it: (relay, RelayLines)."""
        relay = self.start([wine, relay_exe], stdin=subprocess.DEVNULL,
                           stdout=open(console_path, "wb"), stderr=subprocess.STDOUT, env=env)
        return relay, self.connect_client(relay)

    def connect_client(self, relay):
        """A client of `relay` on port 3491, tried again while the relay starts
        under Wine (which can take many seconds)."""
        deadline = time.monotonic() + 60
        while True:
            try:
                return RelayLines(self, socket.create_connection(("127.0.0.1", 3491), timeout=5))
            except OSError:
                if relay.poll() is not None:
                    self.fail(f"gazerelay exited with status {relay.returncode} "
                              "before a client connected")
                if time.monotonic() > deadline:
                    self.fail("gazerelay never listened on port 3491")
                time.sleep(0.2)


class RelaySession:
    """What a session of gazerelay.exe and gaze-engine.exe starts from: the
    command line (see session_arguments), the relay's console and the engine's
    log in OUTPUT_DIR, their names after `prefix`, more `logs` (label, file
    name) to show on failure, and an environment whose engine endpoint is the
    loopback port `endpoint_port`, the script's own, so a default engine on
    this machine is left alone; the relay's library follows the same variable."""

    def __init__(self, script, doc, endpoint_port, prefix="", logs=()):
        self.wine, self.relay_exe, self.engine_exe, self.out_dir = session_arguments(doc)
        self.console_path = os.path.join(self.out_dir, prefix + "relay-console.txt")
        self.engine_log_path = os.path.join(self.out_dir, prefix + "engine-stderr.txt")
        self.env = dict(os.environ, GAZE_ENGINE_ENDPOINT=f"127.0.0.1:{endpoint_port}")
        self.checks = Checks(script, [("relay console", self.console_path),
                                      ("engine stderr", self.engine_log_path)]
                             + [(label, os.path.join(self.out_dir, prefix + name))
                                for label, name in logs])

    def start_engine(self, arguments, stdin=subprocess.DEVNULL, wait=True):
        """gaze-engine.exe with `arguments`, its log in engine_log_path; with
        `wait`, once it answers."""
        engine = self.checks.start([self.wine, self.engine_exe] + list(arguments), stdin=stdin,
                                   stdout=subprocess.DEVNULL,
                                   stderr=open(self.engine_log_path, "wb"), env=self.env)
        if wait:
            self.checks.wait_for_engine(self.wine, self.engine_exe, self.env, engine)
        return engine

    def end_with_x(self, engine, relay, client):
        """Ends the run with X, then the engine with an interrupt (Wine turns
        SIGINT into the console's Ctrl-C event): (relay status, engine status,
        the engine's log)."""
        client.send(b"X\r\n")
        status = self.checks.wait_for_exit(relay, 60, "gazerelay did not end within 60 s of X")
        client.close()
        os.kill(engine.pid, signal.SIGINT)
        engine_status = self.checks.wait_for_exit(engine, 30,
                                                  "gaze-engine did not stop on an interrupt")
        with open(self.engine_log_path, "rb") as log:
            return status, engine_status, log.read()

    def start_relay(self):
        """gazerelay.exe and a client of it: (relay, RelayLines)."""
        return self.checks.start_relay(self.wine, self.relay_exe, self.console_path, self.env)


class RelayLines:
    """The relay's report lines as they come, each without its CR LF; any
    line not whole within 30 s fails the check."""

    TIMEOUT_S = 30

    def __init__(self, checks, client):
        self.checks = checks
        self.socket = client
        self.socket.settimeout(self.TIMEOUT_S)
        self.pending = b""

    def next_line(self):
        while b"\r\n" not in self.pending:
            try:
                data = self.socket.recv(4096)
            except socket.timeout:
                self.checks.fail(f"no line within {self.TIMEOUT_S} s (so far {self.pending!r})")
            if not data:
                self.checks.fail(f"gazerelay closed the connection (so far {self.pending!r})")
            self.pending += data
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def expect(self, wanted):
        """Reads lines up to `wanted`, skipping gaze points and states on the
        way; any other line fails the check."""
        for _ in range(2000):
            line = self.next_line()
            if line == wanted:
                return
            if not line.startswith(b"GP ") and line not in (b"UP", b"UN", b"GT", b"GN"):
                self.checks.fail(f"unexpected report line {line!r}")
        self.checks.fail(f"no line {wanted!r}")

    def take_ready(self, wait_s):
        """Adds to `pending` whatever arrives within `wait_s`, without failing
        on silence."""
        self.socket.settimeout(wait_s)
        try:
            self.pending += self.socket.recv(65536)
        except socket.timeout:
            pass
        self.socket.settimeout(self.TIMEOUT_S)

    def feed_until(self, wanted, give):
        """Calls `give` (one more point from the source) until the line
        `wanted` has arrived: the relay takes a client's commands on its own
        time, so the first points may go unreported."""
        for _ in range(200):
            give()
            self.take_ready(0.3)
            if wanted + b"\r\n" in self.pending:
                return
        self.checks.fail(f"no line {wanted!r} (so far {self.pending!r})")

    def send(self, data):
        self.socket.sendall(data)

    def close(self):
        self.socket.close()
