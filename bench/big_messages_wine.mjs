// The big messages scenario of agent-bench for the Windows build under Wine:
// what the agent.exe process holds at the start, at the peak and once the
// pages have gone, after one page sends six 8 MB messages and a 32 MB
// compile, and after waves of four pages at once sending 1 to 8 MB. It
// reads the Unix process that Wine runs agent.exe in: VmRSS (its working
// set, Wine's own libraries included) and RssAnon (its private memory that
// is resident, what Windows counts as private bytes in use). Prints figures,
// judges none. The pages connect through the harness, so under Wine through
// its relay; the figures are the agent process's alone.
//
// AGENT_BIN=build/windows/agent.exe FIXTURES_DIR=build/windows/fixtures AGENT_EMULATOR=wine \
//   node bench/big_messages_wine.mjs
// (run it where port 9400 is free, e.g. in a network namespace of its own).
import fs from 'node:fs';

import { compileOn, connect, sleep, startAgent } from '../tests/blackbox/harness.js';

const MB = 1e6;
const waves = Number(process.env.WAVES ?? 3);

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(status.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? NaN);
  return { rss: kib('VmRSS') / 1024, anon: kib('RssAnon') / 1024, peak: kib('VmHWM') / 1024 };
}

// Peak tracking from here on (VmHWM back to the current size).
function resetPeak(pid) { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); }

async function pingWith(client, request) {
  client.send(request);
  const reply = await client.nextRaw(60000);
  if (reply.raw !== '{"type":"pong"}') throw new Error('expected pong, got ' + reply.raw.slice(0, 200));
}

async function closePage(client) {
  client.socket.close(1000);
  await new Promise((resolve) => (client.closed ? resolve() : client.socket.once('close', resolve)));
}

async function onePage() {
  const client = await connect();
  for (let i = 0; i < 6; i++) {
    const big = i % 3 === 2 ? `{"${'k'.repeat(8 * MB)}":1,"type":"ping"}` : JSON.stringify({ type: 'ping', pad: 'p'.repeat(8 * MB) });
    await pingWith(client, big);
  }
  const built = await compileOn(client, 'out big\n#' + 'c'.repeat(32 * MB) + '\n');
  if (built.json.type !== 'compile_success') throw new Error('big compile: ' + built.raw.slice(0, 200));
  await closePage(client);
}

async function mixedWave() {
  await Promise.all([0, 1, 2, 3].map(async (page) => {
    const client = await connect();
    for (let eighth = 1; eighth <= 8; eighth++) {
      const size = (8 * MB / 8) * (((eighth + page * 3) % 8) + 1);
      await pingWith(client, JSON.stringify({ type: 'ping', pad: 'p'.repeat(size) }));
    }
    await closePage(client);
  }));
}

const agent = await startAgent();
const pid = agent.child.pid;
try {
  await sleep(1000);
  const start = memory(pid);
  resetPeak(pid);
  await onePage();
  const onePeak = memory(pid).peak;
  await sleep(1000);
  const oneAfter = memory(pid);
  resetPeak(pid);
  const after = [];
  for (let wave = 0; wave < waves; wave++) {
    await mixedWave();
    await sleep(1000);
    after.push(memory(pid));
  }
  const mixedPeak = memory(pid).peak;
  const mib = (x) => x.toFixed(1).padStart(7);
  console.log('agent.exe under Wine, MiB          VmRSS  RssAnon');
  console.log(`at start                         ${mib(start.rss)}  ${mib(start.anon)}`);
  console.log(`peak, one page (8 MB x6, 32 MB compile) ${mib(onePeak)}`);
  console.log(`after that page                  ${mib(oneAfter.rss)}  ${mib(oneAfter.anon)}`);
  console.log(`peak, ${waves} mixed waves               ${mib(mixedPeak)}`);
  after.forEach((m, i) => console.log(`after wave ${i + 1}                     ${mib(m.rss)}  ${mib(m.anon)}`));
} finally {
  await agent.stop();
}
