"""The menu bar: section shortcuts reach the page as `lv:di-toi`, the text
zoom is shared by every window and follows the zoom keys of browsers on a US
and a German layout, new windows, history and reload on the
focused window, quitting, and the predefined items' own actions."""

from __future__ import annotations

import json
import re
import subprocess
import unittest
from typing import Callable, Optional

import harness
import standin
from harness import DEFAULT_TIMEOUT, SERVICE_URL, USER_AGENT, E2ETestCase, Geometry, Image, wait_until

# Every service page in these tests: it names its window (a random id kept in
# sessionStorage, which belongs to one top-level window), reports each time
# it is shown (bfcache restores included), each resize with its zoom as the
# page sees it (outerWidth / innerWidth), and every `lv:di-toi` it receives;
# with FOLLOW it also moves to the path it was given, as the service does.
PAGE_SCRIPT = """
var tab = sessionStorage.getItem('lvTab');
if (!tab) { tab = String(Math.random()).slice(2); sessionStorage.setItem('lvTab', tab); }
function zoom() { return window.innerWidth ? window.outerWidth / window.innerWidth : 0; }
function about() { return { tab: tab, path: location.pathname, zoom: zoom() }; }
window.addEventListener('pageshow', function (e) {
  var info = about(); info.persisted = e.persisted; lumivoraReport('shown', info);
});
window.addEventListener('resize', function () { lumivoraReport('resized', about()); });
// A page left alone for a while: the web view no longer paints on its own.
setTimeout(function () { lumivoraReport('settled', about()); }, 1000);
window.addEventListener('lv:di-toi', function (e) {
  var info = about(); info.detail = e.detail; lumivoraReport('di-toi', info);
  if (FOLLOW && typeof e.detail === 'string' && e.detail.charAt(0) === '/') location.href = e.detail;
});
var field = document.getElementById('field');
if (field) {
  field.addEventListener('input', function () { lumivoraReport('input', { tab: tab, value: field.value }); });
  field.focus();
  // F2 makes the page take Ctrl+Z for itself, as an editor with its own undo
  // does; F3 reports the field as it is then.
  var ownUndo = false;
  document.addEventListener('keydown', function (e) {
    if (e.key === 'F2') { ownUndo = true; lumivoraReport('own-undo-on', { tab: tab }); }
    if (ownUndo && e.ctrlKey && !e.shiftKey && e.key === 'z') {
      e.preventDefault(); lumivoraReport('own-undo', { tab: tab });
    }
  });
  document.addEventListener('keyup', function (e) {
    if (e.key === 'F3') lumivoraReport('field', { tab: tab, value: field.value });
  });
}
"""

# The text-size keys, as xdotool names key symbols: (keys, Num Lock on or
# off or left as it is, the zoom after them or None for a key that must
# leave it alone). Each row starts where the one above left off, and a row
# after None shows that the key did nothing. xdotool holds Shift where the
# layout needs it for a symbol. KEYPAD_0 is the number pad's 0 key itself
# (its symbol without Num Lock): Num Lock decides whether the app gets KP_0
# or KP_Insert. (Asked for KP_0, xdotool would turn Num Lock on by itself
# and leave it on.)
KEYPAD_0 = "ctrl+KP_Insert"
ON, OFF = True, False
US_ZOOM_KEYS = [
    ("ctrl+equal", None, 1.1),  # the shortcut the menu shows
    ("ctrl+shift+equal", None, 1.2),  # Ctrl++: "+" is Shift+= here
    ("ctrl+KP_Add", OFF, 1.3),
    ("ctrl+KP_Subtract", OFF, 1.2),
    ("ctrl+minus", None, 1.1),
    (KEYPAD_0, OFF, None),  # Ctrl+Insert, the old copy key: not a reset
    ("ctrl+KP_Add", OFF, 1.2),
    (KEYPAD_0, ON, 1.0),
    ("ctrl+KP_Add", ON, 1.1),
    ("ctrl+KP_Subtract", ON, 1.0),
    ("ctrl+shift+equal", ON, 1.1),
    ("ctrl+0", None, 1.0),
]
# "+" has a key of its own, "=" is Shift+0.
DE_ZOOM_KEYS = [
    ("ctrl+plus", None, 1.1),
    ("ctrl+equal", None, 1.2),  # still Ctrl+=, the shortcut the menu shows
    ("ctrl+KP_Add", OFF, 1.3),
    ("ctrl+minus", None, 1.2),
    ("ctrl+KP_Subtract", OFF, 1.1),
    ("ctrl+0", None, 1.0),
    ("ctrl+KP_Add", ON, 1.1),
    (KEYPAD_0, ON, 1.0),
]
MENU_ZOOM_SHORTCUTS = {"Phóng to chữ": "<Primary>equal", "Thu nhỏ chữ": "<Primary>minus",
                       "Cỡ chữ mặc định": "<Primary>0"}

SECTIONS = ["/workspace", "/thu-vien", "/practice", "/doc", "/tu-vung", "/sprechen", "/ung-dung"]
TEXT = "#e8e8e8"  # the stand-in pages' text colour
TITLE_BAR_HEIGHT = 60  # a little more than the header bar holding the menu bar


def page_area(window: Image) -> Image:
    """The window below its title bar, where the page is drawn."""
    return window.crop(Geometry(0, TITLE_BAR_HEIGHT, window.width, window.height - TITLE_BAR_HEIGHT))


def close_to(value: float, expected: float, tolerance: float = 0.01) -> bool:
    return abs(value - expected) <= tolerance


class MenuTest(E2ETestCase):

    def serve_pages(self, follow: bool = False, body: str = "") -> None:
        script = PAGE_SCRIPT.replace("FOLLOW", "true" if follow else "false")
        html = standin.page(standin.WORKSPACE_TITLE, "<h1>Workspace</h1><p>Stand-in service.</p>" + body, script)
        for path in SECTIONS:
            self.service.override(path, standin.Response.html(html), once=False)

    # -- keys and windows ------------------------------------------------
    def key(self, *keys: str) -> None:
        self.desktop.run(["xdotool", "key", "--clearmodifiers", *keys])

    def activate(self, wid: int) -> None:
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(wid)])
        wait_until(lambda: self.active_window() == wid, DEFAULT_TIMEOUT, f"window 0x{wid:x} to be active",
                   check=self.check_app)

    def active_window(self) -> Optional[int]:
        cp = self.desktop.run(["xdotool", "getactivewindow"], check=False)
        return int(cp.stdout) if cp.returncode == 0 and cp.stdout.strip() else None

    def windows(self) -> list[int]:
        return self.desktop.visible_windows()

    def wait_windows(self, count: int) -> list[int]:
        def probe():
            shown = self.windows()
            return (shown,) if len(shown) == count else None
        return wait_until(probe, DEFAULT_TIMEOUT, f"{count} visible windows", check=self.check_app)[0]

    # -- what pages report -------------------------------------------------
    def reports(self, kind: Optional[str] = None) -> list[dict]:
        return self.service.log.reports(kind)

    def mark(self) -> int:
        return len(self.reports())

    def wait_report(self, kind: str, where: Callable[[dict], bool], since: int = 0, what: str = "") -> dict:
        def found(_items):
            for rep in self.reports()[since:]:
                if rep.get("kind") == kind and where(rep):
                    return rep
            return None
        return self.wait_for_log(found, what or f"a {kind!r} report")

    def tabs(self) -> list[str]:
        seen: list[str] = []
        for rep in self.reports("shown"):
            if rep["tab"] not in seen:
                seen.append(rep["tab"])
        return seen

    def start(self, **page) -> tuple[int, str]:
        """The app with its first window on the service page: (window, tab)."""
        self.serve_pages(**page)
        self.launch_app()
        first = self.wait_report("shown", lambda r: r["path"] == "/workspace", what="the first window's page")
        wid = self.desktop.wait_for_window(check=self.check_app)
        self.activate(wid)
        return wid, first["tab"]

    def new_window(self) -> tuple[int, str]:
        """Ctrl+N; waits for the new window and its page: (window, tab)."""
        before_windows = set(self.windows())
        known = set(self.tabs())
        self.key("ctrl+n")
        shown = self.wait_report("shown", lambda r: r["tab"] not in known, what="a page in a new window")
        wid = wait_until(lambda: next(iter(set(self.windows()) - before_windows), None), DEFAULT_TIMEOUT,
                         "the new window to be mapped", check=self.check_app)
        self.activate(wid)
        return wid, shown["tab"]

    def events_of(self, tab: str, since: int) -> list[dict]:
        return [r for r in self.reports()[since:] if r.get("tab") == tab and r["kind"] in ("shown", "di-toi")]

    # -- tests ---------------------------------------------------------------
    def test_section_shortcuts_send_lv_di_toi_with_their_paths(self):
        _, tab = self.start()
        expected = [("ctrl+1", "/workspace"), ("ctrl+2", "/thu-vien"), ("ctrl+3", "/practice"),
                    ("ctrl+4", "/doc"), ("ctrl+5", "/tu-vung"), ("ctrl+6", "/sprechen"),
                    ("ctrl+comma", "/workspace#cai-dat")]
        for keys, path in expected:
            since = self.mark()
            self.key(keys)
            got = self.wait_report("di-toi", lambda r: True, since, f"lv:di-toi after {keys}")
            self.assertEqual((got["detail"], got["tab"]), (path, tab), keys)
        # Dispatched by the shell, not navigated: the page stays where it was.
        self.assertEqual(len([r for r in self.service.log.snapshot() if r.path == "/practice"]), 0)

    def test_new_window_opens_the_workspace(self):
        self.start()
        before = len([r for r in self.service.log.snapshot() if r.method == "GET" and r.path == "/workspace"])
        _, tab = self.new_window()
        requests = [r for r in self.service.log.snapshot() if r.method == "GET" and r.path == "/workspace"]
        self.assertEqual(len(requests), before + 1)
        self.assertEqual(requests[-1].target, "/workspace")
        self.assertEqual(requests[-1].header("User-Agent"), USER_AGENT)
        self.assertEqual(len(self.windows()), 2)
        shown = self.wait_report("shown", lambda r: r["tab"] == tab)
        self.assertEqual(shown["href"], SERVICE_URL + "/workspace")

    def test_text_zoom_is_shared_by_every_window_and_new_ones(self):
        _, first = self.start()
        _, second = self.new_window()
        since = self.mark()
        self.key("ctrl+equal")
        self.key("ctrl+equal")
        for tab in (first, second):
            self.wait_report("resized", lambda r, t=tab: r["tab"] == t and close_to(r["zoom"], 1.2), since,
                             f"window {tab} to report zoom 1.2")

        since = self.mark()
        _, third = self.new_window()
        at_start = self.wait_report("shown", lambda r: r["tab"] == third, since)
        self.assertTrue(close_to(at_start["zoom"], 1.2), f"a new window started at zoom {at_start['zoom']}")

        # Back to normal size, everywhere.
        since = self.mark()
        self.key("ctrl+0")
        for tab in (first, second, third):
            self.wait_report("resized", lambda r, t=tab: r["tab"] == t and close_to(r["zoom"], 1.0), since,
                             f"window {tab} to report zoom 1.0")

    def set_num_lock(self, on: bool) -> None:
        def state() -> bool:
            found = re.search(r"Num Lock:\s*(on|off)", self.desktop.run(["xset", "q"]).stdout)
            if not found:
                raise AssertionError("xset q shows no Num Lock state")
            return found.group(1) == "on"
        if state() != on:
            self.key("Num_Lock")
            wait_until(lambda: state() == on, DEFAULT_TIMEOUT, f"Num Lock to be {'on' if on else 'off'}")

    def check_zoom_keys(self, cases: list[tuple[str, Optional[bool], Optional[float]]]) -> None:
        _, tab = self.start()
        level, pressed = 1.0, []
        since = self.mark()
        for keys, num_lock, expected in cases:
            if num_lock is not None:
                self.set_num_lock(num_lock)
            self.key(keys)
            pressed.append(keys + ("" if num_lock is None else f" (Num Lock {'on' if num_lock else 'off'})"))
            if expected is None:
                continue

            def seen() -> list[float]:
                return [r["zoom"] for r in self.reports()[since:] if r.get("kind") == "resized" and r["tab"] == tab]
            what = f"zoom {expected:g} after {', '.join(pressed)} from {level:g}"
            try:
                self.wait_report("resized", lambda r: r["tab"] == tab and close_to(r["zoom"], expected), since, what)
            except AssertionError as e:
                raise AssertionError(f"{e}; the page reported {seen()}") from None
            # Nothing else on the way: a key that should have left the zoom
            # alone would show here, unless its change and the next merged,
            # which the wait above catches.
            self.assertTrue(all(close_to(z, level) or close_to(z, expected) for z in seen()),
                            f"{what}: the page reported {seen()}")
            level, pressed, since = expected, [], self.mark()

        def shown() -> Optional[dict]:
            cp = subprocess.run([harness.SYSTEM_PYTHON, str(harness.A11Y), "shortcuts"], env=self.app_env(),
                                capture_output=True, text=True, timeout=20)
            items = json.loads(cp.stdout) if cp.returncode == 0 else {}
            return items if all(label in items for label in MENU_ZOOM_SHORTCUTS) else None
        items = wait_until(shown, DEFAULT_TIMEOUT, "the text-size items on the accessibility bus",
                           check=self.check_app)
        self.assertEqual({label: items[label] for label in MENU_ZOOM_SHORTCUTS}, MENU_ZOOM_SHORTCUTS)

    def test_text_zoom_keys_of_browsers_on_a_us_layout(self):
        self.check_zoom_keys(US_ZOOM_KEYS)

    @harness.keyboard_layout("de")
    def test_text_zoom_keys_of_browsers_on_a_german_layout(self):
        self.check_zoom_keys(DE_ZOOM_KEYS)

    def test_history_and_reload_act_on_the_focused_window_only(self):
        wid_a, a = self.start(follow=True)
        wid_b, b = self.new_window()

        def act(wid: int, keys: str, tab: str, other: str, path: str, what: str) -> None:
            self.activate(wid)
            since = self.mark()
            self.key(keys)
            self.wait_report("shown", lambda r: r["tab"] == tab and r["path"] == path, since,
                             f"{what} ({keys}) in window {tab} to show {path}")
            self.assertEqual(self.events_of(other, since), [], f"{keys} reached the other window")

        act(wid_b, "ctrl+3", b, a, "/practice", "a section")
        act(wid_a, "ctrl+4", a, b, "/doc", "a section")
        act(wid_b, "ctrl+bracketleft", b, a, "/workspace", "back")
        act(wid_b, "ctrl+bracketright", b, a, "/practice", "forward")
        act(wid_a, "ctrl+bracketleft", a, b, "/workspace", "back")

        self.activate(wid_b)
        since = self.mark()
        gets = len([r for r in self.service.log.snapshot() if r.path == "/practice"])
        self.key("ctrl+r")
        self.wait_report("shown", lambda r: r["tab"] == b and r["path"] == "/practice", since, "the reload")
        self.assertEqual(self.events_of(a, since), [])
        self.assertEqual(len([r for r in self.service.log.snapshot() if r.path == "/practice"]), gets + 1,
                         "a reload fetches the page again")

    def test_quit_shortcut_ends_the_app_with_status_0(self):
        self.start()
        self.new_window()
        self.key("ctrl+q")
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())
        self.assertEqual(self.windows(), [])

    def test_keyboard_menu_chooses_an_item_and_the_page_is_repainted(self):
        wid, tab = self.start()
        # The menu bar sits in the title bar: its labels are drawn there.
        shot = self.desktop.screenshot("menu-bar").crop(self.desktop.window_geometry(wid))
        title_strip = shot.crop(Geometry(0, 0, shot.width // 2, TITLE_BAR_HEIGHT))
        self.assertGreater(title_strip.count("#ffffff", tolerance=40), 200, f"no menu labels in {shot.path}")

        # F10 opens the first menu; Left wraps round to "Trợ giúp", whose only
        # item is "Về ứng dụng Lumivora".
        self.wait_report("settled", lambda r: r["tab"] == tab)
        since = self.mark()
        self.key("F10")
        self.key("Left")
        self.key("Down")
        self.key("Return")
        got = self.wait_report("di-toi", lambda r: True, since, "lv:di-toi from the Help menu")
        self.assertEqual((got["detail"], got["tab"]), ("/ung-dung", tab))
        # Menus opened from the keyboard must not leave the page unpainted.
        self.wait_for_screen(wid, lambda s: page_area(s).count(TEXT, tolerance=8) > 300,
                             "the page's text after the menu closed")

    def test_window_roles_act_on_windows(self):
        wid_a, _ = self.start()
        wid_b, _ = self.new_window()
        screen = harness.SCREEN_SIZE

        def size(wid: int) -> tuple[int, int]:
            g = self.desktop.window_geometry(wid)
            return g.width, g.height

        # F11 works in full screen too, where the title bar with the menu is hidden.
        self.key("F11")
        wait_until(lambda: size(wid_b) == screen, DEFAULT_TIMEOUT, "full screen", check=self.check_app)
        self.key("F11")
        wait_until(lambda: size(wid_b) != screen, DEFAULT_TIMEOUT, "leaving full screen", check=self.check_app)
        self.assertNotEqual(size(wid_a), screen)

        # Ctrl+W closes the focused window only.
        self.key("ctrl+w")
        self.desktop.wait_window_gone(wid_b)
        # Listing windows while one is being destroyed may miss the others.
        self.assertEqual(self.wait_windows(1), [wid_a])
        self.assertTrue(self.app.running())

        # "Ẩn Lumivora" minimises every window, "Hiện tất cả" brings them all back.
        _, _ = self.new_window()
        self.wait_windows(2)
        self.key("F10")
        self.key(*(["Down"] * 5))
        self.key("Return")
        self.wait_windows(0)
        self.activate(wid_a)
        self.key("F10")
        self.key(*(["Down"] * 6))
        self.key("Return")
        self.wait_windows(2)

    def test_open_in_browser_hands_the_workspace_to_the_default_browser(self):
        # A recording stand-in for the browser, as the desktop's default for web links.
        opened = self.tmp / "opened.txt"
        browser = self.tmp / "record-open"
        browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
        browser.chmod(0o755)
        (self.home.data / "applications").mkdir(parents=True)
        (self.home.data / "applications" / "lumivora-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
            f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        self.home.config.mkdir(parents=True, exist_ok=True)
        (self.home.config / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=lumivora-test-browser.desktop\n"
            "x-scheme-handler/https=lumivora-test-browser.desktop\n")

        wid, _ = self.start()
        # "Mở Lumivora trên trình duyệt" is the third item of the first menu.
        self.key("F10")
        self.key("Down", "Down", "Down")
        self.key("Return")

        def lines() -> list[str]:
            return opened.read_text().splitlines() if opened.exists() else []
        wait_until(lines, DEFAULT_TIMEOUT, "the browser to be started", check=self.check_app)
        self.assertEqual(lines(), [SERVICE_URL + "/workspace"])
        self.assertEqual(self.windows(), [wid], "the app opened no window of its own")

    def test_about_item_shows_the_about_dialog(self):
        wid, _ = self.start()
        self.key("F10")
        self.key("Down")
        self.key("Return")
        dialog = self.desktop.wait_for_window("About Lumivora", check=self.check_app)
        # What it says: the name, the version and the one-line description.
        expected = ["Lumivora", harness.APP_VERSION,
                    "Học tiếng Đức cho người Việt — khoá học, luyện đề, bài đọc, sổ từ vựng."]

        def about_texts() -> list[str]:
            cp = subprocess.run([harness.SYSTEM_PYTHON, str(harness.A11Y), "windows"], env=self.app_env(),
                                capture_output=True, text=True, timeout=60)
            windows = json.loads(cp.stdout) if cp.returncode == 0 else []
            return next((w["texts"] for w in windows if w["name"] == "About Lumivora"), [])
        try:
            wait_until(lambda: all(t in about_texts() for t in expected), DEFAULT_TIMEOUT,
                       f"the About dialog to say {expected}", check=self.check_app, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; it says {about_texts()}") from None
        self.key("Escape")
        self.desktop.wait_window_gone(dialog)
        self.assertTrue(self.app.running())
        self.assertEqual(self.wait_windows(1), [wid])

    def test_edit_menu_and_shortcuts_act_on_the_page(self):
        _, tab = self.start(body='<input id="field" value="">')
        since = self.mark()
        self.desktop.run(["xdotool", "type", "--delay", "30", "abc"])
        self.wait_report("input", lambda r: r["value"] == "abc", since, "typing into the field")

        def edit_menu(downs: int) -> None:
            # F10, Right, Right: "Sửa"; its items skip the separator.
            self.key("F10")
            self.key("Right", "Right")
            self.key(*(["Down"] * downs))
            self.key("Return")

        edit_menu(6)  # Chọn tất cả
        edit_menu(4)  # Sao chép
        self.key("End")
        since = self.mark()
        edit_menu(5)  # Dán
        self.wait_report("input", lambda r: r["value"] == "abcabc", since, "the paste from the menu")

        # The web view's own keys for undo and redo, shown in the menu.
        since = self.mark()
        self.key("ctrl+z")
        self.wait_report("input", lambda r: r["value"] == "abc", since, "Ctrl+Z")
        since = self.mark()
        self.key("ctrl+shift+z")
        self.wait_report("input", lambda r: r["value"] == "abcabc" and r["tab"] == tab, since, "Shift+Ctrl+Z")

        # A page that handles Ctrl+Z itself keeps it: the menu's undo stays out.
        since = self.mark()
        self.key("F2")
        self.wait_report("own-undo-on", lambda r: True, since)
        self.key("ctrl+z")
        self.wait_report("own-undo", lambda r: True, since, "the page's own Ctrl+Z")
        self.key("F3")
        after = self.wait_report("field", lambda r: True, since, "the field after the page's own Ctrl+Z")
        self.assertEqual(after["value"], "abcabc")


if __name__ == "__main__":
    unittest.main()
