#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard driven as a person would: pointer clicks (xdotool) at the places
AT-SPI reports, the simulated phone reading the QR code off the screen.

Run 1 (fresh HOME): the introduction is shown; Next through the pages with WiFi chosen; on
the pairing page the show-directly box is ticked and the phone pairs and serves the
certificates; the final page shows the success texts; Close, then OK ends the program; the
phone saw the close command; the settings file holds "jumpintro=242;".
On every page, and in every question dialog, the texts the window shows are compared with
the one table of the wizard's fixed texts (tests/system/wizard/fixed_texts.json): the page titles, the
page's labels, its buttons and choices, the progress rows and the dialogs' texts.
Run 2 (same HOME, no standard input at all): the wizard opens straight on the pairing page with the box ticked;
"Cancelar", then OK ends it.

Needs DISPLAY and a D-Bus session (tests/support/with-xvfb.sh) and TOLVANE_BUILD_DIR,
TOLVANE_SOURCE_DIR. Screenshots of every page go to $TOLVANE_BUILD_DIR/artifacts/ui/.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

BUILD = os.environ["TOLVANE_BUILD_DIR"]
SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
WIZARD = os.path.join(BUILD, "wizard", "TolvaneWizard")
PHONE_SIM = os.path.join(BUILD, "tools", "phone-sim", "tolvane-phone-sim")
ARTIFACTS = os.path.join(BUILD, "artifacts", "ui")

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixed_texts.json"),
          encoding="utf-8") as table:
    TEXTS = json.load(table)
SUCCESS_TEXTS = TEXTS["pages"]["final"]
SHOW_DIRECTLY = TEXTS["show_directly"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=20.0, step=0.1):
    """Polls `probe` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception:  # the accessible tree changes under us; try again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], timeout=20, check=False)
    return path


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


def first_run(work, home, card):
    transcript = os.path.join(work, "transcript.jsonl")
    with open(os.path.join(work, "wizard1.log"), "wb") as log:
        wizard = start_wizard(home, log)
        phone = None
        try:
            app = wizard_window(wizard.pid)
            titles = TEXTS["page_titles"]
            wait_for("the introduction", lambda: find(app, role="label", name="TolvaneWizard v1.1.1"))
            screenshot("page0-introduction")
            check_page(app, "introduction", titles[0])
            click_button(app, "Siguiente")

            wifi = wait_for("the WiFi choice", lambda: find(app, role="radio button", name="WiFi"))
            check(wifi.getState().contains(pyatspi.STATE_CHECKED), "WiFi is not preselected")
            check(names_shown(app, "radio button") == sorted(TEXTS["choices"]),
                  "choices %r" % names_shown(app, "radio button"))
            check_page(app, "steps", titles[1])
            click(wifi)
            wait_for("WiFi chosen", lambda: wifi.getState().contains(pyatspi.STATE_CHECKED))
            screenshot("page1-steps")
            click_button(app, "Siguiente")

            wait_for("the usage page", lambda: any(
                t.startswith("- Al finalizar este asistente") for t in texts_shown(app)))
            screenshot("page2-usage")
            check_page(app, "usage", titles[2])
            click_button(app, "Siguiente")

            qr = wait_for("the QR code", lambda: find(app, name="Código QR de vinculación"))
            check(qr.description != "", "the QR code has no accessible description")
            check_page(app, "pairing", titles[3])
            check_progress(app)
            check(names_shown(app, "check box") == [SHOW_DIRECTLY],
                  "check boxes %r" % names_shown(app, "check box"))
            check(find(app, role="push button", name=TEXTS["pairing_cancel"]) is not None,
                  "no " + TEXTS["pairing_cancel"] + " on the pairing page")
            box = wait_for("the show-directly box",
                           lambda: find(app, role="check box", name=SHOW_DIRECTLY))
            check(not box.getState().contains(pyatspi.STATE_CHECKED), "box ticked on a first run")
            click(box)
            wait_for("the box ticked", lambda: box.getState().contains(pyatspi.STATE_CHECKED))
            screenshot("page3-pairing-qr")

            phone = subprocess.Popen(
                [PHONE_SIM, "--qr-from-screen", "--card", card, "--transcript", transcript,
                 "--timeout", "90"],
                env=environment(home), stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(work, "phone.log"), "wb"), stderr=subprocess.STDOUT)

            wait_for("the success texts", lambda: all(
                t in texts_shown(app) for t in SUCCESS_TEXTS), timeout=60)
            check(find(app, role="push button", name=TEXTS["hide"]) is not None,
                  "no '%s' after a successful pairing" % TEXTS["hide"])
            check_page(app, "final", TEXTS["final_title_after_pairing"])
            check_progress(app)
            check(os.path.exists("/tmp/ruvoWizard_service.socket"), "the service is not up")
            rows = find(app, name="Progreso de la vinculación", shown=False).description
            check(rows.count("(completado)") == 3, "progress rows: " + rows)
            screenshot("page4-final")

            click_button(app, "Cerrar")
            answer_question(app, TEXTS["dialogs"]["exit"][0])
            status = end_process(wizard, "the wizard")
            check(status == 0, "the wizard ended with status %d" % status)
            check(end_process(phone, "the simulated phone", 30) == 0,
                  "the simulated phone did not end cleanly")
        finally:
            for p in (wizard, phone):
                if p is not None and p.poll() is None:
                    p.kill()
                    p.wait()

    sent = [json.loads(line) for line in open(transcript, encoding="utf-8") if line.strip()]
    closes = [m for m in sent if m.get("dir") == "pc" and m.get("hex", "").startswith("f8000000")]
    check(closes, "the phone never received the close command")
    with open(os.path.join(home, "tolvane.cfg"), encoding="ascii") as f:
        settings = f.read()
    check(settings == "jumpintro=242;\n", "settings file holds %r" % settings)


def second_run(work, home):
    with open(os.path.join(work, "wizard2.log"), "wb") as log:
        wizard = start_wizard(home, log, close_stdin=True)
        try:
            app = wizard_window(wizard.pid)
            box = wait_for("the pairing page at once",
                           lambda: find(app, role="check box", name=SHOW_DIRECTLY))
            check(box.getState().contains(pyatspi.STATE_CHECKED), "the box is not ticked")
            check(find(app, role="label", name="TolvaneWizard v1.1.1") is None,
                  "the introduction was shown")
            wait_for("the QR code", lambda: find(app, name="Código QR de vinculación"))
            check_page(app, "pairing", TEXTS["page_titles"][3])
            screenshot("run2-page3-direct")
            # The page's own "Cancelar" (the assistant has one too; either leaves).
            click_button(app, "Cancelar")
            answer_question(app, TEXTS["dialogs"]["leave"][0])
            status = end_process(wizard, "the wizard")
            check(status == 0, "the wizard ended with status %d" % status)
        finally:
            if wizard.poll() is None:
                wizard.kill()
                wizard.wait()
    with open(os.path.join(home, "tolvane.cfg"), encoding="ascii") as f:
        check(f.read() == "jumpintro=242;\n", "the direct start was not kept")


def main():
    work = tempfile.mkdtemp(prefix="tolvane-e2e-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    try:
        card = test_cards(work)
        first_run(work, home, card)
        second_run(work, home)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        screenshot("failure")
        print("FAILED:", failure, file=sys.stderr)
        for name in ("wizard1.log", "phone.log", "wizard2.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                print("--- " + name, file=sys.stderr)
                print(open(path, errors="replace").read()[-4000:], file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("wizard end-to-end: ok; screenshots in " + ARTIFACTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
