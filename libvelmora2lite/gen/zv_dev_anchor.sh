#!/bin/bash
# Makes the development trust anchor and fixed cipher keys of the token
# library in DIR: a self-signed RSA-2048 CA (ca.key, ca.der), and for each
# fixed-key set a random AES-128 key (wbN.key, hex) with its table file
# (wbN.bin: 4096-byte table and 16-byte tag) under a random label
# (wb_label.bin). Development builds only: none of it leaves the build tree.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
if [ ! -f ca.der ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -outform DER -out ca.der \
    -days 3650 -subj "/O=Velmora Dev/CN=Velmora Dev Root CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl x509 -inform DER -in ca.der -out ca.pem
fi
[ -f wb_label.bin ] || openssl rand -out wb_label.bin 16
for n in 1 2; do
  if [ ! -f wb$n.bin ]; then
    openssl rand -hex 16 > wb$n.key
    python3 "$here/zv_wb_table.py" "$(cat wb$n.key)" wb_label.bin wb$n.bin
  fi
done
