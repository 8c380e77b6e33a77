#!/usr/bin/env python3
"""A link with a round trip between two network namespaces, for benchmarks and tests (as root).

The service namespace (zsvc-PID, 10.77.0.1) and the client namespace (zcli-PID, 10.77.0.2) are
joined by bench/net/delay_line: a TUN device in each and a FIFO per direction that holds every
packet for the one-way delay, behind an optional rate and drop-tail queue. The line runs for the
whole life of the Link and is re-set between configurations; it reads its commands from a pipe
and exits when that closes, so it cannot outlive this process. Names given in `hosts` resolve in
the client namespace for programs started through it: `ip netns exec` binds
/etc/netns/NAME/hosts over /etc/hosts.

Faults for a body in flight: outage(ms) drops every packet on the line, both ways, for a while;
move_client(address) gives the client another address of the line's subnet. Both ends hold a
/24 of 10.77.0.0 on their TUN device, so each routes the whole subnet into the line: after a
move, the service's packets to the new address reach the client, and new connections work. The
old address's flows die silently: the client has no such source address any more (its sockets'
packets fail the route look-up and never leave), and what the service sends to the old address
comes out of the line into a namespace that neither owns it nor forwards, which drops it without
an ICMP error or a reset. Established sockets are not told; each waits on its own timers.

Everything made is removed at exit, on SIGTERM/SIGINT/SIGHUP and by close(); namespaces of these
prefixes whose creating process is gone are removed when the next Link starts.

    link = Link(delay_line="build/release/bench/net/delay_line").start()
    try:
        link.configure(rtt_ms=50, rate_mbit=1000, queue_bytes=bdp_bytes(50, 1000), mtu=1500)
        print(ping(link.client, SERVICE_ADDRESS, count=3))  # round trips in ms
        print(tcp_transfer(link, seconds=3))  # bulk TCP from service to client
        nginx = link.popen(link.service, ["/usr/sbin/nginx", "-c", conf])  # stopped at close()
        link.run(link.client, ["curl", "https://service.test/"])  # resolves to the service
        link.outage(3000)  # the line drops everything, both ways, for 3 s
        link.move_client("10.77.0.3")  # old flows go silent, new ones leave from .3
        with inside(link.client):
            sock = socket.socket()  # lives in the client namespace
    finally:
        link.close()

Command line, for a look by hand or from a test:
    link.py up --delay-line PATH [--delay-ms D] [--mtu M]
                                                    sets up, prints the names, waits for Ctrl-C
    link.py tcp-source --port P                     (in a namespace) sends zeros to each client
    link.py tcp-sink --host H --port P --seconds S [--rcvbuf B]   prints one JSON line
"""

import argparse
import atexit
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

SERVICE_PREFIX = "zsvc-"
CLIENT_PREFIX = "zcli-"
SERVICE_ADDRESS = "10.77.0.1"
CLIENT_ADDRESS = "10.77.0.2"
PREFIX_LENGTH = 24
DEVICE = "dl0"
# The largest packet the line carries; configure(mtu=...) sets the devices lower.
MTU = 9000
CLONE_NEWNET = 0x40000000

# Proxy settings of the caller's environment would send the peers' requests elsewhere.
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                    "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def clean_environment():
    return {k: v for k, v in os.environ.items() if k not in _PROXY_VARIABLES}


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _netns_names():
    listed = _ip("netns", "list").stdout.split("\n")
    return [line.split()[0] for line in listed if line.strip()]


def _pid_alive(pid):
    return os.path.exists(f"/proc/{pid}")


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def _kill_and_wait(pids, grace=3.0):
    pids = [p for p in pids if _pid_alive(p)]
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_running(p) for p in pids):
        time.sleep(0.02)
    for pid in pids:
        if _running(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rfind(")") + 2] != "Z"


def _remove_namespace(name):
    # Processes inside it first: a namespace whose processes live on is only unmounted by
    # `ip netns del`, and its devices and addresses stay.
    pids = _ip("netns", "pids", name, check=False).stdout.split()
    # The delay line lives in the root namespace and holds the devices; it names the namespace
    # on its command line.
    for pid in os.listdir("/proc"):
        if pid.isdigit() and name.encode() in _cmdline(int(pid)):
            pids.append(pid)
    _kill_and_wait(sorted({int(p) for p in pids if int(p) != os.getpid()}))
    _ip("netns", "del", name, check=False)
    shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def remove_stale_namespaces():
    """Removes namespaces of this module's prefixes whose creating process no longer exists."""
    for name in _netns_names():
        match = re.fullmatch(f"(?:{SERVICE_PREFIX}|{CLIENT_PREFIX})([0-9]+)", name)
        if match and not _pid_alive(int(match.group(1))):
            _remove_namespace(name)


def _setns(fd):
    if hasattr(os, "setns"):
        os.setns(fd, CLONE_NEWNET)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


@contextlib.contextmanager
def inside(namespace):
    """Runs the block in the namespace (this thread only). Sockets made inside stay there."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)


def bdp_bytes(rtt_ms, rate_mbit):
    return int(rate_mbit * 1e6 / 8 * rtt_ms / 1000)


class Link:
    def __init__(self, delay_line, hosts=None, tag=None):
        tag = tag or str(os.getpid())
        self.service = SERVICE_PREFIX + tag
        self.client = CLIENT_PREFIX + tag
        self.delay_line_path = delay_line
        self.hosts = {"service.test": SERVICE_ADDRESS} if hosts is None else hosts
        self.line = None
        self.processes = []
        self.settings = {}
        self.client_address = CLIENT_ADDRESS
        self.mtu = MTU
        self._made = []
        self._after_close = []
        self._closed = False

    # ---- life ----

    def start(self):
        remove_stale_namespaces()
        install_cleanup(self)
        for name in (self.service, self.client):
            if name in _netns_names():
                _remove_namespace(name)
            _ip("netns", "add", name)
            self._made.append(name)
            self._sysctl(name, "net.ipv6.conf.all.disable_ipv6", "1")
            self._sysctl(name, "net.ipv6.conf.default.disable_ipv6", "1")
            _ip("-n", name, "link", "set", "lo", "up")
        folder = f"/etc/netns/{self.client}"
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
            for name, address in self.hosts.items():
                f.write(f"{address} {name}\n")
        self.line = subprocess.Popen(
            [self.delay_line_path, "--ns-a", self.service, "--ns-b", self.client, "--dev-a",
             DEVICE, "--dev-b", DEVICE, "--mtu", str(MTU), "--control"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            bufsize=1)
        ready = self.line.stdout.readline().strip()
        if ready != "ready":
            raise RuntimeError(f"delay_line did not start: {ready} {self.line.stderr.read()}")
        for address, name in ((SERVICE_ADDRESS, self.service), (CLIENT_ADDRESS, self.client)):
            _ip("-n", name, "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", DEVICE)
        return self

    def close(self):
        if self._closed:
            return
        self._closed = True
        # A second Ctrl-C must not cut the cleaning short.
        stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        try:
            self._close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    def _close(self):
        _kill_and_wait([p.pid for p in self.processes])
        for p in self.processes:
            with contextlib.suppress(Exception):
                p.wait(timeout=1)
        if self.line and self.line.poll() is None:
            with contextlib.suppress(Exception):
                self.line.stdin.close()
            try:
                self.line.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.line.kill()
                self.line.wait()
        for name in self._made:
            _remove_namespace(name)
        shutil.rmtree(f"/etc/netns/{self.client}", ignore_errors=True)
        for action in reversed(self._after_close):
            with contextlib.suppress(Exception):
                action()

    def after_close(self, action):
        """Runs `action` once the programs in the namespaces have stopped (a folder they used)."""
        self._after_close.append(action)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- the line ----

    def configure(self, delay_ms=None, rate_mbit=None, queue_bytes=None, rtt_ms=None,
                  mtu=None):
        """Sets the one-way delay (or half of rtt_ms), the rate (0: none), the queue and the
        devices' MTU (at most MTU). A new MTU holds for connections made after it."""
        if rtt_ms is not None:
            delay_ms = rtt_ms / 2
        if mtu is not None and mtu != self.mtu:
            if not 576 <= mtu <= MTU:
                raise ValueError(f"MTU {mtu}: the line carries 576 to {MTU}")
            for name in (self.service, self.client):
                _ip("-n", name, "link", "set", DEVICE, "mtu", str(mtu))
            self.mtu = mtu
        words = []
        for key, value in (("delay-ms", delay_ms), ("rate-mbit", rate_mbit),
                           ("queue-bytes", queue_bytes)):
            if value is not None:
                words.append(f"{key}={value}")
                self.settings[key] = value
        self._command("set " + " ".join(words))
        # Packets already in the line keep the old delay; let them drain.
        time.sleep(0.2 + 2 * float(self.settings.get("delay-ms", 0)) / 1000)

    def stats(self):
        return self._command("stats")

    def outage(self, ms):
        """Drops every packet on the line, both ways, for `ms` from now (0 ends an outage)."""
        self._command(f"drop {ms}")

    def move_client(self, address):
        """Gives the client namespace `address` (of 10.77.0.0/24) in place of its own; the old
        address's connections stay open and hear nothing again (see the module's text)."""
        # Deleted first: a second address of the same subnet would be the first's secondary,
        # and deleting a primary deletes its secondaries.
        _ip("-n", self.client, "addr", "del", f"{self.client_address}/{PREFIX_LENGTH}", "dev",
            DEVICE)
        _ip("-n", self.client, "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", DEVICE)
        self.client_address = address

    def _command(self, text):
        self.line.stdin.write(text + "\n")
        self.line.stdin.flush()
        reply = self.line.stdout.readline().strip()
        if reply.startswith("error") or not reply:
            raise RuntimeError(f"delay_line: {text}: {reply}")
        return reply

    # ---- programs in the namespaces ----

    def _sysctl(self, namespace, key, value):
        subprocess.run(["ip", "netns", "exec", namespace, "sysctl", "-q", "-w", f"{key}={value}"],
                       check=True, capture_output=True)

    def sysctl(self, namespace, key, value):
        self._sysctl(namespace, key, value)

    def popen(self, namespace, argv, **kwargs):
        """Starts a program in the namespace; it is stopped at close() if still running."""
        kwargs.setdefault("env", clean_environment())
        process = subprocess.Popen(["ip", "netns", "exec", namespace, *argv], **kwargs)
        self.processes.append(process)
        return process

    def run(self, namespace, argv, **kwargs):
        kwargs.setdefault("env", clean_environment())
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(["ip", "netns", "exec", namespace, *argv], **kwargs)

    def forget(self, process):
        if process in self.processes:
            self.processes.remove(process)


_links = []
_handlers_installed = False


def _close_all():
    for link in list(_links):
        with contextlib.suppress(Exception):
            link.close()


def _on_signal(number, frame):
    # Unwinds the program, so its own finally blocks run too; atexit then closes what is left.
    raise SystemExit(128 + number)


def install_cleanup(link):
    global _handlers_installed
    _links.append(link)
    if not _handlers_installed:
        _handlers_installed = True
        atexit.register(_close_all)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, _on_signal)


# ---- measurements of the line itself ----

def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def ping(namespace, address, count=10, interval=0.1, timeout=2.0):
    """ICMP echo round trips in ms from the namespace (no ping binary needed)."""
    with inside(namespace):
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    rtts = []
    try:
        sock.settimeout(timeout)
        for seq in range(count):
            body = struct.pack("!HH", ident, seq) + b"delay-line"
            header = struct.pack("!BBH", 8, 0, 0)
            packet = struct.pack("!BBH", 8, 0, _checksum(header + body)) + body
            sent = time.perf_counter()
            sock.sendto(packet, (address, 0))
            while True:
                try:
                    reply = sock.recv(2048)
                except socket.timeout:
                    break
                icmp = reply[(reply[0] & 0x0F) * 4:]
                if icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (ident, seq):
                    rtts.append((time.perf_counter() - sent) * 1000)
                    break
            time.sleep(interval)
    finally:
        sock.close()
    return rtts


def tcp_transfer(link, seconds, rcvbuf=None, port=5001):
    """Bulk TCP from the service namespace to the client namespace; rates in bytes/s."""
    here = os.path.abspath(__file__)
    source = link.popen(link.service, [sys.executable, here, "tcp-source", "--port", str(port)],
                        stdout=subprocess.PIPE, text=True)
    try:
        if source.stdout.readline().strip() != "listening":
            raise RuntimeError("tcp-source did not start")
        argv = [sys.executable, here, "tcp-sink", "--host", SERVICE_ADDRESS, "--port", str(port),
                "--seconds", str(seconds)]
        if rcvbuf:
            argv += ["--rcvbuf", str(rcvbuf)]
        done = link.run(link.client, argv, timeout=seconds + 30)
        if done.returncode != 0:
            raise RuntimeError(f"tcp-sink failed: {done.stderr}")
        return json.loads(done.stdout)
    finally:
        source.terminate()
        source.wait()
        link.forget(source)


def _tcp_source(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(4)
    print("listening", flush=True)
    chunk = memoryview(bytes(4 << 20))
    while True:
        conn, _ = server.accept()
        try:
            while True:
                conn.sendall(chunk)
        except OSError:
            conn.close()


def _tcp_sink(host, port, seconds, rcvbuf):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before connect: the window scale is agreed in the handshake.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect((host, port))
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    start = time.monotonic()
    half = start + seconds / 2
    end = start + seconds
    total = 0
    at_half = None
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if at_half is None and now >= half:
            at_half = (total, now)
        got = sock.recv_into(view)
        if not got:
            break
        total += got
    finished = time.monotonic()
    result = {
        "bytes": total,
        "rate": total / (finished - start),
        # Slow start takes many round trips to reach a large window; the second half is the
        # steady rate.
        "steady_rate": (total - at_half[0]) / (finished - at_half[1]) if at_half else 0.0,
        "rcvbuf": sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF),
    }
    sock.close()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up")
    up.add_argument("--delay-line", required=True)
    up.add_argument("--delay-ms", type=float, default=0)
    up.add_argument("--rate-mbit", type=float, default=0)
    up.add_argument("--queue-bytes", type=int, default=0)
    up.add_argument("--mtu", type=int, default=MTU)
    src = sub.add_parser("tcp-source")
    src.add_argument("--port", type=int, required=True)
    sink = sub.add_parser("tcp-sink")
    sink.add_argument("--host", required=True)
    sink.add_argument("--port", type=int, required=True)
    sink.add_argument("--seconds", type=float, required=True)
    sink.add_argument("--rcvbuf", type=int)
    args = parser.parse_args()
    if args.command == "tcp-source":
        _tcp_source(args.port)
    elif args.command == "tcp-sink":
        _tcp_sink(args.host, args.port, args.seconds, args.rcvbuf)
    else:
        link = Link(args.delay_line).start()
        link.configure(delay_ms=args.delay_ms, rate_mbit=args.rate_mbit,
                       queue_bytes=args.queue_bytes, mtu=args.mtu)
        print(f"service namespace {link.service} ({SERVICE_ADDRESS}), client namespace "
              f"{link.client} ({CLIENT_ADDRESS}); Ctrl-C removes them", flush=True)
        try:
            signal.pause()
        finally:
            link.close()


if __name__ == "__main__":
    main()
