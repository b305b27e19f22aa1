// Every native the example resource's Lua calls, against the platform's
// published typings: it exists on the side the script runs on and takes at
// least the arguments given; and the game stand-ins refuse a native the
// typings do not list for a script's side.
//
//   node --test natives.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RUNTIME, luaCalls, natives } from './game/natives.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const resource = path.join(here, '../../examples/qem-voice');
const NATIVES = { client: natives('client'), server: natives('server') };

// The scripts of each side, as the manifest names them (read by the stand-ins).
function scripts() {
  const run = spawnSync(process.env.QEM_LUA || 'lua5.4', [path.join(here, 'game/world.lua'), resource], { input: '', encoding: 'utf8' });
  const { manifest } = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((o) => o.manifest);
  return { client: manifest.client, server: manifest.server };
}

test('the calls are read from Lua as written: strings, comments, tables and function bodies are not calls or arguments', () => {
  const cases = [
    ['Foo(1, "a, b", {2, 3})', [['Foo', 3]]],
    ['Foo() -- Bar(1, 2)', [['Foo', 0]]],
    ["local s = 'Bar(1)' Foo{ a = 1, b = 2 }", [['Foo', 1]]],
    ['Foo("x", function(a, b) local c, d = Bar(a), 2 end)', [['Foo', 2], ['Bar', 1]]],
    ['local function Foo(a, b) end x.Bar(1) y:Baz(2) --[[ Qux(1) ]] Quux [[text]]', [['Quux', 1]]],
    ['Foo(Bar(1, 2), 3)', [['Foo', 2], ['Bar', 2]]],
  ];
  for (const [source, want] of cases) {
    assert.deepEqual(luaCalls(source).map((c) => [c.name, c.args]), want, source);
  }
});

test('every native the scripts call exists on their side and takes the arguments given', () => {
  const side = scripts();
  assert.ok(side.client.length > 1 && side.server.length > 1, JSON.stringify(side));
  const problems = [];
  let seen = 0;
  for (const [s, files] of Object.entries(side)) {
    for (const file of files) {
      for (const call of luaCalls(readFileSync(path.join(resource, file), 'utf8'))) {
        if (RUNTIME[s].includes(call.name)) continue;
        seen++;
        const native = NATIVES[s].get(call.name);
        if (!native) problems.push(`${file}:${call.line}: ${call.name} is not a native of the ${s} side`);
        else if (call.args > native.count) problems.push(`${file}:${call.line}: ${call.name} takes ${native.count} arguments, given ${call.args}`);
      }
    }
  }
  assert.ok(seen > 0);
  assert.deepEqual(problems, []);
});

test('the stand-ins refuse a native the typings do not list for the script\'s side, and extra arguments', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qem-natives-'));
  try {
    const cases = [
      // [side, the call, what the stand-ins say or null for taken]
      ['client', 'PlayerPedId()', null],
      ['client', 'GetPlayerRoutingBucket(1)', /GetPlayerRoutingBucket is not a native of the client side/],
      ['client', 'IsPlayerAceAllowed(1, "x")', /IsPlayerAceAllowed is not a native of the client side/],
      ['client', 'PlayFacialAnim(1, "a", "b", "c")', /PlayFacialAnim takes 3 arguments, given 4/],
      ['server', 'GetPlayerName(1)', null],
      ['server', 'NetworkSetVoiceActive(false)', /NetworkSetVoiceActive is not a native of the server side/],
      ['server', 'GetInteriorFromEntity(1)', /GetInteriorFromEntity is not a native of the server side/],
    ];
    for (const [s, call, want] of cases) {
      const res = path.join(dir, `${s}-${cases.findIndex((c) => c[1] === call)}`);
      mkdirSync(res);
      writeFileSync(path.join(res, 'fxmanifest.lua'), `fx_version 'cerulean'\ngame 'gta5'\n${s}_script 'script.lua'\n`);
      writeFileSync(path.join(res, 'script.lua'), `${call}\n`);
      const run = spawnSync(process.env.QEM_LUA || 'lua5.4', [path.join(here, 'game/world.lua'), res],
        { input: 'join(1, {})\n', encoding: 'utf8' });
      const errors = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((o) => o.error).map((o) => o.error);
      if (want === null) assert.deepEqual(errors, [], `${s}: ${call}`);
      else assert.ok(errors.length === 1 && want.test(errors[0]), `${s}: ${call}: ${JSON.stringify(errors)}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
