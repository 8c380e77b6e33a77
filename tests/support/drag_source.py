#!/usr/bin/env python3
"""A window that offers one file to drag, as a file manager does: text/uri-list with the file's
address. Run with Debian's interpreter (GTK 3 through python3-gi).

  drag_source.py FILE X Y

Places itself at X, Y on the screen (there is no window manager under the tests' Xvfb), prints
"ready" once mapped, and a line for each step of a drag (begin, data asked for, end, failed with
the reason), so that a test can tell where a drag stopped."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def main():
    path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    uri = GLib.filename_to_uri(path, None)
    window = Gtk.Window(title="Zuno drag source")
    window.set_default_size(240, 80)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=GLib.path_get_basename(path)))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()

    def data_get(widget, context, data, info, time):
        data.set_uris([uri])
        say("data", data.get_target().name())

    box.connect("drag-begin", lambda *_: say("begin"))
    box.connect("drag-data-get", data_get)
    box.connect("drag-end", lambda *_: say("end"))
    box.connect("drag-failed", lambda widget, context, result: say("failed", result.value_nick))
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
