"""The engine's frames that the Python relays need."""
import struct

HEADER = struct.Struct("<BBHI")
GAZE_POINT = 19


def frame(kind, body):
    return HEADER.pack(1, kind, 0, len(body)) + body


def handshake():
    name = b"asyncio relay"
    hello = frame(1, struct.pack("<BH", 1, len(name)) + name)
    interactor = b"relay"
    commit = frame(4, struct.pack("<IH", 1, len(interactor)) + interactor +
                   struct.pack("<Hii", 1, 1, 1))
    return hello + commit
