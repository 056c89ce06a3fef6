#!/bin/sh
# Checks the certificate request that the tool's test
# ToolCertRequest.WritesAPemRequestForTheKey wrote, with the Linux openssl
# command: its self-signature, its subject, and that it carries the public
# key of the certificate whose key signed it.
#   VerifyRequest.sh <request.csr> <certificate.crt>
set -eu
request=$1
certificate=$2
openssl req -in "$request" -noout -verify
subject=$(openssl req -in "$request" -noout -subject)
if [ "$subject" != "subject=CN=host.example, O=Example" ]; then
  echo "unexpected subject: $subject" >&2
  exit 1
fi
if [ "$(openssl req -in "$request" -noout -pubkey)" != "$(openssl x509 -in "$certificate" -noout -pubkey)" ]; then
  echo "the request does not carry the public key of $certificate" >&2
  exit 1
fi
echo "the request verifies"
