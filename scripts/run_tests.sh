#!/usr/bin/env bash
# Builds the server three times and tests each build: release and AddressSanitizer +
# UndefinedBehaviorSanitizer run every unit and end-to-end test (the sanitizer build's
# tests include a two-minute statement fuzzer run, label "fuzz"); ThreadSanitizer runs
# the concurrent ones (sessions, gates, refresh online, inserts and saves under load,
# selects beside an online refresh and sessions sharing one cached reply).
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
scripts/check_includes.sh
jobs="$(nproc)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$jobs"
(cd build-release && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"
# the tests that run threads against each other; a report ends the process at once.
# CTest's -R takes at most nine parenthesised groups: the list is run in two halves
# (one expression of more groups matches nothing and CTest still ends with 0)
tsan_a='^(Gates|SessionPool|InsertConcurrency|LogTest|RefreshOnlineCount)\.|^EntryConcurrency\.(Explain|CatalogReads|ViewStatements|Parameters)'
tsan_a+='|^Refresh\.(DirtyRefreshNeverRunsBeside|Online)|^EntryLua\.(FormulasOfSeveralThreads|Panic)'
tsan_a+='|^StorageArray\.(ReadersNeverSee|SpilledBlock)|^StorageMemory\.(Concurrent|Fill)'
tsan_b='^Repository\.ReadersKeep|^EntrySession\.ClientsThatClose|^CsvLoad\.(KnownValues|BatchReaderOnSeveral|PiecesOfAny|ALaterColumn|ABadNumber)|^Encode\.'
tsan_b+='|^IndexAccel\.(Concurrent|Grows)|^CellRun\.Writers|^Insert\.ColumnsAreReplaced'
tsan_b+='|^SelectConcurrency\.|^PlanSessions\.TwoEndUsersAtOnce|^Executor\.(KeptKernelThreads|AFailedThreadStart|AKernelsException|ARunOfMoreRecords)'
tsan_b+='|^SelectCache\.(AConditionOnAnotherViewIsComputedOnceFor|AFailedCheck)'
tsan_b+='|^StatementException\.|^WorkerFailure\.|^FailedReply\.|^FileStatement\.'
for tsan_tests in "$tsan_a" "$tsan_b"; do
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp" \
    ctest --output-on-failure --no-tests=error -j"$jobs" -R "$tsan_tests")
done
