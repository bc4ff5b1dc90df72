#!/usr/bin/env bash
# Builds the agent, puts the demo compiler beside it (never over a compiler
# that is already there) and starts it, ready for the playground page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target agent fixture_compiler fixture_program
bin=build/release
if [ ! -e "$bin/compiler.exe" ] || cmp -s "$bin/compiler.exe" "$bin/fixtures/fixture-compiler"; then
  cp "$bin/fixtures/fixture-compiler" "$bin/compiler.exe"
fi
cp "$bin/fixtures/fixture-program" "$bin/fixture-program"
exec "$bin/agent"
