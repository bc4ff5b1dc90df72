#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and black-box tests of the
# Linux build (with AddressSanitizer and UndefinedBehaviorSanitizer), then the
# same for the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh test

(cd tests/blackbox && npm ci --no-audit --no-fund --silent)
(cd tests/e2e && npm ci --no-audit --no-fund --silent)

echo "== Linux build (sanitizers)"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug --output-on-failure -j2

echo "== Linux black-box tests"
AGENT_BIN=$root/build/debug/agent FIXTURES_DIR=$root/build/debug/fixtures \
  node --test --test-concurrency=1 tests/blackbox/

echo "== ThreadSanitizer: unit tests, and the run and connection black-box tests against its agent"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan --output-on-failure -j2
rm -rf build/tsan/reports && mkdir -p build/tsan/reports
TSAN_OPTIONS="log_path=$root/build/tsan/reports/agent" \
  AGENT_BIN=$root/build/tsan/agent FIXTURES_DIR=$root/build/tsan/fixtures \
  node --test --test-concurrency=1 tests/blackbox/run.test.js tests/blackbox/protocol.test.js
if compgen -G "build/tsan/reports/*" >/dev/null; then
  cat build/tsan/reports/*
  echo "ThreadSanitizer found races in the agent (reports above)"
  exit 1
fi

echo "== Soak against the sanitizer build (figures: build/soak/linux.json)"
mkdir -p build/soak
AGENT_BIN=$root/build/debug/agent FIXTURES_DIR=$root/build/debug/fixtures SOAK_REPORT=$root/build/soak/linux.json \
  node --test tests/soak/

echo "== Fuzzing, a minute per target"
fuzz/run.sh 60

echo "== Demo compiler tests"
DEMO_DIR=$root/build/debug/demo node --test demo/tests/

echo "== Browser test: the playground page in Chromium with the agent and the demo compiler (screenshot: build/e2e/screenshot.png)"
AGENT_BIN=$root/build/debug/agent node --test --test-concurrency=1 tests/e2e/

echo "== Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows

echo "== Windows package: the zip must hold agent.exe and the Korean guide"
rm -f build/windows/paro-agent-*.zip
cmake --build --preset windows --target package
package=$(echo build/windows/paro-agent-*-windows-x64.zip)
contents=$(cmake -E tar tf "$package")
for f in agent.exe README-ko.txt; do
  grep -qx "$f" <<<"$contents" || { echo "$package lacks $f"; exit 1; }
done

echo "== Benchmark, short version (release build; shows it still runs, judges no figure)"
cmake --preset release >/dev/null
cmake --build --preset release
build/release/bench/agent-bench --quick

scripts/wine-prefix.sh "$root/build/wineprefix"
export WINEPREFIX=$root/build/wineprefix WINEDEBUG=-all LANG=C.UTF-8

echo "== Windows unit tests under Wine"
wine build/windows/tests/unit_tests.exe --gtest_brief=1

echo "== Version information, manifest and icon of agent.exe, read back through the system under Wine"
wine build/windows/tests/resources/resource-check.exe build/windows/agent.exe

echo "== Windows black-box tests under Wine"
AGENT_BIN=$root/build/windows/agent.exe FIXTURES_DIR=$root/build/windows/fixtures AGENT_EMULATOR=wine \
  node --test --test-concurrency=1 tests/blackbox/

echo "== Smaller soak under Wine, counting the agent's handles (figures: build/soak/windows.json)"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -municode -static \
  tests/soak/process_census.cpp -o build/soak/process-census.exe
AGENT_BIN=$root/build/windows/agent.exe FIXTURES_DIR=$root/build/windows/fixtures AGENT_EMULATOR=wine \
  CENSUS_EXE=$root/build/soak/process-census.exe SOAK_REPORT=$root/build/soak/windows.json \
  node --test tests/soak/

# A wineserver that stays between programs saves a start (about a second
# and a half) for each of the many short compiler and program runs below;
# the one left from the tests above ends a few seconds after its last program.
timeout 60 wineserver -w || true
wineserver -p || true
echo "== Demo compiler tests under Wine"
DEMO_DIR=$root/build/windows/demo DEMO_EMULATOR=wine node --test demo/tests/

echo "== Browser test with the Windows build under Wine"
AGENT_BIN=$root/build/windows/agent.exe AGENT_EMULATOR=wine node --test --test-concurrency=1 tests/e2e/
wineserver -k 2>/dev/null || true
