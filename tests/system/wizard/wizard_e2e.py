#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard driven as a person would: pointer clicks (xdotool) at the places
AT-SPI reports, the simulated phone reading the QR code off the screen.

Run 1 (fresh HOME): the introduction is shown; Next through the pages with WiFi chosen; on
the pairing page the show-directly box is ticked and the phone pairs and serves the
certificates; the final page shows the success texts; Close, then OK ends the program; the
phone saw the close command; the settings file holds "jumpintro=242;".
On every page, and in every question dialog, the texts the window shows are compared with
the one table of the wizard's fixed texts (tests/support/tolvane_e2e/fixed_texts.json): the
page titles, the page's labels, its buttons and choices, the progress rows and the dialogs' texts.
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

import pyatspi

sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "support"))
from tolvane_e2e.common import show_logs, stop, work_with_home  # noqa: E402
from tolvane_e2e.gui import (ARTIFACTS, SHOW_DIRECTLY, SUCCESS_TEXTS, PHONE_SIM, TEXTS,  # noqa: E402
                             Failure, answer_question, check, check_page, check_progress,
                             click, click_button, end_process, environment, find, names_shown,
                             screenshot, start_wizard, test_cards, texts_shown, wait_for,
                             wizard_window)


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
                stop(p)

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
            stop(wizard)
    with open(os.path.join(home, "tolvane.cfg"), encoding="ascii") as f:
        check(f.read() == "jumpintro=242;\n", "the direct start was not kept")


def main():
    work, home = work_with_home("tolvane-e2e-")
    try:
        card = test_cards(work)
        first_run(work, home, card)
        second_run(work, home)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        screenshot("failure")
        print("FAILED:", failure, file=sys.stderr)
        show_logs([os.path.join(work, name) for name in ("wizard1.log", "phone.log", "wizard2.log")],
                  4000)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("wizard end-to-end: ok; screenshots in " + ARTIFACTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
