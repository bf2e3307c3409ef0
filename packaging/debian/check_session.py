#!/usr/bin/env python3
"""One session with the installed programs, as a user would run them.

    check_session.py BINDIR

Starts BINDIR/gaze-engine with a script, then BINDIR/gazerelay, connects to
port 3491 and expects a presence line first, the scripted gaze point
"GP 813 403" after G+, and, after X, the connection closed and both programs
ending with status 0. Runs on a private engine endpoint, but binds the
relay's fixed port: run it in a network namespace of its own.
Exit status 0 when the session went as it should, 1 otherwise.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT = 3491
WAIT_S = 30.0
# Nobody there when the relay connects, then someone, then a long steady
# point: the client's G+ comes while the stream runs, so its first GP line
# is this point whenever it arrives.
SCRIPT = """\
state userPresence 2
wait commit
state userPresence 1
stream 100 6000 812.6 403.2
"""
LINE = re.compile(rb"(UP|UN|GT|GN|GP -?\d+ -?\d+)\r\n")


class Failure(Exception):
    pass


def connect(relay):
    deadline = time.monotonic() + WAIT_S
    while True:
        if relay.poll() is not None:
            raise Failure("gazerelay ended with status %d before a client could connect" %
                          relay.returncode)
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=1.0)
        except OSError:
            if time.monotonic() > deadline:
                raise Failure("nothing listens on port %d" % PORT)
            time.sleep(0.05)


class Lines:
    """The relay's lines, each checked to be one of the protocol's."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.seen = []

    def next(self):
        """The next line, or None when the relay closed the connection."""
        deadline = time.monotonic() + WAIT_S
        while b"\n" not in self.pending:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                raise Failure("no line from the relay for %.0f s" % WAIT_S)
            if not chunk:
                if self.pending:
                    raise Failure("the relay closed in the middle of a line: %r" % self.pending)
                return None
            self.pending += chunk
        end = self.pending.index(b"\n") + 1
        line, self.pending = self.pending[:end], self.pending[end:]
        if not LINE.fullmatch(line):
            raise Failure("not a line of the protocol: %r" % line)
        self.seen.append(line)
        return line[:-2].decode("ascii")


def session(bindir, scratch):
    env = dict(os.environ)
    env["GAZE_ENGINE_ENDPOINT"] = os.path.join(scratch, "engine", "engine.sock")
    env["XDG_RUNTIME_DIR"] = scratch
    script = os.path.join(scratch, "session.txt")
    with open(script, "w") as f:
        f.write(SCRIPT)
    engine_log = open(os.path.join(scratch, "engine.log"), "wb")
    relay_log = open(os.path.join(scratch, "relay.log"), "wb")
    engine = subprocess.Popen([os.path.join(bindir, "gaze-engine"), "--source", "script",
                               "--file", script], env=env, stdin=subprocess.DEVNULL,
                              stdout=engine_log, stderr=subprocess.STDOUT)
    relay = None
    try:
        deadline = time.monotonic() + WAIT_S
        while subprocess.run([os.path.join(bindir, "gaze-engine"), "--ping"], env=env,
                             capture_output=True).returncode != 0:
            if engine.poll() is not None:
                raise Failure("gaze-engine ended with status %d" % engine.returncode)
            if time.monotonic() > deadline:
                raise Failure("gaze-engine does not answer on its endpoint")
            time.sleep(0.05)

        relay = subprocess.Popen([os.path.join(bindir, "gazerelay")], env=env,
                                 stdin=subprocess.DEVNULL, stdout=relay_log,
                                 stderr=subprocess.STDOUT)
        with connect(relay) as sock:
            lines = Lines(sock)
            first = lines.next()
            if first not in ("UP", "UN"):
                raise Failure("the first line is %r, not a presence line" % first)
            sock.sendall(b"G+\r\n")
            while True:
                line = lines.next()
                if line is None:
                    raise Failure("the relay closed the connection before a GP line")
                if line.startswith("GP"):
                    break
            if line != "GP 813 403":
                raise Failure("the first gaze point is %r, not 'GP 813 403'" % line)
            sock.sendall(b"X\r\n")
            while lines.next() is not None:
                pass
        status = relay.wait(timeout=WAIT_S)
        if status != 0:
            raise Failure("gazerelay ended with status %d after X" % status)
        engine.send_signal(signal.SIGTERM)
        status = engine.wait(timeout=WAIT_S)
        if status != 0:
            raise Failure("gaze-engine ended with status %d after SIGTERM" % status)
        return len(lines.seen)
    finally:
        for process in (relay, engine):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        engine_log.close()
        relay_log.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    bindir = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="gazerelay-session-") as scratch:
        os.chmod(scratch, 0o700)
        try:
            count = session(bindir, scratch)
        except (Failure, subprocess.TimeoutExpired, OSError) as error:
            print("check_session: %s" % error)
            for name in ("engine.log", "relay.log"):
                path = os.path.join(scratch, name)
                if os.path.exists(path):
                    text = open(path, "rb").read().decode("utf-8", "replace")
                    print("--- %s\n%s" % (name, text.rstrip()))
            return 1
    print("check_session: presence line, 'GP 813 403' after G+, X ended the run "
          "(%d lines, both programs exited 0)" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
