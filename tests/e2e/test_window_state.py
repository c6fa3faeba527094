"""Window geometry remembered between runs: what the app writes to
~/.config/vn.lumivora.desktop/.window-state.json when it quits, and how the
next run puts its windows back."""

from __future__ import annotations

import json
import os
import signal
import stat
import unittest
from pathlib import Path
from typing import Optional

import standin
from harness import DEFAULT_TIMEOUT, SCREEN_SIZE, E2ETestCase, Geometry, wait_until

MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
           "fullscreen"]
# The single-instance socket in TMPDIR, which the exit event removes.
SOCKET_NAME = "vn_lumivora_desktop_si.sock"
# The inner size every window is created with (the screen's scale is 1).
CREATED_SIZE = (1320, 860)
# The workspace page also reports each resize of its window: the sign that
# the app has handled the resize, before the test moves on to the next step.
WORKSPACE_HTML = standin.page(
    standin.WORKSPACE_TITLE, "<h1>Workspace</h1>",
    "window.addEventListener('load', function () { lumivoraReport('workspace'); });"
    "window.addEventListener('resize', function () { lumivoraReport('resized'); });")


def entry(width: int, height: int, x: int, y: int, prev_x: int, prev_y: int, maximized=False,
          visible=True, decorated=True, fullscreen=False) -> dict:
    return dict(zip(MEMBERS, [width, height, x, y, prev_x, prev_y, maximized, visible, decorated,
                              fullscreen]))


class WindowStateTest(E2ETestCase):

    def setUp(self) -> None:
        super().setUp()
        self.service.override("/workspace", standin.Response.html(WORKSPACE_HTML), once=False)

    @property
    def state_file(self) -> Path:
        return self.home.config / "vn.lumivora.desktop" / ".window-state.json"

    def read_state(self) -> dict:
        text = self.state_file.read_text()
        pairs_seen: list[list[str]] = []

        def keep_order(pairs):
            pairs_seen.append([k for k, _ in pairs])
            return dict(pairs)
        table = json.loads(text, object_pairs_hook=keep_order)
        # The written form: two blanks per level, ": " and "," at line ends,
        # nothing after the last brace; Python writes exactly that.
        self.assertEqual(text, json.dumps(table, indent=2, ensure_ascii=False), "the file's written form")
        for label, state in table.items():
            self.assertEqual(list(state), MEMBERS, f"members of {label!r} in order")
        return table

    def write_state(self, table: dict) -> None:
        self.state_file.parent.mkdir(parents=True, exist_ok=True)
        self.state_file.write_text(json.dumps(table, indent=2))

    # -- driving the app -------------------------------------------------------
    def start(self) -> int:
        """Launches the app and waits for its first window to be mapped."""
        self.launch_app()
        return self.desktop.wait_for_window(check=self.check_app)

    def geometry(self, wid: int) -> Geometry:
        return self.desktop.window_geometry(wid)

    def wait_geometry(self, wid: int, expected: Geometry, what: str) -> None:
        try:
            wait_until(lambda: self.geometry(wid) == expected, DEFAULT_TIMEOUT, what,
                       check=self.check_app, interval=0.1)
        except AssertionError:
            self.assertEqual(self.geometry(wid), expected, what)

    def move_and_resize(self, wid: int, x: int, y: int, width: int, height: int) -> Geometry:
        before = self.geometry(wid)
        resizes = len(self.service.log.reports("resized"))
        self.desktop.run(["xdotool", "windowmove", str(wid), str(x), str(y)])
        self.desktop.run(["xdotool", "windowsize", str(wid), str(width), str(height)])
        target = Geometry(x, y, width, height)
        self.wait_geometry(wid, target, f"the window to be moved and resized to {target}")
        if (width, height) != (before.width, before.height):
            self.wait_for_resize(resizes)
        return target

    def wait_for_resize(self, seen_before: int, size: Optional[tuple[int, int]] = None) -> dict:
        """Waits for the page to report a resize beyond the first
        `seen_before` ones (to `size`, when given)."""
        def probe(_items):
            for report in self.service.log.reports("resized")[seen_before:]:
                if size is None or (report["innerWidth"], report["innerHeight"]) == size:
                    return report
            return None
        return self.wait_for_log(probe, f"the page to be resized{f' to {size}' if size else ''}")

    def net_wm_state(self, wid: int) -> str:
        return self.desktop.run(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout

    def is_maximized(self, wid: int) -> bool:
        state = self.net_wm_state(wid)
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def set_maximized(self, wid: int, on: bool) -> None:
        self.desktop.run(["wmctrl", "-i", "-r", f"0x{wid:x}", "-b",
                          f"{'add' if on else 'remove'},maximized_vert,maximized_horz"])

    def wait_maximized(self, wid: int) -> None:
        screen = Geometry(0, 0, *SCREEN_SIZE)
        wait_until(lambda: self.is_maximized(wid) and self.geometry(wid) == screen, DEFAULT_TIMEOUT,
                   "the window to be maximised over the whole screen", check=self.check_app, interval=0.1)

    def quit_by_closing(self, wid: int) -> None:
        """Closes the last window, which quits the app."""
        self.desktop.close_window(wid)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())

    def reference_quit(self, target: Geometry) -> dict:
        """Moves the first window of a fresh run to `target` and quits by
        closing it: what a normal quit saves for that place, from which the
        entry for any other place follows."""
        wid = self.start()
        self.wait_for_report("workspace")
        self.move_and_resize(wid, target.x, target.y, target.width, target.height)
        self.quit_by_closing(wid)
        self.service.log.clear()
        return self.read_state()["main"]

    @staticmethod
    def shifted(saved: dict, saved_at: Geometry, now: Geometry) -> dict:
        """The entry saved for a window at `saved_at`, for the same window
        at `now`: its frame and inner size change as its X window does.
        prev_x, prev_y are left out."""
        moved = {**saved, "x": saved["x"] + now.x - saved_at.x, "y": saved["y"] + now.y - saved_at.y,
                 "width": saved["width"] + now.width - saved_at.width,
                 "height": saved["height"] + now.height - saved_at.height}
        return {k: v for k, v in moved.items() if k not in ("prev_x", "prev_y")}

    def saved_main(self) -> Optional[dict]:
        """The `main` entry without prev_x, prev_y, or None while the file
        is missing or in the middle of being replaced."""
        try:
            main = json.loads(self.state_file.read_text())["main"]
        except (OSError, ValueError, KeyError):
            return None
        return {k: v for k, v in main.items() if k not in ("prev_x", "prev_y")}

    # -- tests -----------------------------------------------------------------
    def test_first_run_creates_the_file_with_one_entry(self):
        self.assertFalse(self.state_file.parent.exists())
        wid = self.start()
        report = self.wait_for_report("workspace")
        before = self.geometry(wid)
        self.quit_by_closing(wid)

        table = self.read_state()
        self.assertEqual(list(table), ["main"])
        main = table["main"]
        # The inner size is the page's area: what the window was created with.
        self.assertEqual((main["width"], main["height"]), CREATED_SIZE)
        self.assertEqual((report["innerWidth"], report["innerHeight"]), CREATED_SIZE)
        self.assertEqual({k: main[k] for k in MEMBERS[6:]},
                         {"maximized": False, "visible": True, "decorated": True, "fullscreen": False})
        # The window frame lies inside the X window, whose border GTK draws.
        self.assertTrue(before.x <= main["x"] < before.x + 20 and before.y <= main["y"] < before.y + 20,
                        f"saved position {main['x']},{main['y']} for a window at {before}")

    def test_moved_and_resized_window_reopens_the_same(self):
        wid = self.start()
        self.wait_for_report("workspace")
        target = self.move_and_resize(wid, 210, 130, 1100, 760)
        self.quit_by_closing(wid)
        saved = self.read_state()["main"]
        self.assertLess(saved["width"], 1100)
        self.assertLess(saved["height"], 760)

        self.service.log.clear()
        wid = self.start()
        self.wait_geometry(wid, target, "the window to reopen where it was left")
        report = self.wait_for_report("workspace")
        self.assertEqual((report["innerWidth"], report["innerHeight"]), (saved["width"], saved["height"]),
                         "the page gets the saved inner size")
        self.quit_by_closing(wid)
        again = self.read_state()["main"]
        self.assertEqual({k: again[k] for k in MEMBERS if k not in ("prev_x", "prev_y")},
                         {k: saved[k] for k in MEMBERS if k not in ("prev_x", "prev_y")},
                         "an untouched window saves what it was given")

    def test_window_maximised_at_quit_reopens_maximised_and_keeps_its_size(self):
        wid = self.start()
        self.wait_for_report("workspace")
        normal = self.move_and_resize(wid, 240, 110, 1150, 780)
        self.set_maximized(wid, True)
        self.wait_maximized(wid)
        self.quit_by_closing(wid)

        saved = self.read_state()["main"]
        self.assertTrue(saved["maximized"])
        self.assertLess((saved["width"], saved["height"]), (1150, 780),
                        "the saved size is the unmaximised one")

        self.service.log.clear()
        wid = self.start()
        self.wait_for_report("workspace")
        self.wait_maximized(wid)
        resizes = len(self.service.log.reports("resized"))
        self.set_maximized(wid, False)
        self.wait_geometry(wid, normal, "the window to go back to its unmaximised place and size")
        self.wait_for_resize(resizes, (saved["width"], saved["height"]))

        # Quitting maximised once more keeps the place to go back to.
        self.set_maximized(wid, True)
        self.wait_maximized(wid)
        self.quit_by_closing(wid)
        self.assertEqual(self.read_state()["main"], saved)

    def test_position_off_every_monitor_is_left_to_the_window_manager(self):
        # Saved on a monitor that is no longer connected.
        self.write_state({"main": entry(1000, 700, 5000, 3000, 5000, 3000)})
        wid = self.start()
        report = self.wait_for_report("workspace")
        self.assertEqual((report["innerWidth"], report["innerHeight"]), (1000, 700), "the size still applies")
        g = self.geometry(wid)
        self.assertTrue(0 <= g.x and g.x + g.width <= SCREEN_SIZE[0] and 0 <= g.y and g.y + g.height <= SCREEN_SIZE[1],
                        f"the window at {g} is on the screen")
        self.quit_by_closing(wid)
        saved = self.read_state()["main"]
        self.assertEqual((saved["width"], saved["height"]), (1000, 700))
        self.assertLess(saved["x"], SCREEN_SIZE[0])

    def test_unusable_file_is_ignored_and_rewritten_on_exit(self):
        placed = entry(1000, 700, 300, 200, 300, 200)
        cases = {
            "fullscreen missing": {k: v for k, v in placed.items() if k != "fullscreen"},
            "width -1": {**placed, "width": -1},
        }
        for what, bad in cases.items():
            with self.subTest(what):
                self.write_state({"lumivora-1": placed, "main": bad})
                wid = self.start()
                self.wait_for_report("workspace")
                self.assertNotEqual((self.geometry(wid).x, self.geometry(wid).y), (295, 195),
                                    "the window opens where the unusable file says")
                self.quit_by_closing(wid)
                table = self.read_state()
                self.assertEqual(list(table), ["main"], "the whole file was ignored")
                self.assertEqual((table["main"]["width"], table["main"]["height"]), CREATED_SIZE)
                self.service.log.clear()

    def test_each_window_takes_the_geometry_saved_under_its_label(self):
        first = entry(1000, 700, 100, 120, 100, 120)
        second = entry(1100, 720, 380, 200, 380, 200)
        earlier = entry(960, 640, 0, 0, 0, 0, maximized=True)
        self.write_state({"main": first, "lumivora-1": second, "lumivora-9": earlier})
        main = self.start()
        self.wait_for_report("workspace")

        # The second window of the run, from the menu's "new window" shortcut.
        self.activate(main)
        self.key("ctrl+n")
        other = wait_until(lambda: next(iter(set(self.desktop.visible_windows()) - {main}), None),
                           DEFAULT_TIMEOUT, "a second window", check=self.check_app, interval=0.1)
        # Both windows carry the same decorations, so their X windows differ
        # exactly as the saved geometry does.
        def offsets():
            a, b = self.geometry(main), self.geometry(other)
            return (b.x - a.x, b.y - a.y, b.width - a.width, b.height - a.height)
        expected = (second["x"] - first["x"], second["y"] - first["y"],
                    second["width"] - first["width"], second["height"] - first["height"])
        try:
            wait_until(lambda: offsets() == expected, DEFAULT_TIMEOUT, "the second window's saved geometry",
                       check=self.check_app, interval=0.1)
        except AssertionError:
            self.assertEqual(offsets(), expected)

        # Quitting from the menu with both windows open saves each of them.
        placed = self.geometry(other)
        moved = self.move_and_resize(other, placed.x + 150, placed.y + 90, placed.width, placed.height)
        self.activate(main)
        self.key("ctrl+q")
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())

        table = self.read_state()
        self.assertEqual(sorted(table), ["lumivora-1", "lumivora-9", "main"], "entries are never removed")
        self.assertEqual(table["main"], first)
        self.assertEqual(table["lumivora-9"], earlier)
        self.assertEqual(table["lumivora-1"],
                         {**second, "x": second["x"] + moved.x - placed.x, "y": second["y"] + moved.y - placed.y},
                         "the move is saved; prev_x, prev_y hold the place before it")

    def test_signals_that_end_a_session_quit_and_save_as_a_normal_quit(self):
        at = Geometry(200, 120, 1100, 760)
        reference = self.reference_quit(at)
        socket = self.home.tmp / SOCKET_NAME
        for step, sig in enumerate((signal.SIGTERM, signal.SIGHUP, signal.SIGINT), start=1):
            with self.subTest(sig.name):
                self.service.log.clear()
                wid = self.start()
                self.wait_for_report("workspace")
                wait_until(socket.exists, DEFAULT_TIMEOUT, "the single-instance socket", check=self.check_app)
                now = self.move_and_resize(wid, at.x + 40 * step, at.y + 30 * step, at.width - 20 * step,
                                           at.height - 10 * step)
                os.kill(self.app.pid, sig)
                self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())
                self.assertFalse(socket.exists(), "the exit event ran: the socket is gone")
                saved = self.read_state()["main"]
                self.assertEqual({k: v for k, v in saved.items() if k not in ("prev_x", "prev_y")},
                                 self.shifted(reference, at, now))

    def test_changes_are_saved_soon_so_a_kill_or_the_loss_of_the_display_keeps_them(self):
        at = Geometry(200, 120, 1100, 760)
        reference = self.reference_quit(at)

        # Killed outright: nothing runs at the end, the file is the one saved
        # shortly after the last change.
        wid = self.start()
        self.wait_for_report("workspace")
        moved = self.move_and_resize(wid, 330, 170, 1000, 700)
        expected = self.shifted(reference, at, moved)
        wait_until(lambda: self.saved_main() == expected, DEFAULT_TIMEOUT,
                   "the new geometry to be saved while the app runs", check=self.check_app, interval=0.1)
        os.kill(self.app.pid, signal.SIGKILL)
        self.assertEqual(self.app.wait_exit(), -signal.SIGKILL)
        self.assertEqual(self.saved_main(), expected)

        # The next run opens there; then its display goes away, which GTK
        # answers by ending the process at once.
        self.service.log.clear()
        wid = self.start()
        self.wait_geometry(wid, moved, "the window to reopen where the killed run left it")
        self.wait_for_report("workspace")
        moved = self.move_and_resize(wid, 150, 90, 1150, 800)
        expected = self.shifted(reference, at, moved)
        wait_until(lambda: self.saved_main() == expected, DEFAULT_TIMEOUT,
                   "the new geometry to be saved while the app runs", check=self.check_app, interval=0.1)
        self.desktop.xvfb.stop()
        self.assertNotEqual(self.app.wait_exit(), 0, "the app ends without its display")
        self.assertEqual(self.saved_main(), expected)

    def test_fifo_at_the_state_path_neither_blocks_the_start_nor_the_save(self):
        self.state_file.parent.mkdir(parents=True)
        os.mkfifo(self.state_file, 0o600)
        wid = self.start()
        self.wait_for_report("workspace")
        self.quit_by_closing(wid)
        self.assertTrue(stat.S_ISREG(self.state_file.lstat().st_mode), "the save replaced the FIFO with a file")
        table = self.read_state()
        self.assertEqual(list(table), ["main"])
        self.assertEqual((table["main"]["width"], table["main"]["height"]), CREATED_SIZE)

    # -- keys ----------------------------------------------------------------
    def activate(self, wid: int) -> None:
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(wid)])

        def active() -> bool:
            cp = self.desktop.run(["xdotool", "getactivewindow"], check=False)
            return cp.returncode == 0 and cp.stdout.strip() == str(wid)
        wait_until(active, DEFAULT_TIMEOUT, f"window 0x{wid:x} to be active", check=self.check_app)

    def key(self, *keys: str) -> None:
        self.desktop.run(["xdotool", "key", "--clearmodifiers", *keys])

if __name__ == "__main__":
    unittest.main()
