#!/usr/bin/env python3
"""The webcam source end to end, in a real browser: headless Chromium with a
fake camera showing a face runs the engine's calibration page against the
real engine and relay. A still face with a camera's noise cannot pass the
validation: the page must say so, and the relay's client must see the user
appear and leave but never a gaze point. And the page must send nothing to
a program that takes the port but cannot prove it knows the run's token.

Paths come from the environment: GAZERELAY, GAZE_ENGINE, CHROMIUM (the
browser; default: chromium on PATH), FACE_IMAGE (a PNG photograph of a face)
and SCREENSHOT (where the page during calibration is saved). The relay binds
port 3491, so CTest gives the test a network namespace of its own. Exits 77
(skipped) when the browser, the photograph or the estimator is missing.
"""

import base64
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from devtools_pipe import Chromium  # noqa: E402
from fake_camera import INDEX_BITS, BIT_SIZE, write_face_then_blank, write_looking_face  # noqa: E402
from relay_test_helpers import CONSOLE, Transcript  # noqa: E402

RELAY = os.environ.get("GAZERELAY", "")
ENGINE = os.environ.get("GAZE_ENGINE", "")
BROWSER = os.environ.get("CHROMIUM") or shutil.which("chromium") or ""
FACE_IMAGE = os.environ.get("FACE_IMAGE", "")
SCREENSHOT = os.environ.get("SCREENSHOT", "")

PAGE_PORT = 3493
ORIGIN = f"http://localhost:{PAGE_PORT}"
SCREEN = (1920, 1080)
# The face fills the first FACE_S seconds of the video: enough for the page
# to start, calibrate and validate on two slow cores. The blank frames after
# it outlast the test, so the camera's loop never brings the face back.
FACE_S = 35
BLANK_S = 60
# The photograph's face, cropped to the smallest frame the page asks for.
FACE_CROP = (64, 0, 320, 240)
VIDEO_FPS = 4
# A camera's sensor noise, in grey levels.
NOISE_SIGMA = 2
PATIENCE_S = 90

# The video whose eyes look at the page's targets: a lead-in, the nine
# calibration targets (the page's own), the five validation targets for
# the page's 2.4 seconds each, then held-out targets the estimator never
# learnt, all at the centre of the page's target buttons.
LOOK_FPS = 5
VALIDATION_HOLD_S = 2.4
CALIBRATION = [(0.1, 0.1), (0.5, 0.1), (0.9, 0.1), (0.1, 0.5), (0.5, 0.5), (0.9, 0.5),
               (0.1, 0.9), (0.5, 0.9), (0.9, 0.9)]
VALIDATION = [(0.5, 0.5), (0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)]
# Apart both across and up and down, so that the points are checked on both.
HELD_OUT = [(0.2, 0.6), (0.8, 0.4), (0.6, 0.75), (0.4, 0.3)]
LOOK_SCHEDULE = ([(None, 3)] + [(t, 4) for t in CALIBRATION] +
                 [(t, VALIDATION_HOLD_S) for t in VALIDATION] + [(t, 3) for t in HELD_OUT] +
                 [(None, 3)])
FIRST_VALIDATION = 1 + len(CALIBRATION)
FIRST_HELD_OUT = FIRST_VALIDATION + len(VALIDATION)
# What the points on the held-out targets must keep (measured: 52 to 172 px,
# r of 0.97 and more; see docs/sources.md). A point fixed at the centre
# scores about 440 px, and eyes that do not follow give an r near 0.
HELD_OUT_BOUND_PX = 300
HELD_OUT_MIN_R = 0.85
# The moving eyes' pass limit: they validated at 2.4 to 5.7 deg, the still
# eyes at 12.9 deg and more.
LOOK_LIMIT_DEG = 10
# For measuring runs: WEBCAM_SMOOTH=1 adds --smooth, WEBCAM_NOISE=S another
# sensor noise.
SMOOTH = os.environ.get("WEBCAM_SMOOTH") == "1"
LOOK_NOISE_SIGMA = float(os.environ.get("WEBCAM_NOISE", NOISE_SIGMA))

# The frame index in the estimator's own video canvas: the frame it is
# working on, whatever the camera's clock and the page's say.
READ_FRAME_INDEX = f"""(() => {{
  const canvas = document.getElementById('webgazerVideoCanvas');
  if (!canvas || !canvas.width) return -1;
  const scale = canvas.width / 320;
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, Math.ceil(
      {BIT_SIZE} * scale)).data;
  let index = 0;
  for (let bit = 0; bit < {INDEX_BITS}; bit += 1) {{
    const x = Math.floor((bit * {BIT_SIZE} + {BIT_SIZE} / 2) * scale);
    const y = Math.floor({BIT_SIZE} / 2 * scale);
    const i = (y * canvas.width + x) * 4;
    if (data[i] + data[i + 1] + data[i + 2] > 384) index |= 1 << bit;
  }}
  return index;
}})()"""


def browser_flags(video, profile, grant_camera=True):
    """Chromium's flags; video None gives the fake camera's own test pattern.
    grant_camera answers the camera prompt yes, whatever the page's
    permission says."""
    flags = [
        "--use-fake-device-for-media-stream", f"--user-data-dir={profile}",
        # WebGL, which the estimator needs, in software.
        "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--mute-audio",
        f"--window-size={SCREEN[0]},{SCREEN[1]}",
    ]
    if grant_camera:
        flags.append("--use-fake-ui-for-media-stream")
    if video:
        flags.append(f"--use-file-for-fake-video-capture={video}")
    # Chromium's sandbox refuses to run as root.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


class RelayClient:
    """A client of the relay: sends commands, collects CR LF lines with the
    time each arrived."""

    def __init__(self):
        deadline = time.monotonic() + PATIENCE_S
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", 3491), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(0.2)
        self.buffer = b""
        self.lines = []  # (seconds since monotonic start, line)

    def send(self, *commands):
        self.sock.sendall(b"".join(c.encode() + b"\r\n" for c in commands))

    def collect(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return
        if not chunk:
            raise ConnectionError("the relay closed the connection")
        self.buffer += chunk
        while b"\r\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            self.lines.append((time.monotonic(), line.decode()))

    def close(self):
        self.sock.close()


class WebcamSourceInBrowser(unittest.TestCase):
    def setUp(self):
        if not RELAY or not ENGINE:
            self.skipTest("GAZERELAY and GAZE_ENGINE name no programs")
        if not BROWSER or not os.access(BROWSER, os.X_OK):
            self.skipTest("no chromium (scripts/bootstrap installs it)")
        if not FACE_IMAGE or not os.path.isfile(FACE_IMAGE):
            self.skipTest(f"no face photograph at {FACE_IMAGE!r} (scripts/bootstrap installs it)")
        estimator = Path(ENGINE).resolve().parent / "webcam" / "webgazer" / "webgazer.js"
        if not estimator.is_file():
            self.skipTest(f"the build has no estimator ({estimator}): it needs npm at build time")
        self.directory = tempfile.mkdtemp(prefix="gazerelay-webcam.")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.environment = dict(
            os.environ,
            GAZE_ENGINE_ENDPOINT=os.path.join(self.directory, "engine.sock"),
            PATH=os.path.dirname(os.path.abspath(ENGINE)) + os.pathsep + os.environ["PATH"])
        self.processes = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
            if process.stdout:
                process.stdout.close()

    def start(self, command):
        process = subprocess.Popen(command, env=self.environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process, Transcript(process.stdout)

    def start_engine(self, more=()):
        """The engine, its log, and the address it gives (with the token)."""
        engine, engine_log = self.start([ENGINE, "--source", "webcam", *more])
        self.assertTrue(engine_log.wait_for(" in a browser"), engine_log.text())
        found = re.search(rf"open ({re.escape(ORIGIN)}/[0-9a-f]{{64}}/) in a browser",
                          engine_log.text())
        self.assertTrue(found, engine_log.text())
        return engine, engine_log, found.group(1)

    def start_relay_and_client(self):
        """The relay, and its client asking for tracking and points."""
        _, console = self.start([RELAY])
        self.assertTrue(console.wait_for(CONSOLE["kAwaitingConnection"]), console.text())
        client = RelayClient()
        self.addCleanup(client.close)
        client.send("E+", "G+")
        return client

    def open_page(self, address, video, grant_camera=True):
        profile = os.path.join(self.directory, "profile")
        browser = Chromium(BROWSER, browser_flags(video, profile, grant_camera),
                           os.path.join(self.directory, "chromium.log"))
        self.addCleanup(browser.close)
        browser.open_page("about:blank")
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": SCREEN[0], "height": SCREEN[1], "deviceScaleFactor": 1,
                      "mobile": False, "screenWidth": SCREEN[0], "screenHeight": SCREEN[1]})
        browser.send("Page.navigate", {"url": address})
        self.assertTrue(browser.wait_for("document.readyState === 'complete' && !!window.gazePage",
                                         PATIENCE_S), "\n".join(browser.console_lines()))
        return browser

    @staticmethod
    def click_start(browser):
        start = browser.evaluate(
            "(() => { const r = document.getElementById('start').getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        browser.click(*start)

    def test_still_eyes_fail_validation_and_no_gaze_reaches_the_client(self):
        video = os.path.join(self.directory, "face.y4m")
        write_face_then_blank(FACE_IMAGE, video, FACE_CROP, VIDEO_FPS, FACE_S, BLANK_S,
                              NOISE_SIGMA)

        engine, engine_log, address = self.start_engine()
        client = self.start_relay_and_client()

        browser = self.open_page(address, video)
        started = time.monotonic()
        self.click_start(browser)
        self._calibrate(browser, client)
        calibrated = time.monotonic()

        deadline = started + FACE_S + PATIENCE_S
        while time.monotonic() < deadline and not self._user_gone_after_present(client.lines):
            client.collect()
        story = self._story(browser, engine_log, client)
        lines = [line for _, line in client.lines]
        self.assertIn("UP", lines, story)
        self.assertTrue(self._user_gone_after_present(client.lines), story)
        # Eyes that never move cannot follow the targets: the validation
        # fails, the page says so plainly, and no point reaches the client,
        # neither during calibration nor after it.
        validation = browser.evaluate("window.gazePage.validation")
        self.assertTrue(validation, story)
        self.assertFalse(validation["passed"], story)
        result = browser.evaluate("document.getElementById('result').textContent")
        self.assertIn("Calibration failed", result)
        self.assertIn("Recalibrate", result)
        self.assertEqual([line for line in lines if line.startswith("GP ")], [], story)
        self.assertNotIn("GT", lines, story)
        self.assertTrue(engine_log.wait_for("webcam: validation: accuracy"), story)
        self.assertIn("failed, no points until a calibration passes", engine_log.text())

        present = next(t for t, line in client.lines if line == "UP")
        gone = next(t for t, line in client.lines if line == "UN" and t > present)
        print(f"Still eyes (noise sigma {NOISE_SIGMA}): calibration and validation "
              f"{calibrated - started:.1f} s, Start to UN {gone - started:.1f} s; validation "
              f"accuracy {validation['accuracyPx']} px ({validation['accuracyDeg']} deg), "
              f"precision {validation['precisionPx']} px ({validation['precisionDeg']} deg); "
              f"GP lines 0")

    def test_eyes_that_look_at_the_targets_pass_and_their_points_follow(self):
        video = os.path.join(self.directory, "looking.y4m")
        starts = write_looking_face(FACE_IMAGE, video, FACE_CROP, LOOK_FPS, LOOK_SCHEDULE,
                                    LOOK_NOISE_SIGMA)
        # On a loaded machine the estimator makes fewer predictions and its
        # filter lags further: one run in five validated just past the 5 deg
        # default. The limit sits between what moving and still eyes score.
        limit = ["--max-error", str(LOOK_LIMIT_DEG)]
        engine, engine_log, address = self.start_engine(limit + (["--smooth"] if SMOOTH else []))
        client = self.start_relay_and_client()

        browser = self.open_page(address, video)
        self.click_start(browser)
        validation_video_at = self._calibrate_on_frames(browser, client, starts)
        # The page's validation takes 5 x 2.4 s, then the held-out targets.
        end = validation_video_at + (starts[-1] - starts[FIRST_VALIDATION]) / LOOK_FPS
        while time.monotonic() < end + 2:
            client.collect()
            if browser.evaluate("gazePage.phase") == "tracking" and not hasattr(self, "_tracked"):
                self._tracked = time.monotonic()
        story = self._story(browser, engine_log, client)
        validation = browser.evaluate("window.gazePage.validation")
        self.assertTrue(validation and validation["passed"], story)
        self.assertIn(f"passed, points go to the client (the limit is {LOOK_LIMIT_DEG:.1f} deg)",
                      engine_log.text())
        # No point before the validation passed: the first GP follows GT,
        # and GT follows the end of the validation.
        lines = [line for _, line in client.lines]
        self.assertIn("GT", lines, story)
        first_gt = lines.index("GT")
        early = [line for line in lines[:first_gt] if line.startswith("GP ")]
        self.assertEqual(early, [], story)
        tracked_at = next(t for t, line in client.lines if line == "GT")
        validation_s = len(VALIDATION) * VALIDATION_HOLD_S
        self.assertGreaterEqual(tracked_at, validation_video_at + validation_s - 1, story)

        figures = []
        errors = []
        pairs = []  # (target, point) in screen pixels
        for k, target in enumerate(HELD_OUT):
            begin = validation_video_at + (starts[FIRST_HELD_OUT + k] -
                                           starts[FIRST_VALIDATION]) / LOOK_FPS
            points = [tuple(map(int, line.split()[1:])) for t, line in client.lines
                      if line.startswith("GP ") and begin + 1.0 <= t <= begin + 2.8]
            self.assertTrue(points, f"no point on held-out target {target}\n{story}")
            goal = (target[0] * SCREEN[0], target[1] * SCREEN[1])
            errors += [((x - goal[0]) ** 2 + (y - goal[1]) ** 2) ** 0.5 for x, y in points]
            pairs += [(goal, point) for point in points]
            mx = sum(x for x, _ in points) / len(points)
            my = sum(y for _, y in points) / len(points)
            sx = (sum((x - mx) ** 2 for x, _ in points) / len(points)) ** 0.5
            sy = (sum((y - my) ** 2 for _, y in points) / len(points)) ** 0.5
            figures.append(f"{target}: mean ({mx:.0f}, {my:.0f}) spread {sx:.0f}x{sy:.0f} px "
                           f"of {len(points)} points")
        mean_error = sum(errors) / len(errors)
        # Following, across and up and down: each point's x goes with its
        # target's x, and its y with the target's y.
        r = [correlation([goal[axis] for goal, _ in pairs], [point[axis] for _, point in pairs])
             for axis in (0, 1)]
        figures.append(f"r {r[0]:.3f} across, {r[1]:.3f} up and down")
        self.assertGreaterEqual(min(r), HELD_OUT_MIN_R, "; ".join(figures))
        self.assertLessEqual(mean_error, HELD_OUT_BOUND_PX, "; ".join(figures))
        print(f"Moving eyes (noise sigma {LOOK_NOISE_SIGMA}{', --smooth' if SMOOTH else ''}): "
              f"validation accuracy {validation['accuracyPx']} px ({validation['accuracyDeg']} "
              f"deg), precision {validation['precisionPx']} px ({validation['precisionDeg']} "
              f"deg); held-out mean error {mean_error:.0f} px; GP before GT: {len(early)}; "
              f"latency to the next target {self._latency(client, starts, validation_video_at)}; "
              + "; ".join(figures))

    def _calibrate_on_frames(self, browser, client, starts):
        """Clicks each calibration target only while the estimator works on
        a frame of that target's hold; the last click just before the
        validation's frames begin. Returns when (monotonic) the video's
        validation began."""
        deadline = time.monotonic() + 3 * PATIENCE_S
        for i in range(len(CALIBRATION)):
            first = starts[1 + i] + LOOK_FPS  # a second for the eyes to land
            last = starts[2 + i] - max(1, round(0.3 * LOOK_FPS))
            clicks, clicked_frame = 0, None
            while clicks < 5:
                self.assertLess(time.monotonic(), deadline, browser.evaluate("document.body.innerText"))
                client.collect()
                phase, target = browser.evaluate("[gazePage.phase, gazePage.target]")
                frame = browser.evaluate(READ_FRAME_INDEX)
                if phase != "calibration" or not target:
                    time.sleep(0.05)
                    continue
                final = i == len(CALIBRATION) - 1 and clicks == 4
                # The page's validation starts at the last click, which comes
                # on one of the last frames before the video's validation:
                # the page's first samples (after 1 s) are then of the
                # first validation target's frames, and the click itself
                # teaches the estimator a frame of its own target. (A slow
                # estimator may see none of them: the video comes round
                # again.)
                window = ((starts[FIRST_VALIDATION] - max(2, round(0.4 * LOOK_FPS)),
                           starts[FIRST_VALIDATION] - 1) if final else (first, last))
                if window[0] <= frame <= window[1] and frame != clicked_frame:
                    browser.click(target["x"], target["y"])
                    if final:
                        return time.monotonic() + (starts[FIRST_VALIDATION] - frame) / LOOK_FPS
                    clicks += 1
                    clicked_frame = frame
                else:
                    time.sleep(0.02)
        self.fail("unreachable")

    @staticmethod
    def _latency(client, starts, validation_video_at):
        """From a held-out target's first frame to the first point nearer it
        than the target before: the median over the changes, in ms."""
        delays = []
        for k in range(1, len(HELD_OUT)):
            begin = validation_video_at + (starts[FIRST_HELD_OUT + k] -
                                           starts[FIRST_VALIDATION]) / LOOK_FPS
            new = (HELD_OUT[k][0] * SCREEN[0], HELD_OUT[k][1] * SCREEN[1])
            old = (HELD_OUT[k - 1][0] * SCREEN[0], HELD_OUT[k - 1][1] * SCREEN[1])
            for t, line in client.lines:
                if t >= begin and line.startswith("GP "):
                    x, y = map(int, line.split()[1:])
                    if (x - new[0]) ** 2 + (y - new[1]) ** 2 < (x - old[0]) ** 2 + (y - old[1]) ** 2:
                        delays.append((t - begin) * 1000)
                        break
        return f"{sorted(delays)[len(delays) // 2]:.0f} ms" if delays else "not seen"

    def test_page_sends_nothing_to_a_server_that_cannot_prove_the_token(self):
        engine, _, address = self.start_engine()
        browser = self.open_page(address, None, grant_camera=False)
        engine_status = "document.getElementById('engine-status').textContent"
        # Nothing connects before Start: a page that framed this one would
        # otherwise hold the slot at once.
        self.assertTrue(browser.evaluate(f"{engine_status}.startsWith('Start connects')"),
                        browser.evaluate(engine_status))

        # A camera the user refused: Start says so and can be pressed again.
        browser.send("Browser.setPermission",
                     {"permission": {"name": "camera"}, "setting": "denied",
                      "origin": ORIGIN}, browser_level=True)
        self.click_start(browser)
        camera_status = "document.getElementById('camera-status').textContent"
        self.assertTrue(browser.wait_for(f"{camera_status}.includes('refused')", PATIENCE_S),
                        browser.evaluate(camera_status))
        self.assertFalse(browser.evaluate("document.getElementById('start').disabled"))
        self.assertTrue(browser.wait_for(f"{engine_status}.startsWith('Connected')", PATIENCE_S),
                        browser.evaluate(engine_status))

        # The engine stops and another program takes its port, accepting
        # any upgrade: the page reconnects to it, finds no proof, says so
        # and sends it nothing.
        engine.kill()
        engine.wait()
        impostor = Impostor(PAGE_PORT)
        self.addCleanup(impostor.close)
        self.assertTrue(browser.wait_for(f"{engine_status}.includes('could not prove')",
                                         PATIENCE_S), browser.evaluate(engine_status))
        time.sleep(2)  # long enough for a page that would retry or talk
        self.assertGreaterEqual(impostor.upgrades, 1)
        self.assertEqual(impostor.upgrades, 1, "the page tried again after a failed proof")
        self.assertEqual(impostor.texts, [], "the page sent the impostor messages")
        self.assertNotIn(address.split("/")[3], impostor.heard(), "the page sent the token")

    @staticmethod
    def _user_gone_after_present(lines):
        seen = False
        for _, line in lines:
            seen = seen or line == "UP"
            if seen and line == "UN":
                return True
        return False

    def _calibrate(self, browser, client):
        """Clicks every calibration target until the page has validated,
        saving one screenshot on the way."""
        deadline = time.monotonic() + FACE_S + PATIENCE_S
        screenshot_due = bool(SCREENSHOT)
        while time.monotonic() < deadline:
            client.collect()
            phase, target, progress = browser.evaluate(
                "[gazePage.phase, gazePage.target, document.getElementById('progress').textContent]")
            if phase == "tracking":
                return
            if phase == "calibration" and target:
                # The third target: the picture then shows the progress and
                # that targets move on.
                if screenshot_due and "(3 of" in progress:
                    browser.screenshot(SCREENSHOT)
                    screenshot_due = False
                browser.click(target["x"], target["y"])
            else:
                time.sleep(0.1)
        self.fail("the page never finished calibrating: " + browser.evaluate(
            "document.body.innerText"))

    @staticmethod
    def _story(browser, engine_log, client):
        return ("client: " + " | ".join(line for _, line in client.lines[-40:]) +
                "\nengine: " + engine_log.text()[-3000:] +
                "\npage console: " + "\n".join(browser.console_lines()[-20:]))


def correlation(xs, ys):
    """Pearson's r of two equally long lists."""
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    cov = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    spread = (sum((x - mx) ** 2 for x in xs) * sum((y - my) ** 2 for y in ys)) ** 0.5
    return cov / spread if spread else 0.0


class Impostor:
    """A program on the page's port that answers every WebSocket upgrade
    (RFC 6455's handshake, written here) with a proof it cannot have made,
    and counts what the page then sends it."""

    def __init__(self, port):
        self.upgrades = 0
        self.texts = []
        self._heard = b""
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self._server.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def heard(self):
        with self._lock:
            return self._heard.decode("latin-1")

    def close(self):
        self._stop = True
        self._thread.join()
        self._server.close()

    def _serve(self):
        connections = []
        while not self._stop:
            try:
                connection, _ = self._server.accept()
                connection.settimeout(0.2)
                connections.append([connection, b"", False])
            except socket.timeout:
                pass
            for entry in connections:
                self._read(entry)
        for connection, _, _ in connections:
            connection.close()

    def _read(self, entry):
        connection, buffer, upgraded = entry
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            return
        except OSError:
            chunk = b""
        with self._lock:
            self._heard += chunk
        buffer += chunk
        if not upgraded and b"\r\n\r\n" in buffer:
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            key = re.search(rb"Sec-WebSocket-Key: *(\S+)", head, re.I)
            if key:
                accept = base64.b64encode(hashlib.sha1(
                    key.group(1) + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
                proof = b"proof " + b"0" * 64
                connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                                   b"\r\n\r\n" + bytes([0x81, len(proof)]) + proof)
                self.upgrades += 1
                upgraded = True
        while upgraded and len(buffer) >= 6:
            # The page's frames: masked, short (under 126 bytes).
            length = buffer[1] & 0x7F
            if length >= 126 or len(buffer) < 6 + length:
                break
            mask, payload = buffer[2:6], buffer[6:6 + length]
            if buffer[0] & 0x0F == 0x1:
                self.texts.append(bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            buffer = buffer[6 + length:]
        entry[1], entry[2] = buffer, upgraded


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    # CTest's "skipped" status, so a missing browser is not a silent pass.
    sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)
