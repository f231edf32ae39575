#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Real applications on the module's unhappy paths, against the service paired with the
simulated phone (tests/support/ServiceHost, which answers the signature confirmation):

  unhappy_test.py nss-wrong-pin       NSS's own login retries on its one session: a wrong
                                      PIN then the right one logs in; the token then signs
  unhappy_test.py nss-cancelled-login a wrong PIN then Cancel in NSS's prompt: a search
                                      right after still finds the certificates; the next
                                      login works
  unhappy_test.py pkcs11-tool-sha256  pkcs11-tool -m SHA256-RSA-PKCS: the module hashes; the
                                      signature verifies with openssl over the file itself
  unhappy_test.py openssl-pss         OpenSSL's pkcs11 engine asking for RSA-PSS fails
                                      cleanly: no confirmation, nothing reaches the phone
  unhappy_test.py two-threads         slot, token, session calls and a search from a second
                                      thread answer while the first waits at a confirmation
                                      held on screen for a few seconds
  unhappy_test.py second-initialize   a second C_Initialize in one process leaves the first
                                      caller's logged-in session signing
  unhappy_test.py finalize-at-exit    C_Finalize from an exit handler registered before the
                                      module was loaded: exit status 0

Needs a display for the service host (tests/support/with-xvfb.sh), TOLVANE_BUILD_DIR and
TOLVANE_SOURCE_DIR. Exit status 77 when a program is missing.
"""
import os
import sys

from apps_support import (BUILD, MODULE, PIN, PairedService, check, confirmations, main_of,
                          require_tools, test_cards)

SCENARIOS = os.path.join(BUILD, "tests", "system", "apps", "module_scenarios")
NSS_LOGIN = os.path.join(BUILD, "tests", "system", "apps", "nss_login")
CONFIRM_TITLE = "Confirme la petición de firma digital"
# CKA_ID is the label's bytes.
FIRMA_ID = "CertFirmaDigital".encode().hex()


def sample_file(work):
    path = work.path("sample.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("Solicitud de ejemplo firmada con la tarjeta.\n")
    return path


def certificate(cards, name):
    return os.path.join(cards, name + ".crt.pem")


def verify_raw(work, cards, name, signature, signed):
    """openssl's verdict on a PKCS#1 v1.5 signature over the DigestInfo bytes `signed`."""
    done = work.run("pkeyutl-verify", ["openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                                       certificate(cards, name), "-in", signed,
                                       "-sigfile", signature])
    return done.returncode == 0 and "Signature Verified Successfully" in done.text


def expect_one_confirmation(service):
    asked = confirmations(service)
    check([d[1] for d in asked] == [CONFIRM_TITLE], "confirmations: %r" % asked)


def run_program(work, name, argv, **kwargs):
    """A test program of ours, with its output checked line by line for FAILED."""
    done = work.run(name, argv, timeout=120, **kwargs)
    failed = [line for line in done.text.splitlines() if line.startswith("FAILED")]
    check(not failed and done.returncode == 0,
          "%s: exit %d, %s" % (name, done.returncode, "; ".join(failed) or "no failed step"))
    return done


# --- NSS ------------------------------------------------------------------------------

def run_nss_login(work, mode):
    require_tools(("certutil", "libnss3-tools"), ("modutil", "libnss3-tools"),
                  (NSS_LOGIN, "libnss3-dev"))
    cards = test_cards(work)
    db = "sql:" + work.path("nssdb")
    os.makedirs(work.path("nssdb"))
    for argv in (["certutil", "-N", "-d", db, "--empty-password"],
                 ["modutil", "-dbdir", db, "-add", "Tolvane", "-libfile", MODULE, "-force"]):
        check(work.run("nss-setup", argv).returncode == 0, "NSS set-up failed: " + argv[0])
    signature = work.path("nss.sig")
    with PairedService(work, cards) as service:
        run_program(work, "nss_login", [NSS_LOGIN, mode, db, signature])
        expect_one_confirmation(service)
    check(verify_raw(work, cards, "CertAutenticacion", signature, signature + ".in"),
          "NSS's signature does not verify with CertAutenticacion")


# --- pkcs11-tool ----------------------------------------------------------------------

def run_pkcs11_tool_sha256(work):
    require_tools(("pkcs11-tool", "opensc"))
    cards = test_cards(work)
    sample, signature = sample_file(work), work.path("sample.sig")
    with PairedService(work, cards) as service:
        done = work.run("pkcs11-tool", [
            "pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--sign",
            "-m", "SHA256-RSA-PKCS", "--id", FIRMA_ID, "-i", sample, "-o", signature],
            timeout=90)
        check(done.returncode == 0, "pkcs11-tool --sign -m SHA256-RSA-PKCS failed")
        expect_one_confirmation(service)
    pub = work.path("firma.pub.pem")
    check(work.run("pubkey", ["openssl", "x509", "-in", certificate(cards, "CertFirmaDigital"),
                              "-pubkey", "-noout", "-out", pub]).returncode == 0, "no public key")
    verified = work.run("openssl-verify", ["openssl", "dgst", "-sha256", "-verify", pub,
                                           "-signature", signature, sample])
    check(verified.returncode == 0 and "Verified OK" in verified.text,
          "the SHA256-RSA-PKCS signature does not verify over the file")


# --- OpenSSL engine, RSA-PSS ----------------------------------------------------------

def run_openssl_pss(work):
    from stacks_test import engine_config
    cards = test_cards(work)
    config = engine_config(work)
    sample, signature = sample_file(work), work.path("sample.sig")
    key_url = "pkcs11:token=Tolvane%20Token;object=CertFirmaDigital;type=private"
    with PairedService(work, cards) as service:
        done = work.run("openssl-pss", [
            "openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
            "-sign", key_url, "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
            "-out", signature, sample], timeout=90, env=work.env(OPENSSL_CONF=config))
        check(done.returncode > 0, "openssl exited with %d asking for RSA-PSS" % done.returncode)
        check(confirmations(service) == [], "the user was asked to confirm: %r"
              % confirmations(service))
        check(service.signature_commands() == 0, "a signature command reached the phone")
        # The token still signs what it can: PKCS#1 v1.5.
        done = work.run("openssl-pkcs1", [
            "openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
            "-sign", key_url, "-out", signature, sample],
            timeout=90, env=work.env(OPENSSL_CONF=config))
        check(done.returncode == 0, "a PKCS#1 v1.5 signature after the refused PSS one failed")
        expect_one_confirmation(service)
        check(service.signature_commands() == 1,
              "the phone received %d signature commands" % service.signature_commands())


# --- Direct callers -------------------------------------------------------------------

def run_two_threads(work):
    cards = test_cards(work)
    with PairedService(work, cards, answer_delay_ms=3000) as service:
        done = run_program(work, "two-threads",
                           [SCENARIOS, "two-threads", MODULE, service.dialog_log])
        expect_one_confirmation(service)
    print("\n".join(line for line in done.text.splitlines() if line.startswith("timed")))


def run_second_initialize(work):
    cards = test_cards(work)
    signature = work.path("second.sig")
    with PairedService(work, cards) as service:
        run_program(work, "second-initialize",
                    [SCENARIOS, "second-initialize", MODULE, signature])
        expect_one_confirmation(service)
    check(verify_raw(work, cards, "CertFirmaDigital", signature, signature + ".in"),
          "the signature after the second C_Initialize does not verify")


def run_finalize_at_exit(work):
    cards = test_cards(work)
    with PairedService(work, cards):
        done = run_program(work, "finalize-at-exit", [SCENARIOS, "finalize-at-exit", MODULE])
    check("C_Finalize from the exit handler" in done.text, "the exit handler did not run")


CASES = {
    "nss-wrong-pin": lambda work: run_nss_login(work, "retry"),
    "nss-cancelled-login": lambda work: run_nss_login(work, "cancel"),
    "pkcs11-tool-sha256": run_pkcs11_tool_sha256,
    "openssl-pss": run_openssl_pss,
    "two-threads": run_two_threads,
    "second-initialize": run_second_initialize,
    "finalize-at-exit": run_finalize_at_exit,
}


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: unhappy_test.py " + "|".join(CASES), file=sys.stderr)
        sys.exit(2)
    sys.exit(main_of(CASES[sys.argv[1]], "tolvane-apps-%s-" % sys.argv[1]))
