// Korean explanations of what the agent reports: connection states, the
// end of a run, and exit statuses that mean more than their number.

const SIGNALS = { 4: 'SIGILL', 6: 'SIGABRT', 8: 'SIGFPE', 9: 'SIGKILL', 11: 'SIGSEGV', 13: 'SIGPIPE', 15: 'SIGTERM' };

// Windows reports a crash as an NTSTATUS code, shown here in hexadecimal.
const WINDOWS_CRASHES = {
  0xC0000005: '메모리 접근 위반',
  0xC00000FD: '스택 오버플로',
  0xC0000094: '정수를 0으로 나눔',
  0xC000001D: '잘못된 명령어',
  0xC0000409: '스택 버퍼 오버런',
  0xC0000135: '필요한 DLL을 찾을 수 없음',
};

const hex = (code) => '0x' + code.toString(16).toUpperCase().padStart(8, '0');

// What a non-zero exit status says beyond its number; '' when nothing.
export function statusMeaning(code) {
  if (code === -1) return '에이전트가 종료 상태를 알아내지 못했습니다';
  if (code >= 0xC0000000 && code <= 0xFFFFFFFF) {
    const what = WINDOWS_CRASHES[code];
    return `프로그램이 비정상 종료되었습니다${what ? ` (${what})` : ''}, 상태 ${hex(code)}`;
  }
  if (code > 128 && code <= 128 + 64) {
    const signal = code - 128;
    return `프로그램이 신호 ${signal}${SIGNALS[signal] ? ` (${SIGNALS[signal]})` : ''}로 끝났습니다`;
  }
  return '';
}

// {state: 'zero' | 'nonzero' | 'stopped' | 'failed', text, detail} for how a run ended.
// An interactive run's limit counts from the learner's last input.
export function explainRunEnd(end, { limitSeconds = 30, interactive = false } = {}) {
  switch (end.reason) {
    case 'time_limit':
      return interactive
        ? { state: 'nonzero', text: `마지막 입력 뒤 ${limitSeconds}초, 또는 전체 10분 제한 시간이 지나 에이전트가 프로그램을 끝냈습니다 (종료 코드 1)` }
        : { state: 'nonzero', text: `${limitSeconds}초 제한 시간이 지나 에이전트가 프로그램을 끝냈습니다 (종료 코드 1)` };
    case 'stopped':
      // Asked for by the learner: not a failure, not shown as one.
      return { state: 'stopped', text: '실행을 중지했습니다 (종료 코드 1)' };
    case 'abandoned':
      return { state: 'stopped', text: '실행 결과를 더 기다리지 않습니다 (이 에이전트는 프로그램을 중지하지 못해 프로그램은 계속 돌 수 있습니다)' };
    case 'no_build':
      return { state: 'failed', text: '실행할 프로그램이 없습니다: 이 연결에서 먼저 컴파일하세요' };
    case 'start_failed':
      return {
        state: 'failed',
        text: '프로그램을 시작하지 못했습니다. 마지막 컴파일이 실패했다면 실행 파일이 지워졌으니 다시 컴파일하세요',
        detail: (end.detail ?? '').trimEnd(),
      };
    case 'disconnected':
      return { state: 'failed', text: '에이전트와의 연결이 끊겨 실행 결과를 알 수 없습니다' };
    default: {
      const code = end.code ?? 0;
      if (code === 0) return { state: 'zero', text: '정상 종료 (종료 코드 0)' };
      let meaning = statusMeaning(code);
      // An agent without exit reasons ends a program at the limit with 1,
      // like the program's own exit 1: only the time it took can hint.
      if (!meaning && code === 1 && (end.elapsedMs ?? 0) >= limitSeconds * 1000) {
        meaning = `${limitSeconds}초 제한 시간에 걸렸을 수 있습니다`;
      }
      return { state: 'nonzero', text: `종료 코드 ${code}${meaning ? ` — ${meaning}` : ''}` };
    }
  }
}

// Why run() was refused, from the client's error code.
export function explainRunError(err) {
  switch (err?.code) {
    case 'Busy':
      return '실행 중인 프로그램이 아직 끝나지 않았습니다';
    case 'NeedsCompile':
      return '마지막 컴파일이 끝나지 않았습니다: 다시 컴파일하세요';
    case 'NotSupported':
      return '이 에이전트는 프로그램에 입력을 보내지 못합니다';
    default:
      return '에이전트와의 연결이 끊겨 실행하지 못했습니다';
  }
}

// Whether version `have` ("1.10.0") is at least `need` ("1.2.0"), part by
// part as numbers; an agent without a version (from before hello) is not.
export function versionAtLeast(have, need) {
  if (!have) return false;
  const a = have.split('.').map((n) => parseInt(n, 10) || 0);
  const b = need.split('.').map((n) => parseInt(n, 10) || 0);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) > (b[i] ?? 0);
  }
  return true;
}

// [badge text, hint] for a connection state.
export function explainConnection(detail, { pageOrigin, allowedLocalOrigins }) {
  const retry = typeof detail.retryInMs !== 'number' ? ''
    : detail.slow ? ` — ${Math.round(detail.retryInMs / 1000)}초마다 다시 시도합니다`
      : ` — ${(detail.retryInMs / 1000).toFixed(1)}초 뒤 다시 시도합니다`;
  switch (detail.state) {
    case 'idle':
      return detail.needsGesture
        ? ['연결 전', '브라우저가 이 컴퓨터의 에이전트에 연결해도 되는지 물어봅니다. "에이전트에 연결"을 누르고 허용하세요.']
        : ['연결 전', ''];
    case 'connecting':
      return ['에이전트에 연결하는 중…', ''];
    case 'connected':
      return [detail.version ? `에이전트 ${detail.version}에 연결됨` : '에이전트에 연결됨', ''];
    case 'not-running':
      return ['에이전트가 실행 중이 아닙니다' + (detail.paused ? ' — 탭이 다시 보이면 시도합니다' : retry),
        '에이전트를 시작하세요 (Windows에서는 agent.exe, 개발 중에는 scripts/start.sh).'];
    case 'outdated':
      return [detail.version ? `에이전트 ${detail.version}은(는) 이 페이지에 너무 오래되었습니다` : '에이전트가 이 페이지에 너무 오래되었습니다',
        `이 페이지는 에이전트 ${detail.required} 이상이 필요합니다. 새 에이전트를 내려받아 지금 것을 닫고 새것을 실행하세요.`];
    case 'blocked':
      return ['브라우저가 연결을 막았습니다',
        '이 사이트의 "로컬 네트워크" 권한을 허용하세요 (주소창 왼쪽 아이콘 → 사이트 설정), 그다음 다시 연결하세요.'];
    case 'refused':
      return ['에이전트가 이 페이지를 거부했습니다' + retry,
        allowedLocalOrigins.includes(pageOrigin)
          ? '에이전트가 이 프로그램을 같은 사용자의 것으로 확인하지 못했습니다. 에이전트 창의 기록을 확인하세요.'
          : `에이전트는 ${allowedLocalOrigins.join(' 또는 ')}에서 연 페이지만 받습니다. 이 페이지는 ${pageOrigin}에서 열렸습니다.`];
    case 'closed':
      return ['연결을 닫았습니다', ''];
    default:
      return [detail.state, ''];
  }
}
