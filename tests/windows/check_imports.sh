#!/bin/sh
# pakmill.exe must run on a bare Windows: it may import only the system's own DLLs. A library
# linked through its import library (zlib1.dll, libwinpthread-1.dll, libstdc++-6.dll) would pass
# every test under Wine, which ships some of them, and fail on the user's machine.
# Usage: check_imports.sh OBJDUMP pakmill.exe
set -eu
imports=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
echo "imports: $(echo "$imports" | tr '\n' ' ')"
bad=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|user32|advapi32|shell32|ws2_32|bcrypt|ntdll)\.dll$' || true)
if [ -n "$bad" ]; then
  echo "FAIL: $2 needs DLLs that Windows does not have: $(echo "$bad" | tr '\n' ' ')"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
