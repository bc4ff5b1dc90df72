// What the agent process holds at a moment: descriptors (Linux) or handles
// (Windows build under Wine), threads, and the processes it started.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

// x86-64 system call numbers of sendto and sendmsg: a thread stuck in one of
// them is writing to a page that does not read.
const SEND_SYSCALLS = new Set([44, 46]);

function threadsInSyscall(pid, numbers) {
  let count = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let text;
    try { text = fs.readFileSync(`/proc/${pid}/task/${tid}/syscall`, 'utf8'); } catch { continue; }
    if (numbers.has(Number(text.split(' ')[0]))) count++;
  }
  return count;
}

// Linux: /proc of the agent and of every process whose parent it is.
function linuxCensus(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const threads = fs.readdirSync(`/proc/${pid}/task`).length;
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) children.push({ pid: Number(entry), state: fields[0] });
  }
  return {
    fds,
    threads,
    children: children.length,
    zombies: children.filter((c) => c.state === 'Z').length,
    threadsInSend: threadsInSyscall(pid, SEND_SYSCALLS),
  };
}

// Processes anywhere on the machine whose command line names a path under
// root: programs of ours that outlived their agent or were reparented.
export function processesUnder(root) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try { cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmdline.includes(root)) found.push({ pid: Number(entry), cmdline: cmdline.replaceAll('\0', ' ').trim() });
  }
  return found;
}

// Wine: a small Windows program asks the system for the agent's handles,
// threads and children (see process_census.cpp).
function wineCensus(censusExe) {
  const out = execFileSync('wine', [censusExe, 'agent.exe'], { encoding: 'utf8', env: { ...process.env, WINEDEBUG: '-all' } });
  const info = JSON.parse(out.trim().split('\n').at(-1));
  if (!info.pid) throw new Error('no agent.exe running');
  return { handles: info.handles, threads: info.threads, children: info.children.length, childNames: info.children };
}

export function census(agent, { censusExe } = {}) {
  return censusExe ? wineCensus(censusExe) : linuxCensus(agent.child.pid);
}

// The figures that have grown since before. Threads whose work is done may
// wait a while for more before they end, so fewer is fine. slack allows a
// figure a few more that do not grow with the work done: under Wine one
// handle more than at start has been seen after the soak's hundreds of
// connections and dozens of compiles and runs, where a leak per operation
// would show as dozens.
export function countsGrown(before, after, slack = {}) {
  return Object.keys(before).filter((k) => typeof before[k] === 'number' && after[k] > before[k] + (slack[k] ?? 0));
}
