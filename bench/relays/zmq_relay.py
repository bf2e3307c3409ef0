"""A relay over ZeroMQ: reads the engine's frames and publishes one
"GP x y" message per gaze point on tcp://127.0.0.1:3491. XPUB, so the first
point waits for the first subscriber (PUB would drop it: slow joiner)."""
import socket
import struct
import sys

import zmq

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from frames import GAZE_POINT, HEADER, handshake  # noqa: E402

context = zmq.Context()
publisher = context.socket(zmq.XPUB)
publisher.setsockopt(zmq.SNDHWM, 0)
publisher.bind("tcp://127.0.0.1:3491")
publisher.recv()  # the first subscription

engine = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
engine.connect(sys.argv[1])
engine.sendall(handshake())
stream = engine.makefile("rb", buffering=65536)
while True:
    header = stream.read(8)
    if len(header) < 8:
        break
    _, kind, _, size = HEADER.unpack(header)
    body = stream.read(size)
    if kind == GAZE_POINT:
        _, _, x, y = struct.unpack("<dQdd", body)
        publisher.send(b"GP %.0f %.0f\r\n" % (x, y))
