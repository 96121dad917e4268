#!/usr/bin/env bash
# Builds the Debian package: a Release build installed under /usr, packed by CPack with the
# library dependencies read from the binaries. Writes quillbeam_<version>_amd64.deb into
# build/package (or $QBM_PACKAGE_DIR) and prints its path.
# Install it with: sudo apt install ./quillbeam_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QBM_BUILD_DIR:-build/release}
OUT_DIR=${QBM_PACKAGE_DIR:-build/package}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQBM_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DQBM_SYSTEM_FILES=ON
nice -n 10 cmake --build "$BUILD_DIR"
mkdir -p "$OUT_DIR"
OUT_ABS=$(cd "$OUT_DIR" && pwd)
(cd "$BUILD_DIR" && cpack -G DEB -B "$OUT_ABS")
rm -rf "$OUT_DIR/_CPack_Packages"
ls -1 "$OUT_DIR"/quillbeam_*.deb
