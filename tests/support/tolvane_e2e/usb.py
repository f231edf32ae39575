# SPDX-License-Identifier: LGPL-2.1-or-later
"""Pairing over USB with the stand-in adb (tools/fake-adb): its place first on PATH, and a
home with the settings file, the key-agreement key and the state adb reports."""
import os
import subprocess

from .common import SOURCE

FAKE_ADB = os.path.join(SOURCE, "tools", "fake-adb")


def with_fake_adb(env, home):
    """A copy of `env` with the stand-in adb first on PATH, keeping its state under `home`."""
    env = dict(env)
    env["PATH"] = FAKE_ADB + ":" + env.get("PATH", "/usr/bin:/bin")
    env["FAKE_ADB_DIR"] = os.path.join(home, ".fake-adb")
    return env


def prepare_home(home, env, settings, adb_state):
    """Writes `settings` as the settings file, makes the key-agreement key (run with `env`)
    and gives the stand-in adb `adb_state`."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "tolvane.cfg"), "w", encoding="ascii") as f:
        f.write(settings)
    subprocess.run([os.path.join(SOURCE, "scripts", "make-ecdh-key.sh")], env=env,
                   check=True, timeout=30, stdout=subprocess.DEVNULL)
    adb_dir = os.path.join(home, ".fake-adb")
    os.makedirs(adb_dir, exist_ok=True)
    with open(os.path.join(adb_dir, "state"), "w", encoding="ascii") as f:
        f.write(adb_state)
