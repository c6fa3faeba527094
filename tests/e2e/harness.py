"""Fixtures for driving the real Lumivora app end to end.

Each test gets its own X server (Xvfb) with openbox managing it, its own
session bus, a throw-away HOME, and the stand-in service on the address the
app was built against. Nothing here sleeps for a fixed time: every wait polls
for a condition and fails with a message that says what never happened.

With LUMIVORA_E2E_DISPLAY=wayland (run.py --wayland) the desktop is a
headless Weston compositor instead and the app runs on GTK's Wayland
backend. Windows are then found through the accessibility bus; a test that
needs an X11 tool (xdotool, wmctrl, xwininfo, xprop) or a window's position
is skipped at that step, with the tool named in the reason.
"""

from __future__ import annotations

import dataclasses
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Callable, Iterable, Optional, TypeVar

import standin

# Set by run.py (--app); the environment variable lets a test module be run
# directly with `python3 -m unittest` too.
APP_PATH: Optional[str] = os.environ.get("LUMIVORA_APP")
# Where screenshots and logs of failed tests are kept (run.py --artifacts).
ARTIFACTS_DIR: Optional[str] = os.environ.get("LUMIVORA_E2E_ARTIFACTS")
# Keep every test's temporary folder, passed or failed (run.py --keep).
KEEP_TEMP: bool = os.environ.get("LUMIVORA_E2E_KEEP") == "1"
# "x11" (Xvfb + openbox) or "wayland" (headless Weston); run.py --wayland.
DISPLAY_SERVER: str = os.environ.get("LUMIVORA_E2E_DISPLAY", "x11")
WAYLAND = DISPLAY_SERVER == "wayland"

SERVICE_URL = f"http://{standin.DEFAULT_HOST}:{standin.DEFAULT_PORT}"


def _project_version() -> str:
    """The version the app is built as, from the one place it is written."""
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*lumivora\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


APP_VERSION = _project_version()
USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              f"(KHTML, like Gecko) Version/18.0 Safari/605.1.15 LumivoraDesktop/{APP_VERSION}")
MAIN_WINDOW_TITLE = "Lumivora"

SCREEN_SIZE = (1600, 1000)
# Generous: these bound how long we wait for something that should happen,
# they are not performance targets.
DEFAULT_TIMEOUT = 30.0
POLL = 0.05
# A benchmark or a hand-run stand-in may hold the service port for a while;
# wait for it rather than fail at once.
PORT_WAIT = 60.0

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Absolute paths: /usr/local/bin may carry a look-alike `convert`.
CONVERT = "/usr/bin/convert"
IMPORT = "/usr/bin/import"
REQUIRED_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xset", "dbus-daemon",
                  IMPORT, CONVERT)
WAYLAND_TOOLS = ("weston", "weston-screenshooter", "dbus-daemon", CONVERT)
# Tools that only speak to an X server: under Wayland a step that runs one
# skips the rest of its test.
X11_TOOLS = ("xdotool", "wmctrl", "xwininfo", "xprop", "xmessage", "xset", IMPORT)
A11Y = Path(__file__).resolve().with_name("a11y.py")
# The interpreter with the accessibility bindings (not a venv's python3).
SYSTEM_PYTHON = "/usr/bin/python3"

T = TypeVar("T")


def also_on_wayland(test: Callable) -> Callable:
    """Marks a test that needs no X11 tool and no window position: the build
    runs it under Weston too (run.py --list). Unmarked tests run there only
    by hand, and skip at their first X11 step."""
    test.lumivora_on_wayland = True
    return test


def runs_on_wayland(test: Callable) -> bool:
    return getattr(test, "lumivora_on_wayland", False)


def keyboard_layout(layout: str) -> Callable[[Callable], Callable]:
    """Marks a test whose X server has the keyboard layout `layout` (an XKB
    symbols name such as "de") from the start, instead of "us"."""
    def mark(test: Callable) -> Callable:
        test.lumivora_keyboard_layout = layout
        return test
    return mark


def missing_tools() -> list[str]:
    tools = WAYLAND_TOOLS if WAYLAND else REQUIRED_TOOLS
    return [t for t in tools if shutil.which(t, path=SYSTEM_PATH) is None]


def wait_until(fn: Callable[[], T], timeout: float, what: str,
               check: Optional[Callable[[], None]] = None, interval: float = POLL) -> T:
    """Poll fn() until it returns something truthy; return that.

    `check` runs between polls and may raise to give up early (for instance
    when the process being waited on has died).
    """
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if check is not None:
            check()
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def _tail(path: Path, lines: int = 60) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return "(no output file)"
    rows = text.splitlines()
    if not rows:
        return "(empty)"
    cut = rows[-lines:]
    prefix = [f"... ({len(rows) - lines} earlier lines)"] if len(rows) > lines else []
    return "\n".join(prefix + cut)


_live: set["Process"] = set()


def stop_all() -> None:
    """Ends every process the harness started and has not stopped yet. For
    run.py's signal handlers: a runner killed on a timeout must not leave an
    X server or an app behind (they live in their own sessions, so nothing
    else would reach them)."""
    for proc in list(_live):
        proc.stop(grace=1.0)


class Process:
    """A child in its own process group, so cleanup reaches its helpers too
    (WebKit's web and network processes, bus-activated services)."""

    def __init__(self, name: str, args: list[str], env: dict, log_dir: Path,
                 cwd: Optional[Path] = None, stdout=None, pass_fds: Iterable[int] = ()) -> None:
        if WAYLAND and args and args[0] in X11_TOOLS:
            raise WaylandDesktop.x11_only(f"`{args[0]}`")
        self.name = name
        self.args = args
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        out = stdout if stdout is not None else open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        try:
            self.popen = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=err, start_new_session=True,
                                          pass_fds=tuple(pass_fds))
        finally:
            if stdout is None:
                out.close()
            err.close()
        self.pid = self.popen.pid
        _live.add(self)

    @property
    def returncode(self) -> Optional[int]:
        return self.popen.poll()

    def running(self) -> bool:
        return self.popen.poll() is None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"{self.name} still running {timeout:g}s later; its stderr ends with:\n"
                f"{_tail(self.stderr_path)}") from None

    def _signal_group(self, sig: int) -> bool:
        try:
            os.killpg(self.pid, sig)
            return True
        except (ProcessLookupError, PermissionError):
            return False

    def stop(self, grace: float = 3.0) -> None:
        """Ends the process and everything left in its group."""
        if self.running():
            self._signal_group(signal.SIGTERM)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Children may outlive the leader (and ignore SIGTERM); reap the group.
        self._signal_group(signal.SIGKILL)
        try:
            self.popen.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        _live.discard(self)


@dataclasses.dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int


class Image:
    """An RGB screenshot with the few pixel queries the tests need."""

    def __init__(self, width: int, height: int, rgb: bytes, path: Optional[Path] = None) -> None:
        self.width = width
        self.height = height
        self.rgb = rgb
        self.path = path

    @classmethod
    def from_ppm(cls, data: bytes, path: Optional[Path] = None) -> "Image":
        # P6 header: magic, width, height, maxval, each separated by whitespace
        # (ImageMagick writes no comments), then one whitespace byte.
        fields: list[bytes] = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        pos += 1
        if fields[0] != b"P6" or int(fields[3]) != 255:
            raise ValueError(f"unexpected PPM header {fields!r}")
        width, height = int(fields[1]), int(fields[2])
        rgb = data[pos:pos + width * height * 3]
        if len(rgb) != width * height * 3:
            raise ValueError("truncated PPM")
        return cls(width, height, rgb, path)

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def crop(self, g: Geometry) -> "Image":
        x0, y0 = max(0, g.x), max(0, g.y)
        x1, y1 = min(self.width, g.x + g.width), min(self.height, g.y + g.height)
        if x1 <= x0 or y1 <= y0:
            return Image(0, 0, b"", self.path)
        rows = [self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3] for y in range(y0, y1)]
        return Image(x1 - x0, y1 - y0, b"".join(rows), self.path)

    def _mask(self, colour: str | tuple[int, int, int], tolerance: int) -> bytes:
        """One byte per pixel, 1 where every channel is within tolerance."""
        rgb = parse_colour(colour)
        n = self.width * self.height
        if n == 0:
            return b""
        acc = -1
        for ch in range(3):
            lo, hi = rgb[ch] - tolerance, rgb[ch] + tolerance
            table = bytes(1 if lo <= v <= hi else 0 for v in range(256))
            plane = self.rgb[ch::3].translate(table)
            acc &= int.from_bytes(plane, "big")
        return acc.to_bytes(n, "big")

    def count(self, colour: str | tuple[int, int, int], tolerance: int = 4) -> int:
        mask = self._mask(colour, tolerance)
        return mask.count(1)

    def widest_run(self, colour: str | tuple[int, int, int], tolerance: int = 4) -> int:
        """Longest horizontal stretch of that colour in any row."""
        mask = self._mask(colour, tolerance)
        w = self.width
        best = 0
        for y in range(self.height):
            row = mask[y * w:(y + 1) * w]
            if 1 not in row:
                continue
            best = max(best, max(len(run) for run in row.split(b"\0")))
        return best

    def bbox(self, colour: str | tuple[int, int, int], tolerance: int = 4) -> Optional[Geometry]:
        """Bounding box of the pixels of that colour, or None."""
        mask = self._mask(colour, tolerance)
        w = self.width
        xs0, xs1, ys = w, -1, []
        for y in range(self.height):
            row = mask[y * w:(y + 1) * w]
            first = row.find(1)
            if first < 0:
                continue
            ys.append(y)
            xs0 = min(xs0, first)
            xs1 = max(xs1, row.rfind(1))
        if not ys:
            return None
        return Geometry(xs0, ys[0], xs1 - xs0 + 1, ys[-1] - ys[0] + 1)


def parse_colour(colour: str | tuple[int, int, int]) -> tuple[int, int, int]:
    if isinstance(colour, tuple):
        return colour
    c = colour.lstrip("#")
    return int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16)


class Desktop:
    """A private X display with openbox as its window manager."""

    def __init__(self, workdir: Path, layout: Optional[str] = None) -> None:
        self.workdir = workdir
        workdir.mkdir(parents=True, exist_ok=True)
        self.layout = layout
        self.display: Optional[str] = None
        self.xvfb: Optional[Process] = None
        self.wm: Optional[Process] = None
        self._shots = 0

    def env(self) -> dict:
        return {"PATH": SYSTEM_PATH, "DISPLAY": self.display, "HOME": str(self.workdir),
                "LANG": "C.UTF-8"}

    def app_env(self) -> dict:
        """What an app needs in its environment to show its windows here."""
        return {"DISPLAY": self.display, "GDK_BACKEND": "x11"}

    def running(self) -> bool:
        return self.xvfb is not None and self.xvfb.running()

    def start(self, timeout: float = DEFAULT_TIMEOUT) -> "Desktop":
        # -displayfd lets the server pick a free display number and tells us
        # once it accepts connections, so there is no guessing and no race.
        rfd, wfd = os.pipe()
        try:
            w, h = SCREEN_SIZE
            layout_args = ["-xkbdir", str(self._xkb_dir(self.layout))] if self.layout else []
            self.xvfb = Process("xvfb", ["Xvfb", "-displayfd", str(wfd), "-screen", "0",
                                         f"{w}x{h}x24", "-nolisten", "tcp", "-noreset", *layout_args],
                                {"PATH": SYSTEM_PATH}, self.workdir, pass_fds=(wfd,))
            os.close(wfd)
            wfd = -1
            number = self._read_line(rfd, timeout, "Xvfb to report its display number",
                                     self.xvfb)
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = f":{number}"
        self.wm = Process("openbox", ["openbox", "--sm-disable"], self.env(), self.workdir)
        wait_until(lambda: self.run(["wmctrl", "-m"], check=False).returncode == 0, timeout,
                   "openbox to manage the display", check=self._check_alive)
        return self

    def _xkb_dir(self, layout: str) -> Path:
        """The system's XKB data with rules whose every choice is `layout`.
        Xvfb compiles its keymap from these when it starts; it has no option
        for a layout, and here it ignores keymaps sent once it runs
        (setxkbmap, xkbcomp and xmodmap all leave the "us" map in place)."""
        system = Path("/usr/share/X11/xkb")
        if not (system / "symbols" / layout).is_file():
            raise AssertionError(f"no XKB layout {layout!r} in {system}/symbols (package xkb-data)")
        root = self.workdir / "xkb"
        (root / "rules").mkdir(parents=True, exist_ok=True)
        for part in ("keycodes", "types", "compat", "geometry", "symbols"):
            link = root / part
            if not link.exists():
                link.symlink_to(system / part)
        components = {"keycodes": "evdev+aliases(qwerty)", "geometry": "pc(pc105)",
                      "symbols": f"pc+{layout}+inet(evdev)", "types": "complete", "compat": "complete"}
        (root / "rules" / "evdev").write_text(
            "".join(f"! model = {part}\n  * = {value}\n" for part, value in components.items()),
            encoding="utf-8")
        return root

    @staticmethod
    def _read_line(fd: int, timeout: float, what: str, proc: Process) -> str:
        buf = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
            ready, _, _ = select.select([fd], [], [], min(left, 0.25))
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    raise AssertionError(f"{proc.name} exited before {what}:\n{_tail(proc.stderr_path)}")
                buf += chunk
        return buf.split(b"\n", 1)[0].decode().strip()

    def _check_alive(self) -> None:
        for p in (self.xvfb, self.wm):
            if p is not None and not p.running():
                raise AssertionError(f"{p.name} exited with status {p.returncode}:\n"
                                     f"{_tail(p.stderr_path)}")

    def stop(self) -> None:
        for p in (self.wm, self.xvfb):
            if p is not None:
                p.stop()

    # -- X queries -------------------------------------------------------
    def run(self, args: list[str], check: bool = True, timeout: float = 20.0,
            text: bool = True) -> subprocess.CompletedProcess:
        cp = subprocess.run(args, env=self.env(), capture_output=True, text=text, timeout=timeout)
        if check and cp.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed with status {cp.returncode}: "
                                 f"{cp.stderr.strip() if text else cp.stderr!r}")
        return cp

    def visible_windows(self, name: str = MAIN_WINDOW_TITLE) -> list[int]:
        """Ids of mapped windows whose title is exactly `name`."""
        cp = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"],
                      check=False)
        return [int(x) for x in cp.stdout.split()]

    def wait_for_window(self, name: str = MAIN_WINDOW_TITLE, timeout: float = DEFAULT_TIMEOUT,
                        check: Optional[Callable[[], None]] = None) -> int:
        ids = wait_until(lambda: self.visible_windows(name), timeout,
                         f"a visible window titled {name!r}", check=check, interval=0.1)
        return ids[0]

    def wait_window_gone(self, wid: int, timeout: float = DEFAULT_TIMEOUT) -> None:
        wait_until(lambda: not self.is_viewable(wid), timeout, f"window 0x{wid:x} to go away")

    def window_name(self, wid: int) -> str:
        return self.run(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")

    def _xwininfo(self, wid: int) -> Optional[str]:
        cp = self.run(["xwininfo", "-id", str(wid)], check=False)
        return cp.stdout if cp.returncode == 0 else None

    def is_viewable(self, wid: int) -> bool:
        info = self._xwininfo(wid)
        return info is not None and "Map State: IsViewable" in info

    def window_geometry(self, wid: int) -> Geometry:
        """Position on screen and inner size of the window itself (without
        anything the window manager draws around it)."""
        info = self._xwininfo(wid)
        if info is None:
            raise AssertionError(f"window 0x{wid:x} does not exist")

        def field(label: str) -> int:
            m = re.search(rf"^\s*{re.escape(label)}:\s*(-?\d+)", info, re.M)
            if not m:
                raise AssertionError(f"xwininfo gave no {label!r}:\n{info}")
            return int(m.group(1))
        return Geometry(field("Absolute upper-left X"), field("Absolute upper-left Y"),
                        field("Width"), field("Height"))

    def close_window(self, wid: int) -> None:
        """Asks the window to close the way a click on its close button
        would: a _NET_CLOSE_WINDOW request handled by the window manager."""
        self.run(["wmctrl", "-i", "-c", f"0x{wid:x}"])

    def screenshot(self, name: Optional[str] = None) -> Image:
        self._shots += 1
        path = self.workdir / f"{self._shots:03d}-{name or 'screen'}.png"
        self.run([IMPORT, "-window", "root", f"png:{path}"])
        cp = self.run([CONVERT, str(path), "-depth", "8", "ppm:-"], text=False)
        return Image.from_ppm(cp.stdout, path)


class WaylandDesktop:
    """A headless Weston compositor (pixman renderer, so screenshots work)
    with its own runtime folder. The app connects through the socket's full
    path, so its own XDG_RUNTIME_DIR stays the one of its HOME.

    Windows are the app's top-level frames on the accessibility bus; their
    ids are stable for as long as the app runs. A step that needs an X11
    tool, or a window's position (Wayland clients cannot learn it), raises
    unittest.SkipTest saying so."""

    SOCKET = "wayland-lumivora"

    def __init__(self, workdir: Path) -> None:
        self.workdir = workdir
        workdir.mkdir(parents=True, exist_ok=True)
        self.runtime = workdir / "runtime"
        self.socket = self.runtime / self.SOCKET
        self.display: Optional[str] = None  # no X display here
        self.weston: Optional[Process] = None
        self.bus_env: dict = {}
        self._shots = 0

    def env(self) -> dict:
        return {"PATH": SYSTEM_PATH, "WAYLAND_DISPLAY": str(self.socket), "HOME": str(self.workdir),
                "XDG_RUNTIME_DIR": str(self.runtime), "LANG": "C.UTF-8", "GDK_BACKEND": "wayland",
                **self.bus_env}

    def app_env(self) -> dict:
        return {"WAYLAND_DISPLAY": str(self.socket), "GDK_BACKEND": "wayland"}

    def running(self) -> bool:
        return self.weston is not None and self.weston.running()

    def start(self, timeout: float = DEFAULT_TIMEOUT) -> "WaylandDesktop":
        self.runtime.mkdir(mode=0o700)
        os.chmod(self.runtime, 0o700)
        w, h = SCREEN_SIZE
        # --debug lets weston-screenshooter read the screen back.
        self.weston = Process("weston", ["weston", "--backend=headless-backend.so", "--use-pixman",
                                         f"--width={w}", f"--height={h}", f"--socket={self.SOCKET}",
                                         "--idle-time=0", "--debug"],
                              {"PATH": SYSTEM_PATH, "XDG_RUNTIME_DIR": str(self.runtime),
                               "HOME": str(self.workdir)}, self.workdir)
        wait_until(self._accepts, timeout, "weston to accept connections", check=self._check_alive)
        return self

    def _accepts(self) -> bool:
        import socket
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(str(self.socket))
                return True
            except OSError:
                return False

    def _check_alive(self) -> None:
        if self.weston is not None and not self.weston.running():
            raise AssertionError(f"weston exited with status {self.weston.returncode}:\n"
                                 f"{_tail(self.weston.stderr_path)}")

    def stop(self) -> None:
        if self.weston is not None:
            self.weston.stop()

    @staticmethod
    def x11_only(what: str) -> "unittest.SkipTest":
        return unittest.SkipTest(f"under Wayland: {what} needs X11 (no such tool for a Wayland compositor)")

    def run(self, args: list[str], check: bool = True, timeout: float = 20.0,
            text: bool = True) -> subprocess.CompletedProcess:
        if args and args[0] in X11_TOOLS:
            raise self.x11_only(f"`{' '.join(args[:2])}`")
        cp = subprocess.run(args, env=self.env(), capture_output=True, text=text, timeout=timeout)
        if check and cp.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed with status {cp.returncode}: "
                                 f"{cp.stderr.strip() if text else cp.stderr!r}")
        return cp

    # -- windows, through the accessibility bus ---------------------------
    def frames(self) -> list[dict]:
        if not self.bus_env:
            return []
        cp = subprocess.run([SYSTEM_PYTHON, str(A11Y), "frames"], env=self.env(), capture_output=True,
                            text=True, timeout=60)
        if cp.returncode != 0:
            return []
        import json
        try:
            return json.loads(cp.stdout)
        except ValueError:
            return []

    @staticmethod
    def _title(frame: dict) -> str:
        # On X11 GDK names an untitled window after the application
        # ("Lumivora"); its accessible name stays empty, so an untitled frame
        # of the app counts as titled so, as xdotool would see it.
        if not frame["name"] and frame["app"] == "lumivora":
            return MAIN_WINDOW_TITLE
        return frame["name"]

    def visible_windows(self, name: str = MAIN_WINDOW_TITLE) -> list[int]:
        return [f["id"] for f in self.frames() if self._title(f) == name and f["showing"]]

    def wait_for_window(self, name: str = MAIN_WINDOW_TITLE, timeout: float = DEFAULT_TIMEOUT,
                        check: Optional[Callable[[], None]] = None) -> int:
        ids = wait_until(lambda: self.visible_windows(name), timeout,
                         f"a showing window titled {name!r} on the accessibility bus", check=check,
                         interval=0.2)
        return ids[0]

    def wait_window_gone(self, wid: int, timeout: float = DEFAULT_TIMEOUT) -> None:
        wait_until(lambda: not self.is_viewable(wid), timeout, f"window {wid} to go away", interval=0.2)

    def window_name(self, wid: int) -> str:
        for f in self.frames():
            if f["id"] == wid:
                return self._title(f)
        raise AssertionError(f"window {wid} does not exist")

    def is_viewable(self, wid: int) -> bool:
        return any(f["id"] == wid and f["showing"] for f in self.frames())

    def window_geometry(self, wid: int) -> Geometry:
        raise self.x11_only("a window's position on screen")

    def close_window(self, wid: int) -> None:
        raise self.x11_only("closing a window the way its close button does (wmctrl)")

    def screenshot(self, name: Optional[str] = None) -> Image:
        self._shots += 1
        path = self.workdir / f"{self._shots:03d}-{name or 'screen'}.png"
        # The client names its file by the time; a fresh folder tells which.
        out = Path(tempfile.mkdtemp(dir=self.workdir))
        try:
            cp = subprocess.run(["weston-screenshooter"], env=self.env(), cwd=out, capture_output=True,
                                text=True, timeout=20)
            shots = list(out.glob("*.png"))
            if cp.returncode != 0 or not shots:
                raise AssertionError(f"weston-screenshooter failed with status {cp.returncode}: "
                                     f"{cp.stderr.strip()}")
            shutil.move(shots[0], path)
        finally:
            shutil.rmtree(out, ignore_errors=True)
        cp = subprocess.run([CONVERT, str(path), "-depth", "8", "ppm:-"], capture_output=True, timeout=20)
        if cp.returncode != 0:
            raise AssertionError(f"convert failed: {cp.stderr!r}")
        return Image.from_ppm(cp.stdout, path)


def new_desktop(workdir: Path, layout: Optional[str] = None):
    if WAYLAND:
        if layout:
            raise unittest.SkipTest(f"the keyboard layout {layout!r} is set up on Xvfb only")
        return WaylandDesktop(workdir)
    return Desktop(workdir, layout)


class SessionBus:
    """A private D-Bus session bus, so nothing the app (or GTK, or WebKit)
    asks of the session bus reaches the developer's own desktop, and no bus
    gets auto-launched behind our back and left running."""

    def __init__(self, env: dict, socket_dir: Path, log_dir: Path) -> None:
        self.env = env
        self.socket_path = socket_dir / "bus"
        self.log_dir = log_dir
        self.address: Optional[str] = None
        self.proc: Optional[Process] = None

    def start(self, timeout: float = DEFAULT_TIMEOUT) -> "SessionBus":
        rfd, wfd = os.pipe()
        try:
            self.proc = Process("dbus", ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                         f"--address=unix:path={self.socket_path}", "--nofork",
                                         "--nopidfile", f"--print-address={wfd}"],
                                self.env, self.log_dir, pass_fds=(wfd,))
            os.close(wfd)
            wfd = -1
            self.address = Desktop._read_line(rfd, timeout, "the session bus address", self.proc)
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        return self

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.stop()


class Home:
    """A fresh account: an empty HOME with the XDG folders pointing inside it.

    Only HOME and the runtime folder exist up front; the rest is left for
    the app to create, as on a first start.
    """

    def __init__(self, root: Path) -> None:
        self.root = root
        self.config = root / ".config"
        self.data = root / ".local" / "share"
        self.cache = root / ".cache"
        self.runtime = root / ".run"
        root.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        os.chmod(self.runtime, 0o700)
        # The app's single-instance socket lives in TMPDIR: a private one per
        # test keeps copies of other tests (and of other trees) apart.
        self.tmp = root / ".tmp"
        self.tmp.mkdir(mode=0o700)

    def env(self) -> dict:
        return {"HOME": str(self.root), "XDG_CONFIG_HOME": str(self.config),
                "XDG_DATA_HOME": str(self.data), "XDG_CACHE_HOME": str(self.cache),
                "XDG_RUNTIME_DIR": str(self.runtime), "TMPDIR": str(self.tmp)}


# The sanitizer build's options (set by ctest for the e2e cases there), for
# the app and every copy of it; each process writes its reports to a file of
# its own in the test's log folder, and a test with a report fails.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
SANITIZER_LOG = "sanitizer"


def sanitizer_env(log_dir: Path) -> dict:
    env = {}
    for name in SANITIZER_OPTIONS:
        value = os.environ.get(name)
        if value is not None:
            env[name] = f"{value}:log_path={log_dir / SANITIZER_LOG}"
    return env


class App(Process):
    def check_alive(self) -> None:
        """Raises if the app has exited: used inside waits so a crash fails
        the test at once with the app's own last words."""
        code = self.returncode
        if code is not None:
            raise AssertionError(f"the app exited with status {code}; its stderr ends with:\n"
                                 f"{_tail(self.stderr_path)}")


class E2ETestCase(unittest.TestCase):
    """Base for end-to-end tests: a desktop, a bus, a HOME and the stand-in
    service, all private to the test and all torn down after it."""

    maxDiff = None

    def setUp(self) -> None:
        if not APP_PATH:
            self.fail("no app to test: run through run.py --app PATH (or set LUMIVORA_APP)")
        if not os.access(APP_PATH, os.X_OK):
            self.fail(f"the app {APP_PATH} does not exist or is not executable")
        self.tmp = Path(tempfile.mkdtemp(prefix="lumivora-e2e-"))
        self.addCleanup(self._remove_tmp)
        self.logs = self.tmp / "logs"
        self.logs.mkdir()

        self.service = standin.StandinService()
        self.service.start(wait_for_port=PORT_WAIT)
        self.addCleanup(self.service.stop)

        layout = getattr(getattr(self, self._testMethodName), "lumivora_keyboard_layout", None)
        self.desktop = new_desktop(self.tmp / "desktop", layout)
        self.addCleanup(self.desktop.stop)
        self.desktop.start()

        self.home = Home(self.tmp / "home")
        self.bus = SessionBus({"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", **self.home.env()},
                              self.home.runtime, self.logs)
        self.addCleanup(self.bus.stop)
        self.bus.start()
        if WAYLAND:
            # Windows are found through the app's accessibility bus.
            self.desktop.bus_env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address}

        self.app: Optional[App] = None
        self.apps: list[App] = []
        # Cleanups run last-in first-out: apps go before their desktop and bus,
        # and failure evidence is taken before anything goes.
        # Checked once every app has ended (cleanups run last-in first-out),
        # before the evidence is collected.
        self.addCleanup(self._check_sanitizer_reports)
        self.addCleanup(self._stop_apps)
        self._problems_before = self._problem_count()
        self.addCleanup(self._collect_on_failure)

    # -- the app ---------------------------------------------------------
    def app_env(self) -> dict:
        env = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
               **self.desktop.app_env()}
        env.update(self.home.env())
        env.update(sanitizer_env(self.logs))
        return env

    def launch_app(self, args: Iterable[str] = (), env: Optional[dict] = None) -> App:
        full_env = self.app_env()
        if env:
            full_env.update(env)
        name = "app" if not self.apps else f"app{len(self.apps) + 1}"
        app = App(name, [APP_PATH, *args], full_env, self.logs, cwd=self.home.root)
        self.apps.append(app)
        self.app = app
        return app

    def _stop_apps(self) -> None:
        for app in reversed(self.apps):
            app.stop()

    def _check_sanitizer_reports(self) -> None:
        reports = sorted(self.logs.glob(f"{SANITIZER_LOG}.*"))
        if reports:
            text = "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')}" for p in reports)
            self.fail(f"the sanitizers reported a fault:\n{text}")

    def check_app(self) -> None:
        if self.app is not None:
            self.app.check_alive()

    def start_app_and_wait_for_window(self) -> int:
        self.launch_app()
        return self.desktop.wait_for_window(check=self.check_app)

    # -- service waits that give up when the app dies ------------------------
    def wait_for_request(self, method: str, path: str, timeout: float = DEFAULT_TIMEOUT,
                         after: Optional[standin.Request] = None) -> standin.Request:
        return self.service.log.wait_for_request(method, path, timeout, after=after,
                                                 check=self.check_app)

    def wait_for_report(self, kind: str, timeout: float = DEFAULT_TIMEOUT,
                        where: Optional[Callable[[dict], bool]] = None) -> dict:
        return self.service.log.wait_for_report(kind, timeout, where, check=self.check_app)

    def wait_for_log(self, predicate, what: str, timeout: float = DEFAULT_TIMEOUT):
        return self.service.log.wait_for(predicate, timeout, what, check=self.check_app)

    def wait_for_screen(self, wid: int, predicate: Callable[[Image], bool], what: str,
                        timeout: float = DEFAULT_TIMEOUT) -> Image:
        """Screenshots the window until predicate(image) holds."""
        def probe():
            shot = self.desktop.screenshot("wait").crop(self.desktop.window_geometry(wid))
            return shot if predicate(shot) else None
        return wait_until(probe, timeout, what, check=self.check_app, interval=0.1)

    # -- failure evidence --------------------------------------------------
    def _problem_count(self) -> int:
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return 0
        return len(getattr(result, "failures", ())) + len(getattr(result, "errors", ()))

    def _failed(self) -> bool:
        # unittest records a failure on the result as soon as the test body
        # raises, before cleanups run; that is the only place to see it here.
        return self._problem_count() > self._problems_before

    def _collect_on_failure(self) -> None:
        if not self._failed():
            return
        lines = [f"--- diagnostics for {self.id()}",
                 "requests seen by the stand-in service:",
                 standin.RequestLog.describe(self.service.log.snapshot())]
        if self.app is not None:
            lines += [f"app status: {self.app.returncode if not self.app.running() else 'running'}",
                      "app stderr (tail):", _tail(self.app.stderr_path)]
        if self.desktop.running():
            try:
                shot = self.desktop.screenshot("failure")
                lines.append(f"screenshot: {shot.path}")
            except Exception as e:  # evidence is best effort; the failure is reported anyway
                lines.append(f"(no screenshot: {e})")
        dest = self._keep_artifacts()
        if dest:
            lines.append(f"logs and screenshots kept in {dest}")
        sys.stderr.write("\n".join(lines) + "\n")

    def _keep_artifacts(self) -> Optional[Path]:
        if not ARTIFACTS_DIR:
            return None
        dest = Path(ARTIFACTS_DIR) / self.id()
        shutil.rmtree(dest, ignore_errors=True)
        dest.mkdir(parents=True, exist_ok=True)
        for src in list(self.logs.glob("*")) + list(self.desktop.workdir.glob("*.png")) + \
                list(self.desktop.workdir.glob("*.std*")):
            shutil.copy2(src, dest / src.name)
        (dest / "requests.txt").write_text(standin.RequestLog.describe(self.service.log.snapshot()))
        return dest

    def _remove_tmp(self) -> None:
        if KEEP_TEMP:
            sys.stderr.write(f"kept {self.tmp}\n")
            return
        shutil.rmtree(self.tmp, ignore_errors=True)
