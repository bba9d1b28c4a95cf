#!/bin/bash
# Test PKI of the token library, made with openssl in OUT_DIR:
#   srv_<name>.key/.pem/.der   server certificates issued by the build's
#                              development CA (CA_DIR/ca.key, ca.pem)
#   foreign_ca.*, srv_foreign.* a certificate from another CA
# usage: make_pki.sh CA_DIR OUT_DIR
set -euo pipefail
ca_dir=$1
out=$2
mkdir -p "$out"
cd "$out"
exec 9>lock
flock 9
[ -f done ] && exit 0

# issue NAME BITS SUBJECT DAYS [KEY_USAGE] [CA_PREFIX]
issue() {
  local name=$1 bits=$2 subj=$3 days=$4 ku=${5:-} ca=${6:-$ca_dir/ca}
  openssl req -newkey rsa:"$bits" -nodes -keyout srv_$name.key -subj "$subj" -out srv_$name.csr 2>/dev/null
  : > srv_$name.ext
  [ -n "$ku" ] && echo "keyUsage=critical,$ku" > srv_$name.ext
  openssl x509 -req -in srv_$name.csr -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
    -days "$days" -extfile srv_$name.ext -out srv_$name.pem 2>/dev/null
  openssl x509 -in srv_$name.pem -outform DER -out srv_$name.der
}

issue ds 2048 /CN=Velmora 3650 digitalSignature
issue nr 2048 /CN=Velmora 3650 digitalSignature,nonRepudiation
issue noku 2048 /CN=Velmora 3650
issue ke 2048 /CN=Velmora 3650 digitalSignature,keyEncipherment
issue big 4096 /CN=Velmora 3650 digitalSignature
issue expired 2048 /CN=Velmora -1 digitalSignature
issue othercn 2048 /CN=Elsewhere 3650 digitalSignature
issue uid 2048 "/UID=dev-1234/O=Velmora Test" 3650 digitalSignature

openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign_ca.key -out foreign_ca.pem -days 3650 \
  -subj "/CN=Foreign Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
issue foreign 2048 /CN=Velmora 3650 digitalSignature "$PWD/foreign_ca"
touch done
