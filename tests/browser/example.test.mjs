// The example game resource (examples/qem-voice) without the game: its
// client and server scripts run in lua5.4 against stand-ins for the game
// functions they call (game/world.lua), the client script's UI messages for
// player 1 go to the resource's real page in headless Chromium, the page's
// callbacks go back to the client script, and the page talks to the
// plug-in running in qem-devhost --json, whose host calls are checked.
// Players 2 to 4 have no browser: their pages are stood in for by reporting
// their voice client IDs straight to their client scripts.
//
//   QEM_DEVHOST=.../qem-devhost QEM_PLUGIN=.../qem_voice.so node --test example.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, Devhost, PLUGIN_VERSION, chromiumPath, grantLoopback, serveResource } from './support.mjs';
import { World as GameWorld, lua } from './world.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = 'https://cfx-nui-qem-voice'; // the game serves a resource's UI page from an https origin of its own
const RESOURCE = 'qem-voice';            // callbacks go to https://<resource>/<name>

// The resource as a server owner gets it from tools/example.sh.
const tmp = mkdtempSync(path.join(os.tmpdir(), 'qem-example-'));
const resourceDir = path.join(tmp, RESOURCE);
execFileSync(path.join(here, '../../tools/example.sh'), [resourceDir], { stdio: 'ignore' });

// The stand-ins on the resource: a statement with an error fails, and
// player 1's UI messages go to `page`, in order.
class World extends GameWorld {
  constructor(env = {}, dir = resourceDir) {
    super(dir, { env });
    this.page = null;
  }

  async deliver(statement, mine) {
    const errors = mine.filter((o) => o.error).map((o) => o.error);
    this.errors.push(...errors);
    if (errors.length) throw new Error(`${statement}: ${errors.join('; ')}`);
    const ui = mine.filter((o) => o.player === 1 && o.ui).map((o) => o.ui);
    // The game hands a UI message to the page as a message event.
    if (this.page && ui.length) await this.page.evaluate((list) => { for (const m of list) window.postMessage(m, '*'); }, ui);
  }

  // The clock moves on by one tick of the client script.
  tick() { return this.do('advance(100)'); }

  // The latest UI message of a kind that a player got; for ticks, which
  // carry only what changed, what the page holds after all of them.
  last(player, type) {
    if (type === 'qem-voice:tick') return this.held(player);
    for (let i = this.items.length - 1; i >= 0; i--) {
      const o = this.items[i];
      if (o.player === player && o.ui && o.ui.type === type) return o.ui;
    }
    return null;
  }

}

let browser;
let browserCdp;

before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
  browserCdp = await browser.newBrowserCDPSession();
});

after(async () => {
  if (browser) await browser.close();
  rmSync(tmp, { recursive: true, force: true });
});

// The resource's page as the game shows it: served from the files the
// manifest names, with the page's callbacks going to the client script.
async function gamePage(world, manifest, { plugin = null } = {}) {
  const context = await browser.newContext({ permissions: plugin ? [] : ['local-network-access'] });
  await context.addInitScript((name) => { window.GetParentResourceName = () => name; }, RESOURCE);
  await serveResource(context, ORIGIN, RESOURCE, resourceDir, manifest.files);
  const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' };
  await context.route(`https://${RESOURCE}/**`, async (route) => {
    const request = route.request();
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const name = new URL(request.url()).pathname.slice(1);
    try {
      const produced = await world.do(`ui(1, ${lua(name)}, ${lua(JSON.parse(request.postData() || 'null'))})`);
      const answer = produced.find((o) => o.callback === name);
      return route.fulfill({ headers: cors, contentType: 'application/json', body: JSON.stringify(answer?.reply ?? null) });
    } catch (e) {
      return route.fulfill({ status: 500, headers: cors, body: String(e.message) });
    }
  });
  const page = await context.newPage();
  if (plugin) await page.routeWebSocket('ws://127.0.0.1:17814', plugin);
  else await grantLoopback(browser, browserCdp, context, page, ORIGIN);
  page.on('pageerror', (e) => world.errors.push(`page: ${e.message}`));
  // The game serves only the files the manifest names: the page must need no other.
  page.on('response', (r) => { if (r.status() >= 400) world.errors.push(`page: ${r.status()} for ${r.url()}`); });
  await page.goto(`${ORIGIN}/${RESOURCE}/${manifest.ui_page}`);
  world.page = page;
  return { page, context };
}

// The speaking indicator as the player sees it: voice or not, our own mic
// lit, and who talks (name, whisper or not); waits until it shows `want`.
async function showing(page, want) {
  const read = () => ({
    voice: document.getElementById('qem-mic').textContent,
    mic: document.getElementById('qem-mic').classList.contains('talking'),
    speakers: [...document.querySelectorAll('#qem-speakers li')].map((li) => [li.textContent, li.className]),
  });
  await page.waitForFunction(`JSON.stringify((${read})()) === ${JSON.stringify(JSON.stringify(want))}`)
    .catch(async (e) => { assert.deepEqual(await page.evaluate(read), want); throw e; });
}

// A player's name is text, never markup, on the page.
const NAME3 = '<img src=x onerror="window.injected=1">Zoë "Ace"';

// Players 1 (the browser) to 4 in a street: 2 east of 1, 3 north of 1
// behind a wall, 4 far away. Players 2 to 4 report their voice IDs 5 to 7.
async function street(world) {
  const manifest = (await world.find((o) => o.manifest, 'the manifest')).manifest;
  await world.do('join(1, {at = {100, 200, 30}, heading = 90})');
  await world.do('join(2, {at = {107.5, 200, 30}})');
  await world.do(`join(3, {at = {100, 212, 30}, name = ${lua(NAME3)}})`);
  await world.do('join(4, {at = {600, 200, 30}})');
  await world.do('wall(1, 3, true)');
  for (const [player, id] of [[2, 5], [3, 6], [4, 7]]) await world.do(`ui(${player}, "voiceId", {clientId = ${id}})`);
  return manifest;
}

test('the manifest names the scripts, the page and every file the page loads', async () => {
  const world = new World();
  const { manifest } = await world.find((o) => o.manifest, 'the manifest');
  assert.deepEqual([manifest.game, manifest.client, manifest.server, manifest.ui_page],
    ['gta5', ['shared/events.lua', 'shared/config.lua', 'client/players.lua', 'client/faces.lua', 'client/range.lua',
      'client/radio.lua', 'client/calls.lua', 'client/whisper.lua', 'client/partners.lua', 'client/tick.lua',
      'client/exports.lua', 'client/main.lua'],
    ['shared/events.lua', 'shared/config.lua', 'server/records.lua', 'server/players.lua', 'server/radio.lua',
      'server/calls.lua', 'server/whisper.lua', 'server/admin.lua', 'server/exports.lua', 'server/loop.lua',
      'server/settings.lua'], 'html/index.html']);
  assert.ok(manifest.files.includes(manifest.ui_page));
  assert.ok(manifest.files.includes('config.json'), 'the settings file is sent to the clients');
  assert.deepEqual(world.items.filter((o) => o.error), []);
  await world.close();
});

test('a bad setting stops the resource at start with a message that names it', async () => {
  const cases = [
    [{ qem_voice_ranges_shout: 'loud' }, /setting ranges\.shout must be a number \(got loud\)/],
    [{ qem_voice_tickMs: '5' }, /setting tickMs must be from 20 to 1000 \(got 5\)/],
    [{ qem_voice_tickMs: '100.5' }, /setting tickMs must be a whole number/],
    [{ qem_voice_radio_clicks: 'maybe' }, /setting radio\.clicks must be true or false/],
    [{ qem_voice_indicator_corner: 'middle' }, /setting indicator\.corner must be top-left/],
    [{ qem_voice_ranges_whisper: '20' }, /setting ranges must grow from whisper to normal to shout/],
    [{ qem_voice_commands_radio: 'two words' }, /setting commands\.radio must be one word/],
    [{ qem_voice_radio_volume: '0' }, /setting radio\.volume must be from 1 to 100/],
    [{ qem_voice_reach: '20' }, /setting reach must be at least ranges\.shout \(30\)/],
    [{ qem_voice_radio_channels: '100' }, /setting radio\.channels must be at least 911 for the restricted channel radio\.restricted\.911 \(got 100\)/],
    [{ qem_voice_ranges_megaphone: '20' }, /setting ranges\.megaphone must be at least ranges\.shout \(30\) \(got 20\)/],
    [{ qem_voice_keys_radioTalk: 'CAPSLOCK' }, /setting keys\.radioTalk must be a key name .* \(got CAPSLOCK\)/],
    [{ qem_voice_commands_mute: 'radio' }, /setting commands\.(mute|radio) names the same command as commands\.(radio|mute) \(got radio\)/],
    [{ qem_voice_commands_list: 'VOICE' }, /setting commands\.(list|voice) names the same command as commands\.(voice|list)/],
    [{ qem_voice_letThrough: '12 x' }, /setting letThrough\[2\] must be a voice ID from 1 to 65535 \(got x\)/],
    [{ qem_voice_letThrough: '0' }, /setting letThrough\[1\] must be a voice ID from 1 to 65535/],
    [{ qem_voice_letThrough: '65536' }, /setting letThrough\[1\] must be a voice ID from 1 to 65535/],
  ];
  for (const [convars, pattern] of cases) {
    const world = new World({ QEM_CONVARS: JSON.stringify(convars) });
    await world.do('advance(0)').catch(() => {}); // after the scripts have loaded
    await world.do('join(1, {})').catch(() => {});
    // Once on the server, once on the client; the scripts after it do not run.
    const errors = world.items.filter((o) => o.error).map((o) => o.error);
    assert.ok(errors.length === 2 && errors.every((e) => pattern.test(e)), `${JSON.stringify(convars)}: ${JSON.stringify(errors)}`);
    await world.close();
  }
  // Good values from convars are taken over the file's.
  const world = new World({ QEM_CONVARS: JSON.stringify({ qem_voice_radio_volume: '80', qem_voice_keys_range: 'F5',
    qem_voice_letThrough: '40, 12' }) });
  await world.find((o) => o.manifest, 'the manifest');
  await world.do('join(1, {})');
  const report = await world.do('report()');
  assert.equal(report.find((o) => o.report).report.players['1'].keys.voicerange, 'F5');
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').letThrough, [12, 40], 'the staff voices are let through');
  assert.deepEqual(world.items.filter((o) => o.error), []);
  await world.close();
});

test('the server log names mistyped convars and client settings set with set instead of setr', async () => {
  const logs = async (env, statements = []) => {
    const world = new World(env);
    try {
      await world.find((o) => o.manifest, 'the manifest');
      await world.do('join(1, {})');
      await world.tick();
      for (const s of statements) await world.do(s);
      assert.deepEqual(world.items.filter((o) => o.error), []);
      return world.items.filter((o) => o.log !== undefined).map((o) => o.log);
    } finally {
      await world.close();
    }
  };
  const cases = [
    // [set before start with setr, with set, while running, what the log says]
    [{ qem_voice_range_shout: '40' }, {}, [], [/convar qem_voice_range_shout is no setting .*did you mean qem_voice_ranges_shout/]],
    [{ qem_voice_tickms: '50', qem_voice_radio_volme: '5' }, {}, [],
      [/convar qem_voice_radio_volme is no setting .*qem_voice_radio_volume/, /convar qem_voice_tickms is no setting .*qem_voice_tickMs/]],
    [{}, { qem_voice_ranges_shout: '40' }, [],
      [/the clients read ranges\.shout as 30, the server as 40: .*setr qem_voice_ranges_shout 40, not set/]],
    [{}, { qem_voice_commands_radio: 'funk' }, [],
      [/the clients read commands\.radio as radio, the server as funk: .*setr qem_voice_commands_radio funk, not set/]],
    [{ qem_voice_ranges_shout: '40' }, { qem_voice_limits_burst: '8' }, [], []], // setr for the clients, set for the server's own
    [{}, {}, ['convar("qem_voice_rnage", "3")', 'convar("qem_voice_reach", "60")'],
      [/convar qem_voice_rnage is no setting/, /convar qem_voice_reach changed: it is read when the resource starts/]],
  ];
  for (const [replicated, serverOnly, statements, want] of cases) {
    const got = await logs({ QEM_CONVARS: JSON.stringify(replicated), QEM_SERVER_CONVARS: JSON.stringify(serverOnly) }, statements);
    const label = JSON.stringify([replicated, serverOnly, statements]);
    assert.equal(got.length, want.length, `${label}: ${JSON.stringify(got)}`);
    want.forEach((pattern, i) => assert.match(got[i], pattern, label));
  }
});

test('the server script takes only sound values from a client, and gives a voice ID to one player', async (t) => {
  const world = new World();
  t.after(() => world.close());
  await street(world);
  // What player 1's client script learns, after player 2's client sends an event.
  const known = async (statement) => {
    await world.do(statement);
    await world.tick();
    return world.last(1, 'qem-voice:roster').players.map((p) => `${p.serverId}:${p.voiceId}`).join(' ');
  };
  const cases = [
    ['send(2, "qem-voice:voiceId", 70000)', '2:5 3:6 4:7'],     // not a voice ID
    ['send(2, "qem-voice:voiceId", "8")', '2:8 3:6 4:7'],       // a number in a string is taken
    ['send(2, "qem-voice:voiceId", 1.5)', '2:8 3:6 4:7'],
    ['send(2, "qem-voice:voiceId", {})', '2:8 3:6 4:7'],
    ['send(2, "qem-voice:voiceId", 6)', '2:8 3:6 4:7'],         // player 3 has it: refused
    ['send(2, "qem-voice:voiceId", 0)', '3:6 4:7'],             // no session
    ['send(2, "qem-voice:mode", "scream")', '3:6 4:7'],
    ['send(2, "qem-voice:radio", -1)', '3:6 4:7'],
    ['send(2, "qem-voice:radio", 911)', '3:6 4:7'],             // a channel that needs a permission
  ];
  for (const [statement, want] of cases) assert.equal(await known(statement), want, statement);
  // Both players were told of the refused claim, and the server logged it.
  const told = (id, pattern) => world.items.some((o) => o.player === id && typeof o.chat === 'string' && pattern.test(o.chat));
  assert.ok(told(2, /voice ID 6 is held by/) && told(3, /claims your voice ID 6/));
  assert.ok(world.items.some((o) => o.log !== undefined && /claims voice ID 6/.test(o.log)));
  assert.ok(told(2, /channel 911 is not open to you/));
  // Nothing changed the modes: player 2 still speaks normally and is on no radio.
  await world.do('send(2, "qem-voice:voiceId", 5)');
  await world.tick();
  const tick = world.last(1, 'qem-voice:tick');
  assert.deepEqual([tick.players.find((p) => p.voiceId === 5).range, tick.radio], [15, {}]);
  // A call rings until it is answered; it is ended on both sides by either
  // of them, or when one leaves.
  await world.do('command(1, "call 2")');
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').phone, {});
  assert.ok(told(2, /Player 1 calls you/));
  await world.do('command(2, "answer")');
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').phone, [5]);
  await world.do('send(2, "qem-voice:hangup")');
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').phone, {});
  await world.do('command(1, "call 2")');
  await world.do('command(2, "answer")');
  await world.do('leave(2)');
  assert.ok(told(1, /Player 2 left the game/));
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').phone, {});
  await world.do('join(2, {at = {107.5, 200, 30}})');
  await world.do('ui(2, "voiceId", {clientId = 5})');
  await world.tick();
  assert.deepEqual(world.last(1, 'qem-voice:tick').phone, {}, 'a player who comes back is not still in the call');
  assert.deepEqual(world.errors, []);
});

test('radio permissions are checked again when a job, an ace or a rule changes', async (t) => {
  const world = new World();
  t.after(() => world.close());
  await street(world);
  const channelsOf = async (id) => {
    const mine = await world.do(`call("server", "getPlayer", ${id})`);
    const p = mine.find((o) => o.result !== undefined).result;
    return [p.channels.length ? p.channels : [], p.radio];
  };
  const told = (id, pattern) => world.items.some((o) => o.player === id && typeof o.chat === 'string' && pattern.test(o.chat));
  // [what changes, the player, their channels and talk channel after it]
  const cases = [
    ['call("server", "setJob", 4, "police"); command(4, "radio 911 7")', 4, [[911, 7], 911]],
    ['call("server", "setJob", 4, nil)', 4, [[7], 7]],
    ['permit(3, "qem-voice.radio.911"); command(3, "radio 911")', 3, [[911], 911]],
    // No event tells of an ace taken away: the next periodic check finds it.
    ['revoke(3, "qem-voice.radio.911"); advance(1000)', 3, [[911], 911]],
    ['advance(5000)', 3, [[], 0]],
    ['command(2, "radio 5 6")', 2, [[5, 6], 5]],
    ['call("server", "setChannelRule", 5, {jobs = {"taxi"}})', 2, [[6], 6]],
    ['call("server", "setJob", 2, "taxi"); command(2, "radio 5 6")', 2, [[5, 6], 5]],
    ['call("server", "setChannelRule", 5, nil); call("server", "setJob", 2, nil)', 2, [[5, 6], 5]],
  ];
  for (const [statement, id, want] of cases) {
    for (const part of statement.split('; ')) await world.do(part);
    assert.deepEqual(await channelsOf(id), want, statement);
  }
  assert.ok(told(4, /channel 911 is no longer open to you/) && told(3, /channel 911 is no longer open to you/));
  assert.ok(told(2, /channel 5 is no longer open to you/));
  assert.deepEqual(world.errors, []);
});

test('each client is sent only the radio channels and calls it may hear', async (t) => {
  const world = new World();
  t.after(() => world.close());
  await street(world);
  await world.do('watch(1)');
  await world.tick();
  // What player 1's client knows of another player now.
  const seen = (id) => {
    for (let i = world.items.length - 1; i >= 0; i--) {
      const o = world.items[i];
      if (o.player !== 1 || !o.received) continue;
      if (o.received === 'qem-voice:player' && o.args[0].id === id) return o.args[0];
      if (o.received === 'qem-voice:players') return o.args[0].find((p) => p.id === id);
    }
    return undefined;
  };
  const fields = (p) => ({ channels: p.channels.length ? p.channels : [], radio: p.radio, tx: p.tx, call: p.call,
    ringing: p.ringing, speaker: p.speaker });
  const none = { channels: [], radio: 0, tx: 0, call: 0, ringing: 0, speaker: false };
  // [what happens, whose record, what player 1 may know of it]
  const cases = [
    ['call("server", "setJob", 2, "police"); command(2, "radio 911 7"); command(2, "+radiotalk")', 2, none],
    ['command(1, "radio 7")', 2, { ...none, channels: [7] }],
    ['command(2, "-radiotalk"); command(2, "radiotalk 7"); command(2, "+radiotalk")', 2, { ...none, channels: [7], radio: 7, tx: 7 }],
    ['command(1, "radio 0")', 2, none],
    ['command(3, "call 4")', 3, none],
    ['command(4, "answer")', 4, none],
    ['command(4, "speaker")', 3, { ...none, call: 4 }],
    ['command(4, "hangup")', 3, none],
    ['command(3, "call 1")', 3, { ...none, ringing: 1 }],
  ];
  for (const [statement, id, want] of cases) {
    for (const part of statement.split('; ')) await world.do(part);
    assert.deepEqual(fields(seen(id)), want, statement);
  }
  assert.deepEqual(world.errors, []);
});

test('a game session: the scripts, the page and the plug-in', async (t) => {
  // Watched from the start: every change of their filters is shown.
  const devhost = new Devhost(['--watch', '5,6,7']);
  const world = new World();
  t.after(async () => {
    await world.close();
    await devhost.quit();
  });
  await devhost.event('ready');
  await devhost.call('printMessageToCurrentTab', { text: '[QEM Voice] Verbunden (Client-ID: 42)' });
  const manifest = await street(world);
  const from = devhost.mark();
  const opened = world.mark();
  const { page, context } = await gamePage(world, manifest);
  t.after(() => context.close());
  await devhost.event('game', { connections: 1 }, from);
  await page.waitForFunction(() => document.getElementById('qem-mic') !== null);

  await t.test('the plug-in tells the page its voice ID, and every client places player 1 under it', async () => {
    await world.find((o) => o.player === 1 && o.callback === 'voiceId', 'the page reporting its voice ID', opened);
    await world.tick();
    for (const other of [2, 3]) {
      assert.deepEqual(world.last(other, 'qem-voice:tick').players.find((p) => p.serverId === 1)?.voiceId, 42);
    }
    // No session, no ID: the others stop placing player 1 until it is back.
    let at = world.mark();
    devhost.send('disconnect');
    await world.find((o) => o.player === 1 && o.callback === 'voiceId', 'the page withdrawing its voice ID', at);
    await showing(page, { voice: 'no voice: not connected to a voice server', mic: false, speakers: [] });
    await world.tick();
    assert.equal(world.last(2, 'qem-voice:tick').players.some((p) => p.serverId === 1), false);
    at = world.mark();
    devhost.send('connect');
    await world.find((o) => o.player === 1 && o.callback === 'voiceId', 'the page reporting its voice ID again', at);
    await world.tick();
    assert.equal(world.last(2, 'qem-voice:tick').players.find((p) => p.serverId === 1)?.voiceId, 42);
  });

  await t.test('the speaking indicator from the voice client\'s talk status, through the plug-in', async () => {
    const steps = [
      [['talking 5 on'], { voice: 'mic', mic: false, speakers: [['Player 2', '']] }],
      [['talking 42 on', 'talking 6 whisper'], { voice: 'mic', mic: true, speakers: [['Player 2', ''], [NAME3, 'whisper']] }],
      [['talking 5 off', 'talking 42 off'], { voice: 'mic', mic: false, speakers: [[NAME3, 'whisper']] }],
      [['talking 6 off'], { voice: 'mic', mic: false, speakers: [] }],
    ];
    for (const [commands, want] of steps) {
      devhost.send(...commands);
      await showing(page, want);
    }
  });

  await t.test('every tick: the listener, the players within reach and their volumes', async () => {
    const at = devhost.mark();
    await world.tick();
    const listener = await devhost.call('systemset3DListenerAttributes', {}, at);
    // Heading 90 faces -x; the voice client's axes have y up.
    assert.deepEqual([listener.position, listener.forward.map(Math.round)], [[100, 30, 200], [-1, 0, 0]]);
    await devhost.call('channelset3DAttributes', { client: 5, position: [107.5, 30, 200] }, at);
    await devhost.call('setClientVolumeModifier', { client: 5, value: -10 }, at);
    await devhost.call('channelset3DAttributes', { client: 6, position: [100, 30, 212] }, at);
    const tick = world.last(1, 'qem-voice:tick');
    assert.deepEqual(tick.players.map((p) => [p.voiceId, p.distance, p.behindWall]), [[5, 7.5, false], [6, 12, true]]);
    // Behind the wall at 12 m since the first update: muffled down to the
    // floor, where the page's gate makes the voice silent (zeros through the
    // playback hook).
    await devhost.event('filter', { client: 6, level: 'silent' }, from);
    // The camera looks 30 degrees up: the facing follows, in the voice client's axes.
    await world.do('camera(1, 30, 90)');
    const up = devhost.mark();
    await world.tick();
    const raised = await devhost.call('systemset3DListenerAttributes', {}, up);
    assert.deepEqual(raised.forward.map((v) => Math.round(v * 1000) / 1000), [-0.866, 0.5, 0]);
    await world.do('camera(1, 0, 90)');
  });

  await t.test('a speaker\'s own range: shouting carries farther, whispering less far', async () => {
    for (const [mode, value] of [['shout', -2.5], ['whisper', -40], ['normal', -10]]) {
      await world.do(`command(2, "voice ${mode}")`);
      const at = devhost.mark();
      await world.tick();
      await devhost.call('setClientVolumeModifier', { client: 5, value }, at);
    }
  });

  await t.test('radio and phone partners: full volume at the listener, the radio filter for the radio', async () => {
    await world.do('command(1, "radio 3")');
    await world.do('command(4, "radio 3")');
    // Heard on the radio only while the push-to-talk key is held.
    await world.do('command(4, "+radiotalk")');
    let at = devhost.mark();
    await world.tick();
    await devhost.call('channelset3DAttributes', { client: 7, position: [100, 30, 200] }, at);
    await devhost.call('setClientVolumeModifier', { client: 7, value: 0 }, at);
    await devhost.event('filter', { client: 7, level: 'radio' }, at);

    // A call with player 3, who stands behind the wall: heard as if beside us, no filter.
    await world.do('command(1, "call 3")');
    await world.do('command(3, "answer")');
    at = devhost.mark();
    await world.tick();
    await devhost.call('channelset3DAttributes', { client: 6, position: [100, 30, 200] }, at);
    await devhost.call('setClientVolumeModifier', { client: 6, value: 0 }, at);
    await devhost.event('filter', { client: 6, level: 'none' }, at);

    // Off the radio and off the phone: player 4 is out of reach again, player 3 behind the wall.
    await world.do('command(1, "radio 0")');
    await world.do('command(1, "hangup")');
    at = devhost.mark();
    await world.tick();
    await devhost.call('setClientVolumeModifier', { client: 7, value: -40 }, at);
    // At the floor: silent through the gate (the radio filter is off too).
    await devhost.event('filter', { client: 7, level: 'silent' }, at);
    await devhost.call('channelset3DAttributes', { client: 6, position: [100, 30, 212] }, at);
    // Out of the call, behind the wall again: at the floor, so silent.
    await devhost.event('filter', { client: 6, level: 'silent' }, at);
  });

  await t.test('in a vehicle with a player behind a wall: the vehicle sound', async () => {
    await world.do('vehicle(1, true)');
    await world.do('vehicle(2, true)');
    await world.do('wall(1, 2, true)');
    const at = devhost.mark();
    await world.tick();
    await devhost.event('filter', { client: 5, level: 'vehicle' }, at);
    await world.do('vehicle(1, false)');
    await world.do('vehicle(2, false)');
    await world.do('wall(1, 2, false)');
    const back = devhost.mark();
    await world.tick();
    await devhost.event('filter', { client: 5, level: 'none' }, back);
  });

  await t.test('whispering to chosen players, by their server IDs', async () => {
    let at = devhost.mark();
    await world.do('command(1, "whisperto 2 3")');
    await world.tick();
    await devhost.call('requestClientSetWhisperList', { client: 42, clients: [5, 6] }, at);
    at = devhost.mark();
    await world.do('command(1, "whisperto 3")');
    await world.tick();
    await devhost.call('requestClientSetWhisperList', { clients: [6] }, at);
    at = devhost.mark();
    await world.do('command(1, "whisperto")');
    await world.tick();
    await devhost.call('requestClientSetWhisperList', { clients: null }, at);
  });

  // Player 3 (voice 6) behind the wall is held at the floor: silent through
  // the gate, until they whisper to us (the server tells our client, the page
  // lets them through); no longer when they stop.
  await t.test('a player whispering to us is heard wherever they stand', async () => {
    const heard = async (voice) => {
      const at = devhost.mark();
      await world.tick(); // the page sends the set before the position update
      await devhost.call('setClientVolumeModifier', { client: 6, value: -40 }, at);
      const mark = devhost.mark();
      devhost.send('talk 6');
      assert.equal((await devhost.event('talk', { client: 6 }, mark)).level, voice);
    };
    await heard('silent');
    await world.do('command(3, "whisperto 1")');
    await world.tick();
    assert.deepEqual(world.last(1, 'qem-voice:tick').letThrough, [6]);
    await heard('muffled');
    await world.do('command(3, "whisperto")');
    await world.tick();
    assert.deepEqual(Object.values(world.last(1, 'qem-voice:tick').letThrough), []); // an empty Lua table: {}
    await heard('silent');
  });

  await t.test('a player who leaves is no longer placed', async () => {
    await world.do('leave(2)');
    await world.tick();
    const tick = world.last(1, 'qem-voice:tick');
    assert.deepEqual(tick.players.map((p) => p.voiceId), [6]);
    assert.deepEqual(world.last(1, 'qem-voice:roster').players.map((p) => p.serverId), [1, 3, 4]);
  });

  assert.deepEqual(world.errors, []);
});

// The plug-in's side of the two-way channel stood in for in the page (the
// messages as the plug-in sends them), to show what the page does with them.
test('the own voice ID reaches every client; the speaking indicator follows the talking events', async (t) => {
  const world = new World();
  t.after(() => world.close());
  const manifest = await street(world);
  let plugin = null;
  const hello = new Promise((resolve) => {
    plugin = (ws) => ws.onMessage((text) => {
      if (JSON.parse(text).type === 'hello') resolve(ws);
    });
  });
  const { page, context } = await gamePage(world, manifest, { plugin });
  t.after(() => context.close());
  const ws = await hello;
  // Connected, no state yet.
  await showing(page, { voice: 'no voice: waiting for the voice plug-in', mic: false, speakers: [] });
  const state = (session, clientId) => JSON.stringify({ type: 'state', plugin: 'QEM Voice', version: PLUGIN_VERSION,
    protocol: 1, session, clientId });
  const talking = (clientId, on, whisper = false) => JSON.stringify({ type: 'talking', clientId, talking: on, whisper });

  const told = world.mark();
  ws.send(state(true, 42));
  await world.find((o) => o.player === 1 && o.callback === 'voiceId', 'the page reporting its voice ID', told);
  await world.tick();
  // Player 2's client script now places player 1 under voice ID 42.
  assert.deepEqual(world.last(2, 'qem-voice:tick').players.map((p) => [p.serverId, p.voiceId]), [[1, 42], [3, 6]]);
  assert.deepEqual(world.last(1, 'qem-voice:roster').players.map((p) => p.voiceId), [42, 5, 6, 7]);

  const steps = [
    [[talking(5, true)], { voice: 'mic', mic: false, speakers: [['Player 2', '']] }],
    [[talking(42, true), talking(6, true, true)],
      { voice: 'mic', mic: true, speakers: [['Player 2', ''], [NAME3, 'whisper']] }],
    [[talking(5, false), talking(42, false)], { voice: 'mic', mic: false, speakers: [[NAME3, 'whisper']] }],
    // The session ends: nobody talks, the indicator goes, the ID is withdrawn.
    [[state(false, 0)], { voice: 'no voice: not connected to a voice server', mic: false, speakers: [] }],
  ];
  const withdrawn = world.mark();
  for (const [messages, want] of steps) {
    for (const m of messages) ws.send(m);
    await showing(page, want);
  }
  await world.find((o) => o.player === 1 && o.callback === 'voiceId', 'the page withdrawing its voice ID', withdrawn);
  await world.tick();
  assert.deepEqual(world.last(2, 'qem-voice:tick').players.map((p) => p.serverId), [3]);
  assert.deepEqual(world.errors, []);
});
