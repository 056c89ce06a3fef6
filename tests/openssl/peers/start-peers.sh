#!/bin/sh
# Starts the openssl s_server peers the OpenSSL tests talk to, on 127.0.0.1
# with ports the system picks, and writes <name>.port (and <name>.pid) for
# each into the output folder. stop-peers.sh ends them.
#   start-peers.sh <output folder> <test PKI folder>
set -eu
out=${1:?usage: start-peers.sh <output folder> <pki folder>}
pki=${2:?usage: start-peers.sh <output folder> <pki folder>}
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/stop-peers.sh" "$out"
mkdir -p "$out"
cd "$pki"

# peer <name> <s_server options...>
peer() {
  name=$1
  shift
  rm -f "$out/$name.port"
  openssl s_server -accept 127.0.0.1:0 "$@" > "$out/$name.log" 2>&1 < /dev/null &
  echo $! > "$out/$name.pid"
}

# A status page ("GET / HTTP/1.0") naming the client certificate if one was
# sent; for the server name wrong.example it presents wrong.crt.
peer www -www -cert checked.crt -key leaf.key -servername wrong.example -cert2 wrong.crt -key2 leaf.key \
  -verify 1 -CAfile ca.crt
# The same, but a client certificate is required.
peer required -www -cert checked.crt -key leaf.key -Verify 1 -CAfile ca.crt
# TLS 1.2 with client-initiated renegotiation allowed.
peer renegotiation -www -tls1_2 -client_renegotiation -cert checked.crt -key leaf.key

for name in www required renegotiation; do
  tries=0
  while ! grep -q '^ACCEPT ' "$out/$name.log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "openssl s_server $name did not start:" >&2
      cat "$out/$name.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$out/$name.log" > "$out/$name.port.new"
  mv "$out/$name.port.new" "$out/$name.port"
done
