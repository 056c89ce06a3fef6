#!/bin/sh
# Makes the test PKI with the openssl command: a CA, an intermediate and the
# leaves, key files and companion files the certificate and TLS tests use
# (README.md beside this script lists them). Everything is made afresh in a
# scratch folder and moved into place whole, so a run never sees half a PKI.
#   make-pki.sh <output folder>
set -eu
out=${1:?usage: make-pki.sh <output folder>}
mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
here=$(cd "$(dirname "$0")" && pwd)
work="$out.new"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

password=test123
days=3650

cat > req.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
string_mask = utf8only
[dn]
CNF
# The same with PrintableString names, as the platform's own tools encode them.
sed 's/utf8only/nombstr/' req.cnf > printable.cnf

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# issue <name> <subject> <key> <issuer> <serial> <extensions> [x509 options]
# The issuer is a base name (<issuer>.crt, <issuer>.key), "<crt>:<key>" or "self".
issue() {
  name=$1 subject=$2 keyfile=$3 issuer=$4 serial=$5 extensions=$6
  shift 6
  config=${ZPKI_CONFIG:-req.cnf}
  printf '%b\n' "$extensions" > "$name.ext"
  openssl req -new -key "$keyfile.key" -subj "$subject" -config "$config" -out "$name.csr"
  if [ "$issuer" = self ]; then
    set -- -signkey "$keyfile.key" "$@"
  else
    set -- -CA "${issuer%%:*}.crt" -CAkey "${issuer#*:}.key" "$@"
  fi
  openssl x509 -req -in "$name.csr" -set_serial "$serial" -days "$days" -sha256 \
    -extfile "$name.ext" -out "$name.crt" "$@" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

leafext='basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment'
server="$leafext\nextendedKeyUsage=serverAuth"
caext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash'

key ca
key int
key leaf
key other
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key

issue ca "/CN=ZUtils Test CA/O=ZUtils Test" ca self 0x01 "$caext"
issue int "/CN=ZUtils Test Intermediate/O=ZUtils Test" int ca 0x02 "$caext"

# Server leaves signed by the CA (one key for all of them).
issue localhost "/CN=localhost/O=ZUtils Test/OU=Servers/C=DE/L=Berlin/ST=Berlin" leaf ca 0x1001 \
  "$server\nsubjectAltName=DNS:localhost,IP:127.0.0.1"
issue ip "/CN=127.0.0.1/O=ZUtils Test" leaf ca 0x1002 "$server\nsubjectAltName=IP:127.0.0.1"
issue wrong "/CN=wrong.example/O=ZUtils Test" leaf ca 0x1003 "$server\nsubjectAltName=DNS:wrong.example"
issue expired "/CN=localhost/O=ZUtils Expired" leaf ca 0x1004 "$server\nsubjectAltName=DNS:localhost" \
  -not_before 20200101000000Z -not_after 20210101000000Z
issue int-leaf "/CN=localhost/O=ZUtils Intermediate Leaf" leaf int 0x1005 "$server\nsubjectAltName=DNS:localhost"
issue revocable "/CN=localhost/O=ZUtils Revocable" leaf ca 0x1006 \
  "$server\nsubjectAltName=DNS:localhost\ncrlDistributionPoints=URI:http://127.0.0.1:9/ca.crl"
issue ec "/CN=localhost/O=ZUtils EC" ec ca 0x1007 "$server\nsubjectAltName=DNS:localhost"

# Leaves whose revocation can be checked: their CRL address is the CA's
# list in the finished folder, as a file URL in Wine's view of the Linux
# root (drive Z:); checked-revoked is on the list.
crlurl="file:///Z:$(printf '%s' "$out" | sed 's/ /%20/g')/ca.crl"
issue checked "/CN=localhost/O=ZUtils Checked" leaf ca 0x1801 \
  "$server\nsubjectAltName=DNS:localhost\ncrlDistributionPoints=URI:$crlurl"
issue checked-revoked "/CN=localhost/O=ZUtils Checked Revoked" leaf ca 0x1802 \
  "$server\nsubjectAltName=DNS:localhost\ncrlDistributionPoints=URI:$crlurl"
# An intermediate with such an address, and a leaf below it whose address is
# the intermediate's own list.
issue checked-int "/CN=ZUtils Checked Intermediate/O=ZUtils Test" int ca 0x1803 \
  "$caext\ncrlDistributionPoints=URI:$crlurl"
issue checked-chain "/CN=localhost/O=ZUtils Checked Chain" leaf checked-int:int 0x1804 \
  "$server\nsubjectAltName=DNS:localhost\ncrlDistributionPoints=URI:${crlurl%/*}/checked-int.crl"
# Refusals and names a revocation check does not hide: each fails or passes
# on its own account for a client that checks revocation in the handshake.
issue checked-wrong "/CN=wrong.example/O=ZUtils Checked" leaf ca 0x1805 \
  "$server\nsubjectAltName=DNS:wrong.example\ncrlDistributionPoints=URI:$crlurl"
issue checked-ip "/CN=127.0.0.1/O=ZUtils Checked" leaf ca 0x1806 \
  "$server\nsubjectAltName=IP:127.0.0.1\ncrlDistributionPoints=URI:$crlurl"
issue checked-expired "/CN=localhost/O=ZUtils Checked Expired" leaf ca 0x1807 \
  "$server\nsubjectAltName=DNS:localhost\ncrlDistributionPoints=URI:$crlurl" \
  -not_before 20200101000000Z -not_after 20210101000000Z
cat > crl.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = cadb/index.txt
crlnumber = cadb/crlnumber
default_md = sha256
default_crl_days = 3650
CNF
# crl <issuer> <list> [certificate to revoke]
crl() {
  rm -rf cadb
  mkdir cadb
  : > cadb/index.txt
  echo 01 > cadb/crlnumber
  if [ -n "${3:-}" ]; then
    openssl ca -config crl.cnf -cert "$1.crt" -keyfile "${1#checked-}.key" -revoke "$3.crt" 2>/dev/null
  fi
  openssl ca -config crl.cnf -cert "$1.crt" -keyfile "${1#checked-}.key" -gencrl -out "$2.pem" 2>/dev/null
  openssl crl -in "$2.pem" -outform DER -out "$2"
  rm -rf cadb "$2.pem"
}
crl ca ca.crl checked-revoked
crl checked-int checked-int.crl
rm -f crl.cnf

# Wildcards.
issue wild "/CN=*.example.com/O=ZUtils Wildcard" leaf ca 0x1101 "$server\nsubjectAltName=DNS:*.example.com"
issue wild-partial "/CN=f*.example.com/O=ZUtils Wildcard" leaf ca 0x1102 "$server\nsubjectAltName=DNS:f*.example.com"
issue wild-tld "/CN=*.com/O=ZUtils Wildcard" leaf ca 0x1103 "$server\nsubjectAltName=DNS:*.com"

# Extended key usage variants; eku-both names client authentication second.
issue eku-server "/CN=localhost/O=ZUtils EKU Server" leaf ca 0x1201 "$server\nsubjectAltName=DNS:localhost"
issue eku-client "/CN=localhost/O=ZUtils EKU Client" leaf ca 0x1202 \
  "$leafext\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:localhost"
issue eku-none "/CN=localhost/O=ZUtils EKU None" leaf ca 0x1203 "$leafext\nsubjectAltName=DNS:localhost"
issue eku-both "/CN=localhost/O=ZUtils EKU Both" leaf ca 0x1204 \
  "$leafext\nextendedKeyUsage=codeSigning,clientAuth\nsubjectAltName=DNS:localhost"

# The TLS client certificate.
issue client "/CN=ZUtils Test Client/O=ZUtils Test" leaf ca 0x1301 "$leafext\nextendedKeyUsage=clientAuth"

# A forgery of localhost.crt: the CA's name as issuer and the same serial,
# but another key, signed by an impostor CA of the same name.
issue impostor "/CN=ZUtils Test CA/O=ZUtils Test" other self 0x01 "$caext"
issue forgery "/CN=localhost/O=ZUtils Test/OU=Servers/C=DE/L=Berlin/ST=Berlin" other impostor:other 0x1001 \
  "$server\nsubjectAltName=DNS:localhost,IP:127.0.0.1"

# Serial numbers of several widths.
issue serial-1 "/CN=ZUtils Serial 1" leaf ca 0x01 "$leafext"
issue serial-3 "/CN=ZUtils Serial 3" leaf ca 0x010203 "$leafext"
issue serial-16 "/CN=ZUtils Serial 16" leaf ca 0x0102030405060708090a0b0c0d0e0f10 "$leafext"
issue serial-20 "/CN=ZUtils Serial 20" leaf ca 0x0102030405060708090a0b0c0d0e0f1011121314 "$leafext"

# Store search subjects: PrintableString common names (two of them alike),
# and a UTF8String one.
ZPKI_CONFIG=printable.cnf issue store-printable "/CN=ZUtils Store Printable/O=ZUtils Test" leaf ca 0x1401 "$leafext"
ZPKI_CONFIG=printable.cnf issue store-twin-a "/CN=ZUtils Store Twin/O=ZUtils Twin A" leaf ca 0x1403 "$leafext"
ZPKI_CONFIG=printable.cnf issue store-twin-b "/CN=ZUtils Store Twin/O=ZUtils Twin B" leaf ca 0x1404 "$leafext"
issue store-utf8 "/CN=ZUtils Store Utf8/O=ZUtils Test" leaf ca 0x1402 "$leafext"

# An e-mail name, and a key algorithm the key file import does not know
# (RSASSA-PSS).
issue email "/CN=ZUtils Mail/emailAddress=test@example.com" leaf ca 0x1701 \
  "$leafext\nsubjectAltName=email:test@example.com"
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.key 2>/dev/null
issue pss "/CN=ZUtils PSS" pss ca 0x1702 "basicConstraints=CA:FALSE"

# Key files. -legacy needs OpenSSL's legacy provider (RC2-40 certificates).
pfx() { # pfx <out> <certificate> <key> [pkcs12 options]
  file=$1 crt=$2 k=$3
  shift 3
  openssl pkcs12 -export -in "$crt.crt" -inkey "$k.key" -name "$crt" -out "$file" "$@"
}
pfx localhost.pfx localhost leaf -passout "pass:$password"
pfx localhost-3des.pfx localhost leaf -passout "pass:$password" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
pfx localhost-rc2.pfx localhost leaf -passout "pass:$password" -legacy
pfx localhost-empty.pfx localhost leaf -passout pass:
pfx localhost-none.pfx localhost leaf -passout pass: -keypbe NONE -certpbe NONE -nomac
pfx localhost-chain.pfx localhost leaf -passout "pass:$password" -certfile ca.crt
for name in ip wrong expired int-leaf client eku-server eku-client eku-none eku-both wild revocable checked checked-chain \
    checked-revoked checked-wrong checked-ip checked-expired store-printable store-utf8; do
  pfx "$name.pfx" "$name" leaf -passout "pass:$password"
done
pfx ec.pfx ec ec -passout "pass:$password"
openssl pkcs12 -export -nokeys -in localhost.crt -out nokey.pfx -passout "pass:$password"

# A key file that holds two keys, each with its certificate.
issue second "/CN=ZUtils Second Key/O=ZUtils Test" other ca 0x1501 "$leafext"
pfx two-a.pfx localhost leaf -passout "pass:$password" -macalg sha1
pfx two-b.pfx second other -passout "pass:$password" -macalg sha1
perl "$here/merge-pfx.pl" "$password" two-a.pfx two-b.pfx > two-key.pfx
rm -f two-a.pfx two-b.pfx

# Key files with companions beside them: a self-signed certificate in the key
# file, as a key file made for a request holds, and the CA's certificate for
# the same key in the companion.
issue request-self "/CN=ZUtils Request/O=ZUtils Test" leaf self 0x1601 "$leafext"
pfx pair-pem.pfx request-self leaf -passout "pass:$password"
cp localhost.crt pair-pem.crt
pfx pair-der.p12 request-self leaf -passout "pass:$password"
openssl x509 -in localhost.crt -outform DER -out pair-der.cer
# A companion for another key.
pfx foreign.pfx request-self leaf -passout "pass:$password"
cp second.crt foreign.crt
for name in ca localhost; do openssl x509 -in "$name.crt" -outform DER -out "$name.cer"; done
# The SHA-1 fingerprint as openssl prints it ("sha1 Fingerprint=AB:CD:...").
openssl x509 -in localhost.crt -noout -fingerprint -sha1 > localhost.sha1
# A certificate request for the leaf key.
openssl req -new -key leaf.key -subj "/CN=ZUtils Request/O=ZUtils Test" -config req.cnf -out request.csr
# A key file whose password has characters no 8-bit code page holds; the
# openssl command takes it as UTF-8.
pfx localhost-unicode.pfx localhost leaf -passout "pass:$(printf 'p\320\260\321\200\320\276\320\273\321\214-\345\257\206\347\240\201')"

rm -f req.cnf printable.cnf
cd ..
rm -rf "$out"
mv "$work" "$out"
