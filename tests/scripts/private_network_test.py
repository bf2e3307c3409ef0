#!/usr/bin/env python3
"""tests/support/private_network, the launcher of every test that binds port
3491: the command runs in a network of its own with loopback up, as the
caller, with its exit status passed through; where no namespace can be made
it says why and exits 77 (CTest's skip), except to list a suite's tests.

Uses only ephemeral ports: nothing here touches the machine's port 3491.
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

LAUNCHER = Path(__file__).resolve().parents[1] / "support" / "private_network"
# One that another user can run too (the caller's own may sit in root's home).
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

# Inside: listens on the test's port and connects to itself there (which
# needs loopback up), then tries the listener the test holds outside on that
# same port; prints who it is and what each connection did.
PROBE = """
import os, socket, sys
def attempt(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return "reached"
    except OSError:
        return "refused"
inside = socket.socket()
inside.bind(("127.0.0.1", int(sys.argv[1])))
inside.listen(1)
own = attempt(int(sys.argv[1]))
inside.close()
print(os.geteuid(), own, attempt(int(sys.argv[1])))
"""


def launch(command, env=None, **options):
    return subprocess.run([str(LAUNCHER)] + command, capture_output=True, text=True,
                          env=env, timeout=60, **options)


class PrivateNetwork(unittest.TestCase):
    def test_the_command_gets_a_network_of_its_own_and_stays_who_it_is(self):
        outside = socket.socket()
        outside.bind(("127.0.0.1", 0))
        outside.listen(1)
        self.addCleanup(outside.close)
        port = outside.getsockname()[1]
        users = [("the caller", None, os.geteuid())]
        if os.geteuid() == 0:
            # Another user takes the user-namespace path and must stay itself.
            users.append(("nobody", ["setpriv", "--reuid", "65534", "--regid", "65534",
                                     "--clear-groups"], 65534))
        for name, prefix, uid in users:
            with self.subTest(user=name):
                command = [PYTHON, "-c", PROBE, str(port)]
                if prefix:
                    done = subprocess.run(prefix + [str(LAUNCHER)] + command, capture_output=True,
                                          text=True, timeout=60)
                else:
                    done = launch(command)
                if done.returncode == 77:
                    self.skipTest(done.stderr.strip())
                self.assertEqual(done.returncode, 0, done.stderr)
                # Its own loopback, up: our port is free there, our listener unseen.
                self.assertEqual(done.stdout.split(), [str(uid), "reached", "refused"],
                                 done.stderr)

    def test_the_commands_exit_status_is_passed_through(self):
        for status in (0, 3, 77 - 1):
            with self.subTest(status=status):
                done = launch(["sh", "-c", f"exit {status}"])
                if done.returncode == 77:
                    self.skipTest(done.stderr.strip())
                self.assertEqual(done.returncode, status, done.stderr)

    def test_without_a_namespace_it_skips_with_the_reason_or_only_lists(self):
        # An unshare that always fails stands in for a kernel that refuses.
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir)
        fake = Path(bin_dir) / "unshare"
        fake.write_text("#!/bin/sh\necho 'unshare: Operation not permitted' >&2\nexit 1\n")
        fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        cases = [
            ("a test", ["sh", "-c", "echo ran"], 77, ""),
            ("a listing", ["sh", "-c", "echo listed", "sh", "--gtest_list_tests"], 0, "listed\n"),
        ]
        for name, command, status, output in cases:
            with self.subTest(name):
                done = launch(command, env=env)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, output)
                if status == 77:
                    self.assertIn("skipped: no network namespace of its own for port 3491",
                                  done.stderr)
                    self.assertIn("Operation not permitted", done.stderr)


if __name__ == "__main__":
    unittest.main()
