// A flood of terminal output through the real window: a file of known text is printed with
// `cat` in an embedded terminal while the page keeps sending a short command. Used by the
// end-to-end test and by the terminal output benchmark.
import fs from 'node:fs';
import path from 'node:path';

export const FLOOD_START = 'FLOOD-START-LINE';
// The shell prints this after `cat`; the typed command line holds "$((6*7))" instead of 42.
export const FLOOD_END = 'FLOOD-42-END';

// FNV-1a over UTF-16 code units: the same function runs in the page.
export function fnv1a(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

// Writes a file of about `bytes` bytes of lines mixing ASCII and three-byte characters, so
// that reads and pieces end inside characters. Returns the text the page must receive for it
// (a terminal turns each line feed into carriage return and line feed).
export function writeFloodFile(file, bytes) {
  const lines = [FLOOD_START];
  let size = FLOOD_START.length + 1;
  for (let i = 0; size < bytes; i++) {
    const line = `${i} ${i % 3 === 0 ? '中文输出，' : ''}${'abcdefghijklmnopqrstuvwxyz0123456789'.slice(0, 20 + (i % 17))}`;
    lines.push(line);
    size += Buffer.byteLength(line) + 1;
  }
  const text = lines.join('\n') + '\n';
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  const shown = text.replaceAll('\n', '\r\n');
  return { bytes: Buffer.byteLength(text), chars: shown.length, hash: fnv1a(shown) };
}

// Runs the flood in the page. Resolves to what the page saw: the characters between the start
// line and the end marker (count, hash, replacement characters), whether the output events of
// the terminal had every sequence number once and in order, the time from the first to the
// last flood character, and the latencies of the short command sent meanwhile.
export async function runFlood(session, file, { timeoutMs = 300000 } = {}) {
  await session.command('POST', '/timeouts', { script: timeoutMs });
  return session.executeAsync(
    `const [file, startMark, endMark, done] = arguments;
     const call = (cmd, payload) =>
       window.webkit.messageHandlers.corvel.postMessage(JSON.stringify({ cmd, payload })).then(JSON.parse);
     const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
     const byName = new Map();
     let tail = '';
     let started = null;
     let ended = null;
     const hook = window.__corvel_event;
     window.__corvel_event = (name, payload) => {
       if (name.startsWith('terminal-output-')) {
         let seen = byName.get(name);
         if (!seen) byName.set(name, (seen = { seqs: [], parts: [] }));
         seen.seqs.push(payload.seq);
         const data = payload.data;
         seen.parts.push(data);
         // A mark inside this piece, or across its start (the last characters before it and
         // its first ones): no copy of the whole piece.
         const has = (mark) => data.includes(mark) || (tail + data.slice(0, mark.length)).includes(mark);
         if (started === null && has(startMark)) started = performance.now();
         if (started !== null && ended === null && has(endMark)) ended = performance.now();
         tail = data.length >= 64 ? data.slice(-64) : (tail + data).slice(-64);
       }
       hook(name, payload);
     };
     const fnv1a = ${fnv1a.toString()};
     (async () => {
       const latencies = [];
       const id = await call('spawn_terminal', {
         cwd: '', command: "cat '" + file + "'; echo FLOOD-$((6*7))-END", cols: 120, rows: 30,
       });
       const deadline = performance.now() + ${timeoutMs - 10000};
       while (ended === null && performance.now() < deadline) {
         const t0 = performance.now();
         await call('check_node_version', { versionStr: 'v22.14.0' });
         if (started !== null) latencies.push(performance.now() - t0);
         await sleep(10);
       }
       await call('kill_terminal', { id });
       window.__corvel_event = hook;
       const seen = byName.get('terminal-output-' + id) ?? { seqs: [], parts: [] };
       const text = seen.parts.join('');
       const from = text.indexOf(startMark);
       const to = text.indexOf(endMark, Math.max(from, 0));
       const region = from >= 0 && to >= 0 ? text.slice(from, to) : '';
       let replacements = 0;
       for (const c of region) if (c === '\\uFFFD') replacements++;
       done({
         id,
         found: from >= 0 && to >= 0,
         chars: region.length,
         hash: fnv1a(region),
         replacements,
         events: seen.seqs.length,
         inOrder: seen.seqs.every((s, i) => s === i + 1),
         ms: ended !== null && started !== null ? ended - started : null,
         latencies,
       });
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    [file, FLOOD_START, FLOOD_END],
  );
}

// The p-th percentile (0..100) of a list of numbers.
export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
