// The program's output in a windowed view: every line is kept in arrays,
// and only the rows in sight (and a few around them) exist in the page.
// A flood of lines then costs one small render per animation frame, not
// one element per line. Rows have one height and do not wrap; long lines
// scroll sideways.
const OVERSCAN = 20;

export class OutputView {
  constructor(viewport, droppedNotice, { maxLines = 1_000_000 } = {}) {
    this.viewport = viewport;
    this.droppedNotice = droppedNotice;
    this.maxLines = maxLines;
    this.texts = [];
    this.streams = [];
    this.dropped = 0;
    this.scheduled = false;
    this.spacer = document.createElement('div');
    this.spacer.className = 'output-spacer';
    this.rows = document.createElement('div');
    this.rows.className = 'output-rows';
    viewport.replaceChildren(this.spacer, this.rows);
    this.rowHeight = this.measureRow();
    this.followTail = true;
    viewport.addEventListener('scroll', () => {
      this.followTail = this.atTail();
      this.schedule();
    });
    document.addEventListener('visibilitychange', () => this.schedule());
  }

  get lineCount() {
    return this.texts.length;
  }

  // text is one line with its line feed, as the agent sends it.
  append(stream, text) {
    this.texts.push(text.endsWith('\n') ? text.slice(0, -1) : text);
    this.streams.push(stream);
    this.schedule();
  }

  clear() {
    this.texts = [];
    this.streams = [];
    this.dropped = 0;
    this.followTail = true;
    this.schedule();
  }

  // Every line kept, for copying and for tests.
  lines() {
    return this.texts.map((text, i) => ({ stream: this.streams[i], text }));
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.render();
    });
  }

  atTail() {
    const v = this.viewport;
    return v.scrollHeight - v.scrollTop - v.clientHeight < this.rowHeight * 2;
  }

  render() {
    if (this.texts.length > this.maxLines) {
      // Drop a tenth at once, so the arrays are not shifted on every line.
      const excess = this.texts.length - Math.floor(this.maxLines * 0.9);
      this.texts.splice(0, excess);
      this.streams.splice(0, excess);
      this.dropped += excess;
    }
    this.showDropped();
    const v = this.viewport;
    this.spacer.style.height = `${this.texts.length * this.rowHeight}px`;
    if (this.followTail) v.scrollTop = v.scrollHeight;
    const first = Math.max(0, Math.floor(v.scrollTop / this.rowHeight) - OVERSCAN);
    const count = Math.max(0, Math.min(this.texts.length - first, Math.ceil(v.clientHeight / this.rowHeight) + 2 * OVERSCAN));
    while (this.rows.childElementCount < count) this.rows.append(this.makeRow());
    while (this.rows.childElementCount > count) this.rows.lastElementChild.remove();
    this.rows.style.transform = `translateY(${first * this.rowHeight}px)`;
    for (let i = 0; i < count; i++) {
      const row = this.rows.children[i];
      const stream = this.streams[first + i];
      if (row.dataset.stream !== stream) {
        row.dataset.stream = stream;
        row.className = `row ${stream}`;
        // Not by colour alone: stderr rows carry a mark that reads as words.
        row.firstChild.textContent = stream === 'stderr' ? '오류' : '';
      }
      // Program output is text, never markup.
      row.lastChild.textContent = this.texts[first + i];
    }
  }

  makeRow() {
    const row = document.createElement('div');
    const mark = document.createElement('span');
    mark.className = 'mark';
    const text = document.createElement('span');
    text.className = 'text';
    row.append(mark, text);
    return row;
  }

  measureRow() {
    const row = this.makeRow();
    row.className = 'row';
    row.lastChild.textContent = 'M';
    this.rows.append(row);
    const height = row.getBoundingClientRect().height || 20;
    row.remove();
    return height;
  }

  showDropped() {
    this.droppedNotice.hidden = this.dropped === 0;
    if (this.dropped) {
      this.droppedNotice.textContent = `앞의 ${this.dropped.toLocaleString('ko-KR')}줄은 생략했습니다 (최근 ${this.maxLines.toLocaleString('ko-KR')}줄까지 보여 줍니다)`;
    }
  }
}
