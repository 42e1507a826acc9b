# The figures of the benchmark table. Each starts our service and its peer,
# runs them alternately for a number of rounds (the order turns each round)
# and returns rows of medians and ratios. A ratio is the median of the
# per-round ratios ours/peer, so that a load change on the shared machine
# between rounds weighs on both sides alike.
import atexit
import json
import os
import shutil
import tempfile
import re
import statistics
import subprocess
import time

from loads import h2load, measure, wrk
from servers import SERVER_CORES, Nghttpd, Nginx, OurService, get, pinned_to

SERVICE_URL = "http://127.0.0.1:47890"
PING_CONNECTIONS = (32, 256)
H2_CONNECTIONS = 32
LOG_LINES = 100
LOG_LINE_BYTES = 100
START_STOP_PAIRS = 10  # start-stop pairs per round
MEMORY_STEP = 1_000_000  # requests between two memory readings
UNCHANGED_KIB = 64  # resident growth below this counts as none (page noise)
IDLE_LIMIT_KIB = 3500
IDLE_SETTLE_S = 2.0  # after a load, before a memory reading
CAPTURE_SHORT_LINES = 5_000_000
CAPTURE_LONG_LINE_BYTES = 1 << 30


def staging_folder():
    """A fresh folder below a chain of root's folders that only root may
    write (/var/lib; /var/tmp and /tmp take anyone's entries), searchable by
    everyone, so that a file in it every user may read has its digest told."""
    base = "/var/lib" if os.access("/var/lib", os.W_OK) else os.path.expanduser("~")
    folder = tempfile.mkdtemp(prefix="veltrin-bench-", dir=base)
    os.chmod(folder, 0o755)
    return folder


def staged_sample_core(built):
    """A copy of the sample core where the service starts cores from: a folder
    of its own on the root file system, whatever folder the build is in (the
    service refuses a core below a folder others may write, sticky or not,
    or on a nosuid mount)."""
    folder = staging_folder()
    atexit.register(shutil.rmtree, folder, True)
    staged = os.path.join(folder, "sample-core")
    shutil.copyfile(built, staged)
    os.chmod(staged, 0o755)
    return staged


class Context:
    def __init__(self, root, workdir, rounds, seconds, big_file=None, build=None):
        self.root = root
        self.build = build or os.path.join(root, "build", "linux-release")
        self.service = os.path.join(self.build, "veltrin-helper-service")
        self.sample_core = staged_sample_core(os.path.join(self.build, "sample-core"))
        self.tools = os.path.join(root, "build", "linux-release", "bench")  # the C peers
        self.workdir = workdir
        self.rounds = rounds
        self.seconds = seconds
        self.big_file = big_file

    def our_service(self):
        return OurService(self.service, os.path.join(self.workdir, "service.log"))

    def nginx(self, digest, label):
        return Nginx(os.path.join(self.workdir, f"nginx-{label}"), digest)


# --- rows ------------------------------------------------------------------

def row(figure, measure_name, ours, peer, peer_value, ratio, goal, met, unit=""):
    return {"figure": figure, "measure": measure_name, "ours": ours, "peer": peer,
            "peer_value": peer_value, "ratio": ratio, "goal": goal, "met": met, "unit": unit}


def add_note(entry, text):
    entry["note"] = f"{entry['note']}; {text}" if entry.get("note") else text


def median_of(runs, key):
    values = [run[key] for run in runs if run.get(key) is not None]
    return statistics.median(values) if values else None


def paired_ratio(ours, peers, key):
    ratios = [a[key] / b[key] for a, b in zip(ours, peers)
              if a.get(key) is not None and b.get(key)]
    return statistics.median(ratios) if ratios else None


def judged(ratio, goal):
    """goal is ('>=', x), ('<=', x) or None (shown, not judged)."""
    if goal is None or ratio is None:
        return None
    return ratio >= goal[1] if goal[0] == ">=" else ratio <= goal[1]


def goal_text(goal):
    return "" if goal is None else f"{goal[0]} {goal[1]:g}"


def compare(figure, ours, peer_name, peers, measures):
    """measures: (key, label, unit, goal) per row."""
    rows = []
    for key, label, unit, goal in measures:
        ratio = paired_ratio(ours, peers, key)
        rows.append(row(figure, label, median_of(ours, key), peer_name, median_of(peers, key),
                        ratio, goal_text(goal), judged(ratio, goal), unit))
    errors = sum(run.get("errors", 0) for run in ours), sum(run.get("errors", 0) for run in peers)
    if any(errors):
        add_note(rows[-1], f"errors ours {errors[0]}, {peer_name} {errors[1]}")
    return rows


def alternate(rounds, contestants):
    """contestants: (name, run) pairs. Returns {name: [result per round]}."""
    results = {name: [] for name, _ in contestants}
    for index in range(rounds):
        turn = index % len(contestants)
        for name, run in contestants[turn:] + contestants[:turn]:
            results[name].append(run())
    return results


def expect_ok(server, path, port, http2=False):
    status, _ = get(port, path, http2)
    if status != 200:
        raise RuntimeError(f"{server}: GET {path} answered {status}")


def digest_of(service):
    status, body = get(service.port, "/ping")
    if status != 200 or len(body) != 64:
        raise RuntimeError(f"ping answered {status}")
    return body.decode()


# --- ping over HTTP/1.1 ------------------------------------------------------

def ping_http1(ctx, connections, close=False):
    figure = f"ping HTTP/1.1 {'Connection: close' if close else 'keep-alive'}, {connections} conns"
    headers = ["Connection: close"] if close else []
    with ctx.our_service() as ours, ctx.nginx(digest_of(ours), f"h1-{connections}") as nginx:
        expect_ok("nginx", "/ping", nginx.port)
        ours_url, nginx_url = f"{SERVICE_URL}/ping", f"http://127.0.0.1:{nginx.port}/ping"
        wrk(ours_url, connections, 1, headers)
        wrk(nginx_url, connections, 1, headers)
        runs = alternate(ctx.rounds, [
            ("ours", lambda: measure(ours, lambda: wrk(ours_url, connections, ctx.seconds, headers))),
            ("nginx", lambda: measure(nginx, lambda: wrk(nginx_url, connections, ctx.seconds, headers))),
        ])
    if close:
        measures = [("rps", "requests/s", "", (">=", 1.0)),
                    ("cpu_us", "server CPU per request", "µs", ("<=", 1.0)),
                    ("p99_ms", "p99 latency", "ms", None)]
    else:
        measures = [("rps", "requests/s", "", (">=", 1.0)),
                    ("cpu_us", "server CPU per request", "µs", ("<=", 1.0)),
                    ("p99_ms", "p99 latency", "ms", ("<=", 1.0))]
    return compare(figure, runs["ours"], "nginx", runs["nginx"], measures)


def ping_keepalive_32(ctx):
    return ping_http1(ctx, 32)


def ping_keepalive_256(ctx):
    return ping_http1(ctx, 256)


def ping_close(ctx):
    return ping_http1(ctx, 32, close=True)


# --- ping over h2c -------------------------------------------------------

def ping_h2c(ctx, streams):
    figure = f"ping h2c, {H2_CONNECTIONS} conns x {streams} streams"
    docroot = os.path.join(ctx.workdir, "docroot")
    os.makedirs(docroot, exist_ok=True)
    with ctx.our_service() as ours:
        digest = digest_of(ours)
        with open(os.path.join(docroot, "ping"), "w") as body:
            body.write(digest)
        with Nghttpd(docroot, os.path.join(ctx.workdir, "nghttpd.log")) as nghttpd, \
                ctx.nginx(digest, f"h2-{streams}") as nginx:
            urls = {"ours": f"{SERVICE_URL}/ping", "nghttpd": f"http://127.0.0.1:{nghttpd.port}/ping",
                    "nginx": f"http://127.0.0.1:{nginx.h2_port}/ping"}
            servers = {"ours": ours, "nghttpd": nghttpd, "nginx": nginx}
            for name, url in urls.items():
                expect_ok(name, "/ping", int(url.split(":")[2].split("/")[0]), http2=True)
                h2load(url, H2_CONNECTIONS, streams, seconds=1)

            def run(name):
                return lambda: measure(servers[name], lambda: h2load(urls[name], H2_CONNECTIONS, streams,
                                                                     seconds=ctx.seconds))
            runs = alternate(ctx.rounds, [(name, run(name)) for name in urls])
    goal = (">=", 1.2) if streams == 10 else None
    rows = compare(figure, runs["ours"], "nghttpd", runs["nghttpd"],
                   [("rps", "requests/s", "", goal), ("cpu_us", "server CPU per request", "µs", None),
                    ("mean_ms", "mean latency", "ms", None)])
    rows += compare(figure, runs["ours"], "nginx h2c", runs["nginx"],
                    [("rps", "requests/s", "", None), ("cpu_us", "server CPU per request", "µs", None)])
    return rows


def ping_h2c_1(ctx):
    return ping_h2c(ctx, 1)


def ping_h2c_10(ctx):
    return ping_h2c(ctx, 10)


# --- logs against our own ping -----------------------------------------------

def fill_logs(ctx, ours):
    """Starts the sample core writing LOG_LINES lines of LOG_LINE_BYTES bytes
    and waits until the buffer holds them all."""
    lines = b"".join(f"{i:04d} ".encode().ljust(LOG_LINE_BYTES, b"x") + b"\n" for i in range(LOG_LINES))
    script = f"errhex:{lines.hex()};sleep:600000"
    body = json.dumps({"path": ctx.sample_core, "arg": script}).encode()
    status, reply, _ = ours.post("/start", body, "application/json")
    if status != 200 or reply:
        raise RuntimeError(f"start of the sample core answered {status}: {reply[:200]!r}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        _, logs = get(ours.port, "/logs")
        if logs.count(b"\n") >= 2 * LOG_LINES - 1:
            return len(logs)
        time.sleep(0.05)
    raise RuntimeError("the log buffer did not fill")


def logs_full(ctx):
    figure = f"logs, {LOG_LINES} lines of {LOG_LINE_BYTES} bytes, 32 conns"
    with ctx.our_service() as ours:
        size = fill_logs(ctx, ours)
        logs_url, ping_url = f"{SERVICE_URL}/logs", f"{SERVICE_URL}/ping"
        wrk(logs_url, 32, 1)
        runs = alternate(ctx.rounds, [
            ("logs", lambda: measure(ours, lambda: wrk(logs_url, 32, ctx.seconds))),
            ("ping", lambda: measure(ours, lambda: wrk(ping_url, 32, ctx.seconds))),
        ])
        ours.post("/stop")
    rows = compare(figure, runs["logs"], "our ping", runs["ping"],
                   [("rps", "requests/s", "", (">=", 0.8)), ("cpu_us", "server CPU per request", "µs", None)])
    add_note(rows[0], f"body {size} bytes")
    return rows


# --- log capture: how fast the service reads a core's standard error -------

def capture_once(ctx, ours, steps, connection, run_number):
    """The sample core runs `steps`, then writes a line that marks the run's
    end; the time is from the start request to the first /logs that shows
    that line, the CPU is the service's over that time."""
    marker = f"end of run {run_number}\n".encode()
    ending = b"\n" + marker  # after a line with no LF of its own
    body = json.dumps({"path": ctx.sample_core, "arg": f"{steps};errhex:{ending.hex()}"}).encode()
    cpu_before = ours.cpu_seconds()
    started = time.perf_counter()
    status, reply, _ = ours.post("/start", body, "application/json", connection=connection)
    if status != 200 or reply:
        raise RuntimeError(f"start of the sample core answered {status}: {reply[:200]!r}")
    while True:
        connection.request("GET", "/logs")
        if connection.getresponse().read().endswith(marker):
            break
        if time.perf_counter() > started + 120:
            raise RuntimeError("the end of the run never reached the log buffer")
        time.sleep(0.002)
    result = {"seconds": time.perf_counter() - started, "cpu_s": ours.cpu_seconds() - cpu_before}
    ours.post("/stop", connection=connection)
    return result


def capture_runs(ctx, ours, steps, reader):
    """Our runs (capture_once) alternating with the peer's: the same core
    piped into `reader`, timed from its start to the reader's end; its CPU is
    the reader's own. Both cores run on the servers' cores."""
    connection = ours.connect()
    count = [0]

    def ours_run():
        count[0] += 1
        return capture_once(ctx, ours, steps, connection, count[0])

    def peer_run():
        started = time.perf_counter()
        core = subprocess.Popen([ctx.sample_core, steps], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=pinned_to(SERVER_CORES))
        reading = subprocess.Popen(reader, stdin=core.stderr, stdout=subprocess.DEVNULL,
                                   preexec_fn=pinned_to(SERVER_CORES))
        core.stderr.close()
        _, status, usage = os.wait4(reading.pid, 0)
        reading.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.perf_counter() - started
        core.wait()
        if reading.returncode != 0:
            raise RuntimeError(f"{reader[0]} ended with {reading.returncode}")
        return {"seconds": seconds, "cpu_s": usage.ru_utime + usage.ru_stime}

    try:
        return alternate(ctx.rounds, [("ours", ours_run), ("peer", peer_run)])
    finally:
        connection.close()


def log_capture_short(ctx):
    figure = f"log capture, a core writing {CAPTURE_SHORT_LINES:,} short lines"
    with ctx.our_service() as ours:
        runs = capture_runs(ctx, ours, f"lines:{CAPTURE_SHORT_LINES}", ["tail", "-n", "100"])
    for run in runs["ours"]:
        run["speed"] = 1 / run["seconds"]
        run["cpu_us_line"] = run["cpu_s"] * 1e6 / CAPTURE_SHORT_LINES
    for run in runs["peer"]:
        run["speed"] = 1 / run["seconds"]
    rows = compare(figure, runs["ours"], "tail -n 100", runs["peer"],
                   [("seconds", "time from start to the last line stored", "s", None),
                    ("speed", "speed (1 / time)", "/s", (">=", 0.8))])
    for run in runs["peer"]:
        run["cpu_us_line"] = run["cpu_s"] * 1e6 / CAPTURE_SHORT_LINES
    rows += compare(figure, runs["ours"], "tail -n 100", runs["peer"],
                    [("cpu_s", "CPU of the reader over the run", "s", None),
                     ("cpu_us_line", "CPU of the reader per line", "µs", None)])
    return rows


def log_capture_long(ctx):
    figure = f"log capture, a core writing one {CAPTURE_LONG_LINE_BYTES / 2**30:g} GiB line"
    with ctx.our_service() as ours:
        runs = capture_runs(ctx, ours, f"stream:{CAPTURE_LONG_LINE_BYTES}", ["cat"])
    for side in runs.values():
        for run in side:
            run["speed"] = 1 / run["seconds"]
    rows = compare(figure, runs["ours"], "cat", runs["peer"],
                   [("seconds", "time from start to the end stored", "s", None),
                    ("speed", "speed (1 / time)", "/s", None)])
    rows += compare(figure, runs["ours"], "cat", runs["peer"],
                    [("cpu_s", "CPU of the reader over the run", "s", None)])
    return rows


# --- verification of a large file ----------------------------------------

def verify_big_file(ctx):
    size = os.path.getsize(ctx.big_file)
    figure = f"verify a {size / 2**30:g} GiB file in page cache"
    chunks = os.path.join(ctx.tools, "sha256-chunks")
    subprocess.run(["cat", ctx.big_file], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    reference = {}

    def ours_run():
        body = json.dumps({"path": ctx.big_file, "arg": ""}).encode()
        status, reply, seconds = service.post("/start", body, "application/json")
        digest = re.search(rb"is: ([0-9a-f]{64})\.", reply)
        if status != 200 or not digest:
            raise RuntimeError(f"start answered {status}: {reply[:200]!r}")
        reference.setdefault("ours", digest.group(1).decode())
        return {"gbps": size / seconds / 1e9, "seconds": seconds}

    def chunks_run():
        out = subprocess.run([chunks, ctx.big_file], capture_output=True, text=True, check=True).stdout.split()
        reference.setdefault("c", out[0])
        return {"gbps": size / float(out[1]) / 1e9, "seconds": float(out[1])}

    def sha256sum_run():
        started = time.perf_counter()
        out = subprocess.run(["sha256sum", ctx.big_file], capture_output=True, text=True, check=True).stdout
        seconds = time.perf_counter() - started
        reference.setdefault("sha256sum", out.split()[0])
        return {"gbps": size / seconds / 1e9, "seconds": seconds}

    with ctx.our_service() as service:
        runs = alternate(ctx.rounds, [("ours", ours_run), ("c", chunks_run), ("sha256sum", sha256sum_run)])
    if len(set(reference.values())) != 1:
        raise RuntimeError(f"digests differ: {reference}")
    rows = compare(figure, runs["ours"], "C, 4096-byte reads", runs["c"],
                   [("gbps", "throughput", "GB/s", (">=", 0.95))])
    rows += compare(figure, runs["ours"], "sha256sum", runs["sha256sum"], [("gbps", "throughput", "GB/s", None)])
    return rows


# --- start and stop of the sample core -------------------------------------

def start_stop(ctx):
    figure = "start then stop of the sample core"
    spawn = os.path.join(ctx.tools, "spawn-wait")
    script = "sleep:60000"
    body = json.dumps({"path": ctx.sample_core, "arg": script}).encode()

    def ours_run():
        times = []
        connection = service.connect()
        try:
            for _ in range(START_STOP_PAIRS):
                status, reply, started = service.post("/start", body, "application/json", connection=connection)
                if status != 200 or reply:
                    raise RuntimeError(f"start answered {status}: {reply[:200]!r}")
                status, _, stopped = service.post("/stop", connection=connection)
                times.append((started + stopped) * 1e3)
        finally:
            connection.close()
        return {"ms": statistics.median(times)}

    def spawn_run(mode, argument):
        def run():
            out = subprocess.run([spawn, mode, str(START_STOP_PAIRS), ctx.sample_core, argument],
                                 capture_output=True, text=True, check=True).stdout
            return {"ms": float(out.split()[0]) / 1e3}
        return run

    with ctx.our_service() as service:
        runs = alternate(ctx.rounds, [("ours", ours_run), ("kill", spawn_run("kill", script)),
                                      ("wait", spawn_run("wait", "exit:0"))])
    rows = compare(figure, runs["ours"], "posix_spawn, waitpid", runs["wait"],
                   [("ms", "time per start and stop", "ms", ("<=", 1.2))])
    add_note(rows[0], "the peer's core runs to its end")
    rows += compare(figure, runs["ours"], "posix_spawn, SIGKILL, waitpid", runs["kill"],
                    [("ms", "time per start and stop", "ms", None)])
    add_note(rows[-1], "the same work as start and stop")
    return rows


# --- resident memory ---------------------------------------------------------

def resident_memory(ctx):
    """Resident set idle, after MEMORY_STEP ping requests and after as many
    again; half of each step over HTTP/1.1, half over h2c. Each reading is
    taken once the server is idle: the service gives its freed heap back
    within a second of its last connection's close."""
    figure = "resident memory"
    half = MEMORY_STEP // 2

    def load(url, h2_url):
        for result in (h2load(url, 32, 1, requests=half, http1=True), h2load(h2_url, 32, 10, requests=half)):
            if result["requests"] != half or result["errors"]:
                raise RuntimeError(f"{url}: {result['requests']} of {half} requests, {result['errors']} errors")
        time.sleep(IDLE_SETTLE_S)

    with ctx.our_service() as ours, ctx.nginx(digest_of(ours), "memory") as nginx:
        time.sleep(0.5)
        readings = {"ours": [ours.resident_kib()], "nginx": [nginx.resident_kib()]}
        for _ in range(2):
            load(f"{SERVICE_URL}/ping", f"{SERVICE_URL}/ping")
            readings["ours"].append(ours.resident_kib())
            load(f"http://127.0.0.1:{nginx.port}/ping", f"http://127.0.0.1:{nginx.h2_port}/ping")
            readings["nginx"].append(nginx.resident_kib())
    ours_kib, nginx_kib = readings["ours"], readings["nginx"]
    rows = [row(figure, "idle", ours_kib[0], "nginx", nginx_kib[0], ours_kib[0] / nginx_kib[0],
                f"<= {IDLE_LIMIT_KIB} KiB, < nginx", ours_kib[0] <= IDLE_LIMIT_KIB and ours_kib[0] < nginx_kib[0],
                "KiB")]
    for index, label in ((1, "after 1M pings"), (2, "after 2M pings")):
        rows.append(row(figure, label, ours_kib[index], "nginx", nginx_kib[index],
                        ours_kib[index] / nginx_kib[index], "< nginx", ours_kib[index] < nginx_kib[index], "KiB"))
    growth = ours_kib[2] - ours_kib[1]
    rows.append(row(figure, "growth 1M to 2M", growth, "nginx", nginx_kib[2] - nginx_kib[1], None,
                    f"< {UNCHANGED_KIB} KiB", growth < UNCHANGED_KIB, "KiB"))
    return rows


FIGURES = {
    "ping-keepalive-32": ping_keepalive_32,
    "ping-keepalive-256": ping_keepalive_256,
    "ping-close": ping_close,
    "ping-h2c-1": ping_h2c_1,
    "ping-h2c-10": ping_h2c_10,
    "logs": logs_full,
    "capture-short": log_capture_short,
    "capture-long": log_capture_long,
    "verify": verify_big_file,
    "start-stop": start_stop,
    "memory": resident_memory,
}
