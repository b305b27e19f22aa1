// What the world says every voice client must hold: the resource's rules
// written down once, apart from its scripts, from the owner's settings
// (the resource's config.json with the server's convars over it). Game axes
// (z up); the voice client's axes swap y and z.
import { readFileSync } from 'node:fs';
import path from 'node:path';

export const FLOOR = -40;            // the plug-in's lowest volume: out of reach
const MUFFLE_DB = 15;                // a muffled voice is this much quieter
export const ACROSS_INTERIORS = 6;   // metres: another interior this close is heard muffled

// The settings the truth follows: config.json of the resource, then every
// convar qem_voice_<path with _> (ranges.shout: qem_voice_ranges_shout).
export function settingsOf(resourceDir, convars = {}) {
  const file = JSON.parse(readFileSync(path.join(resourceDir, 'config.json'), 'utf8'));
  const number = (key, v) => {
    const given = convars[`qem_voice_${key.replace(/\./g, '_')}`];
    return given !== undefined && given !== '' ? Number(given) : v;
  };
  const ranges = {};
  for (const mode of ['whisper', 'normal', 'shout', 'megaphone']) ranges[mode] = number(`ranges.${mode}`, file.ranges[mode]);
  const clicks = convars.qem_voice_radio_clicks ?? file.radio.clicks;
  return {
    ranges,
    reach: number('reach', file.reach),       // the farthest any voice carries
    listenRange: ranges.normal,                // the listener's range, speakers are scaled against it
    speakerRange: number('calls.speakerRange', file.calls.speakerRange), // a phone on speaker carries this far
    radioVolume: 20 * Math.log10(number('radio.volume', file.radio.volume) / 100), // dB, until a player sets it
    clicks: clicks === true || clicks === 'true' || clicks === '1',
    ringSeconds: number('calls.ringSeconds', file.calls.ringSeconds),
    markerSeconds: number('marker.seconds', file.marker.seconds),
  };
}

export const describeFilter = (f) => f;

const hostAxes = ([x, y, z]) => [x, z, y];

// The whole truth of a run: players and walls, and the voice modes as the
// server must have granted them.
export class Truth {
  constructor(settings) {
    this.settings = settings;
    this.players = new Map();
    this.walls = new Set();
  }

  add(id, fields) {
    this.players.set(id, {
      id, voiceId: 100 + id, name: `Player ${id}`, pos: [0, 0, 0], inVehicle: false, inGame: false, page: false,
      voiceClient: true, voiceOn: true, wine: false, whisper: [], dead: false, interior: 0, bucket: 0,
      ...this.modes(), ...fields,
    });
  }

  wall(a, b, between) {
    const key = a < b ? `${a}:${b}` : `${b}:${a}`;
    if (between) this.walls.add(key);
    else this.walls.delete(key);
  }

  walled(a, b) { return this.walls.has(a < b ? `${a}:${b}` : `${b}:${a}`); }

  // What the server script keeps for a player; a restart forgets it.
  // channels: listened to; radio: the one talked on; tx: the push-to-talk
  // key held; radioVolume: dB at this listener.
  modes() {
    return { mode: 'normal', channels: [], radio: 0, tx: false, radioVolume: this.settings.radioVolume, call: 0,
      speaker: false, megaphone: false, muted: false, incapacitated: false };
  }

  // A resource restart forgets every mode but those the server keeps by the
  // player's identifier (the speaking range, an admin's mute, the radio
  // volume): the scripts start afresh.
  restarted() {
    for (const id of this.players.keys()) this.forget(id);
  }

  // What the server forgets of a player whose game leaves or restarts: every
  // mode but those it keeps by the player's identifier.
  forget(id) {
    const p = this.players.get(id);
    const { mode, muted, radioVolume } = p;
    Object.assign(p, this.modes(), { whisper: [], mode, muted, radioVolume });
  }

  // Joins a channel alone (0: radio off), as /radio N does.
  tune(id, channel) {
    const p = this.players.get(id);
    p.channels = channel ? [channel] : [];
    p.radio = channel;
  }

  // The listener's whisper list at its voice client: the voice IDs of the
  // players it whispers to; null for none.
  whisperListOf(L) {
    if (!L.page || !L.whisper.length) return null;
    return L.whisper.map((id) => this.players.get(id).voiceId).sort((a, b) => a - b);
  }

  snapshot() {
    return [...this.players.values()].map((p) => ({ id: p.id, pos: [...p.pos], inGame: p.inGame, voiceOn: p.voiceOn,
      voiceClient: p.voiceClient, radio: p.radio, channels: [...p.channels], tx: p.tx, call: p.call, whisper: [...p.whisper],
      mode: p.mode, inVehicle: p.inVehicle, muted: p.muted, dead: p.dead }));
  }
}

const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);

// What listener L's voice client must hold for speaker S: {volume (dB, or
// null: not checked), atMost, place (host axes, or null), filter (or null),
// kind (a word for the matrix)}.
export function expected(truth, L, S) {
  if (!L.page || !L.inGame) {
    // The listener's game is gone: nobody stays above the floor it set.
    return { volume: null, atMost: FLOOR, place: null, filter: null, kind: 'game gone' };
  }
  // A voice client whose player is not in the game: the game knows nobody
  // to place, but nobody it set may stay above the floor.
  if (!S.inGame) return { volume: null, atMost: FLOOR, place: null, filter: null, kind: 'not in the game' };
  // Muted by an admin, dead or unconscious: nobody hears them.
  if (S.muted || S.dead || S.incapacitated) return { volume: FLOOR, place: null, filter: 'none', kind: 'silenced' };
  if (L.call === S.id && S.call === L.id) {
    return { volume: 0, place: hostAxes(L.pos), filter: 'none', kind: 'phone' };
  }
  // Heard on the radio only while they hold the key on a channel we listen to.
  if (S.tx && S.radio !== 0 && L.channels.includes(S.radio)) {
    return { volume: L.radioVolume, place: hostAxes(L.pos), filter: 'radio', kind: 'radio' };
  }
  const { ranges, reach, listenRange, speakerRange } = truth.settings;
  const d = distance(L.pos, S.pos);
  let near = { volume: FLOOR, place: null, filter: 'none', kind: 'out of reach' };
  // Another dimension: not heard nearby; another interior: muffled within
  // ACROSS_INTERIORS, not heard farther away.
  const across = L.interior !== S.interior;
  if (L.bucket !== S.bucket || (across && d > ACROSS_INTERIORS)) near.kind = 'elsewhere';
  else if (d <= reach) {
    const scaled = d * (listenRange / ranges[S.megaphone ? 'megaphone' : S.mode]);
    const walled = across || truth.walled(L.id, S.id);
    let v = FLOOR * (scaled / listenRange) ** 2;
    if (walled) v -= MUFFLE_DB;
    if (v < FLOOR) v = FLOOR;
    const filter = walled ? (L.inVehicle && S.inVehicle ? 'vehicle' : 'muffled') : 'none';
    near = { volume: Math.fround(v), place: hostAxes(S.pos), filter, kind: walled ? filter : 'near', scaled };
  }
  // The other end of a call on speaker within the speaker range of us: from
  // that phone, with the radio's sound, unless they are as loud nearby; by
  // the rules of nearby voices (the same dimension; through a wall or from
  // another interior close by, muffled instead).
  for (const A of truth.players.values()) {
    if (A.id === L.id || A.id === S.id || !A.inGame || !A.speaker || A.call !== S.id || S.call !== A.id) continue;
    const dA = distance(L.pos, A.pos);
    if (dA > speakerRange || A.bucket !== L.bucket) continue;
    const acrossA = A.interior !== L.interior;
    if (acrossA && dA > ACROSS_INTERIORS) continue;
    const scaled = dA * (listenRange / speakerRange);
    if (near.scaled !== undefined && near.scaled <= scaled) continue;
    const muffled = acrossA || truth.walled(L.id, A.id);
    let v = FLOOR * (scaled / listenRange) ** 2;
    if (muffled) v -= MUFFLE_DB;
    v = Math.max(FLOOR, v);
    return { volume: Math.fround(v), place: hostAxes(A.pos), filter: muffled ? 'muffled' : 'radio',
      kind: muffled ? 'muffled speaker' : 'speaker' };
  }
  delete near.scaled;
  return near;
}
