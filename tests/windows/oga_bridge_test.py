#!/usr/bin/env python3
"""The Windows Open Gaze API bridge under Wine, end to end.

Usage: oga_bridge_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Plays an Open Gaze API server on a loopback port (as tests/e2e/oga_peer.py
does), starts gaze-engine.exe --source oga against it and gazerelay.exe,
connects a real TCP client to port 3491 with E+ and G+, and checks that the
engine asked for the tracker's screen and switched on the best point of
gaze and the data stream (each command ending in CR LF), that records become exact "GP x y" lines and the states
GT/GN and UP, and that a server which goes away leaves the relay's client
served (GN, UN) and the engine running. The logs are left in OUTPUT_DIR.
Exit status 0 when it passes; otherwise a message on standard error says
what failed and shows the logs.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import os
import socket
import subprocess
import sys
import time

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

session = wine_checks.RelaySession("oga_bridge_test", __doc__, 34961, prefix="oga-")
checks = session.checks
fail = checks.fail
ENABLE = (b'<GET ID="SCREEN_SIZE" />\r\n'
          b'<SET ID="ENABLE_SEND_POG_BEST" STATE="1" />\r\n'
          b'<SET ID="ENABLE_SEND_TIME" STATE="1" />\r\n'
          b'<SET ID="ENABLE_SEND_DATA" STATE="1" />\r\n')


def record(x, y, v):
    return b'<REC BPOGX="%s" BPOGY="%s" BPOGV="%s" />\r\n' % (x, y, v)


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(1)
server.settimeout(60)
port = server.getsockname()[1]

# Its first sign of life is its connection to the tracker server below.
engine = session.start_engine(["--source", "oga", "--remote", f"127.0.0.1:{port}"], wait=False)
try:
    tracker, _ = server.accept()
except socket.timeout:
    fail("gaze-engine never connected to the Open Gaze API server")
tracker.settimeout(30)
commands = b""
while len(commands) < len(ENABLE):
    data = tracker.recv(4096)
    if not data:
        fail(f"gaze-engine hung up after {commands!r}")
    commands += data
if commands != ENABLE:
    fail(f"gaze-engine sent {commands!r}, expected {ENABLE!r}")
tracker.sendall(b'<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="1920" HEIGHT="1080" />\r\n'
                b'<ACK ID="ENABLE_SEND_POG_BEST" STATE="1" />\r\n'
                b'<ACK ID="ENABLE_SEND_DATA" STATE="1" />\r\n')

relay, client = session.start_relay()
next_line = client.next_line
expect = client.expect

if next_line() != b"UN":
    fail("the first line is not UN: nobody is seen before a record comes")
client.send(b"E+\r\nG+\r\n")
# The relay takes its commands on its own time: records until the point shows.
for _ in range(600):
    tracker.sendall(record(b"0.5", b"0.5", b"1"))
    time.sleep(0.05)
    client.take_ready(0.01)
    if b"GP 960 540\r\n" in client.pending:
        break
else:
    fail(f"no 'GP 960 540' for the records (so far {client.pending!r})")
expect(b"GP 960 540")
tracker.sendall(record(b"0.5", b"0.5", b"0") + b'<REC BPOGX="nan" BPOGY="0" BPOGV="1" />\r\n' +
                record(b"0.25", b"0.75", b"1"))
expect(b"GN")
expect(b"GT")
expect(b"GP 480 810")
# The server goes away: the states say so, the relay's client stays served.
tracker.close()
server.close()
expect(b"GN")
expect(b"UN")
time.sleep(1)
if engine.poll() is not None:
    fail(f"gaze-engine exited with status {engine.returncode} when its server went away")

status, engine_status, log = session.end_with_x(engine, relay, client)
results = [
    (status == 0, f"gazerelay exit status {status}, expected 0"),
    (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
    (b"oga: connected to 127.0.0.1:%d" % port in log, "the engine's log lacks the connection"),
    (b"oga: 1 bad records skipped in all" in log, "the engine's log lacks the one bad record"),
]
for passed, why in results:
    if not passed:
        fail(why)
print("oga_bridge_test: passed (SET commands, GP 960 540, GN/GT, GP 480 810, server gone: GN UN)")
