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

export function scenario({ players, long, winePlayers }) {
  const truth = new Truth();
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

  const walk = (api, t, list, metres) => Promise.all(list.map((id) => {
    const p = t.players.get(id);
    const a = rnd() * 2 * Math.PI;
    return api.move(t, id, [Math.round((p.pos[0] + Math.cos(a) * metres) * 100) / 100,
      Math.round((p.pos[1] + Math.sin(a) * metres) * 100) / 100, 0]);
  }));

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
        t.players.get(1).radio = 3;
        t.players.get(5).radio = 3;
        t.players.get(8).radio = 911;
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
        t.players.get(3).radio = 7;
        t.players.get(3).mode = 'normal';
      },
    },
    {
      name: 'a call rings: 2 calls 6, who has not answered yet', fault: 5,
      chat: [[6, /calls you/i], [2, /calling|rings/i]],
      async act(api) {
        await api.command(2, 'call 6');
      },
    },
    {
      name: '6 answers; then 4 calls 6, who is busy', fault: 5,
      chat: [[4, /busy/i]],
      async act(api, t) {
        await api.command(6, 'answer');
        t.players.get(2).call = 6;
        t.players.get(6).call = 2;
        await api.command(4, 'call 6');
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
        t.players.get(2).whisper = [1];
        await api.settle(300);
        t.players.get(2).radio = 5;
        t.players.get(1).radio = 5;
        await api.crash(t, 2);
      },
    },
    {
      name: '2 comes back', fault: null,
      async act(api, t) {
        Object.assign(t.players.get(2), { whisper: [], mode: 'normal', radio: 0, call: 0 });
        await api.join(t, 2);
      },
    },
    {
      name: '3\'s voice client disconnects: the indicator says why; nobody has the game\'s voice chat on', fault: 8,
      indicator: [[3, /no voice.*(server|session)/i]],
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
  ];
  if (long) {
    // Many rounds of walking, every player a few metres each time, with
    // teleports, leaves and joins between them.
    for (let i = 0; i < 12; i++) {
      steps.push({
        name: `walk ${i + 1}`, fault: null,
        async act(api, t) {
          const inGame = [...t.players.values()].filter((p) => p.inGame && p.voiceClient).map((p) => p.id);
          await walk(api, t, inGame, 4 + 10 * rnd());
          if (i % 4 === 1) {
            const id = inGame[Math.floor(rnd() * inGame.length)];
            await api.move(t, id, [Math.round(rnd() * 3000), 0, 0]);
          }
          if (i % 4 === 3) {
            const id = inGame[Math.floor(rnd() * inGame.length)];
            if (t.players.get(id).call === 0 && t.players.get(id).whisper.length === 0) {
              await api.leave(t, id);
              await api.settle(200);
              await api.join(t, id);
            }
          }
        },
      });
    }
  }
  return { truth, steps };
}
