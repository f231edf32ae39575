#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard paired over USB, driven as a person would (pointer clicks at the
places AT-SPI reports), with the stand-in adb first on PATH and the simulated phone in USB
mode on the port of the settings file.

The settings file starts the wizard on the pairing page with USB; the key file comes from
scripts/make-ecdh-key.sh. adb first lists the phone as unauthorized: the authorization
prompt is answered with "Aceptar", the next listing shows the phone, the pairing and the
certificates go through and the final page shows the success texts. Then pkcs11-tool logs
in through libtolvanepkcs11 with the PIN and signs; the wizard's confirmation dialog is
answered with "Aceptar"; the signature verifies against the card's certificate. "Cerrar",
then OK ends the program; the phone saw the close command; adb saw exactly the expected
command lines.

Needs DISPLAY and a D-Bus session (tests/support/with-xvfb.sh) and TOLVANE_BUILD_DIR,
TOLVANE_SOURCE_DIR. Screenshots go to $TOLVANE_BUILD_DIR/artifacts/usb/.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
BUILD = os.environ["TOLVANE_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from tolvane_e2e import gui  # noqa: E402
from tolvane_e2e import usb  # noqa: E402
from tolvane_e2e.common import free_port, show_logs, stop, work_with_home  # noqa: E402

gui.ARTIFACTS = os.path.join(BUILD, "artifacts", "usb")
MODULE = os.path.join(BUILD, "pkcs11", "libtolvanepkcs11.so")
check, wait_for, Failure = gui.check, gui.wait_for, gui.Failure


def environment(home):
    return usb.with_fake_adb(gui.environment(home), home)


def prepare_home(home, port):
    # adb first lists the phone as unauthorized, then, once asked again, as a device.
    usb.prepare_home(home, environment(home), "jumpintro=241;\nusbport=%d;\n" % port,
                     "unauthorized\nauthorize-after=1\n")


def start_phone(work, home, card, port):
    ready = os.path.join(work, "phone.ready")
    phone = subprocess.Popen(
        [gui.PHONE_SIM, "--mode", "usb", "--card", card, "--listen-port", str(port),
         "--pc-key-file", os.path.join(home, "tolvane_ecdh.key"), "--ready-file", ready,
         "--transcript", os.path.join(work, "transcript.jsonl"), "--timeout", "120"],
        env=environment(home), stdin=subprocess.DEVNULL,
        stdout=open(os.path.join(work, "phone.log"), "wb"), stderr=subprocess.STDOUT)
    wait_for("the simulated phone to listen", lambda: os.path.exists(ready), 20)
    return phone


def sign_through_module(work, app, card_dir):
    """pkcs11-tool logs in with the PIN and signs a SHA-256 DigestInfo; the wizard asks for
    the confirmation, which is given; the signature must verify with the certificate."""
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + \
        hashlib.sha256(b"tolvane usb end-to-end").digest()
    data = os.path.join(work, "digestinfo.bin")
    signature = os.path.join(work, "signature.bin")
    with open(data, "wb") as f:
        f.write(digest_info)
    tool = subprocess.Popen(
        ["pkcs11-tool", "--module", MODULE, "--login", "--pin", "1234", "--sign",
         "--mechanism", "RSA-PKCS", "--label", "CertAutenticacion", "--input-file", data,
         "--output-file", signature],
        stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "pkcs11-tool.log"), "wb"),
        stderr=subprocess.STDOUT)
    try:
        gui.answer_question(app, "Confirme la petición de firma digital")
        check(gui.end_process(tool, "pkcs11-tool", 60) == 0, "pkcs11-tool failed")
    finally:
        stop(tool)
    recovered = subprocess.run(
        ["openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey",
         os.path.join(card_dir, "CertAutenticacion.crt.pem"), "-in", signature],
        capture_output=True, timeout=30)
    check(recovered.returncode == 0 and recovered.stdout == digest_info,
          "the signature does not verify against the certificate")


def run(work, home, card):
    port = free_port()
    prepare_home(home, port)
    phone = start_phone(work, home, card, port)
    with open(os.path.join(work, "wizard.log"), "wb") as log:
        wizard = subprocess.Popen([gui.WIZARD], env=environment(home), stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT, close_fds=True)
        try:
            app = gui.wizard_window(wizard.pid)
            gui.answer_question(app, "Autorización necesaria")
            wait_for("the success texts", lambda: all(
                t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), timeout=60)
            check(os.path.exists("/tmp/ruvoWizard_service.socket"), "the service is not up")
            gui.screenshot("final-page")

            sign_through_module(work, app, os.path.dirname(card))

            gui.click_button(app, "Cerrar")
            gui.answer_question(app, "Salir de la aplicación")
            check(gui.end_process(wizard, "the wizard") == 0, "the wizard did not end cleanly")
            check(gui.end_process(phone, "the simulated phone", 30) == 0,
                  "the simulated phone did not end cleanly")
        finally:
            for p in (wizard, phone):
                stop(p)

    messages = [json.loads(line) for line in open(os.path.join(work, "transcript.jsonl"),
                                                   encoding="utf-8") if line.strip()]
    check(any(m.get("dir") == "pc" and m.get("hex", "").startswith("f8000000") for m in messages),
          "the phone never received the close command")
    with open(os.path.join(home, ".fake-adb", "log"), encoding="ascii") as f:
        log = f.read().splitlines()
    forward = "adb -s RF8N31ABCDE forward tcp:%d tcp:%d" % (port, port)
    listing = "adb devices -l"
    expected = ["adb start-server", listing, listing, forward, listing, "adb kill-server"]
    check(log == expected, "adb saw %r" % log)


def main():
    work, home = work_with_home("tolvane-usb-e2e-")
    try:
        run(work, home, gui.test_cards(work))
    except Failure as failure:
        gui.screenshot("failure")
        print("FAILED:", failure, file=sys.stderr)
        show_logs([os.path.join(work, name) for name in ("wizard.log", "phone.log", "pkcs11-tool.log")],
                  4000)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("USB end-to-end: ok; screenshots in " + gui.ARTIFACTS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
