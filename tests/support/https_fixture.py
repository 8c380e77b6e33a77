#!/usr/bin/env python3
"""Loopback HTTP and HTTPS server for the bridge tests.

Makes a throw-away CA and a server certificate for localhost and 127.0.0.1 with `openssl`, listens
on two system-assigned ports (HTTPS and plain HTTP, same routes) and prints one JSON line:
{"https_port": P, "http_port": Q, "ca_file": PATH}. It exits when its standard input closes, so
it never outlives the test that started it.

Routes (query parameters in brackets):
  /echo                    the request as received: request line, headers in order, body
  /status/CODE [body]      that status with that text body
  /redirect/N [code, to]   a chain of N redirects with status `code` (default 302) ending at
                           /echo, or at `to` when given; every hop keeps the method-agnostic path
  /redirect-to [url, code] one redirect to `url`
  /set-cookie [name, value]
  /invalid-utf8            a body with malformed UTF-8
  /slow-head [ms]          waits before the head
  /slow-body [ms]          sends half the body, waits, sends the rest
  /chunked [count, size]   a chunked body of `count` chunks of `size` bytes ('a'..)
  /truncated               promises 1000 bytes, sends a few and closes the connection
  /bytes [size]            `size` bytes with Content-Length
  /records [count, size]   `count` pieces of `size` bytes ('a'..), one TLS record each, all sent
                           in one burst after the head; the connection stays open
  /stream [size]           `size` bytes written 64 KiB at a time, counted in /stats "streamed"
  /multipart               the parts of a multipart/form-data body: header lines and content
  /stats                   requests, connections and streamed bytes so far
"""

import binascii
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATS_LOCK = threading.Lock()
STATS = {"requests": 0, "connections": 0, "streamed": 0}


def count(key):
    with STATS_LOCK:
        STATS[key] += 1
        return STATS[key]


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Zuno Test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return os.path.join(folder, "ca.pem")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZunoFixture/1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        count("connections")
        self.connection_requests = 0

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send(self, status, body=b"", headers=(), content_type="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        count("requests")
        self.connection_requests += 1
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = url.path.split("/")
        route = parts[1] if len(parts) > 1 else ""

        if route == "echo":
            self.echo(body)
        elif route == "status":
            self.send(int(parts[2]), query.get("body", ""))
        elif route == "redirect":
            left = int(parts[2])
            code = int(query.get("code", "302"))
            if left > 1:
                rest = urllib.parse.urlencode({k: v for k, v in query.items()})
                target = "/redirect/%d%s" % (left - 1, "?" + rest if rest else "")
            else:
                target = query.get("to", "/echo")
            self.send(code, "redirect", headers=[("Location", target)])
        elif route == "redirect-to":
            self.send(int(query.get("code", "302")), "", headers=[("Location", query["url"])])
        elif route == "set-cookie":
            cookie = "%s=%s; Path=/" % (query.get("name", "a"), query.get("value", "1"))
            self.send(200, "cookie set", headers=[("Set-Cookie", cookie)])
        elif route == "invalid-utf8":
            self.send(200, b"ok \xff \xc3\x28 \xe2\x82 end", content_type="application/octet-stream")
        elif route == "slow-head":
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.send(200, "slow head")
        elif route == "slow-body":
            payload = b"x" * 2000
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[:1000])
            self.wfile.flush()
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.wfile.write(payload[1000:])
        elif route == "chunked":
            chunks = int(query.get("count", "3"))
            size = int(query.get("size", "5"))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(chunks):
                data = bytes([ord("a") + i % 26]) * size
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif route == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"only part")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif route == "stream":
            size = int(query.get("size", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            piece = b"s" * 65536
            sent = 0
            while sent < size:
                data = piece[:min(len(piece), size - sent)]
                self.wfile.write(data)
                sent += len(data)
                with STATS_LOCK:
                    STATS["streamed"] += len(data)
        elif route == "records":
            # Head and body as many small TLS records that arrive in one burst; the connection
            # then stays open and quiet, so the body's end is never followed by more bytes.
            pieces = int(query.get("count", "64"))
            size = int(query.get("size", "1000"))
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            self.send_response(200)
            self.send_header("Content-Length", str(pieces * size))
            self.end_headers()
            for i in range(pieces):
                self.wfile.write(bytes([ord("a") + i % 26]) * size)
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        elif route == "raw-head":
            # Head lines written as they are: blank-looking and folded lines (obs-fold).
            lines = {
                "spaces-line": b"X-A: 1\r\n \r\nX-B: 2\r\n",
                "folded": b"X-A: 1\r\n  continued\r\nX-B: 2\r\n",
                "tab-folded": b"X-A: 1\r\n\tmore\t\r\nX-B: 2\r\n",
            }[query.get("case", "")]
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 2\r\n\r\nhi")
        elif route == "bytes":
            self.send(200, b"b" * int(query.get("size", "0")), content_type="application/octet-stream")
        elif route == "multipart":
            self.multipart(body)
        elif route == "stats":
            with STATS_LOCK:
                self.send(200, json.dumps(STATS), content_type="application/json")
        else:
            self.send(404, "not found")

    def echo(self, body):
        answer = {
            "request_line": self.requestline,
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.raw_items()],
            "body": body.decode("utf-8", "replace"),
            "body_hex": binascii.hexlify(body).decode(),
            "peer_port": self.client_address[1],
            "connection_requests": self.connection_requests,
        }
        self.send(200, json.dumps(answer), content_type="application/json")

    def multipart(self, body):
        content_type = self.headers.get("Content-Type", "")
        boundary = content_type.split("boundary=", 1)[1] if "boundary=" in content_type else ""
        delimiter = b"--" + boundary.encode()
        parts = []
        closed = False
        if boundary:
            sections = body.split(delimiter)
            for section in sections[1:]:
                if section.startswith(b"--"):
                    closed = True
                    break
                head, _, content = section[2:].partition(b"\r\n\r\n")
                parts.append({
                    "header_lines": head.decode("utf-8", "replace").split("\r\n"),
                    "content_hex": binascii.hexlify(content[:-2]).decode(),
                })
        answer = {"headers": [[name, value] for name, value in self.headers.raw_items()],
                  "content_type": content_type, "parts": parts, "closed": closed,
                  "preamble_empty": body.startswith(delimiter)}
        self.send(200, json.dumps(answer), content_type="application/json")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        return sock, address

    def finish_request(self, request, client_address):
        # Heads and bodies go out in separate writes: with Nagle's algorithm the second one would
        # wait for the client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the connection's own thread so that a slow client holds no one up.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        except (ConnectionError, ssl.SSLError, OSError):
            pass


def main():
    folder = tempfile.mkdtemp(prefix="zuno-fixture-")
    ca_file = make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    secure = Server(context)
    plain = Server()
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https_port": secure.server_address[1], "http_port": plain.server_address[1],
                      "ca_file": ca_file}), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
