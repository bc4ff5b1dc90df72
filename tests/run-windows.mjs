#!/usr/bin/env node
// Runs the Windows suites against a folder of Windows build outputs:
//
//   node tests/run-windows.mjs <folder> [suite ...]
//
// suites: release unit blackbox contract browser (default all, in that
// order). The folder is what scripts/windows-test-folder.sh assembles
// (docs/windows-testing.md): the release zip with SHA256SUMS beside it,
// tests/ (the unit test exe with the fixture program, the resource check),
// fixtures/ and demo/. The agent under test is the agent.exe of the zip,
// unpacked into the folder.
//
// It finds out where it runs. On Windows (the hosted runners of
// .github/workflows/windows.yml) everything runs natively and the browser
// test uses the installed Chrome with its sandbox on, once as it comes and
// once with its network service sandboxed too. On Linux the same suites
// run under Wine (WINEPREFIX set, as scripts/test.sh has it), the Linux
// clients reaching the agent through the relay fixture, and the browser
// test uses Debian's Chromium once.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const onWindows = process.platform === 'win32';
const allSuites = ['release', 'unit', 'blackbox', 'contract', 'browser'];

function fail(message) {
  console.error(`run-windows: ${message}`);
  process.exit(1);
}

const [folderArg, ...suiteArgs] = process.argv.slice(2);
if (!folderArg) fail(`usage: node tests/run-windows.mjs <folder> [${allSuites.join(' ')}]`);
const folder = path.resolve(folderArg);
const suites = suiteArgs.length > 0 ? suiteArgs : allSuites;
for (const suite of suites) {
  if (!allSuites.includes(suite)) fail(`unknown suite ${suite} (suites: ${allSuites.join(' ')})`);
}
if (!onWindows && !process.env.WINEPREFIX) fail('under Wine, set WINEPREFIX (scripts/wine-prefix.sh makes one)');

// Runs a step, its output passed through; a failed step fails the run at
// its end, after the other steps had their turn.
const failed = [];
function step(title, command, args, env = {}) {
  console.log(`\n== ${title}`);
  const result = spawnSync(command, args, {
    cwd: repoRoot,
    stdio: 'inherit',
    env: Object.fromEntries(Object.entries({ ...process.env, ...env }).filter(([, v]) => v !== undefined)),
  });
  if (result.status !== 0) failed.push(`${title} (${result.error ?? 'exit ' + (result.status ?? result.signal)})`);
}

// A Windows program of the folder: directly on Windows, through Wine here.
function windowsProgram(exe, args) {
  return onWindows ? [exe, args] : ['wine', [exe, ...args]];
}

// The release zip named by SHA256SUMS, checked against its checksum.
function releaseZip() {
  const sumsPath = path.join(folder, 'SHA256SUMS');
  if (!fs.existsSync(sumsPath)) fail(`${sumsPath} is missing`);
  const lines = fs.readFileSync(sumsPath, 'utf8').split('\n').filter(Boolean);
  const zipLine = lines.map((l) => /^([0-9a-f]{64}) {2}(\S+\.zip)$/.exec(l)).find(Boolean);
  if (!zipLine) fail(`${sumsPath} names no zip`);
  const zipPath = path.join(folder, zipLine[2]);
  const actual = crypto.createHash('sha256').update(fs.readFileSync(zipPath)).digest('hex');
  if (actual !== zipLine[1]) fail(`${zipLine[2]} has SHA-256 ${actual}, SHA256SUMS says ${zipLine[1]}`);
  return zipPath;
}

// The entries of a zip, read from its central directory: {name, data}.
// Stored and deflated entries are all a zip of ours holds.
function zipEntries(zipPath) {
  const zip = fs.readFileSync(zipPath);
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (end < 0) fail(`${zipPath} is not a zip`);
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    if (zip.readUInt32LE(at) !== 0x02014b50) fail(`${zipPath}: bad central directory`);
    const method = zip.readUInt16LE(at + 10);
    const compressedSize = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const extraLength = zip.readUInt16LE(at + 30);
    const commentLength = zip.readUInt16LE(at + 32);
    const localHeader = zip.readUInt32LE(at + 42);
    const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
    const dataStart = localHeader + 30 + zip.readUInt16LE(localHeader + 26) + zip.readUInt16LE(localHeader + 28);
    const raw = zip.subarray(dataStart, dataStart + compressedSize);
    if (method !== 0 && method !== 8) fail(`${zipPath}: ${name} is packed with method ${method}`);
    entries.push({ name, data: method === 8 ? zlib.inflateRawSync(raw) : raw });
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

// The zip's files laid out in the folder, as a learner unpacks them.
function unpackRelease() {
  const zipPath = releaseZip();
  const names = [];
  for (const { name, data } of zipEntries(zipPath)) {
    if (name.endsWith('/')) continue;
    if (name.includes('..') || path.isAbsolute(name)) fail(`${zipPath}: unexpected entry ${name}`);
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), data, { mode: 0o755 });
    names.push(name);
  }
  for (const needed of ['agent.exe', 'README-ko.txt']) {
    if (!names.includes(needed)) fail(`${path.basename(zipPath)} lacks ${needed}`);
  }
  console.log(`${path.basename(zipPath)} matches SHA256SUMS; unpacked: ${names.join(', ')}`);
}

// Chrome as the runner has it installed; CHROME_BIN overrides.
function installedChrome() {
  const candidates = [
    process.env.CHROME_BIN,
    ...['PROGRAMFILES', 'PROGRAMFILES(X86)', 'LOCALAPPDATA'].map((v) =>
      process.env[v] && path.join(process.env[v], 'Google', 'Chrome', 'Application', 'chrome.exe')),
  ].filter(Boolean);
  return candidates.find((c) => fs.existsSync(c)) ?? fail(`no Chrome in ${candidates.join(', ')}`);
}

function needModules(dir) {
  if (!fs.existsSync(path.join(repoRoot, dir, 'node_modules'))) fail(`run npm ci in ${dir} first`);
}

// The test files of a suite's folder, named one by one: node --test takes a
// folder in some versions and only patterns in others.
function testFiles(dir) {
  return fs.readdirSync(path.join(repoRoot, dir)).filter((f) => f.endsWith('.test.js')).sort()
    .map((f) => path.join(dir, f));
}

const agentEnv = {
  AGENT_BIN: path.join(folder, 'agent.exe'),
  FIXTURES_DIR: path.join(folder, 'fixtures'),
  ...(onWindows ? {} : { AGENT_EMULATOR: 'wine' }),
};

console.log(`Windows suites from ${folder}, ${onWindows ? 'on Windows' : 'under Wine'}: ${suites.join(', ')}`);
// The agent of every suite is the zip's: unpacked first, whatever is asked.
unpackRelease();

for (const suite of suites) {
  if (suite === 'release') {
    step('Version information, manifest and icon of agent.exe, read back through the system',
      ...windowsProgram(path.join(folder, 'tests', 'resource-check.exe'), [path.join(folder, 'agent.exe')]));
  } else if (suite === 'unit') {
    step('Unit tests', ...windowsProgram(path.join(folder, 'tests', 'unit_tests.exe'), ['--gtest_brief=1']));
  } else if (suite === 'blackbox') {
    needModules('tests/blackbox');
    step('Black-box tests', process.execPath, ['--test', '--test-concurrency=1', ...testFiles('tests/blackbox')], agentEnv);
  } else if (suite === 'contract') {
    needModules('tests/contract');
    step('The page contract against the agent', process.execPath,
      ['--test', '--test-concurrency=1', ...testFiles('tests/contract')],
      { ...agentEnv, CONTRACT_TARGET: 'agent', DEMO_DIR: path.join(folder, 'demo') });
  } else if (suite === 'browser') {
    needModules('tests/e2e');
    const browserEnv = { AGENT_BIN: agentEnv.AGENT_BIN, DEMO_DIR: path.join(folder, 'demo'), AGENT_EMULATOR: agentEnv.AGENT_EMULATOR };
    const browserTest = [process.execPath, ['--test', '--test-concurrency=1', ...testFiles('tests/e2e')]];
    if (onWindows) {
      const chrome = { ...browserEnv, CHROMIUM_BIN: installedChrome(), CHROMIUM_SANDBOX: '1' };
      step('Browser test: the installed Chrome, sandboxed', ...browserTest, chrome);
      step('Browser test: the installed Chrome with its network service sandboxed too', ...browserTest,
        { ...chrome, CHROMIUM_EXTRA_ARGS: '--enable-features=NetworkServiceSandbox' });
    } else {
      step('Browser test: Chromium, the agent under Wine', ...browserTest, browserEnv);
    }
  }
}

if (failed.length > 0) fail(`failed:\n  ${failed.join('\n  ')}`);
console.log('\nrun-windows: every suite passed');
