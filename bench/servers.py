# The servers a benchmark compares: our service, nginx and nghttpd, each
# started as a child of the benchmark and ended by its own process id. Each
# knows its processes, so that CPU time and resident memory can be read from
# /proc for exactly those.
import http.client
import os
import signal
import socket
import subprocess
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SERVICE_PORT = 47890
HERE = os.path.dirname(os.path.abspath(__file__))


def _core_layout():
    """On four cores or more the servers run on two cores of their own and the
    load generators on two others (the last four of the machine), so that a
    server and its load never take turns on one core. With fewer cores all
    share them all."""
    count = os.cpu_count() or 1
    if count < 4:
        return None, None
    return [count - 4, count - 3], [count - 2, count - 1]


SERVER_CORES, LOAD_CORES = _core_layout()
SERVER_WORKERS = len(SERVER_CORES) if SERVER_CORES else (os.cpu_count() or 1)


def pinned_to(cores):
    """A preexec_fn that pins the child to `cores` (None: no pinning)."""
    if cores is None:
        return None
    return lambda: os.sched_setaffinity(0, cores)


def layout_text():
    if SERVER_CORES is None:
        return f"{os.cpu_count()} cores shared by servers and load"
    return (f"servers pinned to cores {','.join(map(str, SERVER_CORES))} with {SERVER_WORKERS} workers each, "
            f"load generators to cores {','.join(map(str, LOAD_CORES))}")


def free_port():
    """A loopback port nobody listens on right now (for the peers)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def children_of(pid):
    """Direct children of `pid`, from the parent field of /proc/*/stat."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def cpu_seconds(pids):
    """utime + stime of the processes (all their threads), in seconds."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    return ticks / CLOCK_TICKS


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def listening_inodes(port):
    """Socket inodes listening on 127.0.0.1:`port`, from /proc/net/tcp."""
    wanted = f"0100007F:{port:04X}"
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def socket_inodes(pids):
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    return inodes


def wait_for_port(port, process, pids=None, seconds=10):
    """Waits until the server listens on `port` itself: another process
    holding the port must not be measured in its place."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            holders = " (port held by another process)" if listening_inodes(port) else ""
            raise RuntimeError(f"server ended at start with code {process.returncode}{holders}")
        if listening_inodes(port) & socket_inodes(pids() if pids else [process.pid]):
            return
        time.sleep(0.05)
    others = "another process listens there" if listening_inodes(port) else "nothing listens there"
    raise RuntimeError(f"server does not listen on port {port}: {others}")


def get(port, path, http2=False):
    """Status and body of one GET, for the checks before a load."""
    if http2:
        out = subprocess.run(["h2load", "-n1", "-c1", f"http://127.0.0.1:{port}{path}"],
                             capture_output=True, text=True, timeout=20).stdout
        return (200 if "1 succeeded" in out and "1 2xx" in out else 0), b""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


class Server:
    name = "server"

    def __init__(self):
        self.process = None
        self.listening = False  # its own listening socket was seen

    def pids(self):
        return [self.process.pid]

    def cpu_seconds(self):
        return cpu_seconds(self.pids())

    def resident_kib(self):
        return resident_kib(self.pids())

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _wait_until_listening(self, ports, seconds=10):
        """A server that does not come up is ended before the error goes on,
        since no `with` block will end it."""
        try:
            for port in ports:
                wait_for_port(port, self.process, self.pids, seconds)
            self.listening = True
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class OurService(Server):
    name = "ours"

    def __init__(self, binary, log_path, workers=None):
        super().__init__()
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env["VELTRIN_WORKER_THREADS"] = str(workers or SERVER_WORKERS)
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen([binary], stdout=self.log, stderr=self.log, env=env,
                                        preexec_fn=pinned_to(SERVER_CORES))
        self.port = SERVICE_PORT
        self._wait_until_listening([self.port])

    def connect(self, timeout=120):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def post(self, path, body=b"", content_type=None, timeout=120, connection=None):
        """Status, body and seconds of one POST, on `connection` (kept open)
        or on a connection of its own."""
        own = connection is None
        if own:
            connection = self.connect(timeout)
        headers = {"Content-Type": content_type} if content_type else {}
        try:
            started = time.perf_counter()
            connection.request("POST", path, body=body, headers=headers)
            reply = connection.getresponse()
            data = reply.read()
            return reply.status, data, time.perf_counter() - started
        finally:
            if own:
                connection.close()

    def stop(self):
        # A core left running would outlive the service. Only ours is asked:
        # before its socket was seen, the port may be somebody else's.
        if self.listening and self.process.poll() is None:
            try:
                self.post("/stop", timeout=20)
            except OSError:
                pass
        super().stop()
        self.log.close()


class Nginx(Server):
    """nginx from the Debian package, with our configuration in `folder`."""
    name = "nginx"

    def __init__(self, folder, body):
        super().__init__()
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        self.h2_port = free_port()
        with open(os.path.join(HERE, "nginx.conf.in")) as template:
            text = template.read()
        for key, value in {"@FOLDER@": folder, "@HTTP1_PORT@": str(self.port),
                           "@H2C_PORT@": str(self.h2_port), "@BODY@": body,
                           "@WORKERS@": str(SERVER_WORKERS)}.items():
            text = text.replace(key, value)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as out:
            out.write(text)
        self.log = open(os.path.join(folder, "stderr.log"), "ab")
        self.process = subprocess.Popen(
            ["nginx", "-p", folder, "-c", config, "-e", os.path.join(folder, "error.log")],
            stdout=self.log, stderr=self.log, preexec_fn=pinned_to(SERVER_CORES))
        self._wait_until_listening([self.port, self.h2_port])

    def pids(self):
        return [self.process.pid] + children_of(self.process.pid)

    def stop(self):
        super().stop()
        self.log.close()


class Nghttpd(Server):
    """nghttpd serving `docroot` over h2c, one worker per core."""
    name = "nghttpd"

    def __init__(self, docroot, log_path):
        super().__init__()
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            ["nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docroot, "-n", str(SERVER_WORKERS),
             str(self.port)],
            stdout=self.log, stderr=self.log, preexec_fn=pinned_to(SERVER_CORES))
        self._wait_until_listening([self.port])

    def stop(self):
        super().stop()
        self.log.close()
