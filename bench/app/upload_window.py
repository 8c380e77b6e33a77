#!/usr/bin/env python3
"""A large upload from the window, as a user meets it, against the page's own upload.

A page in the app's window builds an array of numbers from a Uint8Array (as a web interface
does), then uploads it to a service on loopback: through the shell (zuno_upload_file) and, in the
same run, by itself (fetch with FormData), alternating. For each upload: the time from the call to
the service's receipt of the last byte, to the first body byte arriving on the service's socket,
where the time goes, the longest stall of the GTK main loop (the app records them when
ZUNO_MAIN_LOOP_STALLS names a file; beside each, how much of it the main thread spent on a
CPU), and the peak PSS of the app's process tree above what it was just before the call (the
page's array already built).

  upload_window.py --app build/release/app/zuno-messenger [--runs 3] [--size-mib 50]
                   [--at-once 1] [--rtt-ms 50 --delay-line build/release/bench/net/delay_line]

With --rtt-ms (as root), the app and its page run in the client namespace of bench/net/link.py
and the service in its service namespace, the line set to that round trip at 1 Gbit/s with a
queue of one bandwidth-delay product; the run holds /tmp/zuno-link.lock, which other users of
the line take too.

It serves the page on port 1420, which the end-to-end tests use too: it holds their locks while
it runs. It runs itself on a session bus of its own.
"""

import argparse
import fcntl
import http.server
import json
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "upload_page")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
import e2e  # noqa: E402
import link as delay_link  # noqa: E402


class Page:
    """The page's web server: hands out the plan's steps one at a time, collects what it says."""

    def __init__(self):
        self.steps = queue.Queue()
        self.ready = queue.Queue()
        self.done = queue.Queue()
        page = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=PAGE_DIR, **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/plan"):
                    try:
                        step = page.steps.get_nowait()
                    except queue.Empty:
                        step = None
                    return self.answer(json.dumps(step).encode())
                return super().do_GET()

            def do_POST(self):
                data = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                (page.ready if self.path == "/ready" else page.done).put((time.time(), data))
                self.answer(b"")

            def answer(self, body):
                self.send_response(200 if body else 204)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", e2e.WEB_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Service:
    """Receives uploads on raw sockets and notes, per request, when its first body byte and its
    last byte arrived."""

    def __init__(self, address="127.0.0.1"):
        self.address = address
        self.listener = socket.socket()
        self.listener.bind((address, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.received = queue.Queue()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buffer = bytearray(8 << 20)
        view = memoryview(buffer)
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            headers = {k.strip().lower(): v.strip() for k, _, v in
                       (line.partition(":") for line in lines[1:])}
            length = int(headers.get("content-length", "0"))
            first = time.time() if body else None
            if headers.get("expect", "").lower() == "100-continue" and not body:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            got = len(body)
            while got < length:
                n = conn.recv_into(view)
                if not n:
                    break
                if first is None:
                    first = time.time()
                got += n
            last = time.time()
            reply = json.dumps({"size": got}).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Access-Control-Allow-Origin: *\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(reply), reply))
            self.received.put({"path": path, "first": first, "last": last, "bytes": got,
                               "expected": length})


def tree(root):
    """`root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, []))
    return found


def tree_cpu(root):
    """CPU seconds (user and system) spent so far by the processes of the tree."""
    ticks = 0
    for pid in tree(root):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def tree_pss(root):
    """PSS in bytes of the processes of the tree."""
    total = 0
    for pid in tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
                        break
        except OSError:
            pass
    return total


class PssSampler:
    def __init__(self, root):
        self.samples = []
        self.root = root
        self.running = True
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while self.running:
            self.samples.append((time.time(), tree_pss(self.root)))
            time.sleep(0.05)

    def around(self, began, ended):
        before = [p for t, p in self.samples if t <= began]
        during = [p for t, p in self.samples if began <= t <= ended + 0.3]
        return (before[-1] if before else None), (max(during) if during else None)


def stalls_between(path, began, ended):
    """The longest gap between turns of the app's main loop, and the longest time the main
    thread spent on a CPU within one gap (its own work, as opposed to waiting for a CPU the
    machine's other work held)."""
    worst, worst_working = 0.0, 0.0
    try:
        with open(path) as f:
            for line in f:
                at, gap, on_cpu = line.split()[:3]
                at = float(at) / 1000
                if began <= at <= ended + 0.2:
                    worst = max(worst, float(gap))
                    worst_working = max(worst_working, float(on_cpu))
    except FileNotFoundError:
        pass
    return worst, worst_working


def trace_between(path, began, ended):
    """When the app saw the first of each step of the call's bytes (ZUNO_CALL_BYTES_TRACE), in
    seconds after `began`."""
    first = {}
    try:
        with open(path) as f:
            for line in f:
                at, event = line.split()[:2]
                at = float(at) / 1000
                if began <= at <= ended and event not in first:
                    first[event] = at - began
    except FileNotFoundError:
        pass
    return first


def one_upload(page, service, sampler, stalls, mode, size, at_once, step_id, app_pid, trace):
    page.steps.put({"id": step_id, "mode": mode, "size": size, "at_once": at_once,
                    "settle_ms": 1500,
                    "url": "http://%s:%d/upload?step=%d" % (service.address, service.port,
                                                             step_id)})
    page.ready.get(timeout=300)
    cpu_before = tree_cpu(app_pid)
    received_at, done = page.done.get(timeout=600)
    cpu = tree_cpu(app_pid) - cpu_before
    if "error" in done:
        raise RuntimeError("%s upload %d failed: %s" % (mode, step_id, done["error"]))
    parts = [service.received.get(timeout=30) for _ in range(at_once)]
    for part in parts:
        if part["bytes"] != part["expected"] or part["expected"] < size:
            raise RuntimeError("incomplete upload: %s" % part)
    began = done["began"] / 1000
    ended = done["ended"] / 1000
    first = min(p["first"] for p in parts)
    last = max(p["last"] for p in parts)
    time.sleep(0.4)
    base, peak = sampler.around(began, ended)
    stall, stall_working = stalls_between(stalls, began, ended)
    result = {"total": last - began, "first_byte": first - began, "network": last - first,
              "answer": ended - last, "cpu": cpu, "stall_ms": stall,
              "stall_on_cpu_ms": stall_working,
              "pss_above": (peak - base) if base is not None and peak is not None else None}
    if mode == "shell":
        check = done["check_ms"] / 1000
        result.update(page_check=check, crossing_and_app=first - began - check)
        steps = trace_between(trace, began, ended)
        result.update(message_seen=steps.get("claimed"), first_piece_seen=steps.get("received"),
                      first_piece_written=steps.get("written"))
    return result


def summary(values, scale=1.0, unit="s"):
    values = [v * scale for v in values if v is not None]
    if not values:
        return "n/a"
    return "median %.3f %s (range %.3f-%.3f)" % (statistics.median(values), unit, min(values),
                                                 max(values))


def main():
    if os.environ.get("ZUNO_BENCH_OWN_BUS") != "1":
        os.environ["ZUNO_BENCH_OWN_BUS"] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=50)
    parser.add_argument("--at-once", type=int, default=1)
    parser.add_argument("--rtt-ms", type=int, default=0)
    parser.add_argument("--delay-line")
    args = parser.parse_args()
    size = args.size_mib * 1024 * 1024

    # Held for the whole run: the end-to-end tests hold the first while their servers are up.
    locks = [open(path, "w") for path in (e2e.DEV_LOG_LOCK, "/tmp/zuno-e2e.lock")]
    for lock in locks:
        fcntl.flock(lock, fcntl.LOCK_EX)
    workdir = tempfile.mkdtemp(prefix="zuno-upload-bench-")
    stalls = os.path.join(workdir, "stalls")
    trace = os.path.join(workdir, "call-bytes")
    x = e2e.Xvfb()
    env = dict(os.environ, DISPLAY=x.display, ZUNO_MAIN_LOOP_STALLS=stalls,
               ZUNO_CALL_BYTES_TRACE=trace)
    env.pop("WAYLAND_DISPLAY", None)
    line = None
    if args.rtt_ms:
        locks.append(open("/tmp/zuno-link.lock", "w"))
        fcntl.flock(locks[-1], fcntl.LOCK_EX)
        line = delay_link.Link(delay_line=args.delay_line).start()
        line.configure(rtt_ms=args.rtt_ms, rate_mbit=1000,
                       queue_bytes=delay_link.bdp_bytes(args.rtt_ms, 1000))
        with delay_link.inside(line.client):
            page = Page()
        with delay_link.inside(line.service):
            service = Service(delay_link.SERVICE_ADDRESS)
        app = line.popen(line.client, [args.app], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    else:
        page, service = Page(), Service()
        app = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    sampler = PssSampler(app.pid)
    results = {"shell": [], "fetch": []}
    try:
        step = 0
        for run in range(args.runs):
            for mode in ("shell", "fetch"):
                step += 1
                results[mode].append(one_upload(page, service, sampler, stalls, mode, size,
                                                args.at_once, step, app.pid, trace))
                print("run %d %s: %s" % (run + 1, mode, json.dumps(
                    {k: round(v, 4) if isinstance(v, float) else v
                     for k, v in results[mode][-1].items()})), flush=True)
    finally:
        sampler.running = False
        os.killpg(app.pid, signal.SIGKILL)
        app.wait()
        x.close()
        page.server.shutdown()
        if line:
            line.close()

    mib = 1024 * 1024
    where = ("through the delay line, RTT %d ms, 1 Gbit/s" % args.rtt_ms if args.rtt_ms
             else "on loopback")
    print("\n%d x %d MiB at once, %d runs, service %s" % (args.at_once, args.size_mib, args.runs,
                                                         where))
    for mode, label in (("shell", "window (zuno_upload_file)"), ("fetch", "page's own fetch")):
        r = results[mode]
        print("  %s" % label)
        print("    call to last byte received   %s" % summary([x["total"] for x in r]))
        print("    call to first body byte      %s" % summary([x["first_byte"] for x in r], 1000,
                                                             "ms"))
        if mode == "shell":
            print("      page's check (timed alone) %s" % summary([x.get("page_check") for x in r],
                                                                  1000, "ms"))
            print("      rest: crossing, app, start %s" % summary(
                [x.get("crossing_and_app") for x in r], 1000, "ms"))
            print("      app has the message        %s" % summary(
                [x.get("message_seen") for x in r], 1000, "ms"))
            print("      app has a first piece      %s" % summary(
                [x.get("first_piece_seen") for x in r], 1000, "ms"))
            print("      first piece written        %s" % summary(
                [x.get("first_piece_written") for x in r], 1000, "ms"))
        print("    first to last byte (network) %s" % summary([x["network"] for x in r]))
        print("    last byte to page's answer   %s" % summary([x["answer"] for x in r], 1000,
                                                             "ms"))
        print("    app tree CPU (from ready)    %s" % summary([x["cpu"] for x in r]))
        print("    longest main loop stall      %s" % summary([x["stall_ms"] for x in r], 1,
                                                             "ms"))
        print("      most of a stall on a CPU   %s" % summary([x["stall_on_cpu_ms"] for x in r],
                                                             1, "ms"))
        print("    peak PSS above before call   %s" % summary([x["pss_above"] for x in r],
                                                             1 / mib, "MiB"))
    med = lambda mode, key: statistics.median(x[key] for x in results[mode])
    print("  ratios window / fetch (medians): time %.2f, PSS %.2f"
          % (med("shell", "total") / med("fetch", "total"),
             med("shell", "pss_above") / med("fetch", "pss_above")))


if __name__ == "__main__":
    main()
