#!/usr/bin/env python3
"""A mixed soak of the console host: zuno-bridge against nginx over TLS on loopback.

For --minutes N (default 10), at the same time:
  fetches    zuno_fetch of small JSON answers, error statuses, larger bodies (256 KiB, 2 MiB)
             and POSTed bodies; each checked for its exact status and body, and for the
             token the service saw (nginx or the helper echoes the Authorization header)
  uploads    zuno_upload_file of random files (empty to 1 MiB); the helper behind nginx
             answers with the part's length, SHA-256, file name, type and the Authorization
             header, all checked
  media      streams through the media proxy with seeks: Range requests at random offsets,
             read to the end (or, for a seek, up to a random point and then closed); every byte
             is checked against the file, a short or wrong body is a failure
  stalls     streams that read a little, pause 2-6 s (longer than the relay waits before it
             lets a stalled transfer go), then read to the end (the whole body must come) or
             close early
  tokens     set_auth_token to a new token every 2-5 s. The media requests' tokens are read
             from nginx's log afterwards: a request sent after a change's reply must carry that
             token or a later one. zuno_fetch stores its own token too, so a change waits for
             the fetches in flight and holds new ones back until its reply
  idle trim  every --trim-every seconds all traffic pauses, 24 slow fetches run at once (so the
             bridge holds more idle connections than a profile keeps), then nothing for a few
             seconds: the bridge's TCP connections to nginx (from /proc) must fall to the
             profile's limit within 5 s

It prints the counts per kind (attempted, ok, failed, short body, wrong body), the first
failures in detail, the trims seen, the bridge's peak resident memory (VmHWM) and peak open
descriptors, and exits 1 on any failure.

  soak.py [--bridge PATH] [--minutes N] [--trim-every S] [--seed N] [--keep]
          [--fetchers N] [--uploaders N] [--players N] [--stallers N]   (threads of each kind)
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BRIDGE = os.path.join(ROOT, "build", "release", "shell", "zuno-bridge")

# What one profile of the bridge keeps idle (http/idle_connections.h).
IDLE_LIMIT = 8
BURST = 24
MEDIA_FILES = {"a.bin": 32 << 20, "b.webm": 6 << 20}
TEXT_FILES = {"t256k.json": 256 << 10, "t2m.json": 2 << 20}
MAX_DETAILS = 10


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


# ---- what is counted ----

class Tally:
    OUTCOMES = ("attempted", "ok", "failed", "short", "wrong")

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.OrderedDict()
        self.details = []

    def count(self, kind, outcome, detail=None):
        with self.lock:
            row = self.counts.setdefault(kind, dict.fromkeys(self.OUTCOMES, 0))
            row[outcome] += 1
            if detail is not None and len(self.details) < MAX_DETAILS:
                self.details.append(f"{kind} {outcome}: {detail}")

    def attempt(self, kind):
        self.count(kind, "attempted")

    def failures(self):
        with self.lock:
            return sum(row[o] for row in self.counts.values() for o in ("failed", "short", "wrong"))

    def unfinished(self):
        """Operations attempted that were never counted as anything."""
        with self.lock:
            return sum(row["attempted"] - sum(row[o] for o in self.OUTCOMES[1:])
                       for row in self.counts.values())


TALLY = Tally()


# ---- the service: nginx over TLS, and a helper behind it for what nginx cannot answer ----

class Helper(BaseHTTPRequestHandler):
    """Answers what nginx passes on: uploads (the multipart part's digest), POST bodies and slow
    answers, each with the Authorization header it received."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, value):
        body = json.dumps(value, sort_keys=True).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        auth = self.headers.get("Authorization", "")
        if url.path == "/upload":
            self.answer(dict(upload_part(self.headers.get("Content-Type", ""), body), auth=auth))
        elif url.path == "/api/post":
            self.answer({"auth": auth, "method": self.command, "size": len(body),
                         "sha256": hashlib.sha256(body).hexdigest()})
        elif url.path == "/api/slow":
            time.sleep(int(query.get("ms", "500")) / 1000)
            self.answer({"auth": auth, "q": query.get("q", "")})
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    do_GET = do_POST = do_PUT = handle_any


def upload_part(content_type, body):
    """The part named "file" of a multipart/form-data body: its size, digest, file name, type."""
    match = re.search(r'boundary="?([^";]+)"?', content_type)
    if not match:
        return {"error": "no boundary in " + content_type}
    delimiter = b"--" + match.group(1).encode()
    for section in body.split(delimiter)[1:]:
        if section.startswith(b"--"):
            break
        head, _, content = section[2:].partition(b"\r\n\r\n")
        head = head.decode("utf-8", "replace")
        if 'name="file"' not in head:
            continue
        content = content[:-2]  # the CRLF before the next delimiter
        filename = re.search(r'filename="([^"]*)"', head)
        part_type = re.search(r"(?im)^content-type:\s*(.+)$", head)
        return {"size": len(content), "sha256": hashlib.sha256(content).hexdigest(),
                "filename": filename.group(1) if filename else None,
                "type": part_type.group(1).strip() if part_type else None}
    return {"error": "no part named file"}


def make_certificates(folder):
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Zuno Soak CA", "-keyout", "ca.key", "-out", "ca.pem"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         "server.key", "-out", "server.csr"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return os.path.join(folder, "ca.pem")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder, port, helper_port):
    conf = os.path.join(folder, "nginx.conf")
    helper = f"http://127.0.0.1:{helper_port}"
    with open(conf, "w") as f:
        f.write(f"""{"user root;" if os.geteuid() == 0 else ""}
worker_processes 2;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 4096; }}
http {{
  default_type application/octet-stream;
  # The request's address with its marker, the answer, and the token it carried.
  log_format soak '$request_uri|$status|$body_bytes_sent|$http_range|$http_authorization';
  access_log {folder}/access.log soak;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  # Connections end only when the bridge ends them: the trim is what the soak watches.
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{port} ssl sndbuf=128k;
    ssl_certificate {folder}/server.pem;
    ssl_certificate_key {folder}/server.key;
    root {folder}/www;
    location = /api/me {{
      default_type application/json;
      return 200 '{{"auth":"$http_authorization","q":"$arg_q"}}';
    }}
    location = /api/gone {{
      default_type application/json;
      return 410 '{{"error":"gone","q":"$arg_q"}}';
    }}
    location /api/ {{ proxy_pass {helper}; }}
    location = /upload {{ proxy_pass {helper}; }}
  }}
}}
""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", folder, "-e", f"{folder}/error.log",
                                "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.05)
    raise RuntimeError("nginx did not start: " + open(f"{folder}/error.log").read())


# ---- the bridge ----

class Bridge:
    """zuno-bridge with its replies matched to their calls by id."""

    def __init__(self, program, origin, ca_file, stderr_path):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.stderr = open(stderr_path, "wb")
        self.process = subprocess.Popen([program, "--service-origin", origin, "--ca-file",
                                         ca_file], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.pid = self.process.pid
        self.write_lock = threading.Lock()
        self.lock = threading.Lock()
        self.waiting = {}
        self.next_id = 0
        self.stray = []
        self.reader = threading.Thread(target=self.read_replies, daemon=True)
        self.reader.start()

    def read_replies(self):
        for line in self.process.stdout:
            reply = json.loads(line)
            with self.lock:
                slot = self.waiting.pop(reply.get("id"), None)
            if slot is None:
                self.stray.append(line[:200])
                continue
            slot[1] = reply
            slot[0].set()
        with self.lock:
            for slot in self.waiting.values():
                slot[0].set()

    def call(self, command, args, timeout=60):
        """The reply object, or None when none came in time."""
        slot = [threading.Event(), None]
        with self.lock:
            self.next_id += 1
            call_id = self.next_id
            self.waiting[call_id] = slot
        line = json.dumps({"id": call_id, "cmd": command, "args": args}) + "\n"
        try:
            with self.write_lock:
                self.process.stdin.write(line.encode())
                self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            return None
        slot[0].wait(timeout)
        with self.lock:
            self.waiting.pop(call_id, None)
        return slot[1]

    def finish(self, timeout=60):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def proc_status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def kernel_counter(name):
    """A TcpExt counter from /proc/net/netstat: TCPAbortOnMemory counts connections the kernel
    reset because the machine's TCP memory ran out (a closed socket's unsent bytes are dropped
    then)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get(name, 0))
    return 0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def connections_to(pid, port):
    """The process's established TCP connections to `port`, from /proc."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return 0
    count = 0
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    remote, state, inode = fields[2], fields[3], fields[9]
                    if state == "01" and inode in inodes and int(remote.split(":")[1], 16) == port:
                        count += 1
        except OSError:
            pass
    return count


# ---- tokens ----

class Tokens:
    """The current token and every one set so far, by generation. A change waits until no fetch
    is in flight and holds new ones back until its reply: zuno_fetch stores the token it
    carries, so a fetch with the old token racing the change could put it back."""

    def __init__(self, bridge):
        self.bridge = bridge
        self.cond = threading.Condition()
        self.by_generation = []
        self.done = -1  # the last change whose reply came
        self.sent = -1  # the last change sent
        self.changing = False
        self.fetching = 0

    def change(self):
        with self.cond:
            self.changing = True
            self.cond.wait_for(lambda: self.fetching == 0)
            token = f"soak-{len(self.by_generation)}-{random.getrandbits(48):012x}"
            self.by_generation.append(token)
            self.sent = len(self.by_generation) - 1
        TALLY.attempt("set_auth_token")
        reply = self.bridge.call("set_auth_token", {"token": token})
        if reply is not None and "ok" in reply and reply["ok"] is None:
            TALLY.count("set_auth_token", "ok")
        else:
            TALLY.count("set_auth_token", "failed", f"reply {reply}")
        with self.cond:
            self.done = self.sent
            self.changing = False
            self.cond.notify_all()

    def fetch_begin(self):
        with self.cond:
            self.cond.wait_for(lambda: not self.changing)
            self.fetching += 1
            return self.by_generation[self.done]

    def fetch_end(self):
        with self.cond:
            self.fetching -= 1
            self.cond.notify_all()

    def current(self):
        with self.cond:
            return self.done

    def last_sent(self):
        with self.cond:
            return self.sent


# ---- traffic ----

class Traffic:
    """Lets workers start operations while open; a pause waits for those in flight."""

    def __init__(self, deadline):
        self.deadline = deadline
        self.cond = threading.Condition()
        self.open = True
        self.in_flight = 0

    def running(self):
        return time.monotonic() < self.deadline

    def begin(self):
        with self.cond:
            while not self.open and self.running():
                self.cond.wait(1)
            if not self.running():
                return False
            self.in_flight += 1
            return True

    def end(self):
        with self.cond:
            self.in_flight -= 1
            self.cond.notify_all()

    def pause(self):
        with self.cond:
            self.open = False
            return self.cond.wait_for(lambda: self.in_flight == 0, timeout=60)

    def resume(self):
        with self.cond:
            self.open = True
            self.cond.notify_all()


def worker(traffic, operation, rng, *args):
    def loop():
        while traffic.running():
            if not traffic.begin():
                break
            try:
                operation(rng, *args)
            except Exception as error:  # a fault of the soak itself is still a failure
                TALLY.count(operation.__name__, "failed", f"{type(error).__name__}: {error}")
            finally:
                traffic.end()
    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return thread


def check_fetch(kind, reply, status, body, token):
    """Counts one zuno_fetch reply against the status and body expected."""
    if reply is None or "ok" not in reply:
        TALLY.count(kind, "failed", f"reply {str(reply)[:300]}")
        return
    got = reply["ok"]
    if got.get("status") != status or got.get("ok") != (200 <= status < 300):
        TALLY.count(kind, "failed", f"status {got.get('status')} ok {got.get('ok')}, "
                                    f"expected {status}; body {str(got.get('body'))[:200]}")
    elif got.get("body") != body:
        text = got.get("body") or ""
        outcome = "short" if body.startswith(text) else "wrong"
        TALLY.count(kind, outcome, f"{len(text)} of {len(body)} characters; token {token}; "
                                   f"got {text[:120]!r}")
    else:
        TALLY.count(kind, "ok")


class Soak:
    def __init__(self, bridge, origin, www, nginx_port):
        self.bridge = bridge
        self.origin = origin
        self.www = www
        self.nginx_port = nginx_port
        self.tokens = Tokens(bridge)
        self.proxy_port = 0
        self.files = {}
        for name in MEDIA_FILES:
            with open(os.path.join(www, "media", name), "rb") as f:
                self.files[name] = f.read()
        self.texts = {}
        for name in TEXT_FILES:
            with open(os.path.join(www, "files", name), encoding="utf-8") as f:
                self.texts[name] = f.read()
        self.media_lock = threading.Lock()
        # marker -> (lowest generation, highest generation) the service may have seen
        self.media_sent = {}
        self.marker = 0
        self.trims = []

    # -- fetches --

    def fetch(self, kind, method, path, expect_status, expect_body, body=None):
        """One zuno_fetch with the current token; `expect_body` is the body or a function of
        the token that gives it."""
        token = self.tokens.fetch_begin()
        try:
            TALLY.attempt(kind)
            args = {"method": method, "url": self.origin + path, "token": token}
            if body is not None:
                args["body"] = body
            reply = self.bridge.call("zuno_fetch", {"args": args})
        finally:
            self.tokens.fetch_end()
        expected = expect_body(token) if callable(expect_body) else expect_body
        check_fetch(kind, reply, expect_status, expected, token)

    def fetches(self, rng):
        q = str(rng.getrandbits(32))
        choice = rng.random()
        if choice < 0.45:
            self.fetch("fetch_json", "GET", f"/api/me?q={q}", 200,
                       lambda token: json.dumps({"auth": f"Bearer {token}", "q": q},
                                                separators=(",", ":")))
        elif choice < 0.55:
            self.fetch("fetch_status", "GET", f"/api/gone?q={q}", 410,
                       json.dumps({"error": "gone", "q": q}, separators=(",", ":")))
        elif choice < 0.8:
            name = rng.choice(list(TEXT_FILES))
            self.fetch("fetch_large", "GET", f"/files/{name}?q={q}", 200, self.texts[name])
        else:
            payload = json.dumps({"q": q, "pad": "x" * rng.randrange(0, 64 << 10)})
            self.fetch("fetch_post", "POST", "/api/post", 200,
                       lambda token: json.dumps({"auth": f"Bearer {token}", "method": "POST",
                                                 "sha256": hashlib.sha256(
                                                     payload.encode()).hexdigest(),
                                                 "size": len(payload.encode())},
                                                sort_keys=True), body=payload)

    # -- uploads --

    def uploads(self, rng):
        size = rng.choice([0, 1, 1000, 64 << 10, 300 << 10, 1 << 20])
        data = rng.randbytes(size)
        token = f"upload-{rng.getrandbits(32):08x}"
        name = f"f{rng.getrandbits(16)}.bin"
        TALLY.attempt("upload")
        reply = self.bridge.call("zuno_upload_file", {"args": {
            "url": self.origin + "/upload", "token": token, "filename": name,
            "mime_type": "application/octet-stream", "bytes": list(data)}}, timeout=150)
        expected = json.dumps({"auth": f"Bearer {token}", "filename": name, "size": size,
                               "sha256": hashlib.sha256(data).hexdigest(),
                               "type": "application/octet-stream"}, sort_keys=True)
        check_fetch("upload", reply, 200, expected, token)

    # -- media --

    def media_request(self, name, range_header, small_buffer=False):
        """Sends one element's request through the proxy; the connected socket, its marker."""
        with self.media_lock:
            self.marker += 1
            marker = self.marker
            self.media_sent[marker] = [self.tokens.current(), None]
        media = f"{self.origin}/media/{name}?m={marker}"
        request = (f"GET /?url={urllib.parse.quote(media, safe='')} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{self.proxy_port}\r\n" +
                   (f"Range: {range_header}\r\n" if range_header else "") + "\r\n")
        sock = socket.socket()
        if small_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", self.proxy_port))
        sock.sendall(request.encode())
        return sock, marker

    def read_head(self, sock, marker):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return None, data
            data += piece
        with self.media_lock:
            # The relay copied the token before it asked the service: no change sent after
            # the head came can be the one it used.
            self.media_sent[marker][1] = self.tokens.last_sent()
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return (lines[0], headers), rest

    def expect_head(self, kind, head, name, first, last, ranged):
        size = len(self.files[name])
        status = "HTTP/1.1 206" if ranged else "HTTP/1.1 200"
        problems = []
        if head is None:
            return "no head"
        status_line, headers = head
        if not status_line.startswith(status):
            problems.append(f"status line {status_line!r}")
        if headers.get("content-length") != str(last - first + 1):
            problems.append(f"Content-Length {headers.get('content-length')}")
        if ranged and headers.get("content-range") != f"bytes {first}-{last}/{size}":
            problems.append(f"Content-Range {headers.get('content-range')}")
        return "; ".join(problems)

    @staticmethod
    def receive(sock, got, want):
        """Reads into `got` until it holds `want` bytes or the stream ends; the error that
        ended it early, if any."""
        try:
            while len(got) < want:
                piece = sock.recv(min(1 << 18, want - len(got)))
                if not piece:
                    return "the proxy closed the connection"
                got += piece
        except OSError as error:
            return str(error)
        return None

    def verify(self, kind, got, name, first, last, want, error, marker):
        """Counts a body that is not the file's bytes from `first` on, or is shorter than
        `want`; true when it is good."""
        where = f"{name}?m={marker} bytes {first}-{last}"
        expected = self.files[name][first:first + len(got)]
        if len(got) > last - first + 1:
            TALLY.count(kind, "wrong", f"{where}: {len(got)} bytes, more than {last - first + 1}")
        elif bytes(got) != expected:
            at = next(i for i in range(len(expected)) if got[i] != expected[i])
            TALLY.count(kind, "wrong", f"{where}: differs at byte {first + at}")
        elif len(got) < want:
            TALLY.count(kind, "short", f"{where}: {len(got)} of {want} bytes ({error})")
        else:
            return True
        return False

    def media(self, rng):
        """A play with seeks: a few requests at random offsets, each to the end of its range
        or, as a seek does, closed part way."""
        name = rng.choice(list(MEDIA_FILES))
        size = len(self.files[name])
        for _ in range(rng.randrange(2, 6)):
            choice = rng.random()
            first = rng.randrange(0, size)
            if choice < 0.1:
                kind, range_header, first, last, stop = "media_whole", None, 0, size - 1, None
                if name != "b.webm":
                    stop = rng.randrange(1, 4 << 20)
                    kind = "media_seek"
            elif choice < 0.55:
                last = min(size - 1, first + rng.randrange(0, 4 << 20))
                kind, range_header, stop = "media_range", f"bytes={first}-{last}", None
            else:
                last = size - 1
                stop = rng.randrange(1, 3 << 20)
                kind, range_header = "media_seek", f"bytes={first}-"
            TALLY.attempt(kind)
            self.one_stream(kind, name, range_header, first, last, stop)

    def one_stream(self, kind, name, range_header, first, last, stop, stall=None):
        try:
            sock, marker = self.media_request(name, range_header, small_buffer=stall is not None)
        except OSError as error:
            TALLY.count(kind, "failed", f"connect: {error}")
            return
        with sock:
            try:
                head, rest = self.read_head(sock, marker)
            except OSError as error:
                TALLY.count(kind, "failed", f"{name} {range_header}: no head ({error})")
                return
            problem = self.expect_head(kind, head, name, first, last, range_header is not None)
            if problem:
                TALLY.count(kind, "failed", f"{name} {range_header}: {problem}")
                return
            length = last - first + 1
            got = bytearray(rest)
            if stall is not None:
                pause, then_close = stall
                error = self.receive(sock, got, 64 << 10)
                if not self.verify(kind, got, name, first, last, 64 << 10, error, marker):
                    return
                time.sleep(pause)
                if then_close:
                    TALLY.count(kind, "ok")
                    return
            want = length if stop is None else min(stop, length)
            error = self.receive(sock, got, want)
            if not self.verify(kind, got, name, first, last, want, error, marker):
                return
            if want == length:
                # The answer says "Connection: close": the body ends with the stream.
                try:
                    more = sock.recv(1)
                except OSError as error:
                    TALLY.count(kind, "failed", f"{name} {range_header}: not closed ({error})")
                    return
                if more:
                    TALLY.count(kind, "wrong", f"{name} {range_header}: bytes after the body")
                    return
            TALLY.count(kind, "ok")

    def stalls(self, rng):
        name = rng.choice(list(MEDIA_FILES))
        size = len(self.files[name])
        first = rng.randrange(0, size // 2)
        last = min(size - 1, first + rng.randrange(1 << 20, 8 << 20))
        then_close = rng.random() < 0.3
        kind = "stall_close" if then_close else "stall_resume"
        TALLY.attempt(kind)
        self.one_stream(kind, name, f"bytes={first}-{last}", first, last, None,
                        stall=(rng.uniform(2, 6), then_close))

    # -- the idle trim --

    def trim_check(self, traffic):
        if not traffic.pause():
            TALLY.count("trim", "failed", "operations still in flight after 60 s")
        TALLY.attempt("trim")
        results = []
        threads = []
        for i in range(BURST):
            def slow(i=i):
                self.fetch("fetch_burst", "GET", f"/api/slow?ms=400&q={i}", 200,
                           lambda token: json.dumps({"auth": f"Bearer {token}", "q": str(i)},
                                                    sort_keys=True))
            threads.append(threading.Thread(target=slow))
        for thread in threads:
            thread.start()
        # Sampled while the burst runs: its replies can take longer to come through than the
        # trim waits once the connections are idle.
        after_burst = 0
        while any(thread.is_alive() for thread in threads):
            after_burst = max(after_burst, connections_to(self.bridge.pid, self.nginx_port))
            time.sleep(0.02)
        quiet_from = time.monotonic()
        trimmed_after = None
        while time.monotonic() - quiet_from < 5:
            time.sleep(0.1)
            now = connections_to(self.bridge.pid, self.nginx_port)
            results.append(now)
            if now <= IDLE_LIMIT:
                trimmed_after = time.monotonic() - quiet_from
                break
        traffic.resume()
        self.trims.append((after_burst, results[-1] if results else after_burst, trimmed_after))
        if after_burst <= IDLE_LIMIT:
            TALLY.count("trim", "failed", f"at most {after_burst} connections during a burst of "
                                          f"{BURST}: nothing to trim")
        elif trimmed_after is None:
            TALLY.count("trim", "failed", f"{after_burst} connections after the burst, still "
                                          f"{results[-1]} after 5 s quiet")
        else:
            TALLY.count("trim", "ok")

    # -- after the run --

    def check_media_tokens(self, access_log):
        """Every media request's token, as nginx logged it, against the changes around it."""
        seen = collections.defaultdict(list)
        with open(access_log) as f:
            for line in f:
                fields = line.rstrip("\n").split("|")
                match = re.match(r"/media/[^?]+\?m=(\d+)$", fields[0])
                if match:
                    seen[int(match.group(1))].append(fields[4])
        tokens = self.tokens.by_generation
        for marker, (low, high) in sorted(self.media_sent.items()):
            if high is None:
                continue  # no head came: counted as a failure of its stream already
            TALLY.attempt("media_token")
            allowed = {f"Bearer {t}" for t in tokens[low:high + 1]}
            logged = seen.get(marker, [])
            if not logged:
                TALLY.count("media_token", "failed", f"request {marker} not in nginx's log")
            elif any(a not in allowed for a in logged):
                TALLY.count("media_token", "wrong",
                            f"request {marker} carried {logged}, sent with "
                            f"{tokens[low]} current (changes {low}..{high} allowed)")
            else:
                TALLY.count("media_token", "ok")


def prepare_files(www, rng):
    os.makedirs(os.path.join(www, "media"))
    os.makedirs(os.path.join(www, "files"))
    for name, size in MEDIA_FILES.items():
        with open(os.path.join(www, "media", name), "wb") as f:
            f.write(rng.randbytes(size))
    for name, size in TEXT_FILES.items():
        words = ["zuno", "message", "\u00e9t\u00e9", "\u4f60\u597d", "{", "}", "\"k\":", "1234"]
        text = []
        length = 0
        while length < size:
            word = rng.choice(words)
            text.append(word)
            length += len(word.encode()) + 1
        with open(os.path.join(www, "files", name), "w", encoding="utf-8") as f:
            f.write(" ".join(text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bridge", default=DEFAULT_BRIDGE)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--trim-every", type=float, default=40)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--fetchers", type=int, default=4)
    parser.add_argument("--uploaders", type=int, default=1)
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--stallers", type=int, default=3)
    parser.add_argument("--keep", action="store_true",
                        help="keep the folder with nginx's logs and zuno-bridge's standard "
                             "error (the files served are removed)")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    folder = tempfile.mkdtemp(prefix="zuno-soak-")
    nginx = None
    bridge = None
    try:
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(folder, sub))
        www = os.path.join(folder, "www")
        prepare_files(www, rng)
        ca_file = make_certificates(folder)
        helper = ThreadingHTTPServer(("127.0.0.1", 0), Helper)
        helper.daemon_threads = True
        threading.Thread(target=helper.serve_forever, daemon=True).start()
        port = free_port()
        nginx = start_nginx(folder, port, helper.server_address[1])
        origin = f"https://localhost:{port}"
        bridge = Bridge(args.bridge, origin, ca_file, os.path.join(folder, "bridge.stderr"))
        soak = Soak(bridge, origin, www, port)
        deadline = time.monotonic() + 15
        while soak.proxy_port == 0 and time.monotonic() < deadline:
            reply = bridge.call("get_media_proxy_port", {})
            if reply and isinstance(reply.get("ok"), int):
                soak.proxy_port = reply["ok"]
            if soak.proxy_port == 0:
                time.sleep(0.05)
        if soak.proxy_port == 0:
            print("zuno-bridge published no media proxy port", file=sys.stderr)
            return 1
        soak.tokens.change()

        log(f"soak of {args.bridge} for {args.minutes:g} min against nginx on {origin}, "
            f"seed {args.seed}, media proxy on {soak.proxy_port}")
        aborts_before = kernel_counter("TCPAbortOnMemory")
        start = time.monotonic()
        traffic = Traffic(start + args.minutes * 60)
        threads = []
        for i in range(args.fetchers):
            threads.append(worker(traffic, soak.fetches, random.Random(rng.random())))
        for i in range(args.uploaders):
            threads.append(worker(traffic, soak.uploads, random.Random(rng.random())))
        for i in range(args.players):
            threads.append(worker(traffic, soak.media, random.Random(rng.random())))
        for i in range(args.stallers):
            threads.append(worker(traffic, soak.stalls, random.Random(rng.random())))

        peak = {"fds": 0}

        def watch():
            while bridge.process.poll() is None and traffic.running():
                peak["fds"] = max(peak["fds"], descriptors(bridge.pid))
                time.sleep(0.1)
        threading.Thread(target=watch, daemon=True).start()
        next_token = start + rng.uniform(2, 5)
        next_trim = start + min(args.trim_every, args.minutes * 60 / 2)
        next_report = start + 60
        while traffic.running():
            now = time.monotonic()
            if bridge.process.poll() is not None:
                TALLY.count("bridge", "failed", f"zuno-bridge exited {bridge.process.returncode}")
                break
            if now >= next_token:
                soak.tokens.change()
                next_token = time.monotonic() + rng.uniform(2, 5)
            if now >= next_trim:
                soak.trim_check(traffic)
                next_trim = time.monotonic() + args.trim_every
            if now >= next_report:
                log(f"{int((now - start) / 60)} min: {sum(r['attempted'] for r in TALLY.counts.values())} "
                    f"operations, {TALLY.failures()} failed, short or wrong, RSS "
                    f"{proc_status(bridge.pid, 'VmRSS') / 1024:.1f} MiB, {descriptors(bridge.pid)} fds")
                next_report += 60
            time.sleep(0.2)
        for thread in threads:
            thread.join(120)
            if thread.is_alive():
                TALLY.count("soak", "failed", "a worker did not finish within 120 s of the end")
        peak_rss = proc_status(bridge.pid, "VmHWM")
        idle_fds = descriptors(bridge.pid)
        code = bridge.finish()
        if code != 0:
            TALLY.count("bridge", "failed", f"zuno-bridge exited with {code} at the end of input")
        if bridge.stray:
            TALLY.count("bridge", "failed", f"replies to no call: {bridge.stray[:3]}")
        time.sleep(0.5)  # nginx logs a request when its connection has let go
        soak.check_media_tokens(os.path.join(folder, "access.log"))

        aborts = kernel_counter("TCPAbortOnMemory") - aborts_before
        elapsed = time.monotonic() - start
        print(f"\nsoak of {elapsed / 60:.1f} min, seed {args.seed}")
        print(f"  {'kind':<16}" + "".join(f"{o:>11}" for o in Tally.OUTCOMES))
        for kind, row in TALLY.counts.items():
            print(f"  {kind:<16}" + "".join(f"{row[o]:>11}" for o in Tally.OUTCOMES))
        print(f"  trims (peak connections to nginx during the burst -> after the quiet, seconds):")
        print("   " + ", ".join(f"{a}->{b} ({'%.1f' % t if t is not None else 'never'})"
                                for a, b, t in soak.trims))
        print(f"  zuno-bridge: peak resident {peak_rss / 1024:.1f} MiB, peak descriptors "
              f"{peak['fds']}, descriptors at the end {idle_fds}")
        print(f"  connections the kernel reset for want of TCP memory during the run, machine-wide "
              f"(TCPAbortOnMemory): {aborts}")
        with open(os.path.join(folder, "bridge.stderr"), "rb") as f:
            stderr = f.read().decode("utf-8", "replace")
        if "ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr or \
                "LeakSanitizer" in stderr:
            TALLY.count("bridge", "failed", "sanitizer report on standard error")
        if stderr.strip():
            print("  zuno-bridge's standard error (last 40 lines):")
            for line in stderr.strip().splitlines()[-40:]:
                print("    " + line)
        bad = TALLY.failures() + TALLY.unfinished()
        if TALLY.details:
            print(f"  first failures:")
            for detail in TALLY.details:
                print("    " + detail)
        print(f"  {'FAILED' if bad else 'PASSED'}: {TALLY.failures()} failed, short or wrong; "
              f"{TALLY.unfinished()} never finished")
        return 1 if bad else 0
    finally:
        if bridge and bridge.process.poll() is None:
            bridge.process.kill()
            bridge.process.wait()
        if nginx:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        if args.keep:
            shutil.rmtree(os.path.join(folder, "www"), ignore_errors=True)
            print(f"logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
