#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Plays the person in front of TolvaneWizard for scripts/demo.sh when nobody is there (no
display: the demo runs under Xvfb). Pointer clicks (xdotool) at the places AT-SPI reports:

  introduction -> Siguiente; steps page: WiFi -> Siguiente; usage page -> Siguiente; the
  pairing page shows the QR code (the simulated phone reads it off the screen); the final
  page's success texts; then every signature confirmation gets "Aceptar" until the file
  --close-file appears, when "Cerrar" and the exit question's "Aceptar" end the program.

  demo_driver.py --pid PID --shots DIR --close-file FILE [--timeout SECONDS]

A screenshot of every page and dialog goes to DIR. Exit status 0 once the wizard was told to
end, 1 on a failure (what the window showed is printed).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from tolvane_e2e import gui  # noqa: E402

CONFIRM_TITLE = "Confirme la petición de firma digital"


def say(text):
    print("  [robot] " + text, flush=True)


def dialog_titled(app, title):
    try:
        return next((n for n in gui.walk(app) if n.getRoleName() in ("alert", "dialog")
                     and gui.showing(n) and any(c.name == title for c in gui.walk(n))), None)
    except Exception:  # the accessible tree changes while it is read
        return None


def click_through_pages(app):
    gui.wait_for("the introduction",
                 lambda: gui.find(app, role="label", name="TolvaneWizard v1.1.1"), 30)
    gui.screenshot("01-introduction")
    say("introduction read: Siguiente")
    gui.click_button(app, "Siguiente")

    wifi = gui.wait_for("the WiFi choice", lambda: gui.find(app, role="radio button", name="WiFi"))
    gui.click(wifi)
    gui.wait_for("WiFi chosen", lambda: wifi.getState().contains(gui.pyatspi.STATE_CHECKED))
    gui.screenshot("02-steps-wifi")
    say("WiFi chosen: Siguiente")
    gui.click_button(app, "Siguiente")

    gui.wait_for("the usage page", lambda: any(
        t.startswith("- Al finalizar este asistente") for t in gui.texts_shown(app)))
    gui.screenshot("03-usage")
    say("usage page read: Siguiente")
    gui.click_button(app, "Siguiente")

    gui.wait_for("the QR code", lambda: gui.find(app, name="Código QR de vinculación"))
    gui.screenshot("04-pairing-qr")
    say("the pairing page shows the QR code; the phone reads it")


def wait_for_pairing(app, timeout):
    try:
        gui.wait_for("the success texts", lambda: all(
            t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), timeout=timeout)
    except gui.Failure:
        gui.screenshot("05-final-page-failure")
        raise gui.Failure("pairing did not succeed; the window shows: %r" % gui.texts_shown(app))
    gui.screenshot("05-final-page")
    say("paired: the final page shows success")


def serve_confirmations(app, close_file, deadline):
    confirmed = 0
    while not os.path.exists(close_file):
        if time.monotonic() > deadline:
            raise gui.Failure("nobody asked the demo to end in time")
        if dialog_titled(app, CONFIRM_TITLE) is not None:
            confirmed += 1
            say("signature confirmation %d: Aceptar" % confirmed)
            gui.answer_question(app, CONFIRM_TITLE)
            time.sleep(0.5)  # the dialog goes away
        time.sleep(0.3)


def leave(app):
    gui.screenshot("07-before-closing")
    say("Cerrar, and Aceptar to the exit question")
    gui.click_button(app, "Cerrar")
    gui.answer_question(app, "Salir de la aplicación")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--close-file", required=True)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    gui.ARTIFACTS = args.shots
    deadline = time.monotonic() + args.timeout
    try:
        app = gui.wizard_window(args.pid)
        click_through_pages(app)
        wait_for_pairing(app, 90)
        serve_confirmations(app, args.close_file, deadline)
        leave(app)
    except Exception as failure:  # any failure of the robot ends the demo with its reason
        gui.screenshot("failure")
        print("  [robot] FAILED: %s" % failure, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
