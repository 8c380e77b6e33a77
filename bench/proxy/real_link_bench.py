#!/usr/bin/env python3
"""Media relay over a link with a round trip (run as root).

Loopback hides every cost that grows with the round trip: receive windows, handshakes,
connection pools. Here the service (nginx over TLS serving a 256 MiB file, with a tuned server's
send buffers, up to 32 MiB) lives in one network namespace and the players in another, joined by
the delay line (bench/net/delay_line, set up by bench/net/link.py): RTT 0, 20, 50 and 100 ms, each
on an unlimited link and on a 1 Gbit/s link with a drop-tail queue of one bandwidth-delay product
(at least 1 MiB), at MTU 9000 and at the Internet's 1500 (six times the packets per byte, and
another share of the receive buffer offered as window). The client namespace keeps the kernel's
default buffers. Three peers from the client namespace, measured in the same run:
  direct  curl straight to the service over TLS
  nginx   nginx as a tuned reverse proxy (the block of BENCH-PEERS.md: proxy_buffering off,
          256k buffers, keepalive 64, upstream TLS verified and resumed; plus TLS 1.3 upstream,
          which nginx 1.22 leaves off), plain HTTP to the player
  relay   zuno-bridge's media proxy, plain HTTP to the player
Each phase starts fresh proxies, and each run repeats every phase (median and range printed):
  a. one download of the whole file with curl: MB/s, and the proxy's CPU seconds per GiB
     (utime+stime of zuno-bridge, of nginx's master and workers). A download still running after
     --max-download-s is stopped there and its rate is the bytes received over that time (marked
     "*"); the relay's fixed buffers make it slow enough at high RTT for that to matter.
  b. time to the first body byte of a 16 KiB range from byte 100000000: the first request after
     the proxy started, the median of requests 2-8 (each a new player connection, read to the
     end of its range, so that the proxy may keep its service connection for the next) and a
     request right after one for "bytes=100000000-" abandoned 1 MiB into its body (a seek). For
     direct, curl's time_starttransfer of the 8 transfers of one curl process (which reuses its
     connection), and of a fresh process after a curl whose output closed mid-body.
  c. kernel memory of one stalled stream (and c'. of one whose body has no strong validator, the
     same file at /plain/ without ETag and Last-Modified, which the relay cannot continue and
     so keeps its transfer for): the player reads 1 MiB of the whole file and stops
     reading without closing; after --stall-wait seconds, `ss -tmi` in the client namespace for
     the proxy's socket to the service and its accepted socket to the player. Allocated bytes of
     a socket = r + w + f of skmem (rmem_alloc, wmem_queued, fwd_alloc: what the socket has
     charged against net.ipv4.tcp_mem); t (wmem_alloc) is left out, being the part of the write
     queue still held by the device, already inside w. Also the proxy processes' resident memory.
  d. connections the service accepted for requests 1-8 of (b) (nginx stub_status), and its
     connections still established after them: whether the proxy reused connections.
Before any measurement the line is validated: ping RTT against twice the one-way delay, raw TCP
with autotuning against the raw link rate (or what the client's receive buffer allows at that
RTT) and with a 128 KiB receive buffer against 128 KiB x 1.3 per RTT; the raw and autotuned
rates are the best of up to three transfers, as one can lose the CPU on a shared machine. A
failure ends the run with status 1.

    python3 bench/proxy/real_link_bench.py --bridge build/release/shell/zuno-bridge \\
        [--delay-line build/release/bench/net/delay_line] [--rtt 0,20,50,100] \\
        [--links unlimited,1g] [--mtu 9000,1500] [--runs 3] [--stall-wait 5] [--max-download-s 30] [--quick]

--quick is one run at RTT 0 and 50 ms on the unlimited link and at 50 ms on the 1 Gbit/s link at
MTU 1500 (about 2 minutes). Needs about 300 MB in /tmp; the full set has twice the
configurations it had at MTU 9000 alone (then about 22 minutes).
"""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "net"))
import link as netlink  # noqa: E402

SERVICE_HOST = "service.test"
SERVICE_PORT = 8443
STATUS_PORT = 8081
NGINX_PROXY_PORT = 8080
FILE_NAME = "file.bin"
RANGE_START = 100_000_000
ROW_READ = 16 << 10
ABANDON_READ = 1 << 20
STALL_READ = 1 << 20
MiB = 1 << 20
GiB = 1 << 30
LINK_RATES = {"unlimited": 0, "1g": 1000}
TCP_IP_HEADERS = 52
# What the kernel hands out in window per byte of receive buffer is about half with 9000-byte
# packets in 16 KiB allocations; the autotuned transfer is judged against this much.
WINDOW_SHARE = 0.5
SERVICE_ORIGIN = f"https://{SERVICE_HOST}:{SERVICE_PORT}"
SERVICE_URL = f"{SERVICE_ORIGIN}/{FILE_NAME}"
# The same file without a strong validator (no ETag, no Last-Modified): a body the relay cannot
# continue, so a stalled player keeps its transfer.
UNVALIDATED_PATH = f"/plain/{FILE_NAME}"


def default_delay_line():
    """The delay line of a release build: the tests' target when tests are built, else the
    benchmarks' (bench/net/CMakeLists.txt)."""
    for folder in ("tests/proxy", "bench/net"):
        path = os.path.join(ROOT, "build/release", folder, "delay_line")
        if os.access(path, os.X_OK):
            return path
    return os.path.join(ROOT, "build/release/bench/net/delay_line")


def out(text=""):
    print(text, flush=True)


def median_range(values, digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    m = statistics.median(values)
    if min(values) == max(values):
        return f"{m:.{digits}f}"
    return f"{m:.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


# ---- processes ----

def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def resident_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def wait_for_port(namespace, port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with netlink.inside(namespace):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if sock.connect_ex(("127.0.0.1", port)) == 0:
                return True
        finally:
            sock.close()
        time.sleep(0.02)
    return False


def stop_process(link, process, grace=5.0):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    link.forget(process)


# ---- the service ----

def make_certificates(folder):
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{SERVICE_HOST}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Zuno Real Link Bench CA", "-keyout", "ca.key", "-out", "ca.pem"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={SERVICE_HOST}", "-keyout",
         "server.key", "-out", "server.csr"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return os.path.join(folder, "ca.pem")


FOLDER_PREFIX = "zuno-real-link-"


def remove_stale_folders():
    """Folders of runs that were killed before they could clean up (the file is 256 MiB)."""
    for entry in os.listdir("/tmp"):
        match = re.fullmatch(f"{FOLDER_PREFIX}([0-9]+)-.*", entry)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            shutil.rmtree(os.path.join("/tmp", entry), ignore_errors=True)


def nginx_conf(folder, name, workers, http_block):
    path = os.path.join(folder, f"{name}.conf")
    with open(path, "w") as f:
        # Root's workers read the files of a private temporary folder.
        f.write(f"user root;\nworker_processes {workers};\ndaemon off;\n"
                f"worker_rlimit_nofile 20000;\npid {folder}/{name}.pid;\n"
                f"error_log {folder}/{name}.error.log;\n"
                "events { worker_connections 8192; }\n"
                f"http {{\n  access_log off;\n  client_body_temp_path {folder}/{name}-body;\n"
                f"  proxy_temp_path {folder}/{name}-proxy;\n{http_block}}}\n")
    return path


def start_service(link, folder):
    conf = nginx_conf(folder, "service", 2, f"""  default_type application/octet-stream;
  keepalive_requests 100000;
  # nginx 1.22 leaves TLS 1.3 off unless told; a production server offers it.
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {{
    # No sndbuf= here: SO_SNDBUF is capped by net.core.wmem_max and turns off the kernel's
    # sizing; the namespace's tcp_wmem lets each socket grow to 32 MiB instead.
    listen {SERVICE_PORT} ssl;
    ssl_certificate {folder}/server.pem;
    ssl_certificate_key {folder}/server.key;
    root {folder}/www;
    location /plain/ {{ alias {folder}/www/; etag off; add_header Last-Modified ""; }}
  }}
  server {{
    listen 127.0.0.1:{STATUS_PORT};
    location = /status {{ stub_status; }}
  }}
""")
    process = link.popen(link.service, ["/usr/sbin/nginx", "-p", folder, "-e",
                                        f"{folder}/service.error.log", "-c", conf],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for_port(link.service, STATUS_PORT):
        raise RuntimeError("the service's nginx did not start: " +
                           open(f"{folder}/service.error.log").read())
    return process


def service_status(link):
    with netlink.inside(link.service):
        sock = socket.create_connection(("127.0.0.1", STATUS_PORT), timeout=5)
    with sock:
        sock.sendall(b"GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n")
        data = b""
        while chunk := sock.recv(4096):
            data += chunk
    numbers = re.search(rb"\n\s*(\d+)\s+(\d+)\s+(\d+)", data)
    return int(numbers.group(1))


def service_established(link):
    done = link.run(link.service, ["ss", "-Htn", "state", "established",
                                   f"( sport = :{SERVICE_PORT} )"])
    return len([line for line in done.stdout.splitlines() if line.strip()])


# ---- the proxies ----

class NginxProxy:
    name = "nginx"

    def __init__(self, link, folder, ca):
        self.link = link
        self.folder = folder
        self.port = NGINX_PROXY_PORT
        self.conf = nginx_conf(folder, "proxy", "auto", f"""  upstream up {{ server {SERVICE_HOST}:{SERVICE_PORT}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{NGINX_PROXY_PORT};
    location / {{ proxy_pass https://up; proxy_buffering off;
      proxy_buffer_size 256k; proxy_buffers 4 256k; proxy_busy_buffers_size 256k;
      proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_ssl_trusted_certificate {ca}; proxy_ssl_verify on; proxy_ssl_name {SERVICE_HOST};
      proxy_ssl_session_reuse on;
      # Beyond the block in BENCH-PEERS.md: nginx 1.22 offers an upstream only TLS 1.2 unless
      # told, a round trip more per handshake than the relay pays; 1.23.4 made this the default.
      proxy_ssl_protocols TLSv1.2 TLSv1.3; }}
  }}
""")
        self.process = None

    def start(self):
        self.process = self.link.popen(
            self.link.client, ["/usr/sbin/nginx", "-p", self.folder, "-e",
                               f"{self.folder}/proxy.error.log", "-c", self.conf],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.link.client, self.port):
            raise RuntimeError("nginx proxy did not start: " +
                               open(f"{self.folder}/proxy.error.log").read())

    def stop(self):
        stop_process(self.link, self.process)

    def pids(self):
        return [self.process.pid, *children_of(self.process.pid)]

    def request_head(self, range_start=None, range_end=None, path=f"/{FILE_NAME}"):
        head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
        if range_start is not None:
            head += f"Range: bytes={range_start}-{'' if range_end is None else range_end}\r\n"
        return (head + "\r\n").encode()

    def url(self):
        return f"http://127.0.0.1:{self.port}/{FILE_NAME}"


class Relay:
    name = "relay"

    def __init__(self, link, folder, bridge, ca):
        self.link = link
        self.folder = folder
        self.bridge = bridge
        self.ca = ca
        self.process = None
        self.port = 0

    def start(self):
        self.port = 0
        self.log = open(os.path.join(self.folder, "bridge.log"), "ab")
        self.process = self.link.popen(
            self.link.client, [self.bridge, "--service-origin", SERVICE_ORIGIN, "--ca-file",
                               self.ca],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        # Standard input stays open for the bridge's whole life: its end stops the bridge. The
        # port is 0 until the listener is bound.
        deadline = time.monotonic() + 10
        call = 0
        while not self.port and time.monotonic() < deadline:
            call += 1
            self.process.stdin.write(f'{{"id":{call},"cmd":"get_media_proxy_port"}}\n')
            self.process.stdin.flush()
            reply = json.loads(self.process.stdout.readline() or "{}")
            self.port = int(reply.get("ok") or 0)
            if not self.port:
                time.sleep(0.005)
        if not self.port:
            raise RuntimeError(f"zuno-bridge published no proxy port: {reply}")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        stop_process(self.link, self.process)
        self.log.close()

    def pids(self):
        return [self.process.pid]

    def request_head(self, range_start=None, range_end=None, path=f"/{FILE_NAME}"):
        target = "/?url=" + urllib.parse.quote(SERVICE_ORIGIN + path, safe="")
        head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
        if range_start is not None:
            head += f"Range: bytes={range_start}-{'' if range_end is None else range_end}\r\n"
        return (head + "\r\n").encode()

    def url(self):
        return f"http://127.0.0.1:{self.port}/?url=" + urllib.parse.quote(SERVICE_URL, safe="")


# ---- the player ----

def player_request(link, port, head, body_bytes, keep=False, timeout=60):
    """Time to the first body byte in ms; reads `body_bytes` of the body, then closes (or not)."""
    with netlink.inside(link.client):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    buffer = bytearray(256 << 10)
    view = memoryview(buffer)
    start = time.perf_counter()
    sock.connect(("127.0.0.1", port))
    sock.sendall(head)
    received = b""
    while (end := received.find(b"\r\n\r\n")) < 0:
        got = sock.recv(65536)
        if not got:
            raise RuntimeError(f"the proxy closed before the head ended: {received[:200]!r}")
        received += got
    status = int(received.split(b" ", 2)[1])
    body = len(received) - end - 4
    while body == 0:
        got = sock.recv_into(view)
        if not got:
            raise RuntimeError(f"the proxy sent no body (status {status})")
        body += got
    first_byte_ms = (time.perf_counter() - start) * 1000
    while body < body_bytes:
        got = sock.recv_into(view)
        if not got:
            break
        body += got
    if status not in (200, 206):
        raise RuntimeError(f"status {status}: {received[:300]!r}")
    if keep:
        return first_byte_ms, sock
    sock.close()
    return first_byte_ms, None


def curl(link, url, ca=None, extra=(), max_time=None):
    argv = ["curl", "-sS", "-o", "/dev/null", "-w",
            "%{size_download} %{speed_download} %{time_starttransfer} %{http_code}"]
    if ca:
        argv += ["--cacert", ca]
    if max_time:
        argv += ["--max-time", str(max_time)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = link.run(link.client, [*argv, *extra, url])
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    fields = done.stdout.split()
    if len(fields) != 4 or fields[3] not in ("200", "206"):
        raise RuntimeError(f"curl {url}: {done.returncode} {done.stdout} {done.stderr}")
    return {
        "bytes": int(fields[0]),
        "rate": float(fields[1]),
        "first_byte_ms": float(fields[2]) * 1000,
        "capped": done.returncode == 28,
        "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
    }


# ---- the phases ----

def throughput(link, peer, ca, max_time):
    if peer is None:
        result = curl(link, SERVICE_URL, ca=ca, max_time=max_time)
        result["proxy_cpu_per_gib"] = None
        return result
    peer.start()
    try:
        before = cpu_seconds(peer.pids())
        result = curl(link, peer.url(), max_time=max_time)
        spent = cpu_seconds(peer.pids()) - before
    finally:
        peer.stop()
    result["proxy_cpu_per_gib"] = spent / (result["bytes"] / GiB) if result["bytes"] else None
    return result


def first_bytes(link, peer, ca, rtt_ms):
    """(first, median of 2-8, after abandoned) in ms, new service connections, established."""
    settle = 0.1 + 2 * rtt_ms / 1000
    row_end = RANGE_START + ROW_READ - 1
    if peer is None:
        accepts = service_status(link)
        argv = ["curl", "-sS", "--cacert", ca, "-r", f"{RANGE_START}-{row_end}", "-w",
                "%{time_starttransfer}\\n"]
        for _ in range(8):
            argv += ["-o", "/dev/null", SERVICE_URL]
        done = link.run(link.client, argv)
        times = [float(word) * 1000 for word in done.stdout.split()]
        if len(times) != 8:
            raise RuntimeError(f"curl: {done.returncode} {done.stdout} {done.stderr}")
        new_connections = service_status(link) - accepts - 1
        time.sleep(settle)
        established = service_established(link)
        # curl stops when its output closes, mid-body.
        link.run(link.client, ["sh", "-c", f"curl -sS --cacert {ca} -r {RANGE_START}- "
                               f"{SERVICE_URL} 2>/dev/null | head -c {ABANDON_READ} >/dev/null"])
        ranged = ["-r", f"{RANGE_START}-{row_end}"]
        after = curl(link, SERVICE_URL, ca=ca, extra=ranged)["first_byte_ms"]
        return times[0], statistics.median(times[1:]), after, new_connections, established
    peer.start()
    try:
        row = peer.request_head(RANGE_START, row_end)
        accepts = service_status(link)
        times = [player_request(link, peer.port, row, ROW_READ)[0] for _ in range(8)]
        new_connections = service_status(link) - accepts - 1
        time.sleep(settle)
        established = service_established(link)
        player_request(link, peer.port, peer.request_head(RANGE_START), ABANDON_READ)
        after = player_request(link, peer.port, row, ROW_READ)[0]
    finally:
        peer.stop()
    return times[0], statistics.median(times[1:]), after, new_connections, established


SKMEM_FIELDS = {"r": "rmem_alloc", "rb": "rcv_buf", "t": "wmem_alloc", "tb": "snd_buf",
                "f": "fwd_alloc", "w": "wmem_queued", "o": "opt_mem", "bl": "back_log",
                "d": "drops"}


def sockets_in(link, namespace):
    """[(local, peer, {skmem field: value})] of the established TCP sockets."""
    done = link.run(namespace, ["ss", "-tmin", "state", "established"])
    records = []
    for line in done.stdout.splitlines()[1:]:
        if line and not line[0].isspace():
            records.append(line)
        elif records:
            records[-1] += " " + line
    found = []
    for record in records:
        addresses = re.findall(r"(\S+:\d+)", record.split("skmem")[0])
        skmem = re.search(r"skmem:\(([^)]*)\)", record)
        if len(addresses) < 2 or not skmem:
            continue
        fields = {k: int(v) for k, v in re.findall(r"([a-z]+)(\d+)", skmem.group(1))}
        found.append((addresses[0], addresses[1], fields))
    return found


def allocated(fields):
    return fields.get("r", 0) + fields.get("w", 0) + fields.get("f", 0)


def stalled_memory(link, peer, stall_wait, path=f"/{FILE_NAME}"):
    peer.start()
    try:
        _, player = player_request(link, peer.port, peer.request_head(path=path), STALL_READ,
                                   keep=True)
        try:
            time.sleep(stall_wait)
            sockets = sockets_in(link, link.client)
            rss = resident_bytes(peer.pids())
        finally:
            player.close()
    finally:
        peer.stop()
    service_side = f"{netlink.SERVICE_ADDRESS}:{SERVICE_PORT}"
    player_side = f"127.0.0.1:{peer.port}"
    upstream = [s[2] for s in sockets if s[1] == service_side]
    downstream = [s[2] for s in sockets if s[0] == player_side]
    # A proxy may let a stalled stream's transfer go and hold no socket to the service at all;
    # that counts as nothing allocated, and the socket counts are printed beside the bytes.

    def summed(group):
        return {k: sum(f.get(k, 0) for f in group) for k in SKMEM_FIELDS}

    up, down = summed(upstream), summed(downstream)
    return {"upstream": up, "downstream": down, "sockets": (len(upstream), len(downstream)),
            "total": allocated(up) + allocated(down), "rss": rss}


def describe_skmem(fields, count):
    if not count:
        return "no socket"
    sockets = f"{count} sockets: " if count > 1 else ""
    return sockets + " ".join(f"{k}{fields[k]}" for k in ("r", "rb", "t", "tb", "f", "w"))


# ---- validation ----

def validate(link, configs, seconds, client_rmem_max):
    out("== validation of the line ==")
    failures = []
    raw_rate = {}
    # The forwarder's ceiling is in packets as much as in bytes: each MTU has its own.
    for name, mtu in sorted({(name, mtu) for name, _, mtu in configs}):
        rate = LINK_RATES[name]
        link.configure(delay_ms=0, rate_mbit=rate, queue_bytes=queue_for(0, rate), mtu=mtu)
        # The line's rate counts whole packets; TCP's payload is what is left of each after the
        # IP and TCP headers (with timestamps), 3.5 % at MTU 1500.
        payload = rate * 1e6 / 8 * (mtu - TCP_IP_HEADERS) / mtu
        raw = best_transfer(link, seconds, 0.8 * payload if rate else 0)
        raw_rate[(name, mtu)] = raw["steady_rate"]
        configured = (f", configured {rate / 8:.0f} MB/s ({payload / 1e6:.0f} MB/s of payload)"
                      if rate else " (the forwarder's ceiling)")
        out(f"raw link rate, {name}, MTU {mtu}: {raw['steady_rate'] / 1e6:.0f} MB/s at RTT 0"
            f"{configured}")
        if rate and raw["steady_rate"] < 0.8 * payload:
            failures.append(f"{name} MTU {mtu}: raw link rate below 80 % of the configured "
                            "rate's payload")
    out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'ping ms median (min-max)':>26} "
        f"{'autotuned MB/s':>15} {'expected':>9} {'128K rcvbuf MB/s':>17} {'expected':>9}")
    for name, rtt, mtu in configs:
        rate = LINK_RATES[name]
        link.configure(rtt_ms=rtt, rate_mbit=rate, queue_bytes=queue_for(rtt, rate), mtu=mtu)
        pings = netlink.ping(link.client, netlink.SERVICE_ADDRESS, count=10, interval=0.05)
        fixed = netlink.tcp_transfer(link, seconds, rcvbuf=128 << 10)
        expected_auto = raw_rate[(name, mtu)]
        if rtt:
            expected_auto = min(expected_auto, WINDOW_SHARE * client_rmem_max / (rtt / 1000))
        expected_fixed = (128 << 10) * 1.3 / (rtt / 1000) if rtt else None
        auto = best_transfer(link, seconds, 0.5 * expected_auto)
        where = f"{name} RTT {rtt} MTU {mtu}"
        ping_text = "no reply"
        if pings:
            ping_median = statistics.median(pings)
            ping_text = f"{ping_median:.2f} ({min(pings):.2f}-{max(pings):.2f})"
            if abs(ping_median - rtt) > max(0.2 * rtt, 1.0):
                failures.append(f"{where}: ping {ping_median:.2f} ms")
        if len(pings) < 8:
            failures.append(f"{where}: {10 - len(pings)} of 10 pings unanswered")
        if auto["steady_rate"] < 0.5 * expected_auto:
            failures.append(f"{where}: autotuned TCP {auto['steady_rate'] / 1e6:.1f} "
                            f"MB/s, far below {expected_auto / 1e6:.1f}")
        if expected_fixed and not 0.5 < fixed["steady_rate"] / expected_fixed < 2:
            failures.append(f"{where}: 128 KiB receive buffer gave "
                            f"{fixed['steady_rate'] / 1e6:.2f} MB/s, expected about "
                            f"{expected_fixed / 1e6:.2f}")
        fixed_expected_text = f"{expected_fixed / 1e6:.2f}" if expected_fixed else "-"
        out(f"{name:10} {rtt:>4} {mtu:>5} {ping_text:>26} {auto['steady_rate'] / 1e6:>15.1f} "
            f"{expected_auto / 1e6:>9.1f} {fixed['steady_rate'] / 1e6:>17.2f} "
            f"{fixed_expected_text:>9}")
    out("(TCP rates: the second half of a transfer, after slow start; 'expected' for autotuned: "
        f"the raw link rate, or {WINDOW_SHARE} x the client's tcp_rmem max per RTT if lower)")
    out(f"line counters: {link.stats()}")
    if failures:
        out("validation FAILED: " + "; ".join(failures))
        return False
    out("validation passed")
    return True


def best_transfer(link, seconds, enough, tries=3):
    """The fastest of up to `tries` bulk transfers, stopping at one of `enough` bytes/s: on a
    shared machine one transfer can lose the CPU for a while, and what is checked is what the
    line can do."""
    best = None
    for _ in range(tries):
        done = netlink.tcp_transfer(link, seconds)
        if best is None or done["steady_rate"] > best["steady_rate"]:
            best = done
        if best["steady_rate"] >= enough:
            break
    return best


def queue_for(rtt_ms, rate_mbit):
    if not rate_mbit:
        return 0
    return max(netlink.bdp_bytes(rtt_ms, rate_mbit), MiB)


# ---- the run ----

def check_unvalidated(link, ca):
    """The file's second address must carry no validator, or the relay could continue it."""
    done = link.run(link.client, ["curl", "-sS", "-D", "-", "-o", "/dev/null", "--cacert", ca,
                                  "-r", "0-0", SERVICE_ORIGIN + UNVALIDATED_PATH])
    head = done.stdout.lower()
    if " 206 " not in head.split("\n", 1)[0] or "etag:" in head or "last-modified:" in head:
        raise RuntimeError(f"{UNVALIDATED_PATH} still names a validator: {done.stdout}")


def measure(link, args, configs, ca, folder):
    check_unvalidated(link, ca)
    relay = Relay(link, folder, args.bridge, ca)
    nginx = NginxProxy(link, folder, ca)
    peers = [("direct", None), ("nginx", nginx), ("relay", relay)]
    results = {}
    for name, rtt, mtu in configs:
        rate = LINK_RATES[name]
        link.configure(rtt_ms=rtt, rate_mbit=rate, queue_bytes=queue_for(rtt, rate), mtu=mtu)
        line_before = link.stats()
        rows = results[(name, rtt, mtu)] = {"throughput": {}, "first_bytes": {}, "stalled": {},
                                       "stalled_unvalidated": {}}
        out(f"-- {name}, RTT {rtt} ms, MTU {mtu} --")
        for run in range(1, args.runs + 1):
            for label, peer in peers:
                r = throughput(link, peer, ca, args.max_download_s)
                rows["throughput"].setdefault(label, []).append(r)
                cpu = (f", proxy CPU {r['proxy_cpu_per_gib']:.2f} s/GiB"
                       if r["proxy_cpu_per_gib"] is not None else "")
                out(f"  run {run} {label:6} download {r['rate'] / 1e6:8.2f} MB/s"
                    f"{'*' if r['capped'] else ' '} ({r['bytes'] / MiB:.0f} MiB){cpu}, "
                    f"curl CPU {r['cpu'] / (r['bytes'] / GiB):.2f} s/GiB")
            for label, peer in peers:
                r = first_bytes(link, peer, ca, rtt)
                rows["first_bytes"].setdefault(label, []).append(r)
                out(f"  run {run} {label:6} first byte: first {r[0]:.1f} ms, 2-8 median "
                    f"{r[1]:.1f} ms, after abandoned {r[2]:.1f} ms; service accepted {r[3]} "
                    f"connections for 8 requests, {r[4]} established after them")
            for label, peer in peers[1:]:
                for kind, path in (("stalled", f"/{FILE_NAME}"),
                                   ("stalled_unvalidated", UNVALIDATED_PATH)):
                    r = stalled_memory(link, peer, args.stall_wait, path)
                    rows[kind].setdefault(label, []).append(r)
                    up, down = r["sockets"]
                    what = "stalled" if kind == "stalled" else "stalled, no validator"
                    out(f"  run {run} {label:6} {what}: to service "
                        f"[{describe_skmem(r['upstream'], up)}] to player "
                        f"[{describe_skmem(r['downstream'], down)}] allocated "
                        f"{r['total'] / 1024:.0f} KiB, RSS {r['rss'] / MiB:.1f} MiB")
        out(f"  line before: {line_before}")
        out(f"  line after:  {link.stats()}")
    return results


def report(results, configs, runs):
    out()
    out(f"== summary: median (min-max) of {runs} run(s); ratios per run, then their median ==")

    def per_run(rows, a, b, key):
        return [x[key] / y[key] if y[key] else None for x, y in zip(rows[a], rows[b])]

    out()
    out("a. one download of the whole file (MB/s; * = stopped at --max-download-s in some run)")
    out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'direct':>22} {'nginx':>22} {'relay':>22} "
        f"{'relay/direct':>22} {'relay/nginx':>22}")
    for key in configs:
        t = results[key]["throughput"]
        cells = []
        for label in ("direct", "nginx", "relay"):
            star = "*" if any(r["capped"] for r in t[label]) else ""
            cells.append(median_range([r["rate"] / 1e6 for r in t[label]]) + star)
        cells.append(median_range(per_run(t, "relay", "direct", "rate"), 3))
        cells.append(median_range(per_run(t, "relay", "nginx", "rate"), 3))
        out(f"{key[0]:10} {key[1]:>4} {key[2]:>5} " + " ".join(f"{c:>22}" for c in cells))
    out()
    out("a. CPU seconds per GiB relayed (utime+stime)")
    out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'nginx':>22} {'relay':>22} {'relay/nginx':>22} "
        f"{'curl via relay':>22} {'curl direct':>22}")
    for key in configs:
        t = results[key]["throughput"]
        cells = [median_range([r["proxy_cpu_per_gib"] for r in t["nginx"]], 2),
                 median_range([r["proxy_cpu_per_gib"] for r in t["relay"]], 2),
                 median_range(per_run(t, "relay", "nginx", "proxy_cpu_per_gib"), 2),
                 median_range([r["cpu"] / (r["bytes"] / GiB) for r in t["relay"]], 2),
                 median_range([r["cpu"] / (r["bytes"] / GiB) for r in t["direct"]], 2)]
        out(f"{key[0]:10} {key[1]:>4} {key[2]:>5} " + " ".join(f"{c:>22}" for c in cells))
    out()
    out("b. time to the first body byte of Range: bytes=100000000- (ms)")
    out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'peer':7} {'first after start':>22} "
        f"{'requests 2-8':>22} {'after abandoned':>22}")
    for key in configs:
        f = results[key]["first_bytes"]
        for label in ("direct", "nginx", "relay"):
            cells = [median_range([r[i] for r in f[label]]) for i in range(3)]
            out(f"{key[0]:10} {key[1]:>4} {key[2]:>5} {label:7} " +
                " ".join(f"{c:>22}" for c in cells))
    out()
    for kind, title in (("stalled", "c. one stalled stream"),
                        ("stalled_unvalidated",
                         "c'. one stalled stream of a body without a strong validator (the relay "
                         "cannot continue it, so it keeps its transfer)")):
        out(f"{title}: the proxy's two sockets, allocated = r + w + f (KiB); "
            "process RSS (MiB)")
        out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'relay to service':>20} "
            f"{'relay to player':>20} {'relay sum':>20} {'nginx sum':>20} {'relay/nginx':>18} {'relay RSS':>16} "
            f"{'nginx RSS':>16} {'sockets to service':>19}")
        for key in configs:
            s = results[key][kind]
            relay, nginx = s["relay"], s["nginx"]
            cells = [median_range([allocated(r["upstream"]) / 1024 for r in relay], 0),
                     median_range([allocated(r["downstream"]) / 1024 for r in relay], 0),
                     median_range([r["total"] / 1024 for r in relay], 0),
                     median_range([r["total"] / 1024 for r in nginx], 0),
                     median_range([a["total"] / b["total"] for a, b in zip(relay, nginx)], 2),
                     median_range([r["rss"] / MiB for r in relay], 1),
                     median_range([r["rss"] / MiB for r in nginx], 1),
                     median_range([r["sockets"][0] for r in relay], 0) + " / " +
                     median_range([r["sockets"][0] for r in nginx], 0)]
            out(f"{key[0]:10} {key[1]:>4} {key[2]:>5} {cells[0]:>20} {cells[1]:>20} {cells[2]:>20} "
                f"{cells[3]:>20} {cells[4]:>18} {cells[5]:>16} {cells[6]:>16} {cells[7]:>19}")
    out("   (nginx RSS: master and all workers; sockets to service: relay / nginx)")
    out()
    out("d. connections the service accepted for requests 1-8 of (b), and still established "
        "after them")
    out(f"{'link':10} {'RTT':>4} {'MTU':>5} {'direct':>22} {'nginx':>22} {'relay':>22}")
    for key in configs:
        f = results[key]["first_bytes"]
        cells = []
        for label in ("direct", "nginx", "relay"):
            accepted = median_range([r[3] for r in f[label]], 0)
            established = median_range([r[4] for r in f[label]], 0)
            cells.append(f"{accepted} / {established}")
        out(f"{key[0]:10} {key[1]:>4} {key[2]:>5} " + " ".join(f"{c:>22}" for c in cells))


def read_sysctl(namespace_link, namespace, key):
    return namespace_link.run(namespace, ["sysctl", "-n", key]).stdout.split()


class Bench:
    """The line and the service on it: nginx over TLS in the service namespace serving a file of
    random bytes from a private folder in /tmp, and the CA that signed its certificate. close()
    (or the end of the process) stops everything and removes the namespaces and the folder."""

    def __init__(self, delay_line, file_mib):
        self.file_mib = file_mib
        remove_stale_folders()
        self.link = netlink.Link(os.path.abspath(delay_line))
        self.folder = tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{os.getpid()}-", dir="/tmp")
        folder = self.folder
        self.link.after_close(lambda: shutil.rmtree(folder, ignore_errors=True))
        self.ca = None
        self.file = os.path.join(folder, "www", FILE_NAME)

    def start(self):
        link = self.link
        link.start()
        link.sysctl(link.service, "net.ipv4.tcp_wmem", f"4096 16384 {32 * MiB}")
        self.ca = make_certificates(self.folder)
        os.makedirs(os.path.dirname(self.file))
        with open(self.file, "wb") as f:
            subprocess.run(["head", "-c", str(self.file_mib * MiB), "/dev/urandom"], check=True,
                           stdout=f)
        start_service(link, self.folder)
        return self

    def close(self):
        self.link.close()

    def describe(self, title, bridge):
        """Prints what runs where and the sockets' settings; returns the client's tcp_rmem."""
        link = self.link
        client_rmem = read_sysctl(link, link.client, "net.ipv4.tcp_rmem")
        out(f"{title}: {self.file_mib} MiB over TLS from nginx (2 workers) in {link.service}, "
            f"peers in {link.client}; {os.cpu_count()} cores, kernel {platform.release()}")
        out(f"relay: {os.path.abspath(bridge)}")
        out(f"client tcp_rmem {' '.join(client_rmem)}, tcp_wmem "
            f"{' '.join(read_sysctl(link, link.client, 'net.ipv4.tcp_wmem'))} (defaults); "
            f"service tcp_wmem {' '.join(read_sysctl(link, link.service, 'net.ipv4.tcp_wmem'))}; "
            f"congestion control "
            f"{' '.join(read_sysctl(link, link.client, 'net.ipv4.tcp_congestion_control'))}")
        return client_rmem


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bridge", default=os.path.join(ROOT, "build/release/shell/zuno-bridge"))
    parser.add_argument("--delay-line", default=default_delay_line())
    parser.add_argument("--rtt", default="0,20,50,100", help="round trips in ms")
    parser.add_argument("--links", default="unlimited,1g", help="unlimited, 1g")
    parser.add_argument("--mtu", default="9000,1500",
                        help=f"the line's MTUs (576 to {netlink.MTU})")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--stall-wait", type=float, default=5.0)
    parser.add_argument("--max-download-s", type=float, default=30.0)
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--validation-seconds", type=float, default=4.0)
    parser.add_argument("--quick", action="store_true",
                        help="one run at RTT 0 and 50 ms on the unlimited link (MTU 9000), and "
                             "at 50 ms on the 1 Gbit/s link at MTU 1500")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.stall_wait = 1, 2.0
        args.validation_seconds = 3.0
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and TUN devices")
    for path in (args.bridge, args.delay_line, "/usr/sbin/nginx"):
        if not os.access(path, os.X_OK):
            sys.exit(f"not found: {path}")
    links = [name for name in args.links.split(",") if name]
    if any(name not in LINK_RATES for name in links):
        sys.exit(f"--links: choose among {', '.join(LINK_RATES)}")
    rtts = [int(x) for x in args.rtt.split(",") if x]
    mtus = [int(x) for x in args.mtu.split(",") if x]
    if any(not 576 <= mtu <= netlink.MTU for mtu in mtus):
        sys.exit(f"--mtu: from 576 to {netlink.MTU}")
    configs = [(name, rtt, mtu) for mtu in mtus for name in links for rtt in rtts]
    if args.quick:
        # Full-size packets on a rate-limited link: where the receive window, not the line's
        # packet rate, sets the pace.
        configs = [("unlimited", rtt, netlink.MTU) for rtt in (0, 50)] + [("1g", 50, 1500)]
    if args.file_mib * MiB <= RANGE_START + ABANDON_READ:
        sys.exit(f"--file-mib: the file must reach past byte {RANGE_START + ABANDON_READ}")

    bench = Bench(args.delay_line, args.file_mib)
    try:
        bench.start()
        link, folder, ca = bench.link, bench.folder, bench.ca
        client_rmem = bench.describe("media relay over a delay line", args.bridge)
        out(f"links: unlimited, and 1 Gbit/s with a drop-tail queue of max(BDP, 1 MiB); MTU "
            f"{', '.join(str(m) for m in sorted({c[2] for c in configs}))}; runs {args.runs}; stall wait {args.stall_wait:g} s; downloads "
            f"stopped after {args.max_download_s:g} s")
        out()
        if not validate(link, configs, args.validation_seconds, int(client_rmem[2])):
            return 1
        out()
        results = measure(link, args, configs, ca, folder)
        report(results, configs, args.runs)
        return 0
    finally:
        bench.close()


if __name__ == "__main__":
    sys.exit(main())
