"""A window of another program to drag files from, as a file manager offers
them: "text/uri-list" with the files' addresses and "text/plain" with the same
lines. Run with Debian's Python 3 (python3-gi, GTK 3):

    drag_source.py X Y FILE...

It shows a small window at X, Y (the display's pixels), prints "ready" once
the window is on the display and "dropped <accepted>" when a drag from it
ends; it ends by itself after two minutes."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(f, None) for f in files]

win = Gtk.Window(title="Orvanta drag source")
win.set_decorated(False)
win.set_default_size(120, 80)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="papers"))
win.add(box)

targets = [Gtk.TargetEntry.new("text/uri-list", 0, 0), Gtk.TargetEntry.new("text/plain", 0, 1)]
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)


def data_get(_widget, _context, selection, info, _time):
    if info == 0:
        selection.set_uris(uris)
    else:
        selection.set_text("\r\n".join(uris), -1)


def drag_end(_widget, context):
    print(f"dropped {context.get_selected_action() != 0}", flush=True)


def failed(_widget, _context, result):
    print(f"refused {int(result)}", flush=True)
    return False


box.connect("drag-data-get", data_get)
box.connect("drag-end", drag_end)
box.connect("drag-failed", failed)
win.connect("map-event", lambda *_: print("ready", flush=True) or False)
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
