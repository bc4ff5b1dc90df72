// The agent's JSON wire form, both ways, as the mock agent needs it.
//
// Outgoing: compact, keys always in the order type, data, errors, exe_path,
// code; empty strings and a zero code are left out; <, > and & and the line
// separators are escaped, so a line of program output can never be read as
// markup by a careless page.
//
// Incoming: one JSON object per message; `type` and `code` must be strings
// or null (anything else drops the message), keys match exactly or else
// without regard to ASCII case, and other keys are ignored.

const SHORT_ESCAPES = { '"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t' };

function escapeChar(c) {
  return SHORT_ESCAPES[c] ?? '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0');
}

// A JS string may hold lone surrogates (from a page's \ud800); the agent
// sends U+FFFD in their place, as it does for invalid bytes.
export function quote(text) {
  const valid = text.toWellFormed ? text.toWellFormed() : Buffer.from(text, 'utf8').toString('utf8');
  return '"' + valid.replace(/["\\\u0000-\u001f<>&\u2028\u2029]/g, escapeChar) + '"';
}

export function encode({ type, data = '', errors = '', exe_path: exePath = '', code = 0 }) {
  let out = '{"type":' + quote(type);
  if (data !== '') out += ',"data":' + quote(data);
  if (errors !== '') out += ',"errors":' + quote(errors);
  if (exePath !== '') out += ',"exe_path":' + quote(exePath);
  if (code !== 0) out += ',"code":' + String(code);
  return out + '}';
}

// Finds a field's value: keys match without regard to ASCII case, and the
// last string under a matching key wins (null leaves the field as it was).
// For type and code, another kind of value drops the message (undefined);
// for data it counts as absent.
function field(object, name) {
  let value = '';
  for (const [key, v] of Object.entries(object)) {
    if (key.replace(/[A-Z]/g, (c) => c.toLowerCase()) !== name || v === null) continue;
    if (typeof v === 'string') value = v;
    else if (name !== 'data') return undefined;
  }
  return value;
}

// Decodes one incoming message into {type, code, data}; null when it is dropped.
export function decode(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null) return { type: '', code: '', data: '' };
  if (typeof value !== 'object' || Array.isArray(value)) return null;
  const type = field(value, 'type');
  const code = field(value, 'code');
  if (type === undefined || code === undefined) return null;
  return { type, code, data: field(value, 'data') };
}
