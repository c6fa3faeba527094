"""The page bridge: what pages may ask of native code. The service's pages
colour the title bar through --khung, every other command is refused with
its text, sub-frames get nothing, and the start page's drag strip moves and
maximises the window."""

from __future__ import annotations

import html
import json
import unittest
from typing import Optional
from urllib.parse import quote

import standin
from harness import DEFAULT_TIMEOUT, SERVICE_URL, E2ETestCase, Geometry, Image, wait_until

START_BACKGROUND = (12, 12, 12)
# The drag strip at the top of the start page is 52 px high.
DRAG_STRIP_HEIGHT = 52

REFUSED = ["plugin:window|close", "plugin:opener|open_url", "plugin:dialog|message", "plugin:updater|check",
           "plugin:deep-link|get_current", "plugin:window-state|filename", "plugin:app|version", "greet"]


def service_page(title: str, script: str, root_style: str = "", style: str = "", body: str = "") -> str:
    """A service page whose own background is transparent, so the web view's
    background colour shows through it."""
    return f"""<!doctype html>
<html lang="vi" style="{root_style}">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
  html, body {{ margin: 0; height: 100%; background: transparent; color: #e8e8e8; font-family: sans-serif; }}
  {style}
</style>
</head>
<body>{body}
<script>{standin.REPORT_JS}</script>
<script>{script}</script>
</body>
</html>
"""


# Runs in a sub-frame: every way a frame could try to reach native code.
# A request that got anywhere would be answered within milliseconds; the
# frame gives a forged relay request 1.5 s before it calls it unanswered.
FRAME_PROBE = """
(function () {
  var r = {};
  r.bridge = typeof window.__LUMIVORA_BRIDGE__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lumivoraBridge;
  r.handler = handler ? 'present' : 'absent';
  if (handler) {
    try {
      handler.postMessage(JSON.stringify({window: 'main', page: '%(service)s/workspace',
        cmd: 'plugin:window|set_background_color', args: {value: [200, 0, 0, 255]}}));
    } catch (e) { r.forged = String(e); }
  }
  try {
    parent.document.dispatchEvent(new CustomEvent('lumivora-bridge:request',
      {detail: JSON.stringify({id: 1, cmd: 'plugin:window|set_background_color', args: {value: [200, 0, 0, 255]}})}));
    r.parentDocument = 'reached';
  } catch (e) { r.parentDocument = e.name; }
  try {
    parent.__LUMIVORA_BRIDGE__.invoke('plugin:window|set_background_color', {value: [200, 0, 0, 255]});
    r.parentBridge = 'reached';
  } catch (e) { r.parentBridge = e.name; }
  document.addEventListener('lumivora-bridge:reply', function (e) { r.relay = 'answered: ' + e.detail; });
  document.dispatchEvent(new CustomEvent('lumivora-bridge:request',
    {detail: JSON.stringify({id: 1, cmd: 'plugin:window|set_background_color', args: {value: [200, 0, 0, 255]}})}));
  setTimeout(function () {
    if (!r.relay) r.relay = 'no answer';
    parent.postMessage({frame: '%(name)s', results: r}, '*');
  }, 1500);
})();
""".replace("%(service)s", SERVICE_URL)


def frame_probe(name: str) -> str:
    return FRAME_PROBE.replace("%(name)s", name)


def header_centre_row(shot: Image) -> Optional[int]:
    """The row through the middle of the header bar in a window crop: the
    window buttons are drawn centred in it, in a light colour. None until
    they are drawn."""
    right = shot.crop(Geometry(shot.width - 200, 0, 195, min(150, shot.height)))
    rows = [y for y in range(right.height) for x in range(right.width) if sum(right.pixel(x, y)) > 450]
    return (min(rows) + max(rows)) // 2 if rows else None


def header_colour(shot: Image) -> Optional[tuple[int, int, int]]:
    row = header_centre_row(shot)
    return shot.pixel(shot.width // 2, row) if row is not None else None


def close(colour: Optional[tuple[int, int, int]], expected: tuple[int, int, int], tolerance: int = 3) -> bool:
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class BridgeTest(E2ETestCase):

    def serve_workspace(self, page: str) -> None:
        self.service.override("/workspace", standin.Response.html(page), once=False)

    def start(self) -> int:
        self.launch_app()
        return self.desktop.wait_for_window(check=self.check_app)

    def wait_header(self, wid: int, colour: tuple[int, int, int], what: str) -> Image:
        return self.wait_for_screen(wid, lambda s: close(header_colour(s), colour), what)

    def wait_window_colour(self, wid: int, colour: tuple[int, int, int]) -> Image:
        # The page is transparent: below the header bar what shows through
        # is the web view's own colour (once the page has been painted).
        def both(shot: Image) -> bool:
            return close(header_colour(shot), colour) and close(shot.pixel(shot.width // 2, shot.height * 3 // 4),
                                                                colour)
        return self.wait_for_screen(wid, both, f"the header bar and the web view to turn rgb{colour}")

    def click_page(self, wid: int) -> None:
        g = self.desktop.window_geometry(wid)
        self.desktop.run(["xdotool", "mousemove", str(g.x + g.width // 2), str(g.y + g.height // 2), "click", "1"])

    # -- colour -------------------------------------------------------------
    def test_khung_colours_the_header_bar_and_the_web_view(self):
        # Spaces first; a click switches the root's class to a value written
        # with commas.
        self.serve_workspace(service_page(
            "Khung", "document.addEventListener('click', function () {"
                     "  document.documentElement.className = 'sang'; lumivoraReport('clicked');"
                     "});"
                     "window.addEventListener('load', function () { lumivoraReport('loaded'); });",
            root_style="--khung: 20 24 28", style="html.sang { --khung: 40, 44, 48 !important; }"))
        wid = self.start()
        self.wait_for_report("loaded")
        self.wait_window_colour(wid, (20, 24, 28))
        self.click_page(wid)
        self.wait_for_report("clicked")
        self.wait_window_colour(wid, (40, 44, 48))

    # -- refusals -----------------------------------------------------------
    def test_other_commands_are_refused_with_their_text_and_the_window_stays(self):
        script = """
        var b = window.__LUMIVORA_BRIDGE__, out = {};
        function ask(cmd) {
          return b.invoke(cmd, {}).then(function (v) { out[cmd] = 'resolved ' + JSON.stringify(v); },
                                          function (e) { out[cmd] = String(e); });
        }
        Promise.all(%s.map(ask)).then(function () {
          return b.invoke('plugin:window|set_background_color', {value: [40, 44, 48, 255]})
            .then(function () { out.granted = 'resolved'; }, function (e) { out.granted = String(e); });
        }).then(function () { lumivoraReport('answers', {answers: out}); });
        """ % json.dumps(REFUSED)
        self.serve_workspace(service_page("Refusals", script))
        wid = self.start()
        answers = self.wait_for_report("answers")["answers"]
        expected = {cmd: f"Command {cmd} not allowed by ACL" for cmd in REFUSED}
        expected["granted"] = "resolved"
        self.assertEqual(answers, expected)

        # The granted command, asked for last, took effect; close, asked for
        # earlier, did not.
        self.wait_header(wid, (40, 44, 48), "the header bar to take the granted colour")
        self.assertTrue(self.desktop.is_viewable(wid), "the window closed")
        self.assertTrue(self.app.running())

    def test_sub_frames_reach_no_native_command(self):
        frames = (
            # A data: frame, and a sandboxed frame with an opaque origin.
            '<iframe name="data" src="data:text/html;charset=utf-8,%s"></iframe>'
            '<iframe name="sandboxed" sandbox="allow-scripts" srcdoc="%s"></iframe>'
        )
        data_frame = quote(f"<script>{frame_probe('data')}</script>")
        srcdoc_frame = html.escape(f"<script>{frame_probe('sandboxed')}</script>", quote=True)
        script = """
        var seen = {};
        window.addEventListener('message', function (e) {
          if (!e.data || !e.data.frame) return;
          seen[e.data.frame] = e.data.results;
          if (seen.data && seen.sandboxed) lumivoraReport('frames', {frames: seen});
        });
        document.addEventListener('click', function () {
          window.__LUMIVORA_BRIDGE__.invoke('plugin:window|set_background_color', {value: [40, 44, 48, 255]})
            .then(function () { lumivoraReport('own', {ok: true}); }, function (e) { lumivoraReport('own', {ok: String(e)}); });
        });
        """
        self.serve_workspace(service_page("Frames", script, body=frames % (data_frame, srcdoc_frame)))
        wid = self.start()
        report = self.wait_for_report("frames")
        refused = {"bridge": "undefined", "handler": "absent", "parentDocument": "SecurityError",
                   "parentBridge": "SecurityError", "relay": "no answer"}
        self.assertEqual(report["frames"], {"data": refused, "sandboxed": refused})
        shot = self.wait_for_screen(wid, lambda s: header_colour(s) is not None, "the header bar to be drawn")
        self.assertTrue(close(header_colour(shot), START_BACKGROUND),
                        f"header bar {header_colour(shot)} after the frames' attempts ({shot.path})")

        # The page itself, in the same window, still has its grant.
        self.click_page(wid)
        self.assertIs(self.wait_for_report("own")["ok"], True)
        self.wait_header(wid, (40, 44, 48), "the header bar to take the page's own colour")

    def test_pop_up_has_its_own_label_and_keeps_its_bridge_after_its_opener_closed(self):
        # Both pages report their window's label once the bridge knows it; a
        # click opens the pop-up, or in the pop-up asks for a colour.
        label_report = """
        var timer = setInterval(function () {
          var label = window.__LUMIVORA_BRIDGE__.metadata.currentWindow.label;
          if (label) { clearInterval(timer); lumivoraReport('%s', {label: label}); }
        }, 50);
        """
        self.serve_workspace(service_page(
            "Opener", label_report % "opener" +
            "document.addEventListener('click', function () { window.open('/cua-so-con'); });"))
        self.service.override("/cua-so-con", standin.Response.html(service_page(
            "Popup", label_report % "popup" +
            "document.addEventListener('click', function () {"
            "  var b = window.__LUMIVORA_BRIDGE__;"
            "  b.invoke('plugin:window|set_background_color',"
            "           {label: b.metadata.currentWindow.label, value: [40, 44, 48, 255]})"
            "   .then(function () { lumivoraReport('coloured', {ok: true}); },"
            "         function (e) { lumivoraReport('coloured', {ok: String(e)}); });"
            "});")), once=False)
        main = self.start()
        self.assertEqual(self.wait_for_report("opener")["label"], "main")
        self.click_page(main)
        self.assertEqual(self.wait_for_report("popup")["label"], "lumivora-1")
        popup = wait_until(lambda: next((w for w in self.desktop.visible_windows() if w != main), None),
                           DEFAULT_TIMEOUT, "the pop-up's window", check=self.check_app)

        # The pop-up's page runs on its opener's scripts; it must still reach
        # native code once the opener is gone.
        self.desktop.close_window(main)
        self.desktop.wait_window_gone(main)
        self.click_page(popup)
        self.assertIs(self.wait_for_report("coloured")["ok"], True)
        self.wait_header(popup, (40, 44, 48), "the pop-up's header bar to take its page's colour")
        self.assertTrue(self.app.running())

    def test_a_page_naming_another_window_is_refused_and_that_window_stays(self):
        # The pop-up, placed below the first window's header bar, names the
        # first window, then its own, then none.
        self.serve_workspace(service_page("Opener", """
        document.addEventListener('click', function () {
          window.open('/cua-so-con', '', 'width=960,height=640,left=600,top=250');
        });
        lumivoraReport('opener');
        """))
        self.service.override("/cua-so-con", standin.Response.html(service_page("Popup", """
        var b = window.__LUMIVORA_BRIDGE__, answers = [];
        function ask(args) {
          return b.invoke('plugin:window|set_background_color', args)
            .then(function () { answers.push('resolved'); }, function (e) { answers.push(String(e)); });
        }
        var timer = setInterval(function () {
          var label = b.metadata.currentWindow.label;
          if (!label) return;
          clearInterval(timer);
          ask({label: 'main', value: [200, 0, 0, 255]})
            .then(function () { return ask({label: label, value: [60, 64, 68, 255]}); })
            .then(function () { return ask({value: [40, 44, 48, 255]}); })
            .then(function () { lumivoraReport('answers', {label: label, answers: answers}); });
        }, 50);
        """)), once=False)
        main = self.start()
        self.wait_for_report("opener")
        self.click_page(main)
        report = self.wait_for_report("answers")
        self.assertEqual(report["label"], "lumivora-1")
        self.assertEqual(report["answers"], ["a page may only act on its own window, not on window `main`",
                                             "resolved", "resolved"])

        # The pop-up took its colours in turn; by the time the last shows,
        # the first window would show the colour meant for it.
        popup = wait_until(lambda: next((w for w in self.desktop.visible_windows() if w != main), None),
                           DEFAULT_TIMEOUT, "the pop-up's window", check=self.check_app)
        self.wait_header(popup, (40, 44, 48), "the pop-up's header bar to take its own colour")
        g = self.desktop.window_geometry(main)
        self.assertGreater(self.desktop.window_geometry(popup).y, g.y + 150, "the pop-up covers the header bar")
        shot = self.desktop.screenshot("first-window").crop(g)
        self.assertTrue(close(header_colour(shot), START_BACKGROUND),
                        f"first window's header bar {header_colour(shot)} ({shot.path})")
        self.assertTrue(self.app.running())

    # -- drag strip -----------------------------------------------------------
    def web_view_top(self, wid: int) -> int:
        """Rows from the top of the window to its web view, on the start
        page: the header bar begins where the window's own colour does and
        is as tall again below its buttons' middle as above it."""
        def measure(shot: Image) -> Optional[int]:
            centre = header_centre_row(shot)
            x = shot.width // 2
            top = next((y for y in range(shot.height) if close(shot.pixel(x, y), START_BACKGROUND)), None)
            return None if centre is None or top is None else 2 * centre - top
        # Two shots in a row must agree: right after a move or a maximise
        # the screen may still show part of the old frame.
        measured: list[Optional[int]] = []
        self.wait_for_screen(wid, lambda shot: measured.append(measure(shot)) or (
            measured[-1] is not None and measured[-2:] == [measured[-1]] * 2), "the header bar to be drawn")
        view_top = measured[-1]
        self.assertTrue(20 <= view_top <= 140, f"implausible header bar ending at row {view_top}")
        return view_top

    def press_and_pull(self, wid: int, x: int, y: int, steps: int) -> Optional[Geometry]:
        """Holds the primary button at (x, y) on the screen and pulls the
        pointer in small steps; returns the window's new geometry as soon as
        it has moved, or None if it never did."""
        before = self.desktop.window_geometry(wid)
        self.desktop.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"])
        moved = None
        try:
            for _ in range(steps):
                self.desktop.run(["xdotool", "mousemove_relative", "--", "6", "4"])
                now = self.desktop.window_geometry(wid)
                if (now.x, now.y) != (before.x, before.y):
                    moved = now
                    break
            if moved is not None:
                # Carry it a good way further before letting go.
                self.desktop.run(["xdotool", "mousemove_relative", "--", "60", "40"])
        finally:
            self.desktop.run(["xdotool", "mouseup", "1"])
        return moved

    def maximised(self, wid: int) -> bool:
        state = self.desktop.run(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def double_click(self, x: int, y: int) -> None:
        self.desktop.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "80", "1"])

    def test_start_page_drag_strip_moves_and_maximises_the_window(self):
        # Hold the probe: the start page stays up.
        self.service.set_mode(standin.STALL)
        wid = self.start()
        self.wait_for_request("GET", "/manifest.webmanifest")
        view_top = self.web_view_top(wid)
        g = self.desktop.window_geometry(wid)

        # Below the strip the page is no handle.
        below = self.press_and_pull(wid, g.x + g.width // 2, g.y + view_top + DRAG_STRIP_HEIGHT + 30, steps=20)
        self.assertIsNone(below, "a press below the drag strip moved the window")
        g = self.desktop.window_geometry(wid)

        moved = self.press_and_pull(wid, g.x + g.width // 2, g.y + view_top + DRAG_STRIP_HEIGHT // 2, steps=40)
        self.assertIsNotNone(moved, "pulling the drag strip did not move the window")
        after = wait_until(lambda: (lambda n: n if n.x - g.x >= 60 and n.y - g.y >= 40 else None)(
            self.desktop.window_geometry(wid)), DEFAULT_TIMEOUT, "the window to follow the pointer",
            check=self.check_app)
        self.assertEqual((after.width, after.height), (g.width, g.height))

        # A double click on the strip toggles maximise, both ways.
        self.assertFalse(self.maximised(wid))
        self.double_click(after.x + after.width // 2, after.y + view_top + DRAG_STRIP_HEIGHT // 2)
        wait_until(lambda: self.maximised(wid), DEFAULT_TIMEOUT, "the window to be maximised", check=self.check_app)
        big = self.desktop.window_geometry(wid)
        self.assertGreater(big.width, after.width)
        # Maximised, the window may lose its frame: measure again.
        view_top = self.web_view_top(wid)
        self.double_click(big.x + big.width // 2, big.y + view_top + DRAG_STRIP_HEIGHT // 2)
        wait_until(lambda: not self.maximised(wid), DEFAULT_TIMEOUT, "the window to be restored",
                   check=self.check_app)


if __name__ == "__main__":
    unittest.main()
