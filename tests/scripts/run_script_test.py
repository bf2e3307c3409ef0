#!/usr/bin/env python3
"""scripts/run as a user meets it: one engine, a relay run per client, and
nothing left behind after Ctrl-C.

The script runs against the build tree in GAZERELAY_BUILD_DIR without building.
It binds the relay's port 3491, so CTest gives each test a network namespace
of its own.
"""

import os
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

# The helpers shared with the other Python tests of the programs, in
# tests/support; importing them leaves no compiled copy in the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True
from relay_test_helpers import PATIENCE_S, Transcript  # noqa: E402

RUN_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "run"
BUILD_DIR = os.environ.get("GAZERELAY_BUILD_DIR", "")
PORT = 3491
READY = "scripts/run: ready for the next client on port 3491"
PRESENCE_LINES = (b"UP\r\n", b"UN\r\n")


def eventually(condition, patience=PATIENCE_S):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


def children(pid):
    """{name: pid} of the processes whose parent is `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read()
        except OSError:
            continue
        name = fields[fields.index("(") + 1 : fields.rindex(")")]
        parent = int(fields[fields.rindex(")") + 2 :].split()[1])
        if parent == pid:
            found[name] = int(entry)
    return found


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read()
    except OSError:
        return False
    return fields[fields.rindex(")") + 2] != "Z"


def engine_endpoint(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"GAZE_ENGINE_ENDPOINT="):
                return item.split(b"=", 1)[1].decode()
    return None


def hold_port():
    """A listener on the relay's port, as another program (or a second
    scripts/run) would hold it; what scripts/run should name: "NAME (pid N)"."""
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen(1)
    return blocker, f"port {PORT} is taken by python3 (pid {os.getpid()})"


class Client:
    """A client of one relay run. Between runs the port is closed, so it retries."""

    def __init__(self):
        self.sock = eventually(self._try_connect)
        self.pending = b""

    @staticmethod
    def _try_connect():
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=1.0)
        except OSError:
            return None

    def first_line(self):
        self.sock.settimeout(PATIENCE_S)
        while b"\r\n" not in self.pending:
            data = self.sock.recv(4096)
            if not data:
                break
            self.pending += data
        end = self.pending.find(b"\r\n")
        return self.pending[: end + 2] if end >= 0 else self.pending

    def closed_by_relay(self):
        """Reads until the relay closes the connection; True once it has."""
        self.sock.settimeout(PATIENCE_S)
        try:
            while self.sock.recv(4096):
                pass
        except ConnectionResetError:
            pass
        except OSError:
            return False
        return True

    def close(self):
        self.sock.close()


class RunScript(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR:
            self.skipTest("GAZERELAY_BUILD_DIR names no build tree")
        environment = dict(os.environ, GAZERELAY_BUILD_DIR=BUILD_DIR, GAZERELAY_SKIP_BUILD="1")
        # Whatever engine endpoint the test runner has is not the script's.
        environment["GAZE_ENGINE_ENDPOINT"] = "/nonexistent/engine.sock"
        self.script = subprocess.Popen(
            [str(RUN_SCRIPT)],
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            # A shell cannot trap a signal that was ignored when it started,
            # as SIGINT is under a background job.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        self.output = Transcript(self.script.stdout)
        self.endpoint = None
        self.addCleanup(self._tear_down)

    def _tear_down(self):
        if self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
            self.script.wait()
        self.script.stdout.close()

    def engine_pid(self):
        self.assertTrue(self.output.wait_for("gaze-engine is up"), self.output.text())
        pid = children(self.script.pid).get("gaze-engine")
        self.assertIsNotNone(pid, self.output.text())
        return pid

    def waiting_relay_pid(self):
        pid = eventually(lambda: children(self.script.pid).get("gazerelay"))
        self.assertIsNotNone(pid, self.output.text())
        return pid

    def serve(self, client, leave):
        first = client.first_line()
        self.assertIn(first, PRESENCE_LINES, self.output.text())
        leave(client)

    def stop_and_expect_nothing_left(self, signal_number, status, pids):
        self.script.send_signal(signal_number)
        self.assertEqual(self.script.wait(PATIENCE_S), status, self.output.text())
        for name, pid in pids.items():
            self.assertFalse(alive(pid), f"{name} ({pid}) outlived the script")
        self.assertFalse(os.path.exists(os.path.dirname(self.endpoint)),
                         "the private endpoint directory is removed")

    def test_serves_client_after_client_and_ctrl_c_ends_everything(self):
        engine = self.engine_pid()
        self.endpoint = engine_endpoint(engine)
        self.assertIsNotNone(self.endpoint)
        self.assertNotEqual(self.endpoint, "/nonexistent/engine.sock")
        directory = os.stat(os.path.dirname(self.endpoint))
        self.assertEqual(stat.S_IMODE(directory.st_mode), 0o700)
        self.assertEqual(directory.st_uid, os.geteuid())

        def send_x(client):
            client.sock.sendall(b"X\r\n")
            self.assertTrue(client.closed_by_relay())
            client.close()

        def hang_up(client):
            client.close()

        for run, leave in enumerate((send_x, hang_up, send_x), start=1):
            with self.subTest(run=run):
                self.serve(Client(), leave)
                self.assertTrue(self.output.wait_for(READY, count=run), self.output.text())
                # The same engine serves every run.
                self.assertEqual(children(self.script.pid).get("gaze-engine"), engine)

        relay = self.waiting_relay_pid()
        self.stop_and_expect_nothing_left(signal.SIGINT, 130,
                                          {"gaze-engine": engine, "gazerelay": relay})

    def test_relay_that_cannot_listen_is_retried_after_a_pause(self):
        # The port is taken before the relay starts, so its first run fails.
        blocker, taken = hold_port()
        try:
            engine = self.engine_pid()
            self.endpoint = engine_endpoint(engine)
            self.assertTrue(self.output.wait_for("gazerelay failed (status 255); starting it again"),
                            self.output.text())
            self.assertIn(f"scripts/run: {taken}; gazerelay cannot serve until it is free",
                          self.output.text())
            self.assertIn(f"scripts/run: gazerelay could not listen: {taken}", self.output.text())
        finally:
            blocker.close()
        self.assertNotIn(READY, self.output.text())

        client = Client()
        self.serve(client, lambda c: c.close())
        self.assertTrue(self.output.wait_for(READY), self.output.text())
        relay = self.waiting_relay_pid()
        self.stop_and_expect_nothing_left(signal.SIGTERM, 143,
                                          {"gaze-engine": engine, "gazerelay": relay})

    def test_port_that_stays_taken_is_named_when_the_script_gives_up(self):
        blocker, taken = hold_port()
        try:
            self.endpoint = engine_endpoint(self.engine_pid())
            # Four pauses of 1, 2, 4 and 8 s between the five runs.
            self.assertEqual(self.script.wait(PATIENCE_S), 1, self.output.text())
        finally:
            blocker.close()
        self.assertTrue(self.output.wait_for_end(), self.output.text())
        self.assertIn(f"gazerelay failed 5 times in a row (last status 255): {taken}; stopping",
                      self.output.text())
        self.assertNotIn(READY, self.output.text())
        self.assertFalse(os.path.exists(os.path.dirname(self.endpoint)),
                         "the private endpoint directory is removed")


if __name__ == "__main__":
    unittest.main()
