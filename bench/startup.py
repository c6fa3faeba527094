#!/usr/bin/python3
"""Start-up benchmark: Lumivora against a bare WebKitGTK window.

Both programs are launched cold, one after the other, each in a fresh HOME
with its XDG folders inside and a session bus of its own, on one private X
display with openbox, and both open the same start page against the stand-in
service. For every launch the benchmark measures

  start page   exec -> the service receives the start page's manifest probe
  workspace    exec -> the /workspace page reports its load event
  peak memory  the largest sum of Pss (RSS where Pss cannot be read) over the
               launched process and its WebKit helpers, sampled every 20 ms
               until one second after the workspace has loaded; also the
               anonymous part alone, which other programs cannot move

and prints medians (with min and max) side by side, the app/bare time ratio
for both milestones, the memory difference, and the median of the
differences between launches made back to back.

When Chromium is installed (`chromium` on PATH, Debian package `chromium`;
--chromium names another binary, --no-chromium leaves it out), each round
also launches it as an app window (`--app`) straight onto the same
/workspace page, in its own fresh profile inside the launch's HOME, with
the same measurements: /workspace loaded and the peak memory of its
process tree. It has no start page, so that row stays empty; the report
compares the app's /workspace time with it (the stretch target: no later).

Each launch waits first for the machine to be nearly idle, with no other
program's WebKit processes around (--quiet-wait); the report says how many
launches it could not wait for.

    /usr/bin/python3 bench/startup.py                    # binaries from /tmp/build-bench
    /usr/bin/python3 bench/startup.py --runs 20 --json /tmp/startup.json
    /usr/bin/python3 bench/startup.py --app build/src/lumivora --bare build/bench/bare_window

The app must have been built against the stand-in service address
(-DLUMIVORA_URL=http://127.0.0.1:38471, or the port given with --port; the
bare window is told the same address). The default port is shared with the
end-to-end tests: the benchmark waits until it is free, then holds it.

    /usr/bin/python3 bench/startup.py --port 40123 --build build-40123
    /usr/bin/python3 bench/startup.py --no-chromium        # the two-way comparison only
    taskset -c 0,1 /usr/bin/python3 bench/startup.py    # a two-core machine
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import standin  # noqa: E402

# Both programs are built (or told) to find the service here.
SERVICE_HOST = "127.0.0.1"
SERVICE_PORT = 38471
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SCREEN = "1600x1000x24"
MANIFEST_PATH = "/manifest.webmanifest"
LOADED_PATH = "/__bench_loaded"
SAMPLE_INTERVAL = 0.02
AFTER_LOAD = 1.0
RUN_TIMEOUT = 60.0
# Below this share of all CPUs busy, counting Xvfb and openbox, the machine
# counts as quiet enough to start a launch.
QUIET_CPU = 0.15
TIME_TARGET = 1.05
MEMORY_TARGET_MIB = 8.0

# Our own workspace page rather than the stand-in's: its content is part of
# what is measured, so it must not change when the end-to-end pages do. It
# says it has loaded with a plain GET so nothing but the load event is timed.
WORKSPACE_HTML = """<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<title>Lumivora — Workspace</title>
<style>
  html, body { margin: 0; height: 100%; background: #0C0C0C; color: #e8e8e8;
               font-family: sans-serif; }
  main { padding: 48px; }
</style>
</head>
<body>
<main><h1>Workspace</h1><p>Start-up benchmark.</p></main>
<script>
addEventListener('load', function () {
  fetch('""" + LOADED_PATH + """', { cache: 'no-store' }).catch(function () {});
});
</script>
</body>
</html>
"""


# -- memory sampling ------------------------------------------------------------
#
# The sampler runs as a process of its own (this script with --sample-tree) so
# that neither its work nor the interpreter lock delays the stand-in service
# threads that timestamp the milestones.

def _stat_fields(pid: int) -> Optional[list[str]]:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("ascii", "replace")
    except OSError:
        return None
    # comm may contain anything, spaces and parentheses included; it ends at
    # the last ')'.
    return data[data.rfind(")") + 2:].split()


def _comm(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().decode("utf-8", "replace").strip()
    except OSError:
        return ""


def _memory_kib(pid: int) -> Optional[tuple[int, int, str]]:
    """(Pss, anonymous, "pss") of a process in KiB, or (RSS, RSS, "rss")
    where smaps_rollup cannot be read. Pss is the main figure, but it falls
    whenever another program maps the same libraries (a library page is only
    charged in part to each process that maps it); anonymous memory is the
    processes' own heap and stacks, which no other program changes."""
    try:
        with open(f"/proc/{pid}/smaps_rollup", "rb") as f:
            pss = anonymous = None
            for line in f:
                if line.startswith(b"Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(b"Anonymous:"):
                    anonymous = int(line.split()[1])
            if pss is not None:
                return pss, anonymous or 0, "pss"
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmRSS:"):
                    rss = int(line.split()[1])
                    return rss, rss, "rss"
    except OSError:
        pass
    return None


def _chromium_type(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return ""
    # A zygote's child rewrites its command line into one string.
    for arg in (a for chunk in args for a in chunk.split(b" ")):
        if arg.startswith(b"--type="):
            return arg[len(b"--type="):].decode("utf-8", "replace")
    return ""


def _is_webkit(comm: str) -> bool:
    return comm.startswith("WebKit")


def _role(pid: int, leader: int, comm: str) -> str:
    if pid == leader:
        return "ui"
    if comm.startswith("WebKitWebProc"):
        return "web"
    if comm.startswith("WebKitNetwork"):
        return "network"
    # Chromium's helpers all carry its name; their command line says what
    # they are (renderer, gpu-process, utility, zygote, ...).
    kind = _chromium_type(pid)
    if kind:
        return kind
    # Anything else, including a helper caught between fork and exec: until
    # it execs it shares its parent's pages, so it adds little to the sum.
    return "other"


def sample_tree(interval: float) -> int:
    """--sample-tree: reads a process id on stdin, samples the memory of the
    session it leads until stdin says "stop" (or closes), then prints one
    JSON object with the peaks."""
    line = sys.stdin.readline()
    if not line.strip():
        return 1
    leader = int(line)
    # Every process is checked once and remembered either way. Those already
    # running count too when they are in the leader's session: on a busy or
    # small machine this sampler may start only after the launched program
    # has started its helpers.
    outside = {int(n) for n in os.listdir("/proc") if n.isdigit()} - {leader}
    outside -= {pid for pid in outside
                if (fields := _stat_fields(pid)) is not None and len(fields) > 3 and int(fields[3]) == leader}
    # WebKit processes of other programs share pages with ours and so lower
    # our Pss; the report says when there were any.
    foreign_webkit = {pid for pid in outside if _is_webkit(_comm(pid))}
    members: dict[int, str] = {}
    metrics: set[str] = set()
    peak_total = 0
    peak_anonymous = 0
    peak_roles: dict[str, int] = {}
    peak_processes = 0
    samples = 0
    next_at = time.monotonic()
    while True:
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            if pid in outside or pid in members:
                continue
            fields = _stat_fields(pid)
            comm = _comm(pid)
            if fields is not None and len(fields) > 3 and int(fields[3]) == leader:
                members[pid] = _role(pid, leader, comm)
            else:
                outside.add(pid)
                if _is_webkit(comm):
                    foreign_webkit.add(pid)
        total = 0
        anonymous = 0
        roles: dict[str, int] = {}
        for pid, role in list(members.items()):
            if role in ("other", "zygote"):
                # Caught between fork and exec, a helper still carries its
                # parent's name; a zygote's child says what it is only once
                # it has started.
                role = members[pid] = _role(pid, leader, _comm(pid))
            got = _memory_kib(pid)
            if got is None:
                if not os.path.exists(f"/proc/{pid}"):
                    del members[pid]
                continue
            kib, own, metric = got
            metrics.add(metric)
            total += kib
            anonymous += own
            roles[role] = roles.get(role, 0) + kib
        samples += 1
        peak_total = max(peak_total, total)
        peak_anonymous = max(peak_anonymous, anonymous)
        for role, kib in roles.items():
            peak_roles[role] = max(peak_roles.get(role, 0), kib)
        peak_processes = max(peak_processes, len(members))

        next_at += interval
        now = time.monotonic()
        if next_at < now:
            next_at = now
        ready, _, _ = select.select([sys.stdin], [], [], next_at - now)
        if ready:
            break
    json.dump({"peak_kib": peak_total, "peak_anonymous_kib": peak_anonymous, "peak_role_kib": peak_roles,
               "processes": peak_processes, "samples": samples, "foreign_webkit": len(foreign_webkit),
               "metric": "+".join(sorted(metrics)) or "none"}, sys.stdout)
    sys.stdout.write("\n")
    sys.stdout.flush()
    return 0


class Sampler:
    def __init__(self, interval: float) -> None:
        self.proc = subprocess.Popen([sys.executable, __file__, "--sample-tree", "--interval", str(interval)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def watch(self, pid: int) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(f"{pid}\n")
        self.proc.stdin.flush()

    def finish(self) -> dict:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        out = self.proc.stdout.read()
        self.proc.wait(10)
        if self.proc.returncode != 0 or not out.strip():
            raise RuntimeError(f"the memory sampler failed (status {self.proc.returncode})")
        return json.loads(out)

    def abandon(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# -- the desktop, the bus and the service ------------------------------------------

def _read_line(fd: int, proc: subprocess.Popen, what: str, timeout: float = 30.0) -> str:
    buf = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"timed out waiting for {what}")
        ready, _, _ = select.select([fd], [], [], min(left, 0.25))
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                raise RuntimeError(f"{what}: the process exited (status {proc.poll()})")
            buf += chunk
    return buf.split(b"\n", 1)[0].decode().strip()


def _start_reporting(args: list[str], env: dict, log: Path, what: str) -> tuple[subprocess.Popen, str]:
    """Starts a server that writes a line saying where it listens on the
    descriptor put in place of "{fd}" in its arguments; returns it and that
    line once it has been written, which is when the server accepts clients."""
    rfd, wfd = os.pipe()
    try:
        with open(log, "wb") as err:
            proc = subprocess.Popen([a.replace("{fd}", str(wfd)) for a in args], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                    pass_fds=(wfd,), start_new_session=True)
        os.close(wfd)
        wfd = -1
        return proc, _read_line(rfd, proc, what)
    finally:
        os.close(rfd)
        if wfd >= 0:
            os.close(wfd)


def _end_group(proc: subprocess.Popen, grace: float = 3.0) -> None:
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass


class Desktop:
    def __init__(self, workdir: Path) -> None:
        self.workdir = workdir
        self.display = ""
        self.procs: list[subprocess.Popen] = []

    def env(self) -> dict:
        return {"PATH": SYSTEM_PATH, "HOME": str(self.workdir), "LANG": "C.UTF-8", "DISPLAY": self.display}

    def start(self) -> None:
        xvfb, number = _start_reporting(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
            {"PATH": SYSTEM_PATH}, self.workdir / "xvfb.log", "Xvfb's display number")
        self.procs.append(xvfb)
        self.display = f":{number}"
        with open(self.workdir / "openbox.log", "wb") as err:
            self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=err, start_new_session=True))
        deadline = time.monotonic() + 30
        while self.x(["wmctrl", "-m"]).returncode != 0:
            if time.monotonic() > deadline or any(p.poll() is not None for p in self.procs):
                raise RuntimeError("openbox did not come up on the private display")
            time.sleep(0.05)

    def check(self) -> None:
        """Raises if Xvfb or openbox has gone: without a window manager a
        close request reaches nobody, and every later figure would be off."""
        for proc, log in zip(self.procs, ("xvfb.log", "openbox.log")):
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} exited with status {proc.returncode}:\n"
                                   f"{_tail(self.workdir / log)}")

    def x(self, args: list[str]) -> subprocess.CompletedProcess:
        return subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=20)

    def windows_of(self, pid: int) -> list[int]:
        cp = self.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)])
        return [int(w) for w in cp.stdout.split()]

    def stop(self) -> None:
        for p in reversed(self.procs):
            _end_group(p)


def start_service(wait: float, port: int) -> standin.StandinService:
    deadline = time.monotonic() + wait
    told = False
    while True:
        service = standin.StandinService(SERVICE_HOST, port)
        try:
            service.start()
            break
        except RuntimeError:
            if time.monotonic() >= deadline:
                raise
            if not told:
                print(f"port {port} is busy (end-to-end tests?); waiting up to "
                      f"{wait:g} s for it", file=sys.stderr, flush=True)
                told = True
            time.sleep(1.0)
    service.override("/workspace", standin.Response.html(WORKSPACE_HTML), once=False)
    service.override(LOADED_PATH, standin.Response(204, b"", "text/plain"), once=False)
    return service


# -- one launch -------------------------------------------------------------------

@dataclasses.dataclass
class Run:
    program: str
    index: int
    start_page_ms: float
    workspace_request_ms: float
    workspace_ms: float
    peak_mib: float
    peak_anonymous_mib: float
    peak_role_mib: dict
    foreign_webkit: int
    processes: int
    samples: int
    metric: str
    exit_status: Optional[int]
    closed_by_window: bool
    quiet_before: bool = True


def _tail(path: Path, lines: int = 40) -> str:
    try:
        rows = path.read_text(errors="replace").splitlines()
    except OSError:
        return "(no output)"
    return "\n".join(rows[-lines:]) or "(empty)"


def launch(program: str, argv: list[str], index: int, desktop: Desktop,
           service: standin.StandinService, interval: float, keep: bool) -> Run:
    """Launches one program and measures it. "{home}" in `argv` stands for
    the launch's fresh HOME. A program that starts from the start page must
    probe the service; one that opens /workspace directly (Chromium) has no
    start page, and its start-page time is NaN."""
    root = Path(tempfile.mkdtemp(prefix=f"lumivora-bench-{program}-"))
    home = root / "home"
    argv = [a.replace("{home}", str(home)) for a in argv]
    has_start_page = program != "chromium"
    runtime = home / ".run"
    runtime.mkdir(parents=True, mode=0o700)
    os.chmod(runtime, 0o700)
    env_home = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
                "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache"),
                "XDG_RUNTIME_DIR": str(runtime),
                # A private single-instance folder: a copy of the app already
                # running on this machine must not take the launch over.
                "TMPDIR": str(root)}
    base_env = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", **env_home}
    bus, bus_address = _start_reporting(
        ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", f"--address=unix:path={runtime}/bus",
         "--nofork", "--nopidfile", "--print-address={fd}"],
        base_env, root / "dbus.log", "the session bus address")
    env = {**base_env, "DISPLAY": desktop.display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
           "GDK_BACKEND": "x11"}
    sampler = Sampler(interval)
    proc: Optional[subprocess.Popen] = None
    try:
        service.log.clear()
        with open(root / "stderr.log", "wb") as err:
            t0 = time.monotonic()
            proc = subprocess.Popen(argv, env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                    start_new_session=True)
        sampler.watch(proc.pid)

        def alive() -> None:
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"{program} exited with status {proc.returncode}:\n"
                                     f"{_tail(root / 'stderr.log')}")

        try:
            probe = (service.log.wait_for_request("GET", MANIFEST_PATH, RUN_TIMEOUT, check=alive)
                     if has_start_page else None)
            loaded = service.log.wait_for_request("GET", LOADED_PATH, RUN_TIMEOUT, check=alive)
        except AssertionError as e:
            raise RuntimeError(f"{program} run {index}: {e}") from None
        workspace = next((r for r in service.log.snapshot() if r.method == "GET" and r.path == "/workspace"),
                         None)
        time.sleep(AFTER_LOAD)
        memory = sampler.finish()

        closed = close(proc, desktop)
        return Run(program=program, index=index,
                   start_page_ms=(probe.t - t0) * 1000 if probe else float("nan"),
                   workspace_ms=(loaded.t - t0) * 1000,
                   workspace_request_ms=((workspace.t - t0) * 1000) if workspace else float("nan"),
                   peak_mib=memory["peak_kib"] / 1024, peak_anonymous_mib=memory["peak_anonymous_kib"] / 1024,
                   foreign_webkit=memory["foreign_webkit"],
                   peak_role_mib={k: v / 1024 for k, v in sorted(memory["peak_role_kib"].items())},
                   processes=memory["processes"], samples=memory["samples"], metric=memory["metric"],
                   exit_status=proc.returncode, closed_by_window=closed)
    finally:
        sampler.abandon()
        if proc is not None:
            _end_group(proc)
        _end_group(bus)
        if keep:
            print(f"kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


def webkit_processes() -> list[int]:
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and _is_webkit(_comm(int(name))):
            out.append(int(name))
    return out


def _cpu_times() -> tuple[int, int]:
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle + iowait
    return sum(values[:8]) - idle, sum(values[:8])


def cpu_busy(period: float = 0.5) -> float:
    """Share of the machine's CPU time spent busy over `period` seconds."""
    busy0, total0 = _cpu_times()
    time.sleep(period)
    busy1, total1 = _cpu_times()
    return (busy1 - busy0) / max(1, total1 - total0)


def wait_for_quiet(limit: float) -> bool:
    """Waits, for at most `limit` seconds, until no WebKit process of another
    program runs (ours are all gone between launches) and the machine is
    nearly idle: a launch measured while something else builds or browses
    tells more about that than about the program."""
    deadline = time.monotonic() + limit
    told = False
    while True:
        others = webkit_processes()
        busy = cpu_busy()
        if not others and busy <= QUIET_CPU:
            return True
        if time.monotonic() >= deadline:
            return False
        if not told:
            print(f"the machine is busy ({busy:.0%} CPU, {len(others)} other WebKit processes); "
                  f"waiting up to {limit:g} s for it to calm down", file=sys.stderr, flush=True)
            told = True


def _session_members(leader: int) -> list[int]:
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = _stat_fields(int(name))
            if fields is not None and len(fields) > 3 and int(fields[3]) == leader:
                out.append(int(name))
    return out


def close(proc: subprocess.Popen, desktop: Desktop, timeout: float = 10.0) -> bool:
    """Closes the window the way its close button would, then waits for the
    whole tree (the WebKit helpers included) to be gone. False when the
    program had to be ended with a signal instead."""
    desktop.check()
    windows = desktop.windows_of(proc.pid)
    for wid in windows:
        desktop.x(["wmctrl", "-i", "-c", f"0x{wid:x}"])
    closed = bool(windows)
    if not windows:
        print(f"warning: no window of {proc.args[0]} to close; ending it", file=sys.stderr)
        proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        print(f"warning: {proc.args[0]} did not exit after its window was closed; ending it",
              file=sys.stderr)
        closed = False
        _end_group(proc)
    deadline = time.monotonic() + timeout
    while _session_members(proc.pid):
        if time.monotonic() > deadline:
            print("warning: helper processes outlived the program; ending them", file=sys.stderr)
            _end_group(proc)
            break
        time.sleep(0.05)
    return closed


# -- report ------------------------------------------------------------------------

def summary(values: list[float]) -> dict:
    # NaN marks a milestone a program does not have (Chromium's start page).
    values = [v for v in values if not math.isnan(v)]
    if not values:
        return {"median": math.nan, "min": math.nan, "max": math.nan}
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def summarise(runs: list[Run], program: str) -> dict:
    mine = [r for r in runs if r.program == program]
    roles = sorted({k for r in mine for k in r.peak_role_mib})
    return {
        "runs": len(mine),
        "start_page_ms": summary([r.start_page_ms for r in mine]),
        "workspace_request_ms": summary([r.workspace_request_ms for r in mine]),
        "workspace_ms": summary([r.workspace_ms for r in mine]),
        "peak_mib": summary([r.peak_mib for r in mine]),
        "peak_anonymous_mib": summary([r.peak_anonymous_mib for r in mine]),
        "peak_role_mib": {k: summary([r.peak_role_mib.get(k, 0.0) for r in mine]) for k in roles},
        "metric": "+".join(sorted({r.metric for r in mine})),
    }


def paired_differences(runs: list[Run], key: str) -> list[float]:
    """app minus bare for each pair of launches made back to back: slow
    drifts of the machine's load cancel out of these."""
    def value(r: Run) -> float:
        return getattr(r, key) if hasattr(r, key) else r.peak_role_mib.get(key, 0.0)
    by_index: dict[int, dict[str, Run]] = {}
    for r in runs:
        by_index.setdefault(r.index, {})[r.program] = r
    return [value(p["lumivora"]) - value(p["bare_window"]) for p in by_index.values()
            if "lumivora" in p and "bare_window" in p]


def print_report(app: dict, bare: dict, runs: list[Run], chromium: Optional[dict] = None) -> dict:
    def cell(s: dict, digits: int) -> str:
        if math.isnan(s["median"]):
            return "—"
        return f"{s['median']:.{digits}f} ({s['min']:.{digits}f}–{s['max']:.{digits}f})"

    sides = [app, bare] + ([chromium] if chromium else [])
    rows = [("start page loaded (ms)", "start_page_ms", 0),
            ("/workspace requested (ms)", "workspace_request_ms", 0),
            ("/workspace loaded (ms)", "workspace_ms", 0),
            ("peak memory (MiB)", "peak_mib", 1),
            ("peak anonymous memory (MiB)", "peak_anonymous_mib", 1)]
    rows += [(f"  peak of {role} (MiB)", role, 1)
             for role in sorted(set().union(*(side["peak_role_mib"] for side in sides)))]
    empty = {"median": 0.0, "min": 0.0, "max": 0.0}

    def pick(side: dict, key: str) -> dict:
        return side[key] if key in side else side["peak_role_mib"].get(key, empty)

    print()
    print(f"{app['runs']} launches each, medians (min–max); memory is {app['metric']} "
          f"summed over the process tree")
    header = f"{'':28}{'lumivora':>26}{'bare_window':>26}"
    if chromium:
        header += f"{'chromium --app':>26}"
    print(header + "   app vs bare (median of pairs)" + ("   chromium vs bare" if chromium else ""))
    ratios = {}
    paired = {}
    versus_chromium = {}
    for label, key, digits in rows:
        a, b = pick(app, key), pick(bare, key)
        pairs = paired_differences(runs, key)
        paired[key] = statistics.median(pairs) if pairs else float("nan")
        line = f"{label:28}{cell(a, digits):>26}{cell(b, digits):>26}"
        if chromium:
            line += f"{cell(pick(chromium, key), digits):>26}"
        if key.endswith("_ms"):
            ratio = a["median"] / b["median"]
            ratios[key] = ratio
            line += f"   {ratio:.3f}×  ({paired[key]:+.0f} ms)"
        else:
            diff = a["median"] - b["median"]
            ratios[key] = diff
            line += f"   {diff:+.1f} MiB  ({paired[key]:+.1f} MiB)"
        if chromium:
            c = pick(chromium, key)["median"]
            if math.isnan(c) or key not in app:
                # No such milestone; or a kind of process, and Chromium's
                # processes do other jobs than WebKit's.
                line += "   —"
            elif key.endswith("_ms"):
                versus_chromium[key] = c / b["median"]
                line += f"   {versus_chromium[key]:.3f}×"
            else:
                versus_chromium[key] = c / b["median"]
                line += f"   {versus_chromium[key]:.2f}× ({c - b['median']:+.1f} MiB)"
        print(line)

    verdicts = {
        "start_page_time": ratios["start_page_ms"] <= TIME_TARGET,
        "workspace_time": ratios["workspace_ms"] <= TIME_TARGET,
        "memory": ratios["peak_mib"] <= MEMORY_TARGET_MIB,
    }
    print()
    print(f"start page time   {ratios['start_page_ms']:.3f}× (target ≤ {TIME_TARGET}×)  "
          f"{'met' if verdicts['start_page_time'] else 'NOT MET'}")
    print(f"/workspace time   {ratios['workspace_ms']:.3f}× (target ≤ {TIME_TARGET}×)  "
          f"{'met' if verdicts['workspace_time'] else 'NOT MET'}")
    print(f"peak memory       {ratios['peak_mib']:+.1f} MiB (target ≤ +{MEMORY_TARGET_MIB:g} MiB)  "
          f"{'met' if verdicts['memory'] else 'NOT MET'}")
    stretch = None
    if chromium:
        # A stretch goal: reported, but not part of --check.
        app_ms, chromium_ms = app["workspace_ms"]["median"], chromium["workspace_ms"]["median"]
        stretch = app_ms <= chromium_ms
        print(f"/workspace time   {app_ms / chromium_ms:.3f}× Chromium --app's (stretch target ≤ 1×)  "
              f"{'met' if stretch else 'not met'}")
    else:
        print("/workspace time against Chromium --app: skipped (no chromium, or --no-chromium)")
    return {"ratios": ratios, "paired_median_differences": paired, "targets_met": verdicts,
            "chromium_vs_bare": versus_chromium, "stretch_chromium_met": stretch}


# -- main --------------------------------------------------------------------------

def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=10, help="measured launches of each program (default 10)")
    ap.add_argument("--warmup", type=int, default=1,
                    help="unmeasured launches of each program first, so the first measured one does "
                         "not pay alone for reading the libraries from disk (default 1)")
    ap.add_argument("--build", default="/tmp/build-bench", help="build folder the defaults below come from")
    ap.add_argument("--app", help="the lumivora binary (default BUILD/src/lumivora)")
    ap.add_argument("--bare", help="the bare_window binary (default BUILD/bench/bare_window)")
    ap.add_argument("--chromium", help="the Chromium binary to compare with (default: chromium on PATH, "
                                       "if there is one)")
    ap.add_argument("--no-chromium", action="store_true", help="leave Chromium out even when it is installed")
    ap.add_argument("--dist", default=str(REPO / "dist"),
                    help="the start page for bare_window: dist/ or its index.html (default from the repo)")
    ap.add_argument("--port", type=int, default=SERVICE_PORT,
                    help="the stand-in service's port, the one the app was built for (default %(default)s)")
    ap.add_argument("--json", help="also write every run and the summary to this file")
    ap.add_argument("--port-wait", type=float, default=900.0,
                    help="seconds to wait for the service port to be free (default 900)")
    ap.add_argument("--quiet-wait", type=float, default=60.0,
                    help="before each launch, wait up to this many seconds for the machine to be "
                         "nearly idle and for WebKit processes of other programs to end, as they skew "
                         "both memory and time (default 60)")
    ap.add_argument("--keep", action="store_true", help="keep each run's HOME and logs")
    ap.add_argument("--check", action="store_true", help="exit with status 1 when a target is not met")
    ap.add_argument("--interval", type=float, default=SAMPLE_INTERVAL,
                    help="seconds between memory samples (default %(default)s); reading Pss walks the "
                         "page tables of every process, a few ms each, so a longer interval disturbs "
                         "the launch less and may miss a short peak")
    ap.add_argument("--sample-tree", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.sample_tree:
        return sample_tree(args.interval)

    app = Path(args.app or Path(args.build) / "src" / "lumivora").resolve()
    bare = Path(args.bare or Path(args.build) / "bench" / "bare_window").resolve()
    dist = Path(args.dist).resolve()
    if dist.is_dir():
        dist = dist / "index.html"
    for path, what in ((app, "--app"), (bare, "--bare")):
        if not os.access(path, os.X_OK):
            ap.error(f"{what} {path} does not exist or is not executable")
    if not dist.is_file():
        ap.error(f"--dist {dist} is not a file")
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    missing = [t for t in ("Xvfb", "openbox", "xdotool", "wmctrl", "dbus-daemon")
               if shutil.which(t, path=SYSTEM_PATH) is None]
    if missing:
        print(f"startup.py: missing tools: {', '.join(missing)} (scripts/install-deps.sh installs them)",
              file=sys.stderr)
        return 2

    # Stopped from outside, still take down the display, the service and
    # whatever launch is in flight.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))

    if not 0 < args.port < 65536:
        ap.error("--port must be between 1 and 65535")
    service_url = f"http://{SERVICE_HOST}:{args.port}"
    programs = {"lumivora": [str(app)], "bare_window": [str(bare), str(dist), service_url]}
    chromium = None if args.no_chromium else (args.chromium or shutil.which("chromium", path=SYSTEM_PATH))
    if chromium:
        if shutil.which(chromium) is None:
            ap.error(f"--chromium {chromium} does not exist or is not executable")
        # A fresh profile in the launch's HOME, an app window of the app's
        # size straight onto the page, and nothing a first run would show
        # first. Chromium refuses to run as root inside its sandbox.
        programs["chromium"] = [chromium, f"--app={service_url}/workspace", "--user-data-dir={home}/chromium-profile",
                                "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                                "--window-size=1320,860"] + (["--no-sandbox"] if os.geteuid() == 0 else [])
    workdir = Path(tempfile.mkdtemp(prefix="lumivora-bench-desktop-"))
    desktop = Desktop(workdir)
    service: Optional[standin.StandinService] = None
    runs: list[Run] = []
    interrupted = False
    try:
        service = start_service(args.port_wait, args.port)
        desktop.start()
        total = args.warmup + args.runs
        for i in range(total):
            measured = i >= args.warmup
            # Alternate which program goes first so neither always follows
            # the other's tear-down.
            order = ["lumivora", "bare_window"] if i % 2 == 0 else ["bare_window", "lumivora"]
            if chromium:
                # Between the two, so that it follows each of them in turn.
                order.insert(1, "chromium")
            for program in order:
                desktop.check()
                quiet = wait_for_quiet(args.quiet_wait)
                run = launch(program, programs[program], i - args.warmup + 1, desktop, service,
                             args.interval, args.keep)
                tag = f"run {run.index:2d}" if measured else "warm-up"
                print(f"{tag} {program:12} start page {run.start_page_ms:7.1f} ms  workspace "
                      f"{run.workspace_ms:7.1f} ms  peak {run.peak_mib:6.1f} MiB "
                      f"(anonymous {run.peak_anonymous_mib:6.1f} MiB; {run.processes} processes, "
                      f"{run.samples} samples"
                      f"{'; other WebKit processes running' if run.foreign_webkit else ''}"
                      f"{'; machine busy at launch' if not quiet else ''})",
                      file=sys.stderr, flush=True)
                run.quiet_before = quiet
                if measured:
                    runs.append(run)
    except RuntimeError as e:
        print(f"startup.py: {e}", file=sys.stderr)
        if service is not None:
            print("the service saw:\n" + standin.RequestLog.describe(service.log.snapshot()), file=sys.stderr)
        return 1
    except (KeyboardInterrupt, SystemExit):
        # What was measured before the stop is still worth a report.
        interrupted = True
    finally:
        desktop.stop()
        if service is not None:
            service.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    # Only whole pairs, so both sides are measured over the same stretch.
    pairs = ({r.index for r in runs if r.program == "lumivora"} &
             {r.index for r in runs if r.program == "bare_window"})
    runs = [r for r in runs if r.index in pairs]
    if interrupted:
        print(f"\ninterrupted after {len(pairs)} complete pairs of launches", file=sys.stderr)
        if not runs:
            return 130
    app_summary, bare_summary = summarise(runs, "lumivora"), summarise(runs, "bare_window")
    chromium_summary = summarise(runs, "chromium") if any(r.program == "chromium" for r in runs) else None
    verdict = print_report(app_summary, bare_summary, runs, chromium_summary)
    unclosed = sum(1 for r in runs if not r.closed_by_window)
    if unclosed:
        print(f"\nnote: {unclosed} of {len(runs)} launches did not end when their window was closed")
    busy = sum(1 for r in runs if not r.quiet_before)
    if busy:
        print(f"\nnote: {busy} of {len(runs)} launches started while the machine was still busy after "
              f"--quiet-wait; their times are less trustworthy")
    crowded = sum(1 for r in runs if r.foreign_webkit)
    if crowded:
        print(f"\nnote: other programs' WebKit processes ran during {crowded} of {len(runs)} launches; "
              "they share library pages with the measured ones and lower their Pss (the anonymous "
              "figure does not move), and they compete for the CPU; --quiet-wait waits longer for them")
    if args.json:
        doc = {
            "app": str(app), "bare": str(bare), "dist": str(dist), "runs": len(pairs), "warmup": args.warmup,
            "interrupted": interrupted,
            "sample_interval_s": args.interval, "after_load_s": AFTER_LOAD,
            "targets": {"time_ratio_max": TIME_TARGET, "memory_extra_mib_max": MEMORY_TARGET_MIB},
            "chromium": chromium,
            "summary": {"lumivora": app_summary, "bare_window": bare_summary,
                        **({"chromium": chromium_summary} if chromium_summary else {}), **verdict},
            "measurements": [dataclasses.asdict(r) for r in runs],
        }
        Path(args.json).write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
    if interrupted:
        return 130
    if args.check and not all(verdict["targets_met"].values()):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
