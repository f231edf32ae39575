# SPDX-License-Identifier: LGPL-2.1-or-later
"""The wizard with the keyboard alone: keys through xdotool, the focused widget as AT-SPI
reports it, and waits that pump this process's main loop (so AT-SPI's events arrive).
"""
import subprocess
import time

import pyatspi
from gi.repository import GLib

from . import gui
from .common import Failure


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, probe, timeout=20.0, step=0.05):
    return gui.wait_for(what, lambda: (pump(), probe())[1], timeout, step)


def key(*names):
    for name in names:
        subprocess.run(["xdotool", "key", name], timeout=10, check=True)
        time.sleep(0.15)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "60", text], timeout=10, check=True)


def focused(app):
    return next((n for n in gui.walk(app) if n.getState().contains(pyatspi.STATE_FOCUSED)
                 and n.getRoleName() in ("push button", "radio button", "check box",
                                         "password text", "text")), None)


def tab_to(app, name, presses=12):
    """Moves the keyboard focus with Tab until it is on `name`."""
    for _ in range(presses):
        try:
            node = wait_for("a focused widget", lambda: focused(app), 2)
        except Failure:  # the keyboard is on no widget yet: Tab finds the first one
            node = None
        if node is not None and node.name == name:
            return node
        key("Tab")
    raise Failure("Tab never reached %r" % name)
