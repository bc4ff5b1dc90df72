// Tells screen readers about new output as appended text. The output view
// rewrites its rows as it scrolls, which a screen reader would read as
// changes everywhere; this live region only ever gains the newest lines,
// a few at a time, at most once a second, so that a flood of output does
// not drown the learner.
const INTERVAL_MS = 1000;
const MAX_LINES = 3;
const KEEP_NODES = 20;

export class LineAnnouncer {
  constructor(region) {
    this.region = region;
    this.pending = [];
    this.skipped = 0;
    this.timer = null;
  }

  // text as it came: one or more lines, or part of one (a prompt).
  add(stream, text) {
    for (const line of text.split('\n')) {
      if (line === '') continue;
      this.pending.push(stream === 'stderr' ? `오류: ${line}` : line);
      if (this.pending.length > MAX_LINES) {
        this.pending.shift();
        this.skipped++;
      }
    }
    this.timer ??= setTimeout(() => this.flush(), INTERVAL_MS);
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.pending.length === 0) return;
    const said = document.createElement('p');
    said.textContent = (this.skipped ? `(${this.skipped.toLocaleString('ko-KR')}줄 건너뜀) ` : '') + this.pending.join('\n');
    this.region.append(said);
    while (this.region.childElementCount > KEEP_NODES) this.region.firstElementChild.remove();
    this.pending = [];
    this.skipped = 0;
  }

  clear() {
    clearTimeout(this.timer);
    this.timer = null;
    this.pending = [];
    this.skipped = 0;
    this.region.replaceChildren();
  }
}
