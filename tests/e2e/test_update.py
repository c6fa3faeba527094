"""Updates, end to end: the start-up check and the manual one (menu item
"Kiểm tra bản cập nhật…"), the dialogs, an accepted update installed into
the application's folder, and the restart from there.

The app under test is a copy of the built binary in <tmp>/apps/Lumivora
(an application folder as users install it, with the updater module beside
it). The end-to-end build trusts the test key in keys/ (scripts/test.sh
configures LUMIVORA_UPDATE_PUBKEY with keys/update-test.pub), and the tests
sign with its secret half. The update service is update_service.py
on the update endpoint's port, over HTTPS with a test authority that the app
is pointed at through SSL_CERT_FILE. Dialog texts are read through the
accessibility bus (a11y.py).
"""

from __future__ import annotations

import base64
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Optional

from harness import also_on_wayland, APP_PATH, APP_VERSION, DEFAULT_TIMEOUT, SERVICE_URL, App, E2ETestCase, wait_until
from update_service import Reply, UpdateService

UPDATE_PORT = int(os.environ.get("LUMIVORA_E2E_UPDATE_PORT", "38472"))
MANIFEST_PATH = "/downloads/latest.json"
# A version newer than the running one, whatever that is.
_major, _minor = APP_VERSION.split(".")[:2]
NEWER_VERSION = f"{_major}.{int(_minor) + 1}.0"
PACKAGE_PATH = f"/downloads/Lumivora-{NEWER_VERSION}.tar.gz"
A11Y = Path(__file__).resolve().with_name("a11y.py")
# The key pair the end-to-end build's updates are signed with.
TEST_KEY = Path(__file__).resolve().with_name("keys") / "update-test.key"

CHECK_ITEM = "Kiểm tra bản cập nhật…"
CONFIRM_TITLE = "Có bản Lumivora mới"
CONFIRM_FIRST_LINE = f"Đã có Lumivora {NEWER_VERSION} (bạn đang dùng {APP_VERSION})."
CONFIRM_MESSAGE = (CONFIRM_FIRST_LINE + "\n\nCập nhật chỉ mất vài giây, app sẽ tự mở lại. "
                   "Bài học và tài khoản của bạn giữ nguyên.")
CHECK_FAILED = "Chưa kiểm tra được bản cập nhật. Kiểm tra kết nối mạng rồi thử lại giúp mình."
UP_TO_DATE = f"Bạn đang dùng bản mới nhất ({APP_VERSION})."
FAILED_TITLE = "Chưa cập nhật được"
FAILED_MESSAGE = "Tải bản mới không thành công. Bạn có thể tải bản cài mới tại " + SERVICE_URL + "/ung-dung"
ACCEPT = "Cập nhật ngay"
DECLINE = "Để sau"
DIALOG_ROLES = ("alert", "dialog")
UPDATER_MODULE = "liblumivora-updater.so"

# What the new version's executable does: tell the stand-in service it ran,
# from where and with which arguments.
RESTARTED_SCRIPT = """#!/bin/sh
exec /usr/bin/python3 - "$0" "$@" <<'PY'
import json, sys, urllib.request
body = json.dumps({"kind": "restarted", "exe": sys.argv[1], "args": sys.argv[2:]}).encode()
request = urllib.request.Request("%s/__report", data=body, headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=20).read()
PY
""" % SERVICE_URL


def minisign(*args: str) -> None:
    subprocess.run(["minisign", *args], check=True, capture_output=True, stdin=subprocess.DEVNULL)


def bundle_package(files: dict[str, tuple[bytes, int]]) -> bytes:
    """A gzip-compressed tar of the folder Lumivora/ holding `files`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        top = tarfile.TarInfo("Lumivora")
        top.type, top.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(top)
        for name, (data, mode) in files.items():
            info = tarfile.TarInfo("Lumivora/" + name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class UpdateTest(E2ETestCase):

    def setUp(self) -> None:
        super().setUp()
        self.updates = UpdateService(UPDATE_PORT, self.tmp / "certs")
        self.updates.start()
        self.addCleanup(self.updates.stop)
        self.keys = self.tmp / "keys"
        self.keys.mkdir()
        self.private_tmp = self.tmp / "tmpdir"
        self.private_tmp.mkdir()
        self.apps_dir = self.tmp / "apps"
        self.install = self.apps_dir / "Lumivora"
        self._install_app_copy()

    # -- fixtures ---------------------------------------------------------
    def _make_key(self, name: str) -> Path:
        secret, public = self.keys / f"{name}.key", self.keys / f"{name}.pub"
        for old in (secret, public):
            old.unlink(missing_ok=True)
        minisign("-G", "-W", "-p", str(public), "-s", str(secret))
        return secret

    def _install_app_copy(self) -> None:
        """The built binary in an application folder."""
        self.install.mkdir(parents=True)
        shutil.copy2(APP_PATH, self.install / "lumivora")
        # The updater module lies beside the executable in the build tree;
        # a build under umask 002 makes it group-writable, which the app
        # refuses to load.
        shutil.copy2(Path(APP_PATH).with_name(UPDATER_MODULE), self.install / UPDATER_MODULE)
        os.chmod(self.install / UPDATER_MODULE, 0o755)

    def sign(self, package: Path, comment: str, key: Optional[Path] = None) -> str:
        signature = package.with_suffix(".minisig")
        minisign("-S", "-s", str(key or TEST_KEY), "-m", str(package), "-x", str(signature), "-t", comment)
        return base64.b64encode(signature.read_bytes()).decode()

    def offer(self, version: str = NEWER_VERSION, key: Optional[Path] = None, manifest_first: Optional[Reply] = None) -> bytes:
        """Publishes a signed package of the restart-reporting bundle and a
        manifest offering it; with `manifest_first`, the first manifest
        request gets that reply instead."""
        data = bundle_package({"lumivora": (RESTARTED_SCRIPT.encode(), 0o755),
                               "share/notes.txt": (b"the new version\n", 0o644)})
        package = self.tmp / "package.tar.gz"
        package.write_bytes(data)
        signature = self.sign(package, f"timestamp:1700000000\tfile:Lumivora-{version}.tar.gz\tversion:{version}", key)
        self.updates.put(PACKAGE_PATH, data)
        manifest = json.dumps({
            "version": version, "notes": "Bản mới", "pub_date": "2024-05-01T08:30:00+07:00",
            "platforms": {"linux-x86_64-folder": {"url": self.updates.base_url + PACKAGE_PATH,
                                                  "signature": signature}},
        }).encode()
        answered = []

        def manifest_route(_req):
            answered.append(1)
            if manifest_first is not None and len(answered) == 1:
                return manifest_first
            return Reply(200, manifest, "application/json")
        self.updates.route(MANIFEST_PATH, manifest_route)
        return data

    def launch_installed(self, args: tuple[str, ...] = ()) -> App:
        env = self.app_env()
        env["SSL_CERT_FILE"] = str(self.updates.ca_file)
        # The single-instance socket lives in TMPDIR: a private one keeps
        # this app from handing over to an app of another test.
        env["TMPDIR"] = str(self.private_tmp)
        name = "app" if not self.apps else f"app{len(self.apps) + 1}"
        app = App(name, [str(self.install / "lumivora"), *args], env, self.logs, cwd=self.home.root)
        self.apps.append(app)
        self.app = app
        return app

    # -- the accessibility bus -----------------------------------------------
    def a11y(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["/usr/bin/python3", str(A11Y), *args], env=self.app_env(),
                              capture_output=True, text=True, timeout=60)

    def dialogs(self) -> list[dict]:
        cp = self.a11y("windows")
        if cp.returncode != 0:
            return []
        try:
            windows = json.loads(cp.stdout)
        except ValueError:
            return []
        return [w for w in windows if w["role"] in DIALOG_ROLES and w["showing"]]

    def wait_for_dialog(self, title: str, text: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        try:
            dialog = wait_until(
                lambda: next((d for d in self.dialogs() if d["name"] == title and text in d["texts"]), None),
                timeout, f"a dialog {title!r} saying {text!r}", check=self.check_app, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; the app's windows: {self.a11y('windows').stdout}") from None
        # What the screen shows: the dialog is mapped, on top of the app.
        self.assertTrue(self.desktop.visible_windows(title), f"no visible window titled {title!r}")
        self.desktop.screenshot(f"dialog-{title}")
        return dialog

    def press(self, title: str, button: str) -> None:
        wait_until(lambda: self.a11y("press", title, button).returncode == 0, DEFAULT_TIMEOUT,
                   f"to press {button!r} in {title!r}", check=self.check_app, interval=0.2)
        wait_until(lambda: not any(d["name"] == title for d in self.dialogs()), DEFAULT_TIMEOUT,
                   f"the dialog {title!r} to close", check=self.check_app, interval=0.2)

    def choose_check_for_updates(self) -> None:
        self.desktop.wait_for_window(check=self.check_app)
        wait_until(lambda: self.a11y("activate", CHECK_ITEM).returncode == 0, DEFAULT_TIMEOUT,
                   f"the menu item {CHECK_ITEM!r}", check=self.check_app, interval=0.2)

    def manifest_requests(self) -> list:
        return [r for r in self.updates.requests() if r.path == MANIFEST_PATH]

    def wait_for_manifest_request(self, count: int = 1):
        return self.updates.wait_for(
            lambda items: len([r for r in items if r.path == MANIFEST_PATH and r.outcome != "pending"]) >= count,
            DEFAULT_TIMEOUT, f"{count} finished manifest request(s)", check=self.check_app)

    def assert_no_dialog_for(self, seconds: float) -> None:
        """No dialog appears in the next `seconds` (a flow that fails shows
        its dialog at once; this only watches for one)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.check_app()
            self.assertEqual(self.dialogs(), [], "a dialog appeared")
            time.sleep(0.2)

    def assert_bundle_untouched(self) -> None:
        self.assertEqual(sorted(p.name for p in self.apps_dir.iterdir()), ["Lumivora"])
        self.assertEqual(sorted(p.name for p in self.install.iterdir()), sorted([UPDATER_MODULE, "lumivora"]))

    # -- the tests -------------------------------------------------------
    def accept_offer_and_see_it_fail(self) -> None:
        """Starts the installed copy, accepts the offered update and closes
        the failure dialog that follows the package's download."""
        self.launch_installed()
        self.wait_for_dialog(CONFIRM_TITLE, CONFIRM_MESSAGE)
        self.press(CONFIRM_TITLE, ACCEPT)
        self.updates.wait_for_request(PACKAGE_PATH, DEFAULT_TIMEOUT, check=self.check_app)
        self.wait_for_dialog(FAILED_TITLE, FAILED_MESSAGE)
        self.press(FAILED_TITLE, "OK")

    @also_on_wayland
    def test_startup_check_installs_accepted_update_and_restarts(self):
        self.offer()
        args = ("--mot", "hai ba", "")
        app = self.launch_installed(args)
        request = self.updates.wait_for_request(MANIFEST_PATH, DEFAULT_TIMEOUT, check=self.check_app)
        self.assertEqual(request.header("Accept"), "application/json")
        self.assertTrue((request.header("User-Agent") or "").startswith("lumivora-updater/"))

        dialog = self.wait_for_dialog(CONFIRM_TITLE, CONFIRM_MESSAGE)
        self.assertEqual(dialog["buttons"], [ACCEPT, DECLINE])
        self.assertTrue([p for p in self.private_tmp.iterdir() if p.is_socket()], "no single-instance socket")
        self.press(CONFIRM_TITLE, ACCEPT)

        download = self.updates.wait_for_request(PACKAGE_PATH, DEFAULT_TIMEOUT, check=self.check_app)
        self.assertEqual(download.header("Accept"), "application/octet-stream")
        self.assertEqual(app.wait_exit(), 0, app.stderr())
        report = self.service.log.wait_for_report("restarted", DEFAULT_TIMEOUT)
        self.assertEqual(report["exe"], str(self.install / "lumivora"))
        self.assertEqual(report["args"], list(args))
        self.assertEqual(sorted(p.name for p in self.apps_dir.iterdir()), ["Lumivora"],
                         "both temporary folders removed")
        self.assertEqual(sorted(p.relative_to(self.install).as_posix() for p in self.install.rglob("*")),
                         ["lumivora", "share", "share/notes.txt"])
        # The exit event reached the services before the restart.
        self.assertTrue((self.home.config / "vn.lumivora.desktop" / ".window-state.json").is_file(),
                        "window state not saved")
        self.assertEqual([p.name for p in self.private_tmp.iterdir() if p.is_socket()], [],
                         "single-instance socket left behind")

    @also_on_wayland
    def test_manual_check_shows_offer_and_later_downloads_nothing(self):
        # The start-up check finds nothing; the manual one finds the newer version.
        self.offer(manifest_first=Reply(204))
        self.launch_installed()
        self.wait_for_manifest_request(1)
        self.choose_check_for_updates()
        dialog = self.wait_for_dialog(CONFIRM_TITLE, CONFIRM_MESSAGE)
        self.assertEqual(dialog["texts"][-1].split("\n")[0], CONFIRM_FIRST_LINE)
        self.press(CONFIRM_TITLE, DECLINE)

        # Asked again, the same version is offered again; by then the
        # declined flow would long have fetched its package.
        self.choose_check_for_updates()
        self.wait_for_dialog(CONFIRM_TITLE, CONFIRM_MESSAGE)
        self.press(CONFIRM_TITLE, DECLINE)
        self.assertEqual([r for r in self.updates.requests() if r.path == PACKAGE_PATH], [],
                         "a declined update downloaded its package")
        self.assertTrue(self.app.running())
        self.assert_bundle_untouched()

    @also_on_wayland
    def test_manual_check_with_service_down_says_so(self):
        self.updates.down = True
        self.launch_installed()
        self.wait_for_manifest_request(1)
        self.choose_check_for_updates()
        self.wait_for_dialog("Lumivora", CHECK_FAILED)
        self.assertEqual(len(self.manifest_requests()), 2)
        self.assertEqual(len(self.dialogs()), 1, "the start-up check stayed silent")
        self.press("Lumivora", "OK")
        self.assertTrue(self.app.running())

    @also_on_wayland
    def test_startup_check_with_service_down_shows_nothing(self):
        self.updates.down = True
        self.launch_installed()
        first = self.wait_for_manifest_request(1)
        self.assertTrue(first)
        self.assert_no_dialog_for(3.0)
        self.assertTrue(self.app.running())
        self.assert_bundle_untouched()

    @also_on_wayland
    def test_missing_updater_module_fails_the_manual_check_and_the_startup_one_silently(self):
        (self.install / UPDATER_MODULE).unlink()
        self.offer()
        self.launch_installed()
        self.desktop.wait_for_window(check=self.check_app)
        # The start-up check is due 4 seconds after the start: it ends
        # without a word.
        self.assert_no_dialog_for(5.0)
        self.choose_check_for_updates()
        self.wait_for_dialog("Lumivora", CHECK_FAILED)
        self.press("Lumivora", "OK")
        self.assertEqual(self.manifest_requests(), [], "a check went out without the updater")
        self.assertTrue(self.app.running())
        self.assertEqual(sorted(p.name for p in self.install.iterdir()), ["lumivora"])

    def _assert_check_fails_without_loading(self) -> None:
        """The manual check fails as without an updater, and asks nothing."""
        self.offer()
        self.launch_installed()
        self.choose_check_for_updates()
        self.wait_for_dialog("Lumivora", CHECK_FAILED)
        self.press("Lumivora", "OK")
        self.assertEqual(self.manifest_requests(), [], "a check went out through a module that is not the app's")
        self.assertTrue(self.app.running())

    def test_a_module_beside_the_application_folder_is_never_loaded(self):
        # Where an install under the folder that holds the application
        # folder would put one: nothing of this application's.
        (self.install / UPDATER_MODULE).unlink()
        lib = self.apps_dir / "lib" / "lumivora"
        lib.mkdir(parents=True)
        shutil.copy2(Path(APP_PATH).with_name(UPDATER_MODULE), lib / UPDATER_MODULE)
        os.chmod(lib / UPDATER_MODULE, 0o755)
        self._assert_check_fails_without_loading()

    def test_a_module_its_group_may_write_is_refused(self):
        os.chmod(self.install / UPDATER_MODULE, 0o775)
        self._assert_check_fails_without_loading()

    @also_on_wayland
    def test_manual_check_when_up_to_date(self):
        self.offer(version=APP_VERSION)
        self.launch_installed()
        self.wait_for_manifest_request(1)
        self.choose_check_for_updates()
        self.wait_for_dialog("Lumivora", UP_TO_DATE)
        self.press("Lumivora", "OK")

    def test_update_redirected_to_plain_http_is_reported_and_not_installed(self):
        data = self.offer()
        # The same good package over plain http, on a server that notes
        # every request it gets.
        asked: list[str] = []

        class Plain(BaseHTTPRequestHandler):
            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                asked.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        plain = ThreadingHTTPServer(("127.0.0.1", 0), Plain)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        self.addCleanup(plain.server_close)
        self.addCleanup(plain.shutdown)
        location = f"http://127.0.0.1:{plain.server_address[1]}{PACKAGE_PATH}"
        self.updates.route(PACKAGE_PATH, lambda _req: Reply(302, b"", "text/plain", {"Location": location}))

        self.accept_offer_and_see_it_fail()
        self.assertEqual(asked, [], "the package was fetched over plain http")
        self.assertTrue(self.app.running())
        self.assert_bundle_untouched()

    @also_on_wayland
    def test_update_signed_with_another_key_is_reported_and_not_installed(self):
        self.offer(key=self._make_key("stranger"))
        self.accept_offer_and_see_it_fail()
        self.assertTrue(self.app.running())
        self.assert_bundle_untouched()


if __name__ == "__main__":
    unittest.main()
