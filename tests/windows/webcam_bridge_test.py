#!/usr/bin/env python3
"""The Windows webcam source under Wine, end to end.

Usage: webcam_bridge_test.py WINE GAZERELAY_EXE GAZE_ENGINE_EXE OUTPUT_DIR

Makes a tiny page directory (index.html and webgazer/webgazer.js), starts
gaze-engine.exe --source webcam --port 0 --page on it and gazerelay.exe,
connects a real TCP client to port 3491 with E+ and G+, then plays the page
from Linux with a few lines of socket code: the page comes from `/TOKEN/`
(the token from the engine's log; the system's random source works under
Wine), `/` without it and a wrong Host are refused with 403, the WebSocket
upgrade on /gaze with the page's proof of the token completes with the right
accept key and the engine's own proof, and once the page says its
calibration passed, its messages become exact "GP x y" lines and the states
UP/GT, GN and UN (also when the page closes). The logs are left in
OUTPUT_DIR. Exit status 0 when it passes; otherwise a message on standard
error says what failed and shows the logs.

The environment (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) is taken as given.
"""

import hashlib
import hmac
import os
import re
import socket
import sys
import time

# What the checks under Wine share sits beside this script; importing it
# leaves no compiled copy in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import wine_checks  # noqa: E402

session = wine_checks.RelaySession("webcam_bridge_test", __doc__, 34971, prefix="webcam-")
checks = session.checks
fail = checks.fail

page = os.path.join(os.path.abspath(session.out_dir), "webcam-page")
os.makedirs(os.path.join(page, "webgazer"), exist_ok=True)
INDEX = b"<!doctype html><title>page</title>"
with open(os.path.join(page, "index.html"), "wb") as f:
    f.write(INDEX)
with open(os.path.join(page, "webgazer", "webgazer.js"), "wb") as f:
    f.write(b"// the estimator\n")
# Wine's drive Z: is the Linux root.
windows_page = "Z:" + page.replace("/", "\\")

engine = session.start_engine(["--source", "webcam", "--port", "0", "--page", windows_page])
port = None
for _ in range(300):
    with open(session.engine_log_path, "rb") as log:
        found = re.search(rb"webcam: open http://localhost:(\d+)/([0-9a-f]{64})/ in a browser",
                          log.read())
    if found:
        port, token = int(found.group(1)), found.group(2)
        break
    time.sleep(0.1)
if port is None:
    fail("gaze-engine never said where its page is")
host = f"localhost:{port}".encode()


def http(request):
    """The whole response to `request`, read until the engine closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as browser:
        browser.sendall(request)
        response = b""
        while True:
            data = browser.recv(65536)
            if not data:
                return response
            response += data


response = http(b"GET /" + token + b"/ HTTP/1.1\r\nHost: " + host +
                b"\r\nConnection: close\r\n\r\n")
if not response.startswith(b"HTTP/1.1 200 OK\r\n") or not response.endswith(b"\r\n\r\n" + INDEX):
    fail(f"GET /TOKEN/ gave {response!r}")
response = http(b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
if not response.startswith(b"HTTP/1.1 403 Forbidden\r\n"):
    fail(f"GET / without the token gave {response!r}")
response = http(b"GET / HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % port)
if not response.startswith(b"HTTP/1.1 403 Forbidden\r\n"):
    fail(f"a wrong Host gave {response!r}")

relay, client = session.start_relay()
if client.next_line() != b"UN":
    fail("the first line is not UN: nobody is there before a page")
client.send(b"E+\r\nG+\r\n")

NONCE = b"00112233445566778899aabbccddeeff"
proof = hmac.new(token, b"gaze-engine page " + NONCE, hashlib.sha256).hexdigest().encode()
engine_proof = hmac.new(token, b"gaze-engine engine " + NONCE, hashlib.sha256).hexdigest().encode()
page_socket = socket.create_connection(("127.0.0.1", port), timeout=30)
page_socket.sendall(b"GET /gaze?nonce=" + NONCE + b"&proof=" + proof + b" HTTP/1.1\r\nHost: " +
                    host + b"\r\nOrigin: http://" + host +
                    b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n")
answer = b""
while b"settings " not in answer:
    data = page_socket.recv(4096)
    if not data:
        fail(f"the upgrade was closed: {answer!r}")
    answer += data
if (not answer.startswith(b"HTTP/1.1 101 ")
        or b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" not in answer):
    fail(f"the upgrade gave {answer!r}")
if b"proof " + engine_proof not in answer:
    fail(f"the engine's first message is not its proof of the token: {answer!r}")


def say(text, opcode=0x81):
    """One masked frame, as a browser sends it."""
    mask = b"\x11\x22\x33\x44"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(text))
    page_socket.sendall(bytes([opcode, 0x80 | len(body)]) + mask + body)


say(b"validation 100 30 2.6 0.8")
# The relay takes E+ and G+ on its own time: the page says its point until
# the point shows, as a page does many times a second.
for _ in range(600):
    say(b"gaze 0.5 0.25")
    time.sleep(0.05)
    client.take_ready(0.01)
    if b"GP 960 270\r\n" in client.pending:
        break
else:
    fail(f"no 'GP 960 270' for the page's gaze (so far {client.pending!r})")
client.expect(b"GP 960 270")
say(b"face")
client.expect(b"GN")
say(b"gaze 1.5 0.75")
client.expect(b"GT")
client.expect(b"GP 1919 810")
say(b"\x03\xe8", opcode=0x88)  # the page closes
client.expect(b"GN")
client.expect(b"UN")
page_socket.close()

status, engine_status, log = session.end_with_x(engine, relay, client)
results = [
    (status == 0, f"gazerelay exit status {status}, expected 0"),
    (engine_status == 0, f"gaze-engine exit status {engine_status}, expected 0"),
    (b"webcam: the page connected" in log, "the engine's log lacks the page's connection"),
    (b"webcam: the page is gone" in log, "the engine's log lacks the page's going"),
    (b"403 Forbidden: wrong Host" in log, "the engine's log lacks the refusal"),
]
for passed, why in results:
    if not passed:
        fail(why)
print("webcam_bridge_test: passed (GET /, 403 for a wrong Host, the upgrade, GP 960 270, GN, "
      "GP 1919 810, page closed: GN UN)")
