// The package as a page developer installs it: its version is the
// project's, its command starts the mock, and what a page imports pulls in
// nothing of Node.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { VERSION } from '../mock-agent.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const pkg = JSON.parse(fs.readFileSync(path.join(here, '../package.json'), 'utf8'));

test('the package and the mock carry the version set in the project\'s CMakeLists.txt', () => {
  const cmake = fs.readFileSync(path.join(here, '../../CMakeLists.txt'), 'utf8');
  const project = /project\([^)]*VERSION\s+([\d.]+)/.exec(cmake)[1];
  assert.equal(pkg.version, project, 'client/package.json');
  assert.equal(VERSION, project, 'mock-agent.js');
});

test('paro-mock-agent, started through a symlink as npm installs it, serves', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-bin-'));
  try {
    const link = path.join(dir, 'paro-mock-agent');
    fs.symlinkSync(path.join(here, '..', pkg.bin['paro-mock-agent']), link);
    const child = spawn(process.execPath, [link, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
      child.stdout.once('data', (d) => resolve(d.toString('utf8')));
      child.once('exit', (code) => reject(new Error(`exited with ${code} without serving`)));
    });
    child.kill();
    assert.match(line, /^파로 에이전트 시작: ws:\/\/localhost:\d+\n$/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('what a page imports needs no dependency; ws is only the mock\'s, and optional', () => {
  assert.deepEqual(pkg.dependencies ?? {}, {});
  assert.equal(pkg.peerDependenciesMeta.ws.optional, true);
  const client = fs.readFileSync(path.join(here, '../paro-agent-client.js'), 'utf8');
  assert.deepEqual(client.match(/^\s*import\b.*$/gm) ?? [], []);
  assert.equal(pkg.exports['.'].default, './paro-agent-client.js');
});
