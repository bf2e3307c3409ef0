"""The far end of the ZeroMQ relay: the same output as gazerelay-bench
client (point, CLOCK_MONOTONIC ns pairs, "first"/"done" on stdout)."""
import array
import sys
import time

import zmq

count, out_path = int(sys.argv[1]), sys.argv[2]
idle_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
context = zmq.Context()
subscriber = context.socket(zmq.SUB)
subscriber.setsockopt(zmq.RCVHWM, 0)
subscriber.setsockopt(zmq.RCVTIMEO, idle_ms)
subscriber.connect("tcp://127.0.0.1:3491")
subscriber.setsockopt(zmq.SUBSCRIBE, b"")
pairs = array.array("Q")
clock = time.clock_gettime_ns
first = True
while True:
    try:
        message = subscriber.recv()
    except zmq.Again:
        break
    at = clock(time.CLOCK_MONOTONIC)
    seq = int(message.split(b" ", 2)[1])
    pairs.append(seq)
    pairs.append(at)
    if first:
        print("first", flush=True)
        first = False
    if seq == count:
        break
print("done", flush=True)
sys.stdin.readline()
with open(out_path, "wb") as out:
    pairs.tofile(out)
