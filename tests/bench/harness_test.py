#!/usr/bin/env python3
"""The benchmark harness itself: its labels name what ran, and a run whose
producer did not hand over every point fails as the harness's fault instead
of reaching the report as points the relay lost.

The producer tests run the real gazerelay-bench (GAZERELAY_BENCH_TOOL) in a
network namespace of their own, since its floor relay binds port 3491.
"""

import argparse
import array
import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
sys.dont_write_bytecode = True
import run_bench  # noqa: E402

TOOL = os.environ.get("GAZERELAY_BENCH_TOOL", "")
ENGINE_SUMMARY = ("gaze-engine: clients served 1, points produced {produced}, points sent {sent}, "
                  "points dropped {dropped}, slow clients cut off 0\n")
DIRECT_SUMMARY = ("gazerelay-bench direct: clients served 1, points produced {produced}, "
                  "points sent {sent}, points dropped 0\n")


def engine_summary(produced, sent, dropped=0):
    return ENGINE_SUMMARY.format(produced=produced, sent=sent, dropped=dropped)


def direct_summary(produced, sent):
    return DIRECT_SUMMARY.format(produced=produced, sent=sent)


class PointsSentTest(unittest.TestCase):
    """What the producer's summary and its file of send times let through."""

    def test_accounts(self):
        cases = [
            # name, summary, send times in the file, producer, points sent or the fault's words
            ("engine that sent everything", engine_summary(100, 100), 100, "engine", 100),
            ("engine that shed is a figure of the run", engine_summary(100, 90, 10), 100, "engine", 90),
            ("own producer that sent everything", direct_summary(100, 100), 100, "tool", 100),
            ("own producer whose link broke", direct_summary(100, 60), 100, "tool", "sent only 60 of 100"),
            ("own producer stopped before its summary", "", 100, "tool", "without its summary"),
            ("times file cut short", direct_summary(100, 100), 75, "tool", "hold 75 of 100"),
            ("engine stopped while writing its times", engine_summary(100, 100), 0, "engine", "hold 0 of 100"),
            ("engine whose source ended early", engine_summary(60, 60), 100, "engine", "made only 60 of 100"),
            ("peer counts its own points", engine_summary(0, 0), 100, "peer", 100),
            ("peer's engine said nothing", "", 100, "peer", "without its summary"),
        ]
        for name, summary, times, producer, expected in cases:
            with self.subTest(name):
                if isinstance(expected, int):
                    self.assertEqual(run_bench.points_sent(summary, times, 100, producer), expected)
                else:
                    with self.assertRaises(run_bench.HarnessFault) as caught:
                        run_bench.points_sent(summary, times, 100, producer)
                    self.assertIn(expected, str(caught.exception))


def write_words(path, words):
    with open(path, "wb") as f:
        f.write(array.array("Q", words).tobytes())


class AnalyseTest(unittest.TestCase):
    """A finished run's files, read as the harness reads them."""

    COUNT = 1000

    def analyse(self, variant, sent_times, arrived, summary):
        with tempfile.TemporaryDirectory() as tmp:
            write_words(os.path.join(tmp, "sent.bin"), [1000 * n for n in range(1, sent_times + 1)])
            pairs = []
            for seq in arrived:
                pairs += [seq, 1000 * seq + 20_000]
            write_words(os.path.join(tmp, "recv.bin"), pairs)
            run = run_bench.Run(None, variant, self.COUNT, 0, True)
            return run.analyse(tmp, 0, 1000, 1024, summary)

    def test_loss_in_the_relay_is_counted(self):
        arrived = [n for n in range(1, self.COUNT + 1) if n % 10]
        result = self.analyse("direct", self.COUNT, arrived, direct_summary(self.COUNT, self.COUNT))
        self.assertEqual((result["delivered"], result["lost"], result["reordered"]), (900, 100, 0))
        self.assertEqual(result["p50"], 20.0)

    def test_times_cut_short_are_a_fault_not_a_loss(self):
        # A producer stopped while it wrote its send times: every point arrived,
        # but the file names only the first 768 of them, as 6 of 8 MB did.
        for summary in ("", direct_summary(self.COUNT, self.COUNT)):
            with self.subTest(summary=summary):
                with self.assertRaises(run_bench.HarnessFault):
                    self.analyse("direct", 768, range(1, self.COUNT + 1), summary)


def fake_result(run):
    """A run's result as Run.execute gives it, for the runs the harness asked for."""
    result = {k: 10.0 for k in ("lines_per_s", "p50", "p99", "p999", "max", "cpu_us_per_line", "rss_mib")}
    result.update(rate_hz=0 if run.flood else run.rate, count=run.count, delivered=run.count,
                  shed_by_engine=0, lost=0, reordered=0, console_bytes=0,
                  calls={"1": {"sendto": run.count, "clock_nanosleep": run.count}, "2": {"poll": 3}})
    return result


class ReportTest(unittest.TestCase):
    """The whole harness with every run faked: what the report says ran."""

    def main(self, *argv, execute=fake_result, lsl=False):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "report.md")
            if lsl:
                os.mkdir(os.path.join(tmp, "bench"))
                Path(tmp, "bench", "gazerelay-lsl-bench").touch()
            argv = ["run_bench.py", "--build", tmp, "--out", out, *argv]
            with open(os.devnull, "w") as quiet, mock.patch.object(sys, "argv", argv), \
                    mock.patch.object(run_bench.Run, "execute", execute), \
                    mock.patch.object(run_bench, "keep_lsl_on_this_machine"), \
                    contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
                run_bench.main()
            with open(out) as f:
                return f.read()

    def test_headings_name_the_runs(self):
        cases = [
            ("quick, bridge after the relays", ["--quick"],
             ["## Paced: 2000 Hz, 4000 points", "## Saturation: 100000 points back to back",
              "| 200 Hz | bench |", "| 1000 Hz | pupil |", "| 1000 Hz | pupil transport |",
              "| gaze-engine | 2.00 | 2.00 | sendto 1.00, clock_nanosleep 1.00 |"]),
            ("long, relays alone", ["--long", "--rounds", "1", "--sections", "relays"],
             ["## Paced: 2000 Hz, 120000 points"]),
            ("the rates picked, each a row of the sweep", ["--rates", "60,flood", "--rounds", "1",
                                                           "--sections", "relays,threads"],
             ["## Paced: 60 Hz, 600 points", "## How the cost grows with the rate", "| 60 Hz | 10.00 | 10.00 | CPU |",
              "| flat out | 10.00 | 10.00 | lines/s |", "| 60 Hz | gazerelay | 1 (main) |"]),
        ]
        for name, argv, headings in cases:
            with self.subTest(name):
                report = self.main("--variants", "gazerelay,floor,direct", *argv)
                for heading in headings:
                    self.assertIn(heading, report)
                self.assertNotIn("Paced: 1000 Hz", report)
                self.assertEqual("Paced: 2000 Hz" in report, "--rates" not in argv)
                self.assertEqual("## Saturation" in report, "--long" not in argv)

    def test_a_goal_is_judged_against_the_a_a_band(self):
        # (median ratio, bound, A/A width, the bound is a floor, verdict)
        cases = [
            (1.00, 1.10, 0.05, False, "met"),
            (1.08, 1.10, 0.05, False, "met, by less than the A/A band"),
            (1.12, 1.10, 0.05, False, "not resolved (A/A ±5%)"),
            (1.30, 1.10, 0.05, False, "not met"),
            (1.30, 1.10, None, False, "not met"),
            (0.97, 1.00, 0.10, True, "not resolved (A/A ±10%)"),
            (0.85, 1.00, 0.10, True, "not met"),
            (1.12, 1.00, 0.10, True, "met"),
            (float("nan"), 1.10, 0.05, False, "not measured"),
        ]
        for median, bound, width, at_least, expected in cases:
            with self.subTest(median=median, bound=bound, width=width):
                self.assertEqual(run_bench.verdict(median, bound, width, at_least), expected)

    def test_pin_each_gives_each_role_a_cpu_of_its_own_and_the_harness_the_rest(self):
        with mock.patch.dict(run_bench.PINNED, clear=True), \
                mock.patch.object(os, "sched_setaffinity") as affinity:
            report = self.main("--cpus", "11-14", "--pin-each", "--rates", "60", "--rounds", "1",
                               "--variants", "gazerelay,floor", "--sections", "relays")
            self.assertIn("engine (or producer) 11, relay 12, client 13", report)
            affinity.assert_called_with(0, {14})
            self.assertEqual(run_bench.pinned("relay", ["gazerelay"]), ["taskset", "-c", "12", "gazerelay"])
        self.assertEqual(run_bench.pinned("relay", ["gazerelay"]), ["gazerelay"])
        for argv in (["--cpus", "0,1", "--pin-each"], ["--pin-each"]):
            with self.subTest(argv), mock.patch.object(os, "sched_setaffinity"), \
                    self.assertRaises(SystemExit):
                self.main(*argv)

    def test_the_a_a_band_is_how_far_a_median_of_the_rounds_moves(self):
        # (A/A ratios round by round, band)
        cases = [
            ("the same every round", [1.0] * 9, 0.0),
            ("one wild round of nine does not widen it", [1.0] * 8 + [1.5], 0.0),
            ("a median off 1 is the band", [1.1] * 5, 0.1),
            ("a wide spread: its notch", [0.8, 0.9, 1.0, 1.1, 1.2], 1.58 * 0.2 / 5 ** 0.5),
            ("more rounds of the same spread narrow it", [0.8, 0.9, 1.0, 1.1, 1.2] * 4,
             1.58 * 0.2 / 20 ** 0.5),
            ("one round: its distance from 1", [0.9], 0.1),
        ]
        for name, ratios, band in cases:
            with self.subTest(name):
                self.assertAlmostEqual(run_bench.aa_width(ratios), band)
        self.assertIsNone(run_bench.aa_width([]))

    def test_bridge_and_outlet_rows_carry_their_own_runs(self):
        # Each run's p50 names what ran; a row whose figure is another run's
        # (the rotation of the order, a bridge's floor taken for the bridge,
        # one recorder for another) shows here.
        labels = {}

        def labelled(run):
            if isinstance(run, run_bench.LslOutletRun):
                what = "outlet " + run.recorder_mode
            elif isinstance(run, run_bench.TransportRun):
                what = run.bridge + " transport"
            elif isinstance(run, run_bench.BridgeRun):
                what = run.bridge
            else:
                what = "bench %d" % run.rate
            result = fake_result(run)
            result["p50"] = float(labels.setdefault(what, 100 + 10 * len(labels)))
            return result

        report = self.main("--quick", "--rounds", "2", "--sections", "bridge,outlet", lsl=True,
                           execute=labelled)
        rows = {tuple(cell.strip() for cell in line.split("|")[1:3]): line.split("|")
                for line in report.splitlines() if line.startswith("| ")}
        for bridge in ("pupil", "oga", "lsl"):
            for name in (bridge, bridge + " transport"):
                with self.subTest(name):
                    self.assertEqual(float(rows[("1000 Hz", name)][5]), labels[name])
        for name, recorder in run_bench.OUTLET_RUNS:
            with self.subTest(name):
                what = "bench %d" % run_bench.PACED_RATE_HZ if recorder is None else "outlet " + recorder
                self.assertEqual(float(rows[(name, "4000")][4]), labels[what])

    def test_without_liblsl_nothing_is_labelled_lsl(self):
        report = self.main("--quick", "--sections", "bridge,outlet")
        self.assertIn("| 1000 Hz | oga transport |", report)
        self.assertNotIn("| 1000 Hz | lsl", report)
        self.assertNotIn("| --lsl-outlet", report)
        self.assertEqual(report.count("this build has no liblsl"), 2)

    def test_harness_fault_ends_without_a_report(self):
        def broken(run):
            raise run_bench.HarnessFault("the producer sent only 5 of %d points" % run.count)
        with self.assertRaises(SystemExit) as caught:
            self.main("--quick", "--sections", "relays", execute=broken)
        self.assertIn("harness fault", str(caught.exception))
        self.assertIn("sent only 5", str(caught.exception))


def own_network_namespace():
    """Moves this process (and so its children) to a network namespace of
    its own with loopback up; why not, when it cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        return "no network namespace: %s" % os.strerror(ctypes.get_errno())
    if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode != 0:
        return "no loopback in the new namespace"
    return None


@unittest.skipUnless(TOOL, "GAZERELAY_BENCH_TOOL names no gazerelay-bench")
class DirectProducerTest(unittest.TestCase):
    """The direct producer against the real floor relay."""

    @classmethod
    def setUpClass(cls):
        why = own_network_namespace()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gazerelay-harness-")
        self.endpoint = os.path.join(self.tmp, "engine.sock")
        self.times = os.path.join(self.tmp, "sent.bin")
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            run_bench.stop(p, signal.SIGKILL)
        subprocess.run(["rm", "-rf", self.tmp])

    def start(self, *argv, **kwargs):
        p = subprocess.Popen([TOOL, *argv], **kwargs)
        self.processes.append(p)
        return p

    def test_a_broken_link_is_reported_as_points_not_sent(self):
        count = 2_000_000  # 80 MB of frames: far more than the socket buffers hold
        producer = self.start("direct", self.endpoint, str(count), "0", self.times,
                              stderr=subprocess.PIPE, text=True)
        log = run_bench.StderrLog(producer.stderr)
        run_bench.wait_for_file(self.endpoint)
        relay = self.start("floor", self.endpoint)
        self.assertTrue(self.wait_listening(), "the floor never listened")
        # A client that never reads: the floor stalls, and so does the producer.
        client = socket.create_connection(("127.0.0.1", run_bench.PORT), timeout=30)
        client.setblocking(True)
        self.assertTrue(client.recv(1, socket.MSG_PEEK), "the stream never began")
        relay.kill()
        relay.wait()
        self.assertTrue(log.summary_seen.wait(60), "the producer never said what it sent")
        counts = run_bench.summary_counts("".join(log.lines))
        self.assertLess(counts["sent"], count)
        self.assertLessEqual(counts["sent"], counts["produced"])
        self.assertEqual(os.path.getsize(self.times), 8 * count)
        with self.assertRaises(run_bench.HarnessFault):
            run_bench.points_sent("".join(log.lines), count, count, "tool")
        client.close()

    def wait_listening(self):
        for _ in range(200):
            out = subprocess.run(["ss", "-Htln", "sport = :%d" % run_bench.PORT],
                                 capture_output=True, text=True).stdout
            if out.strip():
                return True
            threading.Event().wait(0.025)
        return False

    def test_whole_flat_out_run_through_the_harness(self):
        args = argparse.Namespace(tool=TOOL)
        result = run_bench.Run(args, "direct", 20_000, run_bench.PACED_RATE_HZ, True).execute()
        self.assertEqual((result["delivered"], result["lost"], result["reordered"]), (20_000, 0, 0))
        self.assertEqual((result["rate_hz"], result["count"]), (0, 20_000))


class HelpTest(unittest.TestCase):
    """`scripts/bench --help` says what it does and runs nothing: no build,
    no run, no report."""

    def test_help_runs_nothing(self):
        root = Path(__file__).resolve().parents[2]
        results = root / "bench" / "results"
        before = set(results.iterdir()) if results.exists() else set()
        with tempfile.TemporaryDirectory() as tmp:
            build = Path(tmp, "never-built")
            for flag in ("--help", "-h"):
                with self.subTest(flag):
                    env = dict(os.environ, GAZERELAY_BUILD_DIR=str(build))
                    done = subprocess.run([str(root / "scripts" / "bench"), "--quick", flag], env=env,
                                          capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    for option in ("--rates", "--cpus", "--baseline", "--sections", "--variants"):
                        self.assertIn(option, done.stdout)
                    self.assertFalse(build.exists(), "it configured a build")
        self.assertEqual(set(results.iterdir()) if results.exists() else set(), before, "it wrote a report")


if __name__ == "__main__":
    unittest.main()
