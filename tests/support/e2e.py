"""Pieces for the end-to-end tests of the app: a private X server, the /dev/log listener, the
demo servers, the app process, and reading what the demo page reported."""

import fcntl
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import zlib

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
WEB_PORT = 1420
SERVICE_PORT = 14430
DEV_LOG = "/dev/log"
DEV_LOG_LOCK = "/tmp/zuno-dev-log.lock"


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop(process, grace=3):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Xvfb:
    """A private X server on a free display number."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            stop(self.process)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path

    def close(self):
        stop(self.process)


class DevLogListener:
    """Binds a datagram listener at /dev/log where the machine has no log daemon.

    /dev/log is one per machine: tests take an exclusive lock before binding it and remove the
    socket when done, so tests running in parallel wait for each other instead of clashing."""

    def __init__(self):
        self.lock = open(DEV_LOG_LOCK, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.records = []
        self.sock = None
        self.reason = None
        if os.path.exists(DEV_LOG):
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            try:
                probe.connect(DEV_LOG)
                self.reason = "a system log daemon owns /dev/log"
                return
            except OSError:
                os.unlink(DEV_LOG)  # a stale socket left by a killed test
            finally:
                probe.close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(DEV_LOG)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.records.append(data.decode("utf-8", "replace"))

    def text(self):
        return "\n".join(self.records)

    def close(self):
        if self.sock is not None:
            self.running = False
            self.thread.join()
            self.sock.close()
            try:
                os.unlink(DEV_LOG)
            except FileNotFoundError:
                pass
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class DemoServers:
    """demo/server.py: the web interface on :1420 and the messaging service on :14430."""

    def __init__(self, state, workdir, prefix=()):
        self.report_file = os.path.join(workdir, "reports.jsonl")
        ready = os.path.join(workdir, "servers.ready")
        self.log = open(os.path.join(workdir, "servers.log"), "w")
        self.state = state
        self.process = subprocess.Popen(
            list(prefix) + [sys.executable, os.path.join(SOURCE_DIR, "demo", "server.py"), "serve",
                            "--state", state, "--ready-file", ready, "--report-file",
                            self.report_file, "--verbose"],
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(ready) or self.process.poll() is not None, 30) \
                or self.process.poll() is not None:
            raise RuntimeError("the demo servers did not start: " + self.log_text())

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def reports(self):
        try:
            with open(self.report_file) as f:
                # With the time the server received it, for timings measured from outside.
                return [dict(entry["report"], received=entry["received"])
                        for entry in map(json.loads, filter(str.strip, f))]
        except FileNotFoundError:
            return []

    def control(self, **request):
        """Steers the demo page: on_load="idle"|"flow", or command={...} for it to run."""
        post = urllib.request.Request("http://localhost:%d/control" % WEB_PORT, method="POST",
                                      data=json.dumps(request).encode())
        with urllib.request.urlopen(post, timeout=10) as response:
            assert response.status == 204, response.status

    def _service(self, path, body=None):
        context = ssl.create_default_context(cafile=os.path.join(self.state, "ca.pem"))
        request = urllib.request.Request("https://localhost:%d%s" % (SERVICE_PORT, path),
                                         data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return json.load(response) if response.status == 200 else response.status

    def service_requests(self):
        return self._service("/_demo/requests")

    def plan_faults(self, *faults):
        """Breaks in media bodies: {"media": name, "at": offset, "do": "reset"} or
        {..., "do": "silence", "seconds": n} (demo/server.py, Faults)."""
        assert self._service("/_demo/faults", {"faults": list(faults)}) == 204

    def faults(self):
        """{"planned": [...], "fired": [...]}: the faults still waiting and those carried out."""
        return self._service("/_demo/faults")

    def close(self):
        stop(self.process)
        self.log.close()


def process_table():
    """{pid: (parent, state, start time, argv)} for every process that could be read."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0], int(fields[19]), argv)
    return table


def descendant_processes(root, program, table=None):
    """The PIDs of the running descendants of `root` whose program is `program`, oldest first.
    WebKit's sandboxed web processes are not children of the app: each runs under two bubblewrap
    processes, in a PID namespace of its own, but the host's /proc still shows the chain."""
    table = process_table() if table is None else table
    found = []
    for pid, (_, state, started, argv) in table.items():
        if state == "Z" or not argv or os.path.basename(argv[0]) != program:
            continue
        ancestor = table[pid][0]
        while ancestor in table and ancestor != root:
            ancestor = table[ancestor][0]
        if ancestor == root:
            found.append((started, pid))
    return [pid for _, pid in sorted(found)]


def ancestors(pid, table=None):
    """The chain of parents of `pid`, nearest first, as (pid, program) pairs."""
    table = process_table() if table is None else table
    chain = []
    while pid in table and table[pid][0] in table:
        pid = table[pid][0]
        argv = table[pid][3]
        chain.append((pid, os.path.basename(argv[0]) if argv else ""))
    return chain


class App:
    """The app's process, with a fake xdg-open first on PATH that records its arguments."""

    def __init__(self, executable, display, workdir, prefix=(), env=None):
        self.opened_file = os.path.join(workdir, "xdg-open.calls")
        fake_bin = os.path.join(workdir, "bin")
        os.makedirs(fake_bin, exist_ok=True)
        fake = os.path.join(fake_bin, "xdg-open")
        with open(fake, "w") as f:
            # One JSON array per call: the argument vector exactly as received.
            f.write("#!/usr/bin/env python3\nimport json, sys\n"
                    "with open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                    % self.opened_file)
        os.chmod(fake, 0o755)
        environment = dict(os.environ)
        environment.pop("WAYLAND_DISPLAY", None)
        if display is None:
            environment.pop("DISPLAY", None)
        else:
            environment["DISPLAY"] = display
        environment["PATH"] = fake_bin + os.pathsep + environment.get("PATH", "")
        environment.update(env or {})
        self.started = time.time()
        self.process = subprocess.Popen(list(prefix) + [executable], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)

    def helpers(self, program):
        """The PIDs of the app's helper processes running `program` (WebKitWebProcess,
        WebKitNetworkProcess, bwrap), oldest first, wherever they are in its tree."""
        return descendant_processes(self.process.pid, program)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        if self.process.poll() is None:
            # The app's own children (web processes, an autolaunched bus) share its session.
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        else:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def find_window(display, title, timeout=20):
    def search():
        result = subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                                env=dict(os.environ, DISPLAY=display), capture_output=True,
                                text=True)
        ids = result.stdout.split()
        return ids[0] if ids else None
    return wait_until(search, timeout, 0.2)


def click(display, window, x, y, modifiers=()):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(int(x)), str(int(y))], env=env,
                   check=True)
    for key in modifiers:
        subprocess.run(["xdotool", "keydown", key], env=env, check=True)
    subprocess.run(["xdotool", "click", "1"], env=env, check=True)
    for key in modifiers:
        subprocess.run(["xdotool", "keyup", key], env=env, check=True)


def window_size(display, window):
    result = subprocess.run(["xdotool", "getwindowgeometry", window],
                            env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    match = re.search(r"Geometry: (\d+)x(\d+)", result.stdout)
    return (int(match.group(1)), int(match.group(2))) if match else None


def image_colours(path):
    result = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                            text=True, check=True)
    return int(result.stdout.strip())


def text_advance(font_path, text):
    """The width of `text` in em of the TrueType font at `font_path`: the sum of its characters'
    advance widths (the 'cmap' format 4 map, 'hmtx'), without kerning or ligatures."""
    with open(font_path, "rb") as f:
        data = f.read()
    tables = {}
    for i in range(struct.unpack(">H", data[4:6])[0]):
        tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables[tag.decode()] = offset
    units_per_em = struct.unpack(">H", data[tables["head"] + 18:tables["head"] + 20])[0]
    metrics_count = struct.unpack(">H", data[tables["hhea"] + 34:tables["hhea"] + 36])[0]
    cmap = tables["cmap"]
    subtable = None
    for i in range(struct.unpack(">H", data[cmap + 2:cmap + 4])[0]):
        platform, encoding, offset = struct.unpack(">HHI", data[cmap + 4 + 8 * i:cmap + 12 + 8 * i])
        if (platform, encoding) == (3, 1):
            subtable = cmap + offset
    assert subtable is not None and struct.unpack(">H", data[subtable:subtable + 2])[0] == 4

    def glyph(code):
        segments = struct.unpack(">H", data[subtable + 6:subtable + 8])[0] // 2
        ends = subtable + 14
        starts = ends + 2 * segments + 2
        deltas = starts + 2 * segments
        range_offsets = deltas + 2 * segments
        for s in range(segments):
            end, start = (struct.unpack(">H", data[at + 2 * s:at + 2 * s + 2])[0]
                          for at in (ends, starts))
            if start <= code <= end:
                delta = struct.unpack(">h", data[deltas + 2 * s:deltas + 2 * s + 2])[0]
                at = range_offsets + 2 * s
                range_offset = struct.unpack(">H", data[at:at + 2])[0]
                if range_offset == 0:
                    return (code + delta) & 0xFFFF
                at += range_offset + 2 * (code - start)
                found = struct.unpack(">H", data[at:at + 2])[0]
                return (found + delta) & 0xFFFF if found else 0
        return 0

    total = 0
    for character in text:
        index = min(glyph(ord(character)), metrics_count - 1)
        at = tables["hmtx"] + 4 * index
        total += struct.unpack(">H", data[at:at + 2])[0]
    return total / units_per_em


def png(width, height, rgb):
    """A PNG of `rgb` (width * height * 3 bytes), without a library."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def window_position(display, window):
    result = subprocess.run(["xdotool", "getwindowgeometry", window],
                            env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    match = re.search(r"Position: (-?\d+),(-?\d+)", result.stdout)
    return (int(match.group(1)), int(match.group(2))) if match else None
