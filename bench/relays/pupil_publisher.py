#!/usr/bin/python3
"""The peer side of the Pupil bridge's benchmark: Pupil Remote and a publisher
of gaze at a fixed rate, stamping each datum on the monotonic clock just
before it goes out.

    pupil_publisher.py COUNT RATE OUT

It says "remote PORT" once it listens. Until a line "go" arrives on standard
input it publishes gaze of confidence 0 ten times a second (the software
publishes gaze all the time; this keeps the bridge from counting it silent,
and gives no point). Then it publishes datum n = 1..COUNT, paced at RATE,
with norm_pos (n / 100000, 1 - (n mod 1080) / 1080): on a 100000x1080 screen
the point's line reads "GP n (n mod 1080)", as the bench source's does. The
send times go to OUT (little-endian 64-bit nanoseconds, datum 1 first), then
it says "sent" and serves Pupil Remote until its input ends.
"""

import array
import os
import sys
import time

import msgpack
import zmq

count, rate, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
context = zmq.Context()
remote = context.socket(zmq.REP)
publisher = context.socket(zmq.PUB)
remote_port = remote.bind_to_random_port("tcp://127.0.0.1")
publisher_port = publisher.bind_to_random_port("tcp://127.0.0.1")
print("remote %d" % remote_port, flush=True)

poller = zmq.Poller()
poller.register(remote, zmq.POLLIN)
poller.register(0, zmq.POLLIN)

# A binocular datum's shape and size, so the bridge reads what it would read.
pupil = {"topic": "pupil.0.3d", "confidence": 1.0, "norm_pos": [0.5, 0.5], "diameter": 41.5,
         "ellipse": {"center": [96.1, 101.4], "axes": [31.2, 35.9], "angle": -12.5},
         "circle_3d": {"center": [1.2, 0.4, 48.0], "normal": [0.1, -0.2, -0.97], "radius": 2.1}}
datum = {"topic": "gaze.3d.01.", "norm_pos": [0.0, 0.0], "confidence": 1.0, "timestamp": 0.0,
         "gaze_point_3d": [10.5, -22.0, 500.0], "base_data": [pupil, dict(pupil, topic="pupil.1.3d")]}


def answer():
    request = remote.recv()
    remote.send_string(str(publisher_port) if request == b"SUB_PORT" else "unknown command")


def serve(timeout_ms):
    """Answers Pupil Remote; True once standard input has a line or has ended."""
    events = dict(poller.poll(timeout_ms))
    if remote in events:
        answer()
    if 0 in events:
        os.read(0, 64)
        return True
    return False


def publish(n, confidence):
    datum["norm_pos"] = [n / 100000.0, 1.0 - (n % 1080) / 1080.0]
    datum["confidence"] = confidence
    datum["timestamp"] = time.monotonic()
    payload = msgpack.packb(datum, use_bin_type=True)
    stamp = time.monotonic_ns()
    publisher.send_multipart([b"gaze.3d.01.", payload])
    return stamp


while not serve(100):
    publish(0, 0.0)

sent = array.array("Q", [0] * count)
start = time.monotonic()
for n in range(1, count + 1):
    while True:
        left = start + (n - 1) / rate - time.monotonic()
        if left <= 0:
            break
        if left > 0.002:
            serve(int((left - 0.001) * 1000))
        else:
            time.sleep(left)
    sent[n - 1] = publish(n, 1.0)
with open(out, "wb") as f:
    f.write(sent.tobytes())
print("sent", flush=True)
while True:
    events = dict(poller.poll())
    if remote in events:
        answer()
    if 0 in events and not os.read(0, 64):
        break
