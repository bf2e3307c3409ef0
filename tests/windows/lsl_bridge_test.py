#!/usr/bin/env python3
"""The Windows engine's LSL inlet and outlet under Wine, against Linux's liblsl.

Usage: lsl_bridge_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR LSL_PEER LSL_RECORDER

First a tracker's app played by the Linux LSL_PEER publishes known samples;
gaze-engine.exe --source lsl reads them and gazerelay.exe serves a real TCP
client with E+ and G+, which must get exactly the GP lines and the GT/GN and
UP/UN changes the samples mean, through a NaN sample, silence and the app
quitting. Then gaze-engine.exe --source script --lsl-outlet plays known steps
while the Linux LSL_RECORDER records its gaze and marker streams, which must
describe themselves and hold every point and state in order, as the relay's
client gets them too. The logs are left in OUTPUT_DIR. Exit status 0 when it
passes; otherwise a message on standard error says what failed and shows the
logs.

LSL is kept on this machine by an lsl_api.cfg that both sides read through
LSLAPICFG; run it in a network namespace of its own with only the loopback.
The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

if len(sys.argv) != 7:
    print(__doc__.strip().splitlines()[2], file=sys.stderr)
    sys.exit(2)
# The Linux helpers come last; the session takes the arguments before them.
PEER, RECORDER = sys.argv[5:7]
del sys.argv[5:]

inlet = wine_checks.RelaySession("lsl_bridge_test", __doc__, 34963, prefix="lsl-inlet-",
                                 logs=[("lsl_peer stderr", "peer-stderr.txt")])
outlet = wine_checks.RelaySession("lsl_bridge_test", __doc__, 34964, prefix="lsl-outlet-",
                                  logs=[("lsl_recorder stderr", "recorder-stderr.txt")])

# Resolution by the machine scope's address and the known peer: the loopback
# of a private network has no multicast, so liblsl's groups cannot be joined.
config = os.path.join(inlet.out_dir, "lsl_api.cfg")
with open(config, "w") as out:
    out.write("[ports]\nIPv6 = disable\n[multicast]\nResolveScope = machine\n"
              "[lab]\nKnownPeers = {127.0.0.1}\n")
for session in (inlet, outlet):
    session.env["LSLAPICFG"] = config


class Lines:
    """A Linux helper's standard output, a line at a time as it comes."""

    def __init__(self, checks, process, what):
        self.checks, self.what, self.lines = checks, what, queue.Queue()
        self.seen = []
        threading.Thread(target=lambda: [self.lines.put(line.decode().rstrip("\n"))
                                         for line in process.stdout], daemon=True).start()

    def next(self, seconds=60):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            self.checks.fail(f"{self.what} said nothing more within {seconds} s "
                             f"(so far {self.seen!r})")
        self.seen.append(line)
        return line

    def until(self, wanted):
        """Every line up to the first that `wanted` accepts, that one included."""
        taken = []
        while not taken or not wanted(taken[-1]):
            taken.append(self.next())
        return taken


def inlet_check():
    checks = inlet.checks
    peer = checks.start([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=open(os.path.join(inlet.out_dir, "lsl-inlet-peer-stderr.txt"),
                                    "wb"), env=dict(inlet.env), bufsize=0)
    said = Lines(checks, peer, "lsl_peer")

    def app(step):
        peer.stdin.write(step.encode() + b"\n")
        answer = said.next()
        if answer != "ok":
            checks.fail(f"lsl_peer answered {answer!r} to {step!r}")

    engine = inlet.start_engine(["--source", "lsl", "--stream", "EyeTracker", "--channels",
                                 "gaze_x,gaze_y"])
    relay, client = inlet.start_relay()
    if client.next_line() != b"UN":
        checks.fail("the first line is not UN: nobody is seen before a stream is found")
    client.send(b"E+\r\nG+\r\n")
    app("open EyeTracker Gaze float32 app-1 gaze_x gaze_y")
    app("consumer")
    # One point at a time until the relay shows it, then whatever else of it
    # was on the way.
    client.feed_until(b"GP 100 200", lambda: app("push 100 200"))
    client.take_ready(0.5)
    while client.pending.startswith((b"UP\r\n", b"GT\r\n", b"GP 100 200\r\n")):
        client.next_line()
    if client.pending:
        checks.fail(f"lines beside the first point: {client.pending!r}")

    for sample in ("nan 5", "300.25 400.75", "-20 1100"):
        app("push " + sample)
    got = [client.next_line() for _ in range(4)]
    # A second of silence: nobody there; the next sample brings them back.
    got += [client.next_line() for _ in range(2)]
    app("push 10 20")
    got += [client.next_line() for _ in range(3)]
    # The app quits. liblsl's outlet, as it closes, may hand the inlet one
    # sample of whatever its buffer held, a point the app never sent.
    app("close")
    last = client.next_line()
    if last.startswith(b"GP "):
        last = client.next_line()
    got += [last, client.next_line()]
    expected = [b"GN", b"GT", b"GP 300 401", b"GP -20 1100", b"GN", b"UN",
                b"UP", b"GT", b"GP 10 20", b"GN", b"UN"]
    if got != expected:
        checks.fail(f"the client got {got!r}, expected {expected!r}")

    peer.stdin.close()
    checks.wait_for_exit(peer, 30, "lsl_peer did not end with its input")
    status, engine_status, log = inlet.end_with_x(engine, relay, client)
    results = [
        (status == 0, f"gazerelay exit status {status}, expected 0"),
        (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
        (b"lsl: reading stream 'EyeTracker'" in log and b"channels 0 and 1" in log,
         "the engine's log lacks the stream it read"),
        (b"built without LSL" not in log, "gaze-engine.exe was built without LSL"),
    ]
    for passed, why in results:
        if not passed:
            checks.fail(why)


def outlet_check():
    checks = outlet.checks
    engine = outlet.start_engine(["--source", "script", "--file", "-", "--lsl-outlet", "Lab",
                                  "--verbose"], stdin=subprocess.PIPE)
    recorder = checks.start([RECORDER, "Lab"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE,
                            stderr=open(os.path.join(outlet.out_dir,
                                                     "lsl-outlet-recorder-stderr.txt"), "wb"),
                            env=dict(outlet.env))
    recorded = Lines(checks, recorder, "lsl_recorder")
    described = recorded.until(lambda line: line == "recording")
    # What a recorder gets on connecting: the states as they stand.
    recorded.until(lambda line: line.endswith(" GT"))

    relay, client = outlet.start_relay()
    client.expect(b"UP")

    def steps(*lines):
        engine.stdin.write("".join(line + "\n" for line in lines).encode())
        engine.stdin.flush()

    client.send(b"E+\r\nG+\r\n")
    client.feed_until(b"GP 100 200", lambda: steps("gaze 100 200"))
    steps("state status.gazeTracking 2", "gaze 5 6", "state userPresence 2",
          "state userPresence 1", "state status.gazeTracking 1", "stream 500 50", "gaze 7 8")
    client.expect(b"GP 7 8")
    taken = recorded.until(lambda line: line.endswith(" 7 8 1") and line.startswith("gaze "))
    recorder.send_signal(signal.SIGTERM)
    checks.wait_for_exit(recorder, 30, "lsl_recorder did not end on a terminate")
    status, engine_status, log = outlet.end_with_x(engine, relay, client)

    def values(kind):
        return [line.split(" ", 2)[2] for line in taken if line.startswith(kind + " ")]

    # Both streams on LSL's one clock: the points in increasing time, the
    # markers never going back. A marker carries the instant of its change,
    # and two changes a source makes one after the other may fall in one tick
    # of the Windows clock (100 ns).
    stamps = {kind: [float(line.split(" ")[1]) for line in taken if line.startswith(kind + " ")]
              for kind in ("gaze", "state")}
    increasing = (all(later > earlier for earlier, later in zip(stamps["gaze"], stamps["gaze"][1:]))
                  and all(later >= earlier
                          for earlier, later in zip(stamps["state"], stamps["state"][1:])))

    gaze = values("gaze")
    while gaze and gaze[0] == "100 200 1":
        gaze.pop(0)
    # What the client got, with the confidence: 0 for the point sent while
    # gaze was not tracked.
    points = [f"{i % 1920} {i % 1080} 1" for i in range(50)]
    states_stream = [line for line in described if line.startswith("states-stream ")]
    results = [
        (described[0].startswith("gaze-stream Lab Gaze 3 0 double64 gaze-engine:Lab:") and
         described[0].endswith(" x,y,confidence pixels,pixels,normalized 1920x1080"),
         f"the gaze stream describes itself as {described[0]!r}"),
        ("gaze-channels x:both:ScreenX:pixels,y:both:ScreenY:pixels,"
         "confidence:both:Confidence:normalized" in described,
         f"the gaze stream's channels are described as {described!r}"),
        (len(states_stream) == 1 and
         states_stream[0].startswith("states-stream Lab-states Markers 1 0 string gaze-engine:Lab:"),
         f"the marker stream describes itself as {states_stream!r}"),
        (gaze == ["5 6 0"] + points + ["7 8 1"], f"recorded gaze after the first point: {gaze!r}"),
        (values("state") == ["GN", "UN", "UP", "GT"], f"recorded states: {values('state')!r}"),
        (increasing, f"timestamps that do not increase: {stamps!r}"),
        (status == 0, f"gazerelay exit status {status}, expected 0"),
        (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
        (b"not sent" not in log, "the outlet left samples unsent"),
    ]
    for passed, why in results:
        if not passed:
            checks.fail(why)


inlet_check()
outlet_check()
print("lsl_bridge_test: passed (lsl_peer to the client: GP, NaN, silence, the app gone; "
      "the outlet to lsl_recorder: streams described, 52 points, GN UN UP GT)")
