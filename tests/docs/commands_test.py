#!/usr/bin/env python3
"""Every command that the README and the man pages show, run as a reader
would run it, against this build tree's programs.

The commands are the lines of the README's sh blocks, its inline code that
starts with a command, and the lines of the man pages' example blocks. Each
one is matched against RULES: run (as the engine, the relay or the client of
a session, or on its own) and checked for what the page promises, or skipped
with the reason it cannot run here. A command that no rule knows fails, so a
new example in the docs gets a rule along with it.

The relay binds port 3491, so CTest runs the test in a network namespace of
its own (tests/support/private_network). Paths
come from the environment: GAZERELAY, GAZE_ENGINE and GAZERELAY_CLIENT.

    commands_test.py -v DocCommands.test_readme
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True
from relay_test_helpers import PATIENCE_S, Transcript  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
MAN = SOURCE / "packaging" / "debian" / "man"
PROGRAMS = {
    "gazerelay": os.environ.get("GAZERELAY", ""),
    "gaze-engine": os.environ.get("GAZE_ENGINE", ""),
    "gazerelay-client": os.environ.get("GAZERELAY_CLIENT", ""),
}

# The first word of an inline code span that makes it a command rather than
# a name or a path.
COMMAND_WORDS = {"gazerelay", "gaze-engine", "gazerelay-client", "nc", "socat", "ss", "sudo",
                 "systemctl", "cmake", "ctest", "cpack", "nft", "iptables", "printf"}
BUILD_TREE_PROGRAM = re.compile(r"\bbuild/[^/\s]+/(?:[^/\s]+/)*(gazerelay|gaze-engine|gazerelay-client)\b")

A_FEW_POINTS = "time_ms,x,y\n0,960,540\n100,970,545\n200,980,550\n300,990,555\n"


# ---- Reading the commands out of the pages ----

def without_comment(line):
    return re.sub(r"\s+#\s.*$", "", line).strip()


def is_command(span):
    first = span.split()[0]
    return " " in span and (first in COMMAND_WORDS or
                            re.fullmatch(r"(scripts|build)/[\w./-]+", first) is not None)


def readme_commands(text):
    commands, fence = [], None
    for line in text.splitlines():
        if line.startswith("```"):
            fence = None if fence is not None else line[3:].strip()
        elif fence == "sh":
            if without_comment(line):
                commands.append(without_comment(line))
        elif fence is None:
            commands += [span for span in re.findall(r"`([^`]+)`", line) if is_command(span)]
    return commands


def unescape_roff(line):
    for escape, text in (("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def man_commands(text):
    commands, example, pending = [], False, ""
    for line in text.splitlines():
        if line.startswith(".EX"):
            example = True
        elif line.startswith(".EE"):
            example = False
        elif example:
            pending += unescape_roff(line).strip()
            # A pipe at the end of a line goes on in the next one.
            if pending.endswith("|"):
                pending += " "
                continue
            if without_comment(pending):
                commands.append(without_comment(pending))
            pending = ""
    return commands


# ---- Running them ----

def run_shell(command, cwd, env, stdin=subprocess.DEVNULL):
    return subprocess.Popen(["sh", "-c", command], cwd=cwd, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop(process, patience=10):
    """Ctrl-C for the process's whole group, then its exit status."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGINT)
            return process.wait(patience)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
    return process.wait()


class Session:
    """One engine, one relay, one client, each a shell command, run the way
    the README says: the engine first, the relay once it answers, then the
    client; `probe` runs while the relay waits for its client."""

    DEFAULT_ENGINE = "gaze-engine"
    DEFAULT_RELAY = "gazerelay"
    DEFAULT_CLIENT = "gazerelay-client --seconds 1.5 E+ G+"

    def __init__(self, test, engine=None, relay=None, client=None, probe=None, typed=False):
        self.test = test
        self.engine_command = engine or self.DEFAULT_ENGINE
        self.relay_command = relay or self.DEFAULT_RELAY
        self.client_command = client or self.DEFAULT_CLIENT
        self.probe_command = probe
        self.typed = typed
        self.probe_output = ""

    def run(self):
        t = self.test
        engine = run_shell(self.engine_command, t.work, t.env)
        t.processes.append(engine)
        self.engine = Transcript(engine.stdout)
        t.assertTrue(t.eventually(lambda: subprocess.run(
            ["gaze-engine", "--ping"], env=t.env, capture_output=True).returncode == 0),
            "no engine answers after: " + self.engine_command + "\n" + self.engine.text())

        relay = run_shell(self.relay_command, t.work, t.env)
        t.processes.append(relay)
        self.relay = Transcript(relay.stdout)
        t.assertTrue(self.relay.wait_for("Aguardando conexao..."),
                     "the relay does not wait for a client: " + self.relay.text())
        if self.probe_command:
            self.probe_output = subprocess.run(["sh", "-c", self.probe_command], cwd=t.work,
                                               env=t.env, capture_output=True, text=True,
                                               timeout=PATIENCE_S).stdout

        client = run_shell(self.client_command, t.work, t.env,
                           subprocess.PIPE if self.typed else subprocess.DEVNULL)
        t.processes.append(client)
        self.client = Transcript(client.stdout)
        if self.typed:
            # What a user types, each line followed by Enter.
            client.stdin.write(b"E+\nG+\n")
            client.stdin.flush()
            t.assertTrue(self.client.wait_for("GP "), "no gaze point: " + self.client.text())
            client.stdin.write(b"X\n")
            client.stdin.close()
        try:
            self.client_status = client.wait(PATIENCE_S + 25)
        except subprocess.TimeoutExpired:
            t.fail("the client does not end: " + self.client_command + "\n" + self.client.text())
        try:
            self.relay_status = relay.wait(PATIENCE_S)
        except subprocess.TimeoutExpired:
            t.fail("the relay does not end after its client: " + self.relay.text())
        self.engine_status = stop(engine)
        return self


def expect_presence_and_gaze(t, session, text=None):
    text = session.client.text() if text is None else text
    t.assertRegex(text, r"(?m)^U[PN]\r?$", "no presence line")
    t.assertRegex(text, r"(?m)^GP -?\d+ -?\d+\r?$", "no gaze point")


def as_engine(t, command):
    for part in ("lsl", "webcam"):
        if re.search(r"--source " + part + r"\b", command) or (
                part == "lsl" and "--lsl-outlet" in command):
            if not this_build_has(t, part):
                t.skipTest("this build has no " + part + " (gaze-engine --version)")
    if "run1.csv" in command:
        (Path(t.work) / "run1.csv").write_text(A_FEW_POINTS)
    session = Session(t, engine=command).run()
    # The bridges start with nobody there while their peer is away.
    t.assertRegex(session.client.text(), r"(?m)^U[PN]\r?$", "no presence line")
    if not re.search(r"--source (oga|mouse|pupil|lsl|webcam)", command):
        expect_presence_and_gaze(t, session)


def as_script_engine(t, command):
    session = Session(t, engine=command, client="gazerelay-client --seconds 2 G+").run()
    t.assertRegex(session.client.text(), r"(?m)^GP \d+ \d+\r?$", "no scripted gaze point")


def as_relay(t, command):
    session = Session(t, relay=command).run()
    t.assertEqual(session.relay_status, 0, session.relay.text())
    console = session.relay.text()
    t.assertIn("Cliente conectado!", console)
    if re.search(r"\bgrep\b.* -v ", command):
        t.assertNotIn("OnStateReceived()", console)
    else:
        # The trace line the README warns about, once for each gaze point.
        t.assertGreater(console.count("OnStateReceived()"), console.count("User is"), console)
    expect_presence_and_gaze(t, session)


def as_client(t, command):
    # A client fed by printf (at once, or after a sleep) ends when its input does.
    bounded = re.search(r"--count|--seconds|^printf|^\(sleep ", command) is not None
    session = Session(t, client=command, typed=not bounded).run()
    t.assertEqual(session.relay_status, 0, session.relay.text())
    if command.startswith("printf"):
        return
    out = re.search(r"> *(\S+)$", command)
    csv = re.search(r"--csv (\S+)", command)
    if csv:
        rows = (Path(t.work) / csv.group(1)).read_text().splitlines()
        t.assertEqual(rows[0], "receive_time_ms,kind,x,y,line")
        t.assertTrue(any(",gaze_point," in row for row in rows), rows[:5])
    else:
        expect_presence_and_gaze(
            t, session, (Path(t.work) / out.group(1)).read_text() if out else None)
    count = re.search(r"--count (\d+)", command)
    if count and csv:
        t.assertEqual(len(rows) - 1, int(count.group(1)))


def as_plot(t, command):
    result = subprocess.run(["sh", "-c", command], cwd=t.work, env=t.env, capture_output=True,
                            timeout=PATIENCE_S)
    t.assertEqual(result.returncode, 0, result.stderr)
    picture = Path(t.work) / re.search(r"-o (\S+)", command).group(1)
    t.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


def as_help(t, command):
    result = subprocess.run(["sh", "-c", command], env=t.env, capture_output=True, text=True,
                            timeout=PATIENCE_S)
    t.assertEqual(result.returncode, 0, result.stderr)
    t.assertTrue(result.stdout.startswith(command.split()[0] + ":"), result.stdout[:200])


def as_version(t, command):
    result = subprocess.run(["sh", "-c", command], env=t.env, capture_output=True, text=True,
                            timeout=PATIENCE_S)
    t.assertEqual(result.returncode, 0, result.stderr)
    t.assertTrue(result.stdout.startswith(command.split()[0] + " "), result.stdout[:200])


def as_ping(t, command):
    t.assertIn("running", Session(t, probe=command).run().probe_output)


def as_port_owner(t, command):
    t.assertIn("gazerelay", Session(t, probe=command).run().probe_output)


def as_firewall(t, command):
    # In a network of its own, so the rule binds nothing else, this one
    # included: it would refuse this test's own clients.
    if not shutil.which("nft"):
        t.skipTest("nft is not installed (Debian: nftables)")
    t.firewall.append(command)
    script = "set -e; " + "; ".join(t.firewall)
    result = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, text=True)
    t.assertEqual(result.returncode, 0, result.stderr)


def as_typed_client(t, command):
    session = Session(t, client=command, typed=True).run()
    t.assertEqual(session.relay_status, 0, session.relay.text())
    expect_presence_and_gaze(t, session)


def this_build_has(t, part):
    version = subprocess.run(["gaze-engine", "--version"], env=t.env, capture_output=True,
                             text=True, timeout=PATIENCE_S).stdout
    sources = next((line for line in version.splitlines() if line.startswith("sources: ")), "")
    return re.search(r"[ ,]" + part + r"\b", sources) is not None


def as_run_script(t, command):
    """scripts/run with gaze-engine's arguments, as the README runs each source:
    against this build tree (built already), from a directory of the reader's
    own, with a client that waits for the relay."""
    source = re.search(r"--source (\w+)", command)
    source = source.group(1) if source else "synthetic"
    for part, wanted in (("lsl", source == "lsl" or "--lsl-outlet" in command),
                         ("webcam", source == "webcam")):
        if wanted and not this_build_has(t, part):
            t.skipTest("this build has no " + part + " (gaze-engine --version)")
    if "run1.csv" in command:
        (Path(t.work) / "run1.csv").write_text(A_FEW_POINTS)
    build = Path(PROGRAMS["gazerelay"]).resolve().parents[1]
    env = dict(t.env, GAZERELAY_SKIP_BUILD="1", GAZERELAY_BUILD_DIR=str(build))
    env.pop("GAZE_ENGINE_ENDPOINT")  # the script makes a private one
    # A file the checkout ships is named from the checkout's root, as the
    # README's reader stands there.
    cwd = str(SOURCE) if "examples/" in command else t.work
    script = run_shell("exec " + str(SOURCE / command), cwd, env)
    t.processes.append(script)
    output = Transcript(script.stdout)
    t.assertTrue(output.wait_for("Aguardando conexao..."),
                 "no relay waits for a client: " + output.text())
    client = subprocess.run(["gazerelay-client", "--retry", str(PATIENCE_S), "--seconds", "2",
                             "E+", "G+"], env=t.env, capture_output=True, text=True,
                            timeout=PATIENCE_S + 10)
    t.assertRegex(client.stdout, r"(?m)^U[PN]\r?$", "no presence line: " + output.text())
    if source in ("synthetic", "replay"):
        t.assertRegex(client.stdout, r"(?m)^GP -?\d+ -?\d+\r?$", "no gaze point")
    t.assertTrue(output.wait_for("scripts/run: ready for the next client"), output.text())
    t.assertEqual(stop(t.processes.pop()), 130, output.text())


def needs(program, run):
    def checked(t, command):
        if not shutil.which(program):
            t.skipTest(program + " is not installed")
        run(t, command)
    return checked


# In order: the first rule whose pattern matches the command decides. A
# string instead of a function is why the command is not run.
RULES = [
    (r"^scripts/run( |$)", as_run_script),
    (r"^scripts/", "builds the tree or runs whole suites (the others run this one)"),
    (r"^(cmake|ctest|cpack) ", "builds the tree this test runs from"),
    (r"^sudo (apt|scripts/test-package)", "installs or removes the package as root "
                                           "(scripts/test-package does, and is run on its own)"),
    (r"^sudo ufw ", "changes the host's firewall"),
    (r"^systemctl ", "needs a user's systemd manager (scripts/test-package verifies the unit)"),
    (r"^iptables ", "changes the host's firewall"),
    (r"^nft ", as_firewall),
    (r"^(gaze-engine|gazerelay-client) --help$", as_help),
    (r"^(gaze-engine|gazerelay-client) --version$", as_version),
    (r"^gaze-engine --ping ", as_ping),
    (r"^ss -ltnp ", as_port_owner),
    (r"^printf .*\| *gaze-engine ", as_script_engine),
    (r"^gaze-engine( |$)", as_engine),
    (r"^gazerelay( |$)", as_relay),
    # The engine's folder on PATH, as the README starts a relay in the build tree.
    (r'^PATH="[^"]*" gazerelay$', as_relay),
    (r"^gazerelay-client plot ", as_plot),
    (r"^(printf .*\| *|\(sleep [0-9.]+; printf [^)]*\) *\| *)?gazerelay-client( |$)", as_client),
    (r"^nc ", needs("nc", as_typed_client)),
    (r"^socat ", needs("socat", as_typed_client)),
]


def rule_for(command):
    for pattern, action in RULES:
        if re.search(pattern, command):
            return action
    return None


class DocCommands(unittest.TestCase):
    def setUp(self):
        for name, path in PROGRAMS.items():
            if not path:
                self.fail("the environment does not say where " + name + " is")
        self.bin = tempfile.mkdtemp(prefix="gazerelay-docs-bin.")
        self.addCleanup(shutil.rmtree, self.bin, ignore_errors=True)
        for name, path in PROGRAMS.items():
            os.symlink(path, os.path.join(self.bin, name))
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""),
                        GAZE_ENGINE_ENDPOINT=os.path.join(self.bin, "engine.sock"))
        self.env.pop("DISPLAY", None)

    @staticmethod
    def eventually(condition, patience=PATIENCE_S):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return condition()

    def run_every_command(self, commands):
        self.assertTrue(commands, "the page shows no command")
        self.work = tempfile.mkdtemp(prefix="gazerelay-docs.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.firewall = []
        self.processes = []
        for command in dict.fromkeys(commands):
            with self.subTest(command=command):
                # The build tree's programs stand for the installed ones.
                runnable = BUILD_TREE_PROGRAM.sub(r"\1", command)
                action = rule_for(runnable)
                if action is None:
                    self.fail("no rule in commands_test.py knows this command; add one")
                elif isinstance(action, str):
                    print("skipped: %s (%s)" % (command, action), file=sys.stderr)
                else:
                    print("running: " + command, file=sys.stderr)
                    try:
                        action(self, runnable)
                    finally:
                        # Each command's programs end before the next one
                        # needs the port, whatever became of it.
                        while self.processes:
                            stop(self.processes.pop())

    def test_readme(self):
        self.run_every_command(readme_commands((SOURCE / "README.md").read_text()))

    def test_gazerelay_man_page(self):
        self.run_every_command(man_commands((MAN / "gazerelay.1").read_text()))

    def test_gaze_engine_man_page(self):
        self.run_every_command(man_commands((MAN / "gaze-engine.1").read_text()))

    def test_gazerelay_client_man_page(self):
        self.run_every_command(man_commands((MAN / "gazerelay-client.1").read_text()))


if __name__ == "__main__":
    # A stopped program's output pipe stays with the thread that read it.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
