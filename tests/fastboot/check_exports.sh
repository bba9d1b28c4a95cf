#!/bin/sh
# check_exports.sh NM MODULE: the module defines exactly its two exports and leaves
# nothing unresolved for the loader.
set -eu
nm=$1
module=$2
defined=$("$nm" -D --defined-only "$module" | awk '{ print $NF }' | sort | tr '\n' ' ')
if [ "$defined" != "HIDL_FETCH_IFastboot get_fs_type " ]; then
  echo "unexpected exports: $defined" >&2
  exit 1
fi
unresolved=$(ldd -r "$module" 2>&1 | grep 'undefined symbol' || true)
if [ -n "$unresolved" ]; then
  echo "$unresolved" >&2
  exit 1
fi
echo "exports: $defined"
