"""A video for Chromium's fake camera, made from a PNG photograph.

Standard library only: the PNG is decoded here (8-bit RGB or RGBA, not
interlaced, as the photograph is) and written as YUV4MPEG2, which Chromium
plays in a loop. The face shows for face_seconds, then blank frames follow,
so a test sees the face come and go. Sensor noise (Gaussian, on the luma)
makes the still face a camera's: an estimator fed one identical frame shows
nothing of how it copes with noise.
"""

import random
import struct
import zlib


def read_png_rgb(path):
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat = 8, b""
    width = height = channels = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: only 8-bit RGB/RGBA, not interlaced")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                up_left = previous[i - channels] if i >= channels else 0
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                row[i] = (row[i] + predictor) & 0xFF
        rows.append(bytes(row) if channels == 3 else
                    bytes(b for j in range(0, stride, channels) for b in row[j:j + 3]))
        previous = row
    return width, height, rows


def i420_frame(rows, left, top, width, height):
    """The crop (left, top, width, height) of RGB rows as one I420 frame (BT.601)."""
    luma = bytearray(width * height)
    cb = bytearray((width // 2) * (height // 2))
    cr = bytearray(len(cb))
    for y in range(height):
        row = rows[top + y]
        for x in range(width):
            r, g, b = row[3 * (left + x):3 * (left + x) + 3]
            luma[y * width + x] = min(255, max(0, (66 * r + 129 * g + 25 * b + 128 >> 8) + 16))
            if y % 2 == 0 and x % 2 == 0:
                k = (y // 2) * (width // 2) + x // 2
                cb[k] = min(255, max(0, (-38 * r - 74 * g + 112 * b + 128 >> 8) + 128))
                cr[k] = min(255, max(0, (112 * r - 94 * g - 18 * b + 128 >> 8) + 128))
    return bytes(luma + cb + cr)


def with_noise(frame, width, height, sigma, rng):
    """The I420 frame with Gaussian noise of sigma grey levels on its luma."""
    luma = bytearray(frame[:width * height])
    for i, value in enumerate(luma):
        luma[i] = min(255, max(0, round(value + rng.gauss(0, sigma))))
    return bytes(luma) + frame[width * height:]


# Noisy frames are drawn from a few noisy copies, in a seeded order: fresh
# noise for every frame costs more than the test's other steps together.
NOISY_COPIES = 8


def write_face_then_blank(png_path, out_path, crop, fps, face_seconds, blank_seconds,
                          noise_sigma=0):
    _, _, rows = read_png_rgb(png_path)
    left, top, width, height = crop
    still = i420_frame(rows, left, top, width, height)
    rng = random.Random(1)
    faces = ([with_noise(still, width, height, noise_sigma, rng) for _ in range(NOISY_COPIES)]
             if noise_sigma else [still])
    # Mid grey, no colour: nothing a face detector could take for a face.
    blank = bytes([128]) * (width * height * 3 // 2)
    with open(out_path, "wb") as out:
        out.write(f"YUV4MPEG2 W{width} H{height} F{fps}:1 Ip A1:1\n".encode())
        for n in range(fps * (face_seconds + blank_seconds)):
            out.write(b"FRAME\n")
            out.write(rng.choice(faces) if n < fps * face_seconds else blank)
