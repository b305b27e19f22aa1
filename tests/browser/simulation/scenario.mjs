// The scenario of the whole-server simulation: players on a map who walk,
// drive, stand behind walls, teleport, join and leave, whose voice clients
// disconnect and reconnect, whose game dies, a resource that restarts, radio
// channels, calls, whispers and range modes. Each step acts through the
// world (and the voice clients) and keeps the truth (truth.mjs) up to date;
// the driver then checks every voice client against it. A step may also
// name what players must be told (chat), what the server must log, how many
// events the server may send for it, and what the indicator shows.
//
// Steps are plain objects in a list: a new feature adds its own steps here.
import { Truth } from './truth.mjs';

// A small deterministic generator, so every run walks the same way.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// The first eight players and where they start: 1 in the middle of town,
// 2 and 6 close by, 3 behind a wall from 1, 4 60 m away (never near), 5 far
// off, 7 beside 1 (and on Wine), 8 far away (on Wine); 9 plays without a
// voice client.
const START = {
  1: [0, 0, 0], 2: [6, 0, 0], 3: [0, 10, 0], 4: [60, 0, 0], 5: [200, 200, 0], 6: [-8, -5, 0], 7: [3, 0, 0],
  8: [500, 0, 0],
};
const NO_VOICE = 9;

// What each `fault` tag of a step stands for: the fault that step caught
// when it was planted (or found) in the resource, the client module or the
// plug-in, as the matrix and the picture name it.
export const FAULTS = {
  1: 'players out of reach (or gone) not held at the floor',
  2: 'the whisper list not sent again to a new voice session',
  3: 'what a page set not undone when its game restarts or dies',
  4: 'a whisper to a player without a voice ID opening the whisper to everyone',
  5: 'calls that connect without ringing, or a busy player not told',
  6: 'what a client sends taken unchecked: a restricted channel, a flood of changes',
  7: 'one voice ID held by two players',
  8: 'no word on the indicator without voice; the game\'s own voice chat left on',
  9: 'radio permissions checked once: a job, an ace or a channel rule taken away keeps the channel',
  10: 'speaker mode ignoring dimensions, interiors and walls',
  11: 'a muted player still heard on the phone or the radio',
  12: 'a call whose other end drops left open',
};

// Players who walk `metres` each in a direction of `rnd`.
const walker = (rnd) => (api, t, list, metres) => Promise.all(list.map((id) => {
  const p = t.players.get(id);
  const a = rnd() * 2 * Math.PI;
  return api.move(t, id, [Math.round((p.pos[0] + Math.cos(a) * metres) * 100) / 100,
    Math.round((p.pos[1] + Math.sin(a) * metres) * 100) / 100, 0]);
}));

// A scenario of the owner's (--scenario FILE.mjs, examples/README.md): the
// module gives `players` (how many with a voice client, IDs from 1),
// `noVoice` (IDs of players without one), `start` (ID -> [x, y, z]; others
// start at random within 80 m) and `steps({ truth, settings, walk, random })`,
// the list of steps in the form of the ones below.
function ownScenario(own, { players, winePlayers, settings }) {
  const truth = new Truth(settings);
  const rnd = random(16);
  const count = Number.isInteger(own.players) ? own.players : players;
  if (count < 1 || count > 64) throw new Error(`the scenario's players must be 1 to 64, not ${own.players}`);
  if (typeof own.steps !== 'function') throw new Error('the scenario module must export a function steps(...)');
  const start = own.start ?? {};
  const place = (id) => start[id] ?? [Math.round((rnd() - 0.5) * 160), Math.round((rnd() - 0.5) * 160), 0];
  for (let id = 1; id <= count; id++) truth.add(id, { pos: place(id), wine: id <= winePlayers });
  for (const id of own.noVoice ?? []) {
    truth.add(id, { pos: place(id), voiceClient: false, voiceOn: false, name: `Player ${id}` });
  }
  const steps = own.steps({ truth, settings, walk: walker(rnd), random: rnd });
  if (!Array.isArray(steps) || !steps.every((st) => st && typeof st.name === 'string' && typeof st.act === 'function')) {
    throw new Error('steps(...) must return a list of steps, each with a name and an act function');
  }
  return { truth, steps };
}

export function scenario({ players, long, winePlayers, settings, own }) {
  if (own) return ownScenario(own, { players, winePlayers, settings });
  const truth = new Truth(settings);
  const R = settings.ranges;
  const m = (v) => Math.round(v * 10) / 10; // metres as the indicator shows them
  const rnd = random(16);
  const ids = [];
  for (let id = 1; id <= players; id++) ids.push(id);
  // Players on Wine: 2 (whose game dies) and 6 (who leaves) first.
  const wine = new Set(winePlayers >= players ? ids : [2, 6, 7, 8, ...ids.slice(8)].slice(0, winePlayers));
  for (const id of ids) {
    const pos = START[id] ?? [Math.round((rnd() - 0.5) * 160), Math.round((rnd() - 0.5) * 160), 0];
    truth.add(id, { pos, wine: wine.has(id) });
  }
  truth.add(NO_VOICE + players - 8, { pos: [40, 40, 0], voiceClient: false, voiceOn: false, name: 'No Voice' });
  const noVoice = NO_VOICE + players - 8;
  const everyone = () => [...truth.players.keys()];
  const perClient = () => everyone().length;

  const walk = walker(rnd);

  const steps = [
    {
      name: 'everyone joins; 4 stays 60 m away', fault: 1,
      async act(api, t) {
        for (const id of everyone()) await api.join(t, id, { wait: false });
        await api.wall(t, 1, 3, true);
        await api.settle(800);
      },
    },
    {
      name: 'walking', fault: null,
      async act(api, t) {
        await api.move(t, 2, [12, 0, 0]);
        await api.move(t, 6, [-4, -3, 0]);
      },
    },
    {
      name: 'two cars with a wall between them: the vehicle sound', fault: null,
      async act(api, t) {
        await api.vehicle(t, 1, true);
        await api.vehicle(t, 2, true);
        await api.wall(t, 1, 2, true);
      },
    },
    {
      name: 'out of the cars; 7 teleports from 3 m to 2.8 km', fault: 1,
      async act(api, t) {
        await api.vehicle(t, 1, false);
        await api.vehicle(t, 2, false);
        await api.wall(t, 1, 2, false);
        await api.move(t, 7, [2800, 0, 0]);
      },
    },
    {
      name: 'range modes: 2 shouts, 6 whispers', fault: null,
      async act(api, t) {
        await api.command(2, 'voice shout');
        await api.command(6, 'voice whisper');
        t.players.get(2).mode = 'shout';
        t.players.get(6).mode = 'whisper';
      },
    },
    {
      name: 'radio: 1 and 5 on channel 3; 8 may use 911, 4 may not', fault: 6,
      chat: [[4, /911/]],
      async act(api, t) {
        await api.permit(8, 'qem-voice.radio.911');
        await api.command(1, 'radio 3');
        await api.command(5, 'radio 3');
        await api.command(8, 'radio 911');
        await api.command(4, 'radio 911');
        t.tune(1, 3);
        t.tune(5, 3);
        t.tune(8, 911);
      },
    },
    {
      name: '1 holds push-to-talk on 3: 5 hears 1 on the radio, 2 and 7 nearby as before; clicks for 1 and 5', fault: null,
      sounds: { 'radio-on': { 1: 1, 5: 1 }, 'radio-off': {} },
      screen: [[5, '#qem-members', /Player 1/], [1, '#qem-channel', /radio 3: transmitting/]],
      async act(api, t) {
        await api.command(1, '+radiotalk');
        t.players.get(1).tx = true;
      },
    },
    {
      name: '1 lets go: off the radio, a click for 1 and 5', fault: null,
      sounds: { 'radio-on': {}, 'radio-off': { 1: 1, 5: 1 } },
      async act(api, t) {
        await api.command(1, '-radiotalk');
        t.players.get(1).tx = false;
      },
    },
    {
      name: 'two channels: 1 listens to 3 and 4 (radio at 50 %), 5 talks on 4; 8 on 911 unheard by 1', fault: null,
      sounds: { 'radio-on': { 1: 1, 5: 1, 8: 1 }, 'radio-off': {} },
      screen: [[1, '#qem-channel', /radio 3 \(also 4\)/]],
      async act(api, t) {
        await api.command(1, 'radio 3 4');
        await api.command(1, 'radiovolume 50');
        await api.command(5, 'radio 4 3');
        await api.command(5, '+radiotalk');
        await api.command(8, '+radiotalk');
        Object.assign(t.players.get(1), { channels: [3, 4], radio: 3, radioVolume: 20 * Math.log10(0.5) });
        Object.assign(t.players.get(5), { channels: [4, 3], radio: 4, tx: true });
        t.players.get(8).tx = true;
      },
    },
    {
      name: '5 and 8 let go', fault: null,
      sounds: { 'radio-on': {}, 'radio-off': { 1: 1, 5: 1, 8: 1 } },
      async act(api, t) {
        await api.command(5, '-radiotalk');
        await api.command(8, '-radiotalk');
        t.players.get(5).tx = false;
        t.players.get(8).tx = false;
      },
    },
    {
      name: 'a client floods the server with radio and mode events', fault: 6,
      // Only changes go out, and only as many as the server lets one client
      // make in a burst (a few), each to every client once.
      sentMax: () => 6 * perClient(),
      async act(api, t) {
        for (let i = 0; i < 30; i++) await api.command(3, 'radio 7');
        for (let i = 0; i < 10; i++) await api.command(3, i % 2 ? 'voice normal' : 'voice whisper');
        // A moment later a change is taken again.
        await api.world.do('advance(3000)');
        await api.command(3, 'voice normal');
        t.tune(3, 7);
        t.players.get(3).mode = 'normal';
      },
    },
    {
      name: 'a call rings: 2 calls 6, who has not answered yet', fault: 5,
      chat: [[6, /calls you/i], [2, /calling|rings/i]],
      sounds: { ring: { 6: 1 }, ringback: { 2: 1 } },
      screen: [[6, '#qem-call', /Player 2 calls you/]],
      async act(api) {
        await api.command(2, 'call 6');
      },
    },
    {
      name: '6 answers; then 4 calls 6, who is busy', fault: 5,
      chat: [[4, /busy/i]],
      sounds: { busy: { 4: 1 }, ring: {}, ringback: {} },
      async act(api, t) {
        await api.command(6, 'answer');
        t.players.get(2).call = 6;
        t.players.get(6).call = 2;
        await api.command(4, 'call 6');
      },
    },
    {
      name: 'speaker mode: 2 puts the call on speaker; 4 beside 2 hears 6 from 2\'s phone', fault: null,
      screen: [[2, '#qem-call', /in a call with Player 6 \(speaker\)/]],
      async act(api, t) {
        await api.move(t, 4, [14, 0, 0]);
        await api.command(2, 'speaker');
        t.players.get(2).speaker = true;
      },
    },
    {
      name: 'speaker mode by the rules of nearby voices: 4 in another dimension hears no phone; 3 in a shop beside it and 1 behind a wall hear it muffled', fault: 10,
      async act(api, t) {
        const at = t.players.get(2).pos;
        await api.move(t, 3, [at[0], at[1] + 2, 0]);
        await api.game('interior', 3, 7);
        t.players.get(3).interior = 7;
        await api.move(t, 1, [at[0] - 3, at[1], 0]);
        await api.wall(t, 1, 2, true);
        await api.game('bucket', 4, 3);
        t.players.get(4).bucket = 3;
        await api.world.do('advance(1100)');
      },
    },
    {
      name: 'back out: 3 and 1 where they were, 4 in the world\'s dimension', fault: null,
      async act(api, t) {
        await api.game('interior', 3, 0);
        t.players.get(3).interior = 0;
        await api.move(t, 3, [0, 10, 0]);
        await api.wall(t, 1, 2, false);
        await api.move(t, 1, [0, 0, 0]);
        await api.game('bucket', 4, 0);
        t.players.get(4).bucket = 0;
        await api.world.do('advance(1100)');
      },
    },
    {
      name: '3 calls 5, who declines: 3 hears the busy tone', fault: null,
      chat: [[3, /declined/]],
      sounds: { busy: { 3: 1 }, ring: { 5: 1 }, ringback: { 3: 1 } },
      async act(api) {
        await api.command(3, 'call 5');
        await api.settle(200);
        await api.command(5, 'decline');
      },
    },
    {
      name: '1 whispers to a player without a voice ID', fault: 4,
      chat: [[1, /voice/i]],
      async act(api) {
        await api.command(1, `whisperto ${noVoice}`);
      },
    },
    {
      name: '1 whispers to 2', fault: null,
      async act(api, t) {
        await api.command(1, 'whisperto 2');
        t.players.get(1).whisper = [2];
      },
    },
    {
      name: '1\'s voice client reconnects (a new session) mid-whisper', fault: 2,
      async act(api, t) {
        // As a voice client does: the connection ends, a new one starts a
        // moment later.
        api.voice(t, 1, 'disconnect');
        await api.sleep(300);
        api.voice(t, 1, 'connect');
        await api.sleep(300);
      },
    },
    {
      name: '6 hangs up (the called side): 2 hears the hang-up tone, 4 no longer hears 6', fault: null,
      chat: [[2, /hung up/]],
      sounds: { hangup: { 2: 1 } },
      async act(api, t) {
        await api.command(6, 'hangup');
        Object.assign(t.players.get(2), { call: 0, speaker: false });
        t.players.get(6).call = 0;
      },
    },
    {
      name: 'a player without a voice client claims 2\'s voice ID', fault: 7,
      chat: [[noVoice, /voice ID/i], [2, /voice ID/i]],
      logs: [/voice ID/i],
      async act(api, t) {
        await api.move(t, noVoice, [2, 1, 0]);
        await api.send(noVoice, 'qem-voice:voiceId', t.players.get(2).voiceId);
      },
    },
    {
      name: 'the resource restarts mid-whisper and mid-radio', fault: 3,
      async act(api, t) {
        await api.command(5, '+radiotalk');
        await api.restart(t);
      },
    },
    {
      name: '6 leaves the game, the voice client stays on the server', fault: 1,
      async act(api, t) {
        await api.leave(t, 6);
      },
    },
    {
      name: '2\'s game dies mid-radio and mid-whisper', fault: 3,
      async act(api, t) {
        await api.command(2, 'whisperto 1');
        await api.command(2, 'radio 5');
        await api.command(1, 'radio 5');
        await api.command(2, '+radiotalk');
        t.players.get(2).whisper = [1];
        await api.settle(300);
        t.tune(2, 5);
        t.tune(1, 5);
        t.players.get(2).tx = true;
        await api.crash(t, 2);
      },
    },
    {
      name: '2 comes back', fault: null,
      async act(api, t) {
        // The server keeps 2's speaking range (and a mute, the radio volume) by their identifier.
        t.forget(2);
        await api.join(t, 2);
      },
    },
    {
      name: '3\'s voice client disconnects: the indicator says why; nobody has the game\'s voice chat on', fault: 8,
      screen: [[3, '#qem-mic', /no voice.*(server|session)/i]],
      gameVoiceOff: true,
      async act(api, t) {
        api.voice(t, 3, 'disconnect');
        await api.sleep(300);
      },
    },
    {
      name: '3 is back on the voice server; everyone walks', fault: null,
      async act(api, t) {
        api.voice(t, 3, 'connect');
        await api.sleep(300);
        await walk(api, t, [...t.players.values()].filter((p) => p.inGame).map((p) => p.id), 5);
      },
    },
    {
      name: `the range key: 3 goes from normal to shout; the HUD and a circle of ${m(R.shout)} m`, fault: null,
      screen: [[3, '#qem-range', new RegExp(`shout ${m(R.shout)} m`)]],
      markers: [[3, R.shout], [1, 0]],
      async check(api) {
        const keys = (await api.world.report()).players['3'].keys;
        return keys.voicerange === 'F11' && keys['+radiotalk'] === 'CAPITAL' && keys['+megaphone'] === 'B'
          ? [] : [`key mappings ${JSON.stringify(keys)}`];
      },
      async act(api, t) {
        await api.command(3, 'voicerange');
        t.players.get(3).mode = 'shout';
      },
    },
    {
      name: `the circle is gone after ${settings.markerSeconds} s; the key again: 3 whispers`, fault: null,
      screen: [[3, '#qem-range', new RegExp(`whisper ${m(R.whisper)} m`)]],
      markers: [[3, R.whisper]],
      async act(api, t) {
        await api.world.do(`advance(${Math.round(settings.markerSeconds * 1000) + 100})`);
        await api.world.report();
        api.world.markers.clear();
        await api.command(3, 'voicerange');
        t.players.get(3).mode = 'whisper';
      },
    },
    {
      name: 'another resource: radio 12 for 7 and 3, 3 transmits; a call from 1 to 5 without ringing; 4 gets a job and may use 911', fault: null,
      events: [/qem-voice:callStarted/, /qem-voice:radioChanged/],
      async act(api, t) {
        await api.call('server', 'setRadioChannels', 7, [12], 12);
        await api.call('server', 'setRadioChannel', 3, 12);
        await api.command(3, '+radiotalk');
        await api.call('server', 'startCall', 1, 5, false);
        // A channel restricted by job: 4 gets the job from a job resource.
        await api.call('server', 'setJob', 4, 'police');
        await api.command(4, 'radio 911');
        await api.command(8, 'radio 911');
        await api.command(4, '+radiotalk');
        // 5 transmits on 1's channel during their call: 1 hears 5 on the phone, unfiltered.
        await api.command(5, 'radio 5');
        await api.command(5, '+radiotalk');
        t.tune(5, 5);
        t.players.get(5).tx = true;
        t.tune(4, 911);
        t.tune(8, 911);
        t.players.get(4).tx = true;
        t.tune(7, 12);
        t.tune(3, 12);
        t.players.get(3).tx = true;
        t.players.get(1).call = 5;
        t.players.get(5).call = 1;
      },
    },
    {
      name: 'another resource ends the call and makes 3 shout; 3 and 4 let go', fault: null,
      events: [/qem-voice:callEnded/, /qem-voice:rangeChanged/],
      async check(api) {
        const on = await api.call('server', 'getTransmitting');
        return Array.isArray(on) || (on && typeof on === 'object' && !Object.keys(on).length) ? [] : [`transmitting: ${JSON.stringify(on)}`];
      },
      async act(api, t) {
        await api.call('server', 'endCall', 5);
        await api.call('server', 'setRange', 3, 'shout');
        await api.command(3, '-radiotalk');
        await api.command(4, '-radiotalk');
        await api.command(5, '-radiotalk');
        t.players.get(4).tx = false;
        t.players.get(5).tx = false;
        t.players.get(1).call = 0;
        t.players.get(5).call = 0;
        t.players.get(3).mode = 'shout';
        t.players.get(3).tx = false;
      },
    },
    {
      name: 'permissions taken away: 4, transmitting on 911, loses the job; 8\'s ace goes, found by the next periodic check', fault: 9,
      chat: [[4, /911 is no longer open/], [8, /911 is no longer open/]],
      async check(api) {
        const problems = [];
        for (const id of [4, 8]) {
          const p = await api.call('server', 'getPlayer', id);
          if (Object.values(p.channels ?? {}).length) problems.push(`player ${id} is still on channels ${JSON.stringify(p.channels)}`);
        }
        return { problems, compared: 2 };
      },
      async act(api, t) {
        await api.command(4, '+radiotalk');
        await api.call('server', 'setJob', 4, null);
        await api.command(4, '-radiotalk');
        t.tune(4, 0);
        await api.revoke(8, 'qem-voice.radio.911');
        await api.world.do('advance(5100)');
        t.tune(8, 0);
      },
    },
    {
      name: 'lip sync: 2 and 1 talk at 1\'s voice client; 1\'s game moves their lips, the export says so', fault: null,
      lips: [[1, 2, true], [1, 1, true], [1, 3, false]],
      async check(api) {
        const problems = [];
        if ((await api.call(1, 'isTalking', 2)) !== true) problems.push('isTalking(2) is not true at 1');
        if ((await api.call(1, 'isTalking', 3)) !== false) problems.push('isTalking(3) is not false at 1');
        return problems;
      },
      async act(api, t) {
        api.voice(t, 1, 'talking 102 on');
        api.voice(t, 1, 'talking 101 on');
        await api.sleep(400);
      },
    },
    {
      name: '2 stops talking: the lips stop', fault: null,
      lips: [[1, 2, false], [1, 1, true]],
      async act(api, t) {
        api.voice(t, 1, 'talking 102 off');
        await api.sleep(400);
      },
    },
    {
      name: 'an admin (8) mutes 2 for everyone; 4 may not mute', fault: null,
      chat: [[4, /denied/i], [2, /muted you/], [8, /muted for everyone/]],
      logs: [/muted by Player 8/],
      screen: [[2, '#qem-mic', /muted/]],
      async act(api, t) {
        await api.permit(8, 'command.voicemute');
        await api.permit(8, 'command.voiceunmute');
        await api.permit(8, 'command.voicelist');
        await api.serverCommand(4, 'voicemute 1');
        await api.serverCommand(8, 'voicemute 2');
        t.players.get(2).muted = true;
      },
    },
    {
      name: '2, muted, calls 1, who answers, and holds push-to-talk on channel 6 that 1 listens to: nobody hears 2', fault: 11,
      chat: [[1, /calls you/]],
      async act(api, t) {
        await api.command(1, 'radio 6');
        await api.command(2, 'radio 6');
        t.tune(1, 6);
        t.tune(2, 6);
        await api.command(2, 'call 1');
        await api.command(1, 'answer');
        t.players.get(1).call = 2;
        t.players.get(2).call = 1;
        await api.command(2, '+radiotalk'); // refused while muted
      },
    },
    {
      name: 'the admin lists who is on voice (with a voice ID conflict) and unmutes 2', fault: null,
      // 2 shouted before the restart and the reconnect: the server kept the range.
      chat: [[8, /^voice: 2 Player 2: voice 102, shout.*muted/m], [8, /CONFLICT: claims voice ID 103/], [2, /unmuted/]],
      async act(api, t) {
        await api.send(noVoice, 'qem-voice:voiceId', t.players.get(3).voiceId);
        await api.serverCommand(8, 'voicelist');
        await api.serverCommand(8, 'voiceunmute 2');
        t.players.get(2).muted = false;
      },
    },
    {
      name: '2\'s game dies mid-call: 1 is told and hung up, and hears nothing of 2', fault: 12,
      chat: [[1, /Player 2 left the game/]],
      sounds: { hangup: { 1: 1 } },
      async check(api) {
        const p = await api.call('server', 'getPlayer', 1);
        return { problems: p.call === 0 ? [] : [`player 1 is still in a call with ${p.call}`], compared: 1 };
      },
      async act(api, t) {
        await api.command(2, '-radiotalk');
        await api.crash(t, 2);
        t.players.get(1).call = 0;
        t.forget(2);
      },
    },
    {
      name: '2 comes back', fault: null,
      async act(api, t) {
        await api.join(t, 2);
      },
    },
    {
      name: `megaphone: 1 holds the key, 4 hears 1 ${m(0.8 * Math.min(R.megaphone, settings.reach))} m away`, fault: null,
      markers: [[1, R.megaphone]],
      async act(api, t) {
        const at = t.players.get(1).pos;
        await api.move(t, 4, [at[0] + m(0.8 * Math.min(R.megaphone, settings.reach)), at[1], 0]);
        await api.command(1, '+megaphone');
        t.players.get(1).megaphone = true;
      },
    },
    {
      name: '1 lets go; 3 dies; 7 in a shop 2 m from 1 (heard muffled through its door); 5 in another dimension beside 1', fault: null,
      screen: [[3, '#qem-mic', /down/]],
      async act(api, t) {
        await api.command(1, '-megaphone');
        t.players.get(1).megaphone = false;
        const at = t.players.get(1).pos;
        await api.game('dead', 3, true);
        t.players.get(3).dead = true;
        await api.move(t, 7, [at[0] + 2, at[1], 0]);
        await api.game('interior', 7, 5);
        t.players.get(7).interior = 5;
        await api.move(t, 5, [at[0], at[1] + 2, 0]);
        await api.game('bucket', 5, 2);
        t.players.get(5).bucket = 2;
        await api.world.do('advance(1100)');
      },
    },
    {
      name: '3 lives again, 7 comes out, 5 is back in the world\'s dimension', fault: null,
      async act(api, t) {
        await api.game('dead', 3, false);
        t.players.get(3).dead = false;
        await api.game('interior', 7, 0);
        t.players.get(7).interior = 0;
        await api.game('bucket', 5, 0);
        t.players.get(5).bucket = 0;
        await api.world.do('advance(1100)');
      },
    },
  ];
  if (long) {
    // Rounds of walking, every player a few metres each time, with
    // teleports, leaves and joins between them, and in each round a feature
    // among the players beyond the first eight (when there are eight more):
    // a call that rings and is answered, a radio channel of three with one
    // transmitting, the call on speaker beside a bystander, a hang-up, a
    // shop with a player at its door, two cars behind a wall.
    const extra = ids.filter((id) => id > 8);
    const FEATURES = ['a call rings and is answered', 'a radio channel of three, one transmits',
      'the transmitter lets go; the call on speaker beside a bystander', 'the call hangs up; one in a shop, one at its door',
      'out of the shop; two cars behind a wall', 'out of the cars'];
    const busy = new Set(); // the players a feature holds: they do not leave
    const features = extra.length >= 8;
    for (let i = 0; i < 18; i++) {
      const kind = i % 6;
      const base = (Math.floor(i / 6) * 8) % extra.length;
      const [a, b, c, d, e, f, g, h] = features ? [0, 1, 2, 3, 4, 5, 6, 7].map((k) => extra[(base + k) % extra.length]) : [];
      steps.push({
        name: `round ${i + 1}: walking${features ? `; ${FEATURES[kind]}` : ''}`, fault: null,
        async act(api, t) {
          const inGame = [...t.players.values()].filter((p) => p.inGame && p.voiceClient).map((p) => p.id);
          await walk(api, t, inGame, 4 + 10 * rnd());
          if (i % 4 === 1) {
            const id = inGame[Math.floor(rnd() * inGame.length)];
            await api.move(t, id, [Math.round(rnd() * 3000), 0, 0]);
          }
          if (i % 4 === 3) {
            const id = inGame[Math.floor(rnd() * inGame.length)];
            const p = t.players.get(id);
            if (p.call === 0 && p.whisper.length === 0 && !busy.has(id) && p.interior === 0 && !p.dead) {
              await api.leave(t, id);
              await api.settle(200);
              t.forget(id);
              await api.join(t, id);
            }
          }
          if (!features) return;
          const P = (id) => t.players.get(id);
          const beside = async (id, other, dx) => api.move(t, id, [P(other).pos[0] + dx, P(other).pos[1], 0]);
          if (kind === 0) {
            for (const id of [a, b]) busy.add(id);
            await api.command(a, `call ${b}`);
            await api.command(b, 'answer');
            P(a).call = b;
            P(b).call = a;
          } else if (kind === 1) {
            const channel = 40 + i;
            for (const id of [c, d, e]) {
              busy.add(id);
              await api.command(id, `radio ${channel}`);
              t.tune(id, channel);
            }
            await api.command(e, '+radiotalk');
            P(e).tx = true;
          } else if (kind === 2) {
            await api.command(e, '-radiotalk');
            P(e).tx = false;
            await api.command(a, 'speaker');
            P(a).speaker = true;
            await beside(c, a, 2);
          } else if (kind === 3) {
            await api.command(b, 'hangup');
            Object.assign(P(a), { call: 0, speaker: false });
            P(b).call = 0;
            busy.add(f);
            busy.add(g);
            await api.game('interior', f, 9);
            P(f).interior = 9;
            await beside(g, f, 3);
          } else if (kind === 4) {
            await api.game('interior', f, 0);
            P(f).interior = 0;
            busy.add(h);
            await beside(h, g, 4);
            await api.vehicle(t, g, true);
            await api.vehicle(t, h, true);
            await api.wall(t, g, h, true);
          } else {
            await api.vehicle(t, g, false);
            await api.vehicle(t, h, false);
            await api.wall(t, g, h, false);
            busy.clear();
          }
        },
      });
    }
  }
  return { truth, steps };
}
