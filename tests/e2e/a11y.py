#!/usr/bin/python3
"""Reads and drives the app's windows through the accessibility bus
(AT-SPI), the way a screen reader would: what a dialog says is read as
text, not guessed from pixels, and a button is pressed by its label.

Run with the app's DISPLAY and session bus in the environment (a fresh
process each time, so that no connection outlives the test's private bus):

    a11y.py windows [APP]            JSON list of the app's top-level windows
    a11y.py press WINDOW BUTTON [APP]  presses the button labelled BUTTON in the
                                     window titled WINDOW; exit status 3 when
                                     no such button is showing
    a11y.py activate ITEM [APP]      activates the menu item labelled ITEM
    a11y.py shortcuts [APP]          JSON object from each menu item's label to
                                     the shortcut it shows ("<Primary>equal"),
                                     "" for none
    a11y.py frames                   JSON list of every application's top-level
                                     windows with an id that stays the same
                                     while the window lives (for a desktop
                                     without X11 tools)

APP is the accessible application name, "lumivora" by default.
"""

from __future__ import annotations

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 40


def _children(node):
    """The node's children; one that went away while we looked is left out."""
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield child


def _apps(name: str):
    for app in _children(Atspi.get_desktop(0)):
        if (app.get_name() or "") == name:
            yield app


def _walk(node, depth=0):
    if node is None or depth > MAX_DEPTH:
        return
    yield node
    for child in _children(node):
        yield from _walk(child, depth + 1)


def _showing(node) -> bool:
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def windows(app_name: str) -> list[dict]:
    out = []
    for app in _apps(app_name):
        for window in _children(app):
            texts, buttons = [], []
            for node in _walk(window):
                role = node.get_role_name()
                name = node.get_name() or ""
                if role == "push button" and _showing(node):
                    buttons.append(name)
                elif role == "label" and name:
                    texts.append(name)
            out.append({"role": window.get_role_name(), "name": window.get_name() or "",
                        "showing": _showing(window), "texts": texts, "buttons": buttons})
    return out


def frames() -> list[dict]:
    out = []
    for app in _children(Atspi.get_desktop(0)):
        try:
            pid = app.get_process_id()
        except Exception:  # an application that went away while we looked
            continue
        for window in _children(app):
            try:
                # The object path ends in a number unique within the process.
                number = int(window.path.rsplit("/", 1)[-1]) if window.path[-1:].isdigit() else 0
                out.append({"id": pid * 1_000_000 + number, "pid": pid, "app": app.get_name() or "",
                            "role": window.get_role_name(), "name": window.get_name() or "",
                            "showing": _showing(window)})
            except Exception:
                continue
    return out


def shortcuts(app_name: str) -> dict:
    out = {}
    for app in _apps(app_name):
        for window in _children(app):
            for node in _walk(window):
                if node.get_role_name() != "menu item":
                    continue
                action = node.get_action_iface()
                binding = action.get_key_binding(0) if action is not None and action.get_n_actions() else ""
                # GTK gives "mnemonic;menu path;shortcut".
                out[node.get_name() or ""] = (binding or "").split(";")[-1]
    return out


def _act(app_name: str, roles: tuple[str, ...], label: str, within: str | None) -> bool:
    for app in _apps(app_name):
        for window in _children(app):
            if within is not None and (window.get_name() or "") != within:
                continue
            for node in _walk(window):
                if node.get_role_name() in roles and (node.get_name() or "") == label:
                    action = node.get_action_iface()
                    if action is not None and action.get_n_actions() > 0:
                        return action.do_action(0)
    return False


def main(argv: list[str]) -> int:
    if len(argv) >= 1 and argv[0] == "windows":
        print(json.dumps(windows(argv[1] if len(argv) > 1 else "lumivora"), ensure_ascii=False))
        return 0
    if argv[:1] == ["frames"]:
        print(json.dumps(frames(), ensure_ascii=False))
        return 0
    if argv[:1] == ["shortcuts"]:
        print(json.dumps(shortcuts(argv[1] if len(argv) > 1 else "lumivora"), ensure_ascii=False))
        return 0
    if len(argv) >= 3 and argv[0] == "press":
        app = argv[3] if len(argv) > 3 else "lumivora"
        return 0 if _act(app, ("push button",), argv[2], argv[1]) else 3
    if len(argv) >= 2 and argv[0] == "activate":
        app = argv[2] if len(argv) > 2 else "lumivora"
        return 0 if _act(app, ("menu item",), argv[1], None) else 3
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
