# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the end-to-end drivers share: the trees and programs (common), the wizard's window
through AT-SPI and xdotool (gui), keys and focus (keyboard), a signing client on the
service's local link (signing), and a home for pairing over USB with the stand-in adb (usb). The drivers put this folder on sys.path and import from
here; none imports another driver.
"""
