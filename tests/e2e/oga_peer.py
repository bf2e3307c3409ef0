#!/usr/bin/env python3
"""An Open Gaze API server for the tests, played from standard input.

    oga_peer.py PORT        (0: any free port on 127.0.0.1)

It says "listening PORT" once it listens, "connected" when a client comes,
"command TEXT" for each command line the client sends (CR LF ends a line),
answers each <SET ID="X" STATE="S" /> with <ACK ID="X" STATE="S" />, and
<GET ID="SCREEN_SIZE" /> with its screen (0 0 1920 1080 until told), as a
tracker's server does. The test drives what it sends, one step a line:

    rec X Y V             one record: <REC BPOGX="X" BPOGY="Y" BPOGV="V" />
    raw TEXT              TEXT as it is, after \\r, \\n and \\\\ are decoded
    stream HZ N X Y V     N such records paced at HZ
    sleep MS
    screen X Y W H        the screen a later GET SCREEN_SIZE is told
    drop                  close the client's connection; keep listening
    mute                  send nothing more on the client's connection, yet
                          keep it open (a tracker PC gone without a FIN);
                          the next client is served as usual

After each step it says "done STEP-NUMBER" (from 1). One client at a time is
sent to.
"""

import re
import socket
import sys
import threading
import time

SET = re.compile(r'^<SET ID="([A-Z_]+)" STATE="([01])" />$')
GET_SCREEN = '<GET ID="SCREEN_SIZE" />'
screen = ["0", "0", "1920", "1080"]
lock = threading.Lock()
client = None
muted = []  # kept open, never sent to


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(listener):
    global client
    while True:
        connection, _ = listener.accept()
        with lock:
            client = connection
        say("connected")
        threading.Thread(target=read, args=(connection,), daemon=True).start()


def read(connection):
    global client
    pending = b""
    while True:
        try:
            data = connection.recv(4096)
        except OSError:
            break
        if not data:
            break
        pending += data
        while b"\r\n" in pending:
            line, pending = pending.split(b"\r\n", 1)
            text = line.decode("ascii", "replace")
            say("command " + text)
            found = SET.match(text)
            if connection in muted:
                continue
            if found:
                send('<ACK ID="%s" STATE="%s" />\r\n' % found.groups())
            elif text == GET_SCREEN:
                send('<ACK ID="SCREEN_SIZE" X="%s" Y="%s" WIDTH="%s" HEIGHT="%s" />\r\n'
                     % tuple(screen))
    say("disconnected")
    with lock:
        if client is connection:
            client = None
    connection.close()


def send(text):
    with lock:
        target = client
    if target is None:
        return
    try:
        target.sendall(text.encode("latin-1"))
    except OSError:
        pass


def record(x, y, v):
    return '<REC BPOGX="%s" BPOGY="%s" BPOGV="%s" />\r\n' % (x, y, v)


def main():
    global client
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(1)
    say("listening %d" % listener.getsockname()[1])
    threading.Thread(target=serve, args=(listener,), daemon=True).start()

    for number, line in enumerate(sys.stdin, 1):
        words = line.rstrip("\n").split(" ", 1)
        step, rest = words[0], words[1] if len(words) > 1 else ""
        if step == "rec":
            send(record(*rest.split()))
        elif step == "raw":
            send(rest.replace("\\\\", "\0").replace("\\r", "\r").replace("\\n", "\n")
                 .replace("\0", "\\"))
        elif step == "stream":
            hz, count, x, y, v = rest.split()
            start = time.monotonic()
            for i in range(int(count)):
                time.sleep(max(0.0, start + i / float(hz) - time.monotonic()))
                send(record(x, y, v))
        elif step == "sleep":
            time.sleep(int(rest) / 1000.0)
        elif step == "screen":
            screen[:] = rest.split()
        elif step == "mute":
            with lock:
                if client is not None:
                    muted.append(client)
                client = None
        elif step == "drop":
            with lock:
                target = client
            if target is not None:
                target.shutdown(socket.SHUT_RDWR)
        else:
            say("unknown step " + step)
        say("done %d" % number)


if __name__ == "__main__":
    main()
