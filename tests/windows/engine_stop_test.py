#!/usr/bin/env python3
"""A Windows gaze-engine reading a live script ends promptly when stopped.

Usage: engine_stop_test.py WINE GAZE_ENGINE_EXE

Starts gaze-engine.exe under Wine with `--source script --file -` on a pipe
that this script keeps open, so the end of input can never be what ends the
engine, then stops it: once with a script whose last step is `stop`, once
with a console interrupt (Wine turns SIGINT into a Ctrl-C event). Either way
the engine must exit with status 0 while its input is still open. Exit
status 0 when both pass; otherwise a message on standard error says which
failed and shows the engine's log.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

# Generous: an engine that misses the stop waits for the end of its input,
# which never comes while the pipe is held, so any limit tells the two apart.
EXIT_LIMIT_S = 10
# The engine on a loopback port of its own, so a default engine on this
# machine is left alone.
ENDPOINT = "127.0.0.1:34953"


def fail(why, log_path=None):
    print("engine_stop_test: FAILED:", why, file=sys.stderr)
    if log_path and os.path.exists(log_path):
        print("--- engine stderr ---", file=sys.stderr)
        print(open(log_path, "rb").read().decode("utf-8", "replace"), file=sys.stderr)
    sys.exit(1)


def wait_until_listening(wine, engine_exe, env, engine, log_path):
    for _ in range(150):
        ping = subprocess.run([wine, engine_exe, "--ping"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if ping.returncode == 0:
            return
        if engine.poll() is not None:
            fail(f"gaze-engine exited with status {engine.returncode} before it listened",
                 log_path)
        time.sleep(0.2)
    fail("gaze-engine never answered --ping", log_path)


def stop_step(engine):
    # A step before the stop, so the stop is met while reading input.
    engine.stdin.write(b"state userPresence 1\nsleep 200\nstop\n")
    engine.stdin.flush()


def interrupt(engine):
    os.kill(engine.pid, signal.SIGINT)


CASES = [
    ("a script's last step is stop", stop_step),
    ("a console interrupt (Ctrl-C)", interrupt),
]


def run_case(wine, engine_exe, name, stop, work):
    env = dict(os.environ, GAZE_ENGINE_ENDPOINT=ENDPOINT)
    log_path = os.path.join(work, "engine-stderr-%d.txt" % CASES.index((name, stop)))
    with open(log_path, "wb") as log:
        engine = subprocess.Popen([wine, engine_exe, "--source", "script", "--file", "-",
                                   "--verbose"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=log, env=env)
    try:
        wait_until_listening(wine, engine_exe, env, engine, log_path)
        stop(engine)
        started = time.monotonic()
        try:
            status = engine.wait(EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            fail(f"{name}: gaze-engine still running {EXIT_LIMIT_S} s after the stop, "
                 "with its input open", log_path)
        took = time.monotonic() - started
        if status != 0:
            fail(f"{name}: gaze-engine exit status {status}, expected 0", log_path)
        print(f"engine_stop_test: {name}: exited with status 0 after {took:.2f} s")
    finally:
        if engine.poll() is None:
            engine.kill()
            engine.wait()
        engine.stdin.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    wine, engine_exe = sys.argv[1:3]
    if not os.path.isfile(engine_exe):
        fail(f"no gaze-engine at {engine_exe}")
    with tempfile.TemporaryDirectory(prefix="engine-stop-") as work:
        for name, stop in CASES:
            run_case(wine, engine_exe, name, stop, work)
    print("engine_stop_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
