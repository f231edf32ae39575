#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""OpenSSL-based TLS clients and libp11 with the card's key, against the service paired with
the simulated phone (tests/support/ServiceHost, which answers the dialogs), using the OpenSSL
configuration that the package ships as an example (packaging/openssl-pkcs1.cnf):

  libssl_test.py openvpn       OpenVPN 2.6 (pkcs11-helper) logs in over TLS 1.2 with the
                               card's CertAutenticacion to an OpenVPN server; both ends on
                               loopback with --dev null; the PIN through the management port
  libssl_test.py s_client      openssl s_client with the engine's key authenticates to
                               s_server (TLS 1.2, PSS offered): with the example
                               configuration it works, without it OpenSSL picks RSA-PSS, the
                               module refuses it and nothing reaches the phone
  libssl_test.py force-login   libp11 signs with the PIN given to the engine only with
                               FORCE_LOGIN: without it libp11 skips C_Login (the key is
                               visible before login) and the signature is refused as not
                               logged in, also with the PIN in the key's URL (pin-value);
                               the wizard never asks for the PIN itself
  libssl_test.py osslsigncode-login  the same for osslsigncode (libp11) and its -login: a
                               PowerShell script is signed with -login only

Needs a display for the service host (tests/support/with-xvfb.sh). Exit status 77 when a
program is missing.
"""
import os
import re
import socket
import subprocess
import sys
import time

from apps_support import (HTTP_GET, MODULE, PIN, SOURCE, Failure, PairedService, TlsServer,
                          check, confirmations, expect_card_certificate, free_port, main_of,
                          make_server_certificate, require_tools, stop, test_cards)

EXAMPLE = os.path.join(SOURCE, "packaging", "openssl-pkcs1.cnf")
KEY_URL = "pkcs11:token=Tolvane%20Token;object={};type=private"


def engine_path():
    engines = subprocess.run(["openssl", "version", "-e"], capture_output=True, text=True,
                             timeout=30).stdout.split('"')
    path = os.path.join(engines[1] if len(engines) > 1 else "", "pkcs11.so")
    require_tools((path, "libengine-pkcs11-openssl"))
    return path


def example_config(work, tls=True, force_login=True, pin=True):
    """The shipped example with this machine's engine and the built module (and the PIN for
    the engine, which has no terminal to ask on); `tls` False drops its TLS section,
    `force_login` False its FORCE_LOGIN line."""
    with open(EXAMPLE, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(?m)^dynamic_path = .*$", "dynamic_path = " + engine_path(), text)
    text = re.sub(r"(?m)^MODULE_PATH = .*$", "MODULE_PATH = %s%s" % (
        MODULE, "\nPIN = " + PIN if pin else ""), text)
    check("ClientSignatureAlgorithms = RSA+SHA256:RSA+SHA384:RSA+SHA512" in text,
          "the example has no PKCS#1 v1.5 signature algorithms")
    if not tls:
        text = text.replace("ssl_conf = tolvane_ssl\n", "")
    if not force_login:
        text = text.replace("FORCE_LOGIN = EMPTY\n", "")
    path = work.path("openssl-%s-%s-%s.cnf" % (tls, force_login, pin))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def pin_dialogs(service):
    return [d for d in service.dialogs() if d[0].endswith(" entry")]


# --- OpenVPN ----------------------------------------------------------------------------

def pkcs11_id(work, name):
    """pkcs11-helper's serialized id of the card's certificate `name` (CKA_ID: the label)."""
    done = work.run("openvpn-ids", ["openvpn", "--show-pkcs11-ids", MODULE], timeout=90)
    check(done.returncode == 0, "openvpn --show-pkcs11-ids failed")
    ids = [line.split(":", 1)[1].strip() for line in done.text.splitlines()
           if line.strip().startswith("Serialized id:")]
    wanted = [i for i in ids if i.lower().endswith("/" + name.encode().hex())]
    check(len(wanted) == 1, "no id of %s among %r" % (name, ids))
    return wanted[0]


def answer_pin_on_management(port, deadline):
    """Waits for the client's PIN question on its management port and answers it."""
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port), 2)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise Failure("the OpenVPN management port did not open")
            time.sleep(0.2)
    with conn:
        conn.settimeout(max(1.0, deadline - time.monotonic()))
        seen = b""
        while b">PASSWORD:Need '" not in seen:
            chunk = conn.recv(4096)
            if not chunk:
                raise Failure("the management port closed before the PIN question: %r" % seen)
            seen += chunk
        token = re.search(rb">PASSWORD:Need '([^']*)'", seen).group(1)
        conn.sendall(b'password "%s" %s\r\n' % (token, PIN.encode()))
        time.sleep(1)  # the answer read before the connection goes
        return token.decode()


def wait_in_log(path, text, deadline, process):
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        if process.poll() is not None:
            return False
        time.sleep(0.2)
    return False


def run_openvpn(work):
    require_tools(("openvpn", "openvpn"))
    cards = test_cards(work)
    cert, key = make_server_certificate(work, cards)
    ca = os.path.join(cards, "ca.pem")
    port, management = free_port(), free_port()
    server_log, client_log = work.path("openvpn-server.log"), work.path("openvpn-client.log")
    work.logs += [server_log, client_log]
    common = ["--dev", "null", "--verb", "3", "--tls-version-max", "1.2", "--ca", ca,
              "--data-ciphers", "AES-256-GCM", "--ping-exit", "60"]
    server = client = None
    with PairedService(work, cards) as service:
        ident = pkcs11_id(work, "CertAutenticacion")
        try:
            server = subprocess.Popen(
                ["openvpn", "--tls-server", "--proto", "tcp-server", "--local", "127.0.0.1",
                 "--lport", str(port), "--cert", cert, "--key", key, "--dh", "none"] + common,
                stdin=subprocess.DEVNULL, stdout=open(server_log, "wb"), stderr=subprocess.STDOUT)
            client = subprocess.Popen(
                ["openvpn", "--tls-client", "--proto", "tcp-client", "--remote", "127.0.0.1",
                 str(port), "--nobind", "--connect-retry", "1", "--pkcs11-providers", MODULE,
                 "--pkcs11-id", ident, "--management", "127.0.0.1", str(management),
                 "--management-query-passwords"] + common,
                stdin=subprocess.DEVNULL, stdout=open(client_log, "wb"), stderr=subprocess.STDOUT,
                env=work.env(OPENSSL_CONF=example_config(work)))
            deadline = time.monotonic() + 90
            token = answer_pin_on_management(management, deadline)
            check("Tolvane Token" in token, "the PIN was asked for %r" % token)
            check(wait_in_log(client_log, "Initialization Sequence Completed", deadline, client),
                  "the OpenVPN client did not complete its TLS handshake")
            check(wait_in_log(server_log, "Peer Connection Initiated", deadline, server),
                  "the OpenVPN server did not accept the client")
        finally:
            stop(client)
            stop(server)
        with open(server_log, errors="replace") as f:
            served = f.read()
        check(re.search(r"Control Channel: TLSv1\.2", served), "the control channel is not TLS 1.2")
        check(re.search(r"VERIFY OK: depth=0, .*CN=", served), "the server verified no client certificate")
        check(len(confirmations(service)) >= 1, "no signature was confirmed")
        check(pin_dialogs(service) == [], "the wizard asked for the PIN itself: %r" % pin_dialogs(service))


# --- openssl s_client ---------------------------------------------------------------------

def s_client(work, server, cards, config):
    return work.run("s_client", [
        "openssl", "s_client", "-engine", "pkcs11", "-keyform", "engine",
        "-key", KEY_URL.format("CertAutenticacion"),
        "-cert", os.path.join(cards, "CertAutenticacion.crt.pem"),
        "-CAfile", os.path.join(cards, "ca.pem"), "-connect", "127.0.0.1:%d" % server.port,
        "-quiet", "-ign_eof"], stdin=HTTP_GET, timeout=90, env=work.env(OPENSSL_CONF=config))


def run_s_client(work):
    cards = test_cards(work)
    with TlsServer(work, cards) as server, PairedService(work, cards) as service:
        plain = s_client(work, server, cards, example_config(work, tls=False))
        check("Client certificate" not in plain.text,
              "without the configuration the handshake worked: OpenSSL no longer prefers PSS?")
        check(service.signature_commands() == 0, "a PSS signature reached the phone")
        done = s_client(work, server, cards, example_config(work))
        expect_card_certificate(done.text, cards)
        check(len(confirmations(service)) == 1, "confirmations: %r" % confirmations(service))


# --- libp11: FORCE_LOGIN ----------------------------------------------------------------

def run_force_login(work):
    cards = test_cards(work)
    sample = work.path("sample.txt")
    with open(sample, "w", encoding="utf-8") as f:
        f.write("Solicitud de ejemplo firmada con la tarjeta.\n")
    # FORCE_LOGIN with the PIN in the engine section; neither; the PIN in the key's URL only.
    for force, url_pin in ((True, False), (False, False), (False, True)):
        for left in ("code", "ready", "dialogs.log", "transcript.jsonl"):  # of the run before
            if os.path.exists(work.path(left)):
                os.unlink(work.path(left))
        key = KEY_URL.format("CertFirmaDigital") + (";pin-value=" + PIN if url_pin else "")
        config = example_config(work, force_login=force, pin=not url_pin)
        with PairedService(work, cards) as service:
            done = work.run("openssl-sign", [
                "openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                "-sign", key, "-out", work.path("sample.sig"), sample], timeout=90,
                env=work.env(OPENSSL_CONF=config))
            check(pin_dialogs(service) == [], "the wizard asked for the PIN: %r" % pin_dialogs(service))
            if force:
                check(done.returncode == 0, "signing with FORCE_LOGIN failed")
                check(len(confirmations(service)) == 1, "confirmations: %r" % confirmations(service))
            else:
                # The key is visible before login, so libp11 signs without logging in.
                said = done.stderr.decode("utf-8", "replace")
                check(done.returncode != 0 and "User not logged in" in said,
                      "without FORCE_LOGIN (PIN in the URL: %s) libp11 now logs in by itself: %r"
                      % (url_pin, said[-300:]))
                check(service.signature_commands() == 0, "a signature without login reached the phone")


def run_osslsigncode_login(work):
    require_tools(("osslsigncode", "osslsigncode"))
    cards = test_cards(work)
    script = work.path("sample.ps1")
    with open(script, "w", encoding="utf-8") as f:
        f.write("Write-Output 'Firmado con la tarjeta'\r\n")
    for login in (True, False):
        for left in ("code", "ready", "dialogs.log", "transcript.jsonl"):  # of the run before
            if os.path.exists(work.path(left)):
                os.unlink(work.path(left))
        signed = work.path("signed-%s.ps1" % login)
        with PairedService(work, cards) as service:
            done = work.run("osslsigncode", [
                "osslsigncode", "sign", "-pkcs11engine", engine_path(), "-pkcs11module", MODULE,
                "-certs", os.path.join(cards, "CertFirmaDigital.crt.pem"),
                "-key", KEY_URL.format("CertFirmaDigital"), "-pass", PIN]
                + (["-login"] if login else []) + ["-in", script, "-out", signed], timeout=90)
            check(pin_dialogs(service) == [], "the wizard asked for the PIN: %r" % pin_dialogs(service))
            if login:
                check(done.returncode == 0, "osslsigncode -login failed")
                with open(signed, encoding="utf-8", errors="replace") as f:
                    check("SIG # Begin signature block" in f.read(), "no signature in the script")
                check(len(confirmations(service)) == 1, "confirmations: %r" % confirmations(service))
            else:
                check(done.returncode != 0, "osslsigncode signed without -login")
                check(service.signature_commands() == 0, "a signature without login reached the phone")


CASES = {"openvpn": run_openvpn, "s_client": run_s_client, "force-login": run_force_login,
         "osslsigncode-login": run_osslsigncode_login}


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: libssl_test.py " + "|".join(CASES), file=sys.stderr)
        sys.exit(2)
    sys.exit(main_of(CASES[sys.argv[1]], "tolvane-libssl-%s-" % sys.argv[1]))
