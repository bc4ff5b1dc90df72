#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and black-box tests of the
# Linux build (with AddressSanitizer and UndefinedBehaviorSanitizer), then the
# same for the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh test

(cd tests/blackbox && npm ci --no-audit --no-fund --silent)

echo "== Linux build (sanitizers)"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug --output-on-failure -j2

echo "== Linux black-box tests"
AGENT_BIN=$root/build/debug/agent FIXTURES_DIR=$root/build/debug/fixtures \
  node --test --test-concurrency=1 tests/blackbox/

echo "== Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows

echo "== Benchmark, short version (release build; shows it still runs, judges no figure)"
cmake --preset release >/dev/null
cmake --build --preset release
build/release/bench/agent-bench --quick

scripts/wine-prefix.sh "$root/build/wineprefix"
export WINEPREFIX=$root/build/wineprefix WINEDEBUG=-all LANG=C.UTF-8

echo "== Windows unit tests under Wine"
wine build/windows/tests/unit_tests.exe --gtest_brief=1

echo "== Windows black-box tests under Wine"
AGENT_BIN=$root/build/windows/agent.exe FIXTURES_DIR=$root/build/windows/fixtures AGENT_EMULATOR=wine \
  node --test --test-concurrency=1 tests/blackbox/
wineserver -k 2>/dev/null || true
