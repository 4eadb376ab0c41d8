#!/usr/bin/python3
"""Prints, as one JSON list, what a screen reader finds in the windows of the process PID: every
object of their web content in tree order, with its role, its name, its placeholder and the role
of its parent. Reads the accessibility bus of the session (at-spi2-core), as a screen reader does.

    a11y_tree.py PID
"""
import json
import sys

import pyatspi


def attributes(node):
    out = {}
    for pair in node.getAttributes() or []:
        key, _, value = pair.partition(":")
        out[key] = value
    return out


def walk(node, window, parent_role, found, depth=0):
    role = node.getRoleName()
    attrs = attributes(node)
    if attrs.get("toolkit") == "WebKitGTK" and role not in ("filler", "scroll pane", "document web"):
        found.append(
            {
                "window": window,
                "role": role,
                "name": (node.name or "").strip(),
                "placeholder": attrs.get("placeholder-text"),
                "tag": attrs.get("tag"),
                "parent": parent_role,
                "showing": node.getState().contains(pyatspi.STATE_SHOWING),
            }
        )
    if depth > 60:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, window, role, found, depth + 1)


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    app = next((a for a in apps if a is not None and a.get_process_id() == pid), None)
    if app is None:
        sys.exit(f"no application of process {pid} on the accessibility bus")
    found = []
    for i in range(app.childCount):
        frame = app.getChildAtIndex(i)
        if frame is not None:
            walk(frame, frame.name, "frame", found)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
