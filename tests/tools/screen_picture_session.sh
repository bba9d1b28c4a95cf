#!/bin/bash
# The README's picture of the screen is the screen of today's service: the command that
# makes it draws it again with this build, and the two agree pixel for pixel.
#   screen_picture_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

"$top/tools/make-screen-picture" "$work/screen.png" "$out" >"$work/make.out" 2>&1 ||
  { cat "$work/make.out"; fail "make-screen-picture failed"; exit 1; }
# AE: the number of pixels that differ
differ=$(compare -metric AE "$top/docs/screen.png" "$work/screen.png" null: 2>&1) ||
  fail "docs/screen.png differs from the screen drawn now in $differ pixels (tools/make-screen-picture remakes it)"
[ "$failures" -eq 0 ] || exit 1
echo "screen picture: all checks passed"
