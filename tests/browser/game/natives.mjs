// The platform's natives as its published typings list them (npm
// @citizenfx/client for a client script, @citizenfx/server for a server
// script), and the calls of PascalCase functions in a Lua script.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../node_modules/@citizenfx');

// The files of the typings that declare the natives of each side.
export const TYPINGS = {
  client: path.join(modules, 'client/natives_universal.d.ts'),
  server: path.join(modules, 'server/natives_server.d.ts'),
};

// What the Lua scripting runtime itself gives a script: functions written in
// Lua around the natives, not natives, so the typings do not list them.
export const RUNTIME = {
  client: ['Wait', 'CreateThread', 'SetTimeout', 'RegisterNetEvent', 'AddEventHandler', 'TriggerEvent',
    'TriggerServerEvent', 'RegisterNUICallback', 'SendNUIMessage'],
  server: ['Wait', 'CreateThread', 'SetTimeout', 'RegisterNetEvent', 'AddEventHandler', 'TriggerEvent',
    'TriggerClientEvent', 'GetPlayerIdentifiers', 'GetPlayers'],
};

// The parameters of a declaration: how many there are and how many must be given.
function parameters(list) {
  const parts = [];
  let depth = 0;
  let current = '';
  for (const c of list) {
    if ('([{<'.includes(c)) depth++;
    if (')]}>'.includes(c)) depth--;
    if (c === ',' && depth === 0) { parts.push(current); current = ''; } else current += c;
  }
  if (current.trim()) parts.push(current);
  const rest = parts.some((p) => p.trim().startsWith('...'));
  const required = parts.filter((p) => !p.trim().startsWith('...') && !/^\s*[\w$]+\?\s*:/.test(p)).length;
  return { count: rest ? Infinity : parts.length, required };
}

// name -> { count, required } for one side, from `declare function Name(...)`.
export function natives(side) {
  const text = readFileSync(TYPINGS[side], 'utf8');
  const out = new Map();
  for (const m of text.matchAll(/^declare function ([A-Z]\w*)\(([^\n]*)\)\s*:[^\n]*;$/gm)) {
    const p = parameters(m[2]);
    const before = out.get(m[1]);
    // An overload widens what may be given.
    out.set(m[1], before ? { count: Math.max(before.count, p.count), required: Math.min(before.required, p.required) } : p);
  }
  return out;
}

// Every call of a PascalCase function in Lua source: name, line and the
// number of arguments given. Strings and comments are skipped; a call
// with a table or a string literal and no parentheses counts one argument.
export function luaCalls(source) {
  // Blank out comments and strings, keeping the line breaks and the length.
  let code = '';
  for (let i = 0; i < source.length;) {
    const long = /^(--)?\[(=*)\[/.exec(source.slice(i, i + 40));
    if (long) {
      // A long comment or a long string: blanked, a string kept as "".
      const end = source.indexOf(`]${long[2]}]`, i + long[0].length);
      const stop = end < 0 ? source.length : end + long[2].length + 2;
      const blank = source.slice(i, stop).replace(/[^\n]/g, ' ');
      code += long[1] ? blank : `"${blank.slice(2)}"`;
      i = stop;
    } else if (source.startsWith('--', i)) {
      const end = source.indexOf('\n', i);
      const stop = end < 0 ? source.length : end;
      code += ' '.repeat(stop - i);
      i = stop;
    } else if (source[i] === '"' || source[i] === "'") {
      const q = source[i];
      let j = i + 1;
      while (j < source.length && source[j] !== q && source[j] !== '\n') j += source[j] === '\\' ? 2 : 1;
      code += `"${' '.repeat(Math.max(0, j - i - 1))}"`;
      i = j + 1;
    } else {
      code += source[i];
      i++;
    }
  }
  const calls = [];
  const re = /(?<![\w.:])([A-Z]\w*)\s*(\(|\{|")/g;
  for (let m; (m = re.exec(code));) {
    const before = code.slice(Math.max(0, m.index - 9), m.index);
    if (/function\s+$/.test(before)) continue; // a definition, not a call
    const line = code.slice(0, m.index).split('\n').length;
    if (m[2] !== '(') { calls.push({ name: m[1], line, args: 1 }); continue; }
    let depth = 0;
    let blocks = 0; // function bodies and the blocks in them, whose commas are not ours
    let args = 0;
    let any = false;
    for (let i = m.index + m[0].length - 1; i < code.length; i++) {
      const c = code[i];
      const word = /^[A-Za-z_]\w*/.exec(code.slice(i, i + 12));
      if (word && !/[\w.:]/.test(code[i - 1] ?? ' ')) {
        if (['function', 'if', 'do', 'repeat'].includes(word[0])) blocks++;
        if (['end', 'until'].includes(word[0])) blocks--;
        any = true;
        i += word[0].length - 1;
        continue;
      }
      if ('([{'.includes(c)) { depth++; continue; }
      if (')]}'.includes(c)) { depth--; if (depth === 0) break; continue; }
      if (depth === 1 && blocks === 0 && c === ',') args++;
      else if (depth >= 1 && !/\s/.test(c)) any = true;
    }
    calls.push({ name: m[1], line, args: any ? args + 1 : 0 });
  }
  return calls;
}
