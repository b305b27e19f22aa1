// The client module without a browser: a stand-in WebSocket records what the
// module sends and delivers what a plug-in would send back, so every byte on
// the wire and every callback can be checked.
//
//   node --test module.test.mjs
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as qem from '../../client/qem-voice-client.js';
import { PLUGIN_VERSION } from './support.mjs';

class FakeSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(text) { this.sent.push(text); }
  close(code = 1005) { this.closeWith(code); }
  open() { this.readyState = 1; this.onopen?.(); }
  receive(data) { this.onmessage?.({ data }); }
  closeWith(code) { if (this.readyState === 3) return; this.readyState = 3; this.onclose?.({ code }); }
}

const tick = () => new Promise((r) => setTimeout(r, 0));

// Every client a test made is stopped after it, also when it failed, so
// that no reconnect keeps the run from ending.
const clients = [];
afterEach(() => { for (const v of clients.splice(0)) v.stop(); });
function client(options) {
  const voice = new qem.QemVoiceClient(options);
  clients.push(voice);
  return voice;
}

// An open client; `log` collects every callback in order.
function openClient(options = {}) {
  const log = [];
  const voice = client({ WebSocket: FakeSocket, minDelay: 5, maxDelay: 5, ...options });
  voice.onStatus((s) => log.push(['status', s.status, s.reason]));
  voice.onState((s) => log.push(['state', s.session, s.clientId]));
  voice.onTalking((t) => log.push(['talking', t.clientId, t.talking, t.whisper, t.own]));
  voice.start();
  const ws = FakeSocket.last;
  ws.open();
  return { voice, ws, log };
}

const STATE = (session, clientId, extra = '') =>
  `{"type":"state","plugin":"QEM Voice","version":"${PLUGIN_VERSION}","protocol":1,"session":${session},"clientId":${clientId}${extra}}`;
const TALK = (id, talking, whisper = false) => `{"type":"talking","clientId":${id},"talking":${talking},"whisper":${whisper}}`;
const at = (x, players, extra = {}) => ({
  position: { x, y: 200, z: 30 }, direction: { x: 0, y: 1, z: 0 }, voiceRange: 15, nearbyPlayers: players, ...extra,
});
const five = { tsClientId: 5, x: 107.5, y: 200, z: 30 };

const GATED_HELLO = '{"type":"hello","protocol":1,"gate":true}';

test('hello first on every connection, then the state as it is now; hello: false sends none', async () => {
  const { voice, ws } = openClient();
  assert.deepEqual(ws.sent, [GATED_HELLO]);
  voice.whisper({ add: [6] });
  // What a page sends when it hears the connection is open goes after both.
  voice.onStatus(({ status }) => { if (status === 'open') voice.whisper({ add: [8] }); });
  ws.closeWith(1006);
  await new Promise((r) => setTimeout(r, 20));
  const again = FakeSocket.last;
  assert.notEqual(again, ws);
  again.open();
  assert.deepEqual(again.sent, [GATED_HELLO, '{"type":"whisperUpdate","add":[6],"remove":[]}',
    '{"type":"whisperUpdate","add":[8],"remove":[]}']);
  voice.stop();

  const quiet = openClient({ hello: false });
  assert.deepEqual(quiet.ws.sent, []);
  quiet.voice.stop();
});

test('without the new functions every message is as before', () => {
  const { voice, ws } = openClient({ hello: false });
  voice.setFilter(5, 'radio');
  voice.sendPosition(at(100, [five, { tsClientId: 6, x: 100, y: 212, z: 30, distance: 12, muffled: true }]));
  voice.whisper({ add: [5, 6], remove: [7] });
  assert.deepEqual(ws.sent, [
    '{"type":"audioFilter","clientId":5,"filter":"radio"}',
    '{"type":"positionUpdate","player":{"position":{"x":100,"y":200,"z":30},"direction":{"x":0,"y":1,"z":0},'
      + '"isInVehicle":false},"voiceRange":15,"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,'
      + '"distance":7.5,"muffled":false,"isInVehicle":false},{"tsClientId":6,"x":100,"y":212,"z":30,"distance":12,'
      + '"muffled":true,"isInVehicle":false}]}',
    '{"type":"audioFilter","clientId":5,"filter":"radio"}',
    '{"type":"whisperUpdate","add":[5,6],"remove":[7]}',
  ]);
  voice.stop();
});

// The gate: asked for in the hello by default, the letThrough set sent on
// change, after every (re)connect and every new session; gate: false (or
// hello: false) sends today's hello and never a letThrough.
test('the gate and the voices it lets through', async () => {
  const LET = (ids) => `{"type":"letThrough","clients":[${ids}]}`;
  const { voice, ws } = openClient();
  voice.setLetThrough([40, 12, 40]);
  voice.setLetThrough([40, 12]); // no change: not sent again
  assert.deepEqual(voice.letThrough, [40, 12]);
  ws.receive(STATE(true, 42, ',"gate":true'));
  assert.equal(voice.state.gate, true);
  voice.setLetThrough([]);
  voice.setLetThrough([7]);
  assert.deepEqual(ws.sent, [GATED_HELLO, LET('40,12'), LET('40,12'), LET(''), LET('7')]);
  // A new session on another server connection starts with an empty set at
  // the plug-in: sent again; so after a reconnect, right after the hello.
  const from = ws.sent.length;
  ws.receive(STATE(true, 43, ',"gate":true'));
  assert.deepEqual(ws.sent.slice(from), [LET('7')]);
  ws.closeWith(1006);
  assert.equal(voice.state.gate, false);
  await new Promise((r) => setTimeout(r, 20));
  FakeSocket.last.open();
  assert.deepEqual(FakeSocket.last.sent, [GATED_HELLO, LET('7')]);
  voice.stop();

  assert.throws(() => voice.setLetThrough([0]), RangeError);
  assert.throws(() => voice.setLetThrough('12'), TypeError);
  assert.equal(qem.letThroughMessage([12, 40]), LET('12,40'));
  assert.equal(qem.helloMessage(), '{"type":"hello","protocol":1}');
  assert.equal(qem.helloMessage({ gate: true }), GATED_HELLO);

  for (const options of [{ gate: false }, { hello: false }]) {
    const off = openClient(options);
    off.voice.setLetThrough([12]);
    off.ws.receive(STATE(true, 42));
    assert.deepEqual(off.ws.sent, options.hello === false ? [] : ['{"type":"hello","protocol":1}'], JSON.stringify(options));
    assert.equal(off.voice.state.gate, false);
    off.voice.stop();
  }
});

test('state and talking messages become properties and callbacks; a closed connection is no session', async () => {
  const { voice, ws, log } = openClient();
  assert.deepEqual([voice.session, voice.clientId, voice.state.known], [false, 0, false]);
  ws.receive(TALK(7, true)); // before any session: not reported
  ws.receive(STATE(true, 42));
  ws.receive(TALK(7, true));
  ws.receive(TALK(42, true));
  ws.receive(TALK(8, true, true));
  ws.receive(TALK(7, false));
  ws.receive(TALK(9, false)); // was not talking
  for (const junk of ['not json', '{"type":"talking","clientId":"7","talking":true}', '{"type":"state"}',
    '{"type":"other"}', 'null', new ArrayBuffer(2)]) ws.receive(junk);
  assert.deepEqual([...voice.talking], [[42, false], [8, true]]);
  ws.receive(STATE(true, 42, ',"dropped":3'));
  assert.equal(voice.state.dropped, 3);
  ws.receive(STATE(false, 0));
  ws.receive(STATE(true, 43));
  ws.receive(TALK(5, true));
  ws.receive(STATE(true, 0)); // the own ID could not be told: the same session
  ws.receive(TALK(6, true));
  ws.receive(STATE(true, 44)); // another server connection: other speakers
  ws.receive(TALK(9, true));
  ws.closeWith(1006);
  assert.deepEqual(log.filter((e) => e[0] !== 'status'), [
    ['state', true, 42],
    ['talking', 7, true, false, false],
    ['talking', 42, true, false, true],
    ['talking', 8, true, true, false],
    ['talking', 7, false, false, false],
    ['state', true, 42],
    ['talking', 42, false, false, true], // the session ended: nobody talks any more
    ['talking', 8, false, false, false],
    ['state', false, 0],
    ['state', true, 43],
    ['talking', 5, true, false, false],
    ['state', true, 0],
    ['talking', 6, true, false, false],
    ['talking', 5, false, false, false],
    ['talking', 6, false, false, false],
    ['state', true, 44],
    ['talking', 9, true, false, false],
    ['talking', 9, false, false, false], // the connection ended
    ['state', false, 0],
  ]);
  assert.deepEqual([voice.session, voice.clientId, voice.state], [false, 0, qem.NO_SESSION]);
  assert.equal(voice.failure.reason, 'closed');
  voice.stop();
});

test('a throwing callback neither stops the others nor the module', () => {
  const errors = [];
  const saved = globalThis.reportError;
  globalThis.reportError = (e) => errors.push(e.message);
  try {
    const { voice, ws, log } = openClient();
    voice.onState(() => { throw new Error('boom'); });
    ws.receive(STATE(true, 42));
    ws.receive(TALK(7, true));
    assert.deepEqual(errors, ['boom']);
    assert.deepEqual(log.slice(-2), [['state', true, 42], ['talking', 7, true, false, false]]);
    voice.stop();
  } finally {
    globalThis.reportError = saved;
  }
});

// The plug-in drops the whisper list when a session ends, and the voice
// client's new server connection knows no volume set before: a new session
// gets the whisper list again and everyone out of reach at the edge.
test('a new session gets the whisper list again, and the roster at the edge', () => {
  const { voice, ws } = openClient();
  voice.whisperTo([12]);
  voice.setRoster([9]);
  voice.sendPosition(at(100, []));
  ws.receive(STATE(true, 42));
  const from = ws.sent.length;
  ws.receive(STATE(false, 0));
  assert.deepEqual(ws.sent.slice(from), [], 'nothing while there is no session');
  ws.receive(STATE(true, 42));
  const again = ws.sent.slice(from);
  assert.equal(again[0], '{"type":"whisperUpdate","add":[12],"remove":[]}');
  assert.ok(again[1].endsWith('"nearbyPlayers":[{"tsClientId":9,"x":100,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false}]}'), again[1]);
  assert.equal(again.length, 2);
  voice.stop();
});

test('voice modes', async (t) => {
  const cases = [
    {
      name: 'radio partners at the listener, distance 0, the radio filter after every update',
      steps: (v) => { v.setRadioPartners([12]); v.sendPosition(at(100, [five, { tsClientId: 12, x: 300, y: 0, z: 0 }])); },
      want: [
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":12,"x":100,"y":200,"z":30,"distance":0,"muffled":false,"isInVehicle":false}]}',
        '{"type":"audioFilter","clientId":12,"filter":"radio"}',
      ],
    },
    {
      name: 'radio partners at the radio volume: the distance the plug-in turns into that many dB, kept until changed',
      steps: (v) => {
        v.setRadioPartners([12], { volume: -10 });
        v.sendPosition(at(100, []));
        v.setRadioPartners([12, 13]);
        v.setRadioPartners([12], { volume: 0 });
      },
      want: [
        '"nearbyPlayers":[{"tsClientId":12,"x":100,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false}]}',
        '{"type":"audioFilter","clientId":12,"filter":"radio"}',
        '"nearbyPlayers":[{"tsClientId":12,"x":100,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":13,"x":100,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false}]}',
        '{"type":"audioFilter","clientId":12,"filter":"radio"}',
        '{"type":"audioFilter","clientId":13,"filter":"radio"}',
        // 13 is no partner any more: once at the edge.
        '"nearbyPlayers":[{"tsClientId":13,"x":100,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":12,"x":100,"y":200,"z":30,"distance":0,"muffled":false,"isInVehicle":false}]}',
        '{"type":"audioFilter","clientId":12,"filter":"radio"}',
      ],
    },
    {
      name: 'phone partners likewise, with no filter',
      steps: (v) => { v.sendPosition(at(100, [five])); v.setPhonePartners([5]); },
      want: [
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[{"tsClientId":5,"x":100,"y":200,"z":30,"distance":0,"muffled":false,"isInVehicle":false}]}',
      ],
    },
    {
      name: 'a partner who leaves is placed once more at the edge of the range',
      steps: (v) => {
        v.setRadioPartners([12]);
        v.sendPosition(at(100, []));
        v.setRadioPartners([]);
        v.sendPosition(at(101, []));
      },
      want: [
        '"nearbyPlayers":[{"tsClientId":12,"x":100,"y":200,"z":30,"distance":0,"muffled":false,"isInVehicle":false}]}',
        '{"type":"audioFilter","clientId":12,"filter":"radio"}',
        '"nearbyPlayers":[{"tsClientId":12,"x":100,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[]}',
      ],
    },
    {
      name: 'speaker ranges scale the distance against the listener range',
      steps: (v) => {
        v.setSpeakerRange(5, 'shout');
        v.setSpeakerRange(6, 3);
        v.sendPosition(at(100, [five, { tsClientId: 6, x: 100, y: 201.5, z: 30 }, { tsClientId: 7, x: 100, y: 206, z: 30, range: 12 }]));
      },
      want: [
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":3.75,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":6,"x":100,"y":201.5,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":7,"x":100,"y":206,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false}]}',
      ],
    },
    {
      name: 'the roster: everyone out of reach once at the edge, when they join it, drop out of reach or leave it',
      steps: (v) => {
        v.setRoster([5, 9]);
        v.sendPosition(at(100, [five]));
        v.sendPosition(at(101, [five]));
        v.sendPosition(at(102, []));
        v.setRoster([5]);
        v.sendPosition(at(103, [five]));
        v.setRoster([]);
        v.sendPosition(at(104, []));
        v.sendPosition(at(105, []));
      },
      want: [
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":7.5,"muffled":false,"isInVehicle":false},'
          + '{"tsClientId":9,"x":100,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":6.5,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[{"tsClientId":5,"x":102,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[]}', // 9 leaves the roster: at the edge already
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":4.5,"muffled":false,"isInVehicle":false}]}',
        // 5 leaves the roster while the last update lists them: at the edge with the next one.
        '"nearbyPlayers":[{"tsClientId":5,"x":107.5,"y":200,"z":30,"distance":4.5,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[{"tsClientId":5,"x":104,"y":200,"z":30,"distance":15,"muffled":false,"isInVehicle":false}]}',
        '"nearbyPlayers":[]}',
      ],
    },
    {
      name: 'whisperTo sends the difference, and nothing when nothing changes',
      steps: (v) => { v.whisperTo([12, 40]); v.whisperTo([40, 41]); v.whisperTo([41, 40]); v.whisperTo([]); },
      want: [
        '{"type":"whisperUpdate","add":[12,40],"remove":[]}',
        '{"type":"whisperUpdate","add":[41],"remove":[12]}',
        '{"type":"whisperUpdate","add":[],"remove":[40,41]}',
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { voice, ws } = openClient({ hello: false });
      c.steps(voice);
      assert.equal(ws.sent.length, c.want.length, ws.sent.join('\n'));
      ws.sent.forEach((m, i) => assert.ok(m.endsWith(c.want[i]), `${m}\n  does not end with\n${c.want[i]}`));
      voice.stop();
    });
  }
  const voice = client({ WebSocket: FakeSocket });
  for (const bad of [() => voice.setSpeakerRange(5, 0), () => voice.setSpeakerRange(5, 'yell'),
    () => voice.setRadioPartners([0]), () => voice.whisperTo(Array.from({ length: 65 }, (_, i) => i + 1)),
    () => qem.positionUpdateMessage(at(0, [{ ...five, range: -1 }]))]) {
    assert.throws(bad, RangeError);
  }
});

test('why a connection fails is reported', async (t) => {
  const cases = [
    { name: 'the constructor throws', WebSocket: class { constructor() { throw new SyntaxError('bad URL'); } }, want: 'error' },
    { name: 'refused at once, nothing to grant', fail: (ws) => ws.closeWith(1006), want: 'refused' },
    {
      name: 'refused at once while the page lacks the loopback permission',
      page: { hostname: 'game.example', origin: 'https://game.example', permission: 'prompt' },
      fail: (ws) => ws.closeWith(1006), want: 'blocked',
    },
    {
      name: 'a page on the loopback address needs no permission',
      page: { hostname: '127.0.0.1', origin: 'http://127.0.0.1:8080', permission: 'denied' },
      fail: (ws) => ws.closeWith(1006), want: 'refused',
    },
    { name: 'no answer in time', fail: () => {}, want: 'timeout' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
      if (c.page) {
        globalThis.location = { hostname: c.page.hostname, origin: c.page.origin };
        Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { permissions: {
          query: async ({ name }) => {
            if (name !== 'loopback-network') throw new TypeError('unknown permission');
            return { state: c.page.permission };
          },
        } } });
      }
      try {
        const statuses = [];
        const errors = [];
        const voice = client({ WebSocket: c.WebSocket || FakeSocket, connectTimeout: 20, minDelay: 1000,
          onStatus: (s) => statuses.push(s), onError: (e) => errors.push(e) });
        voice.start();
        if (c.fail) c.fail(FakeSocket.last);
        for (let i = 0; i < 100 && !statuses.some((s) => s.status === 'waiting'); ++i) await new Promise((r) => setTimeout(r, 5));
        const waiting = statuses.find((s) => s.status === 'waiting');
        assert.ok(waiting, JSON.stringify(statuses));
        assert.equal(waiting.reason, c.want, waiting.message);
        assert.equal(voice.failure.reason, c.want);
        assert.ok(waiting.message.length > 20);
        assert.deepEqual(errors, [{ reason: c.want, message: waiting.message, attempt: 1, delay: 1000 }]);
        voice.stop();
      } finally {
        delete globalThis.location;
        if (saved) Object.defineProperty(globalThis, 'navigator', saved);
      }
    });
  }
});

test('the type declarations name exactly what the module exports', async () => {
  const dts = readFileSync(new URL('../../client/qem-voice-client.d.ts', import.meta.url), 'utf8');
  const declared = [...dts.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(qem).sort());
  for (const [name, value] of Object.entries(qem)) {
    if (typeof value !== 'number' && typeof value !== 'string') continue;
    assert.match(dts, new RegExp(`const ${name}: '?${value}'?;`), name);
  }
  // Every public member of the class, and the constructor's options.
  const body = dts.slice(dts.indexOf('export declare class QemVoiceClient'));
  const members = [...body.matchAll(/^  (?:readonly )?(\w+)[(:]/gm)].map((m) => m[1])
    .filter((n) => n !== 'constructor').sort();
  const proto = Object.getOwnPropertyNames(qem.QemVoiceClient.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(members, proto.sort());
  const options = dts.slice(dts.indexOf('export interface QemVoiceClientOptions'), dts.indexOf('export declare class'));
  const declaredOptions = [...options.matchAll(/^  (\w+)\?:/gm)].map((m) => m[1]).sort();
  const source = readFileSync(new URL('../../client/qem-voice-client.js', import.meta.url), 'utf8');
  const ctor = source.match(/constructor\(\{([\s\S]*?)\} = \{\}\)/)[1];
  assert.deepEqual(declaredOptions, [...ctor.matchAll(/(\w+) =/g)].map((m) => m[1]).sort());
});

// The plan of a position update from the voice modes, without a connection:
// [what, the game's update, the modes, the entries listed (id@distance),
// floor, edge, settled].
test('a position update is planned from the voice modes alone', () => {
  const me = { position: { x: 100, y: 200, z: 30 }, voiceRange: 20 };
  const near = (id, distance, extra = {}) => ({ tsClientId: id, x: 100, y: 200 + distance, z: 30, ...extra });
  const cases = [
    ['no modes: the update as the game gave it', { ...me, nearbyPlayers: [near(5, 4)] }, {}, ['5@4'], [], [], []],
    ['a radio partner at the radio volume, a phone partner at full volume, neither placed where they stand',
      { ...me, nearbyPlayers: [near(5, 4), near(6, 8)] }, { radio: [6], phone: [7], radioVolume: -10 },
      ['5@4', '6@10', '7@0'], [], [], []],
    ['above 0 dB the radio is at full volume; below -40 dB at the edge',
      me, { radio: [6], radioVolume: 3 }, ['6@0'], [], [], []],
    ['-80 dB', me, { radio: [6], radioVolume: -80 }, ['6@20'], [], [], []],
    ['in both lists: the radio', me, { radio: [6], phone: [6], radioVolume: -10 }, ['6@10'], [], [], []],
    ['a speaker range scales the distance against the listener range',
      { ...me, nearbyPlayers: [near(5, 4), near(6, 4, { range: 10 })] }, { ranges: new Map([[5, 40], [6, 40]]) },
      ['5@2', '6@8'], [], [], []],
    ['the roster at the edge, but not ourselves, a nearby player or a partner',
      { ...me, nearbyPlayers: [near(5, 4)] }, { roster: [5, 6, 7, 9], phone: [7], own: 9 },
      ['5@4', '6@20', '7@0'], [6], [6], []],
    ['at the edge already: not listed again',
      me, { roster: [6], gone: [8], floored: [6, 8] }, [], [6, 8], [], [6, 8]],
    ['a former partner and a player who left the roster: once at the edge',
      me, { released: [6], gone: [8], roster: [6] }, ['6@20', '8@20'], [6, 8], [6, 8], []],
    ['a former partner who is a partner again is not at the edge',
      me, { released: [6], radio: [6] }, ['6@0'], [], [], []],
  ];
  for (const [what, update, modes, listed, floor, edge, settled] of cases) {
    const plan = qem.planPosition(update, modes);
    const sent = JSON.parse(plan.message).nearbyPlayers;
    assert.deepEqual(sent.map((p) => `${p.tsClientId}@${Math.round(p.distance * 1e9) / 1e9}`), listed, what);
    assert.deepEqual([plan.floor, plan.edge, plan.settled], [floor, edge, settled], what);
    assert.deepEqual(new Set(plan.ids), new Set(sent.map((p) => p.tsClientId).concat(modes.radio ?? [], modes.phone ?? [])), what);
  }
  // The plan is that of the client: the same bytes for the same modes.
  assert.equal(qem.planPosition(me, { radio: [6], radioVolume: -10 }).message,
    qem.positionUpdateMessage({ ...me, radioPartners: [6], radioVolume: -10 }));
});
