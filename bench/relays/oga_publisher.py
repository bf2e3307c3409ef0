#!/usr/bin/python3
"""The peer side of the Open Gaze API bridge's benchmark: a tracker's server
streaming records at a fixed rate, stamping each on the monotonic clock just
before it goes out.

    oga_publisher.py COUNT RATE OUT

It says "listening PORT" once it listens, and serves one client: each
<SET ID="X" STATE="S" /> gets <ACK ID="X" STATE="S" />, as a server answers.
Until a line "go" arrives on standard input it sends records with BPOGV="0"
ten times a second (a server streams whether or not it sees the eyes; these
give no point). Then record n = 1..COUNT, paced at RATE, with BPOGX n / 100000
and BPOGY (n mod 1080) / 1080: on a 100000x1080 screen the point's line
reads "GP n (n mod 1080)", as the bench source's does. The send times go to
OUT (little-endian 64-bit nanoseconds, record 1 first), then it says "sent"
and keeps the connection until its input ends.
"""

import array
import os
import re
import select
import socket
import sys
import threading
import time

SET = re.compile(rb'<SET ID="([A-Z_]+)" STATE="([01])" />\r\n')
count, rate, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("listening %d" % listener.getsockname()[1], flush=True)
client, _ = listener.accept()
# A server's records go out as they are made; Nagle would hold each for the
# client's ACK of the one before, a delay of the peer, not of its reader.
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lock = threading.Lock()


def send(data):
    with lock:
        client.sendall(data)


def answer():
    pending = b""
    while True:
        data = client.recv(4096)
        if not data:
            return
        pending += data
        for found in SET.finditer(pending):
            send(b'<ACK ID="%s" STATE="%s" />\r\n' % found.groups())
        pending = pending[pending.rfind(b"\n") + 1:]


threading.Thread(target=answer, daemon=True).start()


def record(n, valid):
    return b'<REC BPOGX="%.5f" BPOGY="%.6f" BPOGV="%d" />\r\n' % (n / 100000.0, (n % 1080) / 1080.0, valid)


while not select.select([0], [], [], 0.1)[0]:
    send(record(0, 0))
os.read(0, 64)

sent = array.array("Q", [0] * count)
start = time.monotonic()
for n in range(1, count + 1):
    left = start + (n - 1) / rate - time.monotonic()
    if left > 0:
        time.sleep(left)
    data = record(n, 1)
    stamp = time.monotonic_ns()
    send(data)
    sent[n - 1] = stamp
with open(out, "wb") as f:
    f.write(sent.tobytes())
print("sent", flush=True)
while os.read(0, 64):
    pass
