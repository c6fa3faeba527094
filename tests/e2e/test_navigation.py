"""The navigation policy end to end: links and frames that leave the service
go to the default browser while the window stays where it was, the sign-in
start page always goes there, a page's new window becomes a window of the
app that shares its sign-in, and downloads land in the download folder and
are shown in the file manager.

The default browser, mail program and folder viewer are one recording
handler registered in the test's own XDG folders; the file manager is a
stand-in that owns org.freedesktop.FileManager1 on the test's session bus.
"""

from __future__ import annotations

import json
import os
import secrets
import time
import unittest
from pathlib import Path
from typing import Optional
from urllib.parse import unquote, urlsplit

import standin
from harness import also_on_wayland, DEFAULT_TIMEOUT, SERVICE_URL, E2ETestCase, Process, wait_until

HERE = Path(__file__).resolve().parent
# The Debian interpreter, which has python3-gi (another python3 on PATH may not).
SYSTEM_PYTHON = "/usr/bin/python3"
WORKSPACE_URL = SERVICE_URL + "/workspace"
# The same stand-in, under a host name that is not the service's: outside
# the app as far as the policy goes, and any request for it would still be
# seen by the service.
OUTSIDE = f"http://localhost:{standin.DEFAULT_PORT}"
SIGN_IN_START = SERVICE_URL + "/dang-nhap-app/bat-dau?tu=ung-dung"
# A host of a symbol, which WebKit hands over in punycode; it reaches the
# stand-in too (every *.localhost name is the loopback address).
SYMBOL_HOST = "☃.localhost"
SYMBOL_HOST_ASCII = "xn--n3h.localhost"
DOWNLOAD_FOLDER = "Tải xuống"
HANDLER = "lumivora-test-opener.desktop"
HANDLED_TYPES = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "inode/directory")
PDF_NAME = "Bài học 1.pdf"
PDF_BYTES = b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"


def band_page(kind: str, bands: list[str], head: str = "", script: str = "") -> str:
    """A page split into full-width horizontal bands, each one clickable
    element given as HTML with a `{style}` slot, so a click in the band's
    share of the window hits it whatever the window's exact size. The page
    reports `kind` once loaded and 'still-here' every 250 ms after that."""
    n = len(bands)
    cells = []
    for i, band in enumerate(bands):
        style = (f"position:fixed;left:0;right:0;top:{i * 100 / n:.4f}%;height:{100 / n:.4f}%;"
                 "display:block;color:#e8e8e8")
        cells.append(band.format(style=style))
    return standin.page("Lumivora — Thử", head + "".join(cells), script + """
window.addEventListener('load', function () {
  lumivoraReport(%s);
  setInterval(function () { lumivoraReport('still-here'); }, 250);
});
""" % json.dumps(kind))


def file_of(uri_or_path: str) -> str:
    """The real path a file: URI or a path names (escaping rules differ
    between GLib and Python, and GIO hands a local folder to a %u handler as
    a path)."""
    if uri_or_path.startswith("/"):
        return os.path.realpath(uri_or_path)
    parts = urlsplit(uri_or_path)
    if parts.scheme != "file":
        return ""
    return os.path.realpath(unquote(parts.path))


def popup_page(kind: str) -> str:
    return standin.page("Lumivora — Cửa sổ mới", "<h1>Cửa sổ mới</h1>", """
window.addEventListener('load', function () {
  lumivoraReport(%s, {opener: !!window.opener});
});
""" % json.dumps(kind))


class NavigationTest(E2ETestCase):

    def setUp(self) -> None:
        super().setUp()
        self.opened = self.tmp / "opened.txt"
        self._register_recording_handler()

    # -- the desktop around the app -----------------------------------------
    def _register_recording_handler(self) -> None:
        """One handler for web and mail links and folders: it appends its
        argument to self.opened."""
        script = self.tmp / "record-open"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        script.chmod(0o755)
        apps = self.home.data / "applications"
        apps.mkdir(parents=True)
        (apps / HANDLER).write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
            f"Exec={script} %u\nMimeType={';'.join(HANDLED_TYPES)};\n")
        self.home.config.mkdir(parents=True, exist_ok=True)
        (self.home.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{t}={HANDLER}\n" for t in HANDLED_TYPES))

    def downloads(self) -> Path:
        """Names the download folder (not created) in the user's XDG dirs."""
        self.home.config.mkdir(parents=True, exist_ok=True)
        (self.home.config / "user-dirs.dirs").write_text(
            f'XDG_DOWNLOAD_DIR="$HOME/{DOWNLOAD_FOLDER}"\n')
        return self.home.root / DOWNLOAD_FOLDER

    def start_file_manager(self) -> Path:
        calls, ready = self.tmp / "file-manager.jsonl", self.tmp / "file-manager.ready"
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
               **self.home.env()}
        fm = Process("file-manager", [SYSTEM_PYTHON, str(HERE / "fake_file_manager.py"), str(calls), str(ready)],
                     env, self.logs)
        self.addCleanup(fm.stop)

        def up() -> bool:
            if not fm.running():
                raise AssertionError(f"the stand-in file manager exited: {fm.stderr()}")
            return ready.exists()
        wait_until(up, DEFAULT_TIMEOUT, "the stand-in file manager to own its bus name")
        return calls

    # -- what left the app ---------------------------------------------------
    def opened_lines(self) -> list[str]:
        try:
            return self.opened.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, expected: str) -> float:
        """Waits until `expected` was handed to the default handler; returns
        when that was seen (time.monotonic)."""
        try:
            wait_until(lambda: expected in self.opened_lines(), DEFAULT_TIMEOUT,
                       f"{expected!r} to reach the default handler", check=self.check_app)
        except AssertionError as failure:
            # What had arrived by the end of the wait, not at its start.
            raise AssertionError(f"{failure} (got {self.opened_lines()})") from None
        return time.monotonic()

    def assert_still_on(self, href: str, since: float) -> None:
        """The page keeps reporting from `href` after `since`: nothing
        navigated it away."""
        self.wait_for_log(
            lambda items: any(r.t > since and (r.report or {}).get("kind") == "still-here" for r in items),
            "a report from the page after the link was handed on")
        late = [r.report for r in self.service.log.snapshot()
                if r.t > since and (r.report or {}).get("kind") == "still-here"]
        self.assertTrue(late and all(rep["href"] == href for rep in late), late)

    def requested(self, path: str) -> list[standin.Request]:
        return [r for r in self.service.log.snapshot() if r.path == path]

    # -- driving the page ------------------------------------------------------
    def serve(self, path: str, html: str, headers: Optional[dict] = None) -> None:
        self.service.override(path, standin.Response(200, html.encode("utf-8"),
                                                     "text/html; charset=utf-8", headers or {}), once=False)

    def start(self, kind: str = "ready") -> tuple[int, dict]:
        self.launch_app()
        wid = self.desktop.wait_for_window(check=self.check_app)
        report = self.wait_for_report(kind, where=lambda r: r["href"] == WORKSPACE_URL)
        return wid, report

    def click_band(self, wid: int, index: int, count: int) -> None:
        g = self.desktop.window_geometry(wid)
        y = int(g.height * (index + 0.5) / count)
        self.desktop.run(["xdotool", "mousemove", "--window", str(wid), str(g.width // 2), str(y),
                          "click", "1"])

    def wait_windows(self, count: int) -> list[int]:
        return wait_until(lambda: (lambda ids: ids if len(ids) == count else None)(self.desktop.visible_windows()),
                          DEFAULT_TIMEOUT, f"{count} app windows", check=self.check_app)

    # -- the tests -------------------------------------------------------------
    def test_outside_sign_in_start_and_mail_links_go_to_the_default_handler(self):
        self.serve("/workspace", band_page("ready", [
            f'<a href="{OUTSIDE}/ngoai?x=1" style="{{style}}">ngoài</a>',
            f'<a href="{SIGN_IN_START}" style="{{style}}">đăng nhập</a>',
            '<a href="mailto:hoi@lumivora.vn?subject=Ch%C3%A0o" style="{style}">thư</a>',
        ]))
        wid, _ = self.start()
        for index, expected in enumerate([f"{OUTSIDE}/ngoai?x=1", SIGN_IN_START,
                                          "mailto:hoi@lumivora.vn?subject=Ch%C3%A0o"]):
            self.click_band(wid, index, 3)
            seen = self.wait_opened(expected)
            self.assert_still_on(WORKSPACE_URL, seen)
        self.assertEqual(self.requested("/ngoai"), [], "the outside page was loaded in the app")
        self.assertEqual(self.requested("/dang-nhap-app/bat-dau"), [],
                         "the sign-in start page was loaded in the app")
        self.assertEqual(len(self.desktop.visible_windows()), 1)

    def test_mail_addresses_reach_the_mail_program_without_attachment_fields(self):
        # Without a click, the page and a frame of its own hand over mail
        # addresses asking the mail program to attach local files; only the
        # message's text and recipients go on, as they were written.
        top = "mailto:x@example.com?attach=/etc/passwd&subject=Ch%C3%A0o"
        framed = ("mailto:x@example.com?Attach=%2Fetc%2Fpasswd&body=a%26attach%3D%2Fetc%2Fpasswd"
                  "&%61ttach=/etc/passwd&X-Attachment=/etc/shadow&cc=y@example.com")
        expected = ["mailto:x@example.com?subject=Ch%C3%A0o",
                    "mailto:x@example.com?body=a%26attach%3D%2Fetc%2Fpasswd&cc=y@example.com"]
        self.serve("/workspace", band_page("ready", ['<iframe src="/khung-thu" style="{style}"></iframe>'],
                                           script="""
window.addEventListener('load', function () { location.href = %s; });
""" % json.dumps(top)))
        self.serve("/khung-thu", standin.page("khung", "", "location.href = %s;" % json.dumps(framed)))
        self.launch_app()
        for address in expected:
            seen = self.wait_opened(address)
        self.assert_still_on(WORKSPACE_URL, seen)
        self.assertEqual(sorted(self.opened_lines()), sorted(expected))

    @also_on_wayland
    def test_sub_frame_from_outside_host_goes_to_the_browser(self):
        self.serve("/workspace", band_page("ready", [
            '<iframe src="/khung-trong" style="{style}"></iframe>',
            f'<iframe src="{OUTSIDE}/khung-ngoai" style="{{style}}"></iframe>',
        ]))
        self.serve("/khung-trong", standin.page("khung", "", "lumivoraReport('inner-frame');"))
        self.launch_app()
        seen = self.wait_opened(f"{OUTSIDE}/khung-ngoai")
        self.wait_for_report("inner-frame", where=lambda r: r["href"] == SERVICE_URL + "/khung-trong")
        self.wait_for_report("ready", where=lambda r: r["href"] == WORKSPACE_URL)
        self.assert_still_on(WORKSPACE_URL, seen)
        self.assertEqual(self.requested("/khung-ngoai"), [], "the outside frame was loaded")

    def test_new_window_link_opens_a_window_signed_in_like_the_first(self):
        session = secrets.token_hex(8)
        self.serve("/workspace", band_page("ready", [
            '<a href="/cua-so-moi" target="_blank" style="{style}">cửa sổ mới</a>']),
            headers={"Set-Cookie": f"phien={session}; Path=/; HttpOnly; SameSite=Lax"})
        self.serve("/cua-so-moi", popup_page("popup"))
        first, main_report = self.start()
        self.click_band(first, 0, 1)
        popup = self.wait_for_report("popup")
        request = self.requested("/cua-so-moi")[0]
        self.assertIn(f"phien={session}", request.header("Cookie") or "", "the new window is not signed in")
        windows = self.wait_windows(2)
        self.assertIn(first, windows)
        # An ordinary window of the app: its scripts, its user agent, the default size.
        self.assertEqual((popup["shell"], popup["lumivoraUrl"], popup["userAgent"]),
                         ("desktop", SERVICE_URL, main_report["userAgent"]))
        self.assertEqual((popup["innerWidth"], popup["innerHeight"]),
                         (main_report["innerWidth"], main_report["innerHeight"]))
        self.assert_still_on(WORKSPACE_URL, request.t)

    def test_script_window_keeps_its_opener_and_gets_the_requested_geometry(self):
        self.serve("/workspace", band_page("ready", [
            '<div onclick="window.open(\'/cua-so-moi\', \'ten\', \'width=1000,height=700,left=150,top=90\')"'
            ' style="{style}">mở</div>']))
        self.serve("/cua-so-moi", popup_page("popup"))
        first, main_report = self.start()
        self.click_band(first, 0, 1)
        popup = self.wait_for_report("popup")
        self.assertTrue(popup["opener"], "the new window lost its opener")
        # The window's chrome takes the same from a requested size as from
        # the default one.
        chrome = (1320 - main_report["innerWidth"], 860 - main_report["innerHeight"])
        self.assertEqual((popup["innerWidth"], popup["innerHeight"]), (1000 - chrome[0], 700 - chrome[1]))
        second = next(w for w in self.wait_windows(2) if w != first)
        g = self.desktop.window_geometry(second)
        self.assertEqual((g.x, g.y), (150, 90), f"new window at {g}")

    def test_script_window_smaller_than_the_minimum_gets_the_minimum(self):
        self.serve("/workspace", band_page("ready", [
            '<div onclick="window.open(\'/cua-so-moi\', \'\', \'width=300,height=200\')" style="{style}">mở</div>']))
        self.serve("/cua-so-moi", popup_page("popup"))
        first, _ = self.start()
        self.click_band(first, 0, 1)
        popup = self.wait_for_report("popup")
        self.assertEqual((popup["innerWidth"], popup["innerHeight"]), (960, 640))

    def test_script_window_to_outside_host_goes_to_the_browser(self):
        self.serve("/workspace", band_page("ready", [
            f'<div onclick="window.open(\'{OUTSIDE}/ngoai-popup\')" style="{{style}}">ngoài</div>',
            f'<div onclick="window.open(\'{SIGN_IN_START}\')" style="{{style}}">đăng nhập</div>',
        ]))
        first, _ = self.start()
        self.click_band(first, 0, 2)
        seen = self.wait_opened(f"{OUTSIDE}/ngoai-popup")
        self.assertEqual(self.desktop.visible_windows(), [first], "a window was opened for an outside page")
        self.assert_still_on(WORKSPACE_URL, seen)
        self.assertEqual(self.requested("/ngoai-popup"), [])

        # The sign-in start page is on the service: it gets a window of the
        # app, whose own navigation hook sends the page to the browser.
        self.click_band(first, 1, 2)
        self.wait_opened(SIGN_IN_START)
        self.wait_windows(2)
        self.assertEqual(self.requested("/dang-nhap-app/bat-dau"), [])

    def test_symbol_host_never_loads_in_the_app_and_goes_to_the_browser(self):
        # A sub-frame at load, a new window and the page itself on clicks.
        symbol = f"http://{SYMBOL_HOST}:{standin.DEFAULT_PORT}"
        handed = f"http://{SYMBOL_HOST_ASCII}:{standin.DEFAULT_PORT}"
        self.serve("/workspace", band_page("ready", [
            f'<iframe src="{symbol}/bieu-tuong/khung" style="{{style}}"></iframe>',
            f'<div onclick="window.open(\'{symbol}/bieu-tuong/cua-so\')" style="{{style}}">cửa sổ</div>',
            f'<div onclick="location.href = \'{symbol}/bieu-tuong/trang\'" style="{{style}}">trang</div>',
        ]))
        first, _ = self.start()
        self.wait_opened(f"{handed}/bieu-tuong/khung")
        for band, path in ((1, "/bieu-tuong/cua-so"), (2, "/bieu-tuong/trang")):
            self.click_band(first, band, 3)
            self.assert_still_on(WORKSPACE_URL, self.wait_opened(handed + path))
        self.assertEqual(self.desktop.visible_windows(), [first], "a window was opened for the symbol host")
        loaded = [str(r) for r in self.service.log.snapshot()
                  if r.path.startswith("/bieu-tuong") or SYMBOL_HOST_ASCII in (r.header("Host") or "")]
        self.assertEqual(loaded, [], "the symbol host was loaded in the app")

    def test_script_windows_without_a_click_follow_the_policy(self):
        # From a timer and once a request has come back, the way pages open
        # windows from their own code: app pages get a window of the app,
        # outside pages go to the browser.
        self.serve("/workspace", band_page("ready", [], script="""
window.addEventListener('load', function () {
  setTimeout(function () { window.open('/cua-so-hen-gio'); }, 200);
  setTimeout(function () { window.open(%(outside)s + '/ngoai-hen-gio'); }, 400);
  fetch('/manifest.webmanifest', {cache: 'no-store'}).then(function () {
    window.open('/cua-so-sau-fetch');
    return fetch('/manifest.webmanifest', {cache: 'no-store'});
  }).then(function () { window.open(%(outside)s + '/ngoai-sau-fetch'); });
});
""" % {"outside": json.dumps(OUTSIDE)}))
        self.serve("/cua-so-hen-gio", popup_page("timer-window"))
        self.serve("/cua-so-sau-fetch", popup_page("fetch-window"))
        self.launch_app()
        for kind in ("timer-window", "fetch-window"):
            self.assertTrue(self.wait_for_report(kind)["opener"], f"{kind} lost its opener")
        for path in ("/ngoai-hen-gio", "/ngoai-sau-fetch"):
            self.wait_opened(OUTSIDE + path)
        self.wait_windows(3)
        self.assertEqual(self.requested("/ngoai-hen-gio") + self.requested("/ngoai-sau-fetch"), [])

    def test_download_lands_in_the_download_folder_and_is_shown(self):
        folder = self.downloads()
        calls = self.start_file_manager()
        self.serve("/workspace", band_page("ready", ['<a href="/tai-lieu/bai-1" style="{style}">tải</a>']))
        self.service.override("/tai-lieu/bai-1", standin.Response(200, PDF_BYTES, "application/pdf", {
            "Content-Disposition": "attachment; filename=\"Bai hoc 1.pdf\"; "
                                   "filename*=UTF-8''B%C3%A0i%20h%E1%BB%8Dc%201.pdf"}), once=False)
        first, _ = self.start()
        self.click_band(first, 0, 1)
        target = folder / PDF_NAME
        shown = self.wait_shown(calls)
        self.assertEqual([file_of(u) for u in shown], [os.path.realpath(target)])
        self.assertEqual(target.read_bytes(), PDF_BYTES)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [PDF_NAME])
        self.assert_still_on(WORKSPACE_URL, time.monotonic())

    def test_download_of_an_existing_name_keeps_the_old_file(self):
        folder = self.downloads()
        folder.mkdir()
        (folder / PDF_NAME).write_bytes(b"old")
        calls = self.start_file_manager()
        self.serve("/workspace", band_page("ready", ['<a href="/tai-lieu/bai-1" style="{style}">tải</a>']))
        self.service.override("/tai-lieu/bai-1", standin.Response(200, PDF_BYTES, "application/pdf", {
            "Content-Disposition": "attachment; filename*=UTF-8''B%C3%A0i%20h%E1%BB%8Dc%201.pdf"}), once=False)
        first, _ = self.start()
        self.click_band(first, 0, 1)
        target = folder / "Bài học 1 (1).pdf"
        self.assertEqual([file_of(u) for u in self.wait_shown(calls)], [os.path.realpath(target)])
        self.assertEqual(target.read_bytes(), PDF_BYTES)
        self.assertEqual((folder / PDF_NAME).read_bytes(), b"old")

    def test_response_that_cannot_be_shown_is_downloaded_and_its_folder_opened(self):
        # No file manager on the bus: the folder is opened instead.
        folder = self.downloads()
        payload = secrets.token_bytes(4096)
        self.serve("/workspace", band_page("ready", ['<a href="/tai-lieu/du-lieu.bin" style="{style}">tải</a>']))
        self.service.override("/tai-lieu/du-lieu.bin",
                              standin.Response(200, payload, "application/octet-stream"), once=False)
        first, _ = self.start()
        self.click_band(first, 0, 1)
        wait_until(lambda: os.path.realpath(folder) in [file_of(line) for line in self.opened_lines()],
                   DEFAULT_TIMEOUT, f"the download folder to be opened (got {self.opened_lines()})",
                   check=self.check_app)
        self.assertEqual((folder / "du-lieu.bin").read_bytes(), payload)

    def wait_shown(self, calls: Path) -> list[str]:
        def shown():
            try:
                lines = calls.read_text(encoding="utf-8").splitlines()
            except FileNotFoundError:
                return None
            return [json.loads(line) for line in lines] or None
        got = wait_until(shown, DEFAULT_TIMEOUT, "the file manager to be asked to show the download",
                         check=self.check_app)
        self.assertEqual([c["method"] for c in got], ["ShowItems"], got)
        return got[0]["uris"]


if __name__ == "__main__":
    unittest.main()
