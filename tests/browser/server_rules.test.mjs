// The example resource as a real server runs it, without a browser or the
// plug-in: its scripts in lua5.4 against the game stand-ins (game/world.lua).
// Mutes, ranges and radio volumes that outlast reconnects and restarts;
// commands and keys the settings turn off; a restricted megaphone; what the
// exports return; the platform's voice chat; faces on a ped that respawns.
//
//   node --test server_rules.test.mjs
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { World as GameWorld } from './world.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tmp = mkdtempSync(path.join(os.tmpdir(), 'qem-rules-'));
after(() => rmSync(tmp, { recursive: true, force: true }));

// The resource as tools/example.sh makes it, with config.json changed by `edit`.
let made = 0;
function resource(edit = null) {
  const dir = path.join(tmp, `qem-voice-${made++}`);
  execFileSync(path.join(here, '../../tools/example.sh'), [dir], { stdio: 'ignore' });
  if (edit) {
    const file = path.join(dir, 'config.json');
    const config = JSON.parse(readFileSync(file, 'utf8'));
    edit(config);
    writeFileSync(file, JSON.stringify(config));
  }
  return dir;
}

// The stand-ins with one statement at a time; `do` gives what it produced
// and fails on a script's error.
class World extends GameWorld {
  constructor(dir, env = {}) {
    super(dir, { env });
  }

  async deliver(statement, mine) {
    const errors = mine.filter((o) => o.error).map((o) => o.error);
    if (errors.length) throw new Error(`${statement}: ${errors.join('; ')}`);
  }

  // An export's result (and the detail some give).
  async call(statement) {
    const out = (await this.do(`call(${statement})`)).find((o) => 'result' in o);
    return [out.result, out.detail ?? null];
  }

  async report() { return (await this.do('report()')).find((o) => o.report).report; }

  // The server's record of a player as the clients get it.
  async record(id) { return (await this.call(`'server', 'getPlayer', ${id}`))[0]; }
}

async function started(dir, env) {
  const world = new World(dir, env);
  await world.find((o) => o.manifest, 'the manifest');
  return world;
}

const chat = (produced, id) => produced.filter((o) => o.player === id && typeof o.chat === 'string').map((o) => o.chat);
const sounds = (produced, id) => produced.filter((o) => o.player === id && o.ui?.type === 'qem-voice:tone').map((o) => o.ui.sound);

test('a mute, the speaking range and the radio volume stay with the player over reconnects and restarts', async (t) => {
  const world = await started(resource());
  t.after(() => world.close());
  await world.do('join(1, {license = "license:aaa"})');
  await world.do('join(2, {license = "license:bbb"})');
  await world.do('join(3, {license = "license:ccc"})');
  await world.do('advance(100)'); // their client scripts have said hello
  await world.do('serverCommand(0, "voicemute 2")');
  await world.do('command(3, "voice shout")');
  await world.do('command(3, "radiovolume 40")');
  await world.do('advance(100)');
  // Player 2 comes back under another server ID, player 3 too; then the resource restarts.
  const back = [
    ['leave(2)', 'join(12, {license = "license:bbb"})', 12, 13],
    ['leave(3)', 'join(13, {license = "license:ccc"})', 12, 13],
    ['restart()', 'advance(100)', 12, 13],
  ];
  for (const [gone, again, muted, shouter] of back) {
    await world.do(gone);
    await world.do(again);
    await world.do('advance(100)');
    assert.deepEqual((await world.call(`'server', 'isMuted', ${muted}`))[0], true, `${gone}: the mute holds`);
    assert.equal((await world.record(1)).muted, false);
    if (gone !== 'leave(2)') {
      assert.equal((await world.record(shouter)).mode, 'shout', `${gone}: the range holds`);
      await world.do('advance(100)');
      assert.equal(world.held(shouter).radioVolume, 20 * Math.log10(0.4), `${gone}: the radio volume holds`);
    }
  }
  // Lifted by identifier while the player is away, and by the export.
  await world.do('leave(12)');
  const lifted = await world.do('serverCommand(0, "voiceunmute license:bbb")');
  assert.ok(lifted.some((o) => /license:bbb unmuted by the console/.test(o.log ?? '')), JSON.stringify(lifted));
  await world.do('join(22, {license = "license:bbb"})');
  await world.do('advance(100)');
  assert.equal((await world.record(22)).muted, false);
  assert.equal((await world.call(`'server', 'isMuted', 22`))[0], false);
  await world.do('serverCommand(0, "voicemute 22")');
  assert.equal((await world.call(`'server', 'isMuted', 'license:bbb'`))[0], true);
  assert.equal((await world.call(`'server', 'unmute', '22'`))[0], true);
  await world.do('leave(22)');
  await world.do('join(23, {license = "license:bbb"})');
  await world.do('advance(100)');
  assert.equal((await world.record(23)).muted, false);
  assert.equal((await world.call(`'server', 'isMuted', 23`))[0], false, 'lifted for good');
  // A player's own identifier is theirs: nobody else is muted by it.
  assert.equal((await world.call(`'server', 'unmute', 'license:nobody'`))[0], false);
});

test('commands and keys turned off in the settings: not there, their events refused, the exports still drive them', async (t) => {
  const off = {
    qem_voice_commands_radio: 'false', qem_voice_commands_call: 'false', qem_voice_commands_voice: 'false', qem_voice_commands_range: 'false',
    qem_voice_keys_megaphone: 'false', qem_voice_keys_radioTalk: 'false', qem_voice_commands_mute: 'false',
  };
  const world = await started(resource(), { QEM_CONVARS: JSON.stringify(off) });
  t.after(() => world.close());
  await world.do('join(1, {})');
  await world.do('join(2, {})');
  await world.do('ui(1, "voiceId", {clientId = 5})');
  await world.do('ui(2, "voiceId", {clientId = 6})');
  await world.do('advance(100)');
  const keys = (await world.report()).players['1'].keys;
  assert.deepEqual(keys, {}, 'no key is mapped');
  for (const line of ['radio 3', 'call 2', 'voice shout', 'voicerange', '+megaphone', '+radiotalk']) {
    await assert.rejects(world.do(`command(1, ${JSON.stringify(line)})`), /no command/, line);
  }
  await assert.rejects(world.do('serverCommand(0, "voicemute 2")'), /no server command/);
  // A client that sends the events anyway changes nothing.
  for (const send of ['"qem-voice:radio", {3}', '"qem-voice:call", 2', '"qem-voice:mode", "shout"', '"qem-voice:megaphone", true']) {
    await world.do(`send(1, ${send})`);
  }
  let me = await world.record(1);
  assert.deepEqual([me.channels, me.call, me.ringing, me.mode, me.megaphone], [{}, 0, 0, 'normal', false]);
  // What stays on works (hanging up), and the exports.
  await world.do('command(1, "hangup")');
  assert.deepEqual(await world.call(`'server', 'setRange', 1, 'shout'`), [true, null]);
  assert.deepEqual(await world.call(`'server', 'setRadioChannels', 1, {3}, 3`), [true, null]);
  await world.do('send(1, "qem-voice:transmit", true)');
  assert.equal((await world.record(1)).tx, 0, 'push-to-talk is off');
  assert.deepEqual(await world.call(`'server', 'setTransmitting', '1', true`), [true, null]);
  assert.deepEqual(await world.call(`'server', 'setMegaphone', 1, true`), [true, null]);
  assert.deepEqual(await world.call(`'server', 'mute', 2`), [true, null]);
  me = await world.record(1);
  assert.deepEqual([me.mode, me.channels, me.tx, me.megaphone], ['shout', [3], 3, true]);
});

test('a restricted megaphone: only with its ace, its job or in a vehicle of its models', async (t) => {
  const dir = resource((c) => { c.megaphone = { aces: ['qem-voice.megaphone'], jobs: ['police'], vehicles: ['police', 'police2'] }; });
  const world = await started(dir);
  t.after(() => world.close());
  const cases = [
    // [the player's setup, may use it]
    [[], false],
    [['permit(ID, "qem-voice.megaphone")'], true],
    [['call("server", "setJob", ID, "police")'], true],
    [['call("server", "setJob", ID, "taxi")'], false],
    [['vehicle(ID, true, "police2")'], true],
    [['vehicle(ID, true, "taxi")'], false],
  ];
  let id = 1;
  for (const [setup, may] of cases) {
    await world.do(`join(${id}, {})`);
    await world.do('advance(100)');
    for (const s of setup) await world.do(s.replace('ID', String(id)));
    await world.do(`command(${id}, "+megaphone")`);
    assert.equal((await world.record(id)).megaphone, may, JSON.stringify(setup));
    await world.do(`command(${id}, "-megaphone")`);
    id++;
  }
  // Out of the police car: the megaphone ends with the next check.
  await world.do('join(20, {})');
  await world.do('advance(100)');
  await world.do('vehicle(20, true, "police")');
  await world.do('command(20, "+megaphone")');
  assert.equal((await world.record(20)).megaphone, true);
  await world.do('vehicle(20, false)');
  await world.do('advance(1100)');
  assert.equal((await world.record(20)).megaphone, false);
});

test('the exports say what happened, take server IDs as strings, and call without chat lines or tones', async (t) => {
  const world = await started(resource());
  t.after(() => world.close());
  for (const id of [1, 2, 3, 5]) await world.do(`join(${id}, {})`);
  for (const [id, voice] of [[1, 11], [2, 12], [3, 13], [5, 15]]) await world.do(`ui(${id}, "voiceId", {clientId = ${voice}})`);
  await world.do('advance(100)');
  const cases = [
    // [the export call, what it returns]
    [`'server', 'setRadioChannels', 2, {3, 911}, 911`, [false, { channels: [3], talk: 3, refused: [911] }]],
    [`'server', 'setRadioChannels', '2', {3, 4}, 4`, [true, null]],
    [`'server', 'setRadioChannel', 2, 911`, [false, null]],
    [`'server', 'setRadioChannel', '5', 3`, [true, null]],
    [`'server', 'setTransmitting', '5', true`, [true, null]],
    [`'server', 'getTransmitting', 3`, [[5], null]],
    [`'server', 'getTransmitting', '3'`, [[5], null]],
    [`'server', 'getTransmitting', 'x'`, [{}, null]],
    [`'server', 'setRange', '2', 'shout'`, [true, null]],
    [`'server', 'setIncapacitated', '3', false`, [true, null]],
    [`'server', 'startCall', '1', '2', false`, [true, null]],
    [`'server', 'startCall', 1, 9, false`, [false, 'no such player']],
  ];
  for (const [call, want] of cases) assert.deepEqual(await world.call(call), want, call);
  // 2 is in a call: a phone resource's call to 2 is busy, told as it asks.
  const quiet = await world.do(`call('server', 'startCall', 3, 2, true, {chat = false, sounds = false})`);
  assert.deepEqual([quiet.find((o) => 'result' in o).result, chat(quiet, 3), chat(quiet, 2), sounds(quiet, 3)], [false, [], [], []]);
  await world.do('advance(100)');
  const loud = await world.do(`call('server', 'startCall', 3, 2, true)`);
  assert.deepEqual([chat(loud, 3).length, chat(loud, 2).length], [1, 1]);
  const ended = await world.do(`call('server', 'endCall', '1', {chat = false, sounds = false})`);
  assert.deepEqual([chat(ended, 2), sounds(ended, 2)], [[], []]);
  assert.equal((await world.record(2)).call, 0);
});

test('the platform\'s voice chat is off while the resource runs; a talking face is loaded first and comes back on a new ped', async (t) => {
  const world = await started(resource());
  t.after(() => world.close());
  await world.do('join(1, {})');
  await world.do('join(2, {})');
  await world.do('ui(1, "voiceId", {clientId = 11})');
  await world.do('ui(2, "voiceId", {clientId = 12})');
  await world.do('advance(100)');
  assert.equal((await world.report()).players['1'].platformVoice, false);
  // 2 talks at 1's voice client: 1's game shows 2's talking face once its dictionary is in.
  await world.do('ui(1, "talking", {clientId = 12, talking = true})');
  await world.do('advance(100)');
  const faces = async () => (await world.report()).players['1'].faces['2'];
  assert.equal(await faces(), 'mic_chatter');
  // 2 respawns while talking: the new ped gets the face at the next tick.
  await world.do('respawn(2)');
  assert.equal(await faces(), undefined);
  await world.do('advance(200)');
  assert.equal(await faces(), 'mic_chatter');
  await world.do('ui(1, "talking", {clientId = 12, talking = false})');
  await world.do('advance(100)');
  assert.equal(await faces(), 'mood_normal_1');
  // A restart leaves it off.
  await world.do('restart()');
  await world.do('advance(100)');
  assert.equal((await world.report()).players['1'].platformVoice, false);
});

// Each call event does one thing: a call to 0 is no hang-up, and hanging up,
// answering and declining are their own events. [what happens, player 1's
// call and ringing, player 2's call, a chat line player 1 gets]
test('hanging up, answering and declining are events of their own', async (t) => {
  const world = await started(resource());
  t.after(() => world.close());
  await world.do('join(1, {})');
  await world.do('join(2, {})');
  await world.do('advance(100)');
  const cases = [
    ['send(1, "qem-voice:call", 2)', [0, 2], 0, /Calling/],
    ['send(2, "qem-voice:decline")', [0, 0], 0, /declined/],
    ['send(1, "qem-voice:call", 2)', [0, 2], 0, /Calling/],
    ['send(2, "qem-voice:answer")', [2, 0], 1, /answered/],
    ['send(1, "qem-voice:call", 0)', [2, 0], 1, null],
    ['send(2, "qem-voice:answer", false)', [2, 0], 1, null],
    ['send(2, "qem-voice:hangup")', [0, 0], 0, /hung up/],
    ['send(2, "qem-voice:decline")', [0, 0], 0, null],
  ];
  for (const [statement, [call, ringing], other, line] of cases) {
    const produced = await world.do(statement);
    const one = await world.record(1);
    assert.deepEqual([one.call, one.ringing, (await world.record(2)).call], [call, ringing, other], statement);
    const lines = chat(produced, 1);
    if (line) assert.ok(lines.some((l) => line.test(l)), `${statement}: ${lines}`);
    else assert.deepEqual(lines, [], statement);
  }
});

// The resource's scripts and its page talk by the names of one list
// (shared/events.lua): no script writes an event's name itself, every name
// but the page's callbacks has the prefix, no name means two things, and the
// page's names are the list's.
test('every event, page message and callback is named once, in the shared list', () => {
  const dir = resource();
  const listed = JSON.parse(execFileSync(process.env.QEM_LUA || 'lua5.4', ['-e',
    `dofile(${JSON.stringify(path.join(dir, 'shared/events.lua'))})
     local out = {}
     for k, v in pairs(QEM_EVENTS) do out[#out + 1] = string.format('%q:%q', k, v) end
     print('{' .. table.concat(out, ',') .. '}')`], { encoding: 'utf8' }));
  const callbacks = Object.entries(listed).filter(([k]) => k.endsWith('Callback'));
  for (const [key, name] of Object.entries(listed)) {
    if (key.endsWith('Callback')) assert.match(name, /^[a-zA-Z]+$/, key);
    else assert.match(name, /^qem-voice:[a-zA-Z]+$/, key);
  }
  const values = Object.values(listed);
  assert.equal(new Set(values).size, values.length, 'one name, one meaning');
  const manifest = readFileSync(path.join(dir, 'fxmanifest.lua'), 'utf8');
  const scripts = [...manifest.matchAll(/'((?:shared|client|server)\/[a-z]+\.lua)'/g)].map((m) => m[1]);
  assert.ok(scripts.length > 10, 'the manifest lists the scripts');
  for (const file of scripts.filter((f) => f !== 'shared/events.lua')) {
    const text = readFileSync(path.join(dir, file), 'utf8').replace(/--.*$/gm, '');
    assert.deepEqual(text.match(/['"]qem-voice:[a-zA-Z]+['"]/g), null, `${file} writes an event's name itself`);
    const calls = text.matchAll(/\b(RegisterNetEvent|TriggerServerEvent|TriggerClientEvent|TriggerEvent|RegisterNUICallback|AddEventHandler)\(([^,)]*)/g);
    for (const [, fn, first] of calls) {
      assert.match(first.trim(), /^((QEM_)?EVENTS\.[a-zA-Z]+|'playerDropped'|'onResourceStop'|'chat:addMessage')$/, `${file}: ${fn}(${first}`);
    }
  }
  const page = readFileSync(path.join(dir, 'html/voice.js'), 'utf8');
  const object = (name) => Function(`return ${page.match(new RegExp(`export const ${name} = (\\{[^}]*\\});`))[1]}`)();
  const messages = Object.fromEntries(Object.entries(listed).filter(([k]) => k.endsWith('Message'))
    .map(([k, v]) => [k.slice(0, -'Message'.length), v]));
  assert.deepEqual(object('MESSAGES'), messages);
  assert.deepEqual(object('CALLBACKS'), Object.fromEntries(callbacks.map(([k, v]) => [k.slice(0, -'Callback'.length), v])));
});
