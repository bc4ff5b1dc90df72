// The page's Korean explanations of how a run ended, as a table: the
// statuses that mean more than their number, and the ends the agent names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { explainConnection, explainRunEnd, versionAtLeast } from '../../web/explain.js';

test('each end of a run is explained', () => {
  const cases = [
    [{ reason: 'exit', code: 0 }, 'zero', '정상 종료 (종료 코드 0)'],
    [{ reason: 'exit', code: 7 }, 'nonzero', '종료 코드 7'],
    [{ reason: 'exit', code: 3221225477 }, 'nonzero', '종료 코드 3221225477 — 프로그램이 비정상 종료되었습니다 (메모리 접근 위반), 상태 0xC0000005'],
    [{ reason: 'exit', code: 0xC0000409 + 1 }, 'nonzero', '종료 코드 3221226506 — 프로그램이 비정상 종료되었습니다, 상태 0xC000040A'],
    [{ reason: 'exit', code: 139 }, 'nonzero', '종료 코드 139 — 프로그램이 신호 11 (SIGSEGV)로 끝났습니다'],
    [{ reason: 'exit', code: -1 }, 'nonzero', '종료 코드 -1 — 에이전트가 종료 상태를 알아내지 못했습니다'],
    // Without exit reasons, only the time taken hints at the limit.
    [{ reason: 'exit', code: 1, elapsedMs: 30100 }, 'nonzero', '종료 코드 1 — 30초 제한 시간에 걸렸을 수 있습니다'],
    [{ reason: 'exit', code: 1, elapsedMs: 200 }, 'nonzero', '종료 코드 1'],
    [{ reason: 'time_limit', code: 1 }, 'nonzero', '30초 제한 시간이 지나 에이전트가 프로그램을 끝냈습니다 (종료 코드 1)'],
    // A stop the learner asked for is not a failure.
    [{ reason: 'stopped', code: 1 }, 'stopped', '실행을 중지했습니다 (종료 코드 1)'],
    [{ reason: 'abandoned', code: null }, 'stopped', '실행 결과를 더 기다리지 않습니다 (이 에이전트는 프로그램을 중지하지 못해 프로그램은 계속 돌 수 있습니다)'],
    [{ reason: 'no_build', code: null }, 'failed', '실행할 프로그램이 없습니다: 이 연결에서 먼저 컴파일하세요'],
    [{ reason: 'disconnected', code: null }, 'failed', '에이전트와의 연결이 끊겨 실행 결과를 알 수 없습니다'],
  ];
  for (const [end, state, text] of cases) {
    assert.deepEqual(explainRunEnd(end), { state, text }, JSON.stringify(end));
  }
  const failed = explainRunEnd({ reason: 'start_failed', code: -1, detail: 'start /tmp/x/playground.exe: No such file or directory\n' });
  assert.equal(failed.state, 'failed');
  assert.equal(failed.detail, 'start /tmp/x/playground.exe: No such file or directory');
});

test('the limit of an interactive run is explained from the last input', () => {
  assert.match(explainRunEnd({ reason: 'time_limit', code: 1 }, { interactive: true }).text, /^마지막 입력 뒤 30초, 또는 전체 10분/);
});

test('versions compare part by part as numbers; an agent without one is too old', () => {
  const cases = [['1.2.0', '1.2.0', true], ['1.10.0', '1.2.0', true], ['1.1.9', '1.2.0', false], ['2', '1.2.0', true],
    ['1.2', '1.2.0', true], ['1.2.0', '1.2.1', false], [null, '1.0.0', false]];
  for (const [have, need, ok] of cases) assert.equal(versionAtLeast(have, need), ok, `${have} >= ${need}`);
});

test('an outdated agent is explained with the version the page needs, in Korean', () => {
  const options = { pageOrigin: 'http://localhost:3000', allowedLocalOrigins: ['http://localhost:3000'] };
  assert.deepEqual(explainConnection({ state: 'outdated', version: '1.1.0', required: '1.2.0', retryInMs: 30000 }, options), [
    '에이전트 1.1.0은(는) 이 페이지에 너무 오래되었습니다',
    '이 페이지는 에이전트 1.2.0 이상이 필요합니다. 새 에이전트를 내려받아 지금 것을 닫고 새것을 실행하세요.',
  ]);
  assert.match(explainConnection({ state: 'not-running', retryInMs: 30000, slow: true, paused: false }, options)[0], /30초마다 다시 시도합니다$/);
});
