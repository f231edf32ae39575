# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard driven as a person would: pointer clicks (xdotool) at the places
AT-SPI reports, the texts it shows compared with the one table of the wizard's fixed texts
(fixed_texts.json beside this file: the page titles, the page's labels, its buttons and
choices, the progress rows and the dialogs' texts), screenshots, and the program started
and ended with bounds.

Needs DISPLAY and a D-Bus session (tests/support/with-xvfb.sh). Screenshots go to ARTIFACTS
($TOLVANE_BUILD_DIR/artifacts/ui/ unless a driver sets another folder).
"""
import json
import os
import subprocess
import time

import pyatspi

from .common import BUILD, PHONE_SIM, SOURCE, WIZARD, Failure, check  # noqa: F401 (for the drivers)
from .common import wait_for as _wait_for

ARTIFACTS = os.path.join(BUILD, "artifacts", "ui")

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixed_texts.json"),
          encoding="utf-8") as table:
    TEXTS = json.load(table)
SUCCESS_TEXTS = TEXTS["pages"]["final"]
SHOW_DIRECTLY = TEXTS["show_directly"]


def wait_for(what, probe, timeout=20.0, step=0.1):
    """As common.wait_for; the accessible tree changes under the probe: any error of it
    counts as "not yet"."""
    return _wait_for(what, probe, timeout, step, passing=Exception)


def screenshot(name, folder=None, required=False):
    """The whole screen into `folder` (ARTIFACTS), as name.png; its path. A screenshot that
    fails fails the driver only when it is `required` (a measurement is made on it)."""
    folder = folder or ARTIFACTS
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path], timeout=20, check=required)
    return path


def read_ppm(png):
    """A screenshot's pixels: (width, height, RGB bytes row by row)."""
    raw = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], capture_output=True,
                         timeout=30, check=True).stdout
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum, separated by whitespace
        while raw[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    return width, height, raw[pos + 1:]


# --- the accessible tree -------------------------------------------------------------

def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def find(app, role=None, name=None, shown=True):
    for node in walk(app):
        if role is not None and node.getRoleName() != role:
            continue
        if name is not None and node.name != name:
            continue
        if shown and not showing(node):
            continue
        return node
    return None


def texts_shown(app):
    return [n.name for n in walk(app) if n.getRoleName() == "label" and showing(n)]


def names_shown(app, role):
    return sorted(n.name for n in walk(app) if n.getRoleName() == role and showing(n))


def check_page(app, page, title):
    """The window is titled with the page's title (the assistant shows the current page's
    title there), and the labels it shows are the page's texts, each exactly as the table
    has it, and nothing else."""
    frame = find(app, role="frame")
    check(frame is not None and frame.name == title,
          "page %s is titled %r, the table has %r" % (page, frame.name if frame else None, title))
    expected = sorted(TEXTS["pages"][page])
    shown = sorted(texts_shown(app))
    check(shown == expected, "page %s shows the labels\n  %r\nthe table has\n  %r" % (page, shown, expected))


def check_progress(app):
    """The progress list: its two column titles and its three rows, in order."""
    view = find(app, name="Progreso de la vinculación", shown=False)
    check(view is not None, "the progress list has no accessible name")
    nodes = list(walk(view))
    headers = [n.name for n in nodes if n.getRoleName() == "table column header"]
    check(headers == TEXTS["progress_columns"], "progress columns %r" % headers)
    cells = [n.name for n in nodes if n.getRoleName() == "table cell" and n.name]
    states = TEXTS["progress_states"]
    check([c for c in cells if c not in states] == TEXTS["progress_rows"],
          "progress rows %r" % cells)
    check(len([c for c in cells if c in states]) == len(TEXTS["progress_rows"]),
          "one state text per progress row: %r" % cells)


def click(node):
    """A real pointer click in the middle of the widget, where AT-SPI says it is."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    check(box.width > 0 and box.height > 0, "no place on screen for " + node.name)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    # (No --sync: it waits for ever when the pointer is already there.)
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], timeout=10, check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "click", "1"], timeout=10, check=True)


def click_button(app, name, timeout=20.0):
    button = wait_for("button " + name,
                      lambda: find(app, role="push button", name=name), timeout)
    click(button)


def answer_question(app, title, button="Aceptar"):
    """Answers the wizard's question dialog with a click on `button`; a dialog of the table
    of fixed texts has its texts compared with the table's first."""
    dialog = wait_for("dialog " + title, lambda: next(
        (n for n in walk(app) if n.getRoleName() in ("alert", "dialog") and showing(n)
         and any(c.name == title for c in walk(n))), None))
    known = [texts for texts in TEXTS["dialogs"].values() if texts[0] == title]
    if known:
        shown = sorted(n.name for n in walk(dialog) if n.getRoleName() == "label" and n.name)
        check(shown == sorted(known[0]), "dialog %s shows %r" % (title, shown))
    screenshot("question-" + title.replace(" ", "_"))
    target = wait_for("its " + button + " button",
                      lambda: find(dialog, role="push button", name=button))
    click(target)


# --- the programs --------------------------------------------------------------------

def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, LANG="C.UTF-8", LANGUAGE="es", GDK_BACKEND="x11")
    env.pop("NO_AT_BRIDGE", None)
    env.pop("GTK_MODULES", None)
    return env


def start_wizard(home, log, close_stdin=False):
    # Started with standard input on /dev/null (as CI starts it) or with none at all.
    return subprocess.Popen([WIZARD], env=environment(home), stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, close_fds=True,
                            preexec_fn=(lambda: os.close(0)) if close_stdin else None)


def end_process(process, what, timeout=20):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure(what + " did not end")


def test_cards(work):
    built = os.path.join(BUILD, "test-cards", "card2.profile")
    if os.path.exists(built):
        return built
    cards = os.path.join(work, "cards")
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "make-test-cards.sh"), cards],
                   check=True, timeout=120, stdout=subprocess.DEVNULL)
    return os.path.join(cards, "card2.profile")


def wizard_window(pid):
    app = wait_for("the wizard on the accessibility bus", lambda: find_app(pid), 30)
    return app
