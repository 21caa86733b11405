#!/usr/bin/env bash
# Builds the server twice (release, and AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every unit and end-to-end test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
for p in g++ cmake pkg-config libgtest-dev liblua5.1-0-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -y && $SUDO apt-get install -y "${need[@]}"
fi
scripts/check_includes.sh
jobs="$(nproc)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$jobs"
(cd build-release && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")
