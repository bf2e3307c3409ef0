#!/usr/bin/env python3
"""Pupil Core's network API as the tests need it, played from standard input.

    pupil_peer.py REMOTE_PORT [AVOID_PORT]

Pupil Remote is a REP socket on 127.0.0.1:REMOTE_PORT (0: any free port); it
answers "SUB_PORT" with the port of the publisher, which listens on any free
port but AVOID_PORT, so that a restarted peer publishes somewhere new. The
publisher is an XPUB, so the peer sees subscriptions come and can say when a
subscriber is ready to receive (a SUB misses what is sent before that).

It says "remote PORT" and "publisher PORT" once it listens, "asked REQUEST"
for each request to Pupil Remote, "subscribed TOPIC" for each subscription.
The test drives what it publishes, one step a line:

    gaze X Y C [TOPIC]            one datum on TOPIC (gaze.3d.01.: both eyes; gaze.3d.0.
                                  and gaze.3d.1.: one eye): norm_pos [X, Y], confidence C
    surface NAME X Y C ON [...]   one message on surfaces.NAME whose gaze_on_surfaces
                                  holds an entry per X Y C ON (ON: 1 or 0)
    raw TOPIC HEX                 one message: TOPIC, then the bytes HEX as its payload
    frames TOPIC                  one message of the topic frame alone
    big TOPIC N                   one message whose payload is a string of N bytes
    stream HZ N X Y C             N gaze data paced at HZ
    sleep MS                      publish nothing for MS milliseconds

Numbers are floats as Python reads them ("nan" and "1e308" included).
After each step it says "done STEP-NUMBER" (from 1). The end of the input
ends it.
"""

import os
import sys
import time

import msgpack
import zmq

context = zmq.Context()
remote = context.socket(zmq.REP)
publisher = context.socket(zmq.XPUB)
# Every subscription, also a repeated one from a subscriber that reconnects.
publisher.setsockopt(zmq.XPUB_VERBOSE, 1)
for s in (remote, publisher):
    s.setsockopt(zmq.LINGER, 0)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def bind_any(socket, avoid):
    while True:
        port = socket.bind_to_random_port("tcp://127.0.0.1")
        if port != avoid:
            return port
        socket.unbind("tcp://127.0.0.1:%d" % port)


def serve_sockets(timeout_ms):
    """Answers Pupil Remote and reports subscriptions for up to timeout_ms."""
    deadline = time.monotonic() + timeout_ms / 1000.0
    while True:
        left = max(0, int((deadline - time.monotonic()) * 1000))
        events = dict(poller.poll(left))
        if remote in events:
            request = remote.recv()
            say("asked " + request.decode("ascii", "replace"))
            remote.send_string(str(publisher_port) if request == b"SUB_PORT" else "unknown command")
        if publisher in events:
            message = publisher.recv()
            if message[:1] == b"\x01":
                say("subscribed " + message[1:].decode("ascii", "replace"))
        if not events or time.monotonic() >= deadline:
            return


def publish(topic, payload):
    publisher.send_multipart([topic.encode(), payload])


def gaze_datum(x, y, c, topic):
    # The shape of a gaze datum, with the fields a client might read and the
    # pupil data it was made from.
    return {
        "topic": topic,
        "norm_pos": [x, y],
        "confidence": c,
        "timestamp": time.monotonic(),
        "base_data": [{"topic": "pupil.0.3d", "confidence": c, "norm_pos": [0.5, 0.5],
                       "ellipse": {"center": [96.0, 96.0], "axes": [30.0, 32.0], "angle": 12.0}}],
        "gaze_point_3d": [0.0, 0.0, 500.0],
    }


def gaze(x, y, c, topic="gaze.3d.01."):
    publish(topic, msgpack.packb(gaze_datum(float(x), float(y), float(c), topic),
                                 use_bin_type=True))


def surface(name, entries):
    gaze_on = []
    for i in range(0, len(entries), 4):
        x, y, c, on = entries[i:i + 4]
        gaze_on.append({"topic": "gaze.3d.01._on_surface", "norm_pos": [float(x), float(y)],
                        "confidence": float(c), "on_surf": on == "1",
                        "timestamp": time.monotonic(), "base_data": ["gaze.3d.01.", 0.0]})
    payload = {"topic": "surfaces." + name, "name": name, "uid": "1",
               "surf_to_img_trans": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]],
               "gaze_on_surfaces": gaze_on, "fixations_on_surfaces": [],
               "timestamp": time.monotonic()}
    publish("surfaces." + name, msgpack.packb(payload, use_bin_type=True))


def step(words):
    kind, args = words[0], words[1:]
    if kind == "gaze":
        gaze(*args)
    elif kind == "surface":
        surface(args[0], args[1:])
    elif kind == "raw":
        publish(args[0], bytes.fromhex(args[1] if len(args) > 1 else ""))
    elif kind == "big":
        size = int(args[1])
        publish(args[0], b"\xdb" + size.to_bytes(4, "big") + b"x" * size)
    elif kind == "frames":
        publisher.send(args[0].encode())
    elif kind == "stream":
        hz, count = float(args[0]), int(args[1])
        start = time.monotonic()
        for n in range(count):
            gaze(*args[2:5])
            serve_sockets(max(0, (start + (n + 1) / hz - time.monotonic()) * 1000))
    elif kind == "sleep":
        serve_sockets(float(args[0]))
    else:
        raise SystemExit("pupil_peer: unknown step " + kind)


remote_port = int(sys.argv[1])
avoid = int(sys.argv[2]) if len(sys.argv) > 2 else -1
if remote_port == 0:
    remote_port = bind_any(remote, avoid)
else:
    remote.bind("tcp://127.0.0.1:%d" % remote_port)
publisher_port = bind_any(publisher, avoid)
say("remote %d" % remote_port)
say("publisher %d" % publisher_port)

poller = zmq.Poller()
poller.register(remote, zmq.POLLIN)
poller.register(publisher, zmq.POLLIN)
poller.register(0, zmq.POLLIN)

pending = b""
steps = 0
while True:
    events = dict(poller.poll())
    if remote in events or publisher in events:
        serve_sockets(0)
    if 0 in events:
        data = os.read(0, 4096)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if words:
                step(words)
                steps += 1
                say("done %d" % steps)
