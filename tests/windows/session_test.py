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
import socket
import subprocess
import sys
import time

if len(sys.argv) != 5:
    print(__doc__.strip().splitlines()[2], file=sys.stderr)
    sys.exit(2)

wine, relay_exe, engine_exe, out_dir = sys.argv[1:5]
os.makedirs(out_dir, exist_ok=True)
console_path = os.path.join(out_dir, "relay-console.txt")
engine_log_path = os.path.join(out_dir, "engine-stderr.txt")
# The engine on a port of its own, so a default engine on this machine is
# left alone; the relay's library follows the same variable.
env = dict(os.environ, GAZE_ENGINE_ENDPOINT="127.0.0.1:34929")
processes = []


def fail(why):
    print("session_test: FAILED:", why, file=sys.stderr)
    for name, path in (("relay console", console_path), ("engine stderr", engine_log_path)):
        if os.path.exists(path):
            print(f"--- {name} ---", file=sys.stderr)
            print(open(path, "rb").read().decode("cp1252", "replace"), file=sys.stderr)
    for process in processes:
        if process.poll() is None:
            process.kill()
    sys.exit(1)


engine = subprocess.Popen([wine, engine_exe, "--source", "script", "--file", "-", "--verbose"],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                          stderr=open(engine_log_path, "wb"), env=env)
processes.append(engine)
for _ in range(150):
    ping = subprocess.run([wine, engine_exe, "--ping"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if ping.returncode == 0:
        break
    if engine.poll() is not None:
        fail(f"gaze-engine exited with status {engine.returncode}")
    time.sleep(0.2)
else:
    fail("gaze-engine never answered")

relay = subprocess.Popen([wine, relay_exe], stdin=subprocess.DEVNULL,
                         stdout=open(console_path, "wb"), stderr=subprocess.STDOUT, env=env)
processes.append(relay)
deadline = time.monotonic() + 60
while True:
    try:
        client = socket.create_connection(("127.0.0.1", 3491), timeout=5)
        break
    except OSError:
        if relay.poll() is not None:
            fail(f"gazerelay exited with status {relay.returncode} before a client connected")
        if time.monotonic() > deadline:
            fail("gazerelay never listened on port 3491")
        time.sleep(0.2)
client.settimeout(30)
pending = b""


def next_line():
    global pending
    while b"\r\n" not in pending:
        try:
            data = client.recv(4096)
        except socket.timeout:
            fail(f"no line within 30 s (so far {pending!r})")
        if not data:
            fail(f"gazerelay closed the connection (so far {pending!r})")
        pending += data
    line, pending = pending.split(b"\r\n", 1)
    return line


first = next_line()
if first not in (b"UP", b"UN"):
    fail(f"first line {first!r} is not a presence line")

client.sendall(b"G+\r\n")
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

client.sendall(b"Z1\r\nX\r\n")
try:
    status = relay.wait(60)
except subprocess.TimeoutExpired:
    fail("gazerelay did not end within 60 s of X")
client.close()
engine.stdin.close()
try:
    engine_status = engine.wait(30)
except subprocess.TimeoutExpired:
    fail("gaze-engine did not stop at the end of its script")

console = open(console_path, "rb").read()
checks = [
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
for passed, why in checks:
    if not passed:
        fail(why)
print("session_test: passed (presence, G+, gaze points, Z1, X, status 0, Windows-1252 console)")
