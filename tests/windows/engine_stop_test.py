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

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

# Generous: an engine that misses the stop waits for the end of its input,
# which never comes while the pipe is held, so any limit tells the two apart.
EXIT_LIMIT_S = 10
# The engine on a loopback port of its own, so a default engine on this
# machine is left alone.
ENDPOINT = "127.0.0.1:34953"


def checks_with_log(log_path=None):
    logs = [("engine stderr", log_path)] if log_path else []
    return wine_checks.Checks("engine_stop_test", logs, encoding="utf-8")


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
    checks = checks_with_log(log_path)
    fail = checks.fail
    try:
        checks.wait_for_engine(wine, engine_exe, env, engine)
        stop(engine)
        started = time.monotonic()
        status = checks.wait_for_exit(engine, EXIT_LIMIT_S,
                                      f"{name}: gaze-engine still running {EXIT_LIMIT_S} s "
                                      "after the stop, with its input open")
        took = time.monotonic() - started
        if status != 0:
            fail(f"{name}: gaze-engine exit status {status}, expected 0")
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
        checks_with_log().fail(f"no gaze-engine at {engine_exe}")
    with tempfile.TemporaryDirectory(prefix="engine-stop-") as work:
        for name, stop in CASES:
            run_case(wine, engine_exe, name, stop, work)
    print("engine_stop_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
