// Uses a page makes of the client and the mock: all of them must compile
// under strict TypeScript, and every line marked @ts-expect-error must not
// (tsc fails when such a line compiles), so the declarations can neither
// refuse what a page rightly does nor let its mistakes through.
import {
  AgentClient, AgentError, AgentRun, type AgentErrorCode, type Capability, type RunEnd, type StateDetail,
} from '../../paro-agent-client.js';
import { startMockAgent, type MockAgent } from '../../mock-agent.js';

declare const source: string;
declare function show(text: string): void;

export async function page(): Promise<void> {
  const agent = new AgentClient({ requireVersion: '1.2.0', WebSocket });
  const onState = (e: CustomEvent<StateDetail>) => {
    const d = e.detail;
    if (d.state === 'not-running') show(`${d.retryInMs ?? 'paused'} ${d.slow}`);
    if (d.state === 'connected') show(d.capabilities.join(' ') + (d.version ?? ''));
    if (d.state === 'outdated') show(d.required);
    if (d.state === 'idle' && d.needsGesture) show('click');
    // @ts-expect-error: only not-running has `slow`
    if (d.state === 'connected') show(String(d.slow));
  };
  agent.addEventListener('state', onState);
  agent.removeEventListener('state', onState);
  // @ts-expect-error: a misspelled event name
  agent.addEventListener('stateChange', onState);
  // @ts-expect-error: the handler of another event
  agent.addEventListener('runend', onState);

  await agent.start();
  await agent.whenConnected({ timeoutMs: 1000, signal: AbortSignal.timeout(2000) });
  const build = await agent.compile(source, { timeoutMs: 60000 });
  if (!build.ok) {
    show(build.errors);
    // @ts-expect-error: a failed build has no exePath
    show(build.exePath);
    return;
  }
  show(build.exePath);

  const run = await agent.run({ interactive: agent.canInteract, signal: new AbortController().signal });
  const onLine = (e: CustomEvent<{ stream: 'stdout' | 'stderr'; text: string }>) => show(e.detail.text);
  run.addEventListener('line', onLine);
  run.addEventListener('output', (e) => show(e.detail.stream));
  run.removeEventListener('line', onLine);
  // @ts-expect-error: a run has no 'end' event; its end is `done`
  run.addEventListener('end', () => {});
  run.write('답\n');
  run.end();
  // @ts-expect-error: input is text
  run.write(42);

  const end: RunEnd = await run.done;
  if (end.reason === 'exit') show(String(end.code + 1));
  if (end.reason === 'start_failed') show(end.detail);
  // @ts-expect-error: a disconnected run has no detail
  if (end.reason === 'disconnected') show(end.detail);
  // @ts-expect-error: not a reason
  if (end.reason === 'killed') show('');

  const capability: Capability = 'stdin';
  const future: Capability = 'something_newer';
  agent.capabilities.has(capability) && agent.capabilities.has(future);

  try {
    await agent.stop();
  } catch (e) {
    if (e instanceof AgentError) {
      const code: AgentErrorCode = e.code;
      if (code === 'NotSupported') show('no stop');
      // @ts-expect-error: not an error code
      if (code === 'not connected') show('');
    }
  }

  // @ts-expect-error: only the client makes runs
  new AgentRun();
  // @ts-expect-error: the state is the client's to set
  agent.state = 'connected';
  // @ts-expect-error: requireVersion is a version text
  new AgentClient({ requireVersion: 2 });

  agent.addEventListener('message', (e) => {
    const m = e.detail;
    if (m.type === 'compile_success') show(m.exe_path ?? '');
    if (m.type === 'run_exit') show(String(m.code ?? 0));
    // @ts-expect-error: pong carries nothing
    if (m.type === 'pong') show(m.data);
  });
  agent.close();
}

export async function pageTest(): Promise<void> {
  const mock: MockAgent = await startMockAgent({ port: 0, timeLimitMs: 500, capabilities: ['stop', 'stdin'] });
  show(mock.url);
  // @ts-expect-error: not a capability the mock has
  await startMockAgent({ capabilities: ['teleport'] });
  await mock.close();
}
