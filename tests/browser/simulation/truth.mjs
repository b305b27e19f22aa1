// What the world says every voice client must hold: the resource's rules
// written down once, apart from its scripts. Game axes (z up); the voice
// client's axes swap y and z.
export const FLOOR = -40;            // the plug-in's lowest volume: out of reach
export const REACH = 30;             // the farthest any voice carries
export const LISTEN_RANGE = 15;      // the listener's range, speakers are scaled against it
export const RANGES = { whisper: 3, normal: 15, shout: 30 };
const MUFFLE_DB = 15;

export const describeFilter = (f) => f;

const hostAxes = ([x, y, z]) => [x, z, y];

// The whole truth of a run: players and walls, and the voice modes as the
// server must have granted them.
export class Truth {
  constructor() {
    this.players = new Map();
    this.walls = new Set();
  }

  add(id, fields) {
    this.players.set(id, {
      id, voiceId: 100 + id, name: `Player ${id}`, pos: [0, 0, 0], inVehicle: false, inGame: false, page: false,
      voiceClient: true, voiceOn: true, wine: false, mode: 'normal', radio: 0, call: 0, whisper: [], ...fields,
    });
  }

  wall(a, b, between) {
    const key = a < b ? `${a}:${b}` : `${b}:${a}`;
    if (between) this.walls.add(key);
    else this.walls.delete(key);
  }

  walled(a, b) { return this.walls.has(a < b ? `${a}:${b}` : `${b}:${a}`); }

  // A resource restart forgets every mode: the scripts start afresh.
  restarted() {
    for (const p of this.players.values()) Object.assign(p, { mode: 'normal', radio: 0, call: 0, whisper: [] });
  }

  // The listener's whisper list at its voice client: the voice IDs of the
  // players it whispers to; null for none.
  whisperListOf(L) {
    if (!L.page || !L.whisper.length) return null;
    return L.whisper.map((id) => this.players.get(id).voiceId).sort((a, b) => a - b);
  }

  snapshot() {
    return [...this.players.values()].map((p) => ({ id: p.id, pos: [...p.pos], inGame: p.inGame, voiceOn: p.voiceOn,
      voiceClient: p.voiceClient, radio: p.radio, call: p.call, whisper: [...p.whisper], mode: p.mode, inVehicle: p.inVehicle }));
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
  if (L.call === S.id && S.call === L.id) {
    return { volume: 0, place: hostAxes(L.pos), filter: 'none', kind: 'phone' };
  }
  if (L.radio !== 0 && L.radio === S.radio) {
    return { volume: 0, place: hostAxes(L.pos), filter: 'radio', kind: 'radio' };
  }
  const d = distance(L.pos, S.pos);
  if (d > REACH) return { volume: FLOOR, place: null, filter: 'none', kind: 'out of reach' };
  const scaled = d * (LISTEN_RANGE / RANGES[S.mode]);
  const walled = truth.walled(L.id, S.id);
  let v = FLOOR * (scaled / LISTEN_RANGE) ** 2;
  if (walled) v -= MUFFLE_DB;
  if (v < FLOOR) v = FLOOR;
  const filter = walled ? (L.inVehicle && S.inVehicle ? 'vehicle' : 'muffled') : 'none';
  return { volume: Math.fround(v), place: hostAxes(S.pos), filter, kind: walled ? filter : 'near' };
}
