#!/usr/bin/python3
"""A stand-in for the update service: HTTPS on loopback with a certificate
authority made for the test by `openssl`, so that the app verifies the
server exactly as it would the real one once it is told (SSL_CERT_FILE) to
trust that authority.

In-process (end-to-end tests):

    service = UpdateService(port, certs_dir).start()
    service.set_manifest({...}); service.put("/downloads/pkg.tar.gz", data)

As a program (the updater's integration test):

    update_service.py --certs DIR --root DIR [--log FILE]

prints "READY <port>" once it listens on an ephemeral port. Paths map to
files under --root, with a few made-up ones:

    /status/<code>             answers with that status and no body
    /redirect/<n>/<rest>       n redirects in a row, the last one to /<rest>
    /other-host/<rest>         302 to https://localhost:<port>/<rest>
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Callable, Optional
from urllib.parse import urlsplit

from standin import BackgroundService, RequestLog, Server, reset_connection

HOST = "127.0.0.1"


def make_certificates(folder: Path) -> tuple[Path, Path, Path]:
    """A throw-away authority and a server certificate for 127.0.0.1 and
    localhost signed by it: (ca.pem, server.pem, server.key)."""
    folder.mkdir(parents=True, exist_ok=True)
    ca, ca_key = folder / "ca.pem", folder / "ca.key"
    cert, key = folder / "server.pem", folder / "server.key"
    if cert.exists() and key.exists() and ca.exists():
        return ca, cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
            "-subj", "/CN=Lumivora test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = folder / "server.csr"
    openssl("req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return ca, cert, key


@dataclasses.dataclass
class Request:
    t: float
    method: str
    target: str
    headers: dict  # lower-cased names
    status: Optional[int] = None
    outcome: str = "pending"  # answered | reset | client-gone

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name.lower())

    def as_json(self) -> dict:
        return {"method": self.method, "target": self.target, "headers": self.headers,
                "status": self.status, "outcome": self.outcome}


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/octet-stream"
    headers: dict = dataclasses.field(default_factory=dict)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumivoraUpdates/1"
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        service: UpdateService = self.server.service
        req = Request(time.monotonic(), self.command, self.path,
                      {k.lower(): v for k, v in self.headers.items()})
        service._record(req)
        if service.down:
            self._reset(req)
            return
        reply = service.respond(req, self)
        if reply is None:  # the body was streamed by the route itself
            return
        self._send(req, reply)

    do_HEAD = do_GET

    def _reset(self, req: Request) -> None:
        reset_connection(self)
        req.outcome = "reset"
        self.server.service._changed()

    def _send(self, req: Request, reply: Reply) -> None:
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            if reply.status not in (204, 304):
                self.send_header("Content-Length", str(len(reply.body)))
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD" and reply.status not in (204, 304):
                self.wfile.write(reply.body)
            self.wfile.flush()
            req.outcome = "answered"
        except (ConnectionError, OSError):
            self.close_connection = True
            req.outcome = "client-gone"
        req.status = reply.status
        self.server.service._changed()

    def send_file(self, req: Request, path: Path) -> None:
        """Streams a (large) file without holding it in memory."""
        size = path.stat().st_size
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command != "HEAD":
                with open(path, "rb") as f:
                    while chunk := f.read(1 << 20):
                        self.wfile.write(chunk)
            self.wfile.flush()
            req.outcome = "answered"
        except (ConnectionError, OSError):
            self.close_connection = True
            req.outcome = "client-gone"
        req.status = 200
        self.server.service._changed()


class UpdateService(BackgroundService):
    def __init__(self, port: int, certs: Path, root: Optional[Path] = None,
                 log_file: Optional[Path] = None) -> None:
        self.port = port
        self.certs = certs
        self.root = root
        self.log_file = log_file
        self.down = False
        self.ca_file, self._cert, self._key = make_certificates(certs)
        # Guards the routes and the log file; the requests are in `log`.
        self._lock = threading.Lock()
        self.log = RequestLog()
        self._routes: dict[str, Callable[[Request], Reply]] = {}

    @property
    def base_url(self) -> str:
        return f"https://{HOST}:{self.port}"

    # -- lifecycle -------------------------------------------------------
    def start(self) -> "UpdateService":
        try:
            httpd = Server((HOST, self.port), _Handler)
        except OSError as e:
            raise RuntimeError(f"cannot listen on {HOST}:{self.port} ({e})") from e
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._cert, self._key)
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
        self._serve(httpd, "update-service")
        return self

    # -- content ---------------------------------------------------------
    def route(self, path: str, fn: Callable[[Request], Reply]) -> None:
        with self._lock:
            self._routes[path] = fn

    def put(self, path: str, body: bytes, status: int = 200,
            content_type: str = "application/octet-stream") -> None:
        self.route(path, lambda r: Reply(status, body, content_type))

    def set_manifest(self, manifest: dict, path: str = "/downloads/latest.json") -> None:
        self.put(path, json.dumps(manifest, ensure_ascii=False).encode("utf-8"), 200, "application/json")

    def respond(self, req: Request, handler: _Handler) -> Optional[Reply]:
        path = req.path
        with self._lock:
            route = self._routes.get(path)
        if route is not None:
            return route(req)
        parts = path.strip("/").split("/")
        if parts[0] == "status" and len(parts) == 2 and parts[1].isdigit():
            return Reply(int(parts[1]))
        if parts[0] == "redirect" and len(parts) >= 3 and parts[1].isdigit():
            n, rest = int(parts[1]), "/".join(parts[2:])
            target = f"/redirect/{n - 1}/{rest}" if n > 1 else f"/{rest}"
            return Reply(302, b"", "text/plain", {"Location": target})
        if parts[0] == "other-host" and len(parts) >= 2:
            return Reply(302, b"", "text/plain",
                         {"Location": f"https://localhost:{self.port}/{'/'.join(parts[1:])}"})
        if self.root is not None:
            file = (self.root / path.lstrip("/")).resolve()
            if file.is_file() and self.root.resolve() in file.parents:
                handler.send_file(req, file)
                return None
        return Reply(404, b"not found", "text/plain")

    # -- the log ---------------------------------------------------------
    def _record(self, req: Request) -> None:
        self.log.add(req)

    def _changed(self) -> None:
        if self.log_file is not None:
            with self._lock:
                done = [r for r in self.log.snapshot() if r.outcome != "pending"]
                tmp = self.log_file.with_suffix(".tmp")
                tmp.write_text("".join(json.dumps(r.as_json()) + "\n" for r in done))
                os.replace(tmp, self.log_file)
        self.log.changed()

    def requests(self) -> list[Request]:
        return self.log.snapshot()

    def wait_for(self, predicate: Callable[[list[Request]], object], timeout: float, what: str,
                 check: Optional[Callable[[], None]] = None):
        return self.log.wait_for(predicate, timeout, what, check)

    def wait_for_request(self, path: str, timeout: float, done: bool = True,
                         check: Optional[Callable[[], None]] = None, after: int = 0) -> Request:
        """The first request for `path` (after the first `after` requests),
        once it has been answered or reset when `done`."""
        def pred(items):
            for r in items[after:]:
                if r.path == path and (not done or r.outcome != "pending"):
                    return r
            return None
        return self.wait_for(pred, timeout, f"a request for {path}", check)


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Serve update manifests and packages over HTTPS on loopback.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--certs", required=True, type=Path, help="folder for the test authority and certificate")
    ap.add_argument("--root", type=Path, help="folder whose files are served")
    ap.add_argument("--log", type=Path, help="file that lists every answered request as JSON lines")
    args = ap.parse_args(argv)
    service = UpdateService(args.port, args.certs, args.root, args.log).start()
    print(f"READY {service.port}", flush=True)
    try:
        # Ends when whoever started it closes our standard input.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
