#!/usr/bin/env python3
"""A client of gazerelay: connects to port 3491, asks for gaze-tracking lines
(E+) and gaze points (G+), and prints one event per line:

    user present | user absent | gaze tracked | gaze lost | point X Y

then "end" when the run is over. With --count N it ends the run itself after N
events, by sending X. Needs nothing beyond the Python standard library.

    python3 gazerelay_client.py --count 100
"""

import argparse
import socket
import sys
import time
from dataclasses import dataclass
from typing import Iterator, Optional, Union

PORT = 3491


@dataclass(frozen=True)
class Presence:
    present: bool


@dataclass(frozen=True)
class Tracking:
    tracked: bool


@dataclass(frozen=True)
class GazePoint:
    x: int  # screen pixels; may lie off screen or be negative
    y: int


Event = Union[Presence, Tracking, GazePoint]

_TOKENS = {
    b"UP": Presence(True),
    b"UN": Presence(False),
    b"GT": Tracking(True),
    b"GN": Tracking(False),
}


def parse_line(line: bytes) -> Optional[Event]:
    """One report line without its CR LF; None for a line this client does not know."""
    if line in _TOKENS:
        return _TOKENS[line]
    parts = line.split(b" ")
    if len(parts) == 3 and parts[0] == b"GP":
        try:
            return GazePoint(int(parts[1]), int(parts[2]))
        except ValueError:
            return None
    return None


class GazeRelayClient:
    def __init__(self, host: str = "127.0.0.1", port: int = PORT, retry_s: float = 0.0):
        # One client per relay run: between runs the port is closed for a few
        # seconds, so a client that may arrive early keeps trying.
        deadline = time.monotonic() + retry_s
        while True:
            try:
                self._sock = socket.create_connection((host, port))
                break
            except ConnectionRefusedError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
        self._pending = b""

    def send(self, command: str) -> None:
        """Sends one command; the relay acts on a line only once its CR LF arrives."""
        self._sock.sendall(command.encode("ascii") + b"\r\n")

    def events(self) -> Iterator[Event]:
        """The events as they come, until the relay closes the connection."""
        while True:
            end = self._pending.find(b"\r\n")
            if end >= 0:
                line, self._pending = self._pending[:end], self._pending[end + 2 :]
                event = parse_line(line)
                if event is not None:
                    yield event
                continue
            try:
                data = self._sock.recv(4096)
            except ConnectionResetError:
                data = b""
            if not data:
                return
            self._pending += data

    def end_run(self) -> None:
        """Sends X and waits for the relay to close; what still comes meanwhile is dropped."""
        try:
            self.send("X")
            while self._sock.recv(4096):
                pass
        except (ConnectionResetError, BrokenPipeError):
            pass

    def close(self) -> None:
        self._sock.close()


def describe(event: Event) -> str:
    if isinstance(event, Presence):
        return "user present" if event.present else "user absent"
    if isinstance(event, Tracking):
        return "gaze tracked" if event.tracked else "gaze lost"
    return f"point {event.x} {event.y}"


def main() -> int:
    parser = argparse.ArgumentParser(description="Print gazerelay's events, one a line.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=PORT)
    parser.add_argument("--count", type=int, default=0, help="end the run after N events")
    parser.add_argument("--retry", type=float, default=0.0, metavar="SECONDS",
                        help="keep trying to connect this long")
    args = parser.parse_args()

    try:
        client = GazeRelayClient(args.host, args.port, args.retry)
    except OSError as error:
        print(f"gazerelay_client: cannot connect to {args.host}:{args.port}: {error}",
              file=sys.stderr)
        return 1
    try:
        client.send("E+")
        client.send("G+")
        seen = 0
        for event in client.events():
            print(describe(event), flush=True)
            seen += 1
            if seen == args.count:
                client.end_run()
                break
    except KeyboardInterrupt:
        client.end_run()
    finally:
        client.close()
    print("end", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
