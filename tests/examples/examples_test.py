#!/usr/bin/env python3
"""The client examples against the real relay and a scripted gaze-engine on a
private endpoint: each must print exactly the events the script makes.

Paths come from the environment: GAZERELAY (the relay), GAZE_ENGINE (the
engine) and, for the Node.js example, NODE. The relay binds port 3491, so CTest
gives each test a network namespace of its own.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# The helpers shared with the other Python tests of the programs, in
# tests/support; importing them leaves no compiled copy in the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True
from relay_test_helpers import CONSOLE, PATIENCE_S, Transcript, command_echo  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
RELAY = os.environ.get("GAZERELAY", "")
ENGINE = os.environ.get("GAZE_ENGINE", "")
NODE = os.environ.get("NODE") or shutil.which("node") or shutil.which("nodejs")

# The engine starts only once the example's commands have reached the relay,
# so the first states it reports (the engine's starting values) already find
# E+ and G+ on. The steps after the commit are what the example then gets.
ENGINE_STEPS = """\
wait commit
state status.gazeTracking 2
gaze 812.6 403.2
gaze -0.4 1090
gaze 2.5 -2.5
gaze 1e200 5
gaze 1919.5 1080.5
state status.gazeTracking 1
state userPresence 2
"""

EXPECTED_EVENTS = [
    "user present",   # the engine's starting values, sent as the link comes up
    "gaze tracked",
    "gaze lost",
    "point 813 403",
    "point 0 1090",   # "GP -0 1090"
    "point 2 -2",     # halves round to even
    # 1e200 makes a line too long to send: no line at all.
    "point 1920 1080",
    "gaze tracked",
    "user absent",
]


class ClientExample(unittest.TestCase):
    def setUp(self):
        if not RELAY or not ENGINE:
            self.skipTest("GAZERELAY and GAZE_ENGINE name no programs")
        # mkdtemp makes the directory mode 0700, as the engine requires.
        directory = tempfile.mkdtemp(prefix="gazerelay-example.")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        self.environment = dict(
            os.environ,
            GAZE_ENGINE_ENDPOINT=os.path.join(directory, "engine.sock"),
            # The relay takes gaze-engine on PATH for an installed engine.
            PATH=os.path.dirname(os.path.abspath(ENGINE)) + os.pathsep + os.environ["PATH"],
        )
        self.processes = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout):
                if stream:
                    stream.close()

    def start(self, command, **options):
        process = subprocess.Popen(command, env=self.environment, **options)
        self.processes.append(process)
        return process

    def run_example(self, command):
        relay = self.start([RELAY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        console = Transcript(relay.stdout)
        self.assertTrue(console.wait_for(CONSOLE["kAwaitingConnection"]), console.text())

        example = self.start(command + ["--count", str(len(EXPECTED_EVENTS)), "--retry", "10"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        printed = Transcript(example.stdout)
        self.assertTrue(console.wait_for(command_echo("G+")), console.text())

        engine = self.start([ENGINE, "--source", "script", "--file", "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        engine.stdin.write(ENGINE_STEPS.encode())
        engine.stdin.flush()

        self.assertEqual(example.wait(PATIENCE_S), 0, printed.text())
        # Under load the reading thread may lag behind the example's exit.
        self.assertTrue(printed.wait_for_end(), printed.text())
        self.assertEqual(printed.text().splitlines(), EXPECTED_EVENTS + ["end"])
        # The example ended the run with X: the relay ends as after any run.
        self.assertTrue(console.wait_for(command_echo("X") + "\n"), console.text())
        self.assertEqual(relay.wait(PATIENCE_S), 0, console.text())
        engine.stdin.close()  # the end of its script stops the engine
        self.assertEqual(engine.wait(PATIENCE_S), 0)

    def test_python_example(self):
        self.run_example([sys.executable, str(EXAMPLES / "python" / "gazerelay_client.py")])

    def test_node_example(self):
        if not NODE:
            self.fail("no node on PATH (scripts/bootstrap installs nodejs)")
        self.run_example([NODE, str(EXAMPLES / "node" / "gazerelay_client.js")])


class ClientExampleCommandLine(unittest.TestCase):
    """Each example's --help and bad options: a usage text and a status, never a
    stack trace."""

    def test_help_and_bad_options(self):
        examples = [("python", [sys.executable, str(EXAMPLES / "python" / "gazerelay_client.py")])]
        if NODE:
            examples.append(("node", [NODE, str(EXAMPLES / "node" / "gazerelay_client.js")]))
        else:
            self.fail("no node on PATH (scripts/bootstrap installs nodejs)")
        # Port 1 first: an example that failed to refuse its arguments would
        # connect there, never to the machine's relay.
        cases = [
            # arguments, status, where the usage goes
            (["--help"], 0, "stdout"),
            (["-h"], 0, "stdout"),
            (["--port", "1", "--colour", "red"], 2, "stderr"),
            (["--port", "1", "--count"], 2, "stderr"),
            (["--port", "1", "--count", "many"], 2, "stderr"),
        ]
        for name, command in examples:
            for arguments, status, usage_on in cases:
                with self.subTest(example=name, arguments=arguments):
                    done = subprocess.run(command + arguments, capture_output=True, text=True,
                                          timeout=PATIENCE_S, stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn("usage:", getattr(done, usage_on))
                    self.assertIn("--count", getattr(done, usage_on))
                    for trace in ("Traceback", "    at ", "Error:"):
                        self.assertNotIn(trace, done.stderr)


if __name__ == "__main__":
    unittest.main()
