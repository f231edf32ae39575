#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""tolvane-diagnose on the machines a user has, each judged by its verdict (exit status),
the check that fails and the fix it prints:

  diagnose_test.py wizard-stopped   no wizard, no socket
  diagnose_test.py socket-foreign   the service socket belongs to another (throw-away) user
  diagnose_test.py unregistered     everything runs, one Firefox profile lacks the module
  diagnose_test.py link-lost        the wizard runs, but the module finds no token
  diagnose_test.py service-gone     the wizard runs without its service (not paired yet, or
                                    the service ended with the link)
  diagnose_test.py ready            the real service paired with the simulated phone: all ready

The wizard is the service host started under the name TolvaneWizard (the name the command
looks for), in a process table of the test's own (other tests run wizards too); p11-kit's system module folder is a private one holding our module file (the
test runs in a mount namespace of its own, private-tmp.sh). Needs root for that and for the
throw-away user; exit status 77 when something is missing.
"""
import os
import pwd
import socket
import subprocess
import sys
import time

from apps_support import (BUILD, MODULE, SERVICE_HOST, SERVICE_SOCKET, PairedService, Skip,
                          check, main_of, require_tools, stop, test_cards)

SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
DIAGNOSE = os.path.join(SOURCE, "tools", "diagnose", "tolvane-diagnose.sh")
REGISTER = os.path.join(SOURCE, "packaging", "bin", "register-nss.sh")
PROBE = os.path.join(BUILD, "tools", "diagnose", "tolvane-token-probe")
P11KIT_MODULES = "/usr/share/p11-kit/modules"


def private_p11kit_modules(work):
    """p11-kit's system module folder, in this mount namespace only, with our module file."""
    if os.getuid() != 0 or os.environ.get("TOLVANE_PRIVATE_TMP") != "1":
        raise Skip("needs root in a private mount namespace (private-tmp.sh)")
    os.makedirs(P11KIT_MODULES, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", P11KIT_MODULES]).returncode != 0:
        raise Skip("cannot lay a tmpfs over " + P11KIT_MODULES)
    work.unmount = P11KIT_MODULES
    with open(os.path.join(P11KIT_MODULES, "tolvane.module"), "w", encoding="ascii") as f:
        f.write("module: %s\ncritical: no\ntrust-policy: no\n" % MODULE)


def browser_profiles(work, register_all=True):
    """A new user's Firefox profile (XDG folder) and Chromium's database, registered by the
    registration command unless `register_all` is False (then the Firefox profile is not)."""
    root = os.path.join(work.home, ".config", "mozilla", "firefox")
    profile = os.path.join(root, "x1y2z3.default-esr")
    os.makedirs(profile)
    with open(os.path.join(root, "profiles.ini"), "w", encoding="ascii") as f:
        f.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=x1y2z3.default-esr\n")
    # Chromium makes its database at its first start, whether or not it is installed here.
    nssdb = os.path.join(work.home, ".pki", "nssdb")
    os.makedirs(nssdb)
    for name, db in (("certutil-new", profile), ("certutil-chromium", nssdb)):
        check(work.run(name, ["certutil", "-N", "-d", "sql:" + db,
                              "--empty-password"]).returncode == 0, "no database in " + db)
    done = work.run("register", [REGISTER, "--module", MODULE])
    check(done.returncode == 0, "the registration command failed")
    if not register_all:
        check(work.run("unregister-one", ["modutil", "-force", "-dbdir", "sql:" + profile,
                                          "-delete", "Tolvane"]).returncode == 0,
              "could not take the module out of the Firefox profile")
    return profile


class ThrowAwayUser:
    """A system user for the test's lifetime."""

    def __init__(self):
        self.name = "tlvdiag%d" % os.getpid()

    def __enter__(self):
        if subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", self.name]).returncode != 0:
            raise Skip("cannot add a throw-away user")
        self.uid = pwd.getpwnam(self.name).pw_uid
        return self

    def __exit__(self, *exc):
        subprocess.run(["userdel", self.name])


def foreign_listener(work, user):
    """The service socket, listening, owned by `user`."""
    code = ("import socket, time\ns = socket.socket(socket.AF_UNIX)\ns.bind(%r)\ns.listen(5)\n"
            "time.sleep(120)\n" % SERVICE_SOCKET)
    listener = subprocess.Popen(["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.uid,
                                 "--clear-groups", "--", "/usr/bin/python3", "-c", code],
                                stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not os.path.exists(SERVICE_SOCKET) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(os.path.exists(SERVICE_SOCKET), "the other user's listener did not start")
    return listener


def stand_in_wizard(work, target, *args):
    """`target` started under the name TolvaneWizard."""
    named = work.path("bin", "TolvaneWizard")
    os.makedirs(os.path.dirname(named), exist_ok=True)
    if not os.path.exists(named):
        os.symlink(target, named)
    return named


def diagnose(work):
    done = work.run("diagnose", [DIAGNOSE], timeout=120, env=work.env(
        TOLVANE_REGISTER_NSS=REGISTER, TOLVANE_TOKEN_PROBE=PROBE, TOLVANE_MODULE=MODULE))
    failures = [line for line in done.text.splitlines() if line.startswith("[FALLO]")]
    print(done.text)
    return done, failures


def expect_verdict(done, failures, failing, fix):
    """Exit 1 with exactly the failures that contain the texts of `failing` (in order), and
    the fix text `fix` on the line after the first one."""
    check(done.returncode == 1, "exit status %d, wanted 1" % done.returncode)
    check(len(failures) == len(failing), "failures %r, wanted %d" % (failures, len(failing)))
    for line, want in zip(failures, failing):
        check(want in line, "%r does not say %r" % (line, want))
    lines = done.text.splitlines()
    fix_line = lines[lines.index(failures[0]) + 1]
    check(fix_line.strip().startswith("Solución:") and fix in fix_line,
          "the fix %r does not say %r" % (fix_line, fix))


def run_wizard_stopped(work):
    private_p11kit_modules(work)
    browser_profiles(work)
    done, failures = diagnose(work)
    expect_verdict(done, failures, ["El asistente TolvaneWizard no está en marcha",
                                    "No existe " + SERVICE_SOCKET],
                   "vincule el móvil y deje el asistente abierto")
    check("Se omite la prueba con el módulo" in done.text, "the probe was not skipped")


def run_socket_foreign(work):
    private_p11kit_modules(work)
    browser_profiles(work)
    with ThrowAwayUser() as user:
        listener = foreign_listener(work, user)
        try:
            wizard = subprocess.Popen([stand_in_wizard(work, "/bin/sleep"), "120"])
            try:
                done, failures = diagnose(work)
            finally:
                stop(wizard)
        finally:
            stop(listener)
    expect_verdict(done, failures, ["pertenece al usuario " + user.name],
                   "Pida a %s que cierre su asistente" % user.name)


def run_unregistered(work):
    private_p11kit_modules(work)
    profile = browser_profiles(work, register_all=False)
    cards = test_cards(work)
    with PairedService(work, cards, host=stand_in_wizard(work, SERVICE_HOST)):
        done, failures = diagnose(work)
    expect_verdict(done, failures, [profile + ": el módulo no está registrado"],
                   "Ejecute tolvane-register-nss")


def run_link_lost(work):
    private_p11kit_modules(work)
    browser_profiles(work)
    # What the module meets when the wizard's service has lost the phone: a socket of this
    # user that takes no connection.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(SERVICE_SOCKET)
    stale.close()
    wizard = subprocess.Popen([stand_in_wizard(work, "/bin/sleep"), "120"])
    try:
        done, failures = diagnose(work)
    finally:
        stop(wizard)
        os.unlink(SERVICE_SOCKET)
    expect_verdict(done, failures, ["se ha perdido la conexión con el móvil"],
                   "vuelva a vincular")


def run_service_gone(work):
    # A wizard that has not finished pairing, or whose service ended with the link: no socket.
    private_p11kit_modules(work)
    browser_profiles(work)
    wizard = subprocess.Popen([stand_in_wizard(work, "/bin/sleep"), "120"])
    try:
        done, failures = diagnose(work)
    finally:
        stop(wizard)
    expect_verdict(done, failures, ["No existe %s: el servicio de firma no ha arrancado" %
                                    SERVICE_SOCKET], "pulse «Vincular de nuevo»")
    check("Se omite la prueba con el módulo" in done.text, "the probe was not skipped")


def run_ready(work):
    private_p11kit_modules(work)
    browser_profiles(work)
    cards = test_cards(work)
    with PairedService(work, cards, host=stand_in_wizard(work, SERVICE_HOST)) as service:
        done, failures = diagnose(work)
        check(service.signature_commands() == 0, "the diagnosis asked the phone for a signature")
    check(done.returncode == 0 and failures == [],
          "exit %d with failures %r" % (done.returncode, failures))
    for said in ("El módulo ve la tarjeta («Tolvane Token»)", "La conexión con el móvil está activa",
                 "p11-kit carga el módulo", "Todo está listo."):
        check(said in done.text, "the diagnosis does not say %r" % said)
    check(done.text.count(": el módulo está registrado") == 2,
          "not both databases reported registered")


CASES = {
    "wizard-stopped": run_wizard_stopped,
    "socket-foreign": run_socket_foreign,
    "unregistered": run_unregistered,
    "link-lost": run_link_lost,
    "service-gone": run_service_gone,
    "ready": run_ready,
}


def body_of(case):
    def body(work):
        require_tools(("modutil", "libnss3-tools"), ("certutil", "libnss3-tools"),
                      ("setpriv", "util-linux"))
        work.unmount = None
        os.environ.pop("XDG_CONFIG_HOME", None)
        try:
            CASES[case](work)
        finally:
            if work.unmount:
                subprocess.run(["umount", work.unmount])
    return body


def own_process_table():
    """Runs this script again in a PID namespace of its own when it can: the command looks
    for this user's wizard among all processes, and other tests run wizards as this user."""
    if os.environ.get("TOLVANE_PRIVATE_PID") == "1" or os.getuid() != 0:
        return
    if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"]).returncode != 0:
        return
    env = dict(os.environ, TOLVANE_PRIVATE_PID="1")
    os.execvpe("unshare", ["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: diagnose_test.py " + "|".join(CASES), file=sys.stderr)
        sys.exit(2)
    own_process_table()
    sys.exit(main_of(body_of(sys.argv[1]), "tolvane-diagnose-%s-" % sys.argv[1]))
