#!/usr/bin/env python3
"""A TLS server on loopback whose answers are written byte for byte, for the relay's odd cases.

Usage: broken_upstream.py CERT KEY. Prints {"port": P} once listening; exits when its standard
input closes. Paths:
  /echo, /echo/*   200, the request head as received as the body
  /status-299      299 with a reason phrase of its own
  /non-ascii-type  a Content-Type holding a non-ASCII byte
  /two-types       two Content-Type headers
  /chunked         a chunked body of several chunks, no Content-Length
  /reset           announces 100000 bytes, sends 40000, then resets the connection once the
                   client's system has acknowledged them
  /slow-head       waits 2 seconds before answering
  /silence         never answers
  /head-then-silence  a head announcing 1000000 bytes and 1000 of them, then nothing
For the last two it prints {"request": PATH} once the request has arrived and {"closed": PATH}
once the client has closed the connection.
"""

import fcntl
import json
import socket
import ssl
import struct
import sys
import termios
import threading
import time

BODY = bytes(range(256)) * 4


def answer(path, head):
    if path == "/echo" or path.startswith("/echo/"):
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
            len(head), head)
    if path == "/status-299":
        return b"HTTP/1.1 299 Fine By Us\r\nContent-Length: 2\r\n\r\nok"
    if path == "/non-ascii-type":
        return (b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4; name=\xc3\xa9\r\n"
                b"Content-Length: %d\r\nAccept-Ranges: bytes\r\n\r\n%s" % (len(BODY), BODY))
    if path == "/two-types":
        return (b"HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 5\r\n\r\nfirst")
    if path == "/chunked":
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (BODY, b"x" * 7, BODY[:300]))
        return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Transfer-Encoding: chunked\r\nX-Other: 1\r\n\r\n" + chunks + b"0\r\n\r\n")
    if path == "/slow-head":
        time.sleep(2)
        return b"HTTP/1.1 204 No Content\r\n\r\n"
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


REPORT_LOCK = threading.Lock()


def report(event, path):
    with REPORT_LOCK:
        print(json.dumps({event: path}), flush=True)


def wait_until_acknowledged(connection, limit=30):
    """A reset discards whatever the peer has not acknowledged yet: sent is not delivered while
    the peer's receive window is closed, which lasts as long as the peer is too busy to read."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        unacknowledged = fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
        if struct.unpack("i", unacknowledged)[0] == 0:
            return
        time.sleep(0.005)


def wait_for_close(connection):
    try:
        while connection.recv(65536):
            pass
    except (ssl.SSLError, OSError):
        pass


def serve(raw, context):
    try:
        connection = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = connection.recv(65536)
            if not piece:
                return
            head += piece
        head = head.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        path = head.split(b" ", 2)[1].decode("latin-1")
        if path in ("/silence", "/head-then-silence"):
            report("request", path)
            if path == "/head-then-silence":
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                                   b"Content-Length: 1000000\r\n\r\n" + b"s" * 1000)
            wait_for_close(connection)
            report("closed", path)
            return
        if path == "/reset":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                               b"Content-Length: 100000\r\n\r\n" + b"r" * 40000)
            wait_until_acknowledged(connection)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        connection.sendall(answer(path, head))
    except OSError:
        pass
    finally:
        try:
            connection.close()
        except OSError:
            pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept_forever():
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=serve, args=(raw, context), daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
