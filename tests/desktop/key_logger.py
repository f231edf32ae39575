#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A window that stands for the application the user works in: it has a text field with
the keyboard and appends the name of every key it receives to the file given as its
argument, one line each, so that a test can tell where typing went.

    key_logger.py LOG_FILE
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

TITLE = "Registro de teclas"


def main():
    log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")

    def on_key(_widget, event):
        log.write((Gdk.keyval_name(event.keyval) or str(event.keyval)) + "\n")
        return False

    window = Gtk.Window(title=TITLE)
    window.set_default_size(500, 300)
    window.move(40, 40)
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("key-press-event", on_key)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
