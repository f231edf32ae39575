#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The service's dialogs on a real desktop, as a user of it meets them.

The real TolvaneWizard pairs over USB (stand-in adb, simulated phone) under the C locale;
the phone has not allowed USB debugging yet, so the authorization prompt must come up in
front with the keyboard and is answered with it. The final page's buttons must read
"Cerrar" and the dialogs' "Aceptar" (Spanish whatever the locale). The user hides the wizard with "Ocultar asistente" (the
desktop must then list it as minimised) and works in another window of ours, which logs
every key it receives. Then:

1. pkcs11-tool logs in with the PIN and signs: the confirmation dialog must be shown and
   have the keyboard within 2 s of its creation, as the desktop itself reports, and be
   kept above other windows where the desktop tells (X11); it is answered with the
   keyboard (Alt+A, "_Aceptar"); the signature verifies; the wizard is minimised again
   afterwards.
2. A client that leaves the PIN to the wizard signs: the PIN dialog comes up in front with
   the keyboard; the PIN and Return are typed; the confirmation dialog that follows comes up
   the same way, without the user restoring anything; the signature verifies.
3. The other window received none of the keys typed into the dialogs.
4. Starting TolvaneWizard again ends at once and brings the running wizard back from
   the task bar, in front with the keyboard (on Wayland as a window mapped anew), with its
   size and page, still kept above other windows on X11.
5. Started again while the confirmation dialog waits, the dialog keeps the keyboard; the
   service still signs.
6. The phone app is killed while the wizard is minimised and another window has the
   keyboard: the wizard comes back in front with the keyboard on the lost-link page, and the
   service is gone.

A screenshot of each dialog goes to $TOLVANE_BUILD_DIR/artifacts/desktop/<desktop>-*.png.

    desktop_e2e.py mutter-x11|xfwm4    (under tests/support/with-xvfb.sh)
    desktop_e2e.py gnome-wayland       (under tests/system/desktop/with-wayland-session.sh)
    desktop_e2e.py kwin-x11            (under tests/support/with-xvfb.sh)
    desktop_e2e.py kwin-wayland        (under tests/system/desktop/with-wayland-session.sh)
    desktop_e2e.py sway                (under tests/support/with-xvfb.sh, for its session bus)

Sway cannot minimise a window: there the wizard stays shown while the other window has the
keyboard, and the other window is given it through the compositor (swaymsg focus, as a
click would), since its headless backend has no pointer.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
BUILD = os.environ["TOLVANE_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktops  # noqa: E402
from tolvane_e2e import common, gui, usb  # noqa: E402
from tolvane_e2e.common import free_port  # noqa: E402
from tolvane_e2e.common import RENDEZVOUS  # noqa: E402
from tolvane_e2e.signing import LABEL, PIN, PinDialogClient, digest_info_of, verify  # noqa: E402
from gi.repository import GLib  # noqa: E402  (AT-SPI's errors)

ARTIFACTS = os.path.join(BUILD, "artifacts", "desktop")
MODULE = os.path.join(BUILD, "pkcs11", "libtolvanepkcs11.so")
KEY_LOGGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "key_logger.py")
CONFIRM_TITLE = "Confirme la petición de firma digital"
PIN_TITLE = "Introduzca PIN:"
PROMPT_TITLE = "Autorización necesaria"
SHOWN_WITHIN = 2.0  # seconds from the dialog's creation to shown and focused
check, Failure = gui.check, gui.Failure


def wait_for(what, probe, timeout=20.0, step=0.1):
    # A window or accessible that went away counts as "not yet".
    return common.wait_for(what, probe, timeout, step, passing=(desktops.DesktopError, GLib.Error))


class Scenario:
    def __init__(self, name, work, home):
        self.name, self.work, self.home = name, work, home
        self.desktop = desktops.make_desktop(name, work, home)
        self.processes = []
        self.key_log = os.path.join(work, "keys.log")

    # --- programs --------------------------------------------------------------------

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "NO_AT_BRIDGE", "GTK_MODULES"):
            env.pop(name, None)
        for name in getattr(self.desktop, "client_env_remove", []):
            env.pop(name, None)
        env.update(self.desktop.client_env)
        env.update(HOME=self.home, LANG="C")
        env = usb.with_fake_adb(env, self.home)
        env.update(extra)
        return env

    def start(self, name, argv, **kw):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        p = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, **kw)
        self.processes.append(p)
        return p

    def stop_all(self):
        desktops.stop_processes(self.processes)
        self.desktop.stop()

    def screenshot(self, what):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, "%s-%s.png" % (self.name, what))
        try:
            self.desktop.screenshot(path)
        except (desktops.DesktopError, subprocess.SubprocessError) as e:
            print("screenshot %s: %s" % (what, e), file=sys.stderr)
        return path

    # --- the desktop's view ----------------------------------------------------------

    def window_of(self, pid, title=None):
        return next((w for w in self.desktop.windows()
                     if w.pid == pid and (title is None or w.title == title)), None)

    def wizard_window(self):
        """The wizard's main window: its one window that is none of the dialogs."""
        titles = (CONFIRM_TITLE, PIN_TITLE, "Advertencia", PROMPT_TITLE)
        return next((w for w in self.desktop.windows()
                     if w.pid == self.wizard.pid and w.title not in titles), None)

    def expect_in_front(self, title, app):
        """The dialog `title` appears on the accessibility bus (it exists), then the desktop
        must show it and give it the keyboard within SHOWN_WITHIN seconds."""
        created = wait_for("the dialog %r to be created" % title,
                           lambda: self.dialog_exists(app, title) and time.monotonic(), 60)
        seen = []

        def in_front():
            focus = self.desktop.focused()
            seen.append(focus)
            return focus is not None and focus.pid == self.wizard.pid and \
                focus.title == title and focus.mapped and not focus.minimized
        try:
            wait_for("the dialog %r in front" % title, in_front, SHOWN_WITHIN, 0.05)
        except Failure:
            self.screenshot("not-in-front")
            raise Failure("%r not shown with the keyboard within %.1f s; the desktop "
                          "focused %r; windows: %r"
                          % (title, SHOWN_WITHIN, seen[-1] if seen else None,
                             self.desktop.windows()))
        print("%s: %r in front %.2f s after it was created"
              % (self.name, title, time.monotonic() - created))
        # Where the desktop tells (X11), it keeps the dialog above other windows.
        check(seen[-1].above is not False, "%r is not kept above other windows" % title)
        time.sleep(0.3)
        self.screenshot(title.rstrip(":").replace(" ", "_"))

    @staticmethod
    def dialog_exists(app, title):
        try:
            for node in gui.walk(app):
                if node.getRoleName() in ("alert", "dialog") and \
                        any(c.name == title for c in gui.walk(node)):
                    return node
        except Exception:  # the accessible tree changed under us (a dialog went away)
            pass
        return None

    def dialog_buttons(self, app, title):
        dialog = self.dialog_exists(app, title)
        return [n.name for n in gui.walk(dialog) if n.getRoleName() == "push button"] \
            if dialog else []

    def focus_other_window(self, logger_pid):
        other = wait_for("the other window", lambda: self.window_of(logger_pid), 30)
        self.desktop.click_window(other)
        wait_for("the other window to have the keyboard", lambda: (
            self.desktop.focused() or desktops.Window(0, "", 0, 0, 0)).pid == logger_pid, 10)
        wait_for("the other window to know it has the keyboard",
                 lambda: os.path.exists(self.key_log + ".focus"), 10)

    # --- the run ---------------------------------------------------------------------

    def prepare_home(self, port):
        usb.prepare_home(self.home, self.env(), "jumpintro=241;\nusbport=%d;\n" % port,
                         "unauthorized\nauthorize-after=1\n")

    def run(self):
        for old in os.listdir(ARTIFACTS) if os.path.isdir(ARTIFACTS) else []:
            if old.startswith(self.name + "-"):
                os.unlink(os.path.join(ARTIFACTS, old))
        card = gui.test_cards(self.work)
        self.desktop.start()
        port = free_port()
        self.prepare_home(port)
        ready = os.path.join(self.work, "phone.ready")
        phone = self.start("phone", [gui.PHONE_SIM, "--mode", "usb", "--card", card, "--listen-port",
                             str(port), "--pc-key-file", os.path.join(self.home, "tolvane_ecdh.key"),
                             "--ready-file", ready, "--timeout", "200"])
        wait_for("the simulated phone to listen", lambda: os.path.exists(ready), 20)

        self.wizard = self.start("wizard", [gui.WIZARD], close_fds=True)
        app = gui.wizard_window(self.wizard.pid)
        # The phone has not allowed USB debugging yet: the wizard asks the user to allow it.
        self.expect_in_front(PROMPT_TITLE, app)
        buttons = self.dialog_buttons(app, PROMPT_TITLE)
        check("Aceptar" in buttons, "the prompt's buttons under LANG=C: %r" % buttons)
        self.desktop.press("alt+a")
        self.expect_final_page(app, 60)
        check(os.path.exists(RENDEZVOUS), "the service is not up")
        self.screenshot("final-page")

        hide = gui.find(app, role="push button", name="Ocultar asistente")
        hide.queryAction().doAction(0)
        self.expect_minimised("the wizard minimised")

        logger = self.start("key-logger", ["/usr/bin/python3", KEY_LOGGER, self.key_log])
        self.focus_other_window(logger.pid)
        self.desktop.type_text("x")  # the other window has the keyboard and logs it
        try:
            wait_for("the other window to log its key",
                     lambda: read_keys(self.key_log) == ["x"], 10)
        except Failure:
            raise Failure("the other window logged %r, not ['x']; the desktop focused %r; "
                          "windows: %r" % (read_keys(self.key_log), self.desktop.focused(),
                                           self.desktop.windows()))

        card_dir = os.path.dirname(card)
        self.sign_with_module(app, card_dir)
        self.expect_minimised("the wizard minimised again")

        self.focus_other_window(logger.pid)
        self.sign_with_pin_dialog(app, card_dir)
        self.expect_minimised("the wizard minimised again")

        keys = read_keys(self.key_log)
        check(keys == ["x"], "the other window received keys meant for the dialogs: %r" % keys)

        self.second_start(app)
        # Started again while a dialog waits: the dialog keeps the front and the keyboard.
        self.sign_with_module(app, card_dir, while_asked=self.second_start_under_dialog)
        self.expect_minimised("the wizard minimised again")

        self.link_lost(app, phone, logger)

    def can_minimise(self):
        """Sway has no minimised state: a window it shows stays shown."""
        return getattr(self.desktop, "can_minimise", True)

    def expect_minimised(self, what):
        if self.can_minimise():
            wait_for(what, lambda: (self.wizard_window() or
                                    desktops.Window(0, "", 0, 1, 0)).minimized, 10)

    def link_lost(self, app, phone, logger):
        """The phone app killed while the wizard is minimised and the user works elsewhere:
        the wizard comes back in front by itself, saying the link is lost."""
        self.focus_other_window(logger.pid)
        phone.kill()
        phone.wait()

        def back():
            w = self.wizard_window()
            focus = self.desktop.focused()
            return w and not w.minimized and w.mapped and focus and focus.ident == w.ident
        try:
            wait_for("the wizard back in front after the loss", back, 10, 0.05)
        except Failure:
            self.screenshot("link-lost")
            raise Failure("after the loss the desktop shows %r, focused %r"
                          % (self.desktop.windows(), self.desktop.focused()))
        wait_for("the lost-link page", lambda: gui.find(
            app, role="push button", name="Vincular de nuevo") is not None, 10)
        check(not os.path.exists(RENDEZVOUS), "the service still runs after the loss")
        self.screenshot("link-lost")

    def expect_final_page(self, app, timeout):
        wait_for("the success texts", lambda: all(
            t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), timeout)
        buttons = [n.name for n in gui.walk(app) if n.getRoleName() == "push button"
                   and gui.showing(n)]
        check("Cerrar" in buttons, "the summary page's buttons under LANG=C: %r" % buttons)

    def sign_with_module(self, app, card_dir, while_asked=None):
        digest_info = digest_info_of(b"tolvane desktop: module")
        data = os.path.join(self.work, "digest1.bin")
        signature = os.path.join(self.work, "signature1.bin")
        with open(data, "wb") as f:
            f.write(digest_info)
        tool = self.start("pkcs11-tool", [
            "pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--sign", "--mechanism",
            "RSA-PKCS", "--label", LABEL, "--input-file", data, "--output-file", signature])
        self.expect_in_front(CONFIRM_TITLE, app)
        buttons = self.dialog_buttons(app, CONFIRM_TITLE)
        check("Aceptar" in buttons and "Cancelar" in buttons,
              "the confirmation's buttons under LANG=C: %r" % buttons)
        if while_asked:
            while_asked()
        self.desktop.press("alt+a")
        check(gui.end_process(tool, "pkcs11-tool", 60) == 0, "pkcs11-tool failed")
        with open(signature, "rb") as f:
            verify(f.read(), digest_info, card_dir)

    def sign_with_pin_dialog(self, app, card_dir):
        digest_info = digest_info_of(b"tolvane desktop: PIN dialog")
        client = PinDialogClient(LABEL, digest_info)
        client.start()
        self.expect_in_front(PIN_TITLE, app)
        self.desktop.type_text(PIN)
        self.desktop.press("Return")
        self.expect_in_front(CONFIRM_TITLE, app)
        self.desktop.press("alt+a")
        client.join(60)
        check(not client.is_alive(), "the client got no final reply")
        check(client.error is None, "client: %s" % client.error)
        check(client.status == 0, "the final reply's status is 0x%08x" % (client.status or 0))
        verify(client.signature, digest_info, card_dir)

    def second_start(self, app):
        """Started again while minimised: the running wizard comes back in front with the
        keyboard, its size and its page."""
        before = self.wizard_window()
        check(before.minimized or not self.can_minimise(),
              "the wizard is not minimised before the second start")
        self.start_again()

        def back():
            w = self.wizard_window()
            focus = self.desktop.focused()
            return w and not w.minimized and w.mapped and focus and focus.ident == w.ident
        try:
            wait_for("the running wizard back in front", back, SHOWN_WITHIN, 0.05)
        except Failure:
            self.screenshot("second-start")
            raise Failure("after a second start the desktop shows %r, focused %r"
                          % (self.desktop.windows(), self.desktop.focused()))
        after = self.wizard_window()
        check(after.above is not False, "the wizard is no longer kept above other windows")
        # A tiling compositor (sway) sizes windows by its layout, which the dialogs that
        # came and went have changed: there the size is not the wizard's to keep.
        if not getattr(self.desktop, "tiles", False):
            check(after.size == before.size,
                  "the wizard's size changed from %r to %r" % (before.size, after.size))
        self.expect_final_page(app, 10)  # the same page: no new pairing began
        print("%s: a second start brought the wizard back" % self.name)
        self.screenshot("second-start")

    def second_start_under_dialog(self):
        dialog = self.desktop.focused()
        self.start_again()
        deadline = time.monotonic() + 1.5  # the desktop has had time to act on the start
        while time.monotonic() < deadline:
            focus = self.desktop.focused()
            if focus is None or focus.ident != dialog.ident:
                self.screenshot("second-start-under-dialog")
                raise Failure("a second start took the keyboard from the dialog: focused %r, "
                              "windows %r" % (focus, self.desktop.windows()))
            time.sleep(0.1)

    def start_again(self):
        """As a user starts it: from the desktop's launcher where the desktop has one that
        hands the new process an activation token (gnome-shell), else from a terminal."""
        status_file = os.path.join(self.work, "second-start.status")
        if os.path.exists(status_file):
            os.unlink(status_file)
        launch = getattr(self.desktop, "launch", None)
        if launch:
            env = self.env()
            keep = ("HOME", "LANG", "PATH", "GDK_BACKEND", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                    "DBUS_SESSION_BUS_ADDRESS", "FAKE_ADB_DIR")
            launch(["/usr/bin/env"] + ["%s=%s" % (k, env[k]) for k in keep if k in env] +
                   ["/bin/sh", "-c", '"$0"; echo $? >"$1"', gui.WIZARD, status_file])
            wait_for("the second start to end", lambda: os.path.exists(status_file) and
                     open(status_file).read().strip(), 20)
            check(open(status_file).read().strip() == "0", "the second start did not end cleanly")
        else:
            again = self.start("wizard-again", [gui.WIZARD], close_fds=True)
            check(gui.end_process(again, "the second start", 20) == 0,
                  "the second start did not end cleanly")
        check(self.wizard.poll() is None, "the running wizard ended")


def read_keys(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def main():
    name = sys.argv[1]
    missing = desktops.have_programs(name)
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return 77
    work = tempfile.mkdtemp(prefix="tolvane-desktop-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    scenario = Scenario(name, work, home)
    try:
        scenario.run()
    except (Failure, desktops.DesktopError, subprocess.SubprocessError, OSError) as failure:
        scenario.screenshot("failure")
        print("FAILED (%s): %s" % (name, failure), file=sys.stderr)
        for log in sorted(os.listdir(work)):
            if log.endswith(".log"):
                print("--- " + log, file=sys.stderr)
                print(open(os.path.join(work, log), errors="replace").read()[-3000:],
                      file=sys.stderr)
        return 1
    finally:
        scenario.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("desktop %s: ok; screenshots in %s" % (name, ARTIFACTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
