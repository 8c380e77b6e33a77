"""What went over TCP connections on loopback, byte for byte: tcpdump records the packets of a
port, and the connections are put together again from the file (classic pcap, read here with
the standard library), each direction in sequence order with any hole in it named."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time


class LoopbackCapture:
    """tcpdump on `lo` for the TCP packets of `port`, whole, into `path`. Capturing needs
    CAP_NET_RAW."""

    def __init__(self, port, path):
        self.path = path
        self.stderr_path = path + ".stderr"
        self.summary = None
        with open(self.stderr_path, "w") as stderr:
            # -U writes each packet as it comes, -B asks for a kernel buffer that holds a burst
            # of loopback segments (64 KiB each) while tcpdump writes.
            self.process = subprocess.Popen(
                ["tcpdump", "-i", "lo", "-s", "0", "-B", "65536", "-U", "-n", "-w", path,
                 "tcp port %d" % port], stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.monotonic() + 20
        while "listening on" not in self.stderr():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("tcpdump did not start: " + self.stderr())
            time.sleep(0.05)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self):
        """Ends the capture (once); returns tcpdump's own count of packets it lost."""
        if self.summary is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
                try:
                    self.process.wait(20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.summary = self.stderr()
        dropped = re.search(r"(\d+) packets? dropped by kernel", self.summary)
        return int(dropped.group(1)) if dropped else None


class Packet:
    __slots__ = ("time", "src", "dst", "seq", "flags", "payload")

    def __init__(self, time_, src, dst, seq, flags, payload):
        self.time, self.src, self.dst, self.seq, self.flags, self.payload = \
            time_, src, dst, seq, flags, payload


FIN, SYN, RST = 0x01, 0x02, 0x04


def read_packets(path):
    """The TCP packets of a pcap file, with addresses as (ip, port)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("%s: no pcap header" % path)
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError("%s: not a classic pcap file" % path)
    fraction = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    link = struct.unpack(endian + "I", data[20:24])[0]
    packets = []
    at = 24
    while at + 16 <= len(data):
        seconds, part, kept, length = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + kept]
        at += 16 + kept
        if kept < length:
            raise ValueError("%s: a packet was cut to %d of its %d bytes" % (path, kept, length))
        packet = _tcp_packet(link, frame, seconds + part * fraction)
        if packet is not None:
            packets.append(packet)
    return packets


def _tcp_packet(link, frame, when):
    if link == 1:  # Ethernet, as on lo
        kind, ip = struct.unpack("!H", frame[12:14])[0], frame[14:]
    elif link == 113:  # Linux cooked capture
        kind, ip = struct.unpack("!H", frame[14:16])[0], frame[16:]
    elif link == 276:  # Linux cooked capture v2
        kind, ip = struct.unpack("!H", frame[0:2])[0], frame[20:]
    else:
        raise ValueError("link type %d" % link)
    if kind == 0x0800:
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0] or len(ip)
        if ip[9] != 6:
            return None
        src, dst = _ipv4(ip[12:16]), _ipv4(ip[16:20])
        tcp = ip[header:total]
    elif kind == 0x86DD:
        if ip[6] != 6:
            return None
        src, dst = ip[8:24].hex(), ip[24:40].hex()
        tcp = ip[40:40 + struct.unpack("!H", ip[4:6])[0]]
    else:
        return None
    sport, dport, seq = struct.unpack("!HHI", tcp[:8])
    offset = (tcp[12] >> 4) * 4
    return Packet(when, (src, sport), (dst, dport), seq, tcp[13], bytes(tcp[offset:]))


def _ipv4(raw):
    return ".".join(str(b) for b in raw)


class Direction:
    """One direction of a connection: its bytes in order, the holes where none were captured,
    and when it sent its first FIN or RST."""

    def __init__(self):
        self.isn = None
        self.segments = []
        self.ended = None
        self.reset = False
        self.data = b""
        self.holes = []
        self.conflicts = []

    def assemble(self):
        out = bytearray()
        for offset, payload in sorted(self.segments, key=lambda s: s[0]):
            if offset > len(out):
                self.holes.append((len(out), offset))
                out.extend(b"\0" * (offset - len(out)))
            overlap = out[offset:offset + len(payload)]
            if overlap != payload[:len(overlap)]:
                self.conflicts.append(offset)
            out.extend(payload[len(overlap):])
        self.data = bytes(out)


class Connection:
    """A connection to the server side `server` (ip, port) from its SYN on: what the client
    sent, what the server sent."""

    def __init__(self, client, server, opened):
        self.client, self.server, self.opened = client, server, opened
        self.to_server = Direction()
        self.to_client = Direction()

    def side(self, packet):
        return self.to_server if packet.src == self.client else self.to_client

    def closed_first_by_server(self):
        """True when the server sent its FIN or RST before the client, False when the client
        did, None while neither has."""
        server, client = self.to_client.ended, self.to_server.ended
        if server is None and client is None:
            return None
        if client is None:
            return True
        if server is None:
            return False
        return server < client


def connections(packets, server):
    """The connections to `server` (ip, port) whose SYN was captured, in the order they opened.
    Connections already open when the capture started are left out: their first bytes are
    missing."""
    found, open_ = [], {}
    for packet in packets:
        if packet.dst == server:
            client = packet.src
        elif packet.src == server:
            client = packet.dst
        else:
            continue
        if packet.dst == server and packet.flags & SYN and not packet.flags & 0x10:
            connection = Connection(client, server, packet.time)
            connection.to_server.isn = packet.seq
            open_[client] = connection
            found.append(connection)
            continue
        connection = open_.get(client)
        if connection is None:
            continue
        side = connection.side(packet)
        if packet.flags & SYN:
            side.isn = packet.seq
            continue
        if side.isn is None:
            continue
        if packet.payload:
            side.segments.append(((packet.seq - side.isn - 1) % (1 << 32), packet.payload))
        if packet.flags & (FIN | RST) and side.ended is None:
            side.ended = packet.time
            side.reset = bool(packet.flags & RST)
    for connection in found:
        connection.to_server.assemble()
        connection.to_client.assemble()
    return found


def split_http_head(data):
    """(status or request line, {lower-case name: value}, body), or None before a whole head."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return lines[0], headers, data[end + 4:]


def capture_unavailable():
    """Why capturing cannot work here, or None."""
    if os.geteuid() != 0:
        return "capturing loopback traffic needs root"
    if not shutil.which("tcpdump"):
        return "tcpdump is not installed (scripts/bootstrap.sh)"
    return None
