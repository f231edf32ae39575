#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Our benchmark subject's service: the real TolvaneWizard, paired over USB (stand-in adb) with
the simulated phone holding the given card, left on its final page as the local service, and
answering every signature confirmation with "Aceptar" as soon as it shows.

    wizard_host.py --card PROFILE --work DIR --ready-file FILE --pid-file FILE --service-pid-file FILE

Run it under a display and a session bus (tests/support/with-xvfb.sh). FILE of --ready-file is
written once the service is up; SIGTERM leaves the wizard through "Cerrar" and ends the phone.
Reuses the end-to-end tests' GUI helpers, tests/support/tolvane_e2e/gui.py (AT-SPI to find widgets,
xdotool to click).
"""
import argparse
import os
import signal
import subprocess
import sys
import time

SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
BUILD = os.environ["TOLVANE_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from tolvane_e2e import gui, usb  # noqa: E402
from tolvane_e2e.common import free_port  # noqa: E402

CONFIRM_TITLE = "Confirme la petición de firma digital"
stopping = False


def on_term(_signum, _frame):
    global stopping
    stopping = True


def environment(home):
    return usb.with_fake_adb(gui.environment(home), home)


def prepare_home(home, port):
    usb.prepare_home(home, environment(home), "jumpintro=241;\nusbport=%d;\n" % port, "device\n")


def confirmation_dialog(app):
    """The confirmation dialog when it is on screen. Only the top-level windows are looked at,
    so that one poll costs a few accessibility calls, not a walk of the whole wizard."""
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is None or window.getRoleName() not in ("alert", "dialog") or not gui.showing(window):
            continue
        if any(node.name == CONFIRM_TITLE for node in gui.walk(window)):
            return window
    return None


def confirm_until_stopped(app, wizard):
    while not stopping and wizard.poll() is None:
        try:
            dialog = confirmation_dialog(app)
            if dialog is not None:
                button = gui.find(dialog, role="push button", name="Aceptar")
                if button is not None:
                    gui.click(button)
                    # The same dialog must not be clicked twice while it closes.
                    gui.wait_for("the dialog to close", lambda: not gui.showing(dialog), 5, 0.005)
                    continue
        except Exception:  # the tree changes under us while a dialog opens or closes
            pass
        time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--card", "--work", "--ready-file", "--pid-file", "--service-pid-file"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, on_term)
    gui.ARTIFACTS = os.path.join(args.work, "screens")
    with open(args.pid_file, "w", encoding="ascii") as f:
        f.write("%d\n" % os.getpid())

    home = os.path.join(args.work, "home")
    port = free_port()
    prepare_home(home, port)
    env = environment(home)
    phone_ready = os.path.join(args.work, "phone.ready")
    phone = subprocess.Popen(
        [gui.PHONE_SIM, "--mode", "usb", "--card", args.card, "--listen-port", str(port),
         "--pc-key-file", os.path.join(home, "tolvane_ecdh.key"), "--ready-file", phone_ready],
        env=env, stdin=subprocess.DEVNULL,
        stdout=open(os.path.join(args.work, "phone.log"), "wb"), stderr=subprocess.STDOUT)
    wizard = None
    status = 1
    try:
        gui.wait_for("the simulated phone to listen", lambda: os.path.exists(phone_ready), 20)
        wizard = subprocess.Popen([gui.WIZARD], env=env, stdin=subprocess.DEVNULL,
                                  stdout=open(os.path.join(args.work, "wizard.log"), "wb"),
                                  stderr=subprocess.STDOUT, close_fds=True)
        with open(args.service_pid_file, "w", encoding="ascii") as f:
            f.write("%d\n" % wizard.pid)
        app = gui.wizard_window(wizard.pid)
        gui.wait_for("the success texts", lambda: all(
            t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), timeout=60)
        gui.wait_for("the service socket", lambda: os.path.exists("/tmp/ruvoWizard_service.socket"), 10)
        with open(args.ready_file, "w", encoding="ascii") as f:
            f.write("ready\n")
        confirm_until_stopped(app, wizard)
        if wizard.poll() is None:
            gui.click_button(app, "Cerrar")
            gui.answer_question(app, "Salir de la aplicación")
            gui.end_process(wizard, "the wizard", 30)
        status = 0
    except gui.Failure as failure:
        print("wizard_host:", failure, file=sys.stderr)
    finally:
        for p in (wizard, phone):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
