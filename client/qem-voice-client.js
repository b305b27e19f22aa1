// QEM Voice game client: the game UI page's side of the plug-in's protocol.
//
// The plug-in listens on ws://127.0.0.1:17814 and reads three JSON messages
// by fixed text patterns, not with a JSON parser: compact JSON, the keys in
// the order and nesting below. The builders write exactly that;
// QemVoiceClient keeps the connection, reconnects with backoff when the
// plug-in restarts or refuses, and sends the game's current state again
// after each reconnect instead of a backlog: the latest position update
// wins, the whisper list and the filters are sent as they are now.
//
// On every connection it first says hello; a plug-in that knows the
// two-way channel then tells the page its own client ID and whether a voice
// session runs (onState), and who starts and stops talking (onTalking).
// docs/PROTOCOL.md describes every message in both directions.
//
//   import { QemVoiceClient } from './qem-voice-client.js';
//   const voice = new QemVoiceClient();
//   voice.onState(({ session, clientId }) => tellTheGame(clientId));
//   voice.onTalking(({ clientId, talking }) => showSpeaker(clientId, talking));
//   voice.start();
//   voice.sendPosition({ position, direction, voiceRange: 15, nearbyPlayers });
//   voice.whisper({ add: [12], remove: [7] });
//   voice.setFilter(12, 'radio');   // and 'none' to clear it
//
// Voice modes built from the same three messages: radio and phone partners
// (setRadioPartners, setPhonePartners), each speaker's own range
// (setSpeakerRange) and whispering to a chosen set (whisperTo).
//
// The hello asks for the gate (option gate, default true): while the page
// is connected, the plug-in turns every voice on the session's server
// connection into silence unless the page places it in reach or lets it
// through (setLetThrough: a player whispering to us, the server's staff).

export const DEFAULT_URL = 'ws://127.0.0.1:17814';
export const DEFAULT_VOICE_RANGE = 15;
export const MAX_MESSAGE_BYTES = 65535; // the plug-in refuses longer frames
export const MAX_WHISPER_TARGETS = 64;  // further IDs are dropped by the plug-in
export const FILTERS = Object.freeze(['radio', 'muffled', 'none']);
export const PROTOCOL = 1;              // the two-way channel this module speaks
// Speaker ranges by name, for setSpeakerRange: a listener's range of 15 is
// the plug-in's own default.
export const SPEAKER_RANGES = Object.freeze({ whisper: 3, normal: 15, shout: 30 });

function clientId(id, what) {
  // The plug-in keeps the low 16 bits: 65537 would address client 1.
  if (!Number.isInteger(id) || id < 1 || id > 65535) {
    throw new RangeError(`${what}: a client ID is an integer from 1 to 65535, not ${id}`);
  }
  return id;
}

function finite(v, what) {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new TypeError(`${what} must be a finite number, not ${v}`);
  return v;
}

function vector(v, what) {
  if (v === null || typeof v !== 'object') throw new TypeError(`${what} must be an object {x, y, z}`);
  return { x: finite(v.x, `${what}.x`), y: finite(v.y, `${what}.y`), z: finite(v.z, `${what}.z`) };
}

function checkedLength(text) {
  if (text.length > MAX_MESSAGE_BYTES) {
    throw new RangeError(`message of ${text.length} bytes: the plug-in takes at most ${MAX_MESSAGE_BYTES}`);
  }
  return text;
}

/**
 * The positionUpdate message. Game axes, z up: the plug-in swaps y and z for
 * the voice client. `distance` of a player defaults to its distance from
 * `position`; `direction` may be left out (the listener then faces +y).
 *
 * Voice modes, all optional (without them the message is as it always was):
 * - a player's `range` is the speaker's own voice range (whisper, shout):
 *   the distance sent is scaled by voiceRange / range, so the plug-in's
 *   -40 dB edge lies at the speaker's range instead of the listener's;
 * - `radioPartners` and `phonePartners` (client IDs) are not placed in space:
 *   each is listed at the listener's own position, after the nearby players
 *   and instead of any nearby entry of theirs (radio first, when an ID is in
 *   both). Phone partners are heard at full volume (distance 0), radio
 *   partners at `radioVolume` (dB, default 0: full volume), at the distance
 *   radioDistance gives. The radio filter is a message of its own: send
 *   audioFilterMessage(id, 'radio') after the update for every radio
 *   partner, as the update resets it.
 */
export function positionUpdateMessage({ position, direction, isInVehicle = false, voiceRange = DEFAULT_VOICE_RANGE,
  nearbyPlayers = [], radioPartners = [], phonePartners = [], radioVolume = 0 }) {
  const me = vector(position, 'position');
  const player = { position: me };
  if (direction !== undefined) player.direction = vector(direction, 'direction');
  // Before the list: the plug-in takes the first isInVehicle of the text as ours.
  player.isInVehicle = Boolean(isInVehicle);
  const range = finite(voiceRange, 'voiceRange');
  const listenerRange = range > 0 ? range : DEFAULT_VOICE_RANGE; // as the plug-in reads it
  if (!Array.isArray(nearbyPlayers)) throw new TypeError('nearbyPlayers must be an array');
  const radio = idList(radioPartners, 'radioPartners');
  const partners = new Set([...radio, ...idList(phonePartners, 'phonePartners')]);
  const radioAt = radioDistance(finite(radioVolume, 'radioVolume'), listenerRange);
  const players = [];
  nearbyPlayers.forEach((p, i) => {
    const what = `nearbyPlayers[${i}]`;
    const at = vector(p, what);
    const id = clientId(p.tsClientId, `${what}.tsClientId`);
    if (partners.has(id)) return;
    let distance = p.distance === undefined
      ? Math.hypot(at.x - me.x, at.y - me.y, at.z - me.z)
      : finite(p.distance, `${what}.distance`);
    if (p.range !== undefined) {
      const own = finite(p.range, `${what}.range`);
      if (own <= 0) throw new RangeError(`${what}.range must be above 0, not ${own}`);
      distance = distance * (listenerRange / own);
    }
    // Flat objects only: the plug-in ends an element at its first '}'.
    players.push({
      tsClientId: id, x: at.x, y: at.y, z: at.z, distance,
      muffled: Boolean(p.muffled), isInVehicle: Boolean(p.isInVehicle),
    });
  });
  const onRadio = new Set(radio);
  for (const id of partners) {
    const distance = onRadio.has(id) ? radioAt : 0;
    players.push({ tsClientId: id, x: me.x, y: me.y, z: me.z, distance, muffled: false, isInVehicle: false });
  }
  return checkedLength(JSON.stringify({ type: 'positionUpdate', player, voiceRange: range, nearbyPlayers: players }));
}

/**
 * The distance at which the plug-in sets a voice to `dB` for a listener of
 * `range`: it sets -40 * (d / range)^2 dB, down to -40 dB at the range.
 * 0 dB and above: distance 0 (full volume).
 */
export function radioDistance(dB, range) {
  return dB >= 0 ? 0 : range * Math.sqrt(Math.min(40, -dB) / 40);
}

function idList(list, what) {
  if (!Array.isArray(list)) throw new TypeError(`${what} must be an array`);
  return list.map((id, i) => clientId(id, `${what}[${i}]`));
}

/** The whisperUpdate message: the plug-in applies `add` first, then `remove`. */
export function whisperUpdateMessage({ add = [], remove = [] } = {}) {
  return checkedLength(JSON.stringify({ type: 'whisperUpdate', add: idList(add, 'add'), remove: idList(remove, 'remove') }));
}

/**
 * The audioFilter message. A cleared filter goes as the string "none": the
 * plug-in reads only a quoted value, so null would leave the filter on.
 */
export function audioFilterMessage(id, filter) {
  const value = filter === null || filter === undefined ? 'none' : filter;
  if (!FILTERS.includes(value)) {
    throw new RangeError(`filter ${JSON.stringify(filter)}: one of ${FILTERS.join(', ')} ` +
      '(the in-vehicle sound comes from positionUpdate flags)');
  }
  return JSON.stringify({ type: 'audioFilter', clientId: clientId(id, 'clientId'), filter: value });
}

/**
 * The hello that opts a connection in to the plug-in's state and talking
 * messages; with gate, also in to the gate (only voices the page places in
 * reach or lets through are heard).
 */
export function helloMessage({ gate = false } = {}) {
  return gate ? `{"type":"hello","protocol":${PROTOCOL},"gate":true}` : `{"type":"hello","protocol":${PROTOCOL}}`;
}

/** The letThrough message: the whole set of voices heard whatever their placement. */
export function letThroughMessage(ids) {
  return checkedLength(JSON.stringify({ type: 'letThrough', clients: [...new Set(idList(ids, 'letThrough'))] }));
}

// The plug-in's state as the page knows it; this one while there is no
// connection, or the plug-in has not told (yet).
export const NO_SESSION = Object.freeze({
  known: false, plugin: null, version: null, protocol: 0, session: false, clientId: 0, gate: false, dropped: 0,
});

function wholeNumber(v, low, high) {
  return Number.isInteger(v) && v >= low && v <= high ? v : null;
}

/**
 * A message from the plug-in as the module reports it: {kind: 'state',
 * state} or {kind: 'talking', clientId, talking, whisper}; null for anything
 * else (an unknown type, a field of the wrong kind, no JSON at all).
 */
export function readPluginMessage(text) {
  if (typeof text !== 'string') return null;
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (m === null || typeof m !== 'object') return null;
  if (m.type === 'state') {
    const protocol = wholeNumber(m.protocol, 0, Number.MAX_SAFE_INTEGER);
    const id = wholeNumber(m.clientId, 0, 65535);
    if (protocol === null || id === null || typeof m.session !== 'boolean') return null;
    return {
      kind: 'state',
      state: Object.freeze({
        known: true, plugin: String(m.plugin ?? ''), version: String(m.version ?? ''), protocol,
        session: m.session, clientId: id, gate: m.gate === true,
        dropped: wholeNumber(m.dropped, 0, Number.MAX_SAFE_INTEGER) ?? 0,
      }),
    };
  }
  if (m.type === 'talking') {
    const id = wholeNumber(m.clientId, 1, 65535);
    if (id === null || typeof m.talking !== 'boolean') return null;
    return { kind: 'talking', clientId: id, talking: m.talking, whisper: m.talking && m.whisper === true };
  }
  return null;
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

// Whether the browser lets this page reach the loopback address: the state
// of the permission that decides it ('granted', 'prompt', 'denied'), or null
// where the page needs none or the browser has no such permission.
async function loopbackPermission() {
  const host = globalThis.location?.hostname;
  if (host === undefined || LOOPBACK_HOSTS.has(host) || host.endsWith('.localhost')) return null;
  const query = globalThis.navigator?.permissions?.query;
  if (typeof query !== 'function') return null;
  // Since Chromium 142 the loopback address has a permission of its own.
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return { name, state: (await globalThis.navigator.permissions.query({ name })).state };
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

function report(error) {
  // A throwing callback must not break the connection's bookkeeping.
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else setTimeout(() => { throw error; });
}

/**
 * Plans the position update for a position of the game and the voice modes,
 * without sending anything: a pure function of its inputs.
 *
 * `modes`: radio and phone (partners' client IDs), radioVolume (dB),
 * released (former partners), roster and gone (every player the game knows,
 * and those who left it), floored (at the edge already in this session),
 * ranges (client ID -> the speaker's own range), own (our client ID). With
 * none of them set the game's update goes as it is.
 *
 * Returns { message, ids (every client the message lists), floor (at the
 * edge once it is sent), edge (listed at the edge by this message), settled
 * (gone players at the edge already: off the gone list) }.
 */
export function planPosition(update, { radio = [], phone = [], radioVolume = 0, released = [], roster = [], gone = [],
  floored = [], ranges = new Map(), own = 0 } = {}) {
  const radioSet = new Set(radio);
  const phoneSet = new Set(phone);
  const modes = radioSet.size || phoneSet.size || released.length || ranges.size || roster.length || gone.length;
  if (!modes) {
    const message = positionUpdateMessage(update);
    return { message, ids: (update.nearbyPlayers || []).map((p) => p.tsClientId), floor: [], edge: [], settled: [] };
  }
  let nearby = update.nearbyPlayers || [];
  if (!Array.isArray(nearby)) throw new TypeError('nearbyPlayers must be an array');
  const listed = new Set(nearby.map((p) => p && p.tsClientId));
  nearby = nearby.map((p) => (p && p.range === undefined && ranges.has(p.tsClientId)
    ? { ...p, range: ranges.get(p.tsClientId) } : p));
  // A former partner no longer nearby would keep full volume: once more at
  // the edge of the range, which is what every player out of reach gets.
  const range = update.voiceRange === undefined ? DEFAULT_VOICE_RANGE : update.voiceRange;
  const edgeDistance = typeof range === 'number' && range > 0 ? range : DEFAULT_VOICE_RANGE;
  const partner = (id) => radioSet.has(id) || phoneSet.has(id);
  const floor = [];
  const edge = [];
  const settled = [];
  const atEdge = (id) => {
    const { x, y, z } = update.position;
    nearby.push({ tsClientId: id, x, y, z, distance: edgeDistance });
    listed.add(id);
    edge.push(id);
  };
  const rostered = new Set(roster);
  for (const id of released) {
    if (!listed.has(id) && !partner(id) && update.position) {
      atEdge(id);
      if (rostered.has(id)) floor.push(id);
    }
  }
  // Everyone else the game knows, once, at the edge (not the own ID).
  const onceFloored = new Set(floored);
  for (const id of [...roster, ...gone]) {
    if (listed.has(id) || partner(id) || id === own || !update.position) continue;
    if (onceFloored.has(id)) settled.push(id);
    else atEdge(id);
    floor.push(id);
  }
  const message = positionUpdateMessage({
    ...update, nearbyPlayers: nearby, radioPartners: [...radioSet], phonePartners: [...phoneSet], radioVolume,
  });
  const ids = [...new Set([...nearby.map((p) => p.tsClientId), ...radioSet, ...phoneSet])];
  return { message, ids, floor, edge, settled };
}

// The voice modes a position update is planned from, and what each sent
// update leaves at the edge of the range: no socket, no timers.
class VoiceModes {
  radio = new Set();      // partners heard over the radio
  radioVolume = 0;        // dB, at which they are heard
  phone = new Set();      // partners heard on the phone
  ranges = new Map();     // client ID -> the speaker's own voice range
  roster = new Set();     // every player the game knows on the voice server (setRoster)
  #released = new Set();  // former partners, listed once more at the edge of the range
  #gone = new Set();      // left the roster: listed once more at the edge of the range
  #floored = new Set();   // sent at the edge in this session and not listed since
  #pending = null;        // the plan of the position waiting to go out

  // Replaces one list of partners; those who leave it go once to the edge.
  setPartners(set, ids) {
    const next = new Set(ids);
    for (const id of set) if (!next.has(id)) this.#released.add(id);
    set.clear();
    for (const id of next) {
      set.add(id);
      this.#released.delete(id);
    }
  }

  setRoster(ids) {
    const next = new Set(ids);
    for (const id of this.roster) if (!next.has(id)) this.#gone.add(id);
    for (const id of next) this.#gone.delete(id);
    this.roster = next;
  }

  // The plan for a position of the game, kept until it is sent.
  plan(update, own) {
    const plan = planPosition(update, {
      radio: [...this.radio], phone: [...this.phone], radioVolume: this.radioVolume,
      released: [...this.#released], roster: [...this.roster], gone: [...this.#gone], floored: [...this.#floored],
      ranges: this.ranges, own,
    });
    for (const id of plan.settled) this.#gone.delete(id);
    this.#pending = plan;
    return plan;
  }

  // The planned position went out: former partners are placed, a player
  // off the roster went once at the edge (one still listed by an update of
  // the game from before they left waits for the next), and who is at the
  // edge now stays there until the game lists them again (or a new session).
  sent() {
    this.#released.clear();
    for (const id of this.#pending.edge) this.#gone.delete(id);
    this.#floored = new Set(this.#pending.floor);
  }

  // A new session or connection: nobody is at the edge yet.
  unfloor() { this.#floored.clear(); }
}

/**
 * The connection to the plug-in (socket, reconnect, hello, the plug-in's state),
 * with the game's voice state: the voice modes a position update is planned
 * from are kept apart (VoiceModes, planPosition).
 *
 * Options: url, minDelay and maxDelay (ms, the reconnect backoff doubles
 * from one to the other), connectTimeout (ms; a connection that does not
 * open by then is given up and tried again: a browser that asks the user
 * for local network access holds it until the user answers), keepRadio (send
 * a player's radio filter again after each position update that lists them,
 * which resets it; default true), hello (say hello on every connection, so
 * that the plug-in reports its state and who talks; default true), gate
 * (ask for the gate in that hello: voices the page neither places in reach
 * nor lets through are silent; default true; needs hello),
 * onStatus, onState, onTalking and onError (callbacks, as the methods of
 * those names), WebSocket (the class to use).
 */
export class QemVoiceClient {
  #url; #minDelay; #maxDelay; #connectTimeout; #keepRadio; #hello; #gate; #WebSocket;
  #listeners = { status: new Set(), state: new Set(), talking: new Set(), error: new Set() };
  #ws = null;
  #status = 'idle';
  #failure = null;
  #attempt = 0;
  #timer = null;           // the reconnect, or the connect timeout
  #flushTimer = null;      // a position waiting for the socket
  #update = null;          // the latest position update as the game gave it
  #position = null;        // the latest position message and its players
  #positionIds = [];
  #positionSent = true;
  #whisper = new Set();    // who hears us, as the game wants it now
  #unwhispered = new Set(); // removed while offline: the plug-in may still hold them
  #filters = new Map();    // client ID -> filter, as the game wants it now
  #filtersOffline = new Set();
  #modes = new VoiceModes(); // partners, the roster, speaker ranges: what the position is planned from
  #letThrough = [];        // voices heard whatever their placement (setLetThrough)
  #state = NO_SESSION;
  #sessionId = 0;          // the own client ID last known in this session
  #talking = new Map();    // client ID -> whisper, while they talk

  constructor({ url = DEFAULT_URL, minDelay = 250, maxDelay = 5000, connectTimeout = 5000, keepRadio = true,
    hello = true, gate = true, onStatus = null, onState = null, onTalking = null, onError = null,
    WebSocket = globalThis.WebSocket } = {}) {
    this.#url = url;
    this.#connectTimeout = connectTimeout;
    this.#minDelay = minDelay;
    this.#maxDelay = maxDelay;
    this.#keepRadio = keepRadio;
    this.#hello = hello;
    this.#gate = hello && gate;
    this.#WebSocket = WebSocket;
    if (onStatus) this.onStatus(onStatus);
    if (onState) this.onState(onState);
    if (onTalking) this.onTalking(onTalking);
    if (onError) this.onError(onError);
  }

  /** The connection: 'idle', 'connecting', 'open', 'waiting' (to reconnect) or 'stopped'. */
  get status() { return this.#status; }
  get connected() { return this.#status === 'open'; }
  /** Why the last attempt failed or the connection ended, {reason, message}; null while open. */
  get failure() { return this.#failure; }
  /** The plug-in's latest state; NO_SESSION while there is no connection. */
  get state() { return this.#state; }
  get session() { return this.#state.session; }
  /** The own client ID on the voice server; 0 when there is no session. */
  get clientId() { return this.#state.clientId; }
  /** Who talks now: client ID -> whether they whisper to us. */
  get talking() { return new Map(this.#talking); }

  /** Callbacks; each returns a function that removes it again. */
  onStatus(cb) { return this.#listen('status', cb); }
  onState(cb) { return this.#listen('state', cb); }
  onTalking(cb) { return this.#listen('talking', cb); }
  /** Each failed attempt and each ended connection: {reason, message, attempt, delay}. */
  onError(cb) { return this.#listen('error', cb); }

  start() {
    if (this.#status === 'idle' || this.#status === 'stopped') {
      this.#attempt = 0;
      this.#connect();
    }
  }

  stop() {
    clearTimeout(this.#timer);
    clearTimeout(this.#flushTimer);
    this.#timer = this.#flushTimer = null;
    const ws = this.#ws;
    this.#ws = null;
    this.#setStatus('stopped');
    if (ws) ws.close(1000);
    this.#lost();
  }

  /** Sends a position update now, or keeps it as the latest for later. */
  sendPosition(update) {
    this.#buildPosition(update);
  }

  /** Changes who hears us; the plug-in keeps at most 64. */
  whisper({ add = [], remove = [] } = {}) {
    const message = whisperUpdateMessage({ add, remove });
    for (const id of add) {
      this.#whisper.add(id);
      this.#unwhispered.delete(id);
    }
    for (const id of remove) {
      this.#whisper.delete(id);
      this.#unwhispered.add(id);
    }
    if (this.#send(message)) this.#unwhispered.clear();
  }

  /**
   * Whispers to exactly these players (an empty list: to nobody, the voice
   * goes to everyone around again): one whisperUpdate with the difference.
   */
  whisperTo(ids) {
    const want = new Set(idList(ids, 'whisperTo'));
    if (want.size > MAX_WHISPER_TARGETS) {
      throw new RangeError(`whisperTo: at most ${MAX_WHISPER_TARGETS} players, not ${want.size}`);
    }
    const add = [...want].filter((id) => !this.#whisper.has(id));
    const remove = [...this.#whisper].filter((id) => !want.has(id));
    if (add.length || remove.length) this.whisper({ add, remove });
  }

  /** 'radio', 'muffled', or 'none' (null clears too) for one player's voice. */
  setFilter(id, filter) {
    const message = audioFilterMessage(id, filter);
    this.#filters.set(id, filter === null || filter === undefined ? 'none' : filter);
    if (!this.#send(message)) this.#filtersOffline.add(id);
  }

  /**
   * The players heard over the radio (not placed in space, the radio
   * filter), replacing the list; [] ends it. `volume`: the radio's volume in
   * dB (0, full volume, at first; left out: as it was), for which they are
   * listed at the distance radioDistance gives. Takes effect at once when a
   * position was sent before, else with the first one.
   */
  setRadioPartners(ids, { volume } = {}) {
    const list = idList(ids, 'setRadioPartners');
    if (volume !== undefined) this.#modes.radioVolume = finite(volume, 'setRadioPartners volume');
    this.#setPartners(this.#modes.radio, list);
  }

  /** The radio's volume in dB (setRadioPartners). */
  get radioVolume() { return this.#modes.radioVolume; }

  /** The players heard on the phone (full volume, not placed in space, no filter). */
  setPhonePartners(ids) { this.#setPartners(this.#modes.phone, idList(ids, 'setPhonePartners')); }

  /**
   * Every player the game knows on the voice server (client IDs). A player
   * on the roster who is not in a position update (nearby or a partner) is
   * listed once at the edge of the range, the lowest volume: when they join
   * the roster, drop out of the update, and again after each new session or
   * reconnect; a player taken off the roster once more. So nobody out of
   * reach keeps the voice client's default volume or their last one.
   */
  setRoster(ids) {
    this.#modes.setRoster(idList(ids, 'setRoster'));
    if (this.#update) this.#buildPosition(this.#update);
  }

  get roster() { return [...this.#modes.roster]; }

  /**
   * The voices heard whatever their placement, with the gate: a player
   * whispering to us, the server's staff on the voice server. Replaces the
   * set ([] empties it); sent when it changes and again on every connection
   * and new session. Without the gate nothing is sent.
   */
  setLetThrough(ids) {
    const next = [...new Set(idList(ids, 'setLetThrough'))];
    letThroughMessage(next); // checks its length
    const same = next.length === this.#letThrough.length && next.every((id, i) => id === this.#letThrough[i]);
    this.#letThrough = next;
    if (!same) this.#sendLetThrough();
  }

  get letThrough() { return [...this.#letThrough]; }

  #sendLetThrough() {
    if (this.#gate) this.#send(letThroughMessage(this.#letThrough));
  }

  get radioPartners() { return [...this.#modes.radio]; }
  get phonePartners() { return [...this.#modes.phone]; }

  /**
   * A speaker's own voice range (a number in the game's unit, or 'whisper',
   * 'normal', 'shout' from SPEAKER_RANGES); null goes back to the listener's
   * range. Applies to the player's nearby entries that carry no range.
   */
  setSpeakerRange(id, range) {
    clientId(id, 'setSpeakerRange');
    if (range === null || range === undefined) {
      this.#modes.ranges.delete(id);
    } else {
      const value = typeof range === 'string' ? SPEAKER_RANGES[range] : range;
      if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
        throw new RangeError(`setSpeakerRange: a range above 0 or one of ${Object.keys(SPEAKER_RANGES).join(', ')}, `
          + `not ${JSON.stringify(range)}`);
      }
      this.#modes.ranges.set(id, value);
    }
    if (this.#update) this.#buildPosition(this.#update);
  }

  #setPartners(set, ids) {
    this.#modes.setPartners(set, ids);
    if (this.#update) this.#buildPosition(this.#update);
  }

  // The message for a position update of the game, with the voice modes.
  #buildPosition(update, reapply = this.#keepRadio) {
    const plan = this.#modes.plan(update, this.#state.clientId);
    this.#update = update;
    this.#position = plan.message;
    this.#positionIds = plan.ids;
    this.#positionSent = false;
    this.#flushPosition(reapply);
  }

  #listen(kind, cb) {
    if (typeof cb !== 'function') throw new TypeError(`on${kind[0].toUpperCase()}${kind.slice(1)} takes a function`);
    this.#listeners[kind].add(cb);
    return () => this.#listeners[kind].delete(cb);
  }

  #emit(kind, value) {
    for (const cb of [...this.#listeners[kind]]) {
      try {
        cb(value);
      } catch (e) {
        report(e);
      }
    }
  }

  #setStatus(status, extra = {}) {
    this.#status = status;
    this.#emit('status', { status, attempt: this.#attempt, ...extra });
  }

  #setState(state) {
    // A session on another server connection (another own client ID; 0 is
    // the same one whose ID the voice client could not say) has other
    // speakers: those of the old one are heard no more.
    const moved = state.clientId && this.#sessionId && state.clientId !== this.#sessionId;
    if (!state.session || moved) this.#quiet();
    const started = state.session && (!this.#state.session || moved);
    this.#sessionId = !state.session ? 0 : state.clientId || this.#sessionId;
    this.#state = state;
    if (started) this.#sessionStarted();
    this.#emit('state', state);
  }

  // Nobody is heard talking any more: each one still talking is reported
  // as stopped, as the plug-in sends nothing once the session has ended.
  #quiet() {
    const own = this.#state.clientId;
    const was = [...this.#talking.keys()];
    this.#talking.clear();
    for (const id of was) this.#emit('talking', { clientId: id, talking: false, whisper: false, own: id === own });
  }

  // A voice session (re)started: the plug-in has dropped the whisper list of
  // the one before, and the voice client's new server connection knows none
  // of the volumes set before. The whisper list goes again, and with the next
  // position every player out of reach at the edge.
  #sessionStarted() {
    if (this.#whisper.size) this.#send(whisperUpdateMessage({ add: [...this.#whisper] }));
    // The plug-in's gate starts a new session with nobody let through.
    if (this.#letThrough.length) this.#sendLetThrough();
    this.#modes.unfloor();
    if (this.#update) this.#buildPosition(this.#update);
  }

  // The connection is gone: no session, as far as this page can tell.
  #lost() {
    if (this.#state.known || this.#talking.size) this.#setState(NO_SESSION);
  }

  #onMessage(data) {
    const m = readPluginMessage(data);
    if (m === null) return;
    if (m.kind === 'state') {
      this.#setState(m.state);
      return;
    }
    if (!this.#state.session) return;
    if (m.talking) this.#talking.set(m.clientId, m.whisper);
    else if (!this.#talking.delete(m.clientId)) return; // was not talking: nothing changes
    this.#emit('talking', { clientId: m.clientId, talking: m.talking, whisper: m.whisper,
      own: m.clientId === this.#state.clientId });
  }

  #connect() {
    this.#setStatus('connecting');
    let ws;
    try {
      ws = new this.#WebSocket(this.#url);
    } catch (e) {
      this.#retry({ reason: 'error', message: `cannot open ${this.#url}: ${e && e.message}` });
      return;
    }
    this.#ws = ws;
    let opened = false;
    let timedOut = false;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (ws === this.#ws && ws.readyState === 0) {
        timedOut = true;
        ws.close(); // its close event retries
      }
    }, this.#connectTimeout);
    ws.onopen = () => {
      if (ws !== this.#ws) return;
      opened = true;
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#attempt = 0;
      this.#failure = null;
      // Hello and the state as it is now go first, then the page hears
      // that the connection is open.
      this.#status = 'open';
      if (this.#hello) this.#send(helloMessage({ gate: this.#gate }));
      if (this.#letThrough.length) this.#sendLetThrough();
      this.#resync();
      this.#setStatus('open');
    };
    ws.onmessage = (e) => {
      if (ws === this.#ws) this.#onMessage(e.data);
    };
    ws.onclose = (e) => {
      if (ws !== this.#ws) return;
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#ws = null;
      this.#lost();
      if (opened) {
        this.#retry({ reason: 'closed', message: `the plug-in's connection ended (code ${e.code})` });
      } else if (timedOut) {
        this.#retry({ reason: 'timeout', message: `no answer from ${this.#url} within ${this.#connectTimeout} ms `
          + '(a browser that asks the user for local network access waits for the answer)' });
      } else {
        this.#diagnose();
      }
    };
    ws.onerror = () => {}; // a close follows
  }

  // A connection that failed before it opened: the browser refused it, or
  // nothing listens on the port. The browser does not tell which, so the
  // page's permission decides.
  async #diagnose() {
    const permission = await loopbackPermission();
    if (this.#status !== 'connecting' || this.#ws !== null) return; // stopped or started anew meanwhile
    if (permission && permission.state !== 'granted') {
      this.#retry({ reason: 'blocked', message: `the browser keeps this page (${globalThis.location.origin}) from `
        + `${this.#url}: its ${permission.name} permission is ${permission.state}; grant it, or serve the page `
        + 'from http://127.0.0.1' });
    } else {
      this.#retry({ reason: 'refused', message: `nothing answers at ${this.#url}: is the voice client running `
        + 'with QEM Voice enabled? (or another program holds the port)' });
    }
  }

  #retry(failure) {
    if (this.#status === 'stopped') return;
    this.#failure = Object.freeze(failure);
    const delay = Math.min(this.#maxDelay, this.#minDelay * 2 ** this.#attempt);
    this.#attempt += 1;
    this.#setStatus('waiting', { delay, ...failure });
    if (this.#status === 'waiting') this.#emit('error', { ...failure, attempt: this.#attempt, delay });
    if (this.#status !== 'waiting') return; // a callback stopped it or started it anew: no timer of ours
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (this.#status === 'waiting') this.#connect();
    }, delay);
  }

  // After a (re)connect: the state as it is now, the plug-in may have
  // restarted (empty whisper list, filters cleared) or kept everything.
  #resync() {
    if (this.#whisper.size || this.#unwhispered.size) {
      this.#send(whisperUpdateMessage({ add: [...this.#whisper], remove: [...this.#unwhispered] }));
      this.#unwhispered.clear();
    }
    this.#modes.unfloor();
    if (this.#update) this.#buildPosition(this.#update, false);
    else this.#flushPosition(false); // the filters follow
    for (const [id, filter] of this.#filters) {
      if (filter !== 'none' || this.#filtersOffline.has(id)) this.#send(audioFilterMessage(id, filter));
      if (filter === 'none') this.#filters.delete(id);
    }
    this.#filtersOffline.clear();
  }

  #flushPosition(reapply = this.#keepRadio) {
    if (this.#positionSent || !this.connected) return;
    // Never queue positions behind each other: while the socket still holds
    // more than a message's worth, the next try takes the latest by then.
    if (this.#ws.bufferedAmount > MAX_MESSAGE_BYTES) {
      if (!this.#flushTimer) this.#flushTimer = setTimeout(() => { this.#flushTimer = null; this.#flushPosition(); }, 20);
      return;
    }
    if (!this.#send(this.#position)) return;
    this.#positionSent = true;
    this.#modes.sent();
    // A position update resets the filter of every player it lists: radio
    // partners get theirs again, and (keepRadio) so does every listed player
    // whose radio the game set.
    for (const id of this.#positionIds) {
      if (this.#modes.radio.has(id) || (reapply && this.#filters.get(id) === 'radio')) this.#send(audioFilterMessage(id, 'radio'));
    }
  }

  #send(text) {
    if (!this.connected) return false;
    this.#ws.send(text);
    return true;
  }
}
