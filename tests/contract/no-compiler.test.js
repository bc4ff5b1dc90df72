// An agent with no compiler beside it or on the search path: it still
// starts, and every compile fails with its own text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { kind, openPage, startHintFollows, startTarget } from './target.js';

// Under Wine the search path comes from the prefix, and the emulator itself
// is found on PATH.
const skip = startHintFollows && 'the Windows agent\'s search path is the prefix\'s';

describe(`without a compiler (${kind})`, { skip }, () => {
  let target;
  let page;
  before(async () => {
    target = await startTarget({ compiler: 'none' });
    page = await openPage(target.port);
  });
  after(async () => {
    page?.close();
    await target?.stop();
  });

  test('a compile fails with the agent\'s text, and a run after it has no build', async () => {
    assert.equal(await page.compile('out x\n'), '{"type":"compile_error","errors":"네이티브컴파일러를 찾을 수 없습니다"}');
    page.send({ type: 'run' });
    assert.equal(await page.next(), '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
  });
});
