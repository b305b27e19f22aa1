// The matrix of who hears whom, per step: as text for the log, and as a
// picture (one heat map per step, listeners down, speakers across) that a
// person would rather look at than read.

// The letter of each kind of voice in the matrix and the picture.
const MARKS = { radio: 'r', phone: 'p', muffled: 'm', vehicle: 'v', speaker: 's', 'muffled speaker': 'm' };
const KEY = 'r radio, p phone, m muffled, v vehicle, s a phone on speaker';

// Words in lines of at most `width` characters.
function wrap(text, width) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else line = line ? `${line} ${word}` : word;
  }
  if (line) lines.push(line);
  return lines;
}

const short = (cell) => {
  if (cell.held === undefined && cell.want === null) return '  -';
  const v = cell.held === undefined ? 0 : cell.held;
  let text = v <= -39.995 ? '.' : String(Math.round(v));
  const mark = MARKS[cell.kind];
  if (mark) text += mark;
  if (cell.bad.length) text += '!';
  return text.padStart(4);
};

export function matrixText(frame, truth) {
  const ids = [...truth.players.values()].filter((p) => p.voiceClient).map((p) => p.id);
  const lines = [`step ${frame.index}: ${frame.name}${frame.fault ? ` [fault ${frame.fault}]` : ''}  `
    + `(${frame.mismatches} mismatches, ${(frame.ms / 1000).toFixed(1)} s)`];
  lines.push(`  L\\S ${ids.map((id) => String(id).padStart(4)).join('')}`);
  for (const l of ids) {
    const row = ids.map((s) => {
      if (s === l) return '   ·';
      const cell = frame.cells.find((c) => c.listener === l && c.speaker === s);
      return cell ? short(cell) : '    ';
    });
    const p = frame.truth.find((x) => x.id === l);
    const notes = [];
    if (!p.inGame) notes.push('not in the game');
    if (!p.voiceOn) notes.push('voice client off');
    if (p.radio) notes.push(`radio ${p.radio}`);
    if (p.call) notes.push(`call ${p.call}`);
    if (p.whisper.length) notes.push(`whispers to ${p.whisper.join(',')}`);
    if (p.mode !== 'normal') notes.push(p.mode);
    lines.push(`  ${String(l).padStart(3)} ${row.join('')}  ${notes.join('; ')}`);
  }
  lines.push(`  dB as the listener's voice client holds it; . -40 dB (the floor); ${KEY}; ! mismatch`);
  return lines.join('\n');
}

const escape = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// -40 dB dark blue, 0 dB bright yellow.
function colour(v) {
  const t = Math.max(0, Math.min(1, (v + 40) / 40));
  const stops = [[22, 26, 66], [40, 110, 160], [90, 180, 120], [250, 220, 60]];
  const x = t * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(x));
  const f = x - i;
  const c = stops[i].map((a, k) => Math.round(a + (stops[i + 1][k] - a) * f));
  return `rgb(${c.join(',')})`;
}

// frames: the steps as simulate.mjs keeps them; faults: the legend of the
// [fault N] tags (number -> what it stands for).
export function drawPicture(frames, truth, faults = {}) {
  const ids = [...truth.players.values()].filter((p) => p.voiceClient).map((p) => p.id);
  const n = ids.length;
  const cell = n <= 12 ? 16 : 6;
  const panel = n * cell;
  const perRow = Math.max(1, Math.floor(1160 / (panel + 40)));
  // Every title whole, on as many lines as it needs: a row of panels is as
  // tall as its longest title.
  const fits = Math.max(12, Math.floor((panel + 30) / 6.2));
  const titles = frames.map((f) => wrap(`${f.index}. ${f.name}`, fits));
  const rows = Math.ceil(frames.length / perRow);
  const rowTitleLines = [];
  for (let r = 0; r < rows; r++) {
    rowTitleLines.push(Math.max(1, ...titles.slice(r * perRow, (r + 1) * perRow).map((t) => t.length)));
  }
  const rowTop = [];
  let y = 90;
  for (let r = 0; r < rows; r++) {
    rowTop.push(y);
    y += panel + 54 + rowTitleLines[r] * 12;
  }
  const tagged = [...new Set(frames.map((f) => f.fault).filter(Boolean))].sort((a, b) => a - b);
  const width = perRow * (panel + 40) + 40;
  const height = y + 20 + (tagged.length ? 16 + tagged.length * 14 : 0);
  const parts = [`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" font-family="sans-serif" font-size="11">`,
    `<rect width="100%" height="100%" fill="#fff"/>`,
    `<text x="20" y="24" font-size="16" font-weight="bold">Who hears whom, step by step (${n} players)</text>`,
    `<text x="20" y="40">Each square: listeners down (numbered on the right), speakers across in the same order;</text>`,
    `<text x="20" y="52">colour: the volume the listener's voice client holds; red frame: a mismatch with the world; `
      + `${KEY}.</text>`];
  // The colour scale.
  for (let i = 0; i <= 40; i++) parts.push(`<rect x="${20 + i * 6}" y="58" width="6" height="10" fill="${colour(-40 + i)}"/>`);
  parts.push(`<text x="20" y="80">-40 dB (the floor)</text><text x="230" y="80">0 dB</text>`);
  frames.forEach((f, k) => {
    const x0 = 20 + (k % perRow) * (panel + 40);
    const row = Math.floor(k / perRow);
    const lines = titles[k];
    parts.push(`<text x="${x0}" y="${rowTop[row] + 10}" font-weight="bold" fill="${f.mismatches ? '#c00' : '#000'}">`
      + lines.map((l, i) => `<tspan x="${x0}" dy="${i ? 12 : 0}">${escape(l)}</tspan>`).join('') + '</text>');
    const y0 = rowTop[row] + (rowTitleLines[row] - 1) * 12;
    if (cell >= 12) {
      ids.forEach((id, i) => {
        parts.push(`<text x="${x0 + panel + 3}" y="${y0 + 30 + i * cell + cell - 4}" font-size="8" fill="#777">${id}</text>`);
      });
    }
    parts.push(`<text x="${x0}" y="${y0 + 23}" fill="#555">${f.fault ? `fault ${f.fault}; ` : ''}${f.mismatches} mismatches</text>`);
    ids.forEach((l, r) => {
      ids.forEach((s, c) => {
        const x = x0 + c * cell;
        const y = y0 + 30 + r * cell;
        if (l === s) {
          parts.push(`<rect x="${x}" y="${y}" width="${cell}" height="${cell}" fill="#ddd"/>`);
          return;
        }
        const e = f.cells.find((q) => q.listener === l && q.speaker === s);
        if (!e) {
          parts.push(`<rect x="${x}" y="${y}" width="${cell}" height="${cell}" fill="#f4f4f4"/>`);
          return;
        }
        const v = e.held === undefined ? 0 : e.held;
        parts.push(`<rect x="${x}" y="${y}" width="${cell}" height="${cell}" fill="${colour(v)}"`
          + `${e.bad.length ? ' stroke="#e00" stroke-width="2"' : ' stroke="#fff" stroke-width="0.5"'}>`
          + `<title>listener ${l}, speaker ${s}: ${Math.round(v * 10) / 10} dB (${escape(e.kind)})${e.bad.length ? `; ${escape(e.bad.join('; '))}` : ''}</title></rect>`);
        const mark = MARKS[e.kind];
        if (mark && cell >= 12) {
          parts.push(`<text x="${x + 4}" y="${y + cell - 4}" font-size="9" fill="${v > -20 ? '#000' : '#fff'}">${mark}</text>`);
        }
      });
    });
  });
  if (tagged.length) {
    parts.push(`<text x="20" y="${y + 6}" font-weight="bold">fault N: the fault a step caught when it was planted or found</text>`);
    tagged.forEach((n, i) => parts.push(`<text x="20" y="${y + 22 + i * 14}">${n}: ${escape(faults[n] ?? '(not in the legend)')}</text>`));
  }
  parts.push('</svg>');
  return parts.join('\n');
}
