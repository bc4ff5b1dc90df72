#!/usr/bin/env bash
# Builds the agent, puts the demo compiler beside it as compiler.exe (never
# over a compiler that a user put there) and starts it, ready for the
# playground page (node web/serve.js, then http://localhost:3000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build

# The unit tests need GoogleTest, which a plain start does not install: build
# without them where it is missing, and with them where it is there, so that
# a developer's release build keeps its tests and benchmarks.
if [ -d /usr/src/googletest ]; then with_tests=ON; else with_tests=OFF; fi
cmake --preset release -DAGENT_BUILD_TESTS=$with_tests >/dev/null
cmake --build --preset release --target agent demo_compiler demo_runtime
bin=build/release

# A compiler.exe is ours to replace when it carries the demo compiler's
# identity text (bytes change with every rebuild, the text does not), or is
# the test stand-in that earlier versions of this script put there.
ours() { grep -qaF -e paro-agent-demo-compiler -e 'usage: fixture-compiler' "$1"; }

# The agent takes compiler.exe beside it first, then 네이티브컴파일러.exe, then
# either name on the search path; the demo must not shadow a real one.
real_compiler=""
if [ -e "$bin/compiler.exe" ] && ! ours "$bin/compiler.exe"; then
  real_compiler=$bin/compiler.exe
elif [ -e "$bin/네이티브컴파일러.exe" ]; then
  real_compiler=$bin/네이티브컴파일러.exe
else
  real_compiler=$(command -v compiler.exe 네이티브컴파일러.exe | head -n 1 || true)
fi

if [ -n "$real_compiler" ]; then
  echo "start: using the compiler at $real_compiler; the demo compiler is not placed"
  # A demo compiler from an earlier start would stand in front of it.
  if [ -e "$bin/compiler.exe" ] && ours "$bin/compiler.exe"; then rm -f "$bin/compiler.exe"; fi
else
  # Copied, then renamed into place: a copy of the old one may still be
  # compiling, and a running file cannot be overwritten.
  cp "$bin/demo/demo-runtime" "$bin/demo-runtime.new" && mv -f "$bin/demo-runtime.new" "$bin/demo-runtime"
  cp "$bin/demo/demo-compiler" "$bin/compiler.exe.new" && mv -f "$bin/compiler.exe.new" "$bin/compiler.exe"
  echo "start: the demo compiler is in place as $bin/compiler.exe (its language: demo/README.md)"
fi
exec "$bin/agent"
