#!/bin/bash
# Makes everything a local tessary-registrar needs, in one folder:
#   ca.pem, ca.key           a local certification authority (10 years)
#   server.pem, server.key   the registrar's TLS certificate for localhost and 127.0.0.1
#   authority.key            the Ed25519 seed that signs user certificates
#   deployment.conf          a deployment file pointing tessary programs at the registrar
# Usage: scripts/registrar-local.sh DIR [PORT]   (PORT defaults to 8443)
# Then:  build/tools/tessary-registrar/tessary-registrar --cert DIR/server.pem \
#          --key DIR/server.key --authority-key DIR/authority.key \
#          --database sqlite:DIR/registrar.db --codes DIR/codes.txt
#        tessary --deployment DIR/deployment.conf signup alice email:alice@example.com
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
dir=$1
port=${2:-8443}
registrar=${TESSARY_REGISTRAR:-$(dirname "$0")/../build/tools/tessary-registrar/tessary-registrar}
[ -x "$registrar" ] || { echo "registrar-local: build tessary-registrar first (scripts/build.sh normal tessary-registrar)" >&2; exit 1; }
[ -e "$dir/authority.key" ] && { echo "registrar-local: $dir already holds an authority key; pick a new folder" >&2; exit 1; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=tessary local authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 825 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
chmod 644 "$dir/ca.pem" "$dir/server.pem"

authority=$("$registrar" keygen "$dir/authority.key")
cat > "$dir/deployment.conf" <<CONF
# A local registration server made by scripts/registrar-local.sh.
registration_url = https://localhost:$port/
registration_ca_file = $dir/ca.pem
authority_public_key = $authority
CONF
chmod 644 "$dir/deployment.conf"

echo "Made in $dir: ca.pem, server.pem, server.key, authority.key, deployment.conf"
echo "Start the registrar:"
echo "  $registrar --listen 127.0.0.1:$port --cert $dir/server.pem --key $dir/server.key \\"
echo "    --authority-key $dir/authority.key --database sqlite:$dir/registrar.db --codes $dir/codes.txt"
echo "Point tessary programs at it with --deployment $dir/deployment.conf"
