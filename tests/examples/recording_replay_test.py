#!/usr/bin/env python3
"""Record, then replay: what gazerelay-client --csv recorded, played back by
gaze-engine --source replay through the real relay, gives the client the same
lines again; and the recording shipped in examples/recording plays so.

Paths come from the environment: GAZERELAY, GAZE_ENGINE and GAZERELAY_CLIENT.
The relay binds port 3491, so CTest gives the test a network namespace of its
own.
"""

import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True
from relay_test_helpers import CONSOLE, PATIENCE_S, Transcript, command_echo  # noqa: E402

SHIPPED = Path(__file__).resolve().parents[2] / "examples" / "recording" / "synthetic-user.csv"
RELAY = os.environ.get("GAZERELAY", "")
ENGINE = os.environ.get("GAZE_ENGINE", "")
CLIENT = os.environ.get("GAZERELAY_CLIENT", "")

# Every kind of line the relay sends, a blink and a moment away among them,
# and the numbers that the relay rounds (a half to even, -0.4 to "-0").
SCRIPT = """\
wait commit
gaze 812.6 403.2
sleep 20
gaze -0.4 1090
state status.gazeTracking 2
sleep 50
state status.gazeTracking 1
gaze 1919.5 1080.5
state userPresence 2
sleep 30
state userPresence 1
stream 100 20 960 540
"""
SCRIPT_LINES = (["UP", "GT", "GP 813 403", "GP -0 1090", "GN", "GT", "GP 1920 1080", "UN", "UP"]
                + ["GP 960 540"] * 20)


def recorded_lines(path):
    """The `line` column of a recording, as the relay sent each line."""
    with open(path, newline="") as f:
        return [row["line"] for row in csv.DictReader(f)]


class RecordingReplay(unittest.TestCase):
    def setUp(self):
        if not RELAY or not ENGINE or not CLIENT:
            self.skipTest("GAZERELAY, GAZE_ENGINE and GAZERELAY_CLIENT name no programs")
        # mkdtemp makes the directory mode 0700, as the engine requires.
        self.directory = tempfile.mkdtemp(prefix="gazerelay-replay.")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.environment = dict(
            os.environ,
            GAZE_ENGINE_ENDPOINT=os.path.join(self.directory, "engine.sock"),
            PATH=os.path.dirname(os.path.abspath(ENGINE)) + os.pathsep + os.environ["PATH"],
        )

    def record(self, engine_options, count, csv_name, engine_input=None):
        """One session: the relay, the client recording `count` lines into
        `csv_name`, and the engine started once the client's commands are in,
        so the engine's first states already find E+ and G+ on."""
        processes = []

        def start(command, **options):
            process = subprocess.Popen(command, env=self.environment, **options)
            processes.append(process)
            return process

        try:
            relay = start([RELAY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
            console = Transcript(relay.stdout)
            self.assertTrue(console.wait_for(CONSOLE["kAwaitingConnection"]), console.text())
            path = os.path.join(self.directory, csv_name)
            client = start([CLIENT, "--retry", "10", "--count", str(count), "--csv", path,
                            "E+", "G+"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            report = Transcript(client.stderr)
            self.assertTrue(console.wait_for(command_echo("G+")), console.text())
            engine = start([ENGINE] + engine_options, stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            engine_log = Transcript(engine.stderr)
            if engine_input is not None:
                engine.stdin.write(engine_input.encode())
                engine.stdin.flush()
            self.assertEqual(client.wait(PATIENCE_S), 0, report.text() + engine_log.text())
            return recorded_lines(path)
        finally:
            for process in reversed(processes):
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                process.wait(PATIENCE_S)
                for stream in (process.stdin, process.stdout, process.stderr):
                    if stream:
                        stream.close()

    def test_a_recording_replays_as_it_was_recorded(self):
        first = self.record(["--source", "script", "--file", "-"], len(SCRIPT_LINES),
                            "first.csv", SCRIPT)
        self.assertEqual(first, SCRIPT_LINES)
        again = self.record(["--source", "replay", "--file",
                             os.path.join(self.directory, "first.csv")],
                            len(SCRIPT_LINES), "again.csv")
        self.assertEqual(again, first)

        # The client's older recordings had two columns, the kind taken from
        # the line; a line of no known kind is kept there but never played.
        with open(os.path.join(self.directory, "first.csv"), newline="") as f:
            rows = [(row["receive_time_ms"], row["line"]) for row in csv.DictReader(f)]
        rows.insert(3, (rows[2][0], "hello, relay"))
        older = os.path.join(self.directory, "older.csv")
        with open(older, "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(["receive_time_ms", "line"])
            writer.writerows(rows)
        self.assertEqual(self.record(["--source", "replay", "--file", older], len(SCRIPT_LINES),
                                     "from-older.csv"), first)

    def test_the_shipped_recording_plays(self):
        shipped = recorded_lines(SHIPPED)
        self.assertIn("GN", shipped, "the example shows a blink")
        again = self.record(["--source", "replay", "--file", str(SHIPPED)], len(shipped),
                            "again.csv")
        self.assertEqual(again, shipped)


if __name__ == "__main__":
    unittest.main()
