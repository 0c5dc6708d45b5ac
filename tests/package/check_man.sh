#!/bin/sh
# The manual page must render without warnings.
set -eu
page=$1
if command -v mandoc >/dev/null 2>&1; then
  out=$(mandoc -T lint -W warning "$page" 2>&1) || { echo "$out"; exit 1; }
fi
if command -v groff >/dev/null 2>&1; then
  out=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$out" ] || { echo "$out"; exit 1; }
fi
echo ok
