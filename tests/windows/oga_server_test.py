#!/usr/bin/env python3
"""The Windows engine's Open Gaze API server under Wine, end to end.

Usage: oga_server_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Starts gaze-engine.exe --source script --oga-server and gazerelay.exe with a
client that asked for G+, connects two clients of the server to
127.0.0.1:4242 (the private network's own port) as experiment software does,
and checks that each SET comes back as its own line with SET turned into
ACK, that GETs are answered, and that each client's records carry its own
fields, in order, as fractions of the screen the relay's GP lines are of,
with validity following GT/GN. The logs are left in OUTPUT_DIR. Exit status
0 when it passes; otherwise a message on standard error says what failed and
shows the logs.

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

session = wine_checks.RelaySession("oga_server_test", __doc__, 34962, prefix="oga-server-")
checks = session.checks
fail = checks.fail


class OgaClient:
    """A client of the server: CR LF lines out, whole lines in."""

    def __init__(self, name):
        self.name = name
        self.pending = b""
        for _ in range(300):
            try:
                self.socket = socket.create_connection(("127.0.0.1", 4242), timeout=30)
                return
            except OSError:
                time.sleep(0.1)
        fail(f"{name}: the server never listened on 127.0.0.1:4242")

    def line(self):
        while b"\r\n" not in self.pending:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                fail(f"{self.name}: no line within 30 s (so far {self.pending!r})")
            if not data:
                fail(f"{self.name}: the server closed the connection ({self.pending!r})")
            self.pending += data
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def ask(self, request, answer):
        self.socket.sendall(request + b"\r\n")
        got = self.line()
        if got != answer:
            fail(f"{self.name}: {request!r} was answered {got!r}, expected {answer!r}")

    def set(self, request):
        self.ask(request, request.replace(b"<SET", b"<ACK", 1))

    def record(self):
        line = self.line()
        if not line.startswith(b"<REC "):
            fail(f"{self.name}: {line!r} where a record was due")
        return line


engine = session.start_engine(["--source", "script", "--file", "-", "--oga-server", "--verbose"],
                              stdin=subprocess.PIPE)


def steps(*lines):
    engine.stdin.write("".join(line + "\n" for line in lines).encode())
    engine.stdin.flush()


relay, client = session.start_relay()
client.expect(b"UP")
client.send(b"G+\r\n")
client.feed_until(b"GP 1 1", lambda: steps("gaze 1 1"))

a = OgaClient("client A")
b = OgaClient("client B")
a.set(b'<SET ID="ENABLE_SEND_POG_BEST"   STATE="1"/>')
a.set(b'<SET ID="ENABLE_SEND_COUNTER" STATE="1" />')
a.ask(b'<GET ID="TIME_TICK_FREQUENCY" />', b'<ACK ID="TIME_TICK_FREQUENCY" FREQ="10000000" />')
a.ask(b'<GET ID="SCREEN_SIZE" />',
      b'<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="1920" HEIGHT="1080" />')
a.set(b'<SET ID="ENABLE_SEND_DATA" STATE="1" />')
b.set(b'<SET ID="ENABLE_SEND_TIME" STATE="1" />')
b.set(b'<SET ID="ENABLE_SEND_POG_LEFT" STATE="1" />')
b.set(b'<SET ID="ENABLE_SEND_DATA" STATE="1" />')

steps("gaze 960 540", "gaze 480 810", "state status.gazeTracking 2", "gaze 480 810")
a_records = [a.record() for _ in range(3)]
b_records = [b.record() for _ in range(3)]
# Without E+ the relay's client hears no GN; its points go on.
client.expect(b"GP 960 540")
client.expect(b"GP 480 810")
client.expect(b"GP 480 810")
status, engine_status, log = session.end_with_x(engine, relay, client)

counts = [int(r.split(b'CNT="')[1].split(b'"')[0]) for r in a_records]
times = [float(r.split(b'TIME="')[1].split(b'"')[0]) for r in b_records]
results = [
    ([r.split(b" BPOGX")[1] for r in a_records] ==
     [b'="0.50000" BPOGY="0.50000" BPOGV="1" />', b'="0.25000" BPOGY="0.75000" BPOGV="1" />',
      b'="0.00000" BPOGY="0.00000" BPOGV="0" />'], f"client A's records: {a_records!r}"),
    (counts == [counts[0], counts[0] + 1, counts[0] + 2], f"client A's counters: {counts!r}"),
    ([r.split(b" LPOGX")[1] for r in b_records] ==
     [b'="0.50000" LPOGY="0.50000" LPOGV="1" />', b'="0.25000" LPOGY="0.75000" LPOGV="1" />',
      b'="0.00000" LPOGY="0.00000" LPOGV="0" />'], f"client B's records: {b_records!r}"),
    (all(r.startswith(b'<REC TIME="') for r in b_records) and times == sorted(times),
     f"client B's times: {b_records!r}"),
    (status == 0, f"gazerelay exit status {status}, expected 0"),
    (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
]
for passed, why in results:
    if not passed:
        fail(why)
print("oga_server_test: passed")
