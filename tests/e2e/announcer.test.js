// What the output's live region says: only the newest three lines of what
// came since it last spoke, and how many it passed over, however the text
// was cut into pieces.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LineAnnouncer } from '../../web/announcer.js';

// A region that keeps what is said, and a document that makes paragraphs.
function announcerForTest() {
  const said = [];
  globalThis.document = { createElement: () => ({ textContent: '' }) };
  const region = { append: (p) => said.push(p.textContent), childElementCount: 0 };
  return { announcer: new LineAnnouncer(region), said };
}

test('the newest three lines are said, the others counted', () => {
  const cases = [
    [['a\nb\n'], 'a\nb'],
    [['a\nb\nc\nd\ne\n'], '(2줄 건너뜀) c\nd\ne'],
    [['a\n', 'b\n', 'c\n', 'd\n'], '(1줄 건너뜀) b\nc\nd'],
    [['\n\nx\n\ny'], 'x\ny'], // empty lines are not lines to say
    [['이름: '], '이름: '], // a prompt without its line feed
    [[Array.from({ length: 12345 }, (_, i) => `${i}\n`).join('')], '(12,342줄 건너뜀) 12342\n12343\n12344'],
  ];
  for (const [pieces, expected] of cases) {
    const { announcer, said } = announcerForTest();
    for (const piece of pieces) announcer.add('stdout', piece);
    announcer.flush();
    assert.deepEqual(said, [expected], JSON.stringify(pieces));
  }
});

test('standard error is marked in words', () => {
  const { announcer, said } = announcerForTest();
  announcer.add('stdout', 'one\n');
  announcer.add('stderr', 'two\n');
  announcer.flush();
  assert.deepEqual(said, ['one\n오류: two']);
});
