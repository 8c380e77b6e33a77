#!/usr/bin/env python3
"""End-to-end tests of the app under Xvfb with the demo web interface and demo service.

Environment: ZUNO_DEMO_BUILD, the demo build's folder (scripts/demo-build.sh); ZUNO_E2E_ARTIFACTS,
where screenshots go. What the page saw comes from its reports to the demo's development server;
what the service saw comes from the service itself; what the system handler got comes from a fake
xdg-open."""

import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e  # noqa: E402
import tcp_capture  # noqa: E402

DEMO_BUILD = os.environ.get("ZUNO_DEMO_BUILD", os.path.join(e2e.SOURCE_DIR, "build", "demo"))
ARTIFACTS = os.environ.get("ZUNO_E2E_ARTIFACTS", os.path.join(DEMO_BUILD, "artifacts"))
APP = os.path.join(DEMO_BUILD, "app", "zuno-messenger")
PACKAGED_APP = os.path.join(DEMO_BUILD, "app", "zuno-messenger-packaged")
STATE = os.path.join(DEMO_BUILD, "demo-state")
SERVICE = "https://localhost:%d" % e2e.SERVICE_PORT
# Debian's interpreter: it has the GObject bindings that the accessibility driver needs.
ATSPI_PRESS = ["/usr/bin/python3", os.path.join(e2e.SOURCE_DIR, "tests", "support", "atspi_press.py")]
DRAG_SOURCE = ["/usr/bin/python3",
               os.path.join(e2e.SOURCE_DIR, "tests", "support", "drag_source.py")]
DEJAVU = "/usr/share/fonts/truetype/dejavu"


def namespaces(pid):
    return {kind: os.readlink("/proc/%d/ns/%s" % (pid, kind)) for kind in ("mnt", "net", "pid")}


class AppSession(unittest.TestCase):
    """Each test gets its own X server, /dev/log listener, demo servers and app."""

    executable = APP
    prefix = ()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="zuno-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.log = e2e.DevLogListener()
        self.addCleanup(self.log.close)
        for port in (e2e.WEB_PORT, e2e.SERVICE_PORT):
            if not e2e.port_free(port):
                self.fail("port %d is taken: is the demo (scripts/run.sh) running?" % port)
        self.x = e2e.Xvfb()
        self.addCleanup(self.x.close)
        self.servers = None
        self.app = None

    def start(self, executable=None, prefix=None, display="x", env=None):
        prefix = self.prefix if prefix is None else prefix
        self.servers = e2e.DemoServers(STATE, self.workdir, prefix)
        self.addCleanup(self.servers.close)
        self.app = e2e.App(executable or self.executable,
                           self.x.display if display == "x" else display, self.workdir, prefix,
                           env)
        self.addCleanup(self.app.close)

    def tearDown(self):
        # The app's log and the servers' log stay beside the screenshots for a failed run.
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, self.id().split(".")[-1] + ".log"), "w") as f:
            f.write("--- system log ---\n%s\n" % self.log.text())
            if self.servers:
                f.write("--- demo servers ---\n%s\n" % self.servers.log_text())

    def reports(self, step=None):
        found = self.servers.reports()
        return [r for r in found if step is None or r["step"] == step]

    def wait_report(self, step, timeout=60, page=None):
        def look():
            for report in self.reports(step):
                if page is None or report["page"] == page:
                    return report
            if self.app.process.poll() is not None:
                self.fail("the app ended (status %s) before the page reported %r"
                          % (self.app.process.returncode, step))
            return None
        report = e2e.wait_until(look, timeout, 0.2)
        self.assertIsNotNone(report, "the page never reported %r; it reported %s" % (
            step, [r["step"] for r in self.reports()]))
        return report

    # Frames inside the app's page: one from another origin (127.0.0.1 instead of localhost),
    # one of the app's own origin nested in that stranger, and one of the app's own origin. Each
    # tries every route to the shell's handler it can find and reports what happened.
    def assert_only_own_frame_reaches_the_shell(self, page, own_origin):
        for step, origin in (("frame-foreign", "http://127.0.0.1:%d" % e2e.WEB_PORT),
                             ("frame-nested", "http://localhost:%d" % e2e.WEB_PORT)):
            seen = self.wait_report(step, timeout=30, page=page)["value"]
            self.assertEqual(seen["origin"], origin)
            reached = sorted(route for route, found in seen["routes"].items() if found is True)
            self.assertEqual(reached, [], "%s reached the shell: %s" % (step, seen))
            self.assertIsNone(seen["routes"]["relay_reply"], seen)
            self.assertEqual(seen["calls"], {name: {"reached": False} for name in
                                             ("title", "port", "fetch", "set_token")}, seen)
        own = self.wait_report("frame-own", timeout=30, page=page)["value"]
        self.assertEqual(own["origin"], own_origin)
        self.assertTrue(own["routes"]["direct"], own)
        self.assertEqual(own["routes"]["relay_reply"]["ok"], True, own)
        self.assertEqual(own["calls"]["title"],
                         {"reached": True, "ok": True, "value": "Zuno Messenger"})
        self.assertTrue(own["calls"]["port"]["ok"], own)
        self.assertTrue(own["calls"]["fetch"]["ok"], own)
        # What the strangers asked for never ran: the service saw only the own frame's fetch.
        echoes = [r["path"] for r in self.servers.service_requests()
                  if r["path"].startswith("/api/echo?n=900")]
        self.assertEqual(echoes, ["/api/echo?n=9002"])

    # Processes outside the app's tree (curl and this test itself: the app's parent, not its
    # descendant) get the exact refusal, and nothing of theirs reaches the service.
    def assert_outsiders_refused(self, port):
        refusal = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"

        def target(path):
            return "/?url=" + urllib.parse.quote(SERVICE + path, safe="")

        by_curl = subprocess.run(
            ["curl", "-s", "-i", "--noproxy", "*", "--max-time", "20",
             "http://127.0.0.1:%d%s" % (port, target("/media/picture.png?outsider=curl"))],
            capture_output=True, timeout=30).stdout
        self.assertEqual(by_curl, refusal)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            raw.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nRange: bytes=0-\r\n\r\n"
                         % (target("/media/clip.mp4?outsider=python"), port)).encode())
            answer = b""
            while True:
                piece = raw.recv(65536)
                if not piece:
                    break
                answer += piece
        self.assertEqual(answer, refusal)
        time.sleep(1)
        outsiders = [r["path"] for r in self.servers.service_requests() if "outsider" in r["path"]]
        self.assertEqual(outsiders, [])

    def assert_web_process_sandboxed(self):
        """The page's one web process runs under bubblewrap, started by the app, in mount,
        network and PID namespaces other than the app's; returns its PID."""
        app = self.app.process.pid
        table = e2e.process_table()
        web = e2e.descendant_processes(app, "WebKitWebProcess", table)
        self.assertEqual(len(web), 1, web)
        chain = e2e.ancestors(web[0], table)
        # bubblewrap keeps a process outside the new PID namespace and one as its init.
        self.assertEqual([program for _, program in chain[:2]], ["bwrap", "bwrap"], chain)
        self.assertEqual(chain[2][0], app, chain)
        own, its = namespaces(app), namespaces(web[0])
        for kind in ("mnt", "net", "pid"):
            self.assertNotEqual(its[kind], own[kind], kind)
        return web[0]

    def log_lines(self, containing):
        return [r for r in self.log.records if containing in r]

    def assert_logged(self, *texts):
        """Each text appears in the system log, in this order (only where this test owns it)."""
        if self.log.sock is None:
            return
        at = 0
        for text in texts:
            found = e2e.wait_until(
                lambda: [i for i, r in enumerate(self.log.records) if i >= at and text in r], 10)
            self.assertTrue(found, "%r not logged after record %d:\n%s" % (text, at, self.log.text()))
            at = found[0] + 1

    def kill_web_process(self):
        """Kills the page's web content process as the OOM killer would; returns when."""
        processes = e2e.wait_until(lambda: self.app.helpers("WebKitWebProcess"), 20)
        self.assertEqual(len(processes), 1, processes)
        os.kill(processes[0], signal.SIGKILL)
        return processes[0], time.time()

    def wait_idle_page(self, after, timeout=60):
        """The next page that loads in idle mode after `after` (a time), once it reported."""
        def look():
            later = [r for r in self.reports("idle-ready") if r["received"] > after]
            if self.app.process.poll() is not None:
                self.fail("the app ended (status %s)" % self.app.process.returncode)
            return later[0] if later else None
        page = e2e.wait_until(look, timeout, 0.05)
        self.assertIsNotNone(page, "no page loaded again; reports: %s" % [
            r["step"] for r in self.reports()])
        return page

    def press(self, name, timeout=20, in_dialogs=False, find_only=False, labels=None):
        """Presses (or only finds) the app's button `name` through the accessibility bus. With a
        list as `labels`, the texts of the button's window are added to it."""
        argv = ATSPI_PRESS + [str(self.app.process.pid), name, "--timeout", str(timeout)]
        argv += ["--in-dialogs"] if in_dialogs else []
        argv += ["--find-only"] if find_only else []
        argv += ["--print-labels"] if labels is not None else []
        run = subprocess.run(argv, timeout=timeout + 30, stdout=subprocess.PIPE, text=True)
        if labels is not None:
            labels.extend(run.stdout.splitlines())
        return run.returncode == 0

    def screenshot(self, name):
        # A window with a page has text, pictures and colours; an empty screen has one or two.
        # What the page reports, or its accessibility tree, can be there before the web view
        # has painted it (sooner than the paint on a loaded machine), so wait for the paint.
        path = os.path.join(ARTIFACTS, name + ".png")
        painted = e2e.wait_until(
            lambda: e2e.image_colours(self.x.screenshot(path)) > 50, 30, 0.5)
        self.assertTrue(painted, "screenshot %s looks empty" % path)
        return path


class DemoFlow(AppSession):
    def test_every_command_and_media_path(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        page = ready["page"]
        self.screenshot("demo-window")

        early = self.wait_report("early-port", page=page)
        self.assertTrue(early["ok"], early)
        self.assertIsInstance(early["value"]["port"], int)
        self.assertTrue(0 <= early["value"]["port"] <= 65535)

        shell = self.wait_report("shell", page=page)["value"]
        self.assertEqual(shell["title"], {"ok": True, "value": "Zuno Messenger"})
        self.assertEqual(shell["inner_size"], {"ok": True, "value": {"width": 1200, "height": 780}})
        self.assertEqual(shell["app_name"], {"ok": True, "value": "Zuno Messenger"})
        for setter in ("set_title", "set_size"):
            self.assertFalse(shell[setter]["ok"], setter)
            self.assertIn("not allowed", shell[setter]["error"])
        for refused in ("open_file", "open_custom"):
            self.assertFalse(shell[refused]["ok"], refused)
            self.assertIn("outside the opener's URL scope", shell[refused]["error"])
        self.assertIn("not allowed", shell["open_path"]["error"])
        self.assertEqual(shell["reveal"]["error"],
                         "plugin:opener|reveal_item_in_dir is not provided by this build")
        self.assertEqual(shell["unknown_case"], {"ok": False, "error": "Command Zuno_fetch not found"})
        self.assertEqual(shell["unknown_space"], {"ok": False, "error": "Command zuno_fetch  not found"})
        bytes_error = ("invalid args `token` for command `set_auth_token`: command set_auth_token "
                       "expected a value for key token but the IPC call used a bytes payload")
        self.assertEqual(shell["raw_bytes"], {"ok": False, "error": bytes_error})
        self.assertEqual(shell["raw_buffer"], {"ok": False, "error": bytes_error})
        self.assertEqual(shell["missing_token"]["error"],
                         "invalid args `token` for command `set_auth_token`: command "
                         "set_auth_token missing required key token")
        self.assertTrue(shell["proxy_port_args"]["ok"])
        # The demo's invoke unwraps the handler's Error: failures reach the page as strings.
        self.assertEqual(shell["failure_type"], "string")

        call = self.wait_report("video-call", page=page)
        self.assertTrue(call["ok"], call)
        self.assertEqual(call["value"]["reply"], "mobile_use_iframe")

        signin = self.wait_report("signin", page=page)
        self.assertTrue(signin["ok"], signin)
        token = signin["value"]["token"]
        self.assertIsNone(signin["value"]["stored"])

        conversations = self.wait_report("conversations", page=page)
        self.assertTrue(conversations["ok"], conversations)
        self.assertEqual(conversations["value"]["titles"], ["Design review", "Anna", "Release 0.1.0"])

        concurrent = self.wait_report("concurrent", page=page)
        self.assertTrue(concurrent["ok"], concurrent)
        self.assertEqual(sorted(concurrent["value"]["finished"]), list(range(12)))
        # The service answered the later calls first, so the replies did cross.
        self.assertNotEqual(concurrent["value"]["finished"], list(range(12)), concurrent)

        upload = self.wait_report("upload", page=page)
        self.assertTrue(upload["ok"], upload)
        stored = upload["value"]["stored"]
        self.assertEqual(stored["size"], upload["value"]["sent"])
        self.assertEqual(stored["mime_type"], "image/png")
        with open(os.path.join(STATE, "uploads", stored["stored"]), "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.sha256(data).hexdigest(), stored["sha256"])
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")

        image = self.wait_report("media-image", page=page)
        video = self.wait_report("media-video", page=page)
        self.assertTrue(image["ok"], image)
        self.assertEqual((image["value"]["width"], image["value"]["height"]), (320, 180))
        self.assertTrue(video["ok"], video)
        self.assertAlmostEqual(video["value"]["duration"], 6.0, delta=0.2)
        self.assertAlmostEqual(video["value"]["seekedTo"], 4.0, delta=0.5)
        self.assertEqual((video["value"]["width"], video["value"]["height"]), (320, 180))
        self.assert_outsiders_refused(image["value"]["port"])

        requests = self.servers.service_requests()
        by_path = {}
        for request in requests:
            by_path.setdefault(request["path"], []).append(request)
        login = by_path["/api/login"][0]
        self.assertEqual((login["method"], login["origin"], login["referer"]),
                         ("POST", SERVICE, SERVICE + "/communication"))
        listing = by_path["/api/conversations"][0]
        self.assertEqual(listing["authorization"], "Bearer " + token)
        posted = by_path["/api/upload"][0]
        self.assertTrue(posted["content_type"].startswith("multipart/form-data"), posted)
        self.assertEqual(posted["authorization"], "Bearer " + token)
        picture = by_path["/media/picture.png"]
        self.assertTrue(all(r["authorization"] == "Bearer " + token for r in picture))
        clip = by_path["/media/clip.mp4"]
        # Media elements ask without a range first, then with open-ended ranges when seeking.
        ranges = [r["range"] for r in clip]
        self.assertTrue(any(r and re.fullmatch(r"bytes=[1-9]\d*-", r) for r in ranges), ranges)
        self.assertTrue(all(r["status"] in (200, 206) for r in clip), clip)
        self.screenshot("demo-window-media")


class Links(AppSession):
    def test_blank_links_go_to_the_system_handler_and_the_view_stays(self):
        self.start()
        ready = self.wait_report("links", timeout=90)
        page, spots = ready["page"], ready["value"]
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        self.assertIsNotNone(window, "no window titled Zuno Messenger")

        e2e.click(self.x.display, window, spots["blank"]["x"], spots["blank"]["y"])
        opened = e2e.wait_until(self.app.opened, 15)
        self.assertEqual(opened, [["https://example.org/zuno-demo?from=blank"]])

        # A "_blank" file address is left to the web view, whose new window the shell drops.
        e2e.click(self.x.display, window, spots["file"]["x"], spots["file"]["y"])
        time.sleep(2)
        self.assertEqual(self.app.opened(), opened)
        self.assertEqual({r["page"] for r in self.reports("early-port")}, {page},
                         "the view left the page")
        self.assertEqual(self.reports("page-loaded"), [])
        self.screenshot("links-after-blank-click")

        # Ctrl turns a link without a target into one for the system handler too.
        e2e.click(self.x.display, window, spots["inner"]["x"], spots["inner"]["y"], ["ctrl"])
        with_ctrl = e2e.wait_until(lambda: len(self.app.opened()) == 2 and self.app.opened(), 15)
        self.assertEqual(with_ctrl, opened + [["http://localhost:%d/second.html" % e2e.WEB_PORT]])
        time.sleep(1)
        self.assertEqual(self.reports("page-loaded"), [])
        opened = with_ctrl

        # The same link without a modifier navigates inside the web view.
        e2e.click(self.x.display, window, spots["inner"]["x"], spots["inner"]["y"])
        second = self.wait_report("page-loaded", timeout=15)
        self.assertTrue(second["value"]["href"].endswith("/second.html"), second)
        self.assertEqual(self.app.opened(), opened)


class EmbeddedFrames(AppSession):

    def test_only_the_apps_own_frames_reach_the_shell(self):
        self.start()
        page = self.wait_report("ready", timeout=90)["page"]
        self.assert_only_own_frame_reaches_the_shell(page, "http://localhost:%d" % e2e.WEB_PORT)


class Window(AppSession):
    def test_title_minimum_size_and_icon(self):
        self.start()
        self.wait_report("ready", timeout=90)
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        self.assertIsNotNone(window)
        env = dict(os.environ, DISPLAY=self.x.display)
        props = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                               env=env, capture_output=True, text=True, check=True).stdout
        self.assertIn("program specified minimum size: 820 by 560", props)
        self.assertIn("Icon (32 x 32)", props)
        self.assertEqual(e2e.window_size(self.x.display, window), (1200, 780))
        # The minimum holds against a smaller size asked from outside.
        subprocess.run(["xdotool", "windowsize", window, "400", "300"], env=env, check=True)
        size = e2e.wait_until(lambda: e2e.window_size(self.x.display, window) == (820, 560), 5)
        self.assertTrue(size, e2e.window_size(self.x.display, window))


class ProxyUnbound(AppSession):
    """In a network namespace whose loopback has ::1 but no 127.0.0.1, the proxy's listener
    cannot bind; the page still loads and works, and the port stays 0."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("needs root and iproute2 for a network namespace")
        super().setUp()
        self.netns = "zuno-e2e-%d" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", self.netns], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest("cannot make a network namespace: " + made.stderr.strip())
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.netns])
        inside = ["ip", "netns", "exec", self.netns]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(inside + ["ip", "addr", "del", "127.0.0.1/8", "dev", "lo"], check=True)
        self.prefix = tuple(inside)

    def test_port_is_zero_for_the_whole_run(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        page = ready["page"]
        early = self.wait_report("early-port", page=page)
        self.assertEqual(early["value"]["port"], 0)
        self.assertEqual(self.wait_report("shell", page=page)["value"]["proxy_port_args"],
                         {"ok": True, "value": 0})
        # The page asked again for five seconds before giving up on media.
        media = self.wait_report("media-image", page=page)
        self.assertEqual(media, dict(media, ok=False, value="no media proxy (port 0)"))
        self.assertTrue(self.wait_report("video-call", page=page)["ok"])
        self.screenshot("proxy-unbound")


class Packaged(AppSession):
    executable = PACKAGED_APP

    def test_frontend_served_from_inside_the_app(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        self.assertEqual(ready["href"], "zuno://localhost/index.html")
        shell = self.wait_report("shell", page=ready["page"])["value"]
        # The app's own origin holds the grant in a packaged build too.
        self.assertEqual(shell["title"], {"ok": True, "value": "Zuno Messenger"})
        self.assertIn("not allowed", shell["set_title"]["error"])
        # Pages of the app's own scheme reach the service and the media proxy as well.
        for step in ("signin", "conversations", "upload", "media-image", "media-video"):
            report = self.wait_report(step, page=ready["page"])
            self.assertTrue(report["ok"], report)
        self.assert_outsiders_refused(self.wait_report("media-image", page=ready["page"])["value"]["port"])
        self.assert_only_own_frame_reaches_the_shell(ready["page"], "zuno://localhost")
        self.screenshot("packaged-window")


class WebContentKilled(AppSession):
    def test_page_comes_back_with_the_same_proxy_port_and_token(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        token = self.wait_report("signin", page=ready["page"])["value"]["token"]
        port = self.wait_report("media-image", page=ready["page"])["value"]["port"]
        # Pages loaded from now on only report and wait: the reloaded page does not sign in
        # again, so what it sends carries the token stored before the process died.
        self.servers.control(on_load="idle")
        # A call still in flight when the process dies: its answer arrives for a page that is gone.
        self.servers.control(command={"run": "slow-call", "n": 7100, "ms": 1500})
        self.wait_report("slow-call-sent", page=ready["page"])
        killed, at = self.kill_web_process()

        again = self.wait_idle_page(after=at)
        print("\nkill to page loaded again: %.3f s" % (again["received"] - at), file=sys.stderr)
        self.assertNotEqual(again["page"], ready["page"])
        self.assertEqual(again["href"], "http://localhost:%d/" % e2e.WEB_PORT)
        self.assertEqual(again["value"]["port"], port)
        self.assertNotIn(killed, self.app.helpers("WebKitWebProcess"))

        self.servers.control(command={"run": "probe", "n": 7101})
        probe = self.wait_report("probe", page=again["page"])
        self.assertTrue(probe["ok"], probe)
        self.assertEqual(probe["value"]["port"], port)
        seen = {r["path"]: r for r in self.servers.service_requests()}
        # The media proxy adds the stored token; zuno_fetch sends only a token it is given.
        self.assertEqual(seen["/media/picture.png?probe=7101"]["authorization"], "Bearer " + token)
        self.assertEqual(seen["/api/echo?n=7101"]["status"], 200)
        # The service records a request when it answers: the slow one may still be waiting.
        slow = e2e.wait_until(lambda: [r for r in self.servers.service_requests()
                                       if r["path"] == "/api/echo?n=7100&delay_ms=1500"], 10)
        self.assertEqual([r["status"] for r in slow], [200])
        time.sleep(0.5)
        self.assertIsNone(self.app.process.poll())
        self.assert_logged("web view: the web content process crashed or was killed",
                           "web view: reloading the page (http://localhost:%d)" % e2e.WEB_PORT)
        self.screenshot("web-content-killed-reloaded")


class WebContentKeepsDying(AppSession):
    def test_third_ending_within_a_minute_shows_the_error_page_whose_button_reloads(self):
        self.start()
        self.wait_report("ready", timeout=90)
        self.servers.control(on_load="idle")
        for _ in range(2):
            _, at = self.kill_web_process()
            self.wait_idle_page(after=at)
        _, at = self.kill_web_process()
        self.assert_logged("showing the error page instead of reloading")
        # The error page's button, found through the page's accessibility tree: it is there
        # once the page has loaded.
        self.assertTrue(self.press("Reload", find_only=True), "no Reload button on the error page")
        self.screenshot("web-content-keeps-dying-error-page")
        time.sleep(1)
        self.assertEqual([r for r in self.reports("idle-ready") if r["received"] > at], [],
                         "the front page loaded again on its own")

        self.assertTrue(self.press("Reload"))
        page = self.wait_idle_page(after=at)
        self.assertEqual(page["href"], "http://localhost:%d/" % e2e.WEB_PORT)
        self.assertEqual(len(self.app.helpers("WebKitWebProcess")), 1)


class PageHangs(AppSession):
    def make_page_hang(self, ms=None):
        command = {"run": "hang"}
        if ms:
            command["ms"] = ms
        asked = time.time()
        self.servers.control(command=command)
        hanging = e2e.wait_until(
            lambda: [r for r in self.reports("hanging") if r["received"] > asked], 20, 0.05)
        self.assertTrue(hanging, "the page did not start its busy loop")
        return hanging[0]["received"]

    def nudge(self):
        # WebKit notices a page that stopped answering when it has input to deliver to it.
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        e2e.click(self.x.display, window, 600, 700)
        subprocess.run(["xdotool", "key", "Down"], env=dict(os.environ, DISPLAY=self.x.display),
                       check=True)

    def wait_for_dialog(self, timeout):
        """Gives the hung page input, as a user would, until the dialog shows."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.nudge()
            if self.press("Reload", timeout=6, in_dialogs=True, find_only=True):
                return True
        return False

    def test_dialog_goes_away_on_its_own_and_its_reload_brings_the_page_back(self):
        self.start()
        self.wait_report("ready", timeout=90)
        self.servers.control(on_load="idle")

        # A page that answers again after 15 s: the dialog shows, then goes by itself.
        started = self.make_page_hang(ms=15000)
        self.assertTrue(self.wait_for_dialog(12), "no dialog while the page hung")
        print("\nhang to dialog: %.1f s" % (time.time() - started), file=sys.stderr)
        self.screenshot("page-hangs-dialog")
        self.wait_report("hang-over", timeout=30)
        self.assert_logged("web view: the page stopped answering",
                           "web view: asking whether to wait for the page or reload it",
                           "web view: the page answers again")
        self.assertFalse(self.press("Reload", timeout=1, in_dialogs=True, find_only=True),
                         "the dialog stayed after the page answered")
        self.assertEqual(self.reports("idle-ready"), [])

        # A page that hangs for good: the dialog's reload ends the process and loads it again.
        hung = self.app.helpers("WebKitWebProcess")
        self.make_page_hang()
        at = time.time()
        self.assertTrue(self.wait_for_dialog(20), "no dialog while the page hung for good")
        self.assertTrue(self.press("Reload", timeout=10, in_dialogs=True))
        page = self.wait_idle_page(after=at)
        self.assertEqual(page["href"], "http://localhost:%d/" % e2e.WEB_PORT)
        self.assertNotEqual(self.app.helpers("WebKitWebProcess"), hung)
        self.assert_logged("the user chose to reload the page that stopped answering",
                           "the web content process was ended to reload the page",
                           "web view: reloading the page")


class NetworkProcessKilled(AppSession):
    def test_next_image_through_the_proxy_and_next_fetch_succeed(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        port = self.wait_report("media-image", page=ready["page"])["value"]["port"]
        network = self.app.helpers("WebKitNetworkProcess")
        self.assertEqual(len(network), 1, network)
        os.kill(network[0], signal.SIGKILL)
        e2e.wait_until(lambda: self.app.helpers("WebKitNetworkProcess") != network, 10)

        self.servers.control(command={"run": "probe", "n": 7201})
        probe = self.wait_report("probe", page=ready["page"], timeout=60)
        self.assertTrue(probe["ok"], probe)
        self.assertEqual(probe["value"]["port"], port)
        self.assertEqual(probe["value"]["image"], {"ok": True, "width": 320})
        self.assertEqual(probe["value"]["fetch"]["body"], {"n": 7201})
        replaced = self.app.helpers("WebKitNetworkProcess")
        self.assertEqual(len(replaced), 1, replaced)
        self.assertNotEqual(replaced, network)
        # The page itself stayed: no reload.
        self.assertEqual(self.reports("idle-ready"), [])
        self.assertEqual({r["page"] for r in self.reports("early-port")}, {ready["page"]})


class LargeUpload(AppSession):
    """A file handed over as an array of numbers, large enough that the shell carries it beside
    the call's JSON text rather than inside it."""

    def upload(self, page, n, **command):
        self.servers.control(command=dict(command, run="upload-bytes", n=n))
        found = e2e.wait_until(lambda: [r for r in self.reports("upload-bytes")
                                        if r["page"] == page and r["value"]["n"] == n], 240, 0.2)
        self.assertTrue(found, "no upload-bytes report for %d" % n)
        return found[0]

    def test_file_arrives_byte_for_byte_and_bad_arrays_get_the_commands_error(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        page = ready["page"]

        size = 50 * 1024 * 1024
        sent = self.upload(page, 8001, size=size, filename="large.bin")
        self.assertTrue(sent["ok"], sent)
        self.assertEqual(sent["value"]["status"], 200)
        self.assertEqual(sent["value"]["stored"]["size"], size)
        self.assertEqual(sent["value"]["stored"]["sha256"], sent["value"]["sha256"])
        with open(os.path.join(self.servers.state, "uploads", "large.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sent["value"]["sha256"])

        uploads = lambda: [r for r in self.servers.service_requests()
                           if r["path"].startswith("/api/upload")]
        before = len(uploads())
        prefix = "invalid args `args` for command `zuno_upload_file`: "
        # Arrays long enough to be carried beside the JSON text, each with one element that is
        # not a byte, and values that are not arrays at all: the errors the JSON route gives.
        at = 70000
        cases = [
            ({"bad": 256, "at": at}, "invalid value: integer `256`, expected u8 at index 70000"),
            ({"bad": -1, "at": at}, "invalid value: integer `-1`, expected u8 at index 70000"),
            ({"bad": 1.5, "at": at}, "invalid type: floating point `1.5`, expected u8 at index 70000"),
            ({"bad": "7", "at": at}, 'invalid type: string "7", expected u8 at index 70000'),
            ({"bad": [7], "at": at}, "invalid type: sequence, expected u8 at index 70000"),
            ({"bad": None, "at": at}, "invalid type: null, expected u8 at index 70000"),
            ({"bad": "hole", "at": at}, "invalid type: null, expected u8 at index 70000"),
            ({"bytes": "AAEC"}, 'invalid type: string "AAEC", expected a sequence'),
            ({"bytes": {"0": 1}}, "invalid type: map, expected a sequence"),
        ]
        for i, (bad, reason) in enumerate(cases):
            with self.subTest(bad=bad):
                answer = self.upload(page, 8100 + i, size=100000, **bad)
                self.assertFalse(answer["ok"], answer)
                self.assertEqual(answer["value"]["error"], prefix + reason + " in field `bytes`")
        self.assertEqual(len(uploads()), before)

        # The route stays usable after the refusals.
        again = self.upload(page, 8200, size=3 * 1024 * 1024 + 7, filename="after.bin")
        self.assertTrue(again["ok"], again)
        self.assertEqual(again["value"]["stored"]["sha256"], again["value"]["sha256"])


class MediaSurvivesTheNetwork(AppSession):
    """The service breaks the transfers while a video plays and a picture loads: the video's
    connection is reset mid-body twice and goes silent once (open, nothing sent) for longer than
    the proxy waits for a body that stopped, the picture's is reset once. The element sees none
    of it: the video plays to its end without an error, the picture is whole, and every byte the
    proxy wrote to the element is the file's byte at that offset.

    What the proxy wrote is read from the wire: tcpdump records the proxy's port on loopback, and
    each connection is put together again and its response checked against the file at the
    offset its head names (Content-Range, or 0 for a 200). That sees exactly what the element
    got, without changing the app."""

    video, picture = "long.mp4", "large.png"
    # Longer than the proxy waits for a body that sends nothing while the element waits: the
    # service stays silent until the proxy hangs up, or resets the connection after this.
    silence = 40

    def setUp(self):
        unavailable = tcp_capture.capture_unavailable()
        if unavailable:
            self.skipTest(unavailable)
        super().setUp()

    def media_file(self, name):
        with open(os.path.join(STATE, "media", name), "rb") as f:
            return f.read()

    def media_time_at(self, name, offset):
        """The presentation time of the first video frame stored at or after `offset`: playing
        past it needs the bytes after the offset."""
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "packet=pts_time,pos", "-of", "csv=p=0", os.path.join(STATE, "media", name)],
            capture_output=True, text=True, check=True).stdout.split()
        packets = (line.split(",")[:2] for line in probe)
        return min(float(t) for t, pos in packets if int(pos) >= offset)

    def expected_pixels(self, name):
        rgba = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                               os.path.join(STATE, "media", name), "-f", "rawvideo", "-pix_fmt",
                               "rgba", "-"], capture_output=True, check=True).stdout
        return hashlib.sha256(rgba).hexdigest()

    def element_responses(self, capture_path, port):
        """Each connection to the proxy in the capture: the media it asked for and what the
        proxy wrote back, checked against the file."""
        found = []
        for connection in tcp_capture.connections(tcp_capture.read_packets(capture_path),
                                                  ("127.0.0.1", port)):
            request = tcp_capture.split_http_head(connection.to_server.data)
            response = tcp_capture.split_http_head(connection.to_client.data)
            seen = {"client_port": connection.client[1], "opened": connection.opened,
                    "holes": connection.to_client.holes + connection.to_server.holes,
                    "conflicts": connection.to_client.conflicts,
                    "proxy_closed_first": connection.closed_first_by_server(),
                    "proxy_reset": connection.to_client.reset}
            if request is None:
                found.append(dict(seen, media=None))
                continue
            target = urllib.parse.parse_qs(urllib.parse.urlsplit(request[0].split(" ")[1]).query)
            url = urllib.parse.urlsplit(target.get("url", [""])[0])
            media = url.path[len("/media/"):] if url.path.startswith("/media/") else None
            seen.update(media=media, range=request[1].get("range"))
            if response is None:
                found.append(dict(seen, status=None, body=0))
                continue
            status_line, headers, body = response
            status = int(status_line.split(" ")[1])
            first, length = 0, int(headers.get("content-length", -1))
            if status == 206:
                first, last = map(int, re.fullmatch(r"bytes (\d+)-(\d+)/\d+",
                                                    headers.get("content-range", "")).groups())
                length = last - first + 1
            seen.update(status=status, first=first, length=length, body=len(body),
                        body_sha256=hashlib.sha256(body).hexdigest())
            if seen["media"] is not None and status in (200, 206):
                expected = self.media_file(seen["media"])[first:first + len(body)]
                seen["matches_file"] = body == expected
                if not seen["matches_file"]:
                    seen["first_difference"] = first + next(
                        (i for i, (a, b) in enumerate(zip(body, expected)) if a != b),
                        min(len(body), len(expected)))
            found.append(seen)
        return found

    @staticmethod
    def story(started, shown, played, progress, faults, requests, responses):
        """What the page, the service and the proxy saw, a line each, times from the start."""
        video = played["value"]
        lines = ["page, picture: %s" % json.dumps(shown["value"]),
                 "page, video: ok=%s ended=%s at %.2f of %s s, error %s" % (
                     played["ok"], video.get("ended"), video.get("currentTime", -1),
                     video.get("duration"), video.get("error")),
                 "page, video events: " + ", ".join(
                     "%s %.1fs t=%.2f" % (e["event"], e["at"] / 1000, e["currentTime"])
                     for e in video.get("events", []) if "at" in e),
                 "page, video position each second: " + " ".join(
                     "%.2f" % t if n == 1 else "%.2f (%d times)" % (t, n)
                     for t, n in ((t, len(list(run))) for t, run in itertools.groupby(
                         p["currentTime"] for p in progress)))]
        for fault in faults["fired"]:
            lines.append("service: %s of %s at %d in the response of %d-%d, +%.1fs%s" % (
                fault["do"], fault["media"], fault["at"], fault["response"][0],
                fault["response"][1], fault["time"] - started,
                ", hung up after %s s" % fault["hung_up_after"] if fault["do"] == "silence"
                else ""))
        lines += ["service: not carried out: %s" % f for f in faults["planned"]]
        lines += ["service: +%.1fs %s Range %s If-Range %s -> %s" % (
            r["time"] - started, r["path"], r["range"], r["if_range"], r["status"])
            for r in requests]
        for r in responses:
            line = "proxy to element :%d +%.1fs %s" % (r["client_port"], r["opened"] - started,
                                                         r.get("media"))
            if r.get("status"):
                line += " %d from %d: %d of %d bytes, matches the file: %s" % (
                    r["status"], r["first"], r["body"], r["length"], r.get("matches_file"))
                if "first_difference" in r:
                    line += " (first difference at %d)" % r["first_difference"]
            line += ", closed first by %s" % {True: "the proxy", False: "the element",
                                              None: "neither"}[r["proxy_closed_first"]]
            line += " (reset)" if r["proxy_reset"] else ""
            if r["holes"] or r["conflicts"]:
                line += ", capture holes %s conflicts %s" % (r["holes"], r["conflicts"])
            lines.append(line)
        return "\n" + "\n".join(lines)

    def test_video_plays_to_its_end_and_picture_arrives_whole_through_broken_transfers(self):
        self.start()
        ready = self.wait_report("ready", timeout=90)
        page = ready["page"]
        port = self.wait_report("media-image", page=page)["value"]["port"]
        capture_path = os.path.join(ARTIFACTS, "media-survives-the-network.pcap")
        os.makedirs(ARTIFACTS, exist_ok=True)
        capture = tcp_capture.LoopbackCapture(port, capture_path)
        self.addCleanup(capture.stop)

        video, picture = self.media_file(self.video), self.media_file(self.picture)
        cuts = {"reset 1": len(video) // 4, "silence": len(video) // 2,
                "reset 2": len(video) * 3 // 4}
        self.servers.plan_faults(
            {"media": self.picture, "at": len(picture) // 2, "do": "reset"},
            {"media": self.video, "at": cuts["reset 1"], "do": "reset"},
            {"media": self.video, "at": cuts["silence"], "do": "silence", "seconds": self.silence},
            {"media": self.video, "at": cuts["reset 2"], "do": "reset"})
        started = time.time()
        self.servers.control(command={"run": "image-pixels", "n": 7301,
                                      "path": "/media/" + self.picture})
        self.servers.control(command={"run": "play-through", "n": 7302,
                                      "path": "/media/" + self.video, "ms": 120000})
        shown = self.wait_report("image-pixels", page=page, timeout=90)
        played = self.wait_report("play-through", page=page, timeout=150)
        print("\nplay-through reported after %.1f s" % (played["received"] - started),
              file=sys.stderr)
        self.screenshot("media-survives-the-network")
        dropped = capture.stop()

        faults = self.servers.faults()
        media_requests = [{k: r[k] for k in ("path", "range", "if_range", "status", "etag", "time")}
                          for r in self.servers.service_requests()
                          if r["path"].startswith("/media/") and r["time"] >= started]
        responses = self.element_responses(capture_path, port)
        progress = sorted((r["value"] for r in self.reports("play-progress")
                           if r["value"]["n"] == 7302), key=lambda v: v["at"])
        with open(os.path.join(ARTIFACTS, "media-survives-the-network.json"), "w") as f:
            json.dump({"page": {"picture": shown, "video": played, "progress": progress},
                       "service": {"faults": faults, "requests": media_requests},
                       "proxy to element": responses}, f, indent=1, default=str)
        story = self.story(started, shown, played, progress, faults, media_requests, responses)

        # The page: the picture whole to the pixel, the video at its end without an error.
        self.assertTrue(shown["ok"], story)
        self.assertEqual((shown["value"]["width"], shown["value"]["height"]), (1280, 720), story)
        self.assertEqual(shown["value"]["rgba_sha256"], self.expected_pixels(self.picture), story)
        self.assertTrue(played["ok"], story)
        self.assertTrue(played["value"]["ended"], story)
        self.assertIsNone(played["value"]["error"], story)
        self.assertAlmostEqual(played["value"]["currentTime"], played["value"]["duration"],
                               delta=0.1, msg=story)
        self.assertAlmostEqual(played["value"]["duration"], 24.0, delta=0.2, msg=story)
        trouble = [r["value"] for r in self.reports("play-event") if r["value"]["n"] == 7302
                   and r["value"]["event"] in ("error", "abort", "emptied")]
        self.assertEqual(trouble, [], story)
        # Playing went on past each break, never starting over.
        positions = [p["currentTime"] for p in progress]
        self.assertEqual(positions, sorted(positions), story)
        for name, offset in cuts.items():
            self.assertGreater(max(positions + [played["value"]["currentTime"]]),
                               self.media_time_at(self.video, offset), "%s\n%s" % (name, story))

        # The service: every break happened; the silent connection was given up on before the
        # silence ended; after each break the rest was asked for, from at most where it broke,
        # and only while the file is the same one.
        self.assertEqual(faults["planned"], [], story)
        fired = {(f["media"], f["at"]): f for f in faults["fired"]}
        self.assertEqual(len(fired), 4, story)
        silent = fired[(self.video, cuts["silence"])]
        self.assertIsNotNone(silent["hung_up_after"], "the proxy never gave up on the silent "
                             "response\n" + story)
        def range_start(request):
            return int(re.match(r"bytes=(\d+)-", request["range"]).group(1))

        for (media, at), fault in fired.items():
            asked = [r for r in media_requests if r["path"] == "/media/" + media]
            tag = asked[0]["etag"]
            resumed = [r for r in asked if r["time"] > fault["time"] and r["if_range"] == tag
                       and r["status"] == 206 and fault["response"][0] <= range_start(r) <= at]
            self.assertTrue(resumed, "nothing asked for the rest of %s after the %s at %d\n%s"
                            % (media, fault["do"], at, story))
            self.assertLess(resumed[0]["time"] - fault["time"], 60, story)

        # The wire: nothing lost by the capture; each response the proxy wrote is the file's bytes
        # at its offset, whole unless the element hung up first; and the element got all of both
        # files.
        self.assertIn(dropped, (0, None), "tcpdump lost packets\n" + story)
        self.assertEqual([r for r in responses if r["holes"] or r["conflicts"]], [], story)
        checked = [r for r in responses if r.get("media") and r.get("status") in (200, 206)]
        self.assertEqual([r for r in checked if not r["matches_file"]], [], story)
        short = [r for r in checked if r["proxy_closed_first"] and r["body"] != r["length"]]
        self.assertEqual(short, [], story)
        for media, data in ((self.video, video), (self.picture, picture)):
            covered = sorted((r["first"], r["first"] + r["body"]) for r in checked
                             if r["media"] == media)
            reach = 0
            for start, end in covered:
                if start > reach:
                    break
                reach = max(reach, end)
            self.assertEqual(reach, len(data), "%s reached the element up to %d\n%s"
                             % (media, reach, story))


class Sandbox(AppSession):
    def test_web_process_runs_under_bubblewrap_apart_from_the_users_files(self):
        # A home of its own, with a file in it that the web process must not see. WebKit binds
        # some of the home's folders (caches, fonts) on purpose: the file sits beside them.
        home = os.path.join(self.workdir, "home")
        os.makedirs(home)
        planted = os.path.join(home, "probe-" + os.urandom(8).hex())
        with open(planted, "w") as f:
            f.write("not for the web process")
        self.start(env={"HOME": home})
        page = self.wait_report("ready", timeout=90)["page"]
        self.assertTrue(self.wait_report("media-video", page=page)["ok"])
        app = self.app.process.pid
        web = self.assert_web_process_sandboxed()

        root = "/proc/%d/root" % web
        self.assertTrue(os.path.exists("/proc/%d/root%s" % (app, planted)))
        self.assertFalse(os.path.exists(root + planted), "the web process sees " + planted)
        # The view from inside is the sandbox's, not an empty one: system files and the home's
        # cache that WebKit binds are there.
        self.assertTrue(os.path.isdir(root + "/usr/share"))
        self.assertTrue(os.path.isdir(root + home + "/.cache"), os.listdir(root + home))
        self.assertNotIn(os.path.basename(planted), os.listdir(root + home))


class SandboxCannotStart(AppSession):
    """bubblewrap fails as it does where user namespaces are turned off: a stand-in bound over
    /usr/bin/bwrap in a mount namespace of the test's own, which writes bubblewrap's message and
    records each call."""

    refusal = ("bwrap: Creating new namespace failed: nesting depth or "
               "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)")

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a mount namespace")
        super().setUp()
        self.calls = os.path.join(self.workdir, "bwrap.calls")
        fake = os.path.join(self.workdir, "bwrap")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\necho '%s' >&2\nexit 1\n"
                    % (self.calls, self.refusal))
        os.chmod(fake, 0o755)
        self.prefix = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /usr/bin/bwrap && exec "$@"', fake)

    def bwrap_calls(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_native_message_then_the_app_ends_without_starting_a_web_process(self):
        self.start()
        said = []
        self.assertTrue(self.press("Close", timeout=60, in_dialogs=True, find_only=True,
                                   labels=said), "no dialog")
        self.screenshot("sandbox-cannot-start")
        # The dialog waits for the user: the app neither ends nor goes on meanwhile.
        time.sleep(1)
        self.assertIsNone(self.app.process.poll())
        text = " ".join(said)
        self.assertIn("Zuno Messenger cannot start", text)
        self.assertIn(self.refusal, text)
        self.assertIn("user namespaces", text)
        self.assertIn("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", text)

        self.assertTrue(self.press("Close", in_dialogs=True))
        self.assertEqual(self.app.process.wait(30), 70)
        self.assert_logged("error while running application: WebKit's sandbox for web content "
                           "cannot start")
        if self.log.sock is not None:
            record = [r for r in self.log.records if "error while running application" in r]
            self.assertIn(self.refusal, record[0])
            self.assertIn("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", record[0])
        # Only the trial ran bubblewrap: WebKit never tried to start a web process (or its
        # D-Bus proxy), so nothing was reloaded, and no page came up.
        calls = self.bwrap_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertNotIn("--args", calls[0])
        self.assertEqual(self.reports(), [])

    def test_webkits_switch_runs_the_page_without_the_sandbox(self):
        self.start(env={"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})
        page = self.wait_report("ready", timeout=90)["page"]
        self.assertTrue(self.wait_report("signin", page=page)["ok"])
        self.assertEqual(self.bwrap_calls(), [])
        web = self.app.helpers("WebKitWebProcess")
        self.assertEqual(len(web), 1, web)
        self.assertEqual(e2e.ancestors(web[0])[0][0], self.app.process.pid)
        self.assert_logged("web view: WebKit's sandbox is off "
                           "(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set)")


class AttachFile(AppSession):
    def test_a_file_the_user_picks_reaches_the_page_and_the_service(self):
        # In the test's folder under /tmp, which the sandboxed web process cannot see (its /tmp
        # is empty): the page gets the file only through WebKit's file chooser.
        picked = os.path.join(self.workdir, "attachment-%s.txt" % os.urandom(4).hex())
        content = os.urandom(3000)
        with open(picked, "wb") as f:
            f.write(content)
        self.start()
        spots = self.wait_report("links", timeout=90)["value"]
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        env = dict(os.environ, DISPLAY=self.x.display)
        e2e.click(self.x.display, window, spots["attach"]["x"], spots["attach"]["y"])
        chooser = e2e.find_window(self.x.display, "Select File", timeout=20)
        self.assertIsNotNone(chooser, "no file chooser")
        web = self.app.helpers("WebKitWebProcess")
        self.assertFalse(os.path.exists("/proc/%d/root%s" % (web[0], picked)))
        subprocess.run(["xdotool", "windowfocus", "--sync", chooser], env=env, check=True)
        subprocess.run(["xdotool", "key", "ctrl+l"], env=env, check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "type", "--delay", "20", picked], env=env, check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)

        attached = self.wait_report("attached", timeout=30)
        self.assertTrue(attached["ok"], attached)
        digest = hashlib.sha256(content).hexdigest()
        self.assertEqual((attached["value"]["name"], attached["value"]["size"],
                          attached["value"]["sha256"]), (os.path.basename(picked), 3000, digest))
        stored = attached["value"]["stored"]
        self.assertEqual(stored["sha256"], digest)
        with open(os.path.join(STATE, "uploads", stored["stored"]), "rb") as f:
            self.assertEqual(f.read(), content)


class DragAndDrop(AppSession):
    def test_a_file_dragged_from_another_application_reaches_the_page_and_the_service(self):
        # Kept in the test's folder in /tmp, which the sandboxed web process cannot see: the
        # page gets the file only if WebKit hands it over with the drop.
        dragged = os.path.join(self.workdir, "dragged-%s.bin" % os.urandom(4).hex())
        content = os.urandom(5000)
        with open(dragged, "wb") as f:
            f.write(content)
        self.start()
        links = self.wait_report("links", timeout=90)
        page, spots = links["page"], links["value"]
        web = self.assert_web_process_sandboxed()
        self.assertFalse(os.path.exists("/proc/%d/root%s" % (web, dragged)))
        env = dict(os.environ, DISPLAY=self.x.display)
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        left, top = e2e.window_position(self.x.display, window)
        height = e2e.window_size(self.x.display, window)[1]

        # Below the app's window, on the same screen.
        source = subprocess.Popen(DRAG_SOURCE + [dragged, "20", str(top + height + 10)], env=env,
                                  stdout=subprocess.PIPE, text=True)
        said = []
        reader = threading.Thread(
            target=lambda: said.extend(line.strip() for line in source.stdout), daemon=True)
        reader.start()
        self.addCleanup(source.stdout.close)
        self.addCleanup(reader.join, 5)
        self.addCleanup(e2e.stop, source)
        self.assertTrue(e2e.wait_until(lambda: "ready" in said, 20), said)
        from_window = e2e.find_window(self.x.display, "Zuno drag source")
        from_left, from_top = e2e.window_position(self.x.display, from_window)
        from_width, from_height = e2e.window_size(self.x.display, from_window)
        start = (from_left + from_width // 2, from_top + from_height // 2)
        end = (left + spots["drop"]["x"], top + spots["drop"]["y"])

        def move(x, y):
            subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y))], env=env, check=True)
            time.sleep(0.05)

        # A press, a move past GTK's drag threshold, then steps across to the zone and a few
        # over it (each a position message of the drag protocol), and the release.
        move(*start)
        subprocess.run(["xdotool", "mousedown", "1"], env=env, check=True)
        for i in range(1, 21):
            move(start[0] + (end[0] - start[0]) * i / 20, start[1] + (end[1] - start[1]) * i / 20)
        for dx in (4, -4, 2, 0):
            move(end[0] + dx, end[1])
        time.sleep(0.3)
        subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)

        dropped = e2e.wait_until(lambda: self.reports("dropped"), 30)
        self.assertTrue(dropped, "the page saw no drop; the drag source said %s" % said)
        dropped = dropped[0]
        self.assertTrue(dropped["ok"], "%s; the drag source said %s" % (dropped, said))
        # The same page took the file: the web view did not open it in the page's place.
        self.assertEqual(dropped["page"], page)
        digest = hashlib.sha256(content).hexdigest()
        value = dropped["value"]
        self.assertEqual((value["count"], value["name"], value["size"], value["sha256"]),
                         (1, os.path.basename(dragged), len(content), digest), value)
        self.assertEqual(value["stored"]["sha256"], digest)
        with open(os.path.join(STATE, "uploads", value["stored"]["stored"]), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertIn("end", said)
        self.assertFalse([line for line in said if line.startswith("failed")], said)


class Paste(AppSession):
    def copy(self, target, data):
        """Puts `data` on the clipboard as `target`, owned by xclip as another application would
        own it, until the next copy takes it over."""
        env = dict(os.environ, DISPLAY=self.x.display)
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(e2e.stop, owner)
        owner.stdin.write(data)
        owner.stdin.close()

        def offered():
            listed = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                                    env=env, capture_output=True, text=True, timeout=10)
            return target in listed.stdout.split()
        self.assertTrue(e2e.wait_until(offered, 10), "xclip never offered " + target)

    def paste(self, window, spot):
        """Ctrl+V in the page's paste box; returns what the page reported of that paste."""
        before = len(self.reports("pasted"))
        env = dict(os.environ, DISPLAY=self.x.display)
        # Keys go to the window with the X focus (there is no window manager to give it), then
        # to the text box the click put GTK's focus in.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
        e2e.click(self.x.display, window, spot["x"], spot["y"])
        subprocess.run(["xdotool", "key", "ctrl+v"], env=env, check=True)
        pasted = e2e.wait_until(lambda: self.reports("pasted")[before:], 20)
        self.assertTrue(pasted, "the page saw no paste")
        self.assertTrue(pasted[0]["ok"], pasted[0])
        return pasted[0]["value"]

    def test_a_picture_and_a_text_copied_in_another_application_reach_the_page(self):
        width, height = 37, 23
        rgb = os.urandom(width * height * 3)
        picture = e2e.png(width, height, rgb)
        rgba = b"".join(rgb[i:i + 3] + b"\xff" for i in range(0, len(rgb), 3))
        text = "Zuno paste \u2713 %s\nsecond line" % os.urandom(4).hex()
        self.start()
        spots = self.wait_report("links", timeout=90)["value"]
        self.assert_web_process_sandboxed()
        window = e2e.find_window(self.x.display, "Zuno Messenger")

        self.copy("image/png", picture)
        value = self.paste(window, spots["paste"])
        self.assertEqual(len(value["files"]), 1, value)
        pasted = value["files"][0]
        self.assertEqual(pasted["type"], "image/png", value)
        self.assertEqual((pasted["width"], pasted["height"]), (width, height), value)
        self.assertEqual(pasted["rgba_sha256"], hashlib.sha256(rgba).hexdigest(), value)
        self.assertEqual((pasted["size"], pasted["sha256"]),
                         (len(picture), hashlib.sha256(picture).hexdigest()), value)

        self.copy("UTF8_STRING", text.encode())
        value = self.paste(window, spots["paste"])
        self.assertEqual(value["text"], text, value)
        self.assertEqual(value["files"], [], value)


class AudioPlayback(AppSession):
    def test_a_voice_message_plays_to_its_end_through_the_proxy(self):
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                "-of", "csv=p=0", os.path.join(STATE, "media", "tone.ogg")],
                               capture_output=True, text=True, check=True)
        length = float(probe.stdout)
        self.start()
        links = self.wait_report("links", timeout=90)
        page, button = links["page"], links["value"]["sound"]
        self.assert_web_process_sandboxed()
        started = time.time()
        # WebKit plays sound on the user's gesture only: the user presses the page's button.
        window = e2e.find_window(self.x.display, "Zuno Messenger")
        e2e.click(self.x.display, window, button["x"], button["y"])
        played = self.wait_report("audio-played", page=page, timeout=40)
        value = played["value"]
        self.assertTrue(played["ok"], value)
        self.assertEqual(value["can_play"], "probably", value)
        self.assertIsNone(value["error"], value)
        self.assertIsNone(value["refused"], value)
        self.assertTrue(value["ended"], value)
        self.assertEqual((value["muted"], value["volume"]), (False, 1), value)
        self.assertAlmostEqual(value["duration"], length, delta=0.05, msg=value)
        self.assertAlmostEqual(value["currentTime"], value["duration"], delta=0.1, msg=value)
        # Played at the pace of a clock, as a sound output plays it: an element whose output
        # went nowhere would end as fast as it decodes, or never.
        self.assertGreater(value["played_ms"], (length - 0.3) * 1000, value)
        events = [e["event"] for e in value["events"]]
        self.assertLess(events.index("playing"), events.index("ended"), events)
        self.assertNotIn("error", events)
        # Through the media proxy, which added the user's token.
        asked = [r for r in self.servers.service_requests()
                 if r["path"] == "/media/tone.ogg" and r["time"] >= started]
        self.assertTrue(asked)
        token = self.wait_report("signin", page=page)["value"]["token"]
        self.assertEqual({(r["status"] in (200, 206), r["authorization"]) for r in asked},
                         {(True, "Bearer " + token)}, asked)


class Fonts(AppSession):
    def test_system_fonts_and_a_web_font_render_with_their_own_metrics(self):
        text = "Zuno iiiii MMMMM"
        size = 100
        default = subprocess.run(["fc-match", "-f", "%{file}", "sans-serif"], capture_output=True,
                                 text=True, check=True).stdout
        fonts = {'"DejaVu Serif"': os.path.join(DEJAVU, "DejaVuSerif.ttf"),
                 '"DejaVu Sans Mono"': os.path.join(DEJAVU, "DejaVuSansMono.ttf"),
                 '"Zuno Demo Web"': os.path.join(STATE, "fonts", "demo-web.ttf"),
                 # A family nobody has: the web view's default font (sans-serif) instead.
                 '"Zuno No Such Family"': default}
        self.start()
        page = self.wait_report("ready", timeout=90)["page"]
        # The demo servers put the web font in place as they start.
        expected = {family: e2e.text_advance(path, text) * size for family, path in fonts.items()}
        # The text tells each of these fonts from the others by its width alone.
        for a, b in itertools.combinations(expected, 2):
            self.assertGreater(abs(expected[a] - expected[b]), 0.03 * expected[a], (a, b, expected))
        self.assert_web_process_sandboxed()
        self.servers.control(command={"run": "fonts", "n": 8201, "text": text, "size": size,
                                      "families": list(fonts)})
        value = self.wait_report("fonts", page=page, timeout=30)["value"]
        self.assertEqual(value["web"].get("status"), "loaded", value)
        self.assertEqual([(f["family"].strip('"'), f["status"]) for f in value["web"]["faces"]],
                         [("Zuno Demo Web", "loaded")], value)
        for family, width in expected.items():
            self.assertAlmostEqual(value["widths"][family], width, delta=0.01 * width,
                                   msg="%s: %s" % (family, value))


class FatalStart(AppSession):
    def test_failed_start_reaches_the_log(self):
        if self.log.sock is None:
            self.skipTest(self.log.reason)
        self.start(display=None)
        status = self.app.process.wait(30)
        self.assertEqual(status, 70)
        record = e2e.wait_until(
            lambda: [r for r in self.log.records if "error while running application" in r], 5)
        self.assertTrue(record, self.log.text())
        self.assertRegex(record[0], r"^<11>.*zuno-messenger\[\d+\]: error while running "
                                    r"application: unable to initialise GTK: cannot open display")


if __name__ == "__main__":
    unittest.main()
