#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the test cards of the simulated phone (tools/phone-sim) with openssl:
#   make-test-cards.sh OUTDIR
# writes a test CA (ca.pem), the user certificates with their keys (<name>.crt.pem,
# <name>.crt.der, <name>.key.pem: PKCS#8, unencrypted, test material only) and the card
# profiles card2.profile, card3.profile and card1024.profile.
# Idempotent and safe to run from parallel tests: keys and certificates that exist are kept
# (RSA key generation is the slow part), files appear whole (written aside, then renamed),
# and concurrent runs on the same OUTDIR wait for each other.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$1
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

exec 9>"$OUT/.make-test-cards.lock"
flock 9

export LC_ALL=C.UTF-8
DAYS=3650
# One work dir per run for the transient files (CSRs, extension files).
WORK=$(mktemp -d "$OUT/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# put SRC DEST: move a finished file into place in one step.
put() { mv -f "$1" "$2"; }

# make_key FILE BITS
make_key() {
  local file=$1 bits=$2
  [ -s "$file" ] && return 0
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "$WORK/key.pem" 2>/dev/null
  chmod 600 "$WORK/key.pem"
  put "$WORK/key.pem" "$file"
}

make_ca() {
  make_key "$OUT/ca.key.pem" 2048
  [ -s "$OUT/ca.pem" ] && return 0
  cat >"$WORK/ca.ext" <<'EOF'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
EOF
  openssl req -new -x509 -utf8 -key "$OUT/ca.key.pem" -days "$DAYS" -sha256 \
    -subj "/C=ES/O=Tolvane Pruebas/OU=Servicio de Certificación/CN=AC RAÍZ TOLVANE DE PRUEBAS" \
    -extensions ca_ext -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[ca_ext]\n'; cat "$WORK/ca.ext") \
    -out "$WORK/ca.pem"
  put "$WORK/ca.pem" "$OUT/ca.pem"
}

# make_cert FILEBASE BITS "SUBJECT" KEYUSAGE
make_cert() {
  local base=$1 bits=$2 subject=$3 usage=$4
  make_key "$OUT/$base.key.pem" "$bits"
  if [ ! -s "$OUT/$base.crt.pem" ]; then
    cat >"$WORK/$base.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,$usage
extendedKeyUsage=clientAuth,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
EOF
    openssl req -new -utf8 -key "$OUT/$base.key.pem" -subj "$subject" -out "$WORK/$base.csr"
    openssl x509 -req -in "$WORK/$base.csr" -CA "$OUT/ca.pem" -CAkey "$OUT/ca.key.pem" \
      -set_serial "0x$(openssl rand -hex 8)" -days "$DAYS" -sha256 \
      -extfile "$WORK/$base.ext" -out "$WORK/$base.crt.pem" 2>/dev/null
    put "$WORK/$base.crt.pem" "$OUT/$base.crt.pem"
    rm -f "$OUT/$base.crt.der"
  fi
  if [ ! -s "$OUT/$base.crt.der" ]; then
    openssl x509 -in "$OUT/$base.crt.pem" -outform DER -out "$WORK/$base.crt.der"
    put "$WORK/$base.crt.der" "$OUT/$base.crt.der"
  fi
}

# write_profile NAME < lines: the profile header with the defaults, then the cert lines.
write_profile() {
  local name=$1
  {
    echo "# Test card made by scripts/make-test-cards.sh (test material only)."
    echo "pin=1234"
    echo "tries=3"
    echo "status=0"
    echo "absent=0"
    echo "confirm=1"
    echo "version=43"
    echo "description=samsung SM-A515F"
    cat
  } >"$WORK/$name"
  put "$WORK/$name" "$OUT/$name"
}

HOLDER="/C=ES/serialNumber=IDCES-99999999R/GN=JOSÉ/SN=ÁLVAREZ PEÑA"

make_ca
make_cert CertAutenticacion 2048 "$HOLDER/CN=JOSÉ ÁLVAREZ PEÑA (AUTENTICACIÓN)" digitalSignature
make_cert CertFirmaDigital 2048 "$HOLDER/CN=JOSÉ ÁLVAREZ PEÑA (FIRMA)" "digitalSignature,nonRepudiation"
make_cert CertPrivado 2048 "$HOLDER/CN=JOSÉ ÁLVAREZ PEÑA (COMPONENTES)" digitalSignature
make_cert CertCifrado 3072 "$HOLDER/CN=JOSÉ ÁLVAREZ PEÑA (CIFRADO)" "keyEncipherment,dataEncipherment,digitalSignature"
# The 1024-bit card's certificate is also named "CertAutenticacion" on the card; its files
# carry the key size so that they do not replace the 2048-bit ones.
make_cert CertAutenticacion1024 1024 "/C=ES/serialNumber=IDCES-88888888Y/GN=MARÍA/SN=NÚÑEZ GÜELL/CN=MARÍA NÚÑEZ GÜELL (AUTENTICACIÓN)" digitalSignature

write_profile card2.profile <<'EOF'
cert=0x01,CertAutenticacion,CertAutenticacion.crt.der,CertAutenticacion.key.pem
cert=0x02,CertFirmaDigital,CertFirmaDigital.crt.der,CertFirmaDigital.key.pem
EOF
write_profile card3.profile <<'EOF'
cert=0x01,CertAutenticacion,CertAutenticacion.crt.der,CertAutenticacion.key.pem
cert=0xC1,CertPrivado,CertPrivado.crt.der,CertPrivado.key.pem
cert=0x02,CertFirmaDigital,CertFirmaDigital.crt.der,CertFirmaDigital.key.pem
cert=0x03,CertCifrado,CertCifrado.crt.der,CertCifrado.key.pem
EOF
write_profile card1024.profile <<'EOF'
cert=0x01,CertAutenticacion,CertAutenticacion1024.crt.der,CertAutenticacion1024.key.pem
EOF
