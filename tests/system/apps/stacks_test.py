#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The other PKCS#11 stacks through libtolvanepkcs11, against the service paired with the
simulated phone (tests/support/ServiceHost, which answers the signature confirmation):

  stacks_test.py nss          certutil lists the card's certificates and exports them byte
                              for byte; NSS's own client tstclnt logs into openssl s_server
                              (TLS 1.2, client certificate required) with CertAutenticacion
  stacks_test.py nss-refused  the same handshake with the confirmation refused: no login
  stacks_test.py gnutls       p11tool lists and exports the certificates; gnutls-cli logs in
                              with pkcs11: URLs for its certificate and key
  stacks_test.py openssl      the pkcs11 engine (libengine-pkcs11-openssl) signs a file with
                              CertFirmaDigital's pkcs11: URL; the signature verifies with that
                              certificate and not with the other one
  stacks_test.py openvpn      openvpn --show-pkcs11-ids (pkcs11-helper) lists one serialized id
                              per certificate of the card
  stacks_test.py pdfsig       pdfsig (poppler, through NSS) signs a PDF with CertFirmaDigital;
                              pdfsig then finds the signature valid

Needs a display for the service host (tests/support/with-xvfb.sh), TOLVANE_BUILD_DIR and
TOLVANE_SOURCE_DIR. Exit status 77 when a program is missing.
"""
import os
import subprocess
import sys

from apps_support import (HTTP_GET, MODULE, PIN, TOKEN, PairedService, TlsServer,
                          card_der, check, confirmations, expect_card_certificate, main_of,
                          pem_to_der, require_tools, test_cards)

CONFIRM_TITLE = "Confirme la petición de firma digital"


# --- NSS ------------------------------------------------------------------------------

def nss_database(work, cards):
    """A fresh NSS database with the module registered and the test CA trusted."""
    db = "sql:" + work.path("nssdb")
    os.makedirs(work.path("nssdb"))
    steps = [
        ["certutil", "-N", "-d", db, "--empty-password"],
        ["modutil", "-dbdir", db, "-add", "Tolvane", "-libfile", MODULE, "-force"],
        ["certutil", "-A", "-d", db, "-n", "Tolvane test CA", "-t", "C,,",
         "-i", os.path.join(cards, "ca.pem")],
    ]
    for argv in steps:
        check(work.run("nss-setup", argv).returncode == 0, "NSS set-up failed: " + argv[0])
    pin_file = work.path("pin.txt")
    with open(pin_file, "w", encoding="ascii") as f:
        f.write(PIN)
    return db, pin_file


def nss_lists_card(work, cards, db, pin_file):
    listing = work.run("certutil-list", ["certutil", "-L", "-h", "all", "-d", db, "-f", pin_file])
    check(listing.returncode == 0, "certutil -L -h all failed")
    for name in ("CertAutenticacion", "CertFirmaDigital"):
        nickname = TOKEN + ":" + name
        check(nickname in listing.text, "certutil does not list " + nickname)
        exported = work.run("certutil-export", ["certutil", "-L", "-d", db, "-h", TOKEN,
                                                "-n", nickname, "-a", "-f", pin_file])
        check(exported.returncode == 0 and pem_to_der(exported.text) == card_der(cards, name),
              "certutil's copy of %s differs from the card's certificate" % name)


def nss_handshake(work, db, pin_file, port):
    request = work.path("request.txt")
    with open(request, "wb") as f:
        f.write(HTTP_GET)
    # The request from a file (-A): with the request on a pipe tstclnt spins after the reply.
    return work.run("tstclnt", ["tstclnt", "-h", "127.0.0.1", "-p", str(port), "-d", db,
                                "-V", "tls1.2:tls1.2", "-A", request,
                                "-n", TOKEN + ":CertAutenticacion", "-W", pin_file], timeout=90)


def run_nss(work, refused=False):
    require_tools(("certutil", "libnss3-tools"), ("modutil", "libnss3-tools"),
                  ("tstclnt", "libnss3-tools"))
    cards = test_cards(work)
    db, pin_file = nss_database(work, cards)
    with TlsServer(work, cards) as server, \
            PairedService(work, cards, answer="cancel" if refused else "ok") as service:
        nss_lists_card(work, cards, db, pin_file)
        check(confirmations(service) == [], "listing asked for a confirmation")
        done = nss_handshake(work, db, pin_file, server.port)
        asked = confirmations(service)
        check(len(asked) == 1 and asked[0][1] == CONFIRM_TITLE,
              "the handshake's signature was confirmed %r" % asked)
        if refused:
            check(asked[0][2] == "cancel", "the refusal was not given")
            check("Client certificate" not in done.text,
                  "the server page came back although the signature was refused")
            check(done.returncode != 0, "tstclnt reported success without a signature")
        else:
            check(done.returncode == 0, "tstclnt failed (exit %d)" % done.returncode)
            expect_card_certificate(done.text, cards)


# --- GnuTLS ---------------------------------------------------------------------------

def gnutls_certificate_url(work, cards, name):
    """The certificate's pkcs11: URL as p11tool lists it; its export must be the card's."""
    listing = work.run("p11tool-list", ["p11tool", "--provider", MODULE, "--list-all-certs",
                                        "--only-urls"], env=work.env(GNUTLS_PIN=PIN))
    check(listing.returncode == 0, "p11tool --list-all-certs failed")
    urls = [u for u in listing.text.split() if u.startswith("pkcs11:")]
    check(len(urls) == 2, "p11tool lists %d certificates: %r" % (len(urls), urls))
    url = next((u for u in urls if ";object=%s;" % name in u + ";"), None)
    check(url is not None and "type=cert" in url, "no certificate URL for " + name)
    exported = work.run("p11tool-export", ["p11tool", "--provider", MODULE, "--export", url],
                        env=work.env(GNUTLS_PIN=PIN))
    check(exported.returncode == 0 and pem_to_der(exported.text) == card_der(cards, name),
          "p11tool's export of %s differs from the card's certificate" % name)
    return url


def run_gnutls(work):
    require_tools(("p11tool", "gnutls-bin"), ("gnutls-cli", "gnutls-bin"))
    cards = test_cards(work)
    with TlsServer(work, cards) as server, PairedService(work, cards) as service:
        cert_url = gnutls_certificate_url(work, cards, "CertAutenticacion")
        key_url = cert_url.replace("type=cert", "type=private")
        done = work.run("gnutls-cli", [
            "gnutls-cli", "--provider", MODULE, "--x509certfile", cert_url,
            "--x509keyfile", key_url, "--x509cafile", os.path.join(cards, "ca.pem"),
            "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "-p", str(server.port), "127.0.0.1"],
            stdin=HTTP_GET, timeout=90, env=work.env(GNUTLS_PIN=PIN))
        check(done.returncode == 0, "gnutls-cli failed (exit %d)" % done.returncode)
        expect_card_certificate(done.text, cards)
        check([d[1] for d in confirmations(service)] == [CONFIRM_TITLE],
              "confirmations: %r" % confirmations(service))


# --- OpenSSL --------------------------------------------------------------------------

def engine_config(work):
    """An OpenSSL configuration that loads the pkcs11 engine with our module. FORCE_LOGIN:
    the engine finds the private key without logging in and would sign with no PIN."""
    engines = subprocess.run(["openssl", "version", "-e"], capture_output=True, text=True,
                             timeout=30).stdout.split('"')
    engine = os.path.join(engines[1] if len(engines) > 1 else "", "pkcs11.so")
    require_tools((engine, "libengine-pkcs11-openssl"))
    path = work.path("openssl.cnf")
    with open(path, "w", encoding="ascii") as f:
        f.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                "pkcs11 = pkcs11_section\n[pkcs11_section]\nengine_id = pkcs11\n"
                "dynamic_path = %s\nMODULE_PATH = %s\nPIN = %s\nFORCE_LOGIN = EMPTY\ninit = 0\n"
                % (engine, MODULE, PIN))
    return path


def public_key_of(work, cards, name):
    path = work.path(name + ".pub.pem")
    check(work.run("pubkey", ["openssl", "x509", "-in", os.path.join(cards, name + ".crt.pem"),
                              "-pubkey", "-noout", "-out", path]).returncode == 0,
          "no public key from " + name)
    return path


def run_openssl(work):
    cards = test_cards(work)
    config = engine_config(work)
    sample, signature = work.path("sample.txt"), work.path("sample.sig")
    with open(sample, "w", encoding="utf-8") as f:
        f.write("Solicitud de ejemplo firmada con la tarjeta.\n")
    key_url = "pkcs11:token=Tolvane%20Token;object=CertFirmaDigital;type=private"
    with PairedService(work, cards) as service:
        done = work.run("openssl-sign", [
            "openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
            "-sign", key_url, "-out", signature, sample],
            timeout=90, env=work.env(OPENSSL_CONF=config))
        check(done.returncode == 0, "openssl dgst -sign through the engine failed")
        check([d[1] for d in confirmations(service)] == [CONFIRM_TITLE],
              "confirmations: %r" % confirmations(service))
    for name, expected in (("CertFirmaDigital", True), ("CertAutenticacion", False)):
        verified = work.run("openssl-verify", [
            "openssl", "dgst", "-sha256", "-verify", public_key_of(work, cards, name),
            "-signature", signature, sample])
        check((verified.returncode == 0) == expected,
              "the signature %s with %s" % ("does not verify" if expected else "verifies", name))


# --- OpenVPN (pkcs11-helper) ----------------------------------------------------------

def run_openvpn(work):
    require_tools(("openvpn", "openvpn"))
    cards = test_cards(work)
    with PairedService(work, cards) as service:
        done = work.run("openvpn-ids", ["openvpn", "--show-pkcs11-ids", MODULE], timeout=90)
        check(done.returncode == 0, "openvpn --show-pkcs11-ids failed")
        ids = [line.split(":", 1)[1].strip() for line in done.text.splitlines()
               if line.strip().startswith("Serialized id:")]
        check(len(ids) == 2, "openvpn lists %d ids: %r" % (len(ids), ids))
        check(all("Tolvane" in i for i in ids), "ids of another token: %r" % ids)
        check(confirmations(service) == [], "listing asked for a confirmation")


# --- PDF signing (poppler through NSS) -------------------------------------------------

def minimal_pdf(path):
    """A one-page PDF with a correct cross-reference table."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"]
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def run_pdfsig(work):
    require_tools(("pdfsig", "poppler-utils"), ("certutil", "libnss3-tools"),
                  ("modutil", "libnss3-tools"))
    cards = test_cards(work)
    db, _ = nss_database(work, cards)
    plain, signed = work.path("plain.pdf"), work.path("signed.pdf")
    minimal_pdf(plain)
    with PairedService(work, cards) as service:
        done = work.run("pdfsig-sign", [
            "pdfsig", "-add-signature", "-nssdir", db, "-nss-pwd", PIN,
            "-nick", TOKEN + ":CertFirmaDigital", "-kpw", PIN, plain, signed], timeout=90)
        check(done.returncode == 0 and os.path.exists(signed), "pdfsig -add-signature failed")
        # poppler signs once to learn the signature's size, then for real.
        asked = [d[1] for d in confirmations(service)]
        check(asked in ([CONFIRM_TITLE], [CONFIRM_TITLE] * 2), "confirmations: %r" % asked)
    # Checked without the module: the signature stands on its own.
    empty = "sql:" + work.path("emptydb")
    os.makedirs(work.path("emptydb"))
    check(work.run("nss-setup", ["certutil", "-N", "-d", empty, "--empty-password"]).returncode == 0,
          "no empty NSS database")
    checked = work.run("pdfsig-verify", ["pdfsig", "-nssdir", empty, signed])
    check("Signature Validation: Signature is Valid." in checked.text,
          "pdfsig does not find the signature valid")
    subject = work.run("subject", ["openssl", "x509", "-in",
                                   os.path.join(cards, "CertFirmaDigital.crt.pem"), "-noout",
                                   "-subject", "-nameopt", "RFC2253,-esc_msb"]).text
    cn = subject.split("CN=", 1)[1].split(",", 1)[0].strip()
    check("Signer Certificate Common Name: " + cn in checked.text,
          "the PDF is not signed with CertFirmaDigital (%s)" % cn)


STACKS = {
    "nss": run_nss,
    "nss-refused": lambda work: run_nss(work, refused=True),
    "gnutls": run_gnutls,
    "openssl": run_openssl,
    "openvpn": run_openvpn,
    "pdfsig": run_pdfsig,
}


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in STACKS:
        print("usage: stacks_test.py " + "|".join(STACKS), file=sys.stderr)
        sys.exit(2)
    sys.exit(main_of(STACKS[sys.argv[1]], "tolvane-apps-%s-" % sys.argv[1]))
