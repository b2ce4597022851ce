#!/usr/bin/env bash
# The built manual page renders without a single groff warning (-ww enables
# them all). Usage: man_test.sh PAGE
set -euo pipefail
warnings=$(groff -ww -mandoc -z "$1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "man page ok"
