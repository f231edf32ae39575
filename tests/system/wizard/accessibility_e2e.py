#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard as a screen-reader user and a keyboard-only user meet it.

Run 1 (fresh HOME), keys only (xdotool key presses, no pointer): Return through the
introductory pages with WiFi chosen, pairing with the simulated phone reading the QR code
off the screen, the final page; then a signature whose PIN the wizard's own dialog asks
(the PIN typed, Return, the confirmation answered with Alt+A), and the exit question
answered with Alt+A. Meanwhile, through AT-SPI:
- an event listener collects what the notification object says: every page's message as
  it shows, the card instruction and each progress step's new state;
- each page's message is the page's and the window's accessible description;
- the progress table's state cells have texts ("en curso", "completado", "error");
- the PIN entry is named and labelled by "Introduzca PIN:"; the dialogs are named by their
  titles, never by their kind ("Pregunta", "Advertencia");
- the contrast of every text on every page, measured on a screenshot, is at least 4.5:1.
Run 2 (same HOME, straight on the pairing page): Alt+C on the pairing page asks to leave,
Escape too; the question is refused with Escape, then accepted.
Run 3 (large text, GDK_DPI_SCALE=1.5): the window stays within the screen on every page.

Needs DISPLAY and a D-Bus session (tests/support/with-xvfb.sh), TOLVANE_BUILD_DIR and
TOLVANE_SOURCE_DIR. Screenshots go to $TOLVANE_BUILD_DIR/artifacts/accessibility/.
"""
import os
import shutil
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "support"))
from tolvane_e2e import gui, signing  # noqa: E402
from tolvane_e2e.common import logs_in, show_logs, stop, work_with_home  # noqa: E402
from tolvane_e2e.keyboard import key, tab_to, type_text, wait_for  # noqa: E402

ARTIFACTS = os.path.join(gui.BUILD, "artifacts", "accessibility")
check, Failure = gui.check, gui.Failure
MIN_CONTRAST = 4.5
PIN_TITLE = "Introduzca PIN:"
CONFIRM_TITLE = "Confirme la petición de firma digital"
EXIT_TITLE = gui.TEXTS["dialogs"]["exit"][0]
LEAVE_TITLE = gui.TEXTS["dialogs"]["leave"][0]
INSTRUCTION = ("Aproxime y mantenga el Ruvo para leer los certificados. Tome como referencia "
               "la ilustración inferior.")
STEPS = ["Vinculando dispositivo.", "Recuperando certificados del Ruvo", "Finalizando asistente."]


# --- what the reader hears ----------------------------------------------------------

class Listener:
    """Collects the names the wizard's notification object takes, from the change events
    as they arrive (the event carries the new name)."""

    def __init__(self):
        self.said = []
        pyatspi.Registry.registerEventListener(self.on_event,
                                               "object:property-change:accessible-name")

    def on_event(self, event):
        try:
            if event.source.getRoleName() == "notification" and event.any_data:
                self.said.append(str(event.any_data))
        except Exception:  # the source went away
            pass

    def heard(self, text):
        return any(text in s for s in self.said)


def screenshot(name):
    # Measured on: a screenshot that fails fails the run.
    return gui.screenshot(name, ARTIFACTS, required=True)


def dialog_named(app, title):
    return next((n for n in gui.walk(app) if n.getRoleName() in ("alert", "dialog")
                 and gui.showing(n) and any(c.name == title for c in gui.walk(n))), None)


# --- contrast on screenshots ---------------------------------------------------------

def luminance(rgb):
    def channel(v):
        v /= 255.0
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def text_contrast(image, box):
    """The contrast between the text in `box` and its background: the background is the
    box's most common colour, the text's colour the one farthest from it."""
    width, height, pixels = image
    counts = {}
    for y in range(max(0, box[1]), min(height, box[1] + box[3])):
        row = y * width * 3
        for x in range(max(0, box[0]), min(width, box[0] + box[2])):
            i = row + 3 * x
            rgb = (pixels[i], pixels[i + 1], pixels[i + 2])
            counts[rgb] = counts.get(rgb, 0) + 1
    if len(counts) < 2:
        return None  # nothing drawn there
    background = max(counts, key=counts.get)
    return max(ratio(background, c) for c in counts)


def text_boxes(app, roles=("label", "table column header", "table cell", "push button",
                           "check box")):
    boxes = []
    for node in gui.walk(app):
        role = node.getRoleName()
        if role not in roles or not node.name or not gui.showing(node):
            continue
        if not node.getState().contains(pyatspi.STATE_SENSITIVE):
            continue  # a control that cannot be used is exempt from the contrast rule
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if e.width > 0 and e.height > 0:
            boxes.append((role, node.name, (e.x, e.y, e.width, e.height)))
    return boxes


def check_contrast(app, page, measured):
    image = gui.read_ppm(screenshot("contrast-" + page.replace(" ", "-")))
    for role, name, box in text_boxes(app):
        value = text_contrast(image, box)
        check(value is not None, "%s %r on page %s: nothing drawn" % (role, name, page))
        measured.append((page, role, name, value))


# --- the runs ------------------------------------------------------------------------

def keyboard_run(work, home, card, listener):
    transcript = os.path.join(work, "transcript.jsonl")
    measured = []
    with open(os.path.join(work, "wizard1.log"), "wb") as log:
        wizard = gui.start_wizard(home, log)
        phone = None
        try:
            app = gui.wizard_window(wizard.pid)
            titles = gui.TEXTS["page_titles"]
            pages = ["introduction", "steps", "usage"]
            for index, page in enumerate(pages):
                frame = wait_for("page " + page, lambda: gui.find(app, role="frame", name=titles[index]))
                described = wait_for("page %s described" % page, lambda: frame.description)
                for text in gui.TEXTS["pages"][page]:
                    check(text in described, "page %s: %r not in the window's description %r"
                          % (page, text, described))
                wait_for("page %s said" % page, lambda: listener.heard(titles[index]))
                check_contrast(app, page, measured)
                tab_to(app, "Siguiente")
                key("Return")

            wait_for("the QR code", lambda: gui.find(app, name="Código QR de vinculación"))
            check_contrast(app, "pairing", measured)
            gui.screenshot("a11y-pairing")
            phone = subprocess.Popen(
                [gui.PHONE_SIM, "--qr-from-screen", "--card", card, "--transcript", transcript,
                 "--timeout", "120"],
                env=gui.environment(home), stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(work, "phone.log"), "wb"), stderr=subprocess.STDOUT)

            wait_for("the final page", lambda: all(
                t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), 90)
            final = wait_for("the final page described", lambda: (
                gui.find(app, role="frame").description.startswith(gui.SUCCESS_TEXTS[0]) and
                gui.find(app, role="frame")))
            page = gui.find(app, role="filler", name=gui.TEXTS["final_title_after_pairing"])
            check(page is not None and page.description == final.description,
                  "the final page's own description: %r" % (page and page.description))
            wait_for("the final page said", lambda: listener.heard(gui.SUCCESS_TEXTS[0]))
            check(listener.heard(INSTRUCTION), "the card instruction was never said: %r"
                  % listener.said)
            for step in STEPS:
                for state in ("en curso", "completado"):
                    check(listener.heard("%s: %s." % (step, state)),
                          "%r %s never said: %r" % (step, state, listener.said))
            view = gui.find(app, name="Progreso de la vinculación", shown=False)
            cells = [n.name for n in gui.walk(view) if n.getRoleName() == "table cell"]
            check(cells.count("completado") == 3, "state cells %r" % cells)
            check_contrast(app, "final", measured)

            sign_with_pin_dialog(app, os.path.dirname(card), measured)

            key("Escape")  # the final page's leave question is the exit question
            dialog = wait_for("the exit question", lambda: dialog_named(app, EXIT_TITLE))
            check(dialog.name == EXIT_TITLE, "the exit question is named %r" % dialog.name)
            key("alt+a")
            check(gui.end_process(wizard, "the wizard") == 0, "the wizard did not end cleanly")
        finally:
            for p in (wizard, phone):
                if p is not None and p.poll() is None:
                    p.kill()
                    p.wait()
    return measured


def sign_with_pin_dialog(app, card_dir, measured):
    digest_info = signing.digest_info_of(b"tolvane accessibility")
    client = signing.PinDialogClient(signing.LABEL, digest_info)
    client.start()
    dialog = wait_for("the PIN dialog", lambda: dialog_named(app, PIN_TITLE), 30)
    check(dialog.name == PIN_TITLE, "the PIN dialog is named %r" % dialog.name)
    entry = wait_for("the PIN entry", lambda: gui.find(dialog, role="password text"))
    check(entry.name == PIN_TITLE, "the PIN entry is named %r" % entry.name)
    labels = [target.name for relation in entry.getRelationSet()
              if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
              for target in (relation.getTarget(i) for i in range(relation.getNTargets()))]
    check(labels == [PIN_TITLE], "the PIN entry is labelled by %r" % labels)
    wait_for("the PIN entry focused", lambda: entry.getState().contains(pyatspi.STATE_FOCUSED))
    time.sleep(0.3)  # drawn before it is measured
    check_contrast(dialog, "PIN dialog", measured)
    type_text(signing.PIN)
    key("Return")
    dialog = wait_for("the confirmation", lambda: dialog_named(app, CONFIRM_TITLE), 30)
    check(dialog.name == CONFIRM_TITLE, "the confirmation is named %r" % dialog.name)
    time.sleep(0.3)
    check_contrast(dialog, "confirmation", measured)
    key("alt+a")
    client.join(60)
    check(not client.is_alive() and client.error is None and client.status == 0,
          "the signature failed: status %r, %s" % (client.status, client.error))
    signing.verify(client.signature, digest_info, card_dir)


def pairing_page_keys(work, home):
    with open(os.path.join(work, "wizard2.log"), "wb") as log:
        wizard = gui.start_wizard(home, log)
        try:
            app = gui.wizard_window(wizard.pid)
            wait_for("the QR code", lambda: gui.find(app, name="Código QR de vinculación"))
            for keys in (["alt+c"], ["Escape"]):
                key(*keys)
                dialog = wait_for("the leave question after %s" % keys,
                                  lambda: dialog_named(app, LEAVE_TITLE), 10)
                check(dialog.name == LEAVE_TITLE, "the leave question is named %r" % dialog.name)
                key("Escape")  # refused: the wizard goes on pairing
                wait_for("the question gone", lambda: dialog_named(app, LEAVE_TITLE) is None, 10)
                check(wizard.poll() is None, "refusing to leave ended the wizard")
            key("alt+c")
            wait_for("the leave question", lambda: dialog_named(app, LEAVE_TITLE), 10)
            key("alt+a")
            check(gui.end_process(wizard, "the wizard") == 0, "the wizard did not end cleanly")
        finally:
            stop(wizard)


def large_text_run(work):
    home = os.path.join(work, "home-large")
    os.mkdir(home)
    env = gui.environment(home)
    env["GDK_DPI_SCALE"] = "1.5"
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, timeout=10).stdout
    screen_w, screen_h = (int(v) for v in out.split("dimensions:")[1].split()[0].split("x"))
    with open(os.path.join(work, "wizard3.log"), "wb") as log:
        wizard = subprocess.Popen([gui.WIZARD], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT)
        try:
            app = gui.wizard_window(wizard.pid)
            for title in gui.TEXTS["page_titles"][:4]:
                frame = wait_for("page " + title, lambda: gui.find(app, role="frame", name=title))
                time.sleep(0.5)  # the window settles at the size its texts need

                def inside():
                    e = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    return e.x >= 0 and e.y >= 0 and e.x + e.width <= screen_w and \
                        e.y + e.height <= screen_h and (e.x, e.y, e.width, e.height)
                try:
                    wait_for("page %s within the screen" % title, inside, 5)
                except Failure:
                    e = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    screenshot("large-text-outside")
                    raise Failure("with large text page %r lies at %r on a %dx%d screen"
                                  % (title, (e.x, e.y, e.width, e.height), screen_w, screen_h))
                if title != gui.TEXTS["page_titles"][3]:
                    key("Return")
            screenshot("large-text-pairing")
        finally:
            wizard.kill()
            wizard.wait()


def main():
    work, home = work_with_home("tolvane-a11y-")
    try:
        card = gui.test_cards(work)
        listener = Listener()
        measured = keyboard_run(work, home, card, listener)
        low = [m for m in measured if m[3] < MIN_CONTRAST]
        for page, role, name, value in measured:
            print("contrast %-12s %-20s %5.2f  %s" % (page, role, value, name[:50]))
        check(not low, "texts below %.1f:1: %r" % (MIN_CONTRAST, low))
        check(any(m[1] == "table column header" for m in measured), "no table header measured")
        with open(os.path.join(home, "tolvane.cfg"), "w", encoding="ascii") as f:
            f.write("jumpintro=242;\n")
        pairing_page_keys(work, home)
        large_text_run(work)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        try:
            screenshot("failure")
        except (subprocess.SubprocessError, OSError):
            pass
        print("FAILED:", failure, file=sys.stderr)
        show_logs(logs_in(work))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("accessibility end-to-end: ok; screenshots in " + ARTIFACTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
