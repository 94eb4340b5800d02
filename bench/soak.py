#!/usr/bin/python3
"""The soak's writer and its faulty stand-in API, in one process (run by
bench/soak_bench.sh, which starts the daemon in between).

The receiver listens on 127.0.0.1:<port> and answers about 8.5 % of the
requests with a fault: 503 (3.5 %), 429 (2.5 %), a connection closed without
an answer (2 %), or a 201 that comes 3 s late (0.5 %); every other request
gets 201 at once. (A late answer holds one of the daemon's 16 connections
for 3 s: at 500 requests a second, 1 % of them would hold all 16.) Once <ready file> names the daemon's PID, the writer writes
<rate> new records a second into <dir> for <seconds>, with the usual mix:
10 % of the records are written again 0.5-6 s later, 2 % are deleted as they
settle (1.5-2.5 s after their write), 5 % are written under a temporary name
and renamed in. Every version carries its record's name and number, so the
receiver knows what arrived.

Then it waits (up to <drain seconds>) for the final version of every record
still present, and prints the verdict: per minute the records written and the
versions that arrived (the API must keep up), latency from the last write of
a record to the arrival of that version (median, p99, max), the records
whose final version never arrived, any version that arrived after a newer one
of the same record, and the daemon's RSS each minute.

    soak.py <port> <dir> <seconds> <rate> <seed> <ready file> <drain seconds>
    soak.py serve <port> <seconds>      (see serve)

Exit status 0 when every final version arrived and none came out of order.
"""
import heapq
import http.server
import os
import random
import re
import sys
import threading
import time

TITLE = re.compile(rb'"incidentTitle":"([a-z]\w*) v(\d+)"')


class State:
    def __init__(self, seed):
        self.lock = threading.Lock()
        self.faults = random.Random(seed + 1)
        self.arrived = {}  # name -> [(version, monotonic time)]
        self.requests = 0
        self.fault_counts = {"503": 0, "429": 0, "closed": 0, "late": 0}
        self.start = None  # monotonic time the writer began

    def fault(self):
        with self.lock:
            self.requests += 1
            x = self.faults.random()
        if x < 0.035:
            return "503"
        if x < 0.060:
            return "429"
        if x < 0.080:
            return "closed"
        if x < 0.085:
            return "late"
        return None


STATE = None

# The daemon opens up to 16 connections at once; the default backlog of 5
# would refuse some of them under load.
http.server.ThreadingHTTPServer.request_queue_size = 128


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        fault = STATE.fault()
        if fault:
            with STATE.lock:
                STATE.fault_counts[fault] += 1
        if fault == "closed":
            self.close_connection = True
            return
        if fault in ("503", "429"):
            self.send_response(int(fault))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if fault == "late":
            time.sleep(3)
        m = TITLE.search(body)
        if m:
            with STATE.lock:
                STATE.arrived.setdefault(m.group(1).decode(), []).append(
                    (int(m.group(2)), time.monotonic()))
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def record(name, version):
    return ('{"casenumber":"F 1.2 240131 %s","caseheadword":"%s v%d",'
            '"casetime":"2024-01-31T14:25:01+01:00","caseinfo":"soak"}' % (name, name, version))


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


class Writer:
    def __init__(self, directory, seed):
        self.dir = directory
        self.rng = random.Random(seed)
        self.later = []  # heap of (due, seq, action, name)
        self.seq = 0
        self.version = {}  # name -> latest version written
        self.written_at = {}  # name -> monotonic time of the latest write
        self.deleted = set()
        self.writes = []  # monotonic time of each write

    def path(self, name):
        return os.path.join(self.dir, name + ".json")

    def write(self, name, now):
        v = self.version.get(name, 0) + 1
        self.version[name] = v
        with open(self.path(name), "w") as f:
            f.write(record(name, v))
        self.written_at[name] = now
        self.writes.append(now)

    def new_record(self, now):
        name = "r%d" % self.seq
        self.seq += 1
        x = self.rng.random()
        if x < 0.05:  # renamed in
            v = 1
            self.version[name] = v
            tmp = self.path(name) + ".tmp"
            with open(tmp, "w") as f:
                f.write(record(name, v))
            os.rename(tmp, self.path(name))
            self.written_at[name] = now
            self.writes.append(now)
            return
        self.write(name, now)
        if x < 0.07:  # deleted as it settles
            heapq.heappush(self.later, (now + self.rng.uniform(1.5, 2.5), self.seq, "delete", name))
        elif x < 0.17:  # written again
            heapq.heappush(self.later, (now + self.rng.uniform(0.5, 6.0), self.seq, "rewrite", name))

    def due(self, now):
        while self.later and self.later[0][0] <= now:
            _, _, action, name = heapq.heappop(self.later)
            if action == "delete":
                try:
                    os.unlink(self.path(name))
                except FileNotFoundError:
                    pass
                self.deleted.add(name)
            else:
                self.write(name, now)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def serve(port, seconds):
    """A faultless receiver that prints "arrived <name> <version> <unix time>"
    for every record it takes (bench/outage_bench.sh)."""
    global STATE
    STATE = State(0)
    STATE.fault = lambda: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("soak: listening on %d" % port, flush=True)
    reported = {}
    end = time.monotonic() + seconds
    offset = time.time() - time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.2)
        with STATE.lock:
            fresh = [(n, v, t) for n, got in STATE.arrived.items()
                     for v, t in got[reported.get(n, 0):]]
            for n, got in STATE.arrived.items():
                reported[n] = len(got)
        for n, v, t in sorted(fresh, key=lambda x: x[2]):
            print("arrived %s %d %.3f" % (n, v, t + offset), flush=True)
    server.shutdown()


def main():
    global STATE
    if sys.argv[1] == "serve":
        return serve(int(sys.argv[2]), int(sys.argv[3]))
    port, directory, seconds, rate, seed = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                            int(sys.argv[4]), int(sys.argv[5]))
    ready, drain = sys.argv[6], int(sys.argv[7])
    STATE = State(seed)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("soak: listening on %d" % port, flush=True)
    while not (os.path.exists(ready) and open(ready).read().strip()):
        time.sleep(0.1)
    pid = int(open(ready).read())

    writer = Writer(directory, seed)
    start = time.monotonic()
    STATE.start = start
    rss = []
    next_minute = start
    tick = 0.01
    n = 0
    while True:
        now = time.monotonic()
        if now >= next_minute:
            rss.append(rss_kib(pid))
            next_minute += 60
        if now - start >= seconds:
            break
        want = int((now - start) * rate)
        while n < want:
            writer.new_record(now)
            n += 1
        writer.due(now)
        time.sleep(tick)
    # Rewrites and deletions already planned still happen.
    while writer.later:
        now = time.monotonic()
        writer.due(now)
        time.sleep(tick)
    stopped = time.monotonic()
    print("soak: writer stopped after %d records, %d writes" % (writer.seq, len(writer.writes)),
          flush=True)

    def missing():
        with STATE.lock:
            out = []
            for name, v in writer.version.items():
                if name in writer.deleted:
                    continue
                got = STATE.arrived.get(name, [])
                if not any(gv == v for gv, _ in got):
                    out.append(name)
            return out

    deadline = stopped + drain
    left = missing()
    while left and time.monotonic() < deadline:
        time.sleep(2)
        left = missing()
    rss.append(rss_kib(pid))
    drained = time.monotonic() - stopped

    with STATE.lock:
        arrived = {k: list(v) for k, v in STATE.arrived.items()}
        requests = STATE.requests
        faults = dict(STATE.fault_counts)
    # Per minute: writes and arrivals while the writer ran.
    minutes = (seconds + 59) // 60
    writes_pm = [0] * minutes
    arrivals_pm = [0] * minutes
    for t in writer.writes:
        m = int((t - start) // 60)
        if 0 <= m < minutes:
            writes_pm[m] += 1
    latencies = []
    out_of_order = []
    for name, got in arrived.items():
        for v, t in got:
            m = int((t - start) // 60)
            if 0 <= m < minutes:
                arrivals_pm[m] += 1
        versions = [v for v, _ in got]
        if any(b < a for a, b in zip(versions, versions[1:])):
            out_of_order.append((name, versions))
        final = writer.version[name]
        if name not in writer.deleted:
            times = [t for v, t in got if v == final]
            if times:
                latencies.append(times[0] - writer.written_at[name])
    latencies.sort()
    print("minute  written  arrived  ratio   rss_kib")
    worst = 1.0
    for m in range(minutes):
        ratio = arrivals_pm[m] / writes_pm[m] if writes_pm[m] else 0
        # The last minute's records arrive after it; judge full minutes only.
        if m < minutes - 1:
            worst = min(worst, ratio)
        print("%6d  %7d  %7d  %5.3f  %8s" % (m + 1, writes_pm[m], arrivals_pm[m], ratio,
                                            rss[m] if m < len(rss) else "-"))
    present = sum(1 for n in writer.version if n not in writer.deleted)
    print("soak: records %d (deleted %d), writes %d, requests %d, faults %s" %
          (writer.seq, len(writer.deleted), len(writer.writes), requests, faults))
    print("soak: final versions arrived %d of %d; drained %.1f s after the writer stopped" %
          (present - len(left), present, drained))
    print("soak: latency last write -> arrival: median %.2f s, p99 %.2f s, max %.2f s" %
          (percentile(latencies, 0.5), percentile(latencies, 0.99),
           latencies[-1] if latencies else float("nan")))
    print("soak: worst full minute arrived/written %.3f; out of order %d; rss at end %d KiB" %
          (worst, len(out_of_order), rss[-1]))
    for name in left[:10]:
        print("soak: missing %s v%d (arrived %s)" % (name, writer.version[name],
                                                  [v for v, _ in arrived.get(name, [])]))
    for name, versions in out_of_order[:10]:
        print("soak: out of order %s %s" % (name, versions))
    server.shutdown()
    sys.exit(0 if not left and not out_of_order else 1)


if __name__ == "__main__":
    main()
