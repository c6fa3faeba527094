"""Starting the app: the start page, the offline panel, the desktop markers
that service pages rely on, and how the process ends."""

from __future__ import annotations

import unittest

import standin
from harness import also_on_wayland, SERVICE_URL, USER_AGENT, MAIN_WINDOW_TITLE, E2ETestCase, Image

MANIFEST = "/manifest.webmanifest"
WORKSPACE_URL = SERVICE_URL + "/workspace"
WINDOW_BACKGROUND = "#0c0c0c"
RETRY_BUTTON = "#c8e0bf"
# The retry button is at least 150 px wide, so a few thousand of its pixels
# show even with its label drawn over it.
RETRY_BUTTON_MIN_PIXELS = 3000
# Half-way between the button's colour and the dark page behind it.
RETRY_BUTTON_EDGE_TOLERANCE = 90


def retry_button_shown(shot: Image) -> bool:
    return shot.count(RETRY_BUTTON) >= RETRY_BUTTON_MIN_PIXELS


class StartupTest(E2ETestCase):

    def probes(self) -> list[standin.Request]:
        return [r for r in self.service.log.snapshot() if r.method == "GET" and r.path == MANIFEST]

    @also_on_wayland
    def test_start_page_reaches_workspace(self):
        self.launch_app()
        manifest = self.wait_for_request("GET", MANIFEST)
        workspace = self.wait_for_request("GET", "/workspace", after=manifest)
        for req in (manifest, workspace):
            self.assertEqual(req.header("User-Agent"), USER_AGENT, f"User-Agent of {req.target}")
        self.assertEqual(workspace.target, "/workspace")
        self.wait_for_report("workspace", where=lambda r: r["href"] == WORKSPACE_URL)

        wid = self.desktop.wait_for_window(check=self.check_app)
        self.assertTrue(self.desktop.is_viewable(wid))
        # The page has its own title; the window keeps the app's.
        self.assertEqual(self.desktop.window_name(wid), MAIN_WINDOW_TITLE)
        self.assertEqual(len(self.desktop.visible_windows()), 1, "exactly one window")

    def test_offline_panel_then_retry_until_service_is_up(self):
        # Hold the first probe unanswered so the page can be seen mid-probe.
        self.service.set_mode(standin.STALL)
        self.launch_app()
        first = self.wait_for_request("GET", MANIFEST)
        wid = self.desktop.wait_for_window(check=self.check_app)
        probing = self.wait_for_screen(
            wid, lambda s: s.count(WINDOW_BACKGROUND) > s.width * s.height // 2,
            "the start page to paint its dark background")
        self.assertLess(probing.count(RETRY_BUTTON), RETRY_BUTTON_MIN_PIXELS // 10,
                        f"retry button visible while still probing ({probing.path})")

        self.service.set_mode(standin.DOWN)
        offline = self.wait_for_screen(wid, retry_button_shown, "the offline panel's retry button")
        # At least 150 px by design; counting pixels nearer the button's colour
        # than the background's, the rounded ends may lose a pixel or two.
        self.assertGreaterEqual(offline.widest_run(RETRY_BUTTON, tolerance=RETRY_BUTTON_EDGE_TOLERANCE),
                                146, f"retry button too narrow in {offline.path}")

        # The page retries on its own about five seconds after a failed probe.
        self.wait_for_log(lambda items: len([r for r in items if r.method == "GET" and r.path == MANIFEST]) >= 2,
                          "a second probe")
        second = self.probes()[1]
        self.assertEqual(first.outcome, "reset")
        gap = second.t - first.t_done
        self.assertGreaterEqual(gap, 4.0, "retried too soon after the failed probe")
        self.assertLessEqual(gap, 8.0, "retried too late after the failed probe")

        self.service.set_mode(standin.UP)
        self.wait_for_report("workspace", where=lambda r: r["href"] == WORKSPACE_URL)

    @also_on_wayland
    def test_root_of_service_is_replaced_by_workspace(self):
        self.service.override("/workspace", standin.Response.html(standin.page(
            standin.WORKSPACE_TITLE, "", "location.href = '/?x=1';")))
        self.launch_app()
        root = self.wait_for_log(
            lambda items: next((r for r in items if r.method == "GET" and r.target == "/?x=1"), None),
            "GET /?x=1")
        again = self.wait_for_request("GET", "/workspace", after=root)
        self.assertEqual(again.target, "/workspace", "the query is dropped")
        final = self.wait_for_report("workspace")
        self.assertEqual(final["href"], WORKSPACE_URL)

        reports = [r.report["kind"] for r in self.service.log.snapshot() if r.report is not None]
        self.assertNotIn("root-rendered", reports[:reports.index("workspace")],
                         "the service's root page ran its own script")

    @also_on_wayland
    def test_service_pages_see_desktop_markers(self):
        self.launch_app()
        report = self.wait_for_report("workspace")
        seen = {k: report.get(k) for k in ("href", "shell", "os", "lumivoraUrl", "userAgent")}
        self.assertEqual(seen, {"href": WORKSPACE_URL, "shell": "desktop", "os": "linux",
                                "lumivoraUrl": SERVICE_URL, "userAgent": USER_AGENT})

    def test_closing_the_window_exits_with_status_0(self):
        self.launch_app()
        wid = self.desktop.wait_for_window(check=self.check_app)
        self.wait_for_report("workspace")
        self.desktop.close_window(wid)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())

    @also_on_wayland
    def test_unusable_data_folder_fails_setup_with_status_101(self):
        # The app's web data folder would live under XDG_DATA_HOME; a file in
        # its place makes creating that folder fail.
        self.home.data.parent.mkdir(parents=True)
        self.home.data.write_text("not a folder\n")
        app = self.launch_app()
        self.assertEqual(app.wait_exit(), 101, app.stderr())
        self.assertIn("Failed to setup app: error encountered during setup hook: ", app.stderr())


if __name__ == "__main__":
    unittest.main()
