#!/usr/bin/env bash
# Makes the test certificates for the local storage gateway simulator and the
# storage client tests: a test CA, a gateway certificate for "localhost" and
# 127.0.0.1, and client certificates with the subject forms that the client's
# identity rules tell apart. Keys are unencrypted PEM; these files are for
# tests only and must never leave a test machine.
#
# Runs without prompts and does nothing when OUTDIR already holds a complete
# set made by this version of the script; concurrent runs on one OUTDIR are
# serialised with a lock file. `make_pki.sh --help` prints the usage and the
# files it makes, listed in usage() below.
set -euo pipefail

version=2
usage() {
  cat <<EOF
usage: $0 OUTDIR

Makes the test CA, gateway and client certificates for ov_gateway_sim in
OUTDIR (made if missing; a complete set already there is kept). Each key is
NAME.key and each certificate NAME.pem; every NAME but the two CAs also has
NAME.bundle.pem, its certificate followed by its key:
  ca                 the test CA, which the gateway and clients trust
  foreign_ca         a second CA, which the gateway does not trust
  server             gateway: CN=localhost, SAN localhost and 127.0.0.1
  server_dns         gateway: CN=localhost, SAN DNS:localhost only
  server_ip          gateway: CN=other.example, SAN IP:127.0.0.1 only
  server_expired     gateway as server, its validity ended
  server_foreign     gateway as server, issued by foreign_ca
Clients (subjects under /O=Orvane Test):
  user               /CN=alice/emailAddress=alice@example.com
  enterprise         /CN=1234#alice::team
  enterprise_nosub   /CN=1234#bob
  bad_brand          /CN=10000#alice
  admin              /CN=Web access client
  admin_un           /CN=Web access client/unstructuredName=sub1
  unstructured       /CN=bob/unstructuredName=sub1
  no_cn              /OU=nobody (no common name)
  expired            /CN=carol, its validity ended a day before it began
  foreign            /CN=mallory, issued by foreign_ca
  user_rsa           /CN=dave, an RSA key instead of EC
Keys and bundles are readable by their owner only. Start the simulator with
  ov_gateway_sim --pki OUTDIR
and give ov_tool a client bundle on standard input, for example
  ov_tool ... < OUTDIR/user.bundle.pem
with QUANDOR_TLS_CA_FILE=OUTDIR/ca.pem so that the gateway is trusted.
EOF
}
if [ $# -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  usage
  exit 0
fi
if [ $# -ne 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
  echo "usage: $0 OUTDIR" >&2
  echo "Try '$0 --help' for the files it makes." >&2
  exit 2
fi
out=$1
stamp="$out/.pki-complete-v$version"
if [ -f "$stamp" ]; then
  exit 0
fi
mkdir -p "$out"
# Test programs running side by side may ask for the same set at once: one
# makes it, the others wait and then find it complete.
exec 9>"$out/.pki.lock"
flock 9
if [ -f "$stamp" ]; then
  exit 0
fi

work=$(mktemp -d "$out/.pki-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A config of our own so that the system's defaults cannot add or change
# extensions.
cat >openssl.cnf <<'EOF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[ server_dns_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[ server_ip_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[ client_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
EOF
export OPENSSL_CONF="$work/openssl.cnf"

ec_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null
}

make_ca() { # name subject
  ec_key "$1.key"
  openssl req -config openssl.cnf -new -x509 -key "$1.key" -subj "$2" -days 3650 \
    -extensions ca_ext -out "$1.pem" -set_serial "0x$(openssl rand -hex 8)"
}

sign() { # name subject ca extensions days [keytype]
  local name=$1 subject=$2 ca=$3 ext=$4 days=$5 keytype=${6:-ec}
  if [ "$keytype" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null
  else
    ec_key "$name.key"
  fi
  openssl req -config openssl.cnf -new -key "$name.key" -subj "$subject" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days "$days" \
    -extfile openssl.cnf -extensions "$ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
  cat "$name.pem" "$name.key" >"$name.bundle.pem"
}

org="/O=Orvane Test"
make_ca ca "$org/CN=Orvane Test CA"
make_ca foreign_ca "$org/CN=Foreign Test CA"
sign server "$org/CN=localhost" ca server_ext 3650
sign server_dns "$org/CN=localhost" ca server_dns_ext 3650
sign server_ip "$org/CN=other.example" ca server_ip_ext 3650
sign server_expired "$org/CN=localhost" ca server_ext -1
sign server_foreign "$org/CN=localhost" foreign_ca server_ext 3650
sign user "$org/CN=alice/emailAddress=alice@example.com" ca client_ext 3650
sign enterprise "$org/CN=1234#alice::team" ca client_ext 3650
sign enterprise_nosub "$org/CN=1234#bob" ca client_ext 3650
sign bad_brand "$org/CN=10000#alice" ca client_ext 3650
sign admin "$org/CN=Web access client" ca client_ext 3650
sign admin_un "$org/CN=Web access client/unstructuredName=sub1" ca client_ext 3650
sign unstructured "$org/CN=bob/unstructuredName=sub1" ca client_ext 3650
sign no_cn "$org/OU=nobody" ca client_ext 3650
# A negative validity makes the end date lie before the start: the gateway's
# verification reports it as expired.
sign expired "$org/CN=carol" ca client_ext -1
sign foreign "$org/CN=mallory" foreign_ca client_ext 3650
sign user_rsa "$org/CN=dave" ca client_ext 3650 rsa

chmod 600 ./*.key ./*.bundle.pem
rm -f openssl.cnf ./*.srl
mv -f ./* "$out/"
touch "$stamp"
