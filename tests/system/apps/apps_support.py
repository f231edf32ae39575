# SPDX-License-Identifier: LGPL-2.1-or-later
"""Shared pieces of the real-application tests: the test cards, a TLS server that asks for a
client certificate from the test CA, the service paired with the simulated phone, bounded
commands with their output kept for the failure report, and the skip/fail verdicts.

Every test script calls `main_of(body)`: body(work) runs in a fresh temp dir with a fresh HOME;
Skip ends it with status 77 (CTest SKIP_RETURN_CODE), Failure with 1 and the logs.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "support"))
from tolvane_e2e.common import (BUILD, MODULE, PHONE_SIM, SERVICE_HOST, SOURCE,  # noqa: E402,F401
                                Failure, check, free_port, show_logs, wait_for)
from tolvane_e2e.common import RENDEZVOUS as SERVICE_SOCKET  # noqa: E402,F401

PIN = "1234"
TOKEN = "Tolvane Token"
HTTP_GET = b"GET / HTTP/1.0\r\n\r\n"


class Skip(Exception):
    pass


def require_tools(*tools):
    """Each entry is (program, Debian package); a missing one skips the test."""
    for program, package in tools:
        if shutil.which(program) is None and not os.path.exists(program):
            raise Skip("%s is not installed (Debian package %s; scripts/install-deps.sh)"
                       % (program, package))


def pem_to_der(text):
    """The DER bytes of the first PEM certificate in `text` (None when there is none)."""
    m = re.search(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    return base64.b64decode("".join(m.group(1).split())) if m else None


class Work:
    """The test's temp dir, its logs and its commands."""

    def __init__(self, root):
        self.root = root
        self.home = self.path("home")
        os.makedirs(self.home)
        self.logs = []

    def path(self, *names):
        return os.path.join(self.root, *names)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, LANG="C.UTF-8")
        env.update(extra)
        return env

    def log_file(self, name):
        path = self.path(name)
        if path not in self.logs:
            self.logs.append(path)
        return open(path, "ab")

    def run(self, name, argv, timeout=60, stdin=None, env=None):
        """Runs argv bounded by `timeout`; its output is kept in the log `name`."""
        try:
            done = subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout,
                                  env=env or self.env(),
                                  stdin=None if stdin is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not finish within %d s" % (name, timeout))
        with self.log_file(name + ".log") as log:
            log.write(b"$ " + " ".join(argv).encode() + b"\n" + done.stdout + done.stderr +
                      b"\n[exit %d]\n" % done.returncode)
        done.text = done.stdout.decode("utf-8", "replace")
        return done


def test_cards(work):
    """The card profile directory: the build's set, or a fresh one made here."""
    built = os.path.join(BUILD, "test-cards")
    if os.path.exists(os.path.join(built, "card2.profile")):
        return built
    cards = work.path("cards")
    work.run("make-test-cards", [os.path.join(SOURCE, "scripts", "make-test-cards.sh"), cards],
             timeout=180)
    return cards


def card_der(cards, name):
    with open(os.path.join(cards, name + ".crt.der"), "rb") as f:
        return f.read()


def card_cn(cards, name):
    """The certificate's CN as OpenSSL's default printer shows it (non-ASCII as \\xHH)."""
    out = subprocess.run(["openssl", "x509", "-in", os.path.join(cards, name + ".crt.pem"),
                          "-noout", "-subject", "-nameopt", "compat"],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return out.strip().rsplit("/CN=", 1)[1]


def make_server_certificate(work, cards):
    """A certificate for 127.0.0.1 issued by the test CA; returns (certificate, key) paths."""
    key, csr, cert, ext = (work.path("server." + s) for s in ("key", "csr", "pem", "ext"))
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                "keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    steps = [
        ["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-subj", "/CN=127.0.0.1", "-out", csr],
        ["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(cards, "ca.pem"),
         "-CAkey", os.path.join(cards, "ca.key.pem"), "-set_serial", "0x%x" % os.getpid(),
         "-days", "2", "-sha256", "-extfile", ext, "-out", cert],
    ]
    for argv in steps:
        check(work.run("server-cert", argv).returncode == 0, "making the server certificate failed")
    return cert, key


class TlsServer:
    """openssl s_server, TLS 1.2 only, requiring a client certificate from the test CA; its
    -www page shows the session and the client certificate it received."""

    def __init__(self, work, cards):
        self.work, self.cards = work, cards
        self.process = None

    def __enter__(self):
        cert, key = make_server_certificate(self.work, self.cards)
        for _ in range(5):  # the port is free when chosen; another program may take it first
            self.port = free_port()
            self.process = subprocess.Popen(
                ["openssl", "s_server", "-tls1_2", "-Verify", "1",
                 "-CAfile", os.path.join(self.cards, "ca.pem"), "-cert", cert, "-key", key,
                 "-accept", "127.0.0.1:%d" % self.port, "-www", "-quiet"],
                stdin=subprocess.DEVNULL, stdout=self.work.log_file("s_server.log"),
                stderr=subprocess.STDOUT)
            if self._listening():
                return self
            self.process.kill()
            self.process.wait()
        raise Failure("openssl s_server did not start")

    def _listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def __exit__(self, *exc):
        stop(self.process)

    def url(self):
        return "https://127.0.0.1:%d/" % self.port


def client_certificate_shown(page):
    """From s_server's -www page: (protocol, subject line, DER) of the client certificate."""
    protocol = re.search(r"Protocol\s*:\s*(\S+)", page)
    at = page.find("Client certificate")
    if at < 0:
        return (protocol.group(1) if protocol else None), None, None
    rest = page[at:]
    subject = re.search(r"Subject:\s*(.*)", rest)
    return (protocol.group(1) if protocol else None,
            subject.group(1).strip() if subject else None, pem_to_der(rest))


def expect_card_certificate(page, cards, names=("CertAutenticacion",)):
    """The page must show a TLS 1.2 session with one of the card's certificates `names`
    (its subject and its exact bytes). Returns the name of the one shown."""
    protocol, subject, der = client_certificate_shown(page)
    check(protocol == "TLSv1.2", "the server page shows protocol %r" % protocol)
    check(der is not None, "the server page shows no client certificate")
    for name in names:
        if der == card_der(cards, name):
            cn = card_cn(cards, name)
            check(subject is not None and subject.endswith("CN=" + cn),
                  "the page's subject %r does not name %r" % (subject, cn))
            return name
    raise Failure("the client certificate on the page is none of the card's %r" % (names,))


def stop(process, timeout=20):
    """Asks a process to end (SIGTERM), kills it when it does not; returns its status."""
    if process is None:
        return None
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def why_no_pairing(ready):
    """The cause a host that ended before pairing left in its ready file, when it is the WiFi
    transport's "no address" (0xFFFFFFFF: no IPv4 address besides 127.0.0.1 here)."""
    try:
        with open(ready, encoding="ascii") as f:
            result = f.read().split()[:1]
    except OSError:
        return ""
    if result != [str(0xFFFFFFFF)]:
        return ""
    return (": the WiFi transport found no IPv4 address besides 127.0.0.1 (\"no address\"); "
            "give this machine or network namespace one, e.g. ip addr add 127.0.0.2/8 dev lo")


class PairedService:
    """The service without the wizard window (tests/support/ServiceHost) paired over WiFi
    with the simulated phone; the host answers the confirmation with `answer` (ok|cancel),
    after keeping each dialog on screen for `answer_delay_ms`."""

    def __init__(self, work, cards, answer="ok", card="card2.profile", answer_delay_ms=0,
                 host=SERVICE_HOST):
        self.work, self.cards, self.answer, self.card = work, cards, answer, card
        self.program = host
        self.answer_delay_ms = answer_delay_ms
        self.host = self.phone = None
        self.dialog_log = work.path("dialogs.log")
        self.transcript = work.path("transcript.jsonl")

    def __enter__(self):
        check(not service_socket_live(), "another service already holds " + SERVICE_SOCKET)
        code, ready = self.work.path("code"), self.work.path("ready")
        self.host = subprocess.Popen(
            [self.program, "--code-file", code, "--ready-file", ready, "--answer", self.answer,
             "--dialog-log", self.dialog_log, "--timeout", "240",
             "--answer-delay-ms", str(self.answer_delay_ms)],
            env=self.work.env(), stdin=subprocess.DEVNULL,
            stdout=self.work.log_file("service-host.log"), stderr=subprocess.STDOUT)
        wait_for("the pairing code", lambda: os.path.exists(code) or self.host.poll() is not None)
        check(self.host.poll() is None, "the service host ended before pairing" + why_no_pairing(ready))
        with open(code, encoding="ascii") as f:
            pairing_code = f.read().strip()
        self.phone = subprocess.Popen(
            [PHONE_SIM, "--card", os.path.join(self.cards, self.card), "--pairing-code",
             pairing_code, "--transcript", self.transcript, "--timeout", "240"],
            env=self.work.env(), stdin=subprocess.DEVNULL,
            stdout=self.work.log_file("phone.log"), stderr=subprocess.STDOUT)
        wait_for("the service", lambda: os.path.exists(ready), 60)
        with open(ready, encoding="ascii") as f:
            results = f.read().split()
        check(results == ["0", "0"], "pairing and certificate results: %r" % results)
        return self

    def __exit__(self, *exc):
        host = stop(self.host)
        phone = self.phone.wait(timeout=30) if self.phone else None
        if exc[0] is None:
            check(host == 0, "the service host ended with %r" % host)
            check(phone == 0, "the simulated phone ended with %r" % phone)

    def phone_received(self):
        """The decrypted messages the simulated phone has received so far, as bytes."""
        if not os.path.exists(self.transcript):
            return []
        with open(self.transcript, encoding="ascii") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [bytes.fromhex(m["hex"]) for m in lines if m.get("dir") == "pc"]

    def signature_commands(self):
        """How many signature commands (0xF2) have reached the phone."""
        return sum(1 for m in self.phone_received() if m[:4] == b"\xf2\x00\x00\x00")

    def dialogs(self):
        """The service's dialogs so far: (kind, title, answer) per line of the dialog log
        (the "shown" lines of a delayed answer left out)."""
        if not os.path.exists(self.dialog_log):
            return []
        with open(self.dialog_log, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split(" | ") for line in f if line.strip()]
        return [(r[0], r[1], r[-1]) for r in rows if r[0] != "shown"]


def service_socket_live():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(SERVICE_SOCKET)
            return True
        except OSError:
            return False


def confirmations(service):
    return [d for d in service.dialogs() if d[0] == "question"]


def main_of(body, prefix):
    """Runs body(work) in a fresh temp dir; the exit status for CTest."""
    root = tempfile.mkdtemp(prefix=prefix)
    work = Work(root)
    try:
        body(work)
    except Skip as skip:
        print("SKIPPED:", skip)
        return 77
    except Exception as failure:  # any failure of the driver, also the GUI helpers' own
        print("FAILED: %s: %s" % (type(failure).__name__, failure), file=sys.stderr)
        show_logs(work.logs)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0
