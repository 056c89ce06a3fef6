#!/bin/sh
# The Linux openssl s_server peers of the TLS tests, on free ports of
# 127.0.0.1, each answering "GET /" with its status page (-www):
#   openssl-peers.sh start <folder> <pki folder>   starts them all and writes
#                                                  <folder>/<name>.port
#   openssl-peers.sh stop <folder>                 stops them again
set -eu
command=$1
folder=$2

stop() {
  for pidfile in "$folder"/*.pid; do
    [ -e "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

if [ "$command" = stop ]; then
  stop
  exit 0
fi

pki=$3
stop
rm -rf "$folder"
mkdir -p "$folder"

# A self-signed server certificate of its own, made for this run.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$folder/self.key" -out "$folder/self.crt" -days 30 \
  -subj "/CN=localhost/O=ZUtils Peer" -addext "subjectAltName=DNS:localhost" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null

# start <name> <s_server arguments...>: listens, then writes the port.
start() {
  name=$1
  shift
  log="$folder/$name.log"
  openssl s_server -accept 127.0.0.1:0 -www "$@" < /dev/null > "$log" 2>&1 &
  echo $! > "$folder/$name.pid"
  tries=0
  while ! grep -q '^ACCEPT ' "$log"; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$folder/$name.pid")" 2>/dev/null; then
      echo "s_server $name did not start:" >&2
      cat "$log" >&2
      stop
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$log" | head -n 1 > "$folder/$name.port.part"
  mv "$folder/$name.port.part" "$folder/$name.port"
}

leaf="-key $pki/leaf.key"
start chain -cert "$pki/int-leaf.crt" $leaf -cert_chain "$pki/int.crt"
start partial -cert "$pki/int-leaf.crt" $leaf
start selfsigned -cert "$folder/self.crt" -key "$folder/self.key"
start wrongname -cert "$pki/wrong.crt" $leaf
start expired -cert "$pki/expired.crt" $leaf
start verify -cert "$pki/localhost.crt" $leaf -Verify 1 -CAfile "$pki/ca.crt" -verify_return_error
start alpn -cert "$pki/localhost.crt" $leaf -alpn http/1.1
start sni -cert "$pki/wrong.crt" $leaf -servername localhost -cert2 "$pki/localhost.crt" -key2 "$pki/leaf.key"
start tls10 -cert "$pki/localhost.crt" $leaf -tls1 -cipher "DEFAULT:@SECLEVEL=0"
# A status page naming the client certificate if one was sent; for the
# server name wrong.example it presents wrong.crt.
start www -cert "$pki/checked.crt" $leaf -servername wrong.example -cert2 "$pki/wrong.crt" -key2 "$pki/leaf.key" \
  -verify 1 -CAfile "$pki/ca.crt"
# The same, but a client certificate is required.
start required -cert "$pki/checked.crt" $leaf -Verify 1 -CAfile "$pki/ca.crt"
# TLS 1.2 with client-initiated renegotiation allowed.
start renegotiation -tls1_2 -client_renegotiation -cert "$pki/checked.crt" $leaf
