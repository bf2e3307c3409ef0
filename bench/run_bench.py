#!/usr/bin/env python3
"""End-to-end benchmark: gazerelay and its peers carrying the same numbered
gaze points from an engine over a local socket, through the relay, over TCP
loopback to a client that stamps each line on arrival. See docs/performance.md.

Every variant runs alone on port 3491, one after another, in an order that
rotates from round to round; figures are medians over the rounds and ratios
to the floor (our minimal blocking relay) measured in the same round."""
import argparse
import array
import datetime
import math
import os
import platform
import pty
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 3491
PACED_RATE_HZ = 2000
BRIDGE_RATES_HZ = (200, 1000)
# Writing a million send times takes milliseconds; a producer that has not
# said it is done this long after the client's last line is stuck.
PRODUCER_GRACE_S = 30.0


class HarnessFault(Exception):
    """A run whose figures would lie about the relay: the producer did not
    send everything, or its account of what it sent is missing or cut short."""


def summary_counts(summary):
    """The counts of a producer's closing line ("clients served 1, points
    produced 10, points sent 10, points dropped 0"), by their last word."""
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"(served|produced|sent|dropped) (\d+)", summary.replace(",", ""))}


def points_sent(summary, send_times, count, producer):
    """How many points the producer let go. `producer` is "tool" (our own:
    everything or the run is void), "engine" (its shedding is a figure of the
    run) or "peer" (counts of its own; the engine's summary only says it ran).
    Anything the producer did not hand over must never reach the report as
    points the relay lost."""
    counts = summary_counts(summary)
    if "sent" not in counts:
        raise HarnessFault("the producer ended without its summary (stopped before it was done?)")
    if send_times != count:
        raise HarnessFault("the send times hold %d of %d points (the file was cut short)" % (send_times, count))
    if producer == "peer":
        return count
    if producer == "tool" and counts["sent"] < count:
        raise HarnessFault("the producer sent only %d of %d points: its link broke before the end"
                           % (counts["sent"], count))
    if counts.get("produced", 0) < count:
        raise HarnessFault("the producer made only %d of %d points" % (counts.get("produced", 0), count))
    return counts["sent"]


class StderrLog:
    """A producer's standard error, read as it comes: the harness can wait
    for its summary while it still runs, and a chatty one never blocks."""

    def __init__(self, pipe):
        self.lines = []
        self.summary_seen = threading.Event()
        self.reader = threading.Thread(target=self.read, args=(pipe,), daemon=True)
        self.reader.start()

    def read(self, pipe):
        for line in pipe:
            self.lines.append(line)
            if "points sent " in line:
                self.summary_seen.set()

    def text(self):
        self.reader.join(10)
        return "".join(self.lines)


def port_busy():
    out = subprocess.run(["ss", "-Htan", "sport = :%d" % PORT], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.strip() and not l.startswith("TIME-WAIT")]


# With --pin-each: the CPU of each role (engine or producer, relay, client).
PINNED = {}


def pinned(role, cmd):
    """The command, pinned to its role's CPU of --pin-each (taskset execs it,
    so its pid is the program's own)."""
    return ["taskset", "-c", str(PINNED[role])] + cmd if role in PINNED else cmd


def drain_console(pipe, console_bytes):
    """Reads a console pipe to its end on a thread of its own, as a log
    collector would, counting its bytes."""
    def drain():
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                return
            console_bytes[0] += len(chunk)
    threading.Thread(target=drain, daemon=True).start()


def wait_port_free(limit=300.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        busy = port_busy()
        if not [l for l in busy if "LISTEN" in l or "ESTAB" in l]:
            return True
        time.sleep(0.2)
    sys.exit("bench: port %d stays in use by someone else:\n%s" % (PORT, "\n".join(port_busy())))


def cpu_ns(pid):
    """Run time of every thread of `pid` so far, in nanoseconds."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    except FileNotFoundError:
        return None
    return total


def thread_stats(pid):
    """{thread id: (run time ns, sleeps, preemptions)} of every thread of
    `pid`: a sleep is a voluntary context switch, so each one is a wake-up."""
    stats = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return stats
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                run_ns = int(f.read().split()[0])
            switches = {}
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if name.endswith("_ctxt_switches"):
                        switches[name.split("_")[0]] = int(value)
            stats[int(task)] = (run_ns, switches.get("voluntary", 0), switches.get("nonvoluntary", 0))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return stats


def per_thread_per_line(start, end, lines):
    """Each thread alive at both samples, in the order the process made
    them: (CPU µs, wake-ups, preemptions) per line between the samples."""
    if not lines:
        return []
    return [tuple((e - s) / lines * k for e, s, k in zip(end[tid], start[tid], (1e-3, 1, 1)))
            for tid in sorted(set(start) & set(end))]


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def wait_for_file(path, limit=5.0):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > end:
            sys.exit("bench: %s never appeared" % path)
        time.sleep(0.01)


def stop(proc, sig=signal.SIGTERM, limit=10.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stop_counting(proc, sig=signal.SIGTERM, limit=10.0):
    """As stop, and then the CPU time of every thread `proc` ever ran, in ns,
    from its rusage: a thread that ended before the sample still counts (the
    engine's source thread ends with its last point). None when it cannot tell."""
    if proc is None or proc.returncode is not None:
        return None
    proc.send_signal(sig)
    deadline = time.monotonic() + limit
    while True:
        try:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return int((usage.ru_utime + usage.ru_stime) * 1e9)
        if time.monotonic() > deadline:
            proc.kill()
            deadline = float("inf")
        time.sleep(0.01)


def per_line_us(cpu, lines):
    """CPU time between two samples in ns, in µs per line; nan when either is missing."""
    if None in cpu or not lines:
        return float("nan")
    return (cpu[1] - cpu[0]) / 1000.0 / lines


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


class Run:
    def __init__(self, args, variant, count, rate, flood):
        self.args, self.variant, self.count, self.rate, self.flood = args, variant, count, rate, flood

    def start_engine(self, tmp):
        endpoint = os.path.join(tmp, "engine.sock")
        if self.variant in DIRECT_FED:
            # The engine's side of the wire spoken by the bench's own producer.
            cmd = [self.args.tool, "direct", endpoint, str(self.count),
                   "0" if self.flood else str(self.rate), os.path.join(tmp, "sent.bin")]
        else:
            cmd = [self.args.engine, "--source", "bench", "--endpoint", endpoint,
                   "--count", str(self.count), "--file", os.path.join(tmp, "sent.bin")]
            cmd += ["--flood"] if self.flood else ["--rate", str(self.rate)]
            cmd += self.engine_extra_args(tmp)
        engine = subprocess.Popen(pinned("engine", cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_for_file(endpoint)
        return engine, endpoint

    def engine_extra_args(self, tmp):
        return []

    def producer_kind(self):
        return "tool" if self.variant in DIRECT_FED or self.variant == "socat" else "engine"

    def relay_started(self, relay, tmp):
        pass

    def execute(self):
        """Runs until a run is clean: another program on port 3491 (our relay
        could not bind, or our client reached someone else's) spoils it."""
        for attempt in range(4):
            result = self.execute_once()
            if result is not None:
                return result
            print("bench: %s run disturbed on port %d; again" % (self.variant, PORT), file=sys.stderr)
            time.sleep(2)
        sys.exit("bench: port %d never stayed free for a whole run" % PORT)

    def execute_once(self):
        wait_port_free()
        tmp = tempfile.mkdtemp(prefix="gazerelay-bench-")
        engine = producer = relay = feeder = None
        feeder_cpu = [None, None]
        log = None
        console_bytes = [0]
        env = dict(os.environ)
        client_cmd = [self.args.tool, "client", str(self.count), os.path.join(tmp, "recv.bin"), "3000"]
        try:
            if self.variant == "socat":
                path = os.path.join(tmp, "lines.sock")
                producer = subprocess.Popen(pinned("engine", [self.args.tool, "produce", path, str(self.count),
                                                              "0" if self.flood else str(self.rate),
                                                              os.path.join(tmp, "sent.bin")]),
                                            stderr=subprocess.PIPE, text=True)
                log = StderrLog(producer.stderr)
                wait_for_file(path)
                relay = subprocess.Popen(pinned("relay", ["socat", "TCP-LISTEN:%d,reuseaddr" % PORT, "UNIX-CONNECT:" + path]),
                                         stdout=subprocess.DEVNULL)
            else:
                engine, endpoint = self.start_engine(tmp)
                log = StderrLog(engine.stderr)
                env["GAZE_ENGINE_ENDPOINT"] = endpoint
                if self.variant.startswith("gazerelay"):
                    relay = self.start_relay(tmp, env, console_bytes)
                elif self.variant in ("floor", "direct"):
                    relay = subprocess.Popen(pinned("relay", [self.args.tool, "floor", endpoint]))
                elif self.variant == "floor-narrated":
                    relay = subprocess.Popen(pinned("relay", [self.args.tool, "floor", endpoint, "narrate"]),
                                             stdout=subprocess.PIPE)
                    drain_console(relay.stdout, console_bytes)
                elif self.variant == "asyncio":
                    relay = subprocess.Popen(pinned("relay", [sys.executable,
                                                              os.path.join(HERE, "relays", "asyncio_relay.py"),
                                                              endpoint]))
                elif self.variant == "zmq":
                    relay = subprocess.Popen(pinned("relay", [sys.executable,
                                                              os.path.join(HERE, "relays", "zmq_relay.py"),
                                                              endpoint]))
                    client_cmd = [sys.executable, os.path.join(HERE, "relays", "zmq_client.py")] + client_cmd[2:]
            self.relay_started(relay, tmp)
            client = subprocess.Popen(pinned("client", client_cmd), stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                      text=True)
            # What feeds the relay: gaze-engine, or our own producer.
            feeder = engine if engine is not None else producer
            cpu_start = cpu_end = rss = None
            threads_start = threads_end = {}
            disturbed = True
            for line in client.stdout:
                if line.strip() == "first":
                    self.window = [time.time(), None]
                    cpu_start = cpu_ns(relay.pid)
                    threads_start = thread_stats(relay.pid)
                    feeder_cpu[0] = cpu_ns(feeder.pid)
                elif line.strip() == "done":
                    self.window[1] = time.time()
                    cpu_end = cpu_ns(relay.pid)
                    threads_end = thread_stats(relay.pid)
                    rss = peak_rss_kib(relay.pid)
                    # Checked before the client lets go: some relays end with their client.
                    disturbed = relay.poll() is not None
                    client.stdin.write("\n")
                    client.stdin.close()
            client.wait(60)
        finally:
            # Our own producers stay up after their last point; they are done
            # once they have written the send times and said so. Stopped any
            # earlier, a producer leaves a file cut short.
            if log is not None and self.producer_kind() == "tool":
                log.summary_seen.wait(PRODUCER_GRACE_S)
            stop(relay, signal.SIGKILL if self.variant in ("gazerelay", "gazerelay-aa", "gazerelay-baseline")
                 else signal.SIGTERM)
            # From the first line to its end: what it does after the last
            # line (writing the send times, shutting down) is a few ms.
            feeder_cpu[1] = stop_counting(feeder)
            stop(engine)
            stop(producer)
            summary = log.text() if log is not None else ""
        # A second client of the engine means someone else's client reached our relay.
        if "clients served " in summary and "clients served 1," not in summary:
            disturbed = True
        if disturbed or cpu_end is None or not os.path.getsize(os.path.join(tmp, "recv.bin")):
            shutil.rmtree(tmp, ignore_errors=True)
            return None
        try:
            result = self.analyse(tmp, cpu_start, cpu_end, rss, summary)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        result["console_bytes"] = console_bytes[0]
        result["producer_cpu_us_per_line"] = per_line_us(feeder_cpu, result["delivered"])
        result["threads"] = per_thread_per_line(threads_start, threads_end, result["delivered"])
        result["thread_ids"] = sorted(set(threads_start) & set(threads_end))
        return result

    def start_relay(self, tmp, env, console_bytes):
        """The relay with its console on a pipe that we drain (as a log
        collector would), a file, or a terminal (a pty whose master we drain,
        as a terminal emulator does): every trace line costs its write."""
        console = CONSOLE.get(self.variant, "pipe")
        program = self.args.baseline_relay if self.variant == "gazerelay-baseline" else self.args.relay
        if console == "file":
            with open(os.path.join(tmp, "console.txt"), "wb") as out:
                return subprocess.Popen(pinned("relay", [program]), stdout=out, stdin=subprocess.DEVNULL, env=env)
        if console == "pty":
            master, slave = pty.openpty()
            relay = subprocess.Popen(pinned("relay", [program]), stdout=slave, stdin=subprocess.DEVNULL, env=env)
            os.close(slave)

            def drain_pty():
                while True:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:  # EIO once the relay has gone
                        chunk = b""
                    if not chunk:
                        os.close(master)
                        return
                    console_bytes[0] += len(chunk)
            threading.Thread(target=drain_pty, daemon=True).start()
            return relay
        relay = subprocess.Popen(pinned("relay", [program]), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        drain_console(relay.stdout, console_bytes)
        return relay

    def analyse(self, tmp, cpu_start, cpu_end, rss, summary):
        sent = array.array("Q")
        with open(os.path.join(tmp, "sent.bin"), "rb") as f:
            sent.frombytes(f.read())
        pairs = array.array("Q")
        with open(os.path.join(tmp, "recv.bin"), "rb") as f:
            pairs.frombytes(f.read())
        seqs, times = pairs[0::2], pairs[1::2]
        seen = set()
        reordered = 0
        highest = 0
        latencies = []
        for seq, at in zip(seqs, times):
            if seq < highest:
                reordered += 1
            highest = max(highest, seq)
            if 1 <= seq <= len(sent) and seq not in seen:
                seen.add(seq)
                latencies.append((at - sent[seq - 1]) / 1000.0)
        latencies.sort()
        delivered = len(seen)
        engine_sent = points_sent(summary, len(sent), self.count, self.producer_kind())
        span = (times[-1] - times[0]) / 1e9 if len(times) > 1 else float("nan")
        cpu = (cpu_end - cpu_start) / 1000.0 if cpu_start is not None and cpu_end is not None else float("nan")
        return {
            "rate_hz": 0 if self.flood else self.rate,
            "count": self.count,
            "delivered": delivered,
            "lines_per_s": (delivered - 1) / span if span and span > 0 else float("nan"),
            "shed_by_engine": self.count - engine_sent,
            "lost": engine_sent - delivered,
            "reordered": reordered,
            "p50": percentile(latencies, 0.50),
            "p99": percentile(latencies, 0.99),
            "p999": percentile(latencies, 0.999),
            "max": latencies[-1] if latencies else float("nan"),
            "cpu_us_per_line": cpu / delivered if delivered else float("nan"),
            "rss_mib": rss / 1024.0 if rss else float("nan"),
        }


class BridgeRun(Run):
    """gazerelay fed through a bridge: the bridge's bench peer -> gaze-engine
    --source NAME -> gazerelay -> the client. Its latency runs from the peer's
    send to the client's line. Each bridge says how its peer starts
    (peer_argv: it prints its address first, and "sent" once its send times
    are written), how the engine reads it (source_argv) and how its
    transport's bare reader does (floor_argv)."""

    def __init__(self, args, count, rate):
        super().__init__(args, "gazerelay", count, rate, False)
        self.peer = None

    def producer_kind(self):
        return "peer"

    def start_peer(self, tmp):
        self.peer = subprocess.Popen(self.peer_argv(tmp), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = self.peer.stdout.readline().split()
        if not said:
            raise HarnessFault("the %s peer ended before it said where it is" % self.bridge)
        return said[-1]

    def go(self):
        self.peer.stdin.write("go\n")
        self.peer.stdin.flush()

    def start_engine(self, tmp):
        address = self.start_peer(tmp)
        endpoint = os.path.join(tmp, "engine.sock")
        engine = subprocess.Popen([self.args.engine, "--endpoint", endpoint, "--screen", "100000x1080"]
                                  + self.source_argv(address),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_for_file(endpoint)

        def go():
            # As the bench source waits for the client's commit: the points
            # start half a second after the client is connected.
            while not [l for l in port_busy() if "ESTAB" in l]:
                time.sleep(0.05)
            time.sleep(0.5)
            self.go()
        threading.Thread(target=go, daemon=True).start()
        return engine, endpoint

    def analyse(self, tmp, *rest):
        # The send times are complete once the peer says so.
        while self.peer.stdout.readline().strip() not in ("sent", ""):
            pass
        return super().analyse(tmp, *rest)

    def execute_once(self):
        try:
            return super().execute_once()
        finally:
            if self.peer is not None:
                self.peer.stdin.close()
                stop(self.peer)


class PupilRun(BridgeRun):
    """The peer publishes like Pupil Capture (relays/pupil_publisher.py)."""
    bridge = "pupil"

    def peer_argv(self, tmp):
        return ["/usr/bin/python3", os.path.join(HERE, "relays", "pupil_publisher.py"), str(self.count),
                str(self.rate), os.path.join(tmp, "sent.bin")]

    def source_argv(self, port):
        return ["--source", "pupil", "--remote", "127.0.0.1:" + port]

    def floor_argv(self, port, tmp):
        return [self.args.transport_floor, "pupil", port, str(self.count), os.path.join(tmp, "recv.bin"), "3000"]


class OgaRun(BridgeRun):
    """The peer serves records like a tracker's Open Gaze API server
    (relays/oga_publisher.py), to one client."""
    bridge = "oga"

    def peer_argv(self, tmp):
        return ["/usr/bin/python3", os.path.join(HERE, "relays", "oga_publisher.py"), str(self.count),
                str(self.rate), os.path.join(tmp, "sent.bin")]

    def source_argv(self, port):
        return ["--source", "oga", "--remote", "127.0.0.1:" + port]

    def floor_argv(self, port, tmp):
        return [self.args.transport_floor, "oga", port, str(self.count), os.path.join(tmp, "recv.bin"), "3000"]


class LslRun(BridgeRun):
    """The peer is a tracker's app with an LSL outlet (gazerelay-lsl-bench
    outlet), its stream named after the run so that no stream of an earlier
    run is ever resolved."""
    bridge = "lsl"

    def peer_argv(self, tmp):
        self.stream = "bench-" + os.path.basename(tmp)
        return [self.args.lsl_tool, "outlet", self.stream, str(self.count), str(self.rate),
                os.path.join(tmp, "sent.bin")]

    def source_argv(self, _):
        return ["--source", "lsl", "--stream", self.stream]

    def floor_argv(self, _, tmp):
        return [self.args.lsl_tool, "inlet", self.stream, str(self.count), os.path.join(tmp, "recv.bin"), "3000"]


class TransportRun:
    """A bridge's transport floor: the bridge's peer read by a bare reader of
    its transport that only decodes each point with the bridge's own decoder
    (floor_argv); no engine, no relay. Its latency runs from the peer's send
    to the decoded point. Mixed in before the bridge's run."""

    def execute_once(self):
        tmp = tempfile.mkdtemp(prefix="gazerelay-bench-")
        self.peer = reader = None
        try:
            address = self.start_peer(tmp)
            reader = subprocess.Popen(self.floor_argv(address, tmp),
                                      stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
            cpu = [None, None]
            for line in reader.stdout:
                line = line.strip()
                if line == "subscribed":
                    # As for the bridge: the subscription settles before the first point.
                    time.sleep(0.5)
                    self.go()
                elif line == "first":
                    cpu[0] = cpu_ns(reader.pid)
                elif line == "done":
                    cpu[1] = cpu_ns(reader.pid)
                    reader.stdin.write("\n")
                    reader.stdin.close()
            reader.wait(60)
            # The peer's account is its "sent", after the last of its points.
            result = self.analyse(tmp, cpu[0], cpu[1], None, "points sent %d" % self.count)
            result["producer_cpu_us_per_line"] = float("nan")
            result["console_bytes"] = 0
            return result
        finally:
            stop(reader)
            if self.peer is not None:
                self.peer.stdin.close()
                stop(self.peer)
            shutil.rmtree(tmp, ignore_errors=True)


class PupilTransportRun(TransportRun, PupilRun):
    pass


class OgaTransportRun(TransportRun, OgaRun):
    pass


class LslTransportRun(TransportRun, LslRun):
    pass


class RelaySyscallRun(Run):
    """A paced run with the relay traced (strace -f attached once it is up,
    before the client connects): its system calls per line, thread by thread."""

    def relay_started(self, relay, tmp):
        self.trace = os.path.join(tmp, "relay-trace.txt")
        self.tracer = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-o", self.trace, "-p", str(relay.pid)],
                                       stderr=subprocess.DEVNULL)
        wait_for_file(self.trace)
        time.sleep(0.3)  # until every thread is attached

    def analyse(self, tmp, *rest):
        result = super().analyse(tmp, *rest)
        self.tracer.wait(30)
        # Only the calls between the client's first line and its last: the
        # relay's start and its client's connection are not a line's cost.
        result["calls"] = syscalls_per_thread(self.trace, self.window)
        return result


class SyscallRun(Run):
    """A paced run with the producer traced (strace -f attached to it once it
    is up, before its first point): its system calls per point, thread by
    thread. The floor relay carries the points; what the trace costs the
    producer does not matter here, only what it calls."""

    def start_engine(self, tmp):
        engine, endpoint = super().start_engine(tmp)
        self.trace = os.path.join(tmp, "trace.txt")
        self.tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", self.trace, "-p", str(engine.pid)],
                                       stderr=subprocess.DEVNULL)
        wait_for_file(self.trace)
        return engine, endpoint

    def analyse(self, tmp, *rest):
        result = super().analyse(tmp, *rest)
        # The tracer ends with its tracee, which the run has stopped by now.
        self.tracer.wait(30)
        result["calls"] = syscalls_per_thread(self.trace)
        return result


def syscalls_per_thread(trace, window=None):
    """{thread id: {call: count}} from `strace -f` output (with -ttt when a
    window of wall-clock times is given: only the calls begun inside it); a
    call that blocked counts once, at its start."""
    calls = {}
    with open(trace) as f:
        for line in f:
            m = re.match(r"(\d+) +(?:(\d+\.\d+) +)?(\w+)\(", line)
            if m and (window is None or (m.group(2) and window[0] <= float(m.group(2)) <= window[1])):
                per_thread = calls.setdefault(m.group(1), {})
                per_thread[m.group(3)] = per_thread.get(m.group(3), 0) + 1
    return calls


def syscall_table(results):
    """Per producer: system calls per point of the whole process and of its
    busiest thread (the one that sends the points), by call."""
    lines = ["| producer | calls/point, process | busiest thread | its calls/point, by call |",
             "|---|---|---|---|"]
    for name, result in results.items():
        calls, count = result["calls"], result["count"]
        total = sum(sum(c.values()) for c in calls.values())
        busiest = max(calls.values(), key=lambda c: sum(c.values())) if calls else {}
        by_call = ", ".join("%s %.2f" % (call, n / count)
                            for call, n in sorted(busiest.items(), key=lambda kv: -kv[1]) if n / count >= 0.01)
        lines.append("| %s | %.2f | %.2f | %s |" % (name, total / count, sum(busiest.values()) / count, by_call))
    return "\n".join(lines)


def threads_syscall_table(results):
    """Per traced engine: system calls per point of the whole process and of
    each thread that makes at least a call every other point, busiest first."""
    lines = ["| engine | calls/point, process | each busy thread: calls/point, by call |", "|---|---|---|"]
    for name, result in results.items():
        calls, count = result["calls"], result["count"]
        total = sum(sum(c.values()) for c in calls.values())
        busy = sorted((c for c in calls.values() if sum(c.values()) / count >= 0.5), key=lambda c: -sum(c.values()))
        cells = ["%.2f (%s)" % (sum(c.values()) / count,
                                ", ".join("%s %.2f" % (call, n / count)
                                          for call, n in sorted(c.items(), key=lambda kv: -kv[1]) if n / count >= 0.01))
                 for c in busy]
        lines.append("| %s | %.2f | %s |" % (name, total / count, "; ".join(cells)))
    return "\n".join(lines)


# The producers whose system calls per point the report gives: the report's
# name and the variant whose producer it is (the floor relay carries the points).
SYSCALL_PRODUCERS = (("gaze-engine", "floor"), ("direct", "direct"))
SYSCALL_POINTS = 4000
BRIDGE_SYSCALL_RATE_HZ = 1000


# Each bridge's run and the run of its transport's bare reader.
BRIDGES = {"pupil": (PupilRun, PupilTransportRun), "oga": (OgaRun, OgaTransportRun),
           "lsl": (LslRun, LslTransportRun)}
# What needs liblsl, which a build may lack: then these are not run, and the
# report says so instead of giving rows.
NEEDS_LSL = ("lsl",)


class LslOutletRun(Run):
    """gazerelay fed by the bench source of an engine that also publishes its
    gaze with --lsl-outlet, read by a recorder that pulls every sample
    ("fast"), one every 10 ms ("slow"), or none at all ("stalled": stopped
    with SIGSTOP once its stream is open, so that its socket fills), or by
    no recorder ("none")."""

    def __init__(self, args, count, rate, recorder):
        super().__init__(args, "gazerelay", count, rate, False)
        self.recorder_mode, self.recorder = recorder, None

    def engine_extra_args(self, tmp):
        self.stream = "bench-" + os.path.basename(tmp)
        return ["--lsl-outlet", self.stream]

    def start_engine(self, tmp):
        engine, endpoint = super().start_engine(tmp)
        if self.recorder_mode != "none":
            mode = "fast" if self.recorder_mode == "stalled" else self.recorder_mode
            self.recorder = subprocess.Popen([self.args.lsl_tool, "recorder", self.stream, mode],
                                             stdout=subprocess.PIPE, text=True)
            if self.recorder.stdout.readline().strip() != "recording":
                raise HarnessFault("the %s recorder never opened the engine's stream" % self.recorder_mode)
            if self.recorder_mode == "stalled":
                self.recorder.send_signal(signal.SIGSTOP)
        return engine, endpoint

    def execute_once(self):
        try:
            return super().execute_once()
        finally:
            if self.recorder is not None:
                self.recorder.send_signal(signal.SIGCONT)
                stop(self.recorder, signal.SIGKILL)
                self.recorder = None


# The outlet's runs: the table's label and the recorder (None: no --lsl-outlet).
OUTLET_RUNS = (("without --lsl-outlet", None), ("--lsl-outlet, no recorder", "none"),
               ("--lsl-outlet, fast recorder", "fast"), ("--lsl-outlet, slow recorder", "slow"),
               ("--lsl-outlet, stalled recorder", "stalled"))


def outlet_table(results):
    """The engine's gaze path with and without its LSL outlet, each run over
    the run without it in the same round."""
    bare = results[OUTLET_RUNS[0][0]]
    lines = ["| engine | delivered | lost | p50 µs | p99 µs | p999 µs | p50 added µs | p99 added µs | "
             "p50 ×without | p99 ×without | engine CPU µs/line |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, _ in OUTLET_RUNS:
        runs = results[name]
        if not runs:
            continue
        med = lambda k: statistics.median(r.get(k, float("nan")) for r in runs)
        added = lambda k: statistics.median(r[k] - b[k] for r, b in zip(runs, bare))
        ratio = lambda k: statistics.median(r[k] / b[k] for r, b in zip(runs, bare))
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt(min(r["delivered"] for r in runs)), fmt(max(r["lost"] for r in runs)), fmt(med("p50")),
            fmt(med("p99")), fmt(med("p999")), fmt(added("p50")), fmt(added("p99")), fmt(ratio("p50"), 2),
            fmt(ratio("p99"), 2), fmt(med("producer_cpu_us_per_line"), 1)))
    return "\n".join(lines)


def bridge_table(results, rates, rounds):
    """Each bridge beside the bench source and its transport's floor, at each
    rate: medians and ratios, round by round."""
    lines = ["| rate | source | delivered | lost | p50 µs | p99 µs | p999 µs | p50 ×bench | p99 ×bench | "
             "p50 added µs | p99 added µs | p50 ×transport | p99 ×transport | p50 ×(transport + bench) | "
             "p99 ×(transport + bench) | engine CPU µs/line |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for rate in rates:
        bench = results[rate]["bench"]
        for name, runs in results[rate].items():
            floor = results[rate].get(name + " transport")
            med = lambda k: statistics.median(r[k] for r in runs)
            ratio = lambda k, base=bench: statistics.median(r[k] / b[k] for r, b in zip(runs, base))
            added = lambda k: statistics.median(r[k] - b[k] for r, b in zip(runs, bench))
            # The chain's floor: the transport's hop plus the engine-to-client hop
            # the bench source measures; what is left over is the bridge's own.
            chain = lambda k: (fmt(statistics.median(r[k] / (f[k] + b[k]) for r, f, b in zip(runs, floor, bench)), 2)
                               if floor else "")
            lines.append("| %d Hz | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                rate, name, fmt(min(r["delivered"] for r in runs)), fmt(max(r["lost"] for r in runs)),
                fmt(med("p50")), fmt(med("p99")), fmt(med("p999")), fmt(ratio("p50"), 2),
                fmt(ratio("p99"), 2), fmt(added("p50")), fmt(added("p99")),
                fmt(ratio("p50", floor), 2) if floor else "",
                fmt(ratio("p99", floor), 2) if floor else "", chain("p50"), chain("p99"),
                fmt(statistics.median(r.get("producer_cpu_us_per_line", float("nan")) for r in runs), 1)))
    return "\n".join(lines)


VARIANTS = ["gazerelay", "gazerelay-aa", "gazerelay-baseline", "floor", "floor-narrated", "direct", "gazerelay-direct",
            "gazerelay-file", "gazerelay-pty", "socat", "asyncio", "zmq"]
# Fed by `gazerelay-bench direct` instead of gaze-engine: "direct" is the floor
# relay so fed, the floor without the engine's own path.
DIRECT_FED = ("direct", "gazerelay-direct")
# gazerelay's console in each of its variants; the others have a pipe.
CONSOLE = {"gazerelay-file": "file", "gazerelay-pty": "pty"}
# What runs at every rate of the sweep (the console's cost varies with it);
# the peers run at PEER_RATES_HZ alone, where the earlier reports compared them.
SWEPT = ("gazerelay", "gazerelay-aa", "gazerelay-baseline", "floor", "floor-narrated", "direct", "gazerelay-file",
         "gazerelay-pty")
PEER_RATES_HZ = (PACED_RATE_HZ, 0)
DEFAULT_RATES = "60,500,2000,10000,flood"
# A result's key as the sweep table names the figure.
FIGURE_NAMES = {"cpu_us_per_line": "CPU", "lines_per_s": "lines/s"}
# The goal at each rate, as (figure, bound); flat out the bound is a floor.
PACED_TARGETS = (("cpu_us_per_line", 1.10), ("p50", 1.10), ("p99", 1.25))
FLOOD_TARGETS = (("lines_per_s", 1.0),)
# The relay's threads are traced at each paced rate chosen up to this one,
# a few seconds each: strace stops a thread at every call.
THREAD_TRACE_SECONDS = 5
THREAD_TRACE_MAX_HZ = 2000


def fmt(v, digits=1):
    if isinstance(v, float):
        return "n/a" if v != v else ("%.*f" % (digits, v))
    return str(v)


def table(results, mode, rounds):
    floor = results["floor"]
    direct = results.get("direct")
    lines = []
    if mode == "paced":
        head = ["variant", "lines/s", "lost", "reordered", "p50 µs", "p99 µs", "p999 µs", "max µs",
                "CPU µs/line", "producer CPU µs/line", "peak RSS MiB", "p50 ×floor", "p99 ×floor",
                "p999 ×floor", "CPU ×floor"]
        if direct:
            head += ["p50 ×direct", "p99 ×direct"]
    else:
        head = ["variant", "lines/s", "shed by engine", "lost in relay", "reordered",
                "CPU µs/line", "producer CPU µs/line", "peak RSS MiB", "lines/s ×floor"]
        if direct:
            head += ["lines/s ×direct"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for v in VARIANTS:
        if v not in results:
            continue
        runs = results[v]
        med = lambda k: statistics.median(r.get(k, float("nan")) for r in runs)
        worst = lambda k: max(r[k] for r in runs)
        ratio = lambda k, base=floor: statistics.median(r[k] / f[k] for r, f in zip(runs, base))
        if mode == "paced":
            row = [v, fmt(med("lines_per_s"), 0), fmt(worst("lost")), fmt(worst("reordered")),
                   fmt(med("p50")), fmt(med("p99")), fmt(med("p999")), fmt(med("max")),
                   fmt(med("cpu_us_per_line"), 2), fmt(med("producer_cpu_us_per_line"), 2),
                   fmt(med("rss_mib"), 2), fmt(ratio("p50"), 2),
                   fmt(ratio("p99"), 2), fmt(ratio("p999"), 2), fmt(ratio("cpu_us_per_line"), 2)]
            if direct:
                row += [fmt(ratio("p50", direct), 2), fmt(ratio("p99", direct), 2)]
        else:
            row = [v, fmt(med("lines_per_s"), 0), fmt(worst("shed_by_engine")), fmt(worst("lost")),
                   fmt(worst("reordered")), fmt(med("cpu_us_per_line"), 2),
                   fmt(med("producer_cpu_us_per_line"), 2), fmt(med("rss_mib"), 2),
                   fmt(ratio("lines_per_s"), 2)]
            if direct:
                row += [fmt(ratio("lines_per_s", direct), 2)]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    keys = ["p50", "p99", "p999", "cpu_us_per_line"] if mode == "paced" else ["lines_per_s", "cpu_us_per_line"]
    lines.append("Ratio to the floor, round by round (" + ", ".join(keys) + "):")
    lines.append("")
    lines.append("| variant | " + " | ".join("round %d" % (i + 1) for i in range(rounds)) + " |")
    lines.append("|---|" + "---|" * rounds)
    for v in VARIANTS:
        if v not in results or v == "floor":
            continue
        cells = []
        for r, f in zip(results[v], floor):
            cells.append(" / ".join(fmt(r[k] / f[k], 2) for k in keys))
        lines.append("| %s | %s |" % (v, " | ".join(cells)))
    return "\n".join(lines)


def round_ratios(runs, base, key):
    return [r[key] / b[key] for r, b in zip(runs, base)]


def spread(ratios):
    """Median and range of per-round ratios, as "1.02 (0.97-1.08)"."""
    if not ratios:
        return "n/a"
    return "%s (%s-%s)" % (fmt(statistics.median(ratios), 2), fmt(min(ratios), 2), fmt(max(ratios), 2))


def aa_width(ratios):
    """How far a median over these rounds moves for a figure that did not
    change: the A/A median's own distance from 1, or the notch of the A/A
    ratios (1.58 x interquartile range / sqrt(rounds), the half-width of a
    box plot's interval of about 95% for a median), whichever is wider. The
    rounds' range would not do: it only widens with every round added, so
    more rounds could never resolve a figure."""
    if not ratios:
        return None
    off_centre = abs(statistics.median(ratios) - 1.0)
    if len(ratios) < 2:
        return off_centre
    q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return max(off_centre, 1.58 * (q3 - q1) / math.sqrt(len(ratios)))


def verdict(median, bound, width, at_least):
    """Whether a median ratio meets its bound, read against the A/A band: a
    miss or a pass by less than the band is one the machine cannot resolve."""
    if median != median:
        return "not measured"
    if width is None:
        return "met" if (median >= bound if at_least else median <= bound) else "not met"
    margin = (median - bound) / bound * (1 if at_least else -1)
    if margin >= width:
        return "met"
    if margin >= 0:
        return "met, by less than the A/A band"
    if -margin <= width:
        return "not resolved (A/A ±%d%%)" % round(width * 100)
    return "not met"


def sweep_table(results, rates):
    """One row per rate: the floor's and gazerelay's cost, gazerelay over the
    floor round by round, and beside each ratio the A/A band (gazerelay-aa
    over gazerelay in the same rounds), then each goal's verdict."""
    lines = ["| rate | floor CPU µs/line | gazerelay CPU µs/line | figure | ×floor median (rounds) | "
             "A/A median (rounds) | goal | verdict |", "|---|---|---|---|---|---|---|---|"]
    for rate in rates:
        res = results[rate]
        if not res.get("gazerelay") or not res.get("floor"):
            continue
        relay, floor, aa = res["gazerelay"], res["floor"], res.get("gazerelay-aa") or []
        med_cpu = lambda runs: fmt(statistics.median(r["cpu_us_per_line"] for r in runs), 2)
        lost = max(r["lost"] for v in res.values() for r in v)
        first = True
        for key, bound in (FLOOD_TARGETS if rate == 0 else PACED_TARGETS):
            at_least = rate == 0
            ratios = round_ratios(relay, floor, key)
            aa_ratios = round_ratios(aa, relay, key)
            name = FIGURE_NAMES.get(key, key)
            label = ("flat out" if rate == 0 else "%d Hz" % rate) + ("" if lost == 0 else ", %d lost" % lost)
            lines.append("| %s | %s | %s | %s | %s | %s | %s %.2f | %s |" % (
                label if first else "", med_cpu(floor) if first else "", med_cpu(relay) if first else "",
                name, spread(ratios), spread(aa_ratios), ">=" if at_least else "<=", bound,
                verdict(statistics.median(ratios), bound, aa_width(aa_ratios), at_least)))
            first = False
        if rate == 0:
            ratios = round_ratios(relay, floor, "cpu_us_per_line")
            lines.append("| | | | CPU | %s | %s | | |" % (
                spread(ratios), spread(round_ratios(aa, relay, "cpu_us_per_line"))))
        if res.get("floor-narrated"):
            # Against the least a relay that narrates every event can do.
            for key in ("cpu_us_per_line", "p50"):
                lines.append("| | | | %s ×narrated floor | %s | | | |" % (
                    FIGURE_NAMES.get(key, key),
                    spread(round_ratios(relay, res["floor-narrated"], key))))
    return "\n".join(lines)


def threads_table(results, traced, rates):
    """Per rate and variant (the relay, its baseline, the floor): each
    thread's CPU, wake-ups and preemptions per line (medians over the sweep's
    rounds, threads in the order the process made them), and its system
    calls per line from the traced run."""
    lines = ["| rate | variant | thread | CPU µs/line | wake-ups/line | preemptions/line | system calls/line, by call |",
             "|---|---|---|---|---|---|---|"]
    for rate in rates:
        for variant in ("gazerelay", "gazerelay-baseline", "floor", "floor-narrated"):
            if variant not in results.get(rate, {}):
                continue
            runs = [r for r in results[rate][variant] if r.get("threads")]
            calls = traced.get((rate, variant))
            width = max([len(r["threads"]) for r in runs] + [len(calls["calls"]) if calls else 0])
            # The threads the samples saw, also those that made no call.
            ids = (calls.get("thread_ids") or sorted(int(tid) for tid in calls["calls"])) if calls else []
            traced_threads = [calls["calls"].get(str(tid), {}) for tid in ids]
            for i in range(width):
                samples = [r["threads"][i] for r in runs if len(r["threads"]) > i]
                cells = [fmt(statistics.median(s[k] for s in samples), 2 if k == 0 else 3) if samples else "n/a"
                         for k in range(3)]
                by_call = "n/a"
                if i < len(traced_threads):
                    n = calls["delivered"]
                    per = traced_threads[i]
                    by_call = "%.2f: " % (sum(per.values()) / n) + ", ".join(
                        "%s %.2f" % (c, k / n) for c, k in sorted(per.items(), key=lambda kv: -kv[1]) if k / n >= 0.01)
                lines.append("| %s | %s | %d%s | %s | %s |" % (
                    "%d Hz" % rate, variant, i + 1, " (main)" if i == 0 else "", " | ".join(cells), by_call))
    return "\n".join(lines)


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d CPUs, Linux %s" % (cpu, os.cpu_count() or 0, platform.release())


def keep_lsl_on_this_machine():
    """liblsl announces and resolves streams by multicast on every interface;
    this tells it, in every program the harness starts, to look only here,
    and to log only its errors, which would otherwise bury the harness's own
    progress under a dozen lines a run."""
    config = os.path.join(tempfile.mkdtemp(prefix="gazerelay-bench-lsl-"), "lsl_api.cfg")
    with open(config, "w") as f:
        f.write("[ports]\nIPv6 = disable\n[multicast]\nResolveScope = machine\n[lab]\nKnownPeers = {127.0.0.1}\n"
                "[log]\nlevel = -2\n")
    os.environ["LSLAPICFG"] = config


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build tree with the benchmark targets (scripts/bench "
                                                         "passes it)")
    parser.add_argument("--quick", action="store_true", help="a smoke: 2 s a rate, 100,000 points flat out, 1 round")
    parser.add_argument("--rounds", type=int, help="rounds (default 3, 1 with --quick)")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="comma-separated, of: %s (default all; the floor always runs)" % ", ".join(VARIANTS))
    parser.add_argument("--out", help="also write the report here")
    parser.add_argument("--sections", default="relays,threads,bridge,outlet,syscalls",
                        help="relays (the rate sweep, against the peers), threads (the relay's, its baseline's and the "
                             "floor's threads at the paced rates up to 2000 Hz: CPU and wake-ups from the sweep, "
                             "system calls from a run under strace), bridge (the bridges against the bench source "
                             "and their transports), outlet (the engine's gaze path with and without "
                             "--lsl-outlet and its recorders), syscalls (the producers' system calls per "
                             "point, under strace): any of them, comma-separated")
    parser.add_argument("--long", action="store_true",
                        help="the tail: 60 s at 2 kHz per variant and round, no flat-out runs")
    parser.add_argument("--rates", default=None,
                        help="the sweep's rates in Hz and 'flood' for flat out, comma-separated (default %s; "
                             "%d alone with --long); the peers (socat, asyncio, zmq) run at %d Hz and flat out only, "
                             "the other variants at each" % (DEFAULT_RATES, PACED_RATE_HZ,
                                                                                   PACED_RATE_HZ))
    parser.add_argument("--modes", help="paced, flood or both (comma-separated): keeps only those of --rates")
    parser.add_argument("--paced-seconds", type=int, help="seconds at each paced rate per variant and round")
    parser.add_argument("--cpus", help="pin the harness and every process it starts to these CPUs, e.g. 0,1")
    parser.add_argument("--pin-each", action="store_true",
                        help="with --cpus of at least 4 CPUs: the engine (or producer), the relay and the "
                             "client each on a CPU of its own, the first three, and the harness on the rest: "
                             "the same placement in every run (flat out, the relay's threads then share one CPU)")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="also run gazerelay-baseline: the relay of another build tree (say, main "
                             "before a change), fed by this tree's engine, console on a pipe")
    args = parser.parse_args()
    if args.cpus:
        # Children inherit the mask: engine, relay, client and peers alike.
        cpus = set()
        for part in args.cpus.split(","):
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
        if args.pin_each:
            if len(cpus) < 4:
                parser.error("--pin-each needs --cpus with at least 4 CPUs")
            ordered = sorted(cpus)
            PINNED.update(zip(("engine", "relay", "client"), ordered))
            cpus = set(ordered[3:])
        os.sched_setaffinity(0, cpus)
    elif args.pin_each:
        parser.error("--pin-each needs --cpus")
    args.engine = os.path.join(args.build, "engine", "service", "gaze-engine")
    args.relay = os.path.join(args.build, "app", "gazerelay")
    args.tool = os.path.join(args.build, "bench", "gazerelay-bench")
    args.transport_floor = os.path.join(args.build, "bench", "gazerelay-transport-floor")
    args.lsl_tool = os.path.join(args.build, "bench", "gazerelay-lsl-bench")
    args.have_lsl = os.path.exists(args.lsl_tool)
    if args.have_lsl:
        keep_lsl_on_this_machine()
    args.baseline_relay = os.path.join(args.baseline, "app", "gazerelay") if args.baseline else None
    rounds = args.rounds or (1 if args.quick else 3)
    paced_seconds = args.paced_seconds or (60 if args.long else 2 if args.quick else 10)
    flood_count = 100_000 if args.quick else 1_000_000
    # 0 is flat out, here and in every result's rate_hz.
    rates = [0 if x == "flood" else int(x) for x in
             (args.rates or (str(PACED_RATE_HZ) if args.long else DEFAULT_RATES)).split(",")]
    if args.modes:
        modes = args.modes.split(",")
        rates = [x for x in rates if ("flood" if x == 0 else "paced") in modes]
    chosen = [v for v in VARIANTS if v in args.variants.split(",") and v != "gazerelay-baseline"]
    if args.baseline:
        chosen.insert(1, "gazerelay-baseline")
    if "floor" not in chosen:
        chosen.insert(0, "floor")

    sections = args.sections.split(",")
    results = {rate: {v: [] for v in chosen if v in SWEPT or rate in PEER_RATES_HZ} for rate in rates}
    bridge_seconds = 2 if args.quick else 10
    bridge_names = ["bench"] + [n for b in BRIDGES if args.have_lsl or b not in NEEDS_LSL
                                for n in (b, b + " transport")]
    outlet = {name: [] for name, _ in OUTLET_RUNS}
    bridge = {rate: {n: [] for n in bridge_names} for rate in BRIDGE_RATES_HZ}
    try:
        for r in range(rounds if "relays" in sections else 0):
            order = chosen[r % len(chosen):] + chosen[:r % len(chosen)]
            for rate in rates:
                for v in (v for v in order if v in results[rate]):
                    run = Run(args, v, rate * paced_seconds if rate else flood_count, rate or PACED_RATE_HZ,
                              rate == 0)
                    results[rate][v].append(logged(run.execute(), "round %d %s %s" % (
                        r + 1, "%d Hz" % rate if rate else "flat out", v)))
        thread_traces = {}
        for rate in (x for x in rates if 0 < x <= THREAD_TRACE_MAX_HZ and "threads" in sections):
            for v in (v for v in ("gazerelay", "gazerelay-baseline", "floor", "floor-narrated") if v in chosen):
                run = RelaySyscallRun(args, v, rate * THREAD_TRACE_SECONDS, rate, False)
                thread_traces[(rate, v)] = logged(run.execute(), "system calls of %s at %d Hz" % (v, rate))

        for r in range(rounds if "bridge" in sections else 0):
            for rate in BRIDGE_RATES_HZ:
                for name in bridge_names[r % len(bridge_names):] + bridge_names[:r % len(bridge_names)]:
                    count = rate * bridge_seconds
                    if name == "bench":
                        run = Run(args, "gazerelay", count, rate, False)
                    else:
                        bridge_run, floor_run = BRIDGES[name.split()[0]]
                        run = (floor_run if name.endswith(" transport") else bridge_run)(args, count, rate)
                    bridge[rate][name].append(
                        logged(run.execute(), "round %d bridge %d Hz %s" % (r + 1, rate, name)))
        for r in range(rounds if "outlet" in sections and args.have_lsl else 0):
            runs = OUTLET_RUNS[r % len(OUTLET_RUNS):] + OUTLET_RUNS[:r % len(OUTLET_RUNS)]
            for name, recorder in runs:
                count = PACED_RATE_HZ * bridge_seconds
                run = (Run(args, "gazerelay", count, PACED_RATE_HZ, False) if recorder is None
                       else LslOutletRun(args, count, PACED_RATE_HZ, recorder))
                outlet[name].append(logged(run.execute(), "round %d outlet %s" % (r + 1, name)))
        # One paced run per producer: the counts hardly vary, so no rounds.
        syscalls = {}
        for name, variant in (SYSCALL_PRODUCERS if "syscalls" in sections else ()):
            syscalls[name] = logged(SyscallRun(args, variant, SYSCALL_POINTS, PACED_RATE_HZ, False).execute(),
                                    "system calls of %s" % name)
        # The bridges' engines, traced as the producers are: where a point's
        # calls go between its peer and the relay.
        bridge_syscalls = {}
        for name in (bridge_names if "syscalls" in sections and "bridge" in sections else ()):
            if name in BRIDGES:
                traced = type("Traced", (SyscallRun, BRIDGES[name][0]), {})
                bridge_syscalls["gaze-engine --source " + name] = logged(
                    traced(args, SYSCALL_POINTS, BRIDGE_SYSCALL_RATE_HZ).execute(), "system calls of the %s bridge" % name)
    except HarnessFault as fault:
        sys.exit("bench: harness fault, no report: %s" % fault)

    text = report_text(args, rounds, sections, results, bridge, bridge_seconds, syscalls, outlet, bridge_syscalls,
                       thread_traces)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


def logged(result, what):
    print("bench: %s: %s" % (what, ", ".join("%s=%s" % (k, fmt(x, 1)) for k, x in result.items())),
          file=sys.stderr)
    return result


def runs_heading(runs_by_variant):
    """What the runs of a table were, read from the runs themselves, so that
    a heading can only name what was measured."""
    runs = [r for rs in runs_by_variant.values() for r in rs]
    rates = sorted({r["rate_hz"] for r in runs})
    counts = sorted({r["count"] for r in runs})
    points = " or ".join(str(c) for c in counts) + " points"
    if rates == [0]:
        return "Saturation: %s back to back" % points
    return "Paced: %s Hz, %s" % (" or ".join(str(x) for x in rates), points)


def report_text(args, rounds, sections, results, bridge, bridge_seconds, syscalls=None, outlet=None,
                bridge_syscalls=None, thread_traces=None):
    report = []
    report.append("# gazerelay end-to-end benchmark, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    report.append("")
    report.append("Machine: %s. Rounds: %d; variant order rotated every round." % (machine(), rounds))
    report.append("gazerelay's console: a pipe drained by the harness; gazerelay-file: a file; "
                  "gazerelay-pty: a terminal (a pty whose master the harness drains).")
    report.append("direct: the floor fed by `gazerelay-bench direct` (the engine's frames written "
                  "from the pacing thread, no gaze-engine); gazerelay-direct: gazerelay so fed.")
    report.append("floor-narrated: the floor that also writes the relay's trace line for each point to "
                  "its console (a pipe drained by the harness), one write after the client's line: "
                  "the least a relay that narrates every event can do.")
    if args.baseline:
        report.append("gazerelay-baseline: the relay of %s, fed by the same engine, console on a pipe."
                      % args.baseline)
    report.append("CPUs: %s." % (("pinned to " + args.cpus) if args.cpus else "all, unpinned"))
    if PINNED:
        report.append("Each on a CPU of its own: engine (or producer) %(engine)d, relay %(relay)d, client "
                      "%(client)d; the harness and its console readers on the rest." % PINNED)
    report.append("Load average at the end: %s." % " ".join("%.2f" % x for x in os.getloadavg()))
    report.append("")
    if "relays" in sections:
        rates = list(results)
        if "gazerelay" in args.variants.split(","):
            report.append("## How the cost grows with the rate")
            report.append("")
            report.append("gazerelay over the floor, round by round (median and range); the A/A column is "
                          "gazerelay-aa (the same relay run again as a variant of its own) over gazerelay in "
                          "the same rounds: how far this machine moves a figure that did not change. A goal met "
                          "or missed by less than that band is one the machine cannot resolve.")
            report.append("")
            report.append(sweep_table(results, rates))
            report.append("")
        for rate in rates:
            if not any(results[rate].values()):
                continue
            report.append("## " + runs_heading(results[rate]))
            report.append("")
            report.append(table(results[rate], "flood" if rate == 0 else "paced", rounds))
            report.append("")
    if thread_traces:
        report.append("## The threads, per line (wake-ups are voluntary context switches)")
        report.append("")
        report.append("CPU, wake-ups and preemptions: medians over the sweep's rounds. System calls: one run "
                      "of %d s under strace -f, counted from the client's first line to its last. gazerelay's "
                      "threads: 1 main (listener, commands), then in the order they start." % THREAD_TRACE_SECONDS)
        report.append("")
        report.append(threads_table(results, thread_traces, sorted({rate for rate, _ in thread_traces})))
        report.append("")
    if "bridge" in sections:
        report.append("## The bridges beside the bench source and their transports: %d s at each rate"
                      % bridge_seconds)
        report.append("")
        report.append("bench: the engine's bench source -> gazerelay -> client (from the engine's stamp). "
                      "pupil: a peer publishing like Pupil Capture -> ZeroMQ -> gaze-engine --source pupil "
                      "-> gazerelay -> client (from the peer's stamp before its send). pupil transport: the same "
                      "peer -> ZeroMQ -> a bare subscriber that only decodes (from the same stamp to the "
                      "decoded datum); ×transport is the bridge's figure over it, round by round; ×(transport + bench) over "
                      "the sum of both hops' figures, the floor of the whole chain. oga: a peer serving records "
                      "like an Open Gaze API server -> TCP -> gaze-engine --source oga -> gazerelay -> client; "
                      "oga transport: the same peer read by a plain TCP reader that decodes with the bridge's "
                      "record reader. lsl: a tracker's app with an LSL outlet -> gaze-engine --source lsl -> "
                      "gazerelay -> client; lsl transport: the same outlet read by a bare liblsl inlet.")
        if not args.have_lsl:
            report.append("")
            report.append("lsl: not measured: this build has no liblsl (no gazerelay-lsl-bench).")
        report.append("")
        report.append(bridge_table(bridge, sorted(bridge), rounds))
        report.append("")
    if "outlet" in sections:
        report.append("## The engine's gaze path with and without --lsl-outlet: %d s at %d Hz" % (
            bridge_seconds, PACED_RATE_HZ))
        report.append("")
        if not args.have_lsl:
            report.append("Not measured: this build has no liblsl (no gazerelay-lsl-bench).")
        else:
            report.append("The engine's bench source -> gazerelay -> client, the engine also publishing "
                          "its gaze as an LSL stream or not. Recorders: fast pulls every sample as it comes; "
                          "slow pulls one every 10 ms; stalled is stopped (SIGSTOP) once its stream is "
                          "open, so its socket fills. ×without: over the run without the outlet, round "
                          "by round.")
            report.append("")
            report.append(outlet_table(outlet))
        report.append("")
    if syscalls:
        report.append("## System calls per point at %d Hz, %d points (strace -f)" % (PACED_RATE_HZ, SYSCALL_POINTS))
        report.append("")
        report.append("gaze-engine: its bench source feeding the floor relay. direct: `gazerelay-bench direct`, "
                      "a producer that only paces and sends, feeding the same relay.")
        report.append("")
        report.append(syscall_table(syscalls))
        report.append("")
    if bridge_syscalls:
        report.append("## System calls per point of the bridges' engines at %d Hz, %d points (strace -f)"
                      % (BRIDGE_SYSCALL_RATE_HZ, SYSCALL_POINTS))
        report.append("")
        report.append("Each bridge's engine, its peer feeding it and gazerelay carrying the points.")
        report.append("")
        report.append(threads_syscall_table(bridge_syscalls))
        report.append("")
    return "\n".join(report)


if __name__ == "__main__":
    main()
