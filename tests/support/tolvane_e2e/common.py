# SPDX-License-Identifier: LGPL-2.1-or-later
"""The trees, the programs the drivers start, and their failures and bounded waits.

Needs TOLVANE_BUILD_DIR and TOLVANE_SOURCE_DIR (the test launcher sets them).
"""
import os
import socket
import sys
import tempfile
import time

BUILD = os.environ["TOLVANE_BUILD_DIR"]
SOURCE = os.environ["TOLVANE_SOURCE_DIR"]
WIZARD = os.path.join(BUILD, "wizard", "TolvaneWizard")
PHONE_SIM = os.path.join(BUILD, "tools", "phone-sim", "tolvane-phone-sim")
MODULE = os.path.join(BUILD, "pkcs11", "libtolvanepkcs11.so")
SERVICE_HOST = os.path.join(BUILD, "tests", "support", "ServiceHost")
RENDEZVOUS = "/tmp/ruvoWizard_service.socket"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=20.0, step=0.1, passing=()):
    """Polls `probe` until it returns something true; fails after `timeout` seconds. An
    exception of a type in `passing` counts as "not yet" (a window or accessible that
    changes under the probe)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except passing:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def free_port():
    """A TCP port on the loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process):
    """Kills a process that still runs (None: nothing started) and reaps it."""
    if process is not None and process.poll() is None:
        process.kill()
        process.wait()


def show_logs(paths, tail=3000):
    """After a failure: the end of each of these logs that exists, on stderr."""
    for path in paths:
        if os.path.exists(path):
            print("--- " + os.path.basename(path), file=sys.stderr)
            with open(path, errors="replace") as f:
                print(f.read()[-tail:], file=sys.stderr)


def logs_in(folder):
    """The .log files of a folder, by name."""
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if name.endswith(".log")]


def work_with_home(prefix):
    """A fresh work folder with an empty home folder in it: (work, home)."""
    work = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(work, "home")
    os.mkdir(home)
    return work, home
