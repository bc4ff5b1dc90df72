// The source editor: a plain textarea with line numbers beside it, kept in
// step as the learner types and scrolls, and a way to take the learner to
// a line a compile error names.
export class CodeEditor {
  constructor(textarea, gutter) {
    this.textarea = textarea;
    this.gutter = gutter;
    this.shownLines = 0;
    textarea.addEventListener('input', () => this.number());
    textarea.addEventListener('scroll', () => { gutter.scrollTop = textarea.scrollTop; });
    this.number();
  }

  number() {
    const count = this.textarea.value.split('\n').length;
    if (count === this.shownLines) return;
    this.shownLines = count;
    this.gutter.textContent = Array.from({ length: count }, (_, i) => i + 1).join('\n');
    this.gutter.scrollTop = this.textarea.scrollTop;
  }

  // Selects line n (1-based) and scrolls it into sight, with the focus in
  // the editor so the learner can fix it at once.
  goToLine(n) {
    const lines = this.textarea.value.split('\n');
    const line = Math.min(Math.max(1, n), lines.length);
    const start = lines.slice(0, line - 1).reduce((sum, text) => sum + text.length + 1, 0);
    this.textarea.focus();
    this.textarea.setSelectionRange(start, start + lines[line - 1].length);
    const lineHeight = parseFloat(getComputedStyle(this.textarea).lineHeight) || 20;
    this.textarea.scrollTop = Math.max(0, (line - 1) * lineHeight - this.textarea.clientHeight / 3);
    this.gutter.scrollTop = this.textarea.scrollTop;
  }

  // The line the caret is on, 1-based.
  get caretLine() {
    return this.textarea.value.slice(0, this.textarea.selectionStart).split('\n').length;
  }
}
