#!/usr/bin/python3
"""Finds a push button by its accessible name in the application of a process and presses it,
through the accessibility bus (AT-SPI) of the session, as assistive technology would.

    atspi_press.py PID NAME [--timeout S] [--in-dialogs] [--find-only] [--print-labels]

--in-dialogs looks only inside the application's dialogs: a web view whose page hangs cannot
answer for its own content, and asking it would stall the search. --print-labels writes the text
of every label in the button's window, one per line, before pressing: what a dialog says.

Exits 0 once pressed (or found, with --find-only), 1 when no such button appeared in time. Run
with Debian's python3, which has the GObject bindings."""

import argparse
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def buttons_named(accessible, name, depth=0):
    if accessible is None or depth > 40:
        return
    try:
        role = accessible.get_role()
        label = accessible.get_name()
        count = accessible.get_child_count()
    except Exception:  # the object went away while we looked
        return
    if role == Atspi.Role.PUSH_BUTTON and label == name:
        yield accessible
    for index in range(count):
        try:
            child = accessible.get_child_at_index(index)
        except Exception:
            continue
        yield from buttons_named(child, name, depth + 1)


def labels(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    try:
        role = accessible.get_role()
        text = accessible.get_name()
        count = accessible.get_child_count()
    except Exception:
        return
    if role == Atspi.Role.LABEL and text:
        yield text
    for index in range(count):
        try:
            child = accessible.get_child_at_index(index)
        except Exception:
            continue
        yield from labels(child, depth + 1)


DIALOG_ROLES = (Atspi.Role.ALERT, Atspi.Role.DIALOG)


def find(pid, name, in_dialogs):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        try:
            if application is None or application.get_process_id() != pid:
                continue
            windows = [application.get_child_at_index(i)
                       for i in range(application.get_child_count())]
        except Exception:
            continue
        for window in windows:
            try:
                if in_dialogs and window.get_role() not in DIALOG_ROLES:
                    continue
            except Exception:
                continue
            for button in buttons_named(window, name):
                return button, window
    return None, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("name")
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--find-only", action="store_true")
    parser.add_argument("--in-dialogs", action="store_true")
    parser.add_argument("--print-labels", action="store_true")
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    while True:
        button, window = find(args.pid, args.name, args.in_dialogs)
        if button is not None:
            if args.print_labels:
                for text in labels(window):
                    print(text.replace("\n", " "))
                sys.stdout.flush()
            if not args.find_only:
                button.do_action(0)
            return 0
        if time.monotonic() >= deadline:
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
