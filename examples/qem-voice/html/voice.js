// QEM Voice example, the UI page: takes the client script's messages,
// sends the plug-in its position updates and voice modes through the client
// module, reports the own voice client ID and who talks back to the client
// script, shows who is talking, the range, the call and the radio, and plays
// the radio's clicks and the phone's tones (made here with WebAudio).
import { QemVoiceClient } from './qem-voice-client.js';

// The game serves the page from its own origin and takes the page's
// callbacks at https://<resource name>/<callback>.
const resource = typeof window.GetParentResourceName === 'function' ? window.GetParentResourceName() : 'qem-voice';

// The page's side of the resource's list of names (shared/events.lua): the
// messages the client script sends, the callbacks the page posts.
export const MESSAGES = { tick: 'qem-voice:tick', roster: 'qem-voice:roster', tone: 'qem-voice:tone' };
export const CALLBACKS = { voiceId: 'voiceId', talking: 'talking', sound: 'sound', ready: 'ready' };

function callback(name, data) {
  return fetch(`https://${resource}/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json; charset=UTF-8' },
    body: JSON.stringify(data),
  }).catch(() => {}); // the game is gone, nothing to tell
}

// The client script's tables arrive as JSON; an empty table may come as {}.
const list = (v) => (Array.isArray(v) ? v : v && typeof v === 'object' ? Object.values(v) : []);

const mic = document.getElementById('qem-mic');
const speakers = document.getElementById('qem-speakers');
const names = new Map(); // voice client ID -> the player's name in the game

const voice = new QemVoiceClient();

// Our own voice client ID, as the plug-in tells it, goes to the client
// script, which tells the server: that is how everyone else's tsClientId for
// us gets filled. 0 while there is no voice session.
let reported = null;
voice.onState(({ session, clientId }) => {
  const id = session ? clientId : 0;
  if (id !== reported) {
    reported = id;
    callback(CALLBACKS.voiceId, { clientId: id });
  }
  showSpeakers();
});

voice.onStatus(() => showSpeakers());

// Who talks goes back to the client script too: lip sync, and the
// talking events and exports for other resources.
voice.onTalking(({ clientId, talking }) => {
  callback(CALLBACKS.talking, { clientId, talking });
  showSpeakers();
});

// Why there is no voice, in a few words, from what the module tells.
const REASONS = {
  refused: 'voice plug-in not running',
  blocked: 'the browser blocks the voice plug-in',
  timeout: 'the voice plug-in does not answer',
  closed: 'the voice plug-in went away',
  error: 'cannot reach the voice plug-in',
};

function whyNoVoice() {
  if (voice.connected) return voice.state.known ? 'not connected to a voice server' : 'waiting for the voice plug-in';
  return REASONS[voice.failure?.reason] ?? 'connecting to the voice plug-in';
}

// The player sees at once when there is no voice, and why: no plug-in to
// reach, or the voice client is not connected to a server.
function showSpeakers() {
  const on = voice.connected && voice.session;
  const silenced = me.muted ? 'muted by an admin: nobody hears you' : me.down ? 'down: nobody hears you' : '';
  mic.textContent = !on ? `no voice: ${whyNoVoice()}` : silenced || 'mic';
  mic.title = on ? '' : voice.failure?.message ?? '';
  mic.classList.toggle('offline', !on);
  mic.classList.toggle('muted', on && silenced !== '');
  const talking = voice.talking;
  mic.classList.toggle('talking', talking.has(voice.clientId));
  const items = [];
  for (const [id, whisper] of talking) {
    if (id === voice.clientId) continue;
    const li = document.createElement('li');
    li.textContent = names.get(id) ?? `voice ${id}`;
    li.dataset.voiceId = String(id);
    if (whisper) li.classList.add('whisper');
    items.push(li);
  }
  speakers.replaceChildren(...items);
}

// ---- sounds: radio clicks, ringing, ringback, busy, hang-up -----------------
// Made here, so the resource carries no sound files. Each sound the page
// plays is also told to the client script (the qem-voice:sound event).
let audio = null;
const buffers = new Map();
const SOUNDS = {
  // A short click: a decaying 1.8 kHz blip with some noise, 40 ms.
  'radio-on': { seconds: 0.04, wave: (t) => (Math.sin(2 * Math.PI * 1800 * t) * 0.6 + (Math.random() - 0.5) * 0.4) * Math.exp(-t * 90) },
  'radio-off': { seconds: 0.06, wave: (t) => (Math.sin(2 * Math.PI * 1200 * t) * 0.6 + (Math.random() - 0.5) * 0.4) * Math.exp(-t * 60) },
  // The phone: 440 + 480 Hz, 2 s on and 4 s off (looped while it rings).
  ring: { seconds: 6, loop: true, wave: (t) => (t < 2 ? 0.25 * (Math.sin(2 * Math.PI * 440 * t) + Math.sin(2 * Math.PI * 480 * t)) : 0) },
  ringback: { seconds: 6, loop: true, wave: (t) => (t < 2 ? 0.1 * (Math.sin(2 * Math.PI * 440 * t) + Math.sin(2 * Math.PI * 480 * t)) : 0) },
  // Busy: 480 + 620 Hz, half a second on and off, three times.
  busy: { seconds: 3, wave: (t) => (t % 1 < 0.5 ? 0.15 * (Math.sin(2 * Math.PI * 480 * t) + Math.sin(2 * Math.PI * 620 * t)) : 0) },
  hangup: { seconds: 0.3, wave: (t) => 0.2 * Math.sin(2 * Math.PI * 620 * t) },
};

function buffer(name) {
  if (!buffers.has(name)) {
    const s = SOUNDS[name];
    const b = audio.createBuffer(1, Math.round(s.seconds * audio.sampleRate), audio.sampleRate);
    const data = b.getChannelData(0);
    for (let i = 0; i < data.length; i++) data[i] = s.wave(i / audio.sampleRate);
    buffers.set(name, b);
  }
  return buffers.get(name);
}

const looping = new Map(); // name -> the source that plays it
function play(name) {
  try {
    audio ??= new AudioContext();
    if (audio.state === 'suspended') audio.resume().catch(() => {});
    const source = audio.createBufferSource();
    source.buffer = buffer(name);
    source.loop = SOUNDS[name].loop === true;
    source.connect(audio.destination);
    source.start();
    if (source.loop) looping.set(name, source);
  } catch (e) {
    console.error('qem-voice: cannot play', name, e);
  }
  callback(CALLBACKS.sound, { name });
}

function stop(name) {
  const source = looping.get(name);
  if (!source) return;
  looping.delete(name);
  try { source.stop(); } catch { /* ended */ }
}

// ---- the range, the call and the radio on screen ---------------------------
const rangeBox = document.getElementById('qem-range');
const callBox = document.getElementById('qem-call');
const radioBox = document.getElementById('qem-radio');
const channelBox = document.getElementById('qem-channel');
const membersBox = document.getElementById('qem-members');
const box = document.getElementById('qem-voice');
let me = {};

function showMe(next, hud) {
  const range = `${next.range ?? 'normal'} ${Math.round((next.metres ?? 15) * 10) / 10} m`;
  if (rangeBox.textContent !== `range: ${range}`) rangeBox.textContent = `range: ${range}`;
  const call = next.call ?? { state: 'none' };
  callBox.hidden = call.state === 'none';
  const who = names.get(voiceIdOf(call.with)) ?? `player ${call.with}`;
  callBox.textContent = { ringing: `${who} calls you`, calling: `calling ${who}...`,
    connected: `in a call with ${who}${call.speaker ? ' (speaker)' : ''}` }[call.state] ?? '';
  const channels = list(next.channels);
  radioBox.hidden = channels.length === 0;
  radioBox.classList.toggle('transmitting', next.transmitting === true);
  channelBox.textContent = channels.length
    ? `radio ${next.talkChannel}${channels.length > 1 ? ` (also ${channels.filter((c) => c !== next.talkChannel).join(', ')})` : ''}`
      + `${next.transmitting ? ': transmitting' : ''}` : '';
  const items = list(next.members).map((p) => {
    const li = document.createElement('li');
    li.textContent = p.name ?? `player ${p.serverId}`;
    li.dataset.serverId = String(p.serverId);
    if (p.talking) li.classList.add('talking');
    return li;
  });
  membersBox.replaceChildren(...items);
  if (hud && typeof hud === 'object') {
    const corner = ['top-left', 'top-right', 'bottom-left', 'bottom-right'].includes(hud.corner) ? hud.corner : 'bottom-right';
    if (!box.classList.contains(corner)) box.className = corner;
    const scale = Number.isFinite(hud.scale) ? hud.scale : 1;
    box.style.transform = scale === 1 ? '' : `scale(${scale})`;
  }
}

const serverIds = new Map(); // server ID -> voice client ID
const voiceIdOf = (serverId) => serverIds.get(serverId);

// ---- the tick ----------------------------------------------------------------
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
let phone = [];
let whisper = [];
let letThrough = [];
let radio = new Set();     // who we hear over the radio now
let onRadio = [];          // of those, the module's radio partners: not the other end of our call
let filtered = new Set();  // who has the radio filter from us: radio and phones on speaker

function onTick(m) {
  const range = typeof m.voiceRange === 'number' && m.voiceRange > 0 ? m.voiceRange : 15;
  const nextMe = m.me && typeof m.me === 'object' ? m.me : {};
  const clicks = nextMe.clicks !== false;
  const nextRadio = new Set(list(m.radio));
  const nextPhone = list(m.phone);
  const nextWhisper = list(m.whisper);
  if (!same(nextPhone, phone)) voice.setPhonePartners((phone = nextPhone));
  if (!same(nextWhisper, whisper)) voice.whisperTo((whisper = nextWhisper));
  // Heard wherever they are: who whispers to us, and the settings' staff.
  const nextLet = list(m.letThrough);
  if (!same(nextLet, letThrough)) voice.setLetThrough((letThrough = nextLet));
  // A click at the start and the end of every transmission we hear, and of our own.
  if (clicks) {
    for (const id of nextRadio) if (!radio.has(id)) play('radio-on');
    for (const id of radio) if (!nextRadio.has(id)) play('radio-off');
    if (nextMe.transmitting === true && me.transmitting !== true) play('radio-on');
    if (nextMe.transmitting !== true && me.transmitting === true) play('radio-off');
  }
  radio = nextRadio;
  // The phone's tones: ringing for us, the ringback while we call.
  const callState = nextMe.call?.state;
  if (callState === 'ringing' && !looping.has('ring')) play('ring');
  if (callState !== 'ringing') stop('ring');
  if (callState === 'calling' && !looping.has('ringback')) play('ringback');
  if (callState !== 'calling') stop('ringback');
  const wasSilenced = me.muted || me.down;
  me = nextMe;
  showMe(me, m.hud);
  if (wasSilenced !== (me.muted || me.down)) showSpeakers();

  const players = list(m.players).map((p) => ({
    tsClientId: p.voiceId,
    x: p.x, y: p.y, z: p.z,
    distance: p.distance,
    muffled: p.behindWall === true,
    isInVehicle: p.inVehicle === true,
    range: p.range, // the speaker's own range: whisper, normal, shout or megaphone
  }));
  const entries = new Map();
  for (const p of players) if (!radio.has(p.tsClientId)) entries.set(p.tsClientId, p);
  // Radio speakers: the module's radio partners, at the radio's volume. The
  // other end of our own call is heard on the phone (no filter), also when on the radio.
  const nextOnRadio = [...radio].filter((id) => !phone.includes(id));
  // The other end of a call on speaker near us: from that phone, quieter.
  const nextFiltered = new Set(nextOnRadio);
  // Through a wall or from another interior it is muffled instead.
  for (const s of list(m.speakers)) {
    if (radio.has(s.voiceId) || phone.includes(s.voiceId)) continue;
    const entry = { tsClientId: s.voiceId, x: s.x, y: s.y, z: s.z, distance: s.distance, range: s.range };
    if (s.behindWall === true) entry.muffled = true;
    const near = entries.get(s.voiceId);
    const loudness = (e) => (e.range ? e.distance * (range / e.range) : e.distance);
    if (near && loudness(near) <= loudness(entry)) continue;
    entries.set(s.voiceId, entry);
    if (!entry.muffled) nextFiltered.add(s.voiceId);
  }
  for (const id of nextFiltered) if (!filtered.has(id)) voice.setFilter(id, 'radio');
  for (const id of filtered) if (!nextFiltered.has(id)) voice.setFilter(id, 'none');
  filtered = nextFiltered;
  const volume = typeof m.radioVolume === 'number' ? m.radioVolume : 0;
  if (!same(nextOnRadio, onRadio) || volume !== voice.radioVolume) {
    voice.setRadioPartners((onRadio = nextOnRadio), { volume });
  }
  voice.sendPosition({
    position: m.position,
    direction: m.direction,
    isInVehicle: m.inVehicle === true,
    voiceRange: m.voiceRange,
    nearbyPlayers: [...entries.values()],
  });
}

// A tick carries only what changed since the last one: the fields it
// leaves out keep their values, `players` (the whole nearby list) or
// `playersChanged` and `playersGone` (voice IDs) change the nearby list.
const held = { players: new Map() };
function mergeTick(m) {
  for (const [k, v] of Object.entries(m)) {
    if (k !== 'players' && k !== 'playersChanged' && k !== 'playersGone') held[k] = v;
  }
  if (m.players !== undefined) held.players = new Map(list(m.players).map((p) => [p.voiceId, p]));
  for (const p of list(m.playersChanged)) held.players.set(p.voiceId, p);
  for (const id of list(m.playersGone)) held.players.delete(id);
  const players = [...held.players.values()].sort((a, b) => a.serverId - b.serverId);
  return { ...held, players };
}

window.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || typeof m !== 'object') return;
  try {
    if (m.type === MESSAGES.tick) onTick(mergeTick(m));
    else if (m.type === MESSAGES.tone) {
      if (m.sound === 'busy' || m.sound === 'hangup') play(m.sound);
    } else if (m.type === MESSAGES.roster) {
      names.clear();
      serverIds.clear();
      for (const p of list(m.players)) {
        names.set(p.voiceId, p.name ?? `player ${p.serverId}`);
        serverIds.set(p.serverId, p.voiceId);
      }
      // Everyone on the voice server is held at the lowest volume while out of reach.
      voice.setRoster([...names.keys()].filter((id) => Number.isInteger(id) && id >= 1 && id <= 65535));
      showSpeakers();
    }
  } catch (e) {
    console.error('qem-voice:', e); // one bad message must not stop the next
  }
});

voice.start();
// Everything the client script knows, sent again to this new page.
callback(CALLBACKS.ready, {});
