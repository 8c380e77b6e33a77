#!/usr/bin/env python3
"""Checks of the app's Debian package (scripts/package.sh): its control data and files, lintian,
the desktop entry and AppStream validators, and the package's files, extracted into a temporary
root, run under Xvfb: the packaged page, the media proxy, the window's class and icon against the
desktop entry, and a second launch that hands over to the running app.

    package_test.py [unittest options] (the package: ZUNO_PACKAGE_DEB)

The page reports to a receiver on the demo's web port 1420: run it under the end-to-end lock."""

import configparser
import glob
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e  # noqa: E402

DEB = os.environ.get("ZUNO_PACKAGE_DEB", "")
ARTIFACTS = os.environ.get("ZUNO_E2E_ARTIFACTS",
                           os.path.join(os.path.dirname(DEB or "."), "artifacts"))
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
GSTREAMER_PLUGINS = ("gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                     "gstreamer1.0-libav")
# What WebKit's sandbox for web content runs.
SANDBOX_TOOLS = ("bubblewrap", "xdg-dbus-proxy")

# lintian warnings the package keeps, with the reason; any other warning or any error fails.
KEPT_LINTIAN_WARNINGS = {}

ROOT = None


def setUpModule():
    global ROOT
    if not os.path.isfile(DEB):
        raise RuntimeError("ZUNO_PACKAGE_DEB names no package: %r" % DEB)
    ROOT = tempfile.mkdtemp(prefix="zuno-package-root-")
    subprocess.run(["dpkg-deb", "-x", DEB, ROOT], check=True)


def tearDownModule():
    if ROOT:
        shutil.rmtree(ROOT, True)


def control_field(name):
    return subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def desktop_entries():
    return glob.glob(os.path.join(ROOT, "usr/share/applications/*.desktop"))


def desktop_entry():
    entries = desktop_entries()
    if len(entries) != 1:
        raise AssertionError("expected one desktop entry, found %s" % entries)
    parser = configparser.RawConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(entries[0], encoding="utf-8")
    identifier = os.path.basename(entries[0])[:-len(".desktop")]
    return identifier, dict(parser["Desktop Entry"])


def png_rgba(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s is not a PNG" % path)
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("%s: not 8-bit RGBA without interlacing" % path)
    raw, stride, rows, previous = zlib.decompress(compressed), width * 4, [], bytearray(width * 4)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + left) & 255
            elif kind == 2:
                row[x] = (row[x] + up) & 255
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 255
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                    else corner)) & 255
        rows.append(bytes(row))
        previous = row
    return width, height, rows


def png_as_argb(path):
    """The PNG's pixels as _NET_WM_ICON holds them: one 0xAARRGGBB number per pixel."""
    width, height, rows = png_rgba(path)
    return width, height, [(row[x + 3] << 24) | (row[x] << 16) | (row[x + 1] << 8) | row[x + 2]
                           for row in rows for x in range(0, width * 4, 4)]


def window_icons(display, window):
    """{(width, height): [ARGB pixels]} from the window's _NET_WM_ICON."""
    text = subprocess.run(["xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c",
                           "_NET_WM_ICON"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, check=True).stdout
    if "=" not in text:
        return {}
    values = [int(v) for v in text.split("=", 1)[1].split(",")]
    icons, position = {}, 0
    while position + 2 <= len(values):
        width, height = values[position], values[position + 1]
        icons[(width, height)] = values[position + 2:position + 2 + width * height]
        position += 2 + width * height
    return icons


def window_property(display, window, name):
    return subprocess.run(["xprop", "-id", window, "-notype", name],
                          env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          check=True).stdout.strip()


def stacking(display):
    """The root window's mapped children, topmost first."""
    text = subprocess.run(["xwininfo", "-root", "-children"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, check=True).stdout
    return [str(int(m.group(1), 16)) for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", text, re.M)]


def listening_ports(pid):
    """The TCP ports the process listens on (its web view's helpers may share the sockets)."""
    text = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    return sorted({int(line.split()[3].rsplit(":", 1)[1]) for line in text.splitlines()
                   if "pid=%d," % pid in line})


class PackageContents(unittest.TestCase):
    def test_control_data_and_name(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        version = control_field("Version")
        self.assertEqual(control_field("Package"), "zuno-messenger")
        self.assertEqual(control_field("Architecture"), arch)
        self.assertEqual(os.path.basename(DEB), "zuno-messenger_%s_%s.deb" % (version, arch))
        depends = [d.split("(")[0].strip() for d in control_field("Depends").split(",")]
        # From the libraries the binary links (dpkg-shlibdeps) and the media plug-ins.
        for package in ("libc6", "libstdc++6", "libcurl4", "libssl3", "libglib2.0-0",
                        "libgtk-3-0", "libwebkit2gtk-4.1-0") + GSTREAMER_PLUGINS + SANDBOX_TOOLS:
            self.assertIn(package, depends)
        self.assertEqual(control_field("Section"), "net")

    def test_apt_can_install_it_here(self):
        # Simulated: every dependency resolves on this Debian release.
        result = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends",
                                 os.path.abspath(DEB)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^Inst zuno-messenger ")

    def test_files_and_where_they_go(self):
        identifier, entry = desktop_entry()
        files = sorted(os.path.relpath(os.path.join(d, f), ROOT)
                       for d, _, names in os.walk(ROOT) for f in names)
        self.assertTrue(all(f.startswith("usr/") for f in files), files)
        binary = os.path.join(ROOT, "usr/bin/zuno-messenger")
        self.assertTrue(os.access(binary, os.X_OK))
        with open(binary, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        self.assertEqual(entry["Exec"].split()[0], "zuno-messenger")
        self.assertEqual(entry["Icon"], identifier)
        self.assertEqual(entry["StartupWMClass"], identifier)
        self.assertEqual(entry["Categories"].rstrip(";").split(";"),
                         ["Network", "InstantMessaging", "Chat"])
        for size in ICON_SIZES:
            path = os.path.join(ROOT, "usr/share/icons/hicolor/%dx%d/apps/%s.png"
                                % (size, size, identifier))
            self.assertEqual(png_rgba(path)[:2], (size, size), path)
        self.assertTrue(os.path.isfile(os.path.join(
            ROOT, "usr/share/icons/hicolor/scalable/apps/%s.svg" % identifier)))
        metainfo = ElementTree.parse(os.path.join(
            ROOT, "usr/share/metainfo/%s.metainfo.xml" % identifier)).getroot()
        self.assertEqual(metainfo.findtext("id"), identifier)
        self.assertEqual(metainfo.findtext("launchable"), identifier + ".desktop")
        self.assertEqual(metainfo.find("releases/release").get("version"),
                         control_field("Version"))
        for doc in ("usr/share/doc/zuno-messenger/copyright",
                    "usr/share/doc/zuno-messenger/changelog.gz",
                    "usr/share/man/man1/zuno-messenger.1.gz"):
            self.assertIn(doc, files)


class Validators(unittest.TestCase):
    def test_lintian_has_no_errors_and_only_kept_warnings(self):
        result = subprocess.run(["lintian", "--display-info", "--no-tag-display-limit", DEB],
                                capture_output=True, text=True)
        print("\nlintian:\n" + (result.stdout or "(nothing)\n"), file=sys.stderr)
        tags = re.findall(r"^([EW]): \S+: (\S+)", result.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] == "E"], [], result.stdout)
        unexpected = [name for kind, name in tags if kind == "W" and name not in KEPT_LINTIAN_WARNINGS]
        self.assertEqual(unexpected, [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_desktop_entry_validates(self):
        for entry in desktop_entries():
            result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_metainfo_validates_with_the_installed_tree(self):
        metainfo = glob.glob(os.path.join(ROOT, "usr/share/metainfo/*.metainfo.xml"))
        self.assertEqual(len(metainfo), 1, metainfo)
        for command in (["appstreamcli", "validate", "--no-net", "--pedantic", metainfo[0]],
                        ["appstreamcli", "validate-tree", "--no-net", "--pedantic", ROOT]):
            result = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Validation was successful", result.stdout)
            self.assertNotRegex(result.stdout, r"(?m)^[EWIP]: ")


class ReportHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            self.server.reports.append(json.loads(body))
        except ValueError:
            pass
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class ReportReceiver:
    """What the demo page reports (POST /report on localhost:1420), on both loopback addresses."""

    def __init__(self):
        self.reports, self.servers = [], []
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            server_class = type("Server", (http.server.ThreadingHTTPServer,),
                                {"address_family": family, "daemon_threads": True,
                                 "allow_reuse_address": True})
            try:
                server = server_class((host, e2e.WEB_PORT), ReportHandler)
            except OSError:
                continue
            server.reports = self.reports
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)
        if not self.servers:
            raise RuntimeError("cannot listen on port %d" % e2e.WEB_PORT)

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


class SessionBus:
    """A private D-Bus session bus, as a desktop session has."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=%d" % write_end],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.address = f.readline().strip()
        if not self.address:
            e2e.stop(self.process)
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        e2e.stop(self.process)


class InstalledApp(unittest.TestCase):
    """The package's files from the temporary root, run under a private X server."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="zuno-package-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.log = e2e.DevLogListener()
        self.addCleanup(self.log.close)
        if not e2e.port_free(e2e.WEB_PORT):
            self.fail("port %d is taken: is the demo or an end-to-end test running?" % e2e.WEB_PORT)
        self.receiver = ReportReceiver()
        self.addCleanup(self.receiver.close)
        self.x = e2e.Xvfb()
        self.addCleanup(self.x.close)
        self.identifier, self.entry = desktop_entry()

    def launch(self, bus_address, name):
        # The app finds its icon through the temporary root's share directory, as an installed
        # app does through /usr/share.
        env = {"DBUS_SESSION_BUS_ADDRESS": bus_address,
               "XDG_DATA_DIRS": os.path.join(ROOT, "usr/share") + ":/usr/share"}
        workdir = os.path.join(self.workdir, name)
        os.makedirs(workdir)
        app = e2e.App(os.path.join(ROOT, "usr/bin", self.entry["Exec"].split()[0]),
                      self.x.display, workdir, env=env)
        self.addCleanup(app.close)
        return app

    def wait_report(self, app, step, timeout=90):
        def look():
            found = [r for r in self.receiver.reports if r.get("step") == step]
            if found:
                return found[0]
            if app.process.poll() is not None:
                self.fail("the app ended (status %s) before the page reported %r"
                          % (app.process.returncode, step))
            return None
        report = e2e.wait_until(look, timeout, 0.2)
        self.assertIsNotNone(report, "the page never reported %r; it reported %s" % (
            step, [r.get("step") for r in self.receiver.reports]))
        return report

    def wait_for_page(self, app):
        ready = self.wait_report(app, "ready")
        self.assertEqual(ready["href"], "zuno://localhost/index.html")
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        self.assertIsNotNone(window, "no window titled Zuno Messenger")
        return window

    def screenshot(self, name):
        # The page may report before the web view has painted it.
        path = os.path.join(ARTIFACTS, name + ".png")
        painted = e2e.wait_until(
            lambda: e2e.image_colours(self.x.screenshot(path)) > 50, 30, 0.5)
        self.assertTrue(painted, "screenshot %s looks empty" % path)

    def test_page_proxy_window_and_second_launch(self):
        bus = SessionBus()
        self.addCleanup(bus.close)
        first = self.launch(bus.address, "first")
        window = self.wait_for_page(first)
        self.screenshot("package-window")

        # The installed app's web content runs in WebKit's sandbox: under bubblewrap, in
        # namespaces of its own.
        table = e2e.process_table()
        web = e2e.descendant_processes(first.process.pid, "WebKitWebProcess", table)
        self.assertEqual(len(web), 1, web)
        chain = e2e.ancestors(web[0], table)
        self.assertEqual([program for _, program in chain[:2]], ["bwrap", "bwrap"], chain)
        self.assertEqual(chain[2][0], first.process.pid, chain)
        for kind in ("mnt", "net", "pid"):
            self.assertNotEqual(os.readlink("/proc/%d/ns/%s" % (web[0], kind)),
                                os.readlink("/proc/%d/ns/%s" % (first.process.pid, kind)), kind)

        # The media proxy the page was given is the app's listener, and it answers HTTP.
        shell = self.wait_report(first, "shell")["value"]
        port = shell["proxy_port_args"]["value"]
        self.assertEqual(shell["title"], {"ok": True, "value": "Zuno Messenger"})
        self.assertGreater(port, 0)
        self.assertEqual(listening_ports(first.process.pid), [port])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"GET /?url=http%3A%2F%2Fexample.org%2F HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = client.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)

        # The window is the desktop entry's: its class, application id and icon.
        self.assertEqual(window_property(self.x.display, window, "WM_CLASS"),
                         'WM_CLASS = "%s", "%s"' % (self.entry["StartupWMClass"],
                                                    self.entry["StartupWMClass"]))
        self.assertEqual(window_property(self.x.display, window, "_GTK_APPLICATION_ID"),
                         '_GTK_APPLICATION_ID = "%s"' % self.identifier)
        icons = window_icons(self.x.display, window)
        self.assertIn((32, 32), icons, sorted(icons))
        for (width, height), pixels in icons.items():
            self.assertEqual(width, height)
            png = os.path.join(ROOT, "usr/share/icons/hicolor/%dx%d/apps/%s.png"
                               % (width, width, self.entry["Icon"]))
            self.assertTrue(os.path.isfile(png), "the window has a %dx%d icon the package lacks"
                            % (width, width))
            self.assertEqual(png_as_argb(png), (width, height, pixels), png)

        # Another window on top, then a second launch: it hands over to the first and ends.
        cover = subprocess.Popen(["xlogo", "-geometry", "1280x900+0+0"],
                                 env=dict(os.environ, DISPLAY=self.x.display),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(e2e.stop, cover)
        cover_window = e2e.find_window(self.x.display, "xlogo")
        self.assertIsNotNone(cover_window, "no cover window")

        def on_top():
            order = stacking(self.x.display)
            return order.index(window) < order.index(cover_window)
        self.assertFalse(on_top(), "the cover window is not above the app's")
        second = self.launch(bus.address, "second")
        started = time.monotonic()
        self.assertEqual(second.process.wait(15), 0)
        print("\nsecond launch ended after %.2f s" % (time.monotonic() - started), file=sys.stderr)
        raised = e2e.wait_until(on_top, 10)
        self.assertTrue(raised, "the running window did not come to the front")
        self.assertIsNone(first.process.poll(), "the first app ended")
        time.sleep(2)
        self.assertIsNone(first.process.poll(), "the first app ended")
        self.assertEqual(e2e.find_window(self.x.display, "Zuno Messenger"), window)
        self.assertEqual(len([r for r in self.receiver.reports if r.get("step") == "early-port"]),
                         1, "a second page loaded")
        self.assertEqual(listening_ports(first.process.pid), [port])
        self.screenshot("package-window-after-second-launch")

    def test_runs_without_a_session_bus(self):
        first = self.launch("unix:path=" + os.path.join(self.workdir, "no-bus"), "first")
        window = self.wait_for_page(first)
        self.assertEqual(window_property(self.x.display, window, "WM_CLASS"),
                         'WM_CLASS = "%s", "%s"' % (self.identifier, self.identifier))
        self.screenshot("package-window-without-bus")
        self.assertIsNone(first.process.poll())


if __name__ == "__main__":
    unittest.main()
