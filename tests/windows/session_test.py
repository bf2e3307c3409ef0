#!/usr/bin/env python3
"""One whole session with the Windows programs under Wine.

Usage: session_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Starts gaze-engine.exe (a live script on its standard input, on a loopback
port of its own) and gazerelay.exe, connects a real TCP client to port 3491
and plays presence, G+, a gaze point, an invalid command and X. Checks the
report lines, both exit statuses and the console bytes: Windows-1252 ("a"
with tilde is 0xE3, "A" with acute 0xC1), "\n" without "\r". The relay's
console and the engine's log are left in OUTPUT_DIR. Exit status 0 when the
session passes; otherwise a message on standard error says what failed and
shows both logs.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import os
import subprocess
import sys

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

session = wine_checks.RelaySession("session_test", __doc__, 34929)
checks = session.checks
fail = checks.fail

engine = session.start_engine(["--source", "script", "--file", "-", "--verbose"],
                              stdin=subprocess.PIPE)
relay, client = session.start_relay()
next_line = client.next_line

first = next_line()
if first not in (b"UP", b"UN"):
    fail(f"first line {first!r} is not a presence line")

client.send(b"G+\r\n")
engine.stdin.write(b"wait commit\nstream 100 50 812.6 403.2\n")
engine.stdin.flush()
for _ in range(200):
    line = next_line()
    if line == b"GP 813 403":
        break
    if line not in (b"UP", b"UN", b"GT", b"GN") and not line.startswith(b"GP "):
        fail(f"unexpected report line {line!r}")
else:
    fail("no gaze-point line 'GP 813 403'")

client.send(b"Z1\r\nX\r\n")
status = checks.wait_for_exit(relay, 60, "gazerelay did not end within 60 s of X")
client.close()
engine.stdin.close()
engine_status = checks.wait_for_exit(engine, 30,
                                     "gaze-engine did not stop at the end of its script")

console = open(session.console_path, "rb").read()
results = [
    (status == 0, f"gazerelay exit status {status}, expected 0"),
    (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
    (b"Tentando conex\xe3o" in console, "console lacks 'Tentando conex\\xe3o' (0xE3 for the a-tilde)"),
    (b"Comando: 'G+'\n" in console, "console lacks the echo of G+"),
    (b"Comando: 'Z1' - INV\xc1LIDO\n" in console, "console lacks \" - INV\\xc1LIDO\" (0xC1) after Z1"),
    (b"Comando: 'X'\n" in console, "console lacks the echo of X"),
    (console.endswith(b"Finalizando servidor..."), "console does not end with 'Finalizando servidor...'"),
    (b"\xc3\xa3" not in console and b"\xc3\x81" not in console, "console holds UTF-8, not Windows-1252"),
    (b"\r\n" not in console, "console text gained CR bytes"),
]
for passed, why in results:
    if not passed:
        fail(why)
print("session_test: passed (presence, G+, gaze points, Z1, X, status 0, Windows-1252 console)")
