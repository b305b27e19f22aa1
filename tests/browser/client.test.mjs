// The game client module in a real browser: headless Chromium (the system's)
// loads a game UI page over https that uses client/qem-voice-client.js
// against the plug-in running in qem-devhost --json, and the host calls that
// the plug-in makes are checked.
//
//   QEM_DEVHOST=.../qem-devhost QEM_PLUGIN=.../qem_voice.so node --test client.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, Devhost, PLUGIN_VERSION, chromiumPath, matches } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const moduleSource = readFileSync(path.join(here, '../../client/qem-voice-client.js'), 'utf8');
const ORIGIN = 'https://cfx-nui-qem-voice'; // the origin the game serves the resource's page from
let devhost;
let browser;
let browserCdp;

// A context whose https page may reach the loopback address: a current
// Chromium asks for local network access first (since Chromium 142 the
// loopback-network permission for 127.0.0.1), and a headless one cannot ask.
// access: 'full' (both), 'local' (local-network-access alone), 'none'.
async function gamePage({ access = 'full' } = {}) {
  const origin = ORIGIN;
  const context = await browser.newContext(access !== 'none'
    ? { permissions: ['local-network-access'] } : {});
  await context.route(`${origin}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/ui/qem-voice-client.js') {
      return route.fulfill({ contentType: 'text/javascript', body: moduleSource });
    }
    if (url.pathname === '/ui/index.html') {
      return route.fulfill({
        contentType: 'text/html',
        body: `<!doctype html><title>game UI</title><script type="module">
          import * as qem from './qem-voice-client.js';
          // Every message as it goes on the wire.
          window.wire = [];
          const send = WebSocket.prototype.send;
          WebSocket.prototype.send = function (data) { window.wire.push(data); return send.call(this, data); };
          window.states = [];
          window.voiceStates = []; // what onState and onTalking reported
          window.talks = [];
          window.qem = qem;
          window.voice = new qem.QemVoiceClient({ minDelay: 100, maxDelay: 400, connectTimeout: 1000,
            onStatus: (s) => window.states.push(s.status),
            onState: (s) => window.voiceStates.push([s.known, s.session, s.clientId]),
            onTalking: (t) => window.talks.push([t.clientId, t.talking, t.whisper, t.own]) });
          window.ready = true;
        </script>`,
      });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  const page = await context.newPage();
  if (access === 'full') {
    // Playwright does not name the newer permissions yet: grant them over
    // the DevTools protocol, each where the browser knows it.
    const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
    for (const name of ['local-network', 'loopback-network']) {
      await browserCdp.send('Browser.setPermission', {
        permission: { name }, setting: 'granted', origin, browserContextId: targetInfo.browserContextId,
      }).catch(() => {});
    }
  }
  await page.goto(`${origin}/ui/index.html`);
  await page.waitForFunction(() => window.ready === true);
  return { page, context };
}

const position = (x, players) => ({
  position: { x, y: 200, z: 30 }, direction: { x: 0, y: 1, z: 0 }, voiceRange: 15, nearbyPlayers: players,
});
const five = { tsClientId: 5, x: 107.5, y: 200, z: 30, muffled: false };
const six = { tsClientId: 6, x: 100, y: 212, z: 30, distance: 12, muffled: true };

// Ends the page's connection to the plug-in by `end` and waits until the
// devhost has seen it go, so that the next test's connection is its own.
async function disconnected(end) {
  const at = devhost.mark();
  await end();
  await devhost.event('game', { connections: 0 }, at);
}

before(async () => {
  devhost = new Devhost();
  await devhost.event('ready');
  await devhost.call('printMessageToCurrentTab', { text: '[QEM Voice] Verbunden (Client-ID: 42)' });
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: CHROMIUM_ARGS,
  });
  browserCdp = await browser.newBrowserCDPSession();
});

after(async () => {
  if (browser) await browser.close();
  if (devhost) await devhost.quit();
});

test('the messages are the compact JSON the plug-in reads', async () => {
  const { page, context } = await gamePage();
  const got = await page.evaluate(() => ({
    position: qem.positionUpdateMessage({ position: { x: 100, y: 200, z: 30.5 }, direction: { x: 0, y: 1, z: 0 },
      isInVehicle: true, voiceRange: 15, nearbyPlayers: [{ tsClientId: 5, x: 103, y: 204, z: 30.5, muffled: true,
        isInVehicle: true }] }),
    whisper: qem.whisperUpdateMessage({ add: [12, 40], remove: [7] }),
    radio: qem.audioFilterMessage(12, 'radio'),
    cleared: qem.audioFilterMessage(12, null),
    errors: [() => qem.audioFilterMessage(12, 'vehicle'), () => qem.whisperUpdateMessage({ add: [65537] }),
      () => qem.positionUpdateMessage({ position: { x: NaN, y: 0, z: 0 } })]
      .map((f) => { try { f(); return null; } catch (e) { return e.name; } }),
  }));
  assert.equal(got.position, '{"type":"positionUpdate","player":{"position":{"x":100,"y":200,"z":30.5},'
    + '"direction":{"x":0,"y":1,"z":0},"isInVehicle":true},"voiceRange":15,"nearbyPlayers":[{"tsClientId":5,'
    + '"x":103,"y":204,"z":30.5,"distance":5,"muffled":true,"isInVehicle":true}]}');
  assert.equal(got.whisper, '{"type":"whisperUpdate","add":[12,40],"remove":[7]}');
  assert.equal(got.radio, '{"type":"audioFilter","clientId":12,"filter":"radio"}');
  assert.equal(got.cleared, '{"type":"audioFilter","clientId":12,"filter":"none"}');
  assert.deepEqual(got.errors, ['RangeError', 'RangeError', 'TypeError']);
  await context.close();
});

test('a game session through the plug-in', async () => {
  const { page, context } = await gamePage();
  const from = devhost.mark();
  await page.evaluate(() => voice.start());
  await devhost.event('game', { connections: 1 }, from);
  await page.waitForFunction(() => voice.connected);

  let at = devhost.mark();
  await page.evaluate((u) => voice.sendPosition(u), position(100, [five, six]));
  const listener = await devhost.call('systemset3DListenerAttributes', { handler: 1 }, at);
  assert.deepEqual([listener.position, listener.forward, listener.up], [[100, 30, 200], [0, 0, 1], [0, 1, 0]]);
  await devhost.call('channelset3DAttributes', { client: 5, position: [107.5, 30, 200] }, at);
  await devhost.call('setClientVolumeModifier', { client: 5, value: -10 }, at);
  await devhost.call('setClientVolumeModifier', { client: 6, value: -40 }, at);

  at = devhost.mark();
  await page.evaluate(() => { voice.whisper({ add: [5, 6] }); voice.whisper({ remove: [5] }); });
  await devhost.call('requestClientSetWhisperList', { client: 42, clients: [5, 6] }, at);
  await devhost.call('requestClientSetWhisperList', { clients: [6] }, at);

  // The radio of a far player, then cleared with "none": a player the page
  // does not place is heard only when it lets them through.
  await page.evaluate(() => voice.setLetThrough([12]));
  devhost.send('watch 12');
  at = devhost.mark();
  await page.evaluate(() => voice.setFilter(12, 'radio'));
  await devhost.event('filter', { client: 12, level: 'radio' }, at);
  at = devhost.mark();
  await page.evaluate(() => voice.setFilter(12, null));
  await devhost.event('filter', { client: 12, level: 'none' }, at);

  // A nearby player on the radio keeps it across position updates.
  await page.evaluate(() => voice.setFilter(5, 'radio'));
  await page.evaluate((u) => voice.sendPosition(u), position(100, [five, six]));
  at = devhost.mark();
  devhost.send('talk 5');
  await devhost.event('talk', { client: 5, level: 'radio' }, at);
  await page.evaluate(() => voice.setFilter(5, 'none'));
  await disconnected(() => context.close());
});

test('after the plug-in restarts, the client reconnects and sends the state as it is now', async () => {
  const { page, context } = await gamePage();
  let at = devhost.mark();
  await page.evaluate(() => voice.start());
  await devhost.event('game', { connections: 1 }, at);
  await page.waitForFunction(() => voice.connected);
  await page.evaluate((u) => { voice.whisper({ add: [6] }); voice.sendPosition(u); }, position(100, [six]));

  // The plug-in goes away: connections are refused while the game moves on.
  at = devhost.mark();
  devhost.send('stop');
  await devhost.event('unloaded', {}, at);
  await page.waitForFunction(() => !voice.connected && states.filter((s) => s === 'waiting').length >= 2);
  await page.evaluate((steps) => {
    for (const s of steps) voice.sendPosition(s);
    voice.whisper({ add: [7] });
    voice.setFilter(5, 'radio');
    window.wire = [];
  }, [position(101, [six]), position(102, [six]), position(103, [six, five])]);

  at = devhost.mark();
  devhost.send('start');
  await devhost.event('game', { connections: 1 }, at);
  await page.waitForFunction(() => voice.connected && wire.length >= 4);
  const wire = await page.evaluate(() => wire);
  assert.deepEqual(wire.map((m) => JSON.parse(m).type), ['hello', 'whisperUpdate', 'positionUpdate', 'audioFilter']);
  assert.equal(JSON.parse(wire[1]).add.join(), '6,7');
  assert.equal(JSON.parse(wire[2]).player.position.x, 103, 'only the latest position');
  // The radio filter went through the real message path with no session.
  at = devhost.mark();
  devhost.send('talk 5');
  await devhost.event('talk', { client: 5, level: 'radio' }, at);

  // As in the voice client, the reloaded plug-in has no session until the
  // next connection event; the new session gets the whisper list and the
  // latest position again.
  at = devhost.mark();
  devhost.send('reconnect');
  await devhost.call('printMessageToCurrentTab', { text: '[QEM Voice] Verbunden (Client-ID: 42)' }, at);
  await devhost.call('requestClientSetWhisperList', { clients: [6, 7] }, at);
  await devhost.call('systemset3DListenerAttributes', { position: [103, 30, 200] }, at);
  at = devhost.mark();
  await page.evaluate((u) => voice.sendPosition(u), position(104, [six]));
  const listener = await devhost.call('systemset3DListenerAttributes', {}, at);
  assert.deepEqual(listener.position, [104, 30, 200]);
  await disconnected(() => page.evaluate(() => voice.stop()));
  await context.close();
});

test('without the loopback permission an https page cannot reach the plug-in, and is told why', async (t) => {
  for (const access of ['none', 'local']) {
    await t.test(`permissions: ${access}`, async () => {
      const { page, context } = await gamePage({ access });
      await page.evaluate(() => voice.start());
      // The browser refuses the connection at once (no connect timeout):
      // the client says why and tries again.
      await page.waitForFunction(() => states.filter((s) => s === 'waiting').length >= 2);
      const failure = await page.evaluate(() => ({ ...voice.failure, connected: voice.connected }));
      assert.equal(failure.connected, false);
      assert.equal(failure.reason, 'blocked', failure.message);
      assert.match(failure.message, /loopback-network permission is (prompt|denied)/);
      // The browser opens a TCP connection to the port and closes it before
      // the WebSocket handshake when it finds the address is the loopback
      // one, so the devhost may count it for a moment: what shows that the
      // plug-in was not reached is a socket that never opened, with nothing
      // sent.
      assert.deepEqual(await page.evaluate(() => [states.includes('open'), wire]), [false, []]);
      await page.evaluate(() => voice.stop());
      await context.close();
    });
  }
});

// A page on a real web server at 127.0.0.1, as `python3 -m http.server`
// serves one for a local test: the browser knows the page's address only
// from a real connection (a routed response counts as a public one).
function servePage(page = `<!doctype html><title>local test</title><script type="module">
    import { QemVoiceClient } from './qem-voice-client.js';
    window.voice = new QemVoiceClient({ minDelay: 100, maxDelay: 400, connectTimeout: 1000 });
    window.ready = true;
  </script>`) {
  const server = http.createServer((req, res) => {
    const [type, body] = req.url === '/index.html' ? ['text/html', page]
      : req.url === '/qem-voice-client.js' ? ['text/javascript', moduleSource] : [null, ''];
    res.writeHead(type ? 200 : 404, type ? { 'content-type': type } : {});
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('a page served from the loopback address, as for a local test, needs no permission', async () => {
  const server = await servePage();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.waitForFunction(() => window.ready === true);
    const at = devhost.mark();
    await page.evaluate(() => voice.start());
    await devhost.event('game', { connections: 1 }, at);
    await page.waitForFunction(() => voice.connected);
    assert.equal(await page.evaluate(() => voice.failure), null);
    await disconnected(() => page.evaluate(() => voice.stop()));
  } finally {
    await context.close();
    await new Promise((resolve) => server.close(resolve));
  }
});

// The voice modes through the plug-in: the host calls each one causes.
test('voice modes reach the voice client as full-volume partners, scaled ranges and a whisper set', async (t) => {
  const { page, context } = await gamePage();
  const from = devhost.mark();
  await page.evaluate(() => voice.start());
  await devhost.event('game', { connections: 1 }, from);
  await page.waitForFunction(() => voice.connected);
  devhost.send('watch 12', 'watch 7');
  const here = [100, 30, 200]; // the listener, in the voice client's axes
  const cases = [
    {
      name: 'a radio partner far away: at the listener, 0 dB, the radio filter',
      run: (u) => { voice.setRadioPartners([12]); voice.sendPosition(u); },
      nearby: [five, { tsClientId: 12, x: 400, y: -300, z: 10 }],
      calls: [['channelset3DAttributes', { client: 12, position: here }], ['setClientVolumeModifier', { client: 12, value: 0 }],
        ['setClientVolumeModifier', { client: 5, value: -10 }]],
      events: [['filter', { client: 12, level: 'radio' }]],
    },
    {
      name: 'a phone partner: at the listener, 0 dB, no filter; the former radio partner at the edge',
      run: (u) => { voice.setRadioPartners([]); voice.setPhonePartners([7]); voice.sendPosition(u); },
      nearby: [five],
      calls: [['channelset3DAttributes', { client: 7, position: here }], ['setClientVolumeModifier', { client: 7, value: 0 }],
        ['setClientVolumeModifier', { client: 12, value: -40 }]],
      // At the edge, the floor: the page's gate makes the former partner silent.
      events: [['filter', { client: 12, level: 'silent' }]],
    },
    {
      name: 'a shouting and a whispering speaker',
      run: (u) => {
        voice.setPhonePartners([]);
        voice.setSpeakerRange(5, 'shout');
        voice.setSpeakerRange(6, 'whisper');
        voice.sendPosition(u);
      },
      nearby: [five, { ...six, muffled: false }],
      calls: [['setClientVolumeModifier', { client: 5, value: -2.5 }], ['setClientVolumeModifier', { client: 6, value: -40 }]],
    },
    {
      name: 'whispering to a chosen set, then to another, then to nobody',
      run: () => { voice.whisperTo([12, 40]); voice.whisperTo([40, 41]); voice.whisperTo([]); },
      calls: [['requestClientSetWhisperList', { client: 42, clients: [12, 40] }],
        // The plug-in fills a removed place with its last entry; an empty list goes as none.
        ['requestClientSetWhisperList', { client: 42, clients: [41, 40] }],
        ['requestClientSetWhisperList', { client: 42, clients: null }]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const at = devhost.mark();
      await page.evaluate(`(${c.run})(${JSON.stringify(position(100, c.nearby || []))})`);
      let after = at;
      for (const [name, fields] of c.calls) {
        const call = await devhost.call(name, fields, after);
        if (name === 'requestClientSetWhisperList') after = devhost.items.indexOf(call) + 1; // in order
      }
      for (const [name, fields] of c.events || []) await devhost.event(name, fields, at);
    });
  }
  await disconnected(() => page.evaluate(() => voice.stop()));
  await context.close();
});

// What the plug-in tells the page, through the module's callbacks: the
// devhost's voice client has its own ID 42 on connection 1, 43 on 2.
test('the page hears the plug-in\'s state and who talks through onState and onTalking', async (t) => {
  const { page, context } = await gamePage();
  const from = devhost.mark();
  await page.evaluate(() => voice.start());
  await devhost.event('game', { connections: 1 }, from);
  const cases = [
    { name: 'at once after hello', want: [[true, true, 42]] },
    { name: 'a player talks, whispers to us, stops', command: ['talking 7 on', 'talking 7 whisper', 'talking 7 off'],
      talks: [[7, true, false, false], [7, true, true, false], [7, false, false, false]] },
    { name: 'our own microphone', command: ['talking 42 on'], talks: [[42, true, false, true]] },
    { name: 'the voice client disconnects: no session, and nobody talks any more', command: ['disconnect'],
      want: [[true, false, 0]], talks: [[42, false, false, true]] },
    // The state after it comes later on the same connection: by then a
    // talking message, had there been one, was read.
    { name: 'talking without a session is not reported; connected again', command: ['talking 8 on', 'connect'],
      want: [[true, true, 42]], talks: [] },
    { name: 'the plug-in is unloaded: the closed connection is no session', command: ['stop'], want: [[false, false, 0]] },
    { name: 'loaded again, it has no session until the next connection event', command: ['start'],
      want: [[true, false, 0]] },
    { name: 'a connection event', command: ['reconnect'], want: [[true, true, 42]] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const wantStates = c.want || [];
      const wantTalks = c.talks || [];
      if (c.command) devhost.send(...c.command);
      await page.waitForFunction(([n, m]) => voiceStates.length >= n && talks.length >= m,
        [wantStates.length, wantTalks.length]);
      // Each step brings what is wanted and nothing else before it.
      assert.deepEqual(await page.evaluate(() => voiceStates.splice(0)), wantStates);
      assert.deepEqual(await page.evaluate(() => talks.splice(0)), wantTalks);
    });
  }
  assert.deepEqual(await page.evaluate(() => [voice.session, voice.clientId, voice.state.plugin, voice.state.version,
    voice.state.protocol]), [true, 42, 'QEM Voice', PLUGIN_VERSION, 1]);
  await disconnected(() => page.evaluate(() => voice.stop()));
  await context.close();
});

// The client README's first example, as a new user would copy it, with
// stand-ins for the functions it leaves to the game.
test('the README example shows the voice ID and a speaking indicator', async () => {
  const readme = readFileSync(path.join(here, '../../client/README.md'), 'utf8');
  const example = readme.match(/```html\n([\s\S]*?)```/)[1];
  const server = await servePage(`<!doctype html><title>README example</title>
    <script>window.tellGameServer = (id) => { window.told = id; }; window.nameOf = (id) => 'player ' + id;</script>
    ${example}`);
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const at = devhost.mark();
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await devhost.event('game', { connections: 1 }, at);
    const text = (sel) => page.evaluate((q) => document.querySelector(q).textContent, sel);
    await page.waitForFunction(() => window.told === 42);
    assert.equal(await text('#voice-status'), 'voice ID 42');
    devhost.send('talking 7 on', 'talking 9 whisper', 'talking 42 on');
    await page.waitForFunction(() => document.getElementById('mic').classList.contains('on'));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#speakers li')].map((li) => li.textContent)),
      ['player 7', 'player 9 (whispers to you)']);
    devhost.send('talking 7 off', 'talking 42 off');
    await page.waitForFunction(() => !document.getElementById('mic').classList.contains('on'));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#speakers li')].map((li) => li.textContent)),
      ['player 9 (whispers to you)']);
    devhost.send('disconnect');
    await page.waitForFunction(() => document.getElementById('voice-status').textContent === 'no voice session');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#speakers li').length), 0);
    assert.deepEqual(errors, []);
    devhost.send('connect');
    await page.waitForFunction(() => document.getElementById('voice-status').textContent === 'voice ID 42');
  } finally {
    await context.close();
    await new Promise((resolve) => server.close(resolve));
  }
});

// The gate, as a player hears it: the module asks for it in its hello; the
// voice client's playback hook gives zeros for a far player and for a user
// of the voice server the game never names, the voice as sent for a near
// player and for one let through; after the page is gone, nobody it heard.
test('with the gate only the voices the page places in reach or lets through are heard', async () => {
  const { page, context } = await gamePage();
  const from = devhost.mark();
  await page.evaluate(() => voice.start());
  await devhost.event('game', { connections: 1 }, from);
  await page.waitForFunction(() => voice.connected && voice.state.gate === true);
  assert.equal((await page.evaluate(() => wire))[0], '{"type":"hello","protocol":1,"gate":true}');
  const far = { tsClientId: 13, x: 100, y: 300, z: 30, muffled: false };
  const at = devhost.mark();
  await page.evaluate((u) => { voice.setLetThrough([40]); voice.sendPosition(u); }, position(100, [five, far]));
  await devhost.call('setClientVolumeModifier', { client: 13, value: -40 }, at);
  const hears = async (client) => {
    const mark = devhost.mark();
    devhost.send(`talk ${client}`);
    return devhost.event('talk', { client }, mark);
  };
  const cases = [
    { client: 5, what: 'a near player', level: 'none' },
    { client: 13, what: 'a far player at the floor', level: 'silent' },
    { client: 30, what: 'a voice-server user outside the game', level: 'silent' },
    { client: 40, what: 'a voice let through (a player whispering to us)', level: 'none' },
  ];
  for (const c of cases) {
    const talk = await hears(c.client);
    assert.equal(talk.level, c.level, c.what);
    if (c.level === 'silent') assert.equal(talk.rmsAfter, 0, c.what);
    else assert.equal(talk.rmsAfter, talk.rmsBefore, c.what);
  }
  // The page's end puts the near player back to the floor, after the gate
  // has let go of everyone.
  const gone = devhost.mark();
  await context.close();
  await devhost.call('setClientVolumeModifier', { client: 5, value: -40 }, gone);
  for (const client of [5, 40]) assert.equal((await hears(client)).level, 'silent', `after the page, ${client}`);
});
