#!/usr/bin/env bash
# Installs what is missing on a Debian machine, builds the server and starts it
# in the foreground on the ready run-time tree run/ (data under ./STORAGE).
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
for p in g++ cmake pkg-config libgtest-dev liblua5.1-0-dev sqlite3 libsqlite3-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -y && $SUDO apt-get install -y "${need[@]}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quelvanix qv_client
mkdir -p STORAGE/CSV STORAGE/INT STORAGE/TMP STORAGE/MAX_PERF STORAGE/TRANSAC
cd run
exec ../build/quelvanix quelvanix foreground
