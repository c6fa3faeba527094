#!/usr/bin/python3
"""A stand-in for the Lumivora web service, small enough to reason about.

The desktop app is built against a fixed service address, so end-to-end tests
and local runs point it at this server instead of the real service. Tests use
it in-process: every request is logged with its arrival time, the service can
be switched "down" (connections are reset without an answer, the way a dead
upstream looks to a browser) or made to "stall", and single responses can be
overridden for one test.

Run as a script to serve by hand:  python3 tests/e2e/standin.py [--port 38471]
"""

from __future__ import annotations

import argparse
import dataclasses
import errno
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional
from urllib.parse import urlsplit

DEFAULT_HOST = "127.0.0.1"
# The app is built with one service address; CTest passes its port on, so
# that trees built for other ports can run their tests side by side.
DEFAULT_PORT = int(os.environ.get("LUMIVORA_E2E_PORT", "38471"))

UP = "up"
DOWN = "down"
STALL = "stall"
_MODES = (UP, DOWN, STALL)

REPORT_PATH = "/__report"

# Shared by every page that reports back. `lumivoraReport(kind, extra)` posts
# what the page can see; pages (or tests overriding a page) add their own
# fields through `extra`, and anything a later test wants on every report can
# be added to `base` here without touching the tests that already exist.
REPORT_JS = """
(function () {
  function val(v) { return v === undefined ? null : v; }
  window.lumivoraReport = function (kind, extra) {
    var root = document.documentElement;
    var base = {
      kind: kind,
      href: location.href,
      title: document.title,
      readyState: document.readyState,
      shell: val(root && root.dataset ? root.dataset.shell : undefined),
      os: val(root && root.dataset ? root.dataset.os : undefined),
      lumivoraUrl: val(window.__LUMIVORA_URL),
      userAgent: navigator.userAgent,
      outerWidth: window.outerWidth,
      outerHeight: window.outerHeight,
      innerWidth: window.innerWidth,
      innerHeight: window.innerHeight,
      devicePixelRatio: window.devicePixelRatio
    };
    var extraFields = extra || {};
    for (var k in extraFields) { base[k] = extraFields[k]; }
    return fetch('/__report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(base),
      cache: 'no-store'
    }).catch(function () {});
  };
})();
"""


def page(title: str, body: str = "", script: str = "") -> str:
    """A dark HTML page carrying the report hook, plus `script` after it."""
    return f"""<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
  html, body {{ margin: 0; height: 100%; background: #0C0C0C; color: #e8e8e8;
               font-family: sans-serif; }}
  main {{ padding: 48px; }}
</style>
</head>
<body>
<main>{body}</main>
<script>{REPORT_JS}</script>
<script>{script}</script>
</body>
</html>
"""


WORKSPACE_TITLE = "Lumivora — Workspace"
WORKSPACE_HTML = page(
    WORKSPACE_TITLE,
    "<h1>Workspace</h1><p>Stand-in service.</p>",
    "window.addEventListener('load', function () { lumivoraReport('workspace'); });",
)

# Where a sign-in link from the browser lands (/dang-nhap-app/nhan?ve=…).
SIGN_IN_FINISH_HTML = page(
    "Lumivora — Đăng nhập",
    "<h1>Đăng nhập</h1>",
    "window.addEventListener('load', function () { lumivoraReport('sign-in-finish'); });",
)

# The service's own landing page. The desktop shell must never let it run:
# if its script executes at all, the service hears about it.
ROOT_HTML = page(
    "Lumivora",
    "<h1>Lumivora</h1>",
    "lumivoraReport('root-rendered');",
)

MANIFEST = {
    "name": "Lumivora",
    "short_name": "Lumivora",
    "start_url": "/workspace",
    "display": "standalone",
    "background_color": "#0C0C0C",
    "theme_color": "#0C0C0C",
}


@dataclasses.dataclass
class Response:
    status: int = 200
    body: bytes = b""
    content_type: str = "text/html; charset=utf-8"
    headers: dict = dataclasses.field(default_factory=dict)

    @classmethod
    def html(cls, text: str, status: int = 200) -> "Response":
        return cls(status, text.encode("utf-8"))

    @classmethod
    def json(cls, obj: Any, content_type: str = "application/json") -> "Response":
        return cls(200, json.dumps(obj).encode("utf-8"), content_type)

    @classmethod
    def redirect(cls, location: str, status: int = 302) -> "Response":
        return cls(status, b"", "text/plain", {"Location": location})


@dataclasses.dataclass
class Request:
    """One request as the service saw it. `t` is time.monotonic() on arrival."""

    t: float
    method: str
    target: str  # path with query, as sent
    headers: dict  # lower-cased names
    body: bytes = b""
    outcome: str = "pending"  # answered | reset
    status: Optional[int] = None
    t_done: Optional[float] = None

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> str:
        return urlsplit(self.target).query

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name.lower())

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))

    @property
    def report(self) -> Optional[dict]:
        """The decoded report, if this is a report posted by a page."""
        if self.method != "POST" or self.path != REPORT_PATH:
            return None
        try:
            data = self.json()
        except ValueError:
            return None
        return data if isinstance(data, dict) else None

    def __str__(self) -> str:
        extra = ""
        if self.report is not None:
            extra = f" kind={self.report.get('kind')!r} href={self.report.get('href')!r}"
        return f"{self.t:.3f} {self.method} {self.target} -> {self.outcome}" + (
            f" {self.status}" if self.status else "") + extra


class RequestLog:
    """Thread-safe record of everything a service saw, with waits (the update
    service keeps one too)."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._items: list[Request] = []

    def add(self, req: Request) -> None:
        with self._cond:
            self._items.append(req)
            self._cond.notify_all()

    def changed(self) -> None:
        with self._cond:
            self._cond.notify_all()

    def snapshot(self) -> list[Request]:
        with self._cond:
            return list(self._items)

    def clear(self) -> None:
        with self._cond:
            self._items.clear()

    def wait_for(self, predicate: Callable[[list[Request]], Any], timeout: float,
                 what: str = "a condition on the request log",
                 check: Optional[Callable[[], None]] = None) -> Any:
        """Wait until predicate(snapshot) is truthy and return its value.

        `check` runs on every wake-up and may raise to abort early (the tests
        use it to stop waiting as soon as the app has died).
        """
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate(list(self._items))
                if value:
                    return value
                if check is not None:
                    check()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"timed out after {timeout:g}s waiting for {what}; "
                        f"the service saw:\n{self.describe(self._items)}")
                # Wake up now and then even without traffic so `check` runs.
                self._cond.wait(min(left, 0.25))

    def wait_for_request(self, method: str, path: str, timeout: float,
                         after: Optional[Request] = None, **kw) -> Request:
        def pred(items):
            start = 0
            if after is not None:
                start = next(i for i, r in enumerate(items) if r is after) + 1
            for r in items[start:]:
                if r.method == method and r.path == path:
                    return r
            return None
        return self.wait_for(pred, timeout, f"{method} {path}", **kw)

    def reports(self, kind: Optional[str] = None) -> list[dict]:
        out = []
        for r in self.snapshot():
            rep = r.report
            if rep is not None and (kind is None or rep.get("kind") == kind):
                out.append(rep)
        return out

    def wait_for_report(self, kind: str, timeout: float,
                        where: Optional[Callable[[dict], bool]] = None, **kw) -> dict:
        def pred(items):
            for r in items:
                rep = r.report
                if rep is not None and rep.get("kind") == kind and (where is None or where(rep)):
                    return rep
            return None
        return self.wait_for(pred, timeout, f"a {kind!r} report", **kw)

    @staticmethod
    def describe(items: list[Request]) -> str:
        if not items:
            return "  (nothing)"
        t0 = items[0].t
        lines = []
        for r in items:
            line = f"  +{r.t - t0:7.3f}s {r.method} {r.target} -> {r.outcome}"
            if r.status:
                line += f" {r.status}"
            rep = getattr(r, "report", None)
            if rep is not None:
                line += f"  kind={rep.get('kind')!r} href={rep.get('href')!r}"
            lines.append(line)
        return "\n".join(lines)


Responder = Callable[[Request], Optional[Response]]


class _Handler(BaseHTTPRequestHandler):
    server: "Server"
    protocol_version = "HTTP/1.1"
    server_version = "LumivoraStandin/1"
    # A client that opens a connection and never speaks must not pin a thread
    # forever; the browser reconnects whenever it needs to.
    timeout = 30

    def log_message(self, fmt, *args):  # noqa: D401 - quiet unless verbose
        if self.server.service.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
        except (TimeoutError, ConnectionError, OSError):
            self.close_connection = True
            return
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        req = Request(
            t=time.monotonic(),
            method=self.command,
            target=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
        )
        service = self.server.service
        service.log.add(req)
        mode = service.wait_while_stalled()
        if mode == DOWN and not (req.path == REPORT_PATH and service.reports_when_down):
            self._reset(req)
            return
        response = service.respond(req)
        self._send(req, response)

    def _reset(self, req: Request) -> None:
        reset_connection(self)
        req.outcome = "reset"
        req.t_done = time.monotonic()
        self.server.service.log.changed()

    def _send(self, req: Request, resp: Response) -> None:
        try:
            self.send_response(resp.status)
            self.send_header("Content-Type", resp.content_type)
            self.send_header("Content-Length", str(len(resp.body)))
            if not any(k.lower() == "cache-control" for k in resp.headers):
                self.send_header("Cache-Control", "no-store")
            for k, v in resp.headers.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(resp.body)
            self.wfile.flush()
        except (ConnectionError, OSError):
            self.close_connection = True
            req.outcome = "client-gone"
        else:
            req.outcome = "answered"
            req.status = resp.status
        req.t_done = time.monotonic()
        self.server.service.log.changed()


def reset_connection(handler: BaseHTTPRequestHandler) -> None:
    """Ends the handler's connection with an RST rather than a FIN: the client
    sees it die with no answer at all, which is what a dead service looks like."""
    try:
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    handler.close_connection = True
    # The buffered reader holds a reference to the socket; drop it first or
    # close() would leave the descriptor open and no reset would be sent.
    try:
        handler.rfile.close()
    finally:
        handler.connection.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    service: "StandinService"


class BackgroundService:
    """An HTTP server answered from a background thread; subclasses make the
    server in start() and hand it to _serve()."""

    _httpd: Optional[ThreadingHTTPServer] = None
    _thread: Optional[threading.Thread] = None

    def _serve(self, httpd: ThreadingHTTPServer, name: str) -> None:
        httpd.service = self
        self.port = httpd.server_address[1]
        self._httpd = httpd
        self._thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=name, daemon=True)
        self._thread.start()

    def start(self):
        raise NotImplementedError

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class StandinService(BackgroundService):
    """The stand-in service. Use as a context manager or start()/stop()."""

    def __init__(self, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 verbose: bool = False) -> None:
        self.host = host
        self.port = port
        self.verbose = verbose
        self.log = RequestLog()
        # Reports are pages talking to the test, not to the service; keep
        # hearing them while the service itself plays dead.
        self.reports_when_down = True
        self._mode = UP
        self._mode_cond = threading.Condition()
        self._lock = threading.Lock()
        self._overrides: dict[str, list[tuple[Responder, bool]]] = {}
        self._routes: dict[str, Callable[[Request], Response]] = {
            "/": lambda r: Response.html(ROOT_HTML),
            "/workspace": lambda r: Response.html(WORKSPACE_HTML),
            "/dang-nhap-app/nhan": lambda r: Response.html(SIGN_IN_FINISH_HTML),
            "/manifest.webmanifest": lambda r: Response.json(MANIFEST, "application/manifest+json"),
            REPORT_PATH: self._report_route,
            "/favicon.ico": lambda r: Response(204, b"", "image/x-icon"),
        }

    # -- lifecycle -------------------------------------------------------
    @property
    def base_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def start(self, wait_for_port: float = 0.0) -> "StandinService":
        """Starts serving; if the port is taken, keeps trying for up to
        `wait_for_port` seconds before giving up."""
        deadline = time.monotonic() + wait_for_port
        while True:
            try:
                httpd = Server((self.host, self.port), _Handler)
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    raise RuntimeError(
                        f"cannot listen on {self.host}:{self.port} ({e}); is another stand-in "
                        "service, benchmark or end-to-end test still running?") from e
                time.sleep(0.2)
        self._serve(httpd, "standin")
        return self

    def stop(self) -> None:
        # Release stalled handlers so shutdown does not wait on them.
        self.set_mode(DOWN)
        super().stop()

    # -- behaviour switches ----------------------------------------------
    @property
    def mode(self) -> str:
        with self._mode_cond:
            return self._mode

    def set_mode(self, mode: str) -> None:
        """up: answer; down: reset every connection after reading its request;
        stall: hold requests unanswered until the mode changes again."""
        if mode not in _MODES:
            raise ValueError(mode)
        with self._mode_cond:
            self._mode = mode
            self._mode_cond.notify_all()

    def wait_while_stalled(self) -> str:
        with self._mode_cond:
            while self._mode == STALL:
                self._mode_cond.wait()
            return self._mode

    def stalled_requests(self) -> list[Request]:
        return [r for r in self.log.snapshot() if r.outcome == "pending"]

    def override(self, path: str, responder: Responder | Response, once: bool = True) -> None:
        """Answer `path` with `responder` instead of the normal page.

        `responder` is a Response or a callable taking the Request and
        returning a Response (or None to fall through to the normal page).
        With once=True it is used for the first matching request only.
        """
        fn: Responder = (lambda r, resp=responder: resp) if isinstance(responder, Response) else responder
        with self._lock:
            self._overrides.setdefault(path, []).append((fn, once))

    def clear_overrides(self) -> None:
        with self._lock:
            self._overrides.clear()

    def respond(self, req: Request) -> Response:
        fn = None
        with self._lock:
            chain = self._overrides.get(req.path)
            if chain:
                fn, once = chain[0]
                if once:
                    chain.pop(0)
        if fn is not None:
            resp = fn(req)
            if resp is not None:
                return resp
        route = self._routes.get(req.path)
        if route is None or (req.method not in ("GET", "HEAD") and req.path != REPORT_PATH):
            return Response.html(page("Not found", "<h1>404</h1>"), 404)
        return route(req)

    def _report_route(self, req: Request) -> Response:
        if req.method != "POST":
            return Response(405, b"", "text/plain")
        if self.verbose and req.report is not None:
            sys.stderr.write(f"standin: report {json.dumps(req.report, ensure_ascii=False)}\n")
        return Response(204, b"", "text/plain")


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Serve the stand-in Lumivora service.")
    ap.add_argument("--host", default=DEFAULT_HOST)
    ap.add_argument("--port", type=int, default=DEFAULT_PORT)
    ap.add_argument("--down", action="store_true",
                    help="start in down mode (reset every connection), to see the offline page")
    ap.add_argument("--quiet", action="store_true", help="do not log requests")
    args = ap.parse_args(argv)
    service = StandinService(args.host, args.port, verbose=not args.quiet)
    try:
        service.start()
    except RuntimeError as e:
        print(f"standin: {e}", file=sys.stderr)
        return 1
    if args.down:
        service.set_mode(DOWN)
    print(f"Lumivora stand-in service on {service.base_url}/ "
          f"({'down' if args.down else 'up'}; Ctrl-C to stop)", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
