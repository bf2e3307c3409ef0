"""What the Python tests that run the real programs share: a program's
output collected as it comes, so a test can wait for a line without reading
the pipe itself, and the relay's console texts as the tests expect them.

Imported by tests/examples and tests/scripts through sys.path.
"""

import ast
import re
import threading
from pathlib import Path

PATIENCE_S = 30.0


def _console_texts():
    """{name: text} of the one-line texts in relay_console.h beside this file,
    which the C++ tests hold against the relay's own table: one list of
    expected texts for both languages."""
    header = (Path(__file__).resolve().parent / "relay_console.h").read_text(encoding="utf-8")
    found = re.findall(r'constexpr std::string_view (k\w+) = ("(?:[^"\\]|\\.)*");', header)
    return {name: ast.literal_eval(literal) for name, literal in found}


CONSOLE = _console_texts()


def command_echo(line):
    """The relay's echo of a command line, as CommandEcho in relay_console.h."""
    return CONSOLE["kCommandEchoStart"] + line + "'"


class Transcript:
    """A stream's text (UTF-8, undecodable bytes replaced), collected on a
    thread of its own so the program never blocks on a full pipe."""

    def __init__(self, stream):
        self._text = ""
        self._ended = False
        self._changed = threading.Condition()
        threading.Thread(target=self._collect, args=(stream,), daemon=True).start()

    def _collect(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._changed:
                self._text += chunk.decode("utf-8", errors="replace")
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def text(self):
        with self._changed:
            return self._text

    def wait_for_end(self, patience_s=PATIENCE_S):
        """Whether the stream has ended within `patience_s`, all of its text
        collected: a program that has exited may still have output in the
        pipe that this thread has not read yet."""
        with self._changed:
            return self._changed.wait_for(lambda: self._ended, patience_s)

    def wait_for(self, wanted, count=1, patience_s=PATIENCE_S):
        """Whether `wanted` stands at least `count` times in the text within
        `patience_s`."""
        with self._changed:
            return self._changed.wait_for(lambda: self._text.count(wanted) >= count, patience_s)
