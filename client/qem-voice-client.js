// QEM Voice game client: the game UI page's side of the plug-in's protocol.
//
// The plug-in listens on ws://127.0.0.1:17814 and reads three JSON messages
// by fixed text patterns, not with a JSON parser: compact JSON, the keys in
// the order and nesting below, nothing sent back. The builders write exactly
// that; QemVoiceClient keeps the connection, reconnects with backoff when the
// plug-in restarts or refuses, and sends the game's current state again
// after each reconnect instead of a backlog: the latest position update
// wins, the whisper list and the filters are sent as they are now.
//
//   import { QemVoiceClient } from './qem-voice-client.js';
//   const voice = new QemVoiceClient();
//   voice.start();
//   voice.sendPosition({ position, direction, voiceRange: 15, nearbyPlayers });
//   voice.whisper({ add: [12], remove: [7] });
//   voice.setFilter(12, 'radio');   // and 'none' to clear it

export const DEFAULT_URL = 'ws://127.0.0.1:17814';
export const DEFAULT_VOICE_RANGE = 15;
export const MAX_MESSAGE_BYTES = 65535; // the plug-in refuses longer frames
export const MAX_WHISPER_TARGETS = 64;  // further IDs are dropped by the plug-in
export const FILTERS = Object.freeze(['radio', 'muffled', 'none']);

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
 */
export function positionUpdateMessage({ position, direction, isInVehicle = false, voiceRange = DEFAULT_VOICE_RANGE,
  nearbyPlayers = [] }) {
  const me = vector(position, 'position');
  const player = { position: me };
  if (direction !== undefined) player.direction = vector(direction, 'direction');
  // Before the list: the plug-in takes the first isInVehicle of the text as ours.
  player.isInVehicle = Boolean(isInVehicle);
  const range = finite(voiceRange, 'voiceRange');
  if (!Array.isArray(nearbyPlayers)) throw new TypeError('nearbyPlayers must be an array');
  const players = nearbyPlayers.map((p, i) => {
    const what = `nearbyPlayers[${i}]`;
    const at = vector(p, what);
    const distance = p.distance === undefined
      ? Math.hypot(at.x - me.x, at.y - me.y, at.z - me.z)
      : finite(p.distance, `${what}.distance`);
    // Flat objects only: the plug-in ends an element at its first '}'.
    return {
      tsClientId: clientId(p.tsClientId, `${what}.tsClientId`), x: at.x, y: at.y, z: at.z, distance,
      muffled: Boolean(p.muffled), isInVehicle: Boolean(p.isInVehicle),
    };
  });
  return checkedLength(JSON.stringify({ type: 'positionUpdate', player, voiceRange: range, nearbyPlayers: players }));
}

/** The whisperUpdate message: the plug-in applies `add` first, then `remove`. */
export function whisperUpdateMessage({ add = [], remove = [] } = {}) {
  const ids = (list, what) => {
    if (!Array.isArray(list)) throw new TypeError(`${what} must be an array`);
    return list.map((id, i) => clientId(id, `${what}[${i}]`));
  };
  return checkedLength(JSON.stringify({ type: 'whisperUpdate', add: ids(add, 'add'), remove: ids(remove, 'remove') }));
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
 * The connection to the plug-in, with the game's voice state.
 *
 * Options: url, minDelay and maxDelay (ms, the reconnect backoff doubles
 * from one to the other), connectTimeout (ms; a connection that does not
 * open by then is given up and tried again: a browser waiting on a
 * permission never fails it by itself), keepRadio (send a player's radio filter again after
 * each position update that lists them, which resets it; default true),
 * onState (called with {state, attempt, delay}), WebSocket (the class to use).
 */
export class QemVoiceClient {
  #url; #minDelay; #maxDelay; #connectTimeout; #keepRadio; #onState; #WebSocket;
  #ws = null;
  #state = 'idle';
  #attempt = 0;
  #timer = null;           // the reconnect
  #flushTimer = null;      // a position waiting for the socket
  #position = null;        // the latest position message and its players
  #positionIds = [];
  #positionSent = true;
  #whisper = new Set();    // who hears us, as the game wants it now
  #unwhispered = new Set(); // removed while offline: the plug-in may still hold them
  #filters = new Map();    // client ID -> filter, as the game wants it now
  #filtersOffline = new Set();

  constructor({ url = DEFAULT_URL, minDelay = 250, maxDelay = 5000, connectTimeout = 5000, keepRadio = true,
    onState = null, WebSocket = globalThis.WebSocket } = {}) {
    this.#url = url;
    this.#connectTimeout = connectTimeout;
    this.#minDelay = minDelay;
    this.#maxDelay = maxDelay;
    this.#keepRadio = keepRadio;
    this.#onState = onState;
    this.#WebSocket = WebSocket;
  }

  /** 'idle', 'connecting', 'open', 'waiting' (to reconnect) or 'stopped'. */
  get state() { return this.#state; }
  get connected() { return this.#state === 'open'; }

  start() {
    if (this.#state === 'idle' || this.#state === 'stopped') {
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
    this.#set('stopped');
    if (ws) ws.close(1000);
  }

  /** Sends a position update now, or keeps it as the latest for later. */
  sendPosition(update) {
    this.#position = positionUpdateMessage(update);
    this.#positionIds = (update.nearbyPlayers || []).map((p) => p.tsClientId);
    this.#positionSent = false;
    this.#flushPosition();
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

  /** 'radio', 'muffled', or 'none' (null clears too) for one player's voice. */
  setFilter(id, filter) {
    const message = audioFilterMessage(id, filter);
    this.#filters.set(id, filter === null || filter === undefined ? 'none' : filter);
    if (!this.#send(message)) this.#filtersOffline.add(id);
  }

  #set(state, extra = {}) {
    this.#state = state;
    if (this.#onState) this.#onState({ state, attempt: this.#attempt, ...extra });
  }

  #connect() {
    this.#set('connecting');
    let ws;
    try {
      ws = new this.#WebSocket(this.#url);
    } catch (e) {
      this.#retry();
      return;
    }
    this.#ws = ws;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (ws === this.#ws && ws.readyState === 0) ws.close(); // its close event retries
    }, this.#connectTimeout);
    ws.onopen = () => {
      if (ws !== this.#ws) return;
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#attempt = 0;
      this.#set('open');
      this.#resync();
    };
    ws.onclose = () => {
      if (ws !== this.#ws) return;
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#ws = null;
      this.#retry();
    };
    ws.onerror = () => {}; // a close follows
  }

  #retry() {
    if (this.#state === 'stopped') return;
    const delay = Math.min(this.#maxDelay, this.#minDelay * 2 ** this.#attempt);
    this.#attempt += 1;
    this.#set('waiting', { delay });
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (this.#state === 'waiting') this.#connect();
    }, delay);
  }

  // After a (re)connect: the state as it is now, the plug-in may have
  // restarted (empty whisper list, filters cleared) or kept everything.
  #resync() {
    if (this.#whisper.size || this.#unwhispered.size) {
      this.#send(whisperUpdateMessage({ add: [...this.#whisper], remove: [...this.#unwhispered] }));
      this.#unwhispered.clear();
    }
    if (this.#position) this.#positionSent = false;
    this.#flushPosition(false); // the filters follow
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
    if (reapply) {
      // A position update resets the filter of every player it lists.
      for (const id of this.#positionIds) {
        if (this.#filters.get(id) === 'radio') this.#send(audioFilterMessage(id, 'radio'));
      }
    }
  }

  #send(text) {
    if (!this.connected) return false;
    this.#ws.send(text);
    return true;
  }
}
