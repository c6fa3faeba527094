#!/usr/bin/python3
"""A hostile update server for the updater's integration test: HTTPS on
loopback with the same test authority as update_service.py, answering in the
ways a broken or malicious server might, and a plain-HTTP server beside it
that serves files and writes down every request it gets (so a test can tell
that the updater never went there).

    hostile_service.py --certs DIR --root DIR --log FILE --good URL

prints "READY <https port> <http port>" once both listen. HTTPS paths:

    /long/<n>                200 announcing <n> bytes, sending a few, then
                             holding the connection open
    /endless/<status>        <status> with a body that never ends
    /endless-redirect/<rest> 302 to <--good>/<rest> with a body that never ends
    /to-http/<rest>          302 to http://127.0.0.1:<http port>/<rest>

The plain-HTTP server answers files under --root and logs each request path
as one line in --log. Both run until standard input closes.
"""

from __future__ import annotations

import argparse
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from standin import Server  # noqa: E402
from update_service import make_certificates  # noqa: E402

HOST = "127.0.0.1"
CHUNK = b"\0" * 65536


class _Hostile(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        try:
            if parts[0] == "long" and len(parts) == 2:
                self._headers(200, {"Content-Length": parts[1]})
                self.wfile.write(b"\x1f\x8b\x08\0not all of it")
                self.wfile.flush()
                # Until the client gives up on us.
                self.rfile.read(1)
            elif parts[0] == "endless" and len(parts) == 2:
                self._headers(int(parts[1]), {"Connection": "close"})
                self._forever()
            elif parts[0] == "endless-redirect" and len(parts) >= 2:
                location = self.server.good + "/" + "/".join(parts[1:])
                self._headers(302, {"Location": location, "Connection": "close"})
                self._forever()
            elif parts[0] == "to-http" and len(parts) >= 2:
                location = f"http://{HOST}:{self.server.plain_port}/" + "/".join(parts[1:])
                self._headers(302, {"Location": location, "Content-Length": "0"})
            else:
                self._headers(404, {"Content-Length": "0"})
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def _headers(self, status: int, headers: dict) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()

    def _forever(self) -> None:
        while True:
            self.wfile.write(CHUNK)


class _Plain(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with self.server.log_lock, open(self.server.log, "a") as log:
            log.write(self.path + "\n")
        file = (self.server.root / self.path.lstrip("/")).resolve()
        if file.is_file() and self.server.root.resolve() in file.parents:
            body = file.read_bytes()
            self.send_response(200)
        else:
            body = b""
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--certs", required=True, type=Path)
    ap.add_argument("--root", required=True, type=Path)
    ap.add_argument("--log", required=True, type=Path)
    ap.add_argument("--good", required=True, help="base URL of a well-behaved server")
    args = ap.parse_args()
    _, cert, key = make_certificates(args.certs)

    plain = Server((HOST, 0), _Plain)
    plain.root, plain.log, plain.log_lock = args.root, args.log, threading.Lock()
    args.log.touch()
    hostile = Server((HOST, 0), _Hostile)
    hostile.plain_port, hostile.good = plain.server_address[1], args.good.rstrip("/")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    hostile.socket = context.wrap_socket(hostile.socket, server_side=True)
    for server in (plain, hostile):
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    print(f"READY {hostile.server_address[1]} {plain.server_address[1]}", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    for server in (plain, hostile):
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
