#!/usr/bin/env python3
"""The Zuno demo: a development server for the demo web interface and a small messaging service.

  server.py prepare --state DIR      makes the development CA, the service's certificate and the
                                     demo media in DIR (once; later runs keep them)
  server.py serve --state DIR        serves the web interface over HTTP on localhost:1420 and the
                                     messaging service over HTTPS on localhost:SERVICE_PORT

The service trusts nothing but its own CA; only the demo build of the app trusts that CA. What the
page reports (POST /report on the web server) and what the service receives are kept, and can be
read back as JSON (GET /reports on the web server, GET /_demo/requests on the service). Tests steer
the page through POST /control on the web server (see Control), which the page polls, and break
media transfers through POST /_demo/faults on the service (see Faults).
"""

import argparse
import fcntl
import hashlib
import http.server
import json
import os
import re
import secrets
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time
import urllib.parse

WEB_PORT = 1420
SERVICE_PORT = 14430
USERS = {"demo": "zuno"}
CONVERSATIONS = [
    {"id": 1, "title": "Design review", "last": "Let's ship the new icons on Friday"},
    {"id": 2, "title": "Anna", "last": "See you at 10"},
    {"id": 3, "title": "Release 0.1.0", "last": "The build is green"},
]
SYSTEM_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def prepare(state):
    os.makedirs(state, exist_ok=True)
    ca_key, ca_pem = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, csr, cert = (os.path.join(state, n) for n in ("service.key", "service.csr", "service.pem"))
    if not os.path.exists(ca_pem):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "3650",
            "-subj", "/CN=Zuno demo development CA")
    if not os.path.exists(cert):
        ext = os.path.join(state, "service.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
            "-CAcreateserial", "-out", cert, "-days", "825", "-extfile", ext)
    media = os.path.join(state, "media")
    os.makedirs(media, exist_ok=True)
    picture = os.path.join(media, "picture.png")
    if not os.path.exists(picture):
        run("ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
            "-i", "testsrc2=size=320x180:rate=1", "-frames:v", "1", picture)
    video = os.path.join(media, "clip.mp4")
    if not os.path.exists(video):
        # H.264 and AAC: the formats that need gstreamer1.0-libav in the web view. The index
        # stays at the end of the file, as a camera writes it, so the player asks for ranges.
        run("ffmpeg", "-nostdin", "-y", "-loglevel", "error",
            "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
            "-t", "6", "-c:v", "libx264", "-b:v", "1M", "-pix_fmt", "yuv420p", "-g", "25",
            "-c:a", "aac", video)
    long_video = os.path.join(media, "long.mp4")
    if not os.path.exists(long_video):
        # Long enough to play through broken transfers; the index at the front, so that the
        # element reads the file from its start to its end in one response.
        run("ffmpeg", "-nostdin", "-y", "-loglevel", "error",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
            "-t", "24", "-c:v", "libx264", "-b:v", "1M", "-pix_fmt", "yuv420p", "-g", "25",
            "-c:a", "aac", "-movflags", "+faststart", long_video)
    tone = os.path.join(media, "tone.ogg")
    if not os.path.exists(tone):
        # Opus in Ogg, the kind of voice message a messenger plays: a page that plays it needs
        # the web process to decode audio and hand it to a sound output.
        run("ffmpeg", "-nostdin", "-y", "-loglevel", "error",
            "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=2",
            "-c:a", "libopus", "-b:a", "48k", tone)
    large = os.path.join(media, "large.png")
    if not os.path.exists(large):
        run("ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
            "-i", "testsrc2=size=1280x720:rate=1", "-frames:v", "1", large)
    # The web font the demo page loads with @font-face, under a family name of its own (Debian's
    # fonts-dejavu-core; any font the system has would do).
    fonts = os.path.join(state, "fonts")
    os.makedirs(fonts, exist_ok=True)
    web_font = os.path.join(fonts, "demo-web.ttf")
    if not os.path.exists(web_font):
        shutil.copyfile(SYSTEM_FONT, web_font)
    os.makedirs(os.path.join(state, "uploads"), exist_ok=True)


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, item):
        with self.lock:
            self.items.append(item)

    def snapshot(self):
        with self.lock:
            return list(self.items)


class Control:
    """What a test asks of the demo page: how pages that load from now on start ("flow" runs every
    step, "idle" only reports that it loaded) and commands queued for the page to run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.on_load = "flow"
        self.commands = []

    def change(self, request):
        with self.lock:
            if "on_load" in request:
                if request["on_load"] not in ("flow", "idle"):
                    raise ValueError("on_load")
                self.on_load = request["on_load"]
            if "command" in request:
                self.commands.append(request["command"])

    def take(self):
        with self.lock:
            command = self.commands.pop(0) if self.commands else None
            return {"on_load": self.on_load, "command": command}


class Faults:
    """Breaks planned by a test in the bodies of media responses. Each is at an offset of a media
    file and happens once, in the first response that would send across it: the bytes before the
    offset go out, then "reset" ends the connection with a TCP reset, and "silence" sends nothing
    more while the connection stays open, until the client hangs up or `seconds` pass, then
    resets it. What happened is kept for the test to read."""

    kinds = ("reset", "silence")

    def __init__(self):
        self.lock = threading.Lock()
        self.planned = []
        self.fired = []

    def plan(self, request):
        planned = []
        for fault in request["faults"]:
            if (fault.get("do") not in self.kinds or not isinstance(fault.get("media"), str)
                    or not isinstance(fault.get("at"), int) or fault["at"] <= 0):
                raise ValueError("fault")
            if fault["do"] == "silence" and not isinstance(fault.get("seconds"), (int, float)):
                raise ValueError("seconds")
            planned.append(dict(fault))
        with self.lock:
            self.planned.extend(planned)

    def take(self, media, start, end, body_end):
        """The planned fault of `media` with the lowest offset in (start, end], and before the
        body's end: a body is never broken before its first byte or after its last."""
        with self.lock:
            inside = [f for f in self.planned
                      if f["media"] == media and start < f["at"] <= end and f["at"] < body_end]
            if not inside:
                return None
            fault = min(inside, key=lambda f: f["at"])
            self.planned.remove(fault)
            return fault

    def record(self, entry):
        with self.lock:
            self.fired.append(entry)

    def snapshot(self):
        with self.lock:
            return {"planned": list(self.planned), "fired": list(self.fired)}


class BaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZunoDemo/1"

    def log_message(self, fmt, *args):
        # The page polls /control twice a second for the tests' commands: logged, it would bury
        # everything else.
        if urllib.parse.urlsplit(self.path).path == "/control":
            return
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.server.name, fmt % args))

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, payload, content_type="application/json", extra=(), pace=None,
             media=None, first=0):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        # Streamed at a bounded rate when paced, like a media server far away: a player that
        # seeks ahead of what has arrived drops this response and asks for a range instead.
        chunk, delay = pace or (65536, 0)
        at = 0
        try:
            while at < len(data):
                upto = min(at + chunk, len(data))
                fault = None
                if media is not None:
                    fault = self.server.faults.take(media, first + at, first + upto,
                                                    first + len(data))
                if fault:
                    upto = fault["at"] - first
                self.wfile.write(data[at:upto])
                at = upto
                if fault:
                    return self.break_off(fault, first, len(data))
                if delay:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def break_off(self, fault, first, length):
        """Carries out `fault` on this connection once the bytes written before it have left."""
        sock = self.connection
        entry = dict(fault, response=[first, first + length - 1], time=time.time())
        # A reset drops whatever the kernel still holds to send: without this wait the other
        # end would lose bytes before the planned offset, and the cut would fall elsewhere.
        queued = struct.pack("i", 0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, queued))[0] == 0:
                break
            time.sleep(0.005)
        if fault["do"] == "silence":
            # The client sends nothing after its request: anything readable is its hanging up.
            started = time.monotonic()
            readable, _, _ = select.select([sock], [], [], fault["seconds"])
            entry["hung_up_after"] = round(time.monotonic() - started, 3) if readable else None
        self.server.faults.record(entry)
        # Linger 0 makes the close a reset. Closed here, not left to the server, which would shut
        # down the sending side first: a FIN, an orderly end. The descriptor goes once the
        # request's reader lets go of it.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        self.close_connection = True


class WebHandler(BaseHandler):
    """The development server of the demo web interface."""

    types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
             ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml",
             ".ttf": "font/ttf"}

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/reports":
            return self.send(200, self.server.reports.snapshot())
        if path == "/control":
            # Pages of the app's own scheme read it too, hence the open CORS answer.
            return self.send(200, self.server.control.take(), extra=[
                ("Access-Control-Allow-Origin", "*"), ("Cache-Control", "no-store")])
        if path == "/":
            path = "/index.html"
        folder = self.server.web_dir
        if path.startswith("/fonts/"):
            folder, path = self.server.font_dir, path[len("/fonts/"):]
        full = os.path.realpath(os.path.join(folder, path.lstrip("/")))
        if not full.startswith(folder + os.sep) or not os.path.isfile(full):
            return self.send(404, b"not found", "text/plain")
        with open(full, "rb") as f:
            data = f.read()
        self.send(200, data, self.types.get(os.path.splitext(full)[1], "application/octet-stream"),
                  [("Cache-Control", "no-store")])

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path == "/control":
            try:
                self.server.control.change(json.loads(self.body() or b"null"))
            except (ValueError, AttributeError, TypeError):
                return self.send(400, {"error": "expected {\"on_load\": ...} or {\"command\": ...}"})
            return self.send(204, b"")
        if urllib.parse.urlsplit(self.path).path != "/report":
            return self.send(404, {"error": "not found"})
        try:
            report = json.loads(self.body() or b"null")
        except ValueError:
            return self.send(400, {"error": "not JSON"})
        report = {"received": time.time(), "report": report}
        self.server.reports.add(report)
        if self.server.report_file:
            with self.server.report_lock, open(self.server.report_file, "a") as f:
                f.write(json.dumps(report) + "\n")
        if self.server.verbose:
            sys.stderr.write("page: %s\n" % json.dumps(report["report"])[:300])
        self.send(204, b"")


class ServiceHandler(BaseHandler):
    """The messaging service: sign-in, conversations, uploads and media with byte ranges."""

    def record(self, status, etag=None):
        self.server.requests.add({
            "method": self.command, "path": self.path, "status": status,
            "origin": self.headers.get("Origin"), "referer": self.headers.get("Referer"),
            "authorization": self.headers.get("Authorization"),
            "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range"),
            "user_agent": self.headers.get("User-Agent"),
            "content_type": self.headers.get("Content-Type"), "etag": etag, "time": time.time()})

    def signed_in(self):
        auth = self.headers.get("Authorization") or ""
        return auth.startswith("Bearer ") and auth[7:] in self.server.tokens

    def reply(self, status, payload, content_type="application/json", extra=(), pace=None,
              media=None, first=0):
        self.record(status, dict(extra).get("ETag"))
        self.send(status, payload, content_type, extra, pace, media, first)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_demo/requests":
            return self.send(200, self.server.requests.snapshot())
        if path == "/_demo/faults":
            return self.send(200, self.server.faults.snapshot())
        if path == "/api/echo":
            # Answers after the delay asked for: calls made together come back out of order.
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            time.sleep(min(int(query.get("delay_ms", ["0"])[0]), 2000) / 1000)
            return self.reply(200, {"n": int(query.get("n", ["0"])[0])})
        if path == "/api/conversations":
            if not self.signed_in():
                return self.reply(401, {"error": "sign in first"})
            return self.reply(200, {"conversations": CONVERSATIONS})
        match = re.fullmatch(r"/media/([a-z0-9_.-]+)", path)
        if match:
            return self.media(match.group(1))
        self.reply(404, {"error": "no such endpoint"})

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        body = self.body()
        if path == "/_demo/faults":
            try:
                self.server.faults.plan(json.loads(body or b"null"))
            except (ValueError, KeyError, TypeError, AttributeError):
                return self.send(400, {"error": "expected {\"faults\": [{media, at, do}, ...]}"})
            return self.send(204, b"")
        if path == "/api/login":
            try:
                login = json.loads(body or b"{}")
            except ValueError:
                return self.reply(400, {"error": "body is not JSON"})
            if USERS.get(login.get("username")) != login.get("password"):
                return self.reply(403, {"error": "wrong user name or password"})
            token = secrets.token_hex(16)
            self.server.tokens.add(token)
            return self.reply(200, {"token": token, "user": login["username"]})
        if path == "/api/upload":
            if not self.signed_in():
                return self.reply(401, {"error": "sign in first"})
            part = self.file_part(body)
            if part is None:
                return self.reply(400, {"error": "no file part"})
            filename, content_type, data = part
            safe = re.sub(r"[^A-Za-z0-9_.-]", "_", filename) or "upload"
            with open(os.path.join(self.server.state, "uploads", safe), "wb") as f:
                f.write(data)
            return self.reply(200, {"stored": safe, "size": len(data), "mime_type": content_type,
                                    "sha256": hashlib.sha256(data).hexdigest()})
        self.reply(404, {"error": "no such endpoint"})

    def file_part(self, body):
        match = re.search(r'boundary="?([^";]+)"?', self.headers.get("Content-Type") or "")
        if not match:
            return None
        for part in body.split(b"--" + match.group(1).encode()):
            head, _, data = part.partition(b"\r\n\r\n")
            if b'name="file"' not in head:
                continue
            filename = re.search(rb'filename="([^"]*)"', head)
            ctype = re.search(rb"Content-Type: *([^\r\n]+)", head, re.I)
            return ((filename.group(1).decode(errors="replace") if filename else ""),
                    (ctype.group(1).decode() if ctype else ""), data[:-2] if data.endswith(b"\r\n") else data)
        return None

    def media(self, name):
        if not self.signed_in():
            return self.reply(401, {"error": "sign in first"})
        full = os.path.join(self.server.state, "media", name)
        if not os.path.isfile(full):
            return self.reply(404, {"error": "no such media"})
        with open(full, "rb") as f:
            data = f.read()
        ctype = {"png": "image/png", "mp4": "video/mp4", "ogg": "audio/ogg"}.get(name.rsplit(".", 1)[-1],
                                                             "application/octet-stream")
        etag = '"%s"' % hashlib.sha256(data).hexdigest()[:32]
        extra = [("Accept-Ranges", "bytes"), ("ETag", etag)]
        pace = (16384, 0.05) if ctype.startswith("video/") else None
        wanted = self.headers.get("Range")
        # If-Range asks for the range only while the file is still the one its strong entity tag
        # names; for any other file the client's part would not fit, so it gets the whole one.
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range.strip() != etag:
            wanted = None
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted or "")
        if not match or (match.group(1) == "" and match.group(2) == ""):
            return self.reply(200, data, ctype, extra, pace, name)
        if match.group(1) == "":
            start, end = max(0, len(data) - int(match.group(2))), len(data) - 1
        else:
            start = int(match.group(1))
            end = min(int(match.group(2)), len(data) - 1) if match.group(2) else len(data) - 1
        if start >= len(data) or start > end:
            return self.reply(416, b"", ctype, [("Content-Range", "bytes */%d" % len(data))])
        self.reply(206, data[start:end + 1], ctype,
                   extra + [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))], pace,
                   name, start)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, family, address, handler, **attributes):
        self.address_family = family
        super().__init__(address, handler)
        for key, value in attributes.items():
            setattr(self, key, value)


def listen_loopback(port, handler, tls, **attributes):
    """One server per loopback address (127.0.0.1 and ::1, whichever this host has)."""
    servers = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            server = Server(family, (host, port), handler, **attributes)
        except OSError as error:
            sys.stderr.write("demo: not listening on [%s]:%d: %s\n" % (host, port, error))
            continue
        if tls:
            server.socket = tls.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    if not servers:
        raise SystemExit("demo: cannot listen on port %d" % port)
    return servers


def serve(args):
    prepare(args.state)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(args.state, "service.pem"),
                        os.path.join(args.state, "service.key"))
    common = {"verbose": args.verbose}
    servers = listen_loopback(args.web_port, WebHandler, None, name="web",
                              web_dir=os.path.realpath(args.web),
                              font_dir=os.path.realpath(os.path.join(args.state, "fonts")),
                              reports=Recorder(),
                              control=Control(), report_file=args.report_file, report_lock=threading.Lock(), **common)
    servers += listen_loopback(args.service_port, ServiceHandler, tls, name="service",
                               state=args.state, tokens=set(), requests=Recorder(),
                               faults=Faults(), **common)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stderr.write("demo: web interface on http://localhost:%d/, service on "
                     "https://localhost:%d\n" % (args.web_port, args.service_port))
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("action", choices=["prepare", "serve"])
    parser.add_argument("--state", required=True, help="folder for the CA, media and uploads")
    parser.add_argument("--web", default=os.path.join(os.path.dirname(__file__), "web"))
    parser.add_argument("--web-port", type=int, default=WEB_PORT)
    parser.add_argument("--service-port", type=int, default=SERVICE_PORT)
    parser.add_argument("--ready-file", help="written once both servers listen")
    parser.add_argument("--report-file", help="each page report is appended here as a JSON line")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.action == "prepare":
        prepare(args.state)
    else:
        serve(args)


if __name__ == "__main__":
    main()
