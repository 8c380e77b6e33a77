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

  /cut/CASE        a body broken off part way, then an answer of CASE's kind to the request for
                   the rest. Without If-Range: 200 of CUT_LENGTH bytes with a strong tag
                   (ETag "v1"; for date-old and date-fresh a Last-Modified an hour or 30 s before
                   Date, for no-validator neither), CUT_SENT bytes of it, then a reset (silent-*:
                   then nothing while the connection stays open). With If-Range: the range
                   asked for, as CASE says (see continuation_answer). Each request is reported
                   as {"cut": CASE, "range": ..., "if_range": ..., "moved": true/false} before
                   it is answered.
The second port ({"other_port": Q}) serves the same paths: another origin.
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
    report_record({event: path})


def report_record(record):
    with REPORT_LOCK:
        print(json.dumps(record), flush=True)


CUT_LENGTH = 300000
CUT_SENT = 100000
CUT_BODY = bytes((i * 131 + (i >> 9)) & 0xFF for i in range(CUT_LENGTH))
CHANGED_BODY = bytes(b ^ 0xFF for b in CUT_BODY)
MODIFIED = b"Tue, 15 Dec 2026 10:00:00 GMT"
CUT_REQUESTS = {}


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        field, colon, value = line.partition(b":")
        if colon and field.strip().lower() == name:
            return value.strip().decode("latin-1")
    return None


def first_cut_answer(case):
    if case == "no-validator":
        validator = b""
    elif case == "date-old":
        validator = b"Last-Modified: %s\r\nDate: Tue, 15 Dec 2026 11:00:00 GMT\r\n" % MODIFIED
    elif case == "date-fresh":
        validator = b"Last-Modified: %s\r\nDate: Tue, 15 Dec 2026 10:00:30 GMT\r\n" % MODIFIED
    else:
        validator = b'ETag: "v1"\r\n'
    return (b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: %d\r\n"
            b"Accept-Ranges: bytes\r\n%s\r\n%s" % (CUT_LENGTH, validator, CUT_BODY[:CUT_SENT]))


def continuation_answer(case, first, last, path, moved, other_port, nth):
    """The answer to a request for the rest, or None to reset the connection unanswered."""
    def partial(validator=b'ETag: "v1"\r\n', start=None, length=CUT_LENGTH, body=CUT_BODY,
                extra=b""):
        start = first if start is None else start
        piece = body[start:last + 1]
        return (b"HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n%s"
                b"Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n%s\r\n%s" % (
                    validator, start, last, length, len(piece), extra, piece))
    if case in ("same", "silent-same"):
        return partial()
    if case == "dead-rest":
        return None
    if case == "flaky-same":
        # Two requests for the rest (one attempt on each route) get no answer at all.
        return partial() if nth > 2 else None
    if case == "chunked":
        piece = CUT_BODY[first:last + 1]
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(piece[i:i + 7000]), piece[i:i + 7000])
                          for i in range(0, len(piece), 7000))
        return (b'HTTP/1.1 206 Partial Content\r\nETag: "v1"\r\n'
                b"Content-Range: bytes %d-%d/%d\r\nTransfer-Encoding: chunked\r\n\r\n%s"
                b"0\r\n\r\n" % (first, last, CUT_LENGTH, chunks))
    if case in ("redirect-same", "redirect-other") and not moved:
        where = (path if case == "redirect-same"
                 else "https://127.0.0.1:%d%s" % (other_port, path)) + "?moved"
        return (b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                % where.encode())
    if case in ("redirect-same", "redirect-other"):
        return partial()
    if case == "whole-again":
        return (b'HTTP/1.1 200 OK\r\nETag: "v1"\r\nContent-Length: %d\r\n\r\n%s'
                % (CUT_LENGTH, CUT_BODY))
    if case == "other-range":
        return partial(start=0)
    if case == "other-tag":
        return partial(validator=b'ETag: "v2"\r\n')
    if case == "weak-tag":
        return partial(validator=b'ETag: W/"v1"\r\n')
    if case == "other-length":
        return partial(length=CUT_LENGTH + 1000)
    if case == "gzip":
        return partial(extra=b"Content-Encoding: gzip\r\n")
    if case == "unauthorised":
        return b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\nwho?\n"
    if case == "not-satisfiable":
        return (b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                b"Content-Length: 0\r\n\r\n" % CUT_LENGTH)
    if case == "ignores-if-range":
        # The file was replaced; this server serves the range of what it has now.
        return partial(validator=b'ETag: "v2"\r\n', body=CHANGED_BODY)
    if case == "date-old":
        return partial(validator=b"Last-Modified: %s\r\n" % MODIFIED)
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def reset(connection):
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def serve_cut(connection, head, target, other_port):
    path, _, query = target.partition("?")
    case = path[len("/cut/"):]
    if_range = header_value(head, b"if-range")
    asked = header_value(head, b"range")
    nth = 0
    if if_range is not None:
        with REPORT_LOCK:
            CUT_REQUESTS[case] = nth = CUT_REQUESTS.get(case, 0) + 1
    report_record({"cut": case, "range": asked, "if_range": if_range, "moved": query == "moved"})
    if if_range is None:
        connection.sendall(first_cut_answer(case))
        if case.startswith("silent-"):
            wait_for_close(connection)
            return
        wait_until_acknowledged(connection)
        reset(connection)
        return
    first, last = (int(n) for n in asked[len("bytes="):].split("-"))
    answer = continuation_answer(case, first, last, path, query == "moved", other_port, nth)
    if answer is None:
        reset(connection)
        return
    connection.sendall(answer)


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


def serve(raw, context, other_port):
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
        if path.startswith("/cut/"):
            serve_cut(connection, head, path, other_port)
            return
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
    listeners = []
    for _ in range(2):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    other_port = listeners[1].getsockname()[1]

    def accept_forever(listener):
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=serve, args=(raw, context, other_port), daemon=True).start()

    for listener in listeners:
        threading.Thread(target=accept_forever, args=(listener,), daemon=True).start()
    print(json.dumps({"port": listeners[0].getsockname()[1], "other_port": other_port}),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
