#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A window that stands for the application the user works in: it has a text field with
the keyboard and appends the name of every key it receives to the file given as its
argument, one line each, so that a test can tell where typing went. LOG_FILE.focus exists
while the window itself knows it has the keyboard: a desktop may report the focus change
before that, and a key typed in between is lost.

    key_logger.py LOG_FILE
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

TITLE = "Registro de teclas"


def main():
    log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
    focus_mark = sys.argv[1] + ".focus"

    def on_key(_widget, event):
        log.write((Gdk.keyval_name(event.keyval) or str(event.keyval)) + "\n")
        return False

    window = Gtk.Window(title=TITLE)
    window.set_default_size(500, 300)
    window.move(40, 40)
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("key-press-event", on_key)
    window.connect("focus-in-event", lambda *_: open(focus_mark, "w").close())
    window.connect("focus-out-event", lambda *_: os.path.exists(focus_mark) and
                   os.unlink(focus_mark))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
