#!/usr/bin/env python3
"""A recorded opening of the Windows engine link gets nothing when played again.

Usage: replay_test.py WINE GAZE_ENGINE_EXE

Starts gaze-engine.exe under Wine on a loopback port of its own, then:
a fresh library (`gaze-engine --ping`) gets its answer; the same library
through a tap on another port (where it finds a copy of the engine's secret)
gets it too, while the tap records every byte it sends, as someone watching
the loopback interface could; those bytes played again on a new connection
get no frame: the engine ends that connection having sent no more than its
answer to the opening; and a library whose secret file is not the engine's
is refused. Exit status 0 when all pass; otherwise a message on standard
error says which failed and shows the engine's log.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

# The engine and the tap on loopback ports of their own, so a default engine
# on this machine is left alone.
ENGINE_PORT = 34961
TAP_PORT = 34962
# The engine's answer to a library's opening: tag, its nonce, its proof.
ANSWER_SIZE = 4 + 32 + 32
# Generous: an engine that took the replay keeps the connection open (it
# sends a heartbeat every second), one that refused it ends it at once.
END_LIMIT_S = 15


def ping(wine, engine_exe, port):
    env = dict(os.environ, GAZE_ENGINE_ENDPOINT=f"127.0.0.1:{port}")
    return subprocess.run([wine, engine_exe, "--ping"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60).returncode


def secret_file(port):
    """The engine's secret for `port` in the Wine prefix's user profile."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "**", "gaze-engine",
                                   f"engine-{ENGINE_PORT}.key"), recursive=True)
    if not found:
        return None
    return os.path.join(os.path.dirname(found[0]), f"engine-{port}.key")


class Tap:
    """Listens on TAP_PORT, passes one connection on to the engine both
    ways, and records what the library sends."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", TAP_PORT))
        self.recorded = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        library, _ = self.listener.accept()
        engine = socket.create_connection(("127.0.0.1", ENGINE_PORT))

        def pump(source, sink, record):
            while True:
                try:
                    data = source.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                if record:
                    self.recorded += data
                sink.sendall(data)

        back = threading.Thread(target=pump, args=(engine, library, False), daemon=True)
        back.start()
        pump(library, engine, True)
        back.join(10)
        library.close()
        engine.close()

    def close(self):
        self.listener.close()
        self.thread.join(10)


def replay(recorded):
    """What the engine sends to `recorded` played on a new connection, and
    whether it ended that connection within END_LIMIT_S."""
    connection = socket.create_connection(("127.0.0.1", ENGINE_PORT))
    connection.sendall(recorded)
    connection.settimeout(0.5)
    got = b""
    deadline = time.monotonic() + END_LIMIT_S
    while time.monotonic() < deadline:
        try:
            data = connection.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            data = b""
        if not data:
            connection.close()
            return got, True
        got += data
    connection.close()
    return got, False


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    wine, engine_exe = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="replay-") as work:
        log_path = os.path.join(work, "engine-stderr.txt")
        checks = wine_checks.Checks("replay_test", [("engine stderr", log_path)],
                                    encoding="utf-8")
        env = dict(os.environ, GAZE_ENGINE_ENDPOINT=f"127.0.0.1:{ENGINE_PORT}")
        with open(log_path, "wb") as log:
            engine = checks.start([wine, engine_exe, "--verbose"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log, env=env)
        try:
            checks.wait_for_engine(wine, engine_exe, env, engine)
            if ping(wine, engine_exe, ENGINE_PORT) != 0:
                checks.fail("a fresh library got no answer")
            tap_secret = secret_file(TAP_PORT)
            if tap_secret is None:
                checks.fail("the engine's secret file is not in the prefix's profile")
            shutil.copyfile(secret_file(ENGINE_PORT), tap_secret)
            tap = Tap()
            tapped = ping(wine, engine_exe, TAP_PORT)
            tap.close()
            if tapped != 0:
                checks.fail("the library through the tap got no answer")
            if not tap.recorded:
                checks.fail("the tap recorded nothing")

            got, ended = replay(tap.recorded)
            if not ended:
                checks.fail(f"the replayed opening ({len(tap.recorded)} bytes) was kept "
                            f"{END_LIMIT_S} s and got {len(got)} bytes: it was let in")
            if len(got) > ANSWER_SIZE:
                checks.fail(f"the replayed opening got {len(got)} bytes, more than an answer")
            print(f"replay_test: a replayed opening of {len(tap.recorded)} bytes got "
                  f"{len(got)} bytes (the answer) and no frame, then the engine ended it")

            with open(tap_secret, "wb") as wrong:
                wrong.write(b"k" * 32)
            tap = Tap()
            wrong_key = ping(wine, engine_exe, TAP_PORT)
            tap.close()
            if wrong_key == 0:
                checks.fail("a library with another secret got an answer")
            os.remove(tap_secret)
        finally:
            if engine.poll() is None:
                engine.kill()
                engine.wait()
    print("replay_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
