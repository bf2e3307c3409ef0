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
import os
import platform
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


def port_busy():
    out = subprocess.run(["ss", "-Htan", "sport = :%d" % PORT], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.strip() and not l.startswith("TIME-WAIT")]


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


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


class Run:
    def __init__(self, args, variant, count, rate, flood):
        self.args, self.variant, self.count, self.rate, self.flood = args, variant, count, rate, flood

    def start_engine(self, tmp):
        endpoint = os.path.join(tmp, "engine.sock")
        cmd = [self.args.engine, "--source", "bench", "--endpoint", endpoint,
               "--count", str(self.count), "--file", os.path.join(tmp, "sent.bin")]
        cmd += ["--flood"] if self.flood else ["--rate", str(self.rate)]
        engine = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_for_file(endpoint)
        return engine, endpoint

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
        engine = producer = relay = None
        console_bytes = [0]
        env = dict(os.environ)
        client_cmd = [self.args.tool, "client", str(self.count), os.path.join(tmp, "recv.bin"), "3000"]
        try:
            if self.variant == "socat":
                path = os.path.join(tmp, "lines.sock")
                producer = subprocess.Popen([self.args.tool, "produce", path, str(self.count),
                                             "0" if self.flood else str(self.rate),
                                             os.path.join(tmp, "sent.bin")])
                wait_for_file(path)
                relay = subprocess.Popen(["socat", "TCP-LISTEN:%d,reuseaddr" % PORT, "UNIX-CONNECT:" + path],
                                         stdout=subprocess.DEVNULL)
            else:
                engine, endpoint = self.start_engine(tmp)
                env["GAZE_ENGINE_ENDPOINT"] = endpoint
                if self.variant == "gazerelay":
                    # The console goes to a pipe that we drain, as a terminal or
                    # a log collector would: every trace line costs its write.
                    relay = subprocess.Popen([self.args.relay], stdout=subprocess.PIPE,
                                             stdin=subprocess.DEVNULL, env=env)

                    def drain(pipe=relay.stdout):
                        while True:
                            chunk = pipe.read1(65536)
                            if not chunk:
                                return
                            console_bytes[0] += len(chunk)
                    threading.Thread(target=drain, daemon=True).start()
                elif self.variant == "floor":
                    relay = subprocess.Popen([self.args.tool, "floor", endpoint])
                elif self.variant == "asyncio":
                    relay = subprocess.Popen([sys.executable, os.path.join(HERE, "relays", "asyncio_relay.py"),
                                              endpoint])
                elif self.variant == "zmq":
                    relay = subprocess.Popen([sys.executable, os.path.join(HERE, "relays", "zmq_relay.py"),
                                              endpoint])
                    client_cmd = [sys.executable, os.path.join(HERE, "relays", "zmq_client.py")] + client_cmd[2:]
            client = subprocess.Popen(client_cmd, stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
            cpu_start = cpu_end = rss = None
            disturbed = True
            for line in client.stdout:
                if line.strip() == "first":
                    cpu_start = cpu_ns(relay.pid)
                elif line.strip() == "done":
                    cpu_end = cpu_ns(relay.pid)
                    rss = peak_rss_kib(relay.pid)
                    # Checked before the client lets go: some relays end with their client.
                    disturbed = relay.poll() is not None
                    client.stdin.write("\n")
                    client.stdin.close()
            client.wait(60)
        finally:
            stop(relay, signal.SIGKILL if self.variant == "gazerelay" else signal.SIGTERM)
            summary = ""
            if engine is not None:
                stop(engine)
                summary = engine.stderr.read()
            if producer is not None:
                stop(producer)
        # A second client of the engine means someone else's client reached our relay.
        if "clients served " in summary and "clients served 1," not in summary:
            disturbed = True
        if disturbed or cpu_end is None or not os.path.getsize(os.path.join(tmp, "recv.bin")):
            shutil.rmtree(tmp, ignore_errors=True)
            return None
        result = self.analyse(tmp, cpu_start, cpu_end, rss, summary)
        result["console_bytes"] = console_bytes[0]
        shutil.rmtree(tmp, ignore_errors=True)
        return result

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
        engine_sent = self.count
        for part in summary.replace(",", "").split("points sent ")[1:2]:
            engine_sent = int(part.split()[0])
        span = (times[-1] - times[0]) / 1e9 if len(times) > 1 else float("nan")
        cpu = (cpu_end - cpu_start) / 1000.0 if cpu_start is not None and cpu_end is not None else float("nan")
        return {
            "delivered": delivered,
            "lines_per_s": (delivered - 1) / span if span and span > 0 else float("nan"),
            "shed_by_engine": self.count - engine_sent,
            "lost": engine_sent - delivered,
            "reordered": reordered,
            "p50": percentile(latencies, 0.50),
            "p99": percentile(latencies, 0.99),
            "p999": percentile(latencies, 0.999),
            "cpu_us_per_line": cpu / delivered if delivered else float("nan"),
            "rss_mib": rss / 1024.0 if rss else float("nan"),
        }


VARIANTS = ["gazerelay", "floor", "socat", "asyncio", "zmq"]


def fmt(v, digits=1):
    if isinstance(v, float):
        return "n/a" if v != v else ("%.*f" % (digits, v))
    return str(v)


def table(results, mode, rounds):
    floor = results["floor"]
    lines = []
    if mode == "paced":
        head = ["variant", "lines/s", "lost", "reordered", "p50 µs", "p99 µs", "p999 µs",
                "CPU µs/line", "peak RSS MiB", "p50 ×floor", "p99 ×floor", "CPU ×floor"]
    else:
        head = ["variant", "lines/s", "shed by engine", "lost in relay", "reordered",
                "CPU µs/line", "peak RSS MiB", "lines/s ×floor"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for v in VARIANTS:
        if v not in results:
            continue
        runs = results[v]
        med = lambda k: statistics.median(r[k] for r in runs)
        worst = lambda k: max(r[k] for r in runs)
        ratio = lambda k: statistics.median(r[k] / f[k] for r, f in zip(runs, floor))
        if mode == "paced":
            row = [v, fmt(med("lines_per_s"), 0), fmt(worst("lost")), fmt(worst("reordered")),
                   fmt(med("p50")), fmt(med("p99")), fmt(med("p999")), fmt(med("cpu_us_per_line"), 2),
                   fmt(med("rss_mib"), 2), fmt(ratio("p50"), 2), fmt(ratio("p99"), 2),
                   fmt(ratio("cpu_us_per_line"), 2)]
        else:
            row = [v, fmt(med("lines_per_s"), 0), fmt(worst("shed_by_engine")), fmt(worst("lost")),
                   fmt(worst("reordered")), fmt(med("cpu_us_per_line"), 2), fmt(med("rss_mib"), 2),
                   fmt(ratio("lines_per_s"), 2)]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    keys = ["p50", "p99", "cpu_us_per_line"] if mode == "paced" else ["lines_per_s", "cpu_us_per_line"]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--variants", default=",".join(VARIANTS))
    parser.add_argument("--out")
    args = parser.parse_args()
    args.engine = os.path.join(args.build, "engine", "service", "gaze-engine")
    args.relay = os.path.join(args.build, "app", "gazerelay")
    args.tool = os.path.join(args.build, "bench", "gazerelay-bench")
    rounds = args.rounds or (1 if args.quick else 3)
    rate = 2000
    paced_count = rate * (2 if args.quick else 10)
    flood_count = 100_000 if args.quick else 1_000_000
    chosen = [v for v in VARIANTS if v in args.variants.split(",")]
    if "floor" not in chosen:
        chosen.insert(0, "floor")

    results = {"paced": {v: [] for v in chosen}, "flood": {v: [] for v in chosen}}
    for r in range(rounds):
        order = chosen[r % len(chosen):] + chosen[:r % len(chosen)]
        for mode in ("paced", "flood"):
            for v in order:
                run = Run(args, v, paced_count if mode == "paced" else flood_count, rate, mode == "flood")
                res = run.execute()
                print("bench: round %d %s %s: %s" % (r + 1, mode, v,
                      ", ".join("%s=%s" % (k, fmt(x, 1)) for k, x in res.items())), file=sys.stderr)
                results[mode][v].append(res)

    report = []
    report.append("# gazerelay end-to-end benchmark, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    report.append("")
    report.append("Machine: %s. Rounds: %d; variant order rotated every round." % (machine(), rounds))
    report.append("gazerelay's console: a pipe drained by the harness.")
    report.append("")
    report.append("## Paced: %d Hz, %d points" % (rate, paced_count))
    report.append("")
    report.append(table(results["paced"], "paced", rounds))
    report.append("")
    report.append("## Saturation: %d points back to back" % flood_count)
    report.append("")
    report.append(table(results["flood"], "flood", rounds))
    report.append("")
    text = "\n".join(report)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
