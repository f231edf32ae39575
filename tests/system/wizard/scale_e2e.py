#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real TolvaneWizard on a screen with a scale factor of 2 (GDK_SCALE=2), on an Xvfb
display of its own large enough for the doubled window.

Every picture on the pages (a table of cases: the introduction's and the steps page's
pictures, the progress table's state icons, the QR code) is cut out of a screenshot and
compared with its SVG source rendered at twice its size (rsvg-convert) and laid over the
background around it: the mean difference must stay that of a sharp rendering, far below
that of the 1x picture enlarged by the toolkit. The QR code must be drawn with whole device
pixels per module: only pure black and white in it, every module a block of 8 x 8 device
pixels of one colour, and it must decode.

Needs a D-Bus session (tests/support/with-xvfb.sh), TOLVANE_BUILD_DIR, TOLVANE_SOURCE_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "support"))
from tolvane_e2e import gui, keyboard  # noqa: E402

check, Failure = gui.check, gui.Failure
SCALE = 2
PICTURES = os.path.join(gui.SOURCE, "wizard", "pictures")
SHOTS = os.path.join(gui.BUILD, "artifacts", "accessibility")
# The mean difference per channel (0-255) above which a picture counts as not rendered for
# the scale: a sharp 2x rendering differs by about 1, the 1x picture enlarged by 5 to 12.
MAX_MEAN_DIFFERENCE = 3.0

# page, accessible name, SVG source, size in logical pixels
CASES = [
    ("introduction", "Android", "android", (75, 75)),
    ("introduction", "NFC", "nfc", (75, 75)),
    ("introduction", "Navegador web", "firefox", (64, 64)),
    ("steps", "App Sarvinta", "logo", (64, 64)),
    ("steps", "Google Play Store", "gplay", (169, 50)),
]


def start_display(work):
    """An Xvfb of its own, large enough for the window at scale 2."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "2600x2100x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    check(number, "Xvfb did not start")
    return xvfb, ":" + number


def rgba_of_svg(name, size, work):
    png = os.path.join(work, name + "-2x.png")
    subprocess.run(["rsvg-convert", "-w", str(size[0] * SCALE), "-h", str(size[1] * SCALE),
                    "-a", "-b", "none", "-o", png, os.path.join(PICTURES, name + ".svg")],
                   check=True, timeout=30)
    raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True,
                         check=True, timeout=30).stdout
    return raw


def mean_difference(image, box, expected_rgba):
    """Mean per-channel difference, over the picture's own (not fully transparent) pixels,
    between the screenshot's `box` (device pixels) and the expected RGBA picture laid
    over the background."""
    width, _, pixels = image
    bx, by, bw, bh = box
    at = lambda x, y: pixels[3 * (y * width + x):3 * (y * width + x) + 3]  # noqa: E731
    # The background: the commonest colour where the picture is transparent (a focus
    # ring may run just outside the box), else the colour just outside it.
    counts = {}
    for y in range(bh):
        for x in range(bw):
            if expected_rgba[4 * (y * bw + x) + 3] == 0:
                colour = bytes(at(bx + x, by + y))
                counts[colour] = counts.get(colour, 0) + 1
    background = max(counts, key=counts.get) if counts else at(bx - 2, by - 2)
    total = counted = 0
    for y in range(bh):
        for x in range(bw):
            i = 4 * (y * bw + x)
            r, g, b, a = expected_rgba[i:i + 4]
            if a == 0:
                continue  # not the picture's own (a focus ring may be drawn there)
            counted += 1
            want = [(c * a + bg * (255 - a)) // 255 for c, bg in zip((r, g, b), background)]
            got = at(bx + x, by + y)
            total += sum(abs(w - v) for w, v in zip(want, got))
    return total / (3.0 * max(1, counted))


def device_box(node, size):
    """The picture's box in device pixels: CImage draws it at the bottom-right of its
    allocation, which AT-SPI reports in logical pixels."""
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x = (e.x + e.width - size[0]) * SCALE
    y = (e.y + e.height - size[1]) * SCALE
    return x, y, size[0] * SCALE, size[1] * SCALE


def check_qr(shot, image, node, work):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    width, _, pixels = image
    side = e.width * SCALE
    check(e.width == e.height and e.width % 4 == 0, "QR code of %dx%d" % (e.width, e.height))
    modules = e.width // 4
    x0, y0 = e.x * SCALE, e.y * SCALE
    greys = 0
    for my in range(modules):
        for mx in range(modules):
            colours = set()
            for dy in range(8):
                row = (y0 + my * 8 + dy) * width
                for dx in range(8):
                    i = 3 * (row + x0 + mx * 8 + dx)
                    colours.add(bytes(pixels[i:i + 3]))
            if colours - {b"\0\0\0", b"\xff\xff\xff"} or len(colours) != 1:
                greys += 1
    check(greys == 0, "%d of %d QR modules are not whole device pixels of black or white"
          % (greys, modules * modules))
    crop = os.path.join(work, "qr.png")
    subprocess.run(["convert", shot, "-crop",
                    "%dx%d+%d+%d" % (side + 40, side + 40, x0 - 20, y0 - 20), crop],
                   check=True, timeout=30)
    decoded = subprocess.run(["zbarimg", "--nodbus", "-q", crop], capture_output=True,
                             timeout=30)
    check(decoded.returncode == 0, "the QR code at scale 2 does not decode")


def run(work):
    xvfb, display = start_display(work)
    home = os.path.join(work, "home")
    os.mkdir(home)
    env = gui.environment(home)
    env.update(DISPLAY=display, GDK_SCALE=str(SCALE))
    os.environ["DISPLAY"] = display  # screenshots and keys on this display
    wizard = subprocess.Popen([gui.WIZARD], env=env, stdin=subprocess.DEVNULL,
                              stdout=open(os.path.join(work, "wizard.log"), "wb"),
                              stderr=subprocess.STDOUT)
    results = []
    try:
        app = gui.wizard_window(wizard.pid)
        titles = gui.TEXTS["page_titles"]
        for index, page in enumerate(["introduction", "steps"]):
            keyboard.wait_for("page " + page, lambda: gui.find(app, role="frame", name=titles[index]))
            time.sleep(0.5)
            image = gui.read_ppm(gui.screenshot("scale2-" + page, SHOTS, required=True))
            for case_page, name, svg, size in CASES:
                if case_page != page:
                    continue
                node = keyboard.wait_for(name, lambda: gui.find(app, role="image", name=name))
                diff = mean_difference(image, device_box(node, size), rgba_of_svg(svg, size, work))
                results.append((name, diff))
            keyboard.tab_to(app, "Siguiente")
            keyboard.key("Return")
        keyboard.wait_for("the usage page", lambda: gui.find(app, role="frame", name=titles[2]))
        keyboard.tab_to(app, "Siguiente")
        keyboard.key("Return")
        qr = keyboard.wait_for("the QR code", lambda: gui.find(app, name="Código QR de vinculación"))
        time.sleep(0.5)
        shot = gui.screenshot("scale2-pairing", SHOTS, required=True)
        image = gui.read_ppm(shot)
        check_qr(shot, image, qr, work)
        view = gui.find(app, name="Progreso de la vinculación")
        cells = [n for n in gui.walk(view) if n.getRoleName() == "table cell" and not n.name
                 and n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width == 32]
        check(len(cells) == 3, "state icon cells: %d" % len(cells))
        # The worker has begun: the first row is in progress, the others still pending.
        for cell, svg in zip(cells, ["checkingwin", "nonewin", "nonewin"]):
            e = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = (e.x * SCALE, e.y * SCALE, 32 * SCALE, 32 * SCALE)
            results.append(("state icon " + svg, mean_difference(
                image, box, rgba_of_svg(svg, (32, 32), work))))
    finally:
        wizard.kill()
        wizard.wait()
        xvfb.kill()
        xvfb.wait()
    for name, diff in results:
        print("scale 2: %-20s mean difference %.2f" % (name, diff))
    blurred = [(n, d) for n, d in results if d > MAX_MEAN_DIFFERENCE]
    check(not blurred, "pictures not rendered for scale 2: %r" % blurred)


def main():
    work = tempfile.mkdtemp(prefix="tolvane-scale-")
    try:
        run(work)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        log = os.path.join(work, "wizard.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-3000:], file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("scale 2 end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
