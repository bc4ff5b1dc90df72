// Tells screen readers about new output as appended text. The output view
// rewrites its rows as it scrolls, which a screen reader would read as
// changes everywhere; this live region only ever gains the newest lines,
// a few at a time, at most once a second, so that a flood of output does
// not drown the learner.
const INTERVAL_MS = 1000;
const MAX_LINES = 3;
const KEEP_NODES = 20;
const COUNT = new Intl.NumberFormat('ko-KR');

export class LineAnnouncer {
  constructor(region) {
    this.region = region;
    this.pending = [];
    this.skipped = 0;
    this.timer = null;
  }

  // text as it came: one or more lines, or part of one (a prompt). Only the
  // newest lines can be said, so the others are only counted: a flood costs
  // no string per line.
  add(stream, text) {
    const newest = []; // newest first
    let lines = 0;
    for (let end = text.length; end > 0;) {
      const start = text.lastIndexOf('\n', end - 1) + 1;
      if (start < end) {
        lines++;
        if (newest.length < MAX_LINES) newest.push(text.slice(start, end));
      }
      end = start - 1;
    }
    this.skipped += lines - newest.length;
    for (const line of newest.reverse()) {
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
    said.textContent = (this.skipped ? `(${COUNT.format(this.skipped)}줄 건너뜀) ` : '') + this.pending.join('\n');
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
