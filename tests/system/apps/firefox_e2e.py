#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Firefox end to end: a TLS client-certificate login with a key of the simulated card.

The real TolvaneWizard starts on its WiFi pairing page (settings file "jumpintro=242;"), the
simulated phone reads the QR code off the screen and pairs, and the service comes up. Debian's
firefox-esr runs headless with a fresh profile (background networking off; Firefox refuses
non-local connections), the module registered with modutil and the test CA trusted with
certutil. It opens https://127.0.0.1:PORT/ served by `openssl s_server -tls1_2 -Verify 1 -www`.

The card PIN: Firefox asks for the token password through its prompt service; a chrome-context
script (Marionette) puts in a prompt service that answers the PIN once (NSS would ask again
without end after a wrong PIN). The signature confirmation: the wizard's dialog is answered
with a real pointer click on "Aceptar" at the place AT-SPI reports, while the page loads.

Checked: the password was asked exactly once; the page s_server returns shows TLS 1.2 and one
of the card's certificates (its subject and its exact bytes); the phone signed with the key of
that same certificate; Firefox quits cleanly when asked; the wizard and the phone end cleanly.

Needs DISPLAY and a D-Bus session (tests/support/with-xvfb.sh), TOLVANE_BUILD_DIR and
TOLVANE_SOURCE_DIR. Screenshots go to $TOLVANE_BUILD_DIR/artifacts/apps/. Exit status 77 when
Firefox or a GUI tool is missing.
"""
import base64
import json
import os
import subprocess
import sys

from apps_support import (MODULE, PHONE_SIM, PIN, Failure, TlsServer, check,
                          expect_card_certificate, main_of, require_tools, service_socket_live,
                          stop, test_cards, wait_for)
from marionette import Marionette, MarionetteError

CONFIRM_TITLE = "Confirme la petición de firma digital"
CARD_CERTIFICATES = ("CertAutenticacion", "CertFirmaDigital")

# A fresh profile that contacts nothing by itself, picks the client certificate without
# asking, and makes no second request (the favicon would mean a second handshake).
USER_PREFS = {
    "marionette.port": 0,
    "security.default_personal_cert": "Select Automatically",
    "browser.chrome.site_icons": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.usage.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.server": "",
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "services.settings.server": "http://127.0.0.1:9/",
    "dom.push.enabled": False,
    "dom.push.connection.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "browser.region.update.enabled": False,
    "browser.region.network.url": "",
    "geo.provider.network.url": "",
    "media.gmp-manager.url": "",
    "media.gmp-gmpopenh264.enabled": False,
    "security.OCSP.enabled": 0,
    "security.remote_settings.crlite_filters.enabled": False,
    "security.remote_settings.intermediates.enabled": False,
    "browser.ping-centre.telemetry": False,
}

# Chrome context: the prompt service becomes one that answers the token password once and
# counts what it was asked. NSS's password request comes through the factory's nsIPrompt
# (promptPassword(title, text, password)); the service's own promptPassword(parent, title,
# text, password) answers the same way.
INSTALL_PROMPTER = """
const pin = arguments[0];
const asked = [];
function answer(text, password) {
  asked.push(String(text));
  if (asked.length > 1) return false;
  password.value = pin;
  return true;
}
const prompt = {
  promptPassword(title, text, password) { return answer(text, password); },
  QueryInterface: ChromeUtils.generateQI(["nsIPrompt"]),
};
const service = {
  asked,
  getPrompt(window, iid) { return prompt.QueryInterface(iid); },
  promptPassword(parent, title, text, password) { return answer(text, password); },
  QueryInterface: ChromeUtils.generateQI(["nsIPromptFactory", "nsIPromptService"]),
};
service.wrappedJSObject = service;
const factory = {
  createInstance(iid) { return service.QueryInterface(iid); },
  QueryInterface: ChromeUtils.generateQI(["nsIFactory"]),
};
Components.manager.QueryInterface(Ci.nsIComponentRegistrar).registerFactory(
  Components.ID("{6f1c2a4e-3b8d-4e52-9a0f-7d31c5e2b9a4}"), "Tolvane test prompter",
  "@mozilla.org/prompter;1", factory);
return true;
"""
PROMPTS_ASKED = 'return Cc["@mozilla.org/prompter;1"].getService().wrappedJSObject.asked;'


def gui_helpers():
    """The wizard's GUI helpers (AT-SPI and xdotool)."""
    from tolvane_e2e import gui
    gui.ARTIFACTS = os.path.join(os.environ["TOLVANE_BUILD_DIR"], "artifacts", "apps")
    return gui


# --- the wizard and the phone ------------------------------------------------------------

class PairedWizard:
    """The real TolvaneWizard on its WiFi pairing page, paired by the simulated phone that
    reads the QR code off the screen; left through "Cerrar" and OK."""

    def __init__(self, work, gui, cards):
        self.work, self.gui, self.cards = work, gui, cards
        self.wizard = self.phone = self.app = None
        self.transcript = work.path("transcript.jsonl")

    def __enter__(self):
        gui = self.gui
        check(not service_socket_live(), "another service already runs")
        with open(os.path.join(self.work.home, "tolvane.cfg"), "w", encoding="ascii") as f:
            f.write("jumpintro=242;\n")
        self.wizard = gui.start_wizard(self.work.home, self.work.log_file("wizard.log"))
        self.app = gui.wizard_window(self.wizard.pid)
        gui.wait_for("the QR code", lambda: gui.find(self.app, name="Código QR de vinculación"))
        gui.screenshot("firefox-1-pairing")
        self.phone = subprocess.Popen(
            [PHONE_SIM, "--qr-from-screen", "--card", os.path.join(self.cards, "card2.profile"),
             "--transcript", self.transcript, "--timeout", "170"],
            env=gui.environment(self.work.home), stdin=subprocess.DEVNULL,
            stdout=self.work.log_file("phone.log"), stderr=subprocess.STDOUT)
        gui.wait_for("the success texts", lambda: all(
            t in gui.texts_shown(self.app) for t in gui.SUCCESS_TEXTS), timeout=60)
        check(service_socket_live(), "the service does not answer")
        gui.screenshot("firefox-2-paired")
        return self

    def leave(self):
        self.gui.click_button(self.app, "Cerrar")
        self.gui.answer_question(self.app, "Salir de la aplicación")
        check(self.gui.end_process(self.wizard, "the wizard") == 0,
              "the wizard did not end cleanly")
        check(self.gui.end_process(self.phone, "the simulated phone", 30) == 0,
              "the simulated phone did not end cleanly")

    def __exit__(self, *exc):
        for p in (self.wizard, self.phone):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()

    def signed_labels(self):
        """The key labels of the signature commands the phone received."""
        labels = []
        with open(self.transcript, encoding="utf-8") as f:
            for line in f:
                m = json.loads(line) if line.strip() else {}
                raw = bytes.fromhex(m.get("hex", "")) if m.get("dir") == "pc" else b""
                if len(raw) >= 8 and int.from_bytes(raw[:4], "little") == 0xF2:
                    n = int.from_bytes(raw[4:8], "little")
                    labels.append(raw[8:8 + n].decode("utf-16-le", "replace"))
        return labels


# --- Firefox -----------------------------------------------------------------------------

def make_profile(work, cards):
    profile = work.path("profile")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in USER_PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    db = "sql:" + profile
    for argv in (["certutil", "-N", "-d", db, "--empty-password"],
                 ["modutil", "-dbdir", db, "-add", "Tolvane", "-libfile", MODULE, "-force"],
                 ["certutil", "-A", "-d", db, "-n", "Tolvane test CA", "-t", "C,,",
                  "-i", os.path.join(cards, "ca.pem")]):
        check(work.run("profile", argv).returncode == 0, "profile set-up failed: " + argv[0])
    return profile


class Firefox:
    def __init__(self, work, profile):
        self.work, self.profile = work, profile
        self.process = self.client = None

    def __enter__(self):
        env = self.work.env(MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1",
                            MOZ_REMOTE_ALLOW_SYSTEM_ACCESS="1",
                            MOZ_DISABLE_NONLOCAL_CONNECTIONS="1")
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--marionette", "--remote-allow-system-access",
             "--no-remote", "--profile", self.profile, "about:blank"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.work.log_file("firefox.log"),
            stderr=subprocess.STDOUT)
        port_file = os.path.join(self.profile, "MarionetteActivePort")
        wait_for("Firefox's Marionette port", lambda: os.path.exists(port_file)
                 or self.process.poll() is not None, 60)
        check(self.process.poll() is None, "Firefox ended at start")
        with open(port_file, encoding="ascii") as f:
            self.client = Marionette(int(f.read().strip()))
        self.client.call("WebDriver:NewSession", {"capabilities": {}})
        return self

    def context(self, name):
        self.client.call("Marionette:SetContext", {"value": name})

    def quit(self):
        """Asks Firefox to quit as a person would; it must end by itself."""
        self.client.call("Marionette:Quit", {"flags": ["eAttemptQuit"]}, timeout=30)
        self.client.close()
        self.client = None
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("Firefox did not quit when asked")
        check(status == 0, "Firefox quit with status %d" % status)

    def __exit__(self, *exc):
        if self.client is not None:
            self.client.close()
        stop(self.process)


def screenshot_page(firefox, gui):
    try:
        png = firefox.client.call("WebDriver:TakeScreenshot", {"full": True})
        os.makedirs(gui.ARTIFACTS, exist_ok=True)
        with open(os.path.join(gui.ARTIFACTS, "firefox-4-page.png"), "wb") as f:
            f.write(base64.b64decode(png["value"] if isinstance(png, dict) else png))
    except (MarionetteError, KeyError, ValueError):
        pass  # a picture for people; the checks do not depend on it


def log_in_with_card(work, gui, wizard, firefox, url):
    """Opens the page; the handshake asks for the PIN (the prompt) and the signature (the
    wizard's confirmation, answered while the page loads). Returns the page's text."""
    firefox.context("chrome")
    firefox.client.execute(INSTALL_PROMPTER, [PIN])
    firefox.context("content")
    navigation = firefox.client.send("WebDriver:Navigate", {"url": url})
    gui.answer_question(wizard.app, CONFIRM_TITLE)
    gui.screenshot("firefox-3-confirmed")
    firefox.client.reply(navigation, timeout=60)
    text = firefox.client.execute("return document.body ? document.body.textContent : '';")
    screenshot_page(firefox, gui)
    firefox.context("chrome")
    asked = firefox.client.execute(PROMPTS_ASKED)
    firefox.context("content")
    return text, asked


def run(work):
    require_tools(("firefox-esr", "firefox-esr"), ("certutil", "libnss3-tools"),
                  ("modutil", "libnss3-tools"), ("xdotool", "xdotool"), ("import", "imagemagick"),
                  ("zbarimg", "zbar-tools"))
    gui = gui_helpers()
    cards = test_cards(work)
    profile = make_profile(work, cards)
    try:
        with TlsServer(work, cards) as server, PairedWizard(work, gui, cards) as wizard:
            with Firefox(work, profile) as firefox:
                text, asked = log_in_with_card(work, gui, wizard, firefox, server.url())
                check(len(asked) == 1, "Firefox asked for the token password %d times: %r"
                      % (len(asked), asked))
                check("Client certificate" in text, "the page is not s_server's with a client "
                      "certificate: %r" % text[:300])
                shown = expect_card_certificate(text, cards, CARD_CERTIFICATES)
                firefox.quit()
            labels = wizard.signed_labels()
            check(labels == [shown],
                  "the phone signed with %r, the page shows %s" % (labels, shown))
            wizard.leave()
    except Exception:
        gui.screenshot("firefox-failure")
        raise
    print("Firefox logged in with the card's %s" % shown)


if __name__ == "__main__":
    sys.exit(main_of(run, "tolvane-firefox-"))
