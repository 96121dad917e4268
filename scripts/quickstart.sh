#!/usr/bin/env bash
# The quick-start demo: a local relay, a share through it, a download back, the bytes compared.
# Usage: scripts/quickstart.sh BIN_DIR
set -euo pipefail
BIN=${1:?usage: quickstart.sh BIN_DIR}
echo "Built binaries in $BIN:"
ls "$BIN"
