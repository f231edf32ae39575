#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The phone link lost under the real TolvaneWizard, paired over WiFi with the simulated phone
(which reads the QR code off the screen), and paired again in the same run.

  link_loss_e2e.py losses   one wizard run: pair, sign; then for each way of losing the link
                            (the phone killed under a confirmation on screen: a FIN; every
                            packet of the link dropped with iptables; the phone stopped with
                            SIGSTOP, whose kernel still acknowledges; "adb kill-server" under a
                            live USB link, through the stand-in adb's relaying server) a
                            request ends with an error, the slot shows no token, the wizard
                            shows the lost-link page; "Vincular de nuevo" pairs again (over
                            WiFi, then over USB) and a signature works
  link_loss_e2e.py logout   a paired wizard ended by SIGHUP, SIGTERM, SIGINT, the end of its
                            session bus and the end of its X server: each time no rendezvous
                            socket is
                            left, the phone got the close command and the settings are
                            written; then a second user's wizard pairs and serves on the
                            same path

Runs inside a private network namespace (in-private-net.sh: its own loopback, iptables and
/tmp), under with-xvfb.sh. Needs TOLVANE_BUILD_DIR and TOLVANE_SOURCE_DIR. Bounds are
watchdogs only.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "support"))
from tolvane_e2e import gui, usb  # noqa: E402
from tolvane_e2e.common import free_port, show_logs, stop  # noqa: E402

BUILD = gui.BUILD
MODULE = os.path.join(BUILD, "pkcs11", "libtolvanepkcs11.so")
CLIENT = os.path.join(BUILD, "tests", "system", "reliability", "reliability_client")
SOCKET = "/tmp/ruvoWizard_service.socket"
CONFIRM_TITLE = "Confirme la petición de firma digital"
LOST_TITLE = "Se ha perdido la conexión con el dispositivo móvil."
PAIR_AGAIN = "Vincular de nuevo"
gui.ARTIFACTS = os.path.join(BUILD, "artifacts", "link-loss")
check = gui.check
Failure = gui.Failure


class Run:
    def __init__(self, work, card):
        self.work, self.card = work, card
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.phones = []
        self.wizard = None
        self.logs = []

    def log(self, name):
        path = os.path.join(self.work, name)
        self.logs.append(path)
        return open(path, "ab")

    def env(self):
        """The wizard's environment: the stand-in adb first on PATH, for pairing over USB."""
        return usb.with_fake_adb(gui.environment(self.home), self.home)

    def prepare_usb(self):
        """The USB port in the settings, the key-agreement key, and a phone adb lists."""
        self.usb_port = free_port()
        # The phone listens behind the stand-in adb's server, which relays the forwarded port
        # to it until "adb kill-server" ends it.
        self.device_port = free_port()
        usb.prepare_home(self.home, self.env(), "usbport=%d;\n" % self.usb_port,
                         "device\nforward-to=%d\n" % self.device_port)

    def start_phone(self, tag, env=None, usb=False, card=None):
        transcript = os.path.join(self.work, "transcript-%s.jsonl" % tag)
        how = ["--mode", "usb", "--listen-port", str(self.device_port), "--pc-key-file",
               os.path.join(self.home, "tolvane_ecdh.key")] if usb else ["--qr-from-screen"]
        phone = subprocess.Popen(
            [gui.PHONE_SIM, "--card", card or self.card, "--transcript", transcript,
             "--timeout", "600"] + how,
            env=env or self.env(), stdin=subprocess.DEVNULL,
            stdout=self.log("phone-%s.log" % tag), stderr=subprocess.STDOUT)
        phone.transcript = transcript
        phone.card = card or self.card
        self.phones.append(phone)
        return phone

    def client(self, *steps, timeout=150):
        """The module in a process of its own, as an application: one line per step."""
        try:
            done = subprocess.run([CLIENT, MODULE, "steps"] + list(steps), capture_output=True,
                                  timeout=timeout, env=gui.environment(self.home),
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Failure("a module call hung: %r did not end within %d s" % (steps, timeout))
        return done.stdout.decode(errors="replace")

    def client_async(self, *steps):
        return subprocess.Popen([CLIENT, MODULE, "steps"] + list(steps), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=gui.environment(self.home),
                                stdin=subprocess.DEVNULL)

    def end(self):
        for p in self.phones + [self.wizard]:
            if p is not None and p.poll() is None:
                if p in self.phones:
                    p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()
        if hasattr(self, "device_port"):
            # The stand-in adb's relay server, should the wizard not have ended it.
            subprocess.run(["adb", "kill-server"], env=self.env(), timeout=30, check=False)


def messages(transcript, direction):
    if not os.path.exists(transcript):
        return []
    with open(transcript, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return [m for m in lines if m.get("dir") == direction]


def channel_port(transcript):
    """The port the simulated phone serves the channel on (the pairing code's port, or the
    USB port)."""
    with open(transcript, encoding="utf-8") as f:
        for line in f:
            event = json.loads(line)
            if event.get("event") == "listening":
                return event["port"]
    raise Failure("the phone never listened")


def go_to_pairing(app, first, usb):
    if first:
        gui.wait_for("the introduction",
                     lambda: gui.find(app, role="label", name="TolvaneWizard v1.1.1"), 30)
        gui.click_button(app, "Siguiente")
    name = "Cable USB" if usb else "WiFi"
    choice = gui.wait_for("the %s choice" % name,
                          lambda: gui.find(app, role="radio button", name=name))
    gui.click(choice)
    gui.wait_for(name + " chosen", lambda: choice.getState().contains(gui.pyatspi.STATE_CHECKED))
    gui.click_button(app, "Siguiente")
    gui.wait_for("the usage page", lambda: any(
        t.startswith("- Al finalizar este asistente") for t in gui.texts_shown(app)))
    gui.click_button(app, "Siguiente")
    if not usb:
        gui.wait_for("the QR code", lambda: gui.find(app, name="Código QR de vinculación"))


def pair(run, app, tag, first=False, usb=False, card=None):
    if usb:
        # The wizard connects to the forwarded port as soon as the pairing page shows.
        phone = run.start_phone(tag, usb=usb, card=card)
        gui.wait_for("the phone listening (%s)" % tag, lambda: os.path.exists(phone.transcript)
                     and any('"listening"' in line for line in open(phone.transcript)), 30)
        go_to_pairing(app, first, usb)
    else:
        go_to_pairing(app, first, usb)
        phone = run.start_phone(tag, usb=usb, card=card)
    gui.wait_for("the success texts (%s)" % tag,
                 lambda: all(t in gui.texts_shown(app) for t in gui.SUCCESS_TEXTS), 60)
    check(os.path.exists(SOCKET), "the service is not up after pairing (%s)" % tag)
    return phone


def confirmation_shown(app):
    return next((n for n in gui.walk(app) if n.getRoleName() in ("alert", "dialog")
                 and gui.showing(n) and any(c.name == CONFIRM_TITLE for c in gui.walk(n))), None)


def certificates_on(card):
    with open(card, encoding="ascii") as f:
        return sum(1 for line in f if line.startswith("cert="))


def sign(run, app, tag, card):
    """The card's certificates, a login and a signature through the module (verified with
    the certificate found); the confirmation answered on screen."""
    client = run.client_async("slots", "find", "login=1234", "sign")
    gui.wait_for("the confirmation (%s)" % tag, lambda: confirmation_shown(app), 60)
    gui.answer_question(app, CONFIRM_TITLE)
    try:
        out = client.communicate(timeout=60)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        client.kill()
        raise Failure("the signature did not end (%s)" % tag)
    check("slots rv=0x0 present=1" in out and "login rv=0x0" in out and
          "sign rv=0x0 verified" in out, "signature after pairing (%s): %r" % (tag, out))
    check("find rv=0x0 certificates=%d" % certificates_on(card) in out,
          "not the certificates of the card paired (%s): %r" % (tag, out))


def expect_lost(run, app, tag, started):
    gui.wait_for("the lost-link page (%s)" % tag,
                 lambda: LOST_TITLE in gui.texts_shown(app), 90)
    gui.screenshot("lost-" + tag)
    found = time.monotonic() - started
    frame = gui.find(app, role="frame")
    check(frame is not None and frame.name == "Conexión perdida",
          "lost page titled %r (%s)" % (frame.name if frame else None, tag))
    check(gui.find(app, role="push button", name=PAIR_AGAIN) is not None,
          "no '%s' on the lost page (%s)" % (PAIR_AGAIN, tag))
    check(gui.find(app, role="push button", name="Ocultar asistente") is None,
          "'Ocultar asistente' still offered after the loss (%s)" % tag)
    check(not os.path.exists(SOCKET), "the rendezvous socket is still there (%s)" % tag)
    out = run.client("slots", "find", timeout=60)
    check("slots rv=0x0 present=0" in out, "the slot still shows the token (%s): %r" % (tag, out))
    print("  %s: lost page after %.1f s" % (tag, found), flush=True)


def ends_with_error(client, step, tag):
    """A request in progress when the link went: it ends by itself, with an error."""
    try:
        out = client.communicate(timeout=60)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        client.kill()
        client.wait()
        raise Failure("the request in progress did not end after the loss (%s)" % tag)
    check("%s rv=" % step in out and "%s rv=0x0" % step not in out,
          "the request in progress after the loss (%s): %r" % (tag, out))


def lose_by_kill(run, app, phone):
    # A signature waits for its confirmation when the phone app is killed (its kernel sends
    # FIN at once): the dialog closes by itself and the request ends with an error.
    client = run.client_async("login=1234", "sign")
    gui.wait_for("the confirmation (killed)", lambda: confirmation_shown(app), 60)
    started = time.monotonic()
    phone.kill()
    phone.wait()
    ends_with_error(client, "sign", "killed")
    gui.wait_for("the confirmation closed by itself (killed)",
                 lambda: confirmation_shown(app) is None, 30)
    expect_lost(run, app, "killed", started)


def lose_by_adb_kill(run, app, phone):
    # Someone runs "adb kill-server" under the live USB link: the forwarded connection closes
    # while the phone app runs on.
    started = time.monotonic()
    subprocess.run(["adb", "kill-server"], env=run.env(), check=True, timeout=30)
    expect_lost(run, app, "adb-killed", started)
    out = run.client("login=1234", timeout=60)
    check("login rv=" in out and "login rv=0x0" not in out,
          "a login after adb kill-server: %r" % out)
    phone.kill()
    phone.wait()


def iptables(action, port):
    for rule in (["--dport", str(port)], ["--sport", str(port)]):
        subprocess.run(["iptables", action, "INPUT", "-p", "tcp"] + rule + ["-j", "DROP"],
                       check=True, timeout=20)


def lose_by_drop(run, app, phone):
    port = channel_port(phone.transcript)
    iptables("-A", port)  # the phone left the WiFi: nothing arrives, nothing is refused
    started = time.monotonic()
    try:
        out = run.client("login=1234", timeout=150)
        check("login rv=0x0" not in out and "login rv=" in out,
              "a login over a dropped link: %r" % out)
        expect_lost(run, app, "dropped", started)
    finally:
        iptables("-D", port)
    phone.kill()
    phone.wait()


def lose_by_stop(run, app, phone):
    phone.send_signal(signal.SIGSTOP)  # frozen by Android: its kernel still acknowledges
    started = time.monotonic()
    out = run.client("login=1234", timeout=150)
    check("login rv=0x0" not in out and "login rv=" in out, "a login to a frozen phone: %r" % out)
    expect_lost(run, app, "stopped", started)
    phone.send_signal(signal.SIGCONT)
    phone.kill()
    phone.wait()


def pair_again(run, app, tag, usb, card):
    gui.click_button(app, PAIR_AGAIN)
    phone = pair(run, app, tag, usb=usb, card=card)
    sign(run, app, tag, phone.card)
    return phone


def losses(run):
    run.prepare_usb()
    with run.log("wizard.log") as log:
        run.wizard = subprocess.Popen([gui.WIZARD], env=run.env(), stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.STDOUT, close_fds=True)
    app = gui.wizard_window(run.wizard.pid)
    phone = pair(run, app, "first", first=True)
    sign(run, app, "first", phone.card)
    # Each loss, then a pairing again in the same run: over WiFi, then over USB for the USB
    # link's own loss; the last with another card, whose certificates replace the first's.
    other = os.path.join(os.path.dirname(run.card), "card1024.profile")
    check(certificates_on(other) != certificates_on(run.card), "the cards cannot be told apart")
    for tag, lose, over_usb, card in (("killed", lose_by_kill, False, None),
                                      ("dropped", lose_by_drop, False, None),
                                      ("stopped", lose_by_stop, True, None),
                                      ("adb-killed", lose_by_adb_kill, True, other)):
        lose(run, app, phone)
        phone = pair_again(run, app, "after-" + tag, over_usb, card)
    gui.click_button(app, "Cerrar")
    gui.answer_question(app, "Salir de la aplicación")
    check(gui.end_process(run.wizard, "the wizard", 40) == 0, "the wizard's exit status")
    check(not os.path.exists(SOCKET), "the rendezvous socket is left after the exit")


# --- logout ---------------------------------------------------------------------------

def start_display():
    """An X server of our own, so that the test can end it."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    check(display != "", "Xvfb did not start")
    return xvfb, ":" + display


def paired_wizard(run, tag, **extra_env):
    """A wizard that opens straight on the pairing page (settings), paired by a phone."""
    with open(os.path.join(run.home, "tolvane.cfg"), "w", encoding="ascii") as f:
        f.write("jumpintro=242;\n")
    env = gui.environment(run.home)
    env.update(extra_env)
    with run.log("wizard-%s.log" % tag) as log:
        wizard = subprocess.Popen([gui.WIZARD], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT)
    phone = run.start_phone(tag, env)
    gui.wait_for("the service (%s)" % tag, lambda: os.path.exists(SOCKET), 60, 0.2)
    gui.wait_for("the certificates read (%s)" % tag,
                 lambda: "present=1" in run.client("slots", timeout=60), 30, 0.5)
    return wizard, phone


def expect_clean_end(run, wizard, phone, tag):
    status = gui.end_process(wizard, "the wizard (%s)" % tag, 40)
    check(status == 0, "the wizard ended with status %d (%s)" % (status, tag))
    check(not os.path.exists(SOCKET), "the rendezvous socket is left (%s)" % tag)
    closes = [m for m in messages(phone.transcript, "pc") if m["hex"].startswith("f8000000")]
    check(closes, "the phone never got the close command (%s)" % tag)
    check(gui.end_process(phone, "the phone (%s)" % tag, 30) == 0, "phone status (%s)" % tag)
    with open(os.path.join(run.home, "tolvane.cfg"), encoding="ascii") as f:
        check(f.read() == "jumpintro=242;\n", "the settings were not written (%s)" % tag)


def as_user(user, argv):
    return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
            "--clear-groups", "--inh-caps=-all", "--"] + argv


def second_user_serves(run):
    """Another local user's wizard, on a bus of its own, pairs and serves on the rendezvous
    path that the first user's wizard left; the module, as that user, sees the token and logs
    in; a SIGTERM then ends that wizard cleanly too."""
    name = "tlvloss%d" % os.getpid()
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    name], check=True, timeout=30)
    try:
        user = pwd.getpwnam(name)
        home = os.path.join(run.work, "second")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime)
        with open(os.path.join(home, "tolvane.cfg"), "w", encoding="ascii") as f:
            f.write("jumpintro=242;\n")
        for path in (home, runtime, os.path.join(home, "tolvane.cfg")):
            os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(runtime, 0o700)
        os.chmod(run.work, 0o755)
        # The user runs copies: the build may lie in a folder that other users cannot enter.
        programs = os.path.join(run.work, "second-programs")
        os.makedirs(programs)
        os.chmod(programs, 0o755)
        wizard, client_program, module = (shutil.copy2(p, programs)
                                          for p in (gui.WIZARD, CLIENT, MODULE))
        env = dict(gui.environment(home), XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        session = subprocess.Popen(
            as_user(user, ["dbus-run-session", "--", wizard]), env=env,
            stdin=subprocess.DEVNULL, stdout=run.log("wizard-second.log"),
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            phone = run.start_phone("second")
            gui.wait_for("the second user's service", lambda: os.path.exists(SOCKET)
                         or session.poll() is not None, 60, 0.2)
            check(session.poll() is None, "the second user's wizard ended")
            check(os.stat(SOCKET).st_uid == user.pw_uid, "the socket is not the second user's")
            client = lambda *steps: subprocess.run(
                as_user(user, [client_program, module, "steps"] + list(steps)), capture_output=True,
                timeout=60, env=env, stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
            gui.wait_for("the second user's certificates",
                         lambda: "present=1" in client("slots"), 30, 0.5)
            out = client("login=1234")
            check("login rv=0x0" in out, "the second user's login: %r" % out)
            children = subprocess.run(["pgrep", "-P", str(session.pid)], capture_output=True,
                                      text=True).stdout.split()
            wizards = [int(p) for p in children
                       if os.readlink("/proc/%s/exe" % p) == os.path.realpath(wizard)]
            check(len(wizards) == 1, "the second user's wizard process: %r" % wizards)
            os.kill(wizards[0], signal.SIGTERM)
            check(gui.end_process(session, "the second user's wizard", 40) == 0,
                  "the second user's wizard's exit status")
            check(not os.path.exists(SOCKET), "the second user's socket is left")
            gui.end_process(phone, "the second user's phone", 30)
        finally:
            if session.poll() is None:
                os.killpg(session.pid, signal.SIGKILL)
                session.wait()
    finally:
        subprocess.run(["userdel", name], timeout=30, check=False)


def logout(run):
    for tag, sig in (("sighup", signal.SIGHUP), ("sigterm", signal.SIGTERM),
                     ("sigint", signal.SIGINT)):
        wizard, phone = paired_wizard(run, tag)
        wizard.send_signal(sig)
        expect_clean_end(run, wizard, phone, tag)

    # The session bus goes: a bus of the wizard's own, ended under it.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        address = bus.stdout.readline().decode().strip()
        check(address != "", "no session bus of its own")
        wizard, phone = paired_wizard(run, "bus", DBUS_SESSION_BUS_ADDRESS=address)
        bus.kill()
        bus.wait()
        expect_clean_end(run, wizard, phone, "bus")
    finally:
        stop(bus)

    xvfb, display = start_display()
    try:
        wizard, phone = paired_wizard(run, "xkill", DISPLAY=display)
        xvfb.kill()  # the session's display goes
        xvfb.wait()
        expect_clean_end(run, wizard, phone, "xkill")
    finally:
        stop(xvfb)
    second_user_serves(run)


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else "losses"
    work = tempfile.mkdtemp(prefix="tolvane-linkloss-")
    run = None
    try:
        run = Run(work, gui.test_cards(work))
        {"losses": losses, "logout": logout}[scenario](run)
    except (Failure, subprocess.SubprocessError, OSError, KeyError) as failure:
        gui.screenshot("failure-" + scenario)
        print("FAILED:", failure, file=sys.stderr)
        show_logs(run.logs if run else [])
        return 1
    finally:
        if run:
            run.end()
        shutil.rmtree(work, ignore_errors=True)
    print("link loss end-to-end (%s): ok" % scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
