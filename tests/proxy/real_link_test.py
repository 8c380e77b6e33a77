#!/usr/bin/env python3
"""The media proxy over a link with a round trip (as root): the service in one network
namespace, zuno-bridge and the player in another, joined by the delay line (20 ms).

Checks what loopback hides: a player that stalls past the relay's patience, or abandons a
stream and seeks, still gets every byte in order; and a request after the first goes out on the
connection the first one left, from whichever loop it lands on.

    python3 tests/proxy/real_link_test.py --bridge build/release/shell/zuno-bridge \
        --delay-line build/release/bench/net/delay_line
"""

import argparse
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench/net"))
import link as netlink  # noqa: E402

SERVICE_PORT = 8443
SERVICE_ORIGIN = f"https://service.test:{SERVICE_PORT}"
RTT_MS = 20
# Large enough that the service cannot have written the whole file into the sockets on the way
# by the time a stalled player's transfer is let go.
FILE_SIZE = 96 << 20
# Longer than the relay waits for a stalled element before it lets the service connection go.
STALL_SECONDS = 1.8

ARGS = None


def make_certificates(folder):
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:service.test\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    for step in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Zuno Real Link Test CA", "-keyout", "ca.key", "-out", "ca.pem"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=service.test", "-keyout",
             "server.key", "-out", "server.csr"],
            ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"]):
        subprocess.run(["openssl", *step], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class RealLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zuno-real-link-test-")
        cls.link = netlink.Link(ARGS.delay_line).start()
        cls.link.after_close(lambda: shutil.rmtree(cls.folder, ignore_errors=True))
        cls.link.configure(rtt_ms=RTT_MS, rate_mbit=0)
        make_certificates(cls.folder)
        os.makedirs(os.path.join(cls.folder, "www"))
        cls.content = random.Random(7).randbytes(FILE_SIZE)
        cls.file = os.path.join(cls.folder, "www", "media.bin")
        with open(cls.file, "wb") as f:
            f.write(cls.content)
        with open(os.path.join(cls.folder, "www", "small.txt"), "w") as f:
            f.write("small")
        cls.access_log = os.path.join(cls.folder, "access.log")
        conf = os.path.join(cls.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""user root;
daemon off;
worker_processes 1;
pid {cls.folder}/nginx.pid;
error_log {cls.folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  default_type application/octet-stream;
  ssl_protocols TLSv1.2 TLSv1.3;
  log_format zuno '$connection|$uri|$status|$body_bytes_sent|$http_range|$http_if_range|'
                   '$connection_requests';
  access_log {cls.access_log} zuno;
  client_body_temp_path {cls.folder}/body;
  server {{
    listen {SERVICE_PORT} ssl;
    ssl_certificate {cls.folder}/server.pem;
    ssl_certificate_key {cls.folder}/server.key;
    root {cls.folder}/www;
  }}
}}
""")
        cls.link.popen(cls.link.service, ["/usr/sbin/nginx", "-c", conf],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not cls.can_reach_service():
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not start")
            time.sleep(0.05)
        cls.bridge = cls.link.popen(
            cls.link.client, [ARGS.bridge, "--service-origin", SERVICE_ORIGIN, "--ca-file",
                              os.path.join(cls.folder, "ca.pem")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        cls.calls = 0
        cls.port = 0
        while not cls.port and time.monotonic() < deadline:
            cls.port = int(cls.call("get_media_proxy_port", {}).get("ok") or 0)
        if not cls.port:
            raise RuntimeError("zuno-bridge published no proxy port")

    @classmethod
    def tearDownClass(cls):
        cls.link.close()

    @classmethod
    def can_reach_service(cls):
        try:
            with netlink.inside(cls.link.client):
                sock = socket.create_connection(("10.77.0.1", SERVICE_PORT), timeout=1)
            sock.close()
            return True
        except OSError:
            return False

    @classmethod
    def call(cls, command, args):
        cls.calls += 1
        cls.bridge.stdin.write(json.dumps({"id": cls.calls, "cmd": command, "args": args}) + "\n")
        cls.bridge.stdin.flush()
        return json.loads(cls.bridge.stdout.readline())

    def log_lines(self, path, since=0, at_least=0):
        """The service's access log lines for `path` after the first `since` lines of the log;
        waits for `at_least` of them (nginx logs a request once it has ended)."""
        deadline = time.monotonic() + 10
        while True:
            with open(self.access_log) as f:
                lines = f.read().splitlines()[since:]
            ours = [line.split("|") for line in lines if line.split("|")[1] == path]
            if len(ours) >= at_least or time.monotonic() > deadline:
                return ours

    def log_size(self):
        with open(self.access_log) as f:
            return len(f.read().splitlines())

    def player(self, range_line="", receive_buffer=None):
        with netlink.inside(self.link.client):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", self.port))
        target = urllib.parse.quote(SERVICE_ORIGIN + "/media.bin", safe="")
        sock.sendall(f"GET /?url={target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                     f"{range_line}\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = sock.recv(4096)
            self.assertTrue(piece, "the proxy closed before the head ended")
            head += piece
        head, _, body = head.partition(b"\r\n\r\n")
        return sock, head.decode("latin-1"), bytearray(body)

    def read(self, sock, body, until=None):
        while until is None or len(body) < until:
            piece = sock.recv(1 << 16)
            if not piece:
                return True
            body += piece
        return False

    def test_a_stalled_player_gets_every_byte_in_order(self):
        since = self.log_size()
        sock, head, body = self.player(receive_buffer=32768)
        with sock:
            self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
            for stall in range(2):
                self.read(sock, body, until=len(body) + (3 << 20))
                time.sleep(STALL_SECONDS)
            self.assertTrue(self.read(sock, body), "the body did not end")
        self.assertEqual(len(body), FILE_SIZE)
        self.assertTrue(body == self.content, "the body differs from the file")
        # The first request was cut short at each stall, and each continuation named the rest of
        # the file and the first answer's entity tag.
        lines = self.log_lines("/media.bin", since, at_least=3)
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0][2], "200")
        self.assertLess(int(lines[0][3]), FILE_SIZE)
        for line in lines[1:]:
            self.assertEqual(line[2], "206", line)
            self.assertRegex(line[4], rf"^bytes=[0-9]+-{FILE_SIZE - 1}$")
            # nginx writes the quotes of the tag as \x22.
            self.assertRegex(line[5], r"^\\x22[0-9a-f]+-[0-9a-f]+\\x22$")

    def test_a_player_that_abandons_and_seeks_gets_the_bytes_it_asked_for(self):
        sock, head, body = self.player()
        with sock:
            self.read(sock, body, until=2 << 20)
        self.assertTrue(body == self.content[:len(body)])
        for start in (FILE_SIZE // 2, 12345, FILE_SIZE - 1000):
            sock, head, body = self.player(f"Range: bytes={start}-\r\n")
            with sock:
                self.assertTrue(head.startswith("HTTP/1.1 206 Partial Content\r\n"), head)
                self.assertIn(f"content-range: bytes {start}-{FILE_SIZE - 1}/{FILE_SIZE}", head)
                if start == 12345:
                    # Abandoned again, half way.
                    self.read(sock, body, until=1 << 20)
                    self.assertTrue(body == self.content[start:start + len(body)])
                    continue
                self.assertTrue(self.read(sock, body), "the body did not end")
            self.assertTrue(body == self.content[start:], f"the range from {start} differs")

    def test_requests_after_the_first_reuse_its_connection(self):
        since = self.log_size()
        small = SERVICE_ORIGIN + "/small.txt"
        for _ in range(8):
            sock, head, body = self.player("Range: bytes=0-9999\r\n")
            with sock:
                self.assertTrue(self.read(sock, body))
            self.assertTrue(body == self.content[:10000])
            reply = self.call("zuno_fetch", {"args": {"method": "GET", "url": small}})
            self.assertEqual(reply["ok"]["body"], "small", reply)
        lines = self.log_lines("/media.bin", since, at_least=8)
        lines += self.log_lines("/small.txt", since, at_least=8)
        self.assertEqual(len(lines), 16, lines)
        # Sixteen requests handed to the loops in turn: after the first, each went out on a
        # connection that had served a request before.
        lines.sort(key=lambda line: int(line[0]) * 10**6 + int(line[6]))
        fresh = [line for line in lines if line[6] == "1"]
        self.assertLessEqual(len(fresh), 1, lines)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--delay-line", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun for network namespaces")
        return 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
