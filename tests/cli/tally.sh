# Counting checks, for sourcing: ok for a passed one, bad MESSAGE for a failed one; the scripts
# close with "$passed passed, $failed failed".
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
