# SPDX-License-Identifier: LGPL-2.1-or-later
"""The desktops the wizard's dialogs are tried on, each seen through its own window manager
or compositor (never through AT-SPI, which reports a dialog hidden with its minimised
parent as showing): which window has the keyboard, which windows are mapped or minimised,
and real keyboard and pointer input, which goes wherever the desktop sends it.

- X11Desktop: mutter (--x11) or xfwm4 on the Xvfb display of tests/support/with-xvfb.sh;
  asked through EWMH properties (xprop, xwininfo), driven through XTEST (xdotool).
- SwayDesktop: sway with its headless backend, run as an unprivileged user; asked through
  its IPC (swaymsg -t get_tree), keys through a virtual keyboard of the tests' own.
- KWinWayland: kwin_wayland on its virtual output; asked through KWin's scripting interface
  (a script loaded over D-Bus prints the windows and the active one), driven through KWin's
  fake-input protocol (tests/system/desktop/kwin_fake_input.c).
- GnomeShellWayland: gnome-shell --headless --wayland on a virtual monitor, with a stand-in
  system bus; asked through org.gnome.Shell.Eval (a test-only extension in the test's HOME
  turns on the unsafe mode that Eval needs), driven through Clutter's virtual input devices.
"""
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time


class DesktopError(Exception):
    pass


def _run(argv, timeout=20, env=None):
    done = subprocess.run(argv, capture_output=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def stop_processes(processes):
    """Ends the processes still running, the last started first: terminate, then kill
    whatever has not ended 10 s later."""
    for p in reversed(processes):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def _poll(what, probe, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DesktopError("timed out waiting for " + what)
        time.sleep(step)


class Window:
    """One top-level window as the desktop sees it."""

    def __init__(self, ident, title, pid, mapped, minimized, above=None, size=None):
        self.ident, self.title, self.pid = ident, title, pid
        self.mapped, self.minimized = mapped, minimized
        self.above = above  # kept above others (None: the desktop does not say)
        self.size = size  # (width, height) of its frame

    def __repr__(self):
        return "<%s %r pid %s%s%s>" % (self.ident, self.title, self.pid,
                                       " mapped" if self.mapped else "",
                                       " minimised" if self.minimized else "")


def _size_of(xwininfo):
    w = re.search(r"Width:\s+(\d+)", xwininfo)
    h = re.search(r"Height:\s+(\d+)", xwininfo)
    return (int(w.group(1)), int(h.group(1))) if w and h else None


class X11Desktop:
    COMMANDS = {
        "mutter-x11": ["mutter", "--x11", "--replace", "--sm-disable"],
        "xfwm4": ["xfwm4", "--replace", "--compositor=off"],
        # KDE Plasma's window manager on X11, without its compositing (Xvfb has no GL).
        "kwin-x11": ["kwin_x11", "--replace"],
    }
    ENV = {"kwin-x11": {"KWIN_COMPOSE": "N", "QT_QPA_PLATFORM": "xcb"}}

    def __init__(self, name, work):
        self.name = name
        self.work = work
        self.process = None
        self.client_env = {"GDK_BACKEND": "x11", "DISPLAY": os.environ["DISPLAY"]}

    def start(self):
        log = open(os.path.join(self.work, self.name + ".log"), "wb")
        env = dict(os.environ)
        env.update(self.ENV.get(self.name, {}))
        self.process = subprocess.Popen(self.COMMANDS[self.name], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT, env=env)
        _poll(self.name + " to manage the screen", self._managed, 30)
        time.sleep(1)  # let it finish setting up before clients map

    def _managed(self):
        if self.process.poll() is not None:
            raise DesktopError("%s ended at start" % self.name)
        code, out = _run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
        return code == 0 and "window id" in out

    def stop(self):
        if self.process:
            stop_processes([self.process])

    # --- the window manager's view ---------------------------------------------------

    def windows(self):
        code, out = _run(["xprop", "-root", "_NET_CLIENT_LIST"])
        result = []
        for ident in re.findall(r"0x[0-9a-f]+", out if code == 0 else ""):
            code, props = _run(["xprop", "-id", ident, "_NET_WM_NAME", "WM_NAME", "_NET_WM_PID",
                                "_NET_WM_STATE", "WM_STATE"])
            if code != 0:
                continue
            title = re.search(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"', props) or \
                re.search(r'WM_NAME\([A-Z_]+\) = "(.*)"', props)
            pid = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props)
            code, info = _run(["xwininfo", "-id", ident])
            result.append(Window(
                int(ident, 16), title.group(1) if title else "",
                int(pid.group(1)) if pid else None,
                "IsViewable" in info,
                "_NET_WM_STATE_HIDDEN" in props or "Iconic" in props,
                "_NET_WM_STATE_ABOVE" in props, _size_of(info)))
        return result

    def focused(self):
        code, out = _run(["xprop", "-root", "_NET_ACTIVE_WINDOW"])
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        if code != 0 or not m or int(m.group(1), 16) == 0:
            return None
        ident = int(m.group(1), 16)
        return next((w for w in self.windows() if w.ident == ident), None)

    # --- input -----------------------------------------------------------------------

    def click_window(self, window):
        code, out = _run(["xwininfo", "-id", str(window.ident)])
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", out).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", out).group(1))
        w = int(re.search(r"Width:\s+(\d+)", out).group(1))
        h = int(re.search(r"Height:\s+(\d+)", out).group(1))
        _run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)])
        time.sleep(0.2)
        _run(["xdotool", "click", "1"])

    def type_text(self, text):
        _run(["xdotool", "type", "--delay", "80", text])

    def press(self, *keys):
        """Each key is an xdotool key name, "alt+a" for a chord."""
        for key in keys:
            _run(["xdotool", "key", key])
            time.sleep(0.1)

    def screenshot(self, path):
        _run(["import", "-window", "root", path], timeout=30)


GNOME_EXTENSION_UUID = "tolvane-test-unsafe@tolvane.org"
GNOME_EXTENSION_JS = """
function init() {
  return {
    enable() { global.context.unsafe_mode = true; },
    disable() { global.context.unsafe_mode = false; },
  };
}
"""


class GnomeShellWayland:
    """gnome-shell as a headless Wayland compositor. Needs its own session bus (the test
    runs under dbus-run-session) and a stand-in system bus; /run/systemd must be hidden
    (with-wayland-session.sh) so that it does not look for a login session."""

    def __init__(self, work, home):
        self.name = "gnome-wayland"
        self.work, self.home = work, home
        self.display = "tolvane-wayland-0"
        self.runtime = os.environ["XDG_RUNTIME_DIR"]
        self.processes = []
        self.client_env = {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": self.display}
        self.client_env_remove = ["DISPLAY"]

    def _install_extension(self):
        folder = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions",
                              GNOME_EXTENSION_UUID)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "metadata.json"), "w", encoding="utf-8") as f:
            json.dump({"uuid": GNOME_EXTENSION_UUID, "name": "Tolvane test unsafe mode",
                       "description": "Lets the desktop tests use org.gnome.Shell.Eval",
                       "shell-version": ["43", "44"]}, f)
        with open(os.path.join(folder, "extension.js"), "w", encoding="utf-8") as f:
            f.write(GNOME_EXTENSION_JS)

    def _env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.pop("DISPLAY", None)
        return env

    def start(self):
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        self._install_extension()
        system_bus = os.path.join(self.runtime, "system_bus_socket")
        log = open(os.path.join(self.work, "gnome-shell.log"), "wb")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + system_bus],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(bus)
        _poll("the stand-in system bus", lambda: os.path.exists(system_bus), 10)
        env = self._env()
        env.update(DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + system_bus, XDG_SESSION_TYPE="wayland",
                   GNOME_SHELL_SESSION_MODE="user")
        env.pop("WAYLAND_DISPLAY", None)
        shell = subprocess.Popen(["gnome-shell", "--headless", "--wayland", "--no-x11",
                                  "--virtual-monitor", "1280x1024",
                                  "--wayland-display", self.display],
                                 env=env, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT)
        self.processes.append(shell)
        _poll("gnome-shell to answer Eval", lambda: self._ready(shell), 90, 0.5)
        # A session starts in the overview; leave it, as a user's first click would. The
        # virtual input devices are made now: the first events of a new device can be lost.
        self.eval(self.DEVICES + "Main.overview.hide(); true")
        time.sleep(1)

    def _ready(self, shell):
        if shell.poll() is not None:
            raise DesktopError("gnome-shell ended at start (see gnome-shell.log)")
        # The extension is found at start but not enabled (no settings backend keeps
        # enabled-extensions here): enable it through the shell itself.
        code, out = _run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                          "--object-path", "/org/gnome/Shell", "--method",
                          "org.gnome.Shell.Extensions.EnableExtension", GNOME_EXTENSION_UUID],
                         env=self._env())
        if code != 0 or "true" not in out:
            return False
        try:
            return self.eval("1") == 1
        except DesktopError:
            return False

    def stop(self):
        stop_processes(self.processes)

    def eval(self, script):
        """Runs `script` in the shell; the shell hands its value back as JSON."""
        from gi.repository import Gio, GLib
        try:
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            reply = bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                  "Eval", GLib.Variant("(s)", (script,)),
                                  GLib.VariantType("(bs)"), Gio.DBusCallFlags.NONE, 20000, None)
        except GLib.Error as e:
            raise DesktopError("Eval failed: " + e.message)
        ok, text = reply.unpack()
        if not ok:
            raise DesktopError("Eval refused: " + text)
        return json.loads(text) if text else None

    # --- the compositor's view -------------------------------------------------------

    WINDOW_LIST = """
      global.get_window_actors().map(a => {
        const w = a.meta_window;
        const r = w.get_frame_rect();
        return [w.get_id(), w.get_title() || '', w.get_pid(),
                a.visible && w.showing_on_its_workspace(), w.minimized, null,
                [r.width, r.height]];
      })"""

    def windows(self):
        return [Window(*fields[:6], size=tuple(fields[6]))
                for fields in self.eval(self.WINDOW_LIST)]

    def focused(self):
        ident = self.eval("global.display.focus_window ? global.display.focus_window.get_id()"
                          " : 0")
        return next((w for w in self.windows() if w.ident == ident), None) if ident else None

    # --- input -----------------------------------------------------------------------

    DEVICES = """
      if (!global._tolvaneKeys) {
        const seat = imports.gi.Clutter.get_default_backend().get_default_seat();
        global._tolvaneKeys = seat.create_virtual_device(
            imports.gi.Clutter.InputDeviceType.KEYBOARD_DEVICE);
        global._tolvanePointer = seat.create_virtual_device(
            imports.gi.Clutter.InputDeviceType.POINTER_DEVICE);
      }
      const now = () => imports.gi.GLib.get_monotonic_time();
    """

    def click_window(self, window):
        # The shell lists a window as soon as it has its role, before its first frame: until
        # then its rectangle is empty at 0,0, and a click at its centre lands on the
        # Activities button (the overview opens and takes the keyboard). Later in its start a
        # window can still be moved by its placement or lie under a banner of the shell: the
        # pointer is moved to its centre until the shell itself picks the window there.
        _poll("%r under the pointer" % window, lambda: self.eval(self.DEVICES + """
          const a = global.get_window_actors().find(a => a.meta_window.get_id() == %d);
          const r = a ? a.meta_window.get_frame_rect() : null;
          let under = false;
          if (r && r.width > 0 && r.height > 0) {
            const [x, y] = [Math.floor(r.x + r.width / 2), Math.floor(r.y + r.height / 2)];
            const [px, py] = global.get_pointer();
            if (px == x && py == y) {
              const hit = global.stage.get_actor_at_pos(imports.gi.Clutter.PickMode.REACTIVE, x, y);
              under = !!hit && a.contains(hit);
            } else {
              global._tolvanePointer.notify_absolute_motion(now(), x, y);
            }
          }
          under""" % window.ident), 10, 0.05)
        time.sleep(0.2)
        self.eval(self.DEVICES + """
          const C = imports.gi.Clutter;
          global._tolvanePointer.notify_button(now(), C.BUTTON_PRIMARY, C.ButtonState.PRESSED);
          global._tolvanePointer.notify_button(now(), C.BUTTON_PRIMARY, C.ButtonState.RELEASED);
          true""")

    def _keys(self, keyvals):
        self.eval(self.DEVICES + """
          const C = imports.gi.Clutter;
          for (const [keyval, down] of %s)
            global._tolvaneKeys.notify_keyval(now(), keyval,
                down ? C.KeyState.PRESSED : C.KeyState.RELEASED);
          true""" % json.dumps(keyvals))
        time.sleep(0.1)

    KEYVALS = {"Return": 0xff0d, "Escape": 0xff1b, "Tab": 0xff09, "alt": 0xffe9}

    def _keyval(self, name):
        return self.KEYVALS.get(name, ord(name) if len(name) == 1 else None)

    def type_text(self, text):
        for ch in text:
            self._keys([[ord(ch), True], [ord(ch), False]])

    def press(self, *keys):
        for key in keys:
            parts = [self._keyval(k) for k in key.split("+")]
            if None in parts:
                raise DesktopError("no key value for " + key)
            self._keys([[k, True] for k in parts] + [[k, False] for k in reversed(parts)])

    def launch(self, argv):
        """Starts argv as the shell's launcher does: with the activation token a program
        started by the user gets (XDG_ACTIVATION_TOKEN)."""
        self.eval("""
          const Gio = imports.gi.Gio;
          const info = Gio.AppInfo.create_from_commandline(%s, null, Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION);
          info.launch([], global.create_app_launch_context(0, -1));
          true""" % json.dumps(" ".join(shell_quote(a) for a in argv)))

    def screenshot(self, path):
        code, out = _run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell.Screenshot",
                          "--object-path", "/org/gnome/Shell/Screenshot", "--method",
                          "org.gnome.Shell.Screenshot.Screenshot", "false", "false", path],
                         timeout=30, env=self._env())
        if code != 0 or "true" not in out:
            raise DesktopError("screenshot failed: " + out.strip())


# Linux input key codes of the keys the tests type (a US layout, KWin's default).
EVDEV_KEYS = dict(zip("1234567890", range(2, 12)))
EVDEV_KEYS.update(zip("qwertyuiop", range(16, 26)))
EVDEV_KEYS.update(zip("asdfghjkl", range(30, 39)))
EVDEV_KEYS.update(zip("zxcvbnm", range(44, 51)))
EVDEV_KEYS.update({"Escape": 1, "Tab": 15, "Return": 28, "ctrl": 29, "shift": 42, "alt": 56,
                   "space": 57})


SWAY_CONFIG = """
output HEADLESS-1 resolution 1280x1024
xwayland disable
focus_on_window_activation focus
default_border normal
"""


class SwayDesktop:
    """Sway (wlroots) with its headless backend. It refuses to run as root, so it runs as
    the unprivileged user `nobody` with a runtime directory of its own; the test's clients
    (root) reach its socket by its path. Asked through its IPC (swaymsg -t get_tree);
    keys go in through its virtual-keyboard protocol (tests/system/desktop/virtual_keyboard.c,
    one keyboard with the standard keymap for the whole run). It has no pointer and no
    minimised state, and it tiles: window sizes are its layout's."""

    can_minimise = False
    tiles = True
    USER = 65534  # nobody

    def __init__(self, work, home):
        self.name = "sway"
        self.work = work
        self.runtime = tempfile.mkdtemp(prefix="tolvane-sway-")
        os.chown(self.runtime, self.USER, self.USER)
        self.process = self.keyboard = None
        self.socket = os.path.join(self.runtime, "wayland-1")
        self.client_env = {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": self.socket}
        self.client_env_remove = ["DISPLAY"]
        self.virtual_keyboard = os.path.join(os.environ.get("TOLVANE_BUILD_DIR", ""), "tests", "system",
                                             "desktop", "virtual_keyboard")

    def start(self):
        config = os.path.join(self.runtime, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(SWAY_CONFIG)
        log = open(os.path.join(self.work, "sway.log"), "wb")
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % self.USER, "--regid=%d" % self.USER, "--clear-groups",
             "env", "-i", "HOME=" + self.runtime, "XDG_RUNTIME_DIR=" + self.runtime,
             "PATH=/usr/bin:/bin", "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
             "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=1", "WAYLAND_DISPLAY=wayland-1",
             "sway", "-c", config],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        _poll("sway to answer on its IPC", self._ready, 30)
        # The headless seat has no keyboard of its own, and without one no window is ever
        # told it has the keyboard: a virtual keyboard that stays for the whole run.
        self.keyboard = subprocess.Popen([self.virtual_keyboard],
                                         env=dict(os.environ, **self.client_env),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log)
        if self._answer() != "ready":
            raise DesktopError("the virtual keyboard did not start (see sway.log)")

    def _ipc(self):
        found = [n for n in os.listdir(self.runtime) if n.startswith("sway-ipc.")]
        return os.path.join(self.runtime, found[0]) if found else None

    def _ready(self):
        if self.process.poll() is not None:
            raise DesktopError("sway ended at start (see sway.log)")
        return os.path.exists(self.socket) and self._ipc() and self._msg("-t", "get_version")

    def _msg(self, *args):
        code, out = _run(["swaymsg", "-s", self._ipc()] + list(args))
        return out if code == 0 else None

    def stop(self):
        stop_processes([p for p in (self.process, self.keyboard) if p])
        shutil.rmtree(self.runtime, ignore_errors=True)

    # --- the compositor's view -------------------------------------------------------

    def _views(self):
        out = self._msg("-t", "get_tree", "-r")
        if not out:
            raise DesktopError("swaymsg get_tree failed")
        views = []

        def walk(node):
            if node.get("pid"):
                views.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(out))
        return views

    def windows(self):
        return [Window(v["id"], v.get("name") or "", v["pid"], bool(v.get("visible")), False,
                       None, (v["rect"]["width"], v["rect"]["height"])) for v in self._views()]

    def focused(self):
        view = next((v for v in self._views() if v.get("focused")), None)
        if view is None:
            return None
        return next((w for w in self.windows() if w.ident == view["id"]), None)

    # --- input -----------------------------------------------------------------------

    def click_window(self, window):
        """No pointer here: the compositor gives the window the keyboard, as a click on it
        would."""
        if self._msg("[con_id=%d]" % window.ident, "focus") is None:
            raise DesktopError("swaymsg focus failed")

    def _answer(self, timeout=10):
        ready, _, _ = select.select([self.keyboard.stdout], [], [], timeout)
        line = self.keyboard.stdout.readline().decode().strip() if ready else ""
        if not line and self.keyboard.poll() is not None:
            raise DesktopError("the virtual keyboard ended (see sway.log)")
        return line

    def _key(self, name, down):
        code = EVDEV_KEYS.get(name)
        if code is None:
            raise DesktopError("no key code for %r" % name)
        self.keyboard.stdin.write(b"key %d %s\n" % (code, b"down" if down else b"up"))
        self.keyboard.stdin.flush()
        if self._answer() != "ok":
            raise DesktopError("the compositor did not take key %r" % name)

    def type_text(self, text):
        for ch in text:
            self._key(ch, True)
            self._key(ch, False)
            time.sleep(0.08)

    def press(self, *keys):
        for key in keys:
            names = key.split("+")
            for name in names:
                self._key(name, True)
            for name in reversed(names):
                self._key(name, False)
            time.sleep(0.1)

    def screenshot(self, path):
        raise DesktopError("no screenshots under headless sway")

KWIN_QUERY_JS = """
var windows = workspace.clientList().map(function (c) {
  var g = c.frameGeometry;
  return [c.internalId.toString(), c.caption, c.pid, !c.minimized && !c.hidden, c.minimized,
          [g.width, g.height], [g.x, g.y]];
});
var active = workspace.activeClient;
print("%s " + JSON.stringify({active: active ? active.internalId.toString() : null,
                               windows: windows}));
"""

class KWinWayland:
    """KDE Plasma's compositor on its virtual output, in the private session of
    with-wayland-session.sh. The installed kwin_wayland has a file capability, and execve
    of such a file fails as root: a copy without it runs. Its view comes from a KWin script
    loaded over D-Bus for each question, whose print() lands in KWin's log; its input from
    the fake-input protocol, which the session allows to this client only."""

    def __init__(self, work, home):
        self.name = "kwin-wayland"
        self.work = work
        self.home = os.path.join(work, "kwin-home")  # KWin's own settings, not the user's
        os.makedirs(self.home, exist_ok=True)
        self.display = "tolvane-kwin-0"
        self.runtime = os.environ["XDG_RUNTIME_DIR"]
        self.log_path = os.path.join(work, "kwin-wayland.log")
        self.process = None
        self.queries = 0
        self.client_env = {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": self.display}
        self.client_env_remove = ["DISPLAY"]
        self.fake_input = os.path.join(os.environ.get("TOLVANE_BUILD_DIR", ""), "tests", "system",
                                       "desktop", "kwin_fake_input")

    def start(self):
        binary = os.path.join(self.work, "kwin_wayland")
        shutil.copyfile(shutil.which("kwin_wayland"), binary)  # without its capability
        os.chmod(binary, 0o755)
        env = dict(os.environ, HOME=self.home, XDG_SESSION_TYPE="wayland",
                   KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", QT_QPA_PLATFORM="wayland",
                   QT_LOGGING_RULES="kwin_scripting.debug=true")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [binary, "--virtual", "--width", "1280", "--height", "1024", "--socket",
             self.display, "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        _poll("kwin_wayland to answer its scripting interface", self._ready, 60, 0.3)
        time.sleep(0.5)

    def _ready(self):
        if self.process.poll() is not None:
            raise DesktopError("kwin_wayland ended at start (see kwin-wayland.log)")
        if not os.path.exists(os.path.join(self.runtime, self.display)):
            return False
        try:
            return self._query() is not None
        except DesktopError:
            return False

    def stop(self):
        if self.process:
            stop_processes([self.process])

    # --- the compositor's view -------------------------------------------------------

    def _call(self, path, interface, method, signature=None, args=()):
        from gi.repository import Gio, GLib
        try:
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            reply = bus.call_sync("org.kde.KWin", path, interface, method,
                                  GLib.Variant(signature, args) if signature else None,
                                  None, Gio.DBusCallFlags.NONE, 10000, None)
        except GLib.Error as e:
            raise DesktopError("KWin %s failed: %s" % (method, e.message))
        return reply.unpack() if reply is not None else None

    def _query(self):
        """Runs a script that prints the windows under a mark of its own, and reads that
        line back from KWin's log."""
        self.queries += 1
        mark = "tolvane-query-%d" % self.queries
        script = os.path.join(self.work, "kwin-query.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(KWIN_QUERY_JS % mark)
        scripting = ("/Scripting", "org.kde.kwin.Scripting")
        self._call(*scripting, "loadScript", "(ss)", (script, mark))
        try:
            self._call(*scripting, "start")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                with open(self.log_path, "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        at = line.find(mark + " ")
                        if at >= 0:
                            return json.loads(line[at + len(mark) + 1:])
                time.sleep(0.02)
        finally:
            self._call(*scripting, "unloadScript", "(s)", (mark,))
        raise DesktopError("the KWin script printed nothing")

    def _windows(self, state):
        # Kept above is not told: a Wayland client has no way to ask for it.
        return [Window(f[0], f[1], f[2], f[3], f[4], None, tuple(f[5])) for f in state["windows"]]

    def windows(self):
        return self._windows(self._query())

    def focused(self):
        state = self._query()
        return next((w for w in self._windows(state) if w.ident == state["active"]), None)

    # --- input -----------------------------------------------------------------------

    def _input(self, *actions):
        env = dict(os.environ, **self.client_env)
        env.pop("DISPLAY", None)
        code, out = _run([self.fake_input] + list(actions), env=env)
        if code != 0:
            raise DesktopError("fake input %r failed: %s" % (actions, out))

    def click_window(self, window):
        state = self._query()
        found = next((f for f in state["windows"] if f[0] == window.ident), None)
        if found is None:
            raise DesktopError("no window %s to click" % window.ident)
        (w, h), (x, y) = found[5], found[6]
        self._input("move:%d:%d" % (x + w // 2, y + h // 2), "sleep:200", "click")

    def _code(self, name):
        code = EVDEV_KEYS.get(name)
        if code is None:
            raise DesktopError("no key code for %r" % name)
        return code

    def type_text(self, text):
        actions = []
        for ch in text:
            actions += ["key:%d:down" % self._code(ch), "key:%d:up" % self._code(ch), "sleep:80"]
        self._input(*actions)

    def press(self, *keys):
        for key in keys:
            codes = [self._code(k) for k in key.split("+")]
            self._input(*(["key:%d:down" % c for c in codes] +
                          ["key:%d:up" % c for c in reversed(codes)]))
            time.sleep(0.1)

    def screenshot(self, path):
        raise DesktopError("no screenshots under kwin_wayland (its screenshot interface "
                           "is only for KDE's own programs)")


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def make_desktop(name, work, home):
    if name == "gnome-wayland":
        return GnomeShellWayland(work, home)
    if name == "sway":
        return SwayDesktop(work, home)
    if name == "kwin-wayland":
        return KWinWayland(work, home)
    return X11Desktop(name, work)


def have_programs(name):
    programs = {"mutter-x11": ["mutter", "xprop", "xwininfo", "xdotool", "import"],
                "xfwm4": ["xfwm4", "xprop", "xwininfo", "xdotool", "import"],
                "kwin-x11": ["kwin_x11", "xprop", "xwininfo", "xdotool", "import"],
                "gnome-wayland": ["gnome-shell", "gdbus", "dbus-daemon"],
                "sway": ["sway", "swaymsg", "setpriv"],
                "kwin-wayland": ["kwin_wayland", "gdbus", "dbus-daemon"]}[name]
    return [p for p in programs if shutil.which(p) is None]
