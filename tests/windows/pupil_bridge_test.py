#!/usr/bin/env python3
"""The Windows Pupil Core bridge under Wine, end to end.

Usage: pupil_bridge_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Plays Pupil Remote and its publisher with tests/e2e/pupil_peer.py (Linux's
python3-zmq on loopback), starts gaze-engine.exe --source pupil against it and
gazerelay.exe, connects a real TCP client to port 3491 with E+ and G+, and
checks that the engine asked for SUB_PORT and subscribed to gaze, that
confident gaze becomes exact "GP x y" lines (the peer's origin is the bottom
left), that unconfident gaze turns GT into GN, that a bad payload is skipped
and counted, and that a peer which goes away leaves the relay's client served
(GN, UN) and the engine running. The logs are left in OUTPUT_DIR. Exit status
0 when it passes; otherwise a message on standard error says what failed and
shows the logs.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import os
import queue
import subprocess
import sys
import threading
import time

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "pupil_peer.py")

session = wine_checks.RelaySession("pupil_bridge_test", __doc__, 34962, prefix="pupil-")
checks = session.checks
fail = checks.fail

# Debian's python3, where python3-zmq and python3-msgpack are.
peer = checks.start(["/usr/bin/python3", PEER, "0"], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, bufsize=0)
said = queue.Queue()
threading.Thread(target=lambda: [said.put(line.decode().strip()) for line in peer.stdout],
                 daemon=True).start()


def peer_says(prefix, seconds=60):
    """The first line of the peer that starts with `prefix`, skipping others."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            line = said.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            fail(f"the Pupil peer never said {prefix!r}")
        if line.startswith(prefix):
            return line


def peer_step(step):
    peer.stdin.write(step.encode() + b"\n")


remote_port = int(peer_says("remote ").split()[1])
publisher_port = int(peer_says("publisher ").split()[1])
engine = session.start_engine(["--source", "pupil", "--remote", f"127.0.0.1:{remote_port}",
                               "--screen", "1920x1080"], wait=False)
peer_says("asked SUB_PORT")
peer_says("subscribed gaze.")

relay, client = session.start_relay()
next_line = client.next_line
expect = client.expect

if next_line() != b"UN":
    fail("the first line is not UN: nobody is seen before gaze comes")
client.send(b"E+\r\nG+\r\n")
# The relay takes its commands on its own time: gaze until the point shows.
for _ in range(600):
    peer_step("gaze 0.5 0.5 1.0")
    time.sleep(0.05)
    client.take_ready(0.01)
    if b"GP 960 540\r\n" in client.pending:
        break
else:
    fail(f"no 'GP 960 540' for the gaze (so far {client.pending!r})")
expect(b"GP 960 540")
# A payload that is no msgpack map, then unconfident gaze (GN after a few in
# a row), then confident gaze low on the screen's left.
peer_step("raw gaze.3d.01. c1")
peer_step("stream 60 10 0.5 0.5 0.1")
expect(b"GN")
peer_step("stream 60 10 0.25 0.25 0.95")
expect(b"GT")
expect(b"GP 480 810")
# The peer goes away: the states say so, the relay's client stays served.
peer.stdin.close()
checks.wait_for_exit(peer, 30, "the Pupil peer did not end with its input")
expect(b"GN")
expect(b"UN")
time.sleep(1)
if engine.poll() is not None:
    fail(f"gaze-engine exited with status {engine.returncode} when its peer went away")

status, engine_status, log = session.end_with_x(engine, relay, client)
results = [
    (status == 0, f"gazerelay exit status {status}, expected 0"),
    (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
    (b"pupil: receiving 'gaze.' on port %d" % publisher_port in log,
     "the engine's log lacks the subscription that received gaze"),
    (b"pupil: 1 bad records skipped in all" in log, "the engine's log lacks the one bad payload"),
    (b"not available" not in log, "the engine ran the pupil source that is not available"),
]
for passed, why in results:
    if not passed:
        fail(why)
print("pupil_bridge_test: passed (SUB_PORT, GP 960 540, GN/GT, GP 480 810, peer gone: GN UN)")
