#!/usr/bin/env python3
"""The Windows mouse source under Wine, end to end.

Usage: mouse_bridge_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Starts an Xvfb display of one 1920x1080 screen, gaze-engine.exe --source
mouse on it (Wine's X11 driver makes the X pointer the Windows cursor) and
gazerelay.exe, connects a real TCP client to port 3491 with G+ and E+, moves
the pointer with xdotool and checks that each place becomes its exact
"GP x y" line, that a pointer left still for longer than --away-after makes
the user away (UN) while the points go on, that the next move brings
them back (UP), and that the engine says the desktop's size. X ends the relay with status 0 and the engine runs on until
interrupted. The logs are left in OUTPUT_DIR. Exit status 0 when it passes,
or when Xvfb or xdotool is not installed (a message says so); otherwise a
message on standard error says what failed and shows the logs.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import time

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

session = wine_checks.RelaySession("mouse_bridge_test", __doc__, 34967, prefix="mouse-",
                                   logs=[("Xvfb stderr", "xvfb-stderr.txt")])
wine, out_dir = session.wine, session.out_dir
for program, package in (("Xvfb", "xvfb"), ("xdotool", "xdotool")):
    if shutil.which(program) is None:
        print(f"mouse_bridge_test: skipped: {program} is not installed (Debian package {package})")
        sys.exit(0)

xvfb_log_path = os.path.join(out_dir, "mouse-xvfb-stderr.txt")
checks = session.checks
fail = checks.fail
# A time-out of the caller ends the run the way a failure does, display and all.
signal.signal(signal.SIGTERM, lambda *_: fail("terminated"))
# The wineserver that goes with this Wine, to wait until the prefix is idle.
wineserver = os.path.join(os.path.dirname(wine), "wineserver")
if not os.access(wineserver, os.X_OK):
    wineserver = shutil.which("wineserver") or fail(f"no wineserver beside {wine} or on PATH")


def wait_for_idle_prefix(why):
    """Wine loads the display driver of the prefix's desktop, which the first
    program of a wineserver sets up from its own DISPLAY; a desktop made
    without our display would never show its pointer, and one left on it
    would outlive the display."""
    try:
        subprocess.run([wineserver, "-w"], timeout=60)
    except subprocess.TimeoutExpired:
        fail(f"Wine programs of another run still hold WINEPREFIX {why}")


wait_for_idle_prefix("before the display starts")


def stop_display(xvfb):
    if xvfb.poll() is None:
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()


def start_display():
    """An Xvfb display of one 1920x1080 screen, on a number that no X server
    holds (not even a stale socket, which Xvfb would take over):
    its name, ":N"."""
    for number in range(97, 200):
        if (os.path.exists(f"/tmp/.X11-unix/X{number}") or
                os.path.exists(f"/tmp/.X{number}-lock")):
            continue
        # Xvfb writes the number there once it accepts clients.
        ready_read, ready_write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(ready_write),
                                 "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(xvfb_log_path, "wb"), pass_fds=(ready_write,))
        os.close(ready_write)
        said = b""
        while not said.endswith(b"\n"):
            data = os.read(ready_read, 64)
            if not data:
                break
            said += data
        os.close(ready_read)
        # Stopped, not killed, so that it removes its socket and lock; and
        # last, after a failure has killed the Wine programs that use it.
        atexit.register(stop_display, xvfb)
        if said.strip() == str(number).encode():
            return f":{number}"
        status = xvfb.wait()
        if not os.path.exists(f"/tmp/.X{number}-lock"):
            fail(f"Xvfb :{number} exited with status {status} before its display was ready")
        # Another X server took the number meanwhile.
    fail("no free X display number from :97 to :199")


display = start_display()

session.env["DISPLAY"] = display
env = session.env
engine = session.start_engine(["--source", "mouse", "--rate", "60", "--away-after", "2"])
relay, client = session.start_relay()
next_line = client.next_line
client.send(b"G+\r\nE+\r\n")


def move(x, y):
    done = subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    if done.returncode != 0:
        fail(f"xdotool mousemove {x} {y}: status {done.returncode}, {done.stderr!r}")


seen = []


def expect(wanted):
    """Reads lines up to `wanted`, keeping each in `seen`."""
    for _ in range(5000):
        line = next_line()
        if not line.startswith(b"GP ") and line not in (b"UP", b"UN", b"GT", b"GN"):
            fail(f"unexpected report line {line!r}")
        seen.append(line)
        if line == wanted:
            return
    fail(f"no line {wanted!r} (last lines {seen[-10:]!r})")


# The places are exact: Wine reads the pointer on the root window and maps it
# to the virtual screen, whose origin is the only screen's top left corner
# (a prefix set up with a Wine virtual desktop would have it elsewhere).
# The relay takes its commands on its own time: move until the point shows,
# from where the lines are all known.
deadline = time.monotonic() + 60
while b"GP 300 400\r\n" not in client.pending:
    if time.monotonic() > deadline:
        last = client.pending.split(b"\r\n")[-6:-1]
        fail(f"no 'GP 300 400' within 60 s of the pointer's move to 300 400 (last lines {last!r})")
    move(300, 400)
    client.take_ready(0.1)
while next_line() != b"GP 300 400":
    pass
seen.append(b"GP 300 400")
move(0, 0)
expect(b"GP 0 0")
move(1919, 1079)
expect(b"GP 1919 1079")
# Left still, the user is away, though the pointer is still read.
expect(b"UN")
expect(b"GP 1919 1079")
move(960, 540)
expect(b"GP 960 540")

without_repeats = [line for n, line in enumerate(seen) if n == 0 or line != seen[n - 1]]
wanted = [b"GP 300 400", b"GP 0 0", b"GP 1919 1079", b"UN", b"GP 1919 1079", b"UP",
          b"GP 960 540"]
if without_repeats != wanted:
    fail(f"report lines {without_repeats!r}, expected {wanted!r}")
# The size a client should assume: the virtual screen, its origin at 0, 0.
said = open(session.engine_log_path, "rb").read().decode("utf-8", "replace")
if "mouse: reading the pointer on the 1920x1080 desktop" not in said:
    fail("the engine did not say it reads the pointer on the 1920x1080 desktop")

client.send(b"X\r\n")
status = checks.wait_for_exit(relay, 60, "gazerelay did not end within 60 s of X")
client.close()
time.sleep(1)
if engine.poll() is not None:
    fail(f"gaze-engine exited with status {engine.returncode} when the relay ended")
# Wine turns SIGINT into the console's Ctrl-C event.
os.kill(engine.pid, signal.SIGINT)
engine_status = checks.wait_for_exit(engine, 30, "gaze-engine did not stop on an interrupt")
wait_for_idle_prefix("after the run")
if status != 0:
    fail(f"gazerelay exit status {status}, expected 0")
if engine_status != 0:
    fail(f"gaze-engine exit status {engine_status}, expected 0")
print(f"mouse_bridge_test: passed (display {display}: GP 300 400, GP 0 0, GP 1919 1079, "
      "UN while still, UP on the next move, GP 960 540)")
