#!/usr/bin/env python3
"""Start-up benchmark of the app under Xvfb.

For each run, from the moment the process is started: until the media proxy's port is published
(a listening TCP socket of the process appears), until the page's first command call is answered,
and until the page's load event. Baselines, measured in the same run with the same page and
server, runs alternating: for the page, a bare WebKitGTK program (bench/app/bare_webview) that
shows it with no shell around it; for the port, the console host (zuno-bridge), which runs the
same first steps of start-up without linking GTK and WebKitGTK. In the same runs, once the app's
page has loaded, its web content process is killed (SIGKILL, as the OOM killer ends it) and the
time until the page has loaded again is measured.

The app runs with WebKit's sandbox for web content (the web process under bubblewrap) and, in
the same runs, alternating, with it turned off by WebKit's switch
(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1): the ratio of the times to page loaded, and the
proportional set size (PSS) of the app's whole process tree once the page has loaded (the app,
WebKit's helpers, and with the sandbox the bubblewrap processes and the D-Bus proxy).

The benchmark runs itself on a session bus of its own (dbus-run-session), which ends with it: the
app registers there, and a launch without a bus would leave an autolaunched one behind.

  startup.py --app build/release/app/zuno-messenger --baseline build/release/bench/app/bare_webview
             --console build/release/shell/zuno-bridge [--runs 10] [--sandbox both|on|off]
"""

import argparse
import http.server
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "startup_page")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import e2e  # noqa: E402


class Reports:
    def __init__(self):
        self.cond = threading.Condition()
        self.items = {}

    def put(self, step, value):
        with self.cond:
            self.items[step] = value
            self.cond.notify_all()

    def wait(self, steps, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not all(s in self.items for s in steps):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def reset(self):
        with self.cond:
            self.items = {}


def page_server(reports):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=PAGE_DIR, **kwargs)

        def log_message(self, *args):
            pass

        def end_headers(self):
            # Other benchmarks serve other pages at the same address; a page from WebKit's
            # disk cache would never report here.
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def do_POST(self):
            data = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            reports.put(data["step"], data["value"])
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 1420), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


def socket_inodes(pid):
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                found.add(target[8:-1])
    except FileNotFoundError:
        pass
    return found


def wait_listening(pid, limit=10):
    # Polled every millisecond: the listener is bound within the first milliseconds.
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if socket_inodes(pid) & listening_inodes():
            return time.time()
        time.sleep(0.001)
    return None


def tree_pss_kib(root):
    """The proportional set size of `root` and every descendant, in KiB."""
    table = e2e.process_table()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, (parent, state, _, _) in table.items():
            if parent in members and pid not in members and state != "Z":
                members.add(pid)
                grew = True
    total = 0
    for pid in members:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def console_run(executable):
    started = time.time()
    process = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    at = wait_listening(process.pid)
    process.kill()
    process.wait()
    return None if at is None else at - started


SANDBOX_OFF = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"


def one_run(executable, display, reports, with_bridge, sandbox=True):
    reports.reset()
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop(SANDBOX_OFF, None)
    if not sandbox:
        env[SANDBOX_OFF] = "1"
    started = time.time()
    process = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    port_at = wait_listening(process.pid) if with_bridge else None
    steps = ["loaded"] + (["first-command"] if with_bridge else [])
    ok = reports.wait(steps, 60)
    result = {}
    if ok:
        result["loaded"] = reports.items["loaded"]["at"] / 1000 - started
        if with_bridge:
            result["first-command"] = reports.items["first-command"]["at"] / 1000 - started
            result["port"] = None if port_at is None else port_at - started
            # Once the page's load event has been reported the tree has settled: every
            # helper has started.
            result["pss"] = tree_pss_kib(process.pid)
            result["sandboxed"] = bool(e2e.descendant_processes(process.pid, "bwrap"))
            result["reloaded"] = kill_and_reload(process.pid, reports)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    if not ok:
        raise RuntimeError("%s: the page did not report %s" % (executable, steps))
    if with_bridge and result["reloaded"] is None:
        raise RuntimeError("%s: the page did not load again after its web process was killed"
                           % executable)
    return result


def kill_and_reload(pid, reports):
    """Seconds from killing the page's web content process to the page's next load event."""
    processes = e2e.descendant_processes(pid, "WebKitWebProcess")
    if len(processes) != 1:
        raise RuntimeError("expected one web content process, found %s" % processes)
    reports.reset()
    killed = time.time()
    os.kill(processes[0], signal.SIGKILL)
    if not reports.wait(["loaded"], 30):
        return None
    return reports.items["loaded"]["at"] / 1000 - killed


def summary(values):
    values = [v * 1000 for v in values if v is not None]
    if not values:
        return "n/a"
    return "median %7.1f ms  min %7.1f  max %7.1f" % (statistics.median(values), min(values),
                                                        max(values))


def main():
    if os.environ.get("ZUNO_BENCH_OWN_BUS") != "1":
        os.environ["ZUNO_BENCH_OWN_BUS"] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--sandbox", choices=("both", "on", "off"), default="both",
                        help="run the app with WebKit's sandbox, without it, or both alternating")
    args = parser.parse_args()
    modes = {"both": (True, False), "on": (True,), "off": (False,)}[args.sandbox]

    reports = Reports()
    server = page_server(reports)
    x = e2e.Xvfb()
    try:
        # One unmeasured run each: the first start of WebKit reads its files from disk.
        for sandbox in modes:
            one_run(args.app, x.display, reports, True, sandbox)
        one_run(args.baseline, x.display, reports, False)
        runs = {sandbox: [] for sandbox in modes}
        bare, console = [], []
        for _ in range(args.runs):
            for sandbox in modes:
                result = one_run(args.app, x.display, reports, True, sandbox)
                if result["sandboxed"] != sandbox:
                    raise RuntimeError("the app's web process ran %s bubblewrap, expected %s" % (
                        "under" if result["sandboxed"] else "without",
                        "under" if sandbox else "without"))
                runs[sandbox].append(result)
            bare.append(one_run(args.baseline, x.display, reports, False))
            console.append(console_run(args.console))
    finally:
        x.close()
        server.shutdown()

    print("start-up over %d runs each (from process start)" % args.runs)
    for sandbox in modes:
        report(runs[sandbox], bare, console, "sandbox on" if sandbox else "sandbox off")
    if len(modes) == 2:
        on, off = runs[True], runs[False]
        print("  sandbox on / off, page loaded (medians): %.2f" % (
            statistics.median(r["loaded"] for r in on) /
            statistics.median(r["loaded"] for r in off)))
        pss_on = statistics.median(r["pss"] for r in on)
        pss_off = statistics.median(r["pss"] for r in off)
        print("  sandbox on - off, PSS of the app's tree (medians): %+.1f MB" % (
            (pss_on - pss_off) / 1024))


def report(ours, bare, console, label):
    print("app with %s:" % label)
    print("  app: port published      %s" % summary([r["port"] for r in ours]))
    print("  console host: port       %s" % summary(console))
    print("  app: first command       %s" % summary([r["first-command"] for r in ours]))
    print("  app: page loaded         %s" % summary([r["loaded"] for r in ours]))
    print("  bare WebKitGTK: loaded   %s" % summary([r["loaded"] for r in bare]))
    print("  app: web content process killed to page loaded again")
    print("                           %s" % summary([r["reloaded"] for r in ours]))
    pss = [r["pss"] / 1024 for r in ours]
    print("  app tree PSS, page loaded: median %.1f MB  min %.1f  max %.1f" % (
        statistics.median(pss), min(pss), max(pss)))
    ours_loaded = statistics.median(r["loaded"] for r in ours)
    bare_loaded = statistics.median(r["loaded"] for r in bare)
    print("  ratio app / bare (page loaded, medians): %.2f" % (ours_loaded / bare_loaded))
    ports = [r["port"] for r in ours if r["port"] is not None]
    console_ports = [c for c in console if c is not None]
    if ports and console_ports:
        print("  ratio app / console host (port published, medians): %.2f"
              % (statistics.median(ports) / statistics.median(console_ports)))
    missing = sum(1 for r in ours if r["port"] is None)
    if missing:
        print("  (no listening socket seen in %d runs: the proxy had not bound)" % missing)


if __name__ == "__main__":
    main()
