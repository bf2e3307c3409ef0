#!/usr/bin/env python3
"""The webcam source end to end, in a real browser: headless Chromium with a
fake camera showing a face runs the engine's calibration page, and a client
of the relay must see the user appear, the gaze tracked with points on the
screen, and the user gone once the face has left the video.

Paths come from the environment: GAZERELAY, GAZE_ENGINE, CHROMIUM (the
browser; default: chromium on PATH), FACE_IMAGE (a PNG photograph of a face)
and SCREENSHOT (where the page during calibration is saved). The relay binds
port 3491, so CTest gives the test a network namespace of its own. Exits 77
(skipped) when the browser, the photograph or the estimator is missing.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from devtools_pipe import Chromium  # noqa: E402
from fake_camera import write_face_then_blank  # noqa: E402
from relay_test_helpers import CONSOLE, Transcript  # noqa: E402

RELAY = os.environ.get("GAZERELAY", "")
ENGINE = os.environ.get("GAZE_ENGINE", "")
BROWSER = os.environ.get("CHROMIUM") or shutil.which("chromium") or ""
FACE_IMAGE = os.environ.get("FACE_IMAGE", "")
SCREENSHOT = os.environ.get("SCREENSHOT", "")

PAGE_PORT = 3493
ADDRESS = f"http://localhost:{PAGE_PORT}/"
SCREEN = (1920, 1080)
# The face fills the first FACE_S seconds of the video: enough for the page
# to start, calibrate and validate on two slow cores. The blank frames after
# it outlast the test, so the camera's loop never brings the face back.
FACE_S = 30
BLANK_S = 60
# The photograph's face, cropped to the smallest frame the page asks for.
FACE_CROP = (64, 0, 320, 240)
VIDEO_FPS = 4
PATIENCE_S = 90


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

    def start_engine(self):
        engine, engine_log = self.start([ENGINE, "--source", "webcam"])
        self.assertTrue(engine_log.wait_for(ADDRESS), engine_log.text())
        return engine, engine_log

    def open_page(self, video, grant_camera=True):
        profile = os.path.join(self.directory, "profile")
        browser = Chromium(BROWSER, browser_flags(video, profile, grant_camera),
                           os.path.join(self.directory, "chromium.log"))
        self.addCleanup(browser.close)
        browser.open_page("about:blank")
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": SCREEN[0], "height": SCREEN[1], "deviceScaleFactor": 1,
                      "mobile": False, "screenWidth": SCREEN[0], "screenHeight": SCREEN[1]})
        browser.send("Page.navigate", {"url": ADDRESS})
        self.assertTrue(browser.wait_for("document.readyState === 'complete' && !!window.gazePage",
                                         PATIENCE_S), "\n".join(browser.console_lines()))
        return browser

    @staticmethod
    def click_start(browser):
        start = browser.evaluate(
            "(() => { const r = document.getElementById('start').getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        browser.click(*start)

    def test_face_then_no_face_reaches_the_client(self):
        video = os.path.join(self.directory, "face.y4m")
        write_face_then_blank(FACE_IMAGE, video, FACE_CROP, VIDEO_FPS, FACE_S, BLANK_S)

        engine, engine_log = self.start_engine()
        relay, console = self.start([RELAY])
        self.assertTrue(console.wait_for(CONSOLE["kAwaitingConnection"]), console.text())
        client = RelayClient()
        self.addCleanup(client.close)
        client.send("E+", "G+")

        browser = self.open_page(video)
        started = time.monotonic()
        self.click_start(browser)
        self._calibrate(browser, client)
        calibrated = time.monotonic()

        deadline = started + FACE_S + PATIENCE_S
        while time.monotonic() < deadline and not self._user_gone_after_points(client.lines):
            client.collect()
        story = self._story(browser, engine_log, client)
        lines = [line for _, line in client.lines]
        self.assertIn("UP", lines, story)
        self.assertIn("GT", lines, story)
        points = [tuple(map(int, line.split()[1:])) for line in lines if line.startswith("GP ")]
        self.assertTrue(points, story)
        for x, y in points:
            self.assertTrue(0 <= x < SCREEN[0] and 0 <= y < SCREEN[1], (x, y))
        self.assertTrue(self._user_gone_after_points(client.lines), story)
        self.assertTrue(engine_log.wait_for("webcam: validation error"), story)

        first_point = next(t for t, line in client.lines if line.startswith("GP "))
        gone = next(t for t, line in client.lines if line == "UN" and t > first_point)
        print(f"Start to first GP {first_point - started:.1f} s, calibration and validation "
              f"{calibrated - started:.1f} s, Start to UN {gone - started:.1f} s "
              f"(the face leaves the video at about {FACE_S} s); "
              f"validation error {browser.evaluate('window.gazePage.validationErrorPx')} px")

    def test_page_says_what_is_wrong_and_reconnects_to_a_restarted_engine(self):
        engine, _ = self.start_engine()
        browser = self.open_page(None, grant_camera=False)
        engine_status = "document.getElementById('engine-status').textContent"
        self.assertTrue(browser.wait_for(f"{engine_status}.startsWith('Connected')", PATIENCE_S),
                        browser.evaluate(engine_status))

        engine.kill()
        engine.wait()
        self.assertTrue(browser.wait_for(f"{engine_status}.includes('not reachable')", PATIENCE_S),
                        browser.evaluate(engine_status))
        self.start_engine()
        self.assertTrue(browser.wait_for(f"{engine_status}.startsWith('Connected')", PATIENCE_S),
                        browser.evaluate(engine_status))

        # A camera the user refused: Start says so and can be pressed again.
        browser.send("Browser.setPermission",
                     {"permission": {"name": "camera"}, "setting": "denied",
                      "origin": ADDRESS.rstrip("/")}, browser_level=True)
        self.click_start(browser)
        camera_status = "document.getElementById('camera-status').textContent"
        self.assertTrue(browser.wait_for(f"{camera_status}.includes('refused')", PATIENCE_S),
                        browser.evaluate(camera_status))
        self.assertFalse(browser.evaluate("document.getElementById('start').disabled"))

    @staticmethod
    def _user_gone_after_points(lines):
        seen_point = False
        for _, line in lines:
            seen_point = seen_point or line.startswith("GP ")
            if seen_point and line == "UN":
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


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    # CTest's "skipped" status, so a missing browser is not a silent pass.
    sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)
