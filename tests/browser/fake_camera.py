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


def i420_frame(rows, left, top, width, height, scale=1):
    """The crop (left, top, width, height) of RGB rows as one I420 frame
    (BT.601), each pixel made scale x scale."""
    width, height = width * scale, height * scale
    luma = bytearray(width * height)
    cb = bytearray((width // 2) * (height // 2))
    cr = bytearray(len(cb))
    for y in range(height):
        row = rows[top + y // scale]
        for x in range(width):
            source = left + x // scale
            r, g, b = row[3 * source:3 * source + 3]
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


# ---- A face whose eyes look where they are told ----

# The photograph's eye openings in the crop's pixels (centre x, centre y,
# half width, half height), found by eye in astronaut.png.
EYES = ((138, 102, 9, 3), (182, 103, 9, 3))
# How far the iris moves inside its opening, at the screen's edge.
IRIS_REACH = (6, 2.5)
IRIS_RADIUS = 3
# The frame index, drawn in the top left corner as bits of BIT_SIZE pixels.
INDEX_BITS = 12
BIT_SIZE = 8


def eyes_looking_at(frame, width, height, target, scale=1):
    """The I420 frame with each eye opening filled with sclera and an iris
    with its pupil drawn shifted towards `target` (fractions of the screen),
    mirrored as a camera sees it: a look to the screen's right turns the
    eyes to the picture's left."""
    luma = bytearray(frame[:width * height])
    chroma_size = (width // 2) * (height // 2)
    cb = bytearray(frame[width * height:width * height + chroma_size])
    cr = bytearray(frame[width * height + chroma_size:])
    shift_x = -(target[0] - 0.5) * 2 * IRIS_REACH[0] * scale
    shift_y = (target[1] - 0.5) * 2 * IRIS_REACH[1] * scale
    radius = IRIS_RADIUS * scale
    for eye in EYES:
        cx, cy, a, b = (round(v * scale + (scale - 1) / 2) for v in eye)
        ix, iy = cx + shift_x, cy + shift_y
        for y in range(cy - b, cy + b + 1):
            for x in range(cx - a, cx + a + 1):
                if ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 > 1:
                    continue
                d = ((x - ix) ** 2 + (y - iy) ** 2) ** 0.5
                # Sclera, iris, pupil: luma and the colour (Cb, Cr) of each.
                value, blue, red = ((30, 128, 128) if d <= radius / 2 else
                                    (75, 118, 142) if d <= radius else (205, 126, 131))
                luma[y * width + x] = value
                k = (y // 2) * (width // 2) + x // 2
                cb[k], cr[k] = blue, red
    return bytes(luma + cb + cr)


def with_index(frame, width, index, scale=1):
    """The frame with `index` drawn as INDEX_BITS black or white squares."""
    luma = bytearray(frame)
    size = BIT_SIZE * scale
    for bit in range(INDEX_BITS):
        value = 235 if index >> bit & 1 else 16
        for y in range(size):
            start = y * width + bit * size
            luma[start:start + size] = bytes([value]) * size
    return bytes(luma)


def write_looking_face(png_path, out_path, crop, fps, schedule, noise_sigma, scale=2):
    """A video of the face looking, in turn, at each (target, seconds) of
    `schedule` (a target of None: the screen's centre), made `scale` times
    the crop (the eyes are drawn at that size, so the iris moves in finer
    steps), with sensor noise and the frame index in the corner. Returns the
    first frame of each step."""
    _, _, rows = read_png_rgb(png_path)
    left, top, width, height = crop
    base = i420_frame(rows, left, top, width, height, scale)
    width, height = width * scale, height * scale
    rng = random.Random(1)
    looks = {}
    starts = []
    n = 0
    with open(out_path, "wb") as out:
        out.write(f"YUV4MPEG2 W{width} H{height} F{fps}:1 Ip A1:1\n".encode())
        for target, seconds in schedule:
            look = tuple(target) if target else (0.5, 0.5)
            if look not in looks:
                eyes = eyes_looking_at(base, width, height, look, scale)
                looks[look] = [with_noise(eyes, width, height, noise_sigma, rng)
                               for _ in range(2 if noise_sigma else 1)]
            starts.append(n)
            for _ in range(round(seconds * fps)):
                out.write(b"FRAME\n")
                out.write(with_index(rng.choice(looks[look]), width, n, scale))
                n += 1
    return starts
