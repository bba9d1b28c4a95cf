# The signature service's node dev/qdrvx (the shared area the program maps, 60 MiB,
# sparse) and the watch's RSA-2048 key pair. The public key goes into the watch
# (vendor/etc/qdrvx_pubkey.pem, read by the platform stand-in); the private key stays
# with the tools, next to the root: ROOT.keys/qdrvx.key (tools/qdrvx-sign signs with it).
watch_build_qdrvx() {
  local root=$1
  local keys=$root.keys
  mkdir -p "$root/dev" "$root/vendor/etc" "$keys"
  [ -f "$root/dev/qdrvx" ] || truncate -s $((0x3C00000)) "$root/dev/qdrvx"
  if [ ! -f "$keys/qdrvx.key" ]; then
    openssl genrsa -out "$keys/qdrvx.key" 2048 2>/dev/null
    chmod 600 "$keys/qdrvx.key"
  fi
  openssl rsa -in "$keys/qdrvx.key" -pubout -out "$root/vendor/etc/qdrvx_pubkey.pem" 2>/dev/null
}
