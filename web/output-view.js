// The program's output as it streams in. Lines are collected and added to
// the page once per animation frame, consecutive lines of one stream in one
// element, so that a program printing thousands of lines a second does not
// make the page crawl; only the newest maxLines are kept.
export class OutputView {
  constructor(element, droppedNotice, { maxLines = 20000 } = {}) {
    this.element = element;
    this.droppedNotice = droppedNotice;
    this.maxLines = maxLines;
    this.pending = [];  // [stream, text] not yet shown
    this.shownLines = 0;
    this.dropped = 0;
    this.scheduled = false;
  }

  // text is one line with its line feed, as the agent sends it.
  append(stream, text) {
    this.pending.push([stream, text]);
    if (this.scheduled) return;
    this.scheduled = true;
    // A hidden tab gets no animation frames; output must not pile up there.
    if (document.hidden) setTimeout(() => this.flush(), 200);
    else requestAnimationFrame(() => this.flush());
  }

  clear() {
    this.pending = [];
    this.element.replaceChildren();
    this.shownLines = 0;
    this.dropped = 0;
    this.showDropped();
  }

  flush() {
    this.scheduled = false;
    if (this.pending.length === 0) return;
    let batch = this.pending;
    this.pending = [];
    if (batch.length > this.maxLines) {
      this.dropped += batch.length - this.maxLines;
      batch = batch.slice(batch.length - this.maxLines);
    }
    const view = this.element;
    const followTail = view.scrollHeight - view.scrollTop - view.clientHeight < 40;
    const fragment = document.createDocumentFragment();
    for (let i = 0; i < batch.length;) {
      const stream = batch[i][0];
      const texts = [];
      while (i < batch.length && batch[i][0] === stream) texts.push(batch[i++][1]);
      const run = document.createElement('span');
      run.className = stream;
      run.dataset.lines = String(texts.length);
      // Program output is text, never markup.
      run.textContent = texts.join('');
      fragment.append(run);
    }
    view.append(fragment);
    this.shownLines += batch.length;
    this.trim();
    this.showDropped();
    if (followTail) view.scrollTop = view.scrollHeight;
  }

  // Drops the oldest runs while there are too many lines, keeping the newest.
  trim() {
    while (this.shownLines > this.maxLines && this.element.childElementCount > 1) {
      const oldest = this.element.firstElementChild;
      const lines = Number(oldest.dataset.lines);
      oldest.remove();
      this.shownLines -= lines;
      this.dropped += lines;
    }
  }

  showDropped() {
    this.droppedNotice.hidden = this.dropped === 0;
    this.droppedNotice.textContent = `앞의 ${this.dropped.toLocaleString('ko-KR')}줄은 생략했습니다 (최근 ${this.maxLines.toLocaleString('ko-KR')}줄만 보여 줍니다)`;
  }
}
