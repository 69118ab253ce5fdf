#!/usr/bin/env bash
# Makes the certificates and keys of the TLS client and certificate tests with
# the openssl command-line tool, independently of the code under test.
# Test material only: keys are unencrypted unless named *_enc.
#
# Usage: make_tls_pki.sh OUTDIR   (OUTDIR is created; existing files replaced)
#
#   ca.pem ca.key                    test CA
#   foreign_ca.pem foreign_ca.key    a CA nobody trusts
#   server.pem server.key            CN=localhost, SAN localhost, 127.0.0.1, ::1 (CA)
#   server_foreign.pem .key          the same names, issued by the foreign CA
#   server_otherhost.pem .key        CN and SAN other.example (CA)
#   client.pem client.key            EC P-256 client, CN=client one (CA)
#   client_rsa.pem client_rsa.key    RSA 2048 client, CN=client rsa (CA)
#   client_expired.pem .key          valid 2020-01-01 to 2021-01-01 only (CA)
#   client_foreign.pem .key          issued by the foreign CA
#   gentime.pem gentime.key          valid 2020-01-01 00:00:00 to 2060-01-01 12:34:56
#                                    (UTCTime start, GeneralizedTime end)
#   two.pem                          client.pem then client_rsa.pem
#   client.bundle.pem                client.pem then client.key
#   client_rsa_trad_enc.key          client_rsa.key, traditional PEM encryption
#   client_pkcs8_enc.key             client.key, encrypted PKCS#8
#   client_trad_enc.bundle.pem       client_rsa.pem then client_rsa_trad_enc.key
#   client_pkcs8_enc.bundle.pem      client.pem then client_pkcs8_enc.key
# Pass phrase of the encrypted keys: "secret".
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat >openssl.cnf <<'CNF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = yes
[ policy_any ]
organizationName = optional
commonName = supplied
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[ otherhost_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[ client_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
CNF
export OPENSSL_CONF="$work/openssl.cnf"

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

make_ca() { # name subject
  ec_key "$1.key"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -extensions ca_ext \
    -set_serial "0x$(openssl rand -hex 8)" -out "$1.pem"
  mkdir -p "db_$1"
  : >"db_$1/index.txt"
  openssl rand -hex 8 >"db_$1/serial"
}

# sign name subject ca extensions start end [rsa]
sign() {
  local name=$1 subject=$2 ca=$3 ext=$4 start=$5 end=$6 type=${7:-ec}
  if [ "$type" = rsa ]; then rsa_key "$name.key"; else ec_key "$name.key"; fi
  openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr"
  (cd "db_$ca" && openssl ca -batch -notext -config "$OPENSSL_CONF" -cert "../$ca.pem" \
     -keyfile "../$ca.key" -in "../$name.csr" -out "../$name.pem" -extensions "$ext" \
     -startdate "$start" -enddate "$end" 2>/dev/null)
  rm -f "$name.csr"
}

now=$(date -u +%Y%m%d%H%M%SZ)
later=$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)
yesterday=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)

make_ca ca "/O=Orvane Test/CN=Orvane TLS Test CA"
make_ca foreign_ca "/O=Orvane Test/CN=Foreign TLS Test CA"
sign server "/O=Orvane Test/CN=localhost" ca server_ext "$yesterday" "$later"
sign server_foreign "/O=Orvane Test/CN=localhost" foreign_ca server_ext "$yesterday" "$later"
sign server_otherhost "/O=Orvane Test/CN=other.example" ca otherhost_ext "$yesterday" "$later"
sign client "/O=Orvane Test/CN=client one" ca client_ext "$yesterday" "$later"
sign client_rsa "/O=Orvane Test/CN=client rsa" ca client_ext "$yesterday" "$later" rsa
sign client_expired "/O=Orvane Test/CN=client expired" ca client_ext 20200101000000Z 20210101000000Z
sign client_foreign "/O=Orvane Test/CN=client foreign" foreign_ca client_ext "$yesterday" "$later"
sign gentime "/O=Orvane Test/CN=gentime" ca client_ext 20200101000000Z 20600101123456Z

cat client.pem client_rsa.pem >two.pem
cat client.pem client.key >client.bundle.pem
openssl rsa -in client_rsa.key -aes128 -passout pass:secret -traditional \
  -out client_rsa_trad_enc.key 2>/dev/null
openssl pkcs8 -topk8 -in client.key -v2 aes-128-cbc -passout pass:secret \
  -out client_pkcs8_enc.key
cat client_rsa.pem client_rsa_trad_enc.key >client_trad_enc.bundle.pem
cat client.pem client_pkcs8_enc.key >client_pkcs8_enc.bundle.pem

rm -rf db_* openssl.cnf
chmod 600 ./*.key ./*.bundle.pem
mv -f ./* "$out/"
