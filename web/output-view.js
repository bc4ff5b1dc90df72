// The program's output in a windowed view: every line is kept in arrays,
// and only the rows in sight (and a few around them) exist in the page.
// A flood of lines then costs one small render per animation frame, not
// one element per line. Rows have one height and do not wrap; long lines
// scroll sideways. Copying a selection, or everything, takes the text from
// the arrays, so rows out of sight are copied too.
const OVERSCAN = 20;
const MARKS = { stdout: '', stderr: '오류', stdin: '입력' };

export class OutputView {
  constructor(viewport, droppedNotice, emptyNotice, { maxLines = 1_000_000 } = {}) {
    this.viewport = viewport;
    this.droppedNotice = droppedNotice;
    this.emptyNotice = emptyNotice;
    this.maxLines = maxLines;
    this.texts = [];
    this.streams = [];
    // The last line has no line feed yet (a prompt): more text of its
    // stream continues it.
    this.lastOpen = false;
    this.dropped = 0;
    this.first = 0; // the line shown in the first row
    this.scheduled = false;
    this.allSelected = false;
    this.onText = null; // (stream, text) for every piece appended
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
    viewport.addEventListener('copy', (e) => this.copySelection(e));
    viewport.addEventListener('keydown', (e) => {
      if (e.key.toLowerCase() === 'a' && (e.ctrlKey || e.metaKey) && !e.altKey) {
        e.preventDefault();
        this.selectAll();
      }
    });
    document.addEventListener('selectionchange', () => {
      if (this.allSelected && !this.selectionInside()) this.allSelected = false;
    });
    document.addEventListener('visibilitychange', () => this.schedule());
    this.schedule();
  }

  get lineCount() {
    return this.texts.length;
  }

  // Program output as it came: whole lines with their line feeds, several
  // at once, or the start of a line (a prompt) that later text finishes.
  append(stream, text) {
    if (text === '') return;
    this.onText?.(stream, text);
    let start = 0;
    while (start < text.length) {
      const feed = text.indexOf('\n', start);
      const end = feed === -1 ? text.length : feed;
      const piece = text.slice(start, end);
      if (this.lastOpen && this.streams[this.streams.length - 1] === stream) {
        this.texts[this.texts.length - 1] += piece;
      } else {
        this.texts.push(piece);
        this.streams.push(stream);
      }
      this.lastOpen = feed === -1;
      start = end + 1;
    }
    this.schedule();
  }

  // A line the learner typed, shown where it was typed, as in a terminal.
  appendInput(text) {
    this.texts.push(text);
    this.streams.push('stdin');
    this.lastOpen = false;
    this.schedule();
  }

  clear() {
    this.texts = [];
    this.streams = [];
    this.lastOpen = false;
    this.dropped = 0;
    this.followTail = true;
    this.schedule();
  }

  // Every line kept, for tests.
  lines() {
    return this.texts.map((text, i) => ({ stream: this.streams[i], text }));
  }

  // Everything kept, as text: for copying and saving.
  text() {
    return this.texts.length ? this.texts.join('\n') + '\n' : '';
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
    this.emptyNotice.hidden = this.texts.length > 0;
    const v = this.viewport;
    this.spacer.style.height = `${this.texts.length * this.rowHeight}px`;
    if (this.followTail) v.scrollTop = v.scrollHeight;
    const first = Math.max(0, Math.floor(v.scrollTop / this.rowHeight) - OVERSCAN);
    const count = Math.max(0, Math.min(this.texts.length - first, Math.ceil(v.clientHeight / this.rowHeight) + 2 * OVERSCAN));
    while (this.rows.childElementCount < count) this.rows.append(this.makeRow());
    while (this.rows.childElementCount > count) this.rows.lastElementChild.remove();
    this.first = first;
    this.rows.style.transform = `translateY(${first * this.rowHeight}px)`;
    for (let i = 0; i < count; i++) {
      const row = this.rows.children[i];
      const stream = this.streams[first + i];
      if (row.dataset.stream !== stream) {
        row.dataset.stream = stream;
        row.className = `row ${stream}`;
        // Not by colour alone: stderr and input rows carry a mark that reads as words.
        row.firstChild.textContent = MARKS[stream] ?? '';
      }
      row.dataset.index = String(first + i);
      // Program output is text, never markup.
      row.lastChild.textContent = this.texts[first + i];
    }
  }

  makeRow() {
    const row = document.createElement('div');
    const mark = document.createElement('span');
    mark.className = 'mark';
    // The mark is for the eye; copies hold only the text.
    mark.setAttribute('aria-hidden', 'true');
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

  selectionInside() {
    const selection = document.getSelection();
    return selection.rangeCount > 0 && this.viewport.contains(selection.getRangeAt(0).commonAncestorContainer);
  }

  // Ctrl+A in the view selects every line, not only the rows in the page.
  selectAll() {
    const range = document.createRange();
    range.selectNodeContents(this.rows);
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    this.allSelected = true;
  }

  // Where a point of the selection falls: a line and an offset in its text.
  locate(node, offset) {
    const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    const row = element?.closest('.row');
    if (!row || !this.rows.contains(row)) return null;
    const line = Number(row.dataset.index);
    const textSpan = row.lastChild;
    const length = (this.texts[line] ?? '').length;
    let at = 0; // in the mark
    if (node.nodeType === Node.TEXT_NODE && textSpan.contains(node)) at = offset;
    else if (node === textSpan) at = offset === 0 ? 0 : length;
    else if (node === row) at = offset >= 2 ? length : 0;
    return { line, offset: Math.min(at, length) };
  }

  copySelection(event) {
    let text;
    if (this.allSelected) {
      text = this.text();
    } else {
      const selection = document.getSelection();
      if (selection.rangeCount === 0 || selection.isCollapsed) return;
      const range = selection.getRangeAt(0);
      const from = this.locate(range.startContainer, range.startOffset);
      const to = this.locate(range.endContainer, range.endOffset);
      if (!from || !to) return; // the browser's own copy knows better
      const parts = [];
      for (let line = from.line; line <= to.line; line++) {
        const whole = this.texts[line] ?? '';
        parts.push(whole.slice(line === from.line ? from.offset : 0, line === to.line ? to.offset : whole.length));
      }
      text = parts.join('\n');
    }
    event.clipboardData.setData('text/plain', text);
    event.preventDefault();
  }

  showDropped() {
    this.droppedNotice.hidden = this.dropped === 0;
    if (this.dropped) {
      this.droppedNotice.textContent = `앞의 ${this.dropped.toLocaleString('ko-KR')}줄은 생략했습니다 (최근 ${this.maxLines.toLocaleString('ko-KR')}줄까지 보여 줍니다)`;
    }
  }
}
