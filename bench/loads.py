# Load generators (wrk for HTTP/1.1, h2load for h2c and for counted runs)
# and what one run against one server measured: requests per second, the
# server's CPU time per request and the latency the tool reports.
import os
import re
import subprocess

from servers import LOAD_CORES, cpu_seconds, pinned_to

COUNTED_RUN_TIMEOUT_S = 900


# Threads of each load generator (wrk -t, h2load -t): one unless
# --load-threads of bench/run or bench/ab says more, through this variable so
# that the figures' own processes see it too.
LOAD_THREADS_VARIABLE = "VELTRIN_BENCH_LOAD_THREADS"


def load_threads():
    return max(1, int(os.environ.get(LOAD_THREADS_VARIABLE, "1")))


class Measured(dict):
    """rps, cpu_us (server CPU per request), p99_ms or mean_ms, errors."""


def _number(pattern, text, default=None, cast=float):
    match = re.search(pattern, text, re.MULTILINE)
    return cast(match.group(1)) if match else default


def _milliseconds(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, seconds, headers=()):
    command = ["wrk", f"-t{load_threads()}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], capture_output=True, text=True,
                         timeout=seconds + 30, preexec_fn=pinned_to(LOAD_CORES)).stdout
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.MULTILINE)
    errors = _number(r"Non-2xx or 3xx responses: (\d+)", out, 0, int)
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if socket_errors:
        # Reads that fail at a server's close count here with Connection:
        # close; only timeouts and refused connects are faults.
        errors += int(socket_errors.group(1)) + int(socket_errors.group(4))
    return {
        "requests": _number(r"^\s+(\d+) requests in", out, 0, int),
        "rps": _number(r"^Requests/sec:\s+([\d.]+)", out, 0.0),
        "p99_ms": _milliseconds(*p99.groups()) if p99 else None,
        "errors": errors,
        "raw": out,
    }


def h2load(url, connections, streams, seconds=None, requests=None, http1=False):
    command = ["h2load", f"-t{load_threads()}", f"-c{connections}", f"-m{streams}"]
    if http1:
        command.append("--h1")
    command += [f"-D{seconds}"] if seconds else [f"-n{requests}"]
    # A counted run takes as long as the machine's load makes it: on a busy
    # machine half a million requests have taken more than two minutes.
    out = subprocess.run(command + [url], capture_output=True, text=True,
                         timeout=seconds + 30 if seconds else COUNTED_RUN_TIMEOUT_S,
                         preexec_fn=pinned_to(LOAD_CORES)).stdout
    mean = re.search(r"^time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)", out, re.MULTILINE)
    succeeded = _number(r"(\d+) succeeded", out, 0, int)
    return {
        "requests": succeeded,
        "rps": _number(r"finished in [\d.]+s, ([\d.]+) req/s", out, 0.0),
        "mean_ms": _milliseconds(*mean.groups()) if mean else None,
        "errors": _number(r"(\d+) failed", out, 0, int) + _number(r"(\d+) errored", out, 0, int)
                  + _number(r"(\d+) 4xx", out, 0, int) + _number(r"(\d+) 5xx", out, 0, int),
        "raw": out,
    }


def measure(server, run):
    """Runs `run()` (a wrk or h2load call) and adds the server's CPU time
    per completed request over that run."""
    pids = server.pids()
    before = cpu_seconds(pids)
    result = run()
    spent = cpu_seconds(pids) - before
    if server.process.poll() is not None:
        raise RuntimeError(f"{server.name} ended during the run")
    result["cpu_s"] = spent
    result["cpu_us"] = spent * 1e6 / result["requests"] if result["requests"] else None
    return result
