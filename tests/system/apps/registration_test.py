#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Registration of the module in a throw-away user's browsers without a terminal:

  registration_test.py login-entry  the command of the installed login entry
                                    (packaging/tolvane-register-nss.desktop), as the user
  registration_test.py wizard       the wizard's start, as the user under an Xvfb of its own
  registration_test.py first-day    the wizard runs, then the user starts Firefox for the
                                    first time: the profile Firefox makes then (in the XDG
                                    folder) gets the module while Firefox has it open, and
                                    keeps it after Firefox has quit

The user's home holds a new user's Firefox profile in ~/.config/mozilla/firefox (named by
installs.ini), a legacy one in ~/.mozilla/firefox, Chromium's ~/.pki/nssdb, and a
Thunderbird profile whose database loads p11-kit-proxy.so, through which p11-kit (the user's
own ~/.config/pkcs11) already gives it the module, with a second, direct entry of the module
left by an older registration. Each database must end with the module exactly once: the
three directly, the Thunderbird one through p11-kit only. A second run changes nothing and
prints nothing.

Needs root (the throw-away user); exit status 77 when a program is missing.
"""
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

from apps_support import (BUILD, MODULE, SOURCE, Failure, Skip, check, main_of, require_tools,
                          stop, wait_for)

REGISTER = os.path.join(SOURCE, "packaging", "bin", "register-nss.sh")
LOGIN_ENTRY = os.path.join(SOURCE, "packaging", "tolvane-register-nss.desktop")
WIZARD = os.path.join(BUILD, "wizard", "TolvaneWizard")
XVFB = os.path.join(SOURCE, "tests", "support", "with-xvfb.sh")
PROXY = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"


class User:
    """A throw-away user with a home of its own below the test's folder."""

    def __init__(self, work):
        self.name = "tlvreg%d" % os.getpid()
        self.home = work.path("home-" + self.name)
        os.chmod(work.root, 0o755)

    def __enter__(self):
        if os.getuid() != 0:
            raise Skip("needs root for a throw-away user")
        if subprocess.run(["useradd", "--system", "--create-home", "--home-dir", self.home,
                           "--shell", "/bin/bash", self.name]).returncode != 0:
            raise Skip("cannot add a throw-away user")
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        return self

    def __exit__(self, *exc):
        subprocess.run(["userdel", self.name])

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "USER": self.name, "LANG": "C.UTF-8", "TOLVANE_MODULE": MODULE}
        # A sanitizer build's settings reach the programs that load the module.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(extra)
        return env

    def argv(self, argv):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid,
                "--clear-groups", "--inh-caps=-all", "--"] + argv

    def run(self, work, name, argv, timeout=120, **extra):
        return work.run(name, self.argv(argv), timeout=timeout, env=self.env(**extra))

    def path(self, *names):
        return os.path.join(self.home, *names)


def use_readable_copies(work):
    """The user runs copies of the module, the wizard and the scripts, in the test's folder:
    the checkout and the build may lie in a folder that other users cannot enter."""
    global MODULE, REGISTER, WIZARD, XVFB
    folder = work.path("readable")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)

    def copy(path):
        target = shutil.copy2(path, folder)
        os.chmod(target, os.stat(target).st_mode | 0o444)
        return target
    MODULE, REGISTER, WIZARD, XVFB = (copy(p) for p in (MODULE, REGISTER, WIZARD, XVFB))


def modutil_list(db):
    return subprocess.run(["modutil", "-dbdir", "sql:" + db, "-rawlist"], capture_output=True,
                          text=True, timeout=60).stdout


def tolvane_entries(db):
    return len(re.findall(r'name="?Tolvane"?(\s|$)', modutil_list(db)))


def as_user(user, work, name, argv):
    done = user.run(work, name, argv)
    check(done.returncode == 0, "%s failed (exit %d)" % (name, done.returncode))
    return done


def new_db(user, work, db):
    os.makedirs(db, exist_ok=True)
    subprocess.run(["chown", "-R", "%d:%d" % (user.uid, user.gid), user.home], check=True)
    as_user(user, work, "certutil-new", ["certutil", "-N", "-d", "sql:" + db, "--empty-password"])


def write(user, path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    subprocess.run(["chown", "-R", "%d:%d" % (user.uid, user.gid), user.home], check=True)


def populate(user, work, with_xdg=True):
    """The user's databases; returns {name: folder} of those that must get the module
    directly, and the folder of the one that gets it through p11-kit."""
    direct = {}
    if with_xdg:
        root = user.path(".config", "mozilla", "firefox")
        direct["xdg"] = os.path.join(root, "q8r7s6t5.default-release")
        new_db(user, work, direct["xdg"])
        write(user, os.path.join(root, "installs.ini"),
              "[4F96D1932A9F858E]\nDefault=q8r7s6t5.default-release\nLocked=1\n")
        write(user, os.path.join(root, "profiles.ini"),
              "[General]\nStartWithLastProfile=1\nVersion=2\n")
    legacy = user.path(".mozilla", "firefox")
    direct["legacy"] = os.path.join(legacy, "a1b2c3d4.default")
    new_db(user, work, direct["legacy"])
    write(user, os.path.join(legacy, "profiles.ini"),
          "[Profile0]\nName=default\nIsRelative=1\nPath=a1b2c3d4.default\nDefault=1\n\n"
          "[General]\nStartWithLastProfile=1\nVersion=2\n")
    direct["chromium"] = user.path(".pki", "nssdb")
    new_db(user, work, direct["chromium"])

    # p11-kit gives the user's programs the module; the Thunderbird profile loads p11-kit's
    # proxy and, from an older registration, the module itself too.
    write(user, user.path(".config", "pkcs11", "modules", "tolvane.module"),
          "module: %s\ncritical: no\n" % MODULE)
    keep_sanitized_proxy_to_our_module(user)
    thunderbird = user.path(".thunderbird")
    proxied = os.path.join(thunderbird, "t9u8v7w6.default-release")
    new_db(user, work, proxied)
    write(user, os.path.join(thunderbird, "profiles.ini"),
          "[Profile0]\nName=default-release\nIsRelative=1\nPath=t9u8v7w6.default-release\n")
    for name, library in (("Tolvane", MODULE), ("p11-kit-proxy", PROXY)):
        as_user(user, work, "modutil-add", ["modutil", "-force", "-dbdir", "sql:" + proxied,
                                            "-add", name, "-libfile", library])
    return direct, proxied


def keep_sanitized_proxy_to_our_module(user):
    """With a sanitizer build of the module, the proxy brings the sanitizer's runtime in late,
    and other projects' modules that p11-kit would load beside ours (SoftHSM frees memory
    allocated before that runtime came) abort the host: the user's p11-kit then leaves them
    out. A plain build keeps them, as a user's machine has them."""
    if not any(k.endswith("SAN_OPTIONS") for k in os.environ):
        return
    system = "/usr/share/p11-kit/modules"
    for name in os.listdir(system) if os.path.isdir(system) else []:
        if name.endswith(".module") and name != "tolvane.module":
            write(user, user.path(".config", "pkcs11", "modules", name),
                  "module: none.so\nenable-in: no-such-program\n")


def snapshot(dbs):
    return {db: modutil_list(db) for db in dbs}


def expect_once(direct, proxied):
    for name, db in direct.items():
        check(tolvane_entries(db) == 1, "%s (%s) holds the module %d times" %
              (name, db, tolvane_entries(db)))
        check('library="%s"' % MODULE in modutil_list(db), "%s names another library" % name)
    check(tolvane_entries(proxied) == 0, "the p11-kit database still holds a direct entry")
    check("p11-kit-proxy.so" in modutil_list(proxied), "the p11-kit proxy was taken out")


def login_entry_argv(user):
    """The login entry's command line, its program found where it is installed (here: a
    folder with the registration command under its installed name)."""
    with open(LOGIN_ENTRY, encoding="utf-8") as f:
        exec_line = re.search(r"(?m)^Exec=(.*)$", f.read()).group(1)
    argv = shlex.split(exec_line)
    bindir = os.path.join(os.path.dirname(user.home), "bin")
    os.makedirs(bindir, exist_ok=True)
    installed = os.path.join(bindir, argv[0])
    if not os.path.exists(installed):
        os.symlink(REGISTER, installed)
    return [installed] + argv[1:]


def run_login_entry(work, user):
    direct, proxied = populate(user, work)
    argv = login_entry_argv(user)
    first = as_user(user, work, "login-entry", argv)
    expect_once(direct, proxied)
    check("second entry is gone" in first.text, "the repair of the p11-kit database was not said")
    before = snapshot(list(direct.values()) + [proxied])
    again = as_user(user, work, "login-entry-again", argv)
    check(again.text.strip() == "", "a run that changes nothing printed %r" % again.text)
    check(snapshot(list(direct.values()) + [proxied]) == before, "a second run changed a database")

    # Turned off, the entry leaves a new profile alone.
    as_user(user, work, "disable", [REGISTER, "--disable-auto"])
    late = user.path(".mozilla", "firefox", "z0z0z0z0.default-esr")
    new_db(user, work, late)
    as_user(user, work, "login-entry-off", argv)
    check(tolvane_entries(late) == 0, "the login entry registered although turned off")


class Wizard:
    """The wizard as the user, under an Xvfb and a session bus of the user's own."""

    def __init__(self, work, user):
        self.work, self.user = work, user

    def __enter__(self):
        env = self.user.env(TOLVANE_REGISTER_NSS=REGISTER)
        self.process = subprocess.Popen(
            self.user.argv([XVFB, WIZARD]), env=env, stdin=subprocess.DEVNULL,
            stdout=self.work.log_file("wizard.log"), stderr=subprocess.STDOUT,
            start_new_session=True)
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def all_once(direct, proxied):
    return all(tolvane_entries(db) == 1 for db in direct.values()) and \
        tolvane_entries(proxied) == 0


def run_wizard(work, user):
    direct, proxied = populate(user, work)
    with Wizard(work, user) as wizard:
        wait_for("the wizard's registration", lambda: all_once(direct, proxied) or
                 wizard.process.poll() is not None, timeout=60, step=0.5)
        check(wizard.process.poll() is None, "the wizard ended")
        expect_once(direct, proxied)
    # Started again, it finds nothing to do.
    before = snapshot(list(direct.values()) + [proxied])
    with Wizard(work, user):
        time.sleep(5)
    check(snapshot(list(direct.values()) + [proxied]) == before, "the second start changed a database")


def firefox_profile(user):
    root = user.path(".config", "mozilla", "firefox")
    if not os.path.isdir(root):
        return None
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.exists(os.path.join(path, "cert9.db")):
            return path
    return None


def wizard_noted(work):
    """The wizard logs what the registration changed; a browser that was open is named."""
    with open(work.path("wizard.log"), errors="replace") as f:
        return "restart: Firefox" in f.read()


def run_first_day(work, user):
    require_tools(("firefox-esr", "firefox-esr"))
    direct, proxied = populate(user, work, with_xdg=False)
    # A user who never ran Firefox: no legacy folder, so Firefox makes its profile in the
    # XDG folder.
    subprocess.run(["rm", "-rf", user.path(".mozilla")], check=True)
    del direct["legacy"]
    with Wizard(work, user) as wizard:
        wait_for("the wizard's first registration", lambda: all_once(direct, proxied),
                 timeout=60, step=0.5)
        firefox = subprocess.Popen(
            user.argv(["firefox-esr", "--headless", "--no-remote", "about:blank"]),
            env=user.env(MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1",
                         MOZ_DISABLE_NONLOCAL_CONNECTIONS="1"),
            stdin=subprocess.DEVNULL, stdout=work.log_file("firefox.log"),
            stderr=subprocess.STDOUT)
        try:
            profile = wait_for("Firefox's new profile", lambda: firefox_profile(user), timeout=60)
            wait_for("the module in Firefox's new profile", lambda: tolvane_entries(profile) == 1,
                     timeout=60, step=0.5)
            check(os.path.islink(os.path.join(profile, "lock")),
                  "Firefox did not have the profile open")
            wait_for("the wizard's note that Firefox was open", lambda: wizard_noted(work),
                     timeout=30, step=0.5)
        finally:
            stop(firefox, timeout=30)  # SIGTERM: Firefox quits cleanly
        check(wizard.process.poll() is None, "the wizard ended")
    print("Firefox made", profile)
    check(tolvane_entries(profile) == 1, "Firefox dropped the module when it quit")
    with open(os.path.join(profile, "pkcs11.txt"), encoding="utf-8") as f:
        check("library=%s" % MODULE in f.read(), "Firefox's module list does not name the module")


CASES = {"login-entry": run_login_entry, "wizard": run_wizard, "first-day": run_first_day}


def body_of(case):
    def body(work):
        require_tools(("modutil", "libnss3-tools"), ("certutil", "libnss3-tools"),
                      ("setpriv", "util-linux"), (PROXY, "p11-kit-modules"))
        with User(work) as user:
            use_readable_copies(work)
            CASES[case](work, user)
    return body


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: registration_test.py " + "|".join(CASES), file=sys.stderr)
        sys.exit(2)
    sys.exit(main_of(body_of(sys.argv[1]), "tolvane-registration-%s-" % sys.argv[1]))
