// Prints the time from a run's request to its run_exit for a trivial
// program, many runs one after another, with and without hello. Not a test:
// a figure to compare builds with.
//   AGENT_BIN=... FIXTURES_DIR=... node tests/blackbox/run_cost.mjs [runs]
import { compileOn, connect, startAgent } from './harness.js';

const runs = Number(process.argv[2] ?? 300);
const agent = await startAgent();
try {
  for (const hello of [false, true]) {
    const page = await connect();
    if (hello) {
      page.send({ type: 'hello' });
      await page.next();
    }
    const built = await compileOn(page, 'exit 0');
    if (built.json.type !== 'compile_success') throw new Error(built.raw);
    const ms = [];
    for (let i = 0; i < runs + 20; i++) {
      const start = process.hrtime.bigint();
      page.send({ type: 'run' });
      await page.until((m) => m.type === 'run_exit');
      if (i >= 20) ms.push(Number(process.hrtime.bigint() - start) / 1e6);  // the first 20 warm up
    }
    ms.sort((a, b) => a - b);
    const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(3);
    const mean = (ms.reduce((a, b) => a + b, 0) / ms.length).toFixed(3);
    console.log(`${hello ? 'hello   ' : 'no hello'} runs ${ms.length}: mean ${mean} ms, median ${at(0.5)}, p90 ${at(0.9)}, p99 ${at(0.99)}`);
    page.close();
  }
} finally {
  await agent.stop();
}
