# SPDX-License-Identifier: LGPL-2.1-or-later
"""A signing client on the service's local link that leaves the PIN to the wizard's own
dialog, and the check of its signature against the card's certificate.
"""
import hashlib
import os
import random
import socket
import struct
import subprocess
import tempfile
import threading
import time

from .common import RENDEZVOUS, check

PIN = "1234"
LABEL = "CertAutenticacion"


class PinDialogClient(threading.Thread):
    """A signing client that leaves the PIN to the wizard's own dialog: the module's
    request on the local link with a PIN mode other than "from the client"."""

    def __init__(self, label, data):
        super().__init__(daemon=True)
        self.label, self.data = label, data
        self.status = self.signature = self.error = None

    def run(self):
        try:
            path = "/tmp/%020d" % random.randrange(10 ** 19)
            with socket.socket(socket.AF_UNIX) as r:
                r.settimeout(10)
                r.connect(RENDEZVOUS)
                r.sendall(path.encode().ljust(26, b"\0"))
                r.recv(1)  # the service closes it once the client path listens
            s = socket.socket(socket.AF_UNIX)
            for _ in range(50):
                try:
                    s.connect(path)
                    break
                except OSError:
                    time.sleep(0.1)
            s.settimeout(90)
            label = self.label.encode("utf-16-le")
            s.sendall(struct.pack("=IIII", 0xF2, 0, len(label), len(self.data)) + label +
                      self.data)
            self.status, length = struct.unpack("=II", recv_exact(s, 8))
            self.signature = recv_exact(s, length) if self.status == 0 else b""
            s.close()
        except Exception as e:  # reported by the test thread
            self.error = repr(e)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def digest_info_of(message):
    return bytes.fromhex("3031300d060960864801650304020105000420") + \
        hashlib.sha256(message).digest()


def verify(signature, digest_info, card_dir):
    path = tempfile.mktemp(prefix="tolvane-sig-")
    with open(path, "wb") as f:
        f.write(signature)
    try:
        recovered = subprocess.run(
            ["openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey",
             os.path.join(card_dir, LABEL + ".crt.pem"), "-in", path],
            capture_output=True, timeout=30)
    finally:
        os.unlink(path)
    check(recovered.returncode == 0 and recovered.stdout == digest_info,
          "the signature does not verify against the certificate")
