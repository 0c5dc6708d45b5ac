# shellcheck shell=bash disable=SC2034,SC2154  # sets variables for the suites that source it
# The start of a command-line suite, for sourcing (bash) with $here set to tests/cli: the binary
# $bin ($PAKMILL_BIN, default ./build/pakmill), the archive generator $gen ($PAKGEN_BIN, default
# tools/pakgen next to the binary), $py (/usr/bin/python3), a fresh work folder made the current
# one and removed at exit, the C locale, and the counting checks of tally.sh.
bin=$(realpath "${PAKMILL_BIN:-./build/pakmill}")
gen=$(realpath "${PAKGEN_BIN:-$(dirname "$bin")/tools/pakgen}")
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C
# shellcheck source=tests/cli/tally.sh
. "$here/tally.sh"
