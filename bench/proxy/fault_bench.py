#!/usr/bin/env python3
"""Downloads through faults on a link with a round trip (run as root).

The line and the service of bench/proxy/real_link_bench.py (nginx over TLS serving a file of
random bytes in one network namespace, the players in another, joined by the delay line at RTT
50 ms), and the same three ways to download the file from the client namespace, each with curl
writing the body to this script, which hashes it (SHA-256) as it comes:
  direct  curl straight to the service over TLS
  nginx   the tuned nginx reverse proxy of real_link_bench, plain HTTP to curl
  relay   zuno-bridge's media proxy, plain HTTP to curl
curl makes one request and no retries, as a media element does; what the proxies do about a
fault is theirs. Each download starts fresh proxies. Once a third of the body (--strike-mib) has
reached curl, the fault strikes, once:
  reset    the service resets the transfer's connection(s): `ss -K` in the service namespace on
           its established sockets of the TLS port (the kernel sends a RST for each)
  drop3    the line drops every packet, both ways, for 3 s (delay_line's `drop` command: packets
  drop30   entering the line and packets on it due meanwhile are lost), and for 30 s
  address  the client namespace's address changes from 10.77.0.2 to 10.77.0.3 in the same /24
           (Link.move_client): new connections leave from the new address and work; the old
           flows die silently, as bench/net/link.py explains. After the download the old
           address's sockets are destroyed in both namespaces and the address moves back.
Every download is stopped at the fault's length plus --cap-s (curl --max-time; a download that
ends so is reported as capped). Each run downloads once through each way without a fault, then
once per fault and way; a way's time lost is its time with the fault minus its time without
one in the same run. A body that is short or whose hash differs from the file's is reported as
it is, with the bytes received and when it ended. The table: fault x way, hash ok (k of runs),
MiB received, time lost over the runs whose body was whole, when the failed runs ended, capped.
Before any measurement the line is validated as real_link_bench does, and an outage is checked
to silence pings for its length and no longer.

    python3 bench/proxy/fault_bench.py --bridge build/release/shell/zuno-bridge \\
        [--delay-line build/release/tests/proxy/delay_line] \\
        [--faults reset,drop3,drop30,address] [--ways direct,nginx,relay] [--runs 3] \\
        [--rtt 50] [--link unlimited] [--cap-s 90] [--file-mib 256] [--strike-mib 85]

Needs about 300 MB in /tmp (the file is removed at the end). The full set takes about half an
hour, most of it in the 30 s outages and in the address change, where a way that never notices
runs to its cap.
"""

import argparse
import fcntl
import hashlib
import os
import re
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_link_bench as rl  # noqa: E402

netlink = rl.netlink
MiB = rl.MiB
MOVED_ADDRESS = "10.77.0.3"
WAYS = ("direct", "nginx", "relay")


def sockets_killed(link, namespace, condition):
    """Destroys the TCP sockets of the namespace that match an `ss` filter; how many there were."""
    done = link.run(namespace, ["ss", "-K", "-Htn", *condition])
    if done.returncode != 0:
        raise RuntimeError(f"ss -K {' '.join(condition)}: {done.stderr}")
    return len([line for line in done.stdout.splitlines() if line.strip()])


class Reset:
    name = "reset"
    length_s = 0.0

    def strike(self, link):
        killed = sockets_killed(link, link.service,
                                ["state", "established", f"( sport = :{rl.SERVICE_PORT} )"])
        return f"{killed} service socket(s) reset"

    def settle(self, link):
        pass


class Outage:
    def __init__(self, seconds):
        self.name = f"drop{seconds:g}"
        self.length_s = float(seconds)
        self.ends = 0.0

    def strike(self, link):
        link.outage(int(self.length_s * 1000))
        self.ends = time.monotonic() + self.length_s
        return f"line down for {self.length_s:g} s"

    def settle(self, link):
        # A way that gave up early must not start the next download inside the outage.
        time.sleep(max(0.0, self.ends - time.monotonic()) + 0.5)


class AddressChange:
    name = "address"
    length_s = 0.0

    def strike(self, link):
        old = link.client_address
        link.move_client(MOVED_ADDRESS)
        return f"client {old} -> {MOVED_ADDRESS}"

    def settle(self, link):
        # The old flows would come back to life with the address, the service's retransmissions
        # first; they go before it does.
        old = netlink.CLIENT_ADDRESS
        sockets_killed(link, link.service, ["dst", old])
        sockets_killed(link, link.client, ["src", old])
        link.move_client(old)


FAULTS = {"reset": Reset, "drop3": lambda: Outage(3), "drop30": lambda: Outage(30),
          "address": AddressChange}


def download(bench, way, proxy, fault, cap_s, strike_bytes):
    """One download with curl from the client namespace, the body hashed as it arrives."""
    link = bench.link
    argv = ["curl", "-sS", "--max-time", f"{cap_s:g}", "-o", "-"]
    if proxy is None:
        argv += ["--cacert", bench.ca, rl.SERVICE_URL]
    else:
        argv.append(proxy.url())
    accepted_before = rl.service_status(link)
    line_before = outage_drops(link)
    process = link.popen(link.client, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    start = time.monotonic()
    fd = process.stdout.fileno()
    # curl's writes wait on this pipe while the hash catches up; a larger pipe keeps them short.
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    digest = hashlib.sha256()
    received = 0
    struck_at = struck_bytes = None
    what = ""
    killed = False
    # curl's --max-time ends the download at the cap; this is for a curl that does not.
    deadline = start + cap_s + 15
    while True:
        if time.monotonic() > deadline:
            process.kill()
            killed = True
            break
        if not select.select([fd], [], [], 1.0)[0]:
            continue
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        digest.update(chunk)
        received += len(chunk)
        if fault and struck_at is None and received >= strike_bytes:
            struck_at, struck_bytes = time.monotonic() - start, received
            what = fault.strike(link)
    elapsed = time.monotonic() - start
    process.wait()
    error = process.stderr.read().decode(errors="replace").strip()
    process.stdout.close()
    process.stderr.close()
    link.forget(process)
    return {
        "way": way, "fault": fault.name if fault else None, "bytes": received,
        "sha256": digest.hexdigest(), "seconds": elapsed, "exit": process.returncode,
        # curl's 28 is its --max-time.
        "capped": killed or process.returncode == 28, "error": error.splitlines()[-1:],
        "struck_at": struck_at, "struck_bytes": struck_bytes, "what": what,
        "service_connections": rl.service_status(link) - accepted_before - 1,
        "outage_drops": outage_drops(link) - line_before,
    }


def outage_drops(link):
    return sum(int(n) for n in re.findall(r"outage_drops=(\d+)", link.stats()))


def one(bench, proxies, way, fault, args):
    proxy = proxies[way]
    cap = (fault.length_s if fault else 0) + args.cap_s
    if proxy is not None:
        proxy.start()
    try:
        return download(bench, way, proxy, fault, cap, args.strike_mib * MiB)
    finally:
        if proxy is not None:
            proxy.stop()
        if fault:
            fault.settle(bench.link)


def describe(r, file_hash, file_bytes, baseline=None):
    whole = r["bytes"] == file_bytes and r["sha256"] == file_hash
    state = "hash ok" if whole else ("HASH DIFFERS" if r["bytes"] == file_bytes else "SHORT")
    text = (f"{state:12} {r['bytes'] / MiB:6.1f} MiB {r['seconds']:6.2f} s"
            f"{' CAPPED' if r['capped'] else ''}")
    if baseline is not None and whole:
        text += f" (lost {r['seconds'] - baseline:+.2f} s)"
    if r["struck_at"] is not None:
        text += f"; struck at {r['struck_at']:.2f} s ({r['struck_bytes'] / MiB:.0f} MiB): {r['what']}"
    elif r["fault"]:
        text += "; the fault never struck"
    text += f"; service connections {r['service_connections']}"
    if r["outage_drops"]:
        text += f", line drops {r['outage_drops']}"
    if r["exit"]:
        text += f"; curl exit {r['exit']}: {' '.join(r['error'])}"
    return text


def check_outage(link, rtt_ms):
    """Pings through a 1 s outage: none answered while it lasts, all answered after it."""
    link.outage(1000)
    during = netlink.ping(link.client, netlink.SERVICE_ADDRESS, count=5, interval=0.1,
                          timeout=0.1)
    time.sleep(max(0.0, 1.2 - 5 * 0.2))
    after = netlink.ping(link.client, netlink.SERVICE_ADDRESS, count=5, interval=0.05,
                         timeout=1 + rtt_ms / 1000)
    rl.out(f"outage check: {len(during)} of 5 pings answered during a 1 s outage, {len(after)} "
           "of 5 after it")
    return not during and len(after) == 5


def report(results, faults, ways, runs, file_hash, file_bytes):
    rl.out()
    rl.out(f"== summary: {runs} run(s); median (min-max) ==")
    rl.out("without a fault (s): " + ", ".join(
        f"{w} {rl.median_range([r['seconds'] for r in results[(None, w)]], 2)}" for w in ways))
    rl.out("time lost: the download's time minus the same way's without a fault in the same run, "
           "over the runs whose body was whole")
    rl.out(f"{'fault':8} {'way':7} {'hash ok':>8} {'MiB received':>22} {'time lost (s)':>24} "
           f"{'failed runs ended at (s)':>26} {'capped':>7}")
    for fault in faults:
        for way in ways:
            rows = results[(fault.name, way)]
            baselines = [r["seconds"] for r in results[(None, way)]]
            whole = [r["bytes"] == file_bytes and r["sha256"] == file_hash for r in rows]
            lost = [r["seconds"] - b for r, b, ok in zip(rows, baselines, whole) if ok]
            ended = [r["seconds"] for r, ok in zip(rows, whole) if not ok]
            capped = sum(r["capped"] for r in rows)
            rl.out(f"{fault.name:8} {way:7} {f'{sum(whole)} of {len(rows)}':>8} "
                   f"{rl.median_range([r['bytes'] / MiB for r in rows], 1):>22} "
                   f"{rl.median_range(lost, 2):>24} {rl.median_range(ended, 1):>26} "
                   f"{f'{capped} of {len(rows)}':>7}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bridge", default=os.path.join(rl.ROOT, "build/release/shell/zuno-bridge"))
    parser.add_argument("--delay-line", default=rl.default_delay_line())
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--ways", default=",".join(WAYS))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rtt", type=float, default=50)
    parser.add_argument("--link", default="unlimited", choices=sorted(rl.LINK_RATES))
    parser.add_argument("--cap-s", type=float, default=90,
                        help="a download is stopped at the fault's length plus this")
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--strike-mib", type=float,
                        help="body received by curl when the fault strikes (a third of the file)")
    parser.add_argument("--validation-seconds", type=float, default=4.0)
    args = parser.parse_args()
    if args.strike_mib is None:
        args.strike_mib = args.file_mib / 3
    faults = [name for name in args.faults.split(",") if name]
    ways = [name for name in args.ways.split(",") if name]
    if any(name not in FAULTS for name in faults) or any(w not in WAYS for w in ways):
        sys.exit(f"--faults: among {', '.join(FAULTS)}; --ways: among {', '.join(WAYS)}")
    if not 0 < args.strike_mib < args.file_mib:
        sys.exit("--strike-mib: inside the file")
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and TUN devices")
    for path in (args.bridge, args.delay_line, "/usr/sbin/nginx"):
        if not os.access(path, os.X_OK):
            sys.exit(f"not found: {path}")
    faults = [FAULTS[name]() for name in faults]

    bench = rl.Bench(args.delay_line, args.file_mib)
    try:
        bench.start()
        link = bench.link
        client_rmem = bench.describe("downloads through faults over a delay line", args.bridge)
        with open(bench.file, "rb") as f:
            file_hash = hashlib.file_digest(f, "sha256").hexdigest()
        file_bytes = args.file_mib * MiB
        rate = rl.LINK_RATES[args.link]
        rl.out(f"link {args.link}, RTT {args.rtt:g} ms, MTU {netlink.MTU}; runs {args.runs}; "
               f"faults strike at {args.strike_mib:g} MiB received; downloads stopped at the "
               f"fault's length + {args.cap_s:g} s; file sha256 {file_hash[:16]}...")
        rl.out()
        config = (args.link, args.rtt, netlink.MTU)
        if not rl.validate(link, [config], args.validation_seconds, int(client_rmem[2])):
            return 1
        link.configure(rtt_ms=args.rtt, rate_mbit=rate, queue_bytes=rl.queue_for(args.rtt, rate),
                       mtu=netlink.MTU)
        if not check_outage(link, args.rtt):
            rl.out("outage check FAILED")
            return 1
        rl.out()
        proxies = {"direct": None, "nginx": rl.NginxProxy(link, bench.folder, bench.ca),
                   "relay": rl.Relay(link, bench.folder, args.bridge, bench.ca)}
        results = {}
        for run in range(1, args.runs + 1):
            baseline = {}
            for way in ways:
                r = one(bench, proxies, way, None, args)
                results.setdefault((None, way), []).append(r)
                baseline[way] = r["seconds"]
                rl.out(f"run {run} {'no fault':8} {way:7} "
                       f"{describe(r, file_hash, file_bytes)}")
            for fault in faults:
                for way in ways:
                    r = one(bench, proxies, way, fault, args)
                    results.setdefault((fault.name, way), []).append(r)
                    rl.out(f"run {run} {fault.name:8} {way:7} "
                           f"{describe(r, file_hash, file_bytes, baseline[way])}")
        rl.out(f"line counters: {link.stats()}")
        report(results, faults, ways, args.runs, file_hash, file_bytes)
        return 0
    finally:
        bench.close()


if __name__ == "__main__":
    sys.exit(main())
