#!/usr/bin/env bash
# Lays out, from a Windows build folder, what tests/run-windows.mjs runs
# from (docs/windows-testing.md): the release as it ships (zip, SHA256SUMS,
# release notes) and the Windows test programs beside it. The workflow
# hands this folder from its Linux job to its Windows jobs; scripts/test.sh
# runs the same suites from it under Wine.
#
#   scripts/windows-test-folder.sh <build folder> <new folder>
set -euo pipefail
build=${1:?usage: windows-test-folder.sh <build folder> <new folder>}
out=${2:?usage: windows-test-folder.sh <build folder> <new folder>}

rm -rf "$out"
mkdir -p "$out/tests" "$out/fixtures" "$out/demo"
zips=("$build"/paro-agent-*-windows-x64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "want one release zip in $build, found: ${zips[*]}" >&2; exit 1; }
cp "${zips[0]}" "$build/SHA256SUMS" "$build/RELEASE-NOTES.md" "$out/"
# The unit test exe finds the fixture program beside itself.
cp "$build/tests/unit_tests.exe" "$build/tests/fixture-program.exe" "$build/tests/resources/resource-check.exe" "$out/tests/"
cp "$build"/fixtures/{fixture-compiler,fixture-program,fixture-relay,upgrade-client}.exe "$out/fixtures/"
cp "$build"/demo/{demo-compiler,demo-runtime}.exe "$out/demo/"
