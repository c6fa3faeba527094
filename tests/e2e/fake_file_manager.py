#!/usr/bin/python3
"""A stand-in file manager on the session bus: owns org.freedesktop.FileManager1
and writes every call it gets to a file, one JSON object a line.

    fake_file_manager.py CALLS_FILE READY_FILE

READY_FILE is created once the bus name is owned, so a test can wait for it
instead of sleeping. Uses DBUS_SESSION_BUS_ADDRESS, like any session client.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

from gi.repository import Gio, GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
INTERFACE = f"""
<node>
  <interface name="{NAME}">
    <method name="ShowFolders">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""


def main() -> int:
    calls, ready = Path(sys.argv[1]), Path(sys.argv[2])
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def on_call(_conn, sender, _path, _iface, method, params, invocation):
        uris, startup_id = params.unpack()
        with calls.open("a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id,
                                "sender": sender}, ensure_ascii=False) + "\n")
        invocation.return_value(None)

    def on_bus(conn, _name):
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(_conn, _name):
        ready.write_text("ready\n")

    def on_lost(_conn, _name):
        sys.stderr.write(f"lost or could not own {NAME}\n")
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     on_bus, on_name, on_lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
