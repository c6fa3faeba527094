"""Sign-in links and the single running copy: a launch through a sign-in
link opens the service's finishing page, a later launch hands its link (or
just itself) to the running copy and ends with status 0, the window `main`
ends in front of any other, a socket left by a killed copy is taken over, and
another user's socket is neither written to nor taken."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import tempfile
import shutil
import unittest
from pathlib import Path

import harness
import standin
from harness import also_on_wayland, SERVICE_URL, E2ETestCase, wait_until

SOCKET_NAME = "vn_lumivora_desktop_si.sock"
FINISH_PATH = "/dang-nhap-app/nhan"
MANIFEST = "/manifest.webmanifest"
WINDOW_BACKGROUND = "#0c0c0c"
NOBODY = 65534

# The finishing page in a colour of its own, reporting the label of the
# window it is in once the bridge knows it.
FINISH_COLOUR = "#2050a0"
LABELLED_FINISH_HTML = standin.page(
    "Lumivora — Đăng nhập",
    "<h1>Đăng nhập</h1><style>html, body { background: #2050A0 !important; }</style>",
    """
function reportWithLabel() {
  var bridge = window.__LUMIVORA_BRIDGE__;
  var label = bridge && bridge.metadata.currentWindow.label;
  if (typeof label !== 'string') { setTimeout(reportWithLabel, 50); return; }
  lumivoraReport('sign-in-finish', { label: label });
}
window.addEventListener('load', reportWithLabel);
""")

# A stranger's listener: counts the bytes of every connection it gets.
STRANGER_LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        n += len(b)
    c.close()
    print(f"connection {n}", flush=True)
"""


def sign_in_link(token: str) -> str:
    return f"lumivora://dang-nhap?ve={token}"


class DeepLinkTest(E2ETestCase):

    def socket_path(self) -> Path:
        return self.home.tmp / SOCKET_NAME

    def launch_copy(self, name: str, args=(), env=None) -> harness.App:
        """Another launch of the program next to self.app, same HOME and TMPDIR."""
        full_env = self.app_env()
        if env:
            full_env.update(env)
        copy = harness.App(name, [harness.APP_PATH, *args], full_env, self.logs, cwd=self.home.root)
        self.addCleanup(copy.stop)
        return copy

    def requests_after(self, t: float, path: str) -> list[standin.Request]:
        return [r for r in self.service.log.snapshot() if r.t > t and r.method == "GET" and r.path == path]

    def wait_for_finish_page(self, token: str) -> dict:
        href = f"{SERVICE_URL}{FINISH_PATH}?ve={token}"
        return self.wait_for_report("sign-in-finish", where=lambda r: r["href"] == href)

    def start_first_copy(self) -> int:
        self.launch_app()
        wid = self.desktop.wait_for_window(check=self.check_app)
        self.wait_for_report("workspace")
        wait_until(self.socket_path().exists, harness.DEFAULT_TIMEOUT, "the single-instance socket",
                   check=self.check_app)
        return wid

    def assert_handed_over(self, copy: harness.App) -> None:
        self.assertEqual(copy.wait_exit(), 0, copy.stderr())
        self.assertTrue(self.app.running(), "the first copy ended too")

    # -- launch through a link ---------------------------------------------
    @also_on_wayland
    def test_launch_with_sign_in_link_opens_finish_page(self):
        token = "Tok-123_" + "x" * 100
        # Only the second link is a sign-in link.
        self.launch_app(["lumivora://khac?ve=one", sign_in_link(token)])
        report = self.wait_for_finish_page(token)
        self.assertEqual(report["shell"], "desktop")
        self.desktop.wait_for_window(check=self.check_app)

        gets = [r for r in self.service.log.snapshot() if r.method == "GET"]
        self.assertEqual(gets[0].target, f"{FINISH_PATH}?ve={token}", "the first page the app asked for")
        self.assertEqual([r for r in gets if r.path in (MANIFEST, "/workspace")], [],
                         "the start page never loads")

    @also_on_wayland
    def test_launch_with_invalid_token_opens_start_page(self):
        self.launch_app([sign_in_link("a.b")])
        self.wait_for_report("workspace")
        self.assertEqual(self.requests_after(0, FINISH_PATH), [])

    # -- a later launch ------------------------------------------------------
    @also_on_wayland
    def test_second_launch_with_link_navigates_first_copy(self):
        wid = self.start_first_copy()
        launched = self.service.log.snapshot()[-1].t
        second = self.launch_copy("second", [sign_in_link("second-Copy")])
        self.assert_handed_over(second)

        report = self.wait_for_finish_page("second-Copy")
        self.assertEqual(report["shell"], "desktop")
        self.assertEqual(self.desktop.visible_windows(), [wid], "the first copy's one window")
        self.assertEqual(self.requests_after(launched, MANIFEST), [],
                         "the second copy opened no start page of its own")

    def test_second_plain_launch_restores_and_focuses_first_window(self):
        wid = self.start_first_copy()
        self.desktop.run(["xdotool", "windowminimize", str(wid)])
        wait_until(lambda: not self.desktop.is_viewable(wid), harness.DEFAULT_TIMEOUT,
                   "the window to be minimised")
        launched = self.service.log.snapshot()[-1].t

        second = self.launch_copy("second")
        self.assert_handed_over(second)
        wait_until(lambda: self.desktop.is_viewable(wid), harness.DEFAULT_TIMEOUT,
                   "the first copy's window to be restored", check=self.check_app)
        wait_until(lambda: self.active_window() == wid, harness.DEFAULT_TIMEOUT,
                   "the first copy's window to have focus", check=self.check_app)
        self.wait_for_screen(wid, lambda s: s.count(WINDOW_BACKGROUND) > s.width * s.height // 2,
                             "the restored window to show the workspace page")
        self.assertEqual(self.desktop.visible_windows(), [wid])
        self.assertEqual(self.requests_after(launched, "/workspace"), [], "nothing was navigated")

    def test_second_plain_launch_focuses_first_window_behind_another(self):
        wid = self.start_first_copy()
        other = harness.Process("xmessage", ["xmessage", "-name", "Other", "-title", "Other", "in front"],
                                self.desktop.env(), self.logs)
        self.addCleanup(other.stop)
        other_wid = self.desktop.wait_for_window("Other")
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(other_wid)])
        wait_until(lambda: self.active_window() == other_wid, harness.DEFAULT_TIMEOUT,
                   "the other window to have focus")

        second = self.launch_copy("second")
        self.assert_handed_over(second)
        wait_until(lambda: self.active_window() == wid, harness.DEFAULT_TIMEOUT,
                   "the first copy's window to have focus", check=self.check_app)

    def test_sign_in_link_from_later_launch_brings_main_in_front_of_another_window(self):
        self.service.override(FINISH_PATH, standin.Response.html(LABELLED_FINISH_HTML), once=False)
        main = self.start_first_copy()
        self.activate(main)
        self.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+n"])
        other = wait_until(lambda: next(iter(set(self.desktop.visible_windows()) - {main}), None),
                           harness.DEFAULT_TIMEOUT, "the second window to be mapped", check=self.check_app)
        wait_until(lambda: len(self.service.log.reports("workspace")) >= 2, harness.DEFAULT_TIMEOUT,
                   "the second window's page", check=self.check_app)

        # `main` behind the focused window, then minimised as well, then behind it again.
        for round_, minimised in enumerate((False, True, False)):
            with self.subTest(round=round_, minimised=minimised):
                if minimised:
                    self.desktop.run(["xdotool", "windowminimize", str(main)])
                    wait_until(lambda: not self.desktop.is_viewable(main), harness.DEFAULT_TIMEOUT,
                               "main to be minimised")
                self.activate(other)
                token = f"round-{round_}"
                copy = self.launch_copy(f"later-{round_}", [sign_in_link(token)])
                self.assert_handed_over(copy)

                report = self.wait_for_finish_page(token)
                self.assertEqual(report["label"], "main", "the window the finishing page loaded in")
                wait_until(lambda: self.active_window() == main, harness.DEFAULT_TIMEOUT,
                           "main to be the active window", check=self.check_app)
                self.assertTrue(self.desktop.is_viewable(main))
                self.wait_for_screen(main, lambda s: s.count(FINISH_COLOUR, 8) > s.width * s.height // 2,
                                     "main to show the finishing page")
                # Still so once the page is drawn: nothing handed focus back.
                self.assertEqual(self.active_window(), main, "main lost focus again")
        self.assertEqual([r["label"] for r in self.service.log.reports("sign-in-finish")], ["main"] * 3)
        self.assertEqual(sorted(self.desktop.visible_windows()), sorted([main, other]))

    def activate(self, wid: int) -> None:
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(wid)])
        wait_until(lambda: self.active_window() == wid, harness.DEFAULT_TIMEOUT, f"window 0x{wid:x} to be active",
                   check=self.check_app)

    def active_window(self) -> int | None:
        cp = self.desktop.run(["xdotool", "getactivewindow"], check=False)
        return int(cp.stdout) if cp.returncode == 0 and cp.stdout.strip() else None

    def test_connection_held_open_does_not_hold_up_a_later_launch(self):
        self.start_first_copy()
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.connect(str(self.socket_path()))
        held.sendall(b"/half a message")

        # Served while the stalled connection is still held on this side.
        later = self.launch_copy("later", [sign_in_link("not-held-up")])
        self.assert_handed_over(later)
        self.wait_for_finish_page("not-held-up")
        held.settimeout(harness.DEFAULT_TIMEOUT)
        self.assertEqual(held.recv(1), b"", "the app hung up on the stalled connection")

    @also_on_wayland
    def test_socket_left_by_killed_copy_does_not_stop_next_copy(self):
        wid = self.start_first_copy()
        os.killpg(self.app.pid, signal.SIGKILL)
        self.app.popen.wait(harness.DEFAULT_TIMEOUT)
        self.desktop.wait_window_gone(wid)
        self.assertTrue(self.socket_path().is_socket(), "a killed copy leaves its socket behind")

        restarted = self.service.log.snapshot()[-1].t
        self.launch_app([sign_in_link("after-crash")])
        self.wait_for_finish_page("after-crash")
        self.desktop.wait_for_window(check=self.check_app)
        self.assertTrue(any(r.t > restarted for r in self.service.log.snapshot()))

        # The new copy listens on the name: a further launch hands over to it.
        third = self.launch_copy("third", [sign_in_link("third")])
        self.assert_handed_over(third)
        self.wait_for_finish_page("third")

    def test_clean_exit_removes_the_socket(self):
        wid = self.start_first_copy()
        self.desktop.close_window(wid)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr())
        self.assertFalse(self.socket_path().exists(), "the socket file outlived the app")

    # -- the desktop's way in ------------------------------------------------
    def install(self) -> Path:
        """Installs the build the app comes from into a private root, as a
        package would, and returns that root."""
        build = Path(harness.APP_PATH).resolve().parents[1]
        self.assertTrue((build / "CMakeCache.txt").exists(), f"{build} is not the app's build folder")
        root = self.tmp / "root"
        cp = subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"],
                            env={"PATH": harness.SYSTEM_PATH, "DESTDIR": str(root)},
                            capture_output=True, text=True, timeout=120)
        self.assertEqual(cp.returncode, 0, cp.stdout + cp.stderr)
        return root

    @also_on_wayland
    def test_installed_desktop_entry_lets_xdg_open_start_and_reach_the_app(self):
        root = self.install()
        usr = root / "usr"
        entry = usr / "share/applications/vn.lumivora.desktop.desktop"
        for path in [usr / "bin/lumivora", entry] + [
                usr / f"share/icons/hicolor/{size}/apps/vn.lumivora.desktop.png"
                for size in ("32x32", "128x128", "256x256")]:
            self.assertTrue(path.is_file(), f"{path.relative_to(root)} is installed")
        validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        # What the package manager's trigger does after installing an entry.
        subprocess.run(["update-desktop-database", str(usr / "share/applications")], check=True)

        env = {**self.app_env(), "PATH": f"{usr / 'bin'}:{harness.SYSTEM_PATH}",
               "XDG_DATA_DIRS": f"{usr / 'share'}:/usr/share"}
        opened = harness.Process("xdg-open-1", ["xdg-open", sign_in_link("xdg-first")], env, self.logs,
                                 cwd=self.home.root)
        self.addCleanup(opened.stop)
        self.wait_for_finish_page("xdg-first")
        wid = self.desktop.wait_for_window()
        wait_until(self.socket_path().exists, harness.DEFAULT_TIMEOUT, "the single-instance socket")

        again = harness.Process("xdg-open-2", ["xdg-open", sign_in_link("xdg-second")], env, self.logs,
                                cwd=self.home.root)
        self.addCleanup(again.stop)
        self.assertEqual(again.wait_exit(), 0, again.stderr())
        self.wait_for_finish_page("xdg-second")
        self.assertEqual(self.desktop.visible_windows(), [wid])

    # -- another user's socket -----------------------------------------------
    def start_stranger(self, folder: Path) -> harness.Process:
        """`nobody` listening at the app's socket path in a world-writable folder."""
        stranger = harness.Process(
            "stranger", ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                         "/usr/bin/python3", "-c", STRANGER_LISTENER, str(folder / SOCKET_NAME)],
            {"PATH": harness.SYSTEM_PATH}, self.logs)
        self.addCleanup(stranger.stop)
        wait_until(lambda: "listening" in stranger.stdout(), harness.DEFAULT_TIMEOUT,
                   "the other user's listener", check=lambda: self._check_running(stranger))
        self.assertEqual((folder / SOCKET_NAME).stat().st_uid, NOBODY)
        return stranger

    @staticmethod
    def _check_running(proc: harness.Process) -> None:
        if not proc.running():
            raise AssertionError(f"{proc.name} exited with {proc.returncode}: {proc.stderr()}")

    def shared_tmp(self) -> Path:
        """A folder like /tmp: every user may create files in it."""
        folder = Path(tempfile.mkdtemp(prefix="lumivora-e2e-shared-"))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o1777)
        return folder

    def run_beside_stranger(self, pass_off_as_own: bool) -> tuple[harness.Process, dict]:
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        folder = self.shared_tmp()
        stranger = self.start_stranger(folder)
        if pass_off_as_own:
            os.chown(folder / SOCKET_NAME, os.geteuid(), os.getegid())
        env = {"TMPDIR": str(folder)}

        self.launch_app([sign_in_link("secret-token")], env=env)
        self.wait_for_finish_page("secret-token")
        self.desktop.wait_for_window(check=self.check_app)
        return stranger, env

    @also_on_wayland
    def test_socket_of_another_user_is_not_connected_to(self):
        stranger, env = self.run_beside_stranger(pass_off_as_own=False)
        theirs = Path(env["TMPDIR"]) / SOCKET_NAME
        # The name stays its owner's, so the app runs without a listener and
        # a later launch of its user runs as a copy of its own.
        later = self.launch_copy("later", env=env)
        wait_until(lambda: len(self.desktop.visible_windows()) == 2, harness.DEFAULT_TIMEOUT,
                   "the later launch's own window", check=lambda: self._check_running(later))
        self.assertTrue(self.app.running())
        self.assertEqual(theirs.stat().st_uid, NOBODY, "the other user's socket was replaced")
        self.assertNotIn("connection", stranger.stdout())

    @also_on_wayland
    def test_socket_passed_off_as_own_by_another_user_gets_no_bytes(self):
        stranger, env = self.run_beside_stranger(pass_off_as_own=True)
        # It runs as the first copy: a later launch of its user reaches it.
        later = self.launch_copy("later", env=env)
        self.assert_handed_over(later)
        # The app connected, saw whose listener it was, and wrote nothing.
        wait_until(lambda: "connection" in stranger.stdout(), harness.DEFAULT_TIMEOUT,
                   "the other user's listener to see the connection end")
        self.assertEqual(stranger.stdout().split("\n")[1:], ["connection 0", ""])

if __name__ == "__main__":
    unittest.main()
