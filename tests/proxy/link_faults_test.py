#!/usr/bin/env python3
"""The faults the delay line's link can put on a body in flight (as root): an outage of the line
and a client that changes address (bench/net/link.py, bench/net/delay_line). The fault benchmark
(bench/proxy/fault_bench.py) reads its figures through them, so they must do what they say.

    python3 tests/proxy/link_faults_test.py --delay-line build/release/tests/proxy/delay_line
"""

import argparse
import os
import queue
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench/net"))
import link as netlink  # noqa: E402

# Long enough one way that the test's own timing, at an ordinary priority on a busy machine,
# stays well inside each packet's time on the line.
ONE_WAY_MS = 300
PORT = 5002
ARGS = None


def outage_drops(link):
    """(service to client, client to service) packets lost to outages so far."""
    service_to_client, client_to_service = link.stats().split(" | ")
    return tuple(int(re.search(r"outage_drops=(\d+)", side).group(1))
                 for side in (service_to_client, client_to_service))


class Echo:
    """ICMP echo from the client namespace, with the request's send and the reply's wait apart,
    so that a fault can be put between them."""

    def __init__(self, link):
        with netlink.inside(link.client):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.seq = 0

    def send(self):
        self.seq += 1
        body = struct.pack("!HH", os.getpid() & 0xFFFF, self.seq) + b"fault"
        packet = struct.pack("!BBH", 8, 0, netlink._checksum(struct.pack("!BBH", 8, 0, 0) + body))
        self.sock.sendto(packet + body, (netlink.SERVICE_ADDRESS, 0))
        return time.monotonic()

    def reply_after(self, sent, timeout):
        """Seconds from `sent` to the reply of the last request, or None."""
        deadline = sent + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                reply = self.sock.recv(2048)
            except socket.timeout:
                return None
            icmp = reply[(reply[0] & 0x0F) * 4:]
            if icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (os.getpid() & 0xFFFF,
                                                                      self.seq):
                return time.monotonic() - sent
        return None

    def close(self):
        self.sock.close()


def in_addr_errors(link, namespace):
    """Packets the namespace received for an address it does not hold (and dropped)."""
    lines = link.run(namespace, ["cat", "/proc/net/snmp"]).stdout.splitlines()
    names, values = [line.split() for line in lines if line.startswith("Ip:")][:2]
    return int(values[names.index("InAddrErrors")])


class LinkFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.link = netlink.Link(ARGS.delay_line).start()
        cls.link.configure(delay_ms=ONE_WAY_MS, rate_mbit=0)

    @classmethod
    def tearDownClass(cls):
        cls.link.close()

    def setUp(self):
        self.echo = Echo(self.link)
        self.addCleanup(self.echo.close)
        # Nothing of an earlier case is left on the line or in force.
        self.link.outage(0)
        time.sleep(2.5 * ONE_WAY_MS / 1000)

    def test_an_outage_loses_what_enters_or_is_due_during_it_in_either_direction(self):
        rtt = 2 * ONE_WAY_MS / 1000
        # (name, seconds from the request's send to the outage, outage ms, drops expected as
        # (service to client, client to service))
        cases = [
            # The request enters a line that is already down.
            ("entering", -0.05, 600, (0, 1)),
            # The request is on the line when it goes down, due 300 ms after the send.
            ("on the line out", 0.05, 600, (0, 1)),
            # The request has arrived and the reply is on the line, due 600 ms after the send.
            ("on the line back", 0.45, 600, (1, 0)),
        ]
        for name, offset, length_ms, expected in cases:
            with self.subTest(name):
                before = outage_drops(self.link)
                if offset < 0:
                    self.link.outage(length_ms)
                    time.sleep(-offset)
                    sent = self.echo.send()
                else:
                    sent = self.echo.send()
                    time.sleep(offset)
                    self.link.outage(length_ms)
                # Waits the outage out as well, so the next request finds the line up.
                wait = max(offset, 0) + length_ms / 1000 + rtt + 0.3
                self.assertIsNone(self.echo.reply_after(sent, wait))
                after = outage_drops(self.link)
                self.assertEqual((after[0] - before[0], after[1] - before[1]), expected)
                # Once it is over the line carries everything again, with its delay.
                answered = self.echo.reply_after(self.echo.send(), 2 * rtt)
                self.assertIsNotNone(answered, "no reply after the outage")
                self.assertAlmostEqual(answered, rtt, delta=0.15)

    def test_an_outage_can_end_early_and_bad_lengths_are_refused(self):
        self.link.outage(60_000)
        self.assertIsNone(self.echo.reply_after(self.echo.send(), 0.9))
        self.link.outage(0)
        self.assertIsNotNone(self.echo.reply_after(self.echo.send(), 1.5))
        for bad in ("-1", "x", "", "1 2"):
            with self.subTest(repr(bad)), self.assertRaises(RuntimeError):
                self.link.outage(bad)
        self.assertIsNotNone(self.echo.reply_after(self.echo.send(), 1.5),
                             "a refused command changed the line")

    def test_a_moved_client_keeps_no_old_flow_and_makes_new_ones(self):
        with netlink.inside(self.link.service):
            server = socket.create_server(("0.0.0.0", PORT))
        self.addCleanup(server.close)
        accepted = queue.Queue()

        def accept(count):
            for _ in range(count):
                conn, peer = server.accept()
                conn.settimeout(5)
                accepted.put((conn, peer))

        acceptor = threading.Thread(target=accept, args=(3,), daemon=True)
        acceptor.start()

        def connect():
            """A connection from the client: its socket, the service's, and the address the
            service sees."""
            with netlink.inside(self.link.client):
                sock = socket.create_connection((netlink.SERVICE_ADDRESS, PORT), timeout=5)
            self.addCleanup(sock.close)
            conn, peer = accepted.get(timeout=5)
            self.addCleanup(conn.close)
            return sock, conn, peer

        def exchange(client, service):
            client.sendall(b"up")
            self.assertEqual(service.recv(16), b"up")
            service.sendall(b"down")
            self.assertEqual(client.recv(16), b"down")

        old, old_there, old_peer = connect()
        self.assertEqual(old_peer[0], netlink.CLIENT_ADDRESS)
        exchange(old, old_there)

        dropped_before = in_addr_errors(self.link, self.link.client)
        self.link.move_client("10.77.0.3")
        self.addCleanup(self.link.move_client, netlink.CLIENT_ADDRESS)
        old_there.sendall(b"lost")
        old.sendall(b"lost too")
        # Several of the service's retransmissions (the first after about 200 ms plus the round
        # trip) fall in this wait; none arrives and neither end hears of an error.
        for sock in (old, old_there):
            sock.settimeout(2.5)
            with self.assertRaises(socket.timeout):
                sock.recv(16)
        self.assertGreater(in_addr_errors(self.link, self.link.client), dropped_before,
                           "the service's packets to the old address did not reach the client")

        new, new_there, new_peer = connect()
        self.assertEqual(new_peer[0], "10.77.0.3")
        exchange(new, new_there)

        self.link.move_client(netlink.CLIENT_ADDRESS)
        back, back_there, back_peer = connect()
        self.assertEqual(back_peer[0], netlink.CLIENT_ADDRESS)
        exchange(back, back_there)
        acceptor.join(5)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-line", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun for network namespaces")
        return 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
