// QEM Voice example, the UI page: takes the client script's messages,
// sends the plug-in its position updates and voice modes through the client
// module, reports the own voice client ID back to the client script, and
// shows who is talking.
import { QemVoiceClient } from './qem-voice-client.js';

// The game serves the page from its own origin and takes the page's
// callbacks at https://<resource name>/<callback>.
const resource = typeof window.GetParentResourceName === 'function' ? window.GetParentResourceName() : 'qem-voice';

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
    callback('voiceId', { clientId: id });
  }
  showSpeakers();
});

voice.onStatus(() => showSpeakers());

voice.onTalking(() => showSpeakers());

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
  mic.textContent = on ? 'mic' : `no voice: ${whyNoVoice()}`;
  mic.title = on ? '' : voice.failure?.message ?? '';
  mic.classList.toggle('offline', !on);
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

const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
let radio = [];
let phone = [];
let whisper = [];

function onTick(m) {
  const nextRadio = list(m.radio);
  const nextPhone = list(m.phone);
  const nextWhisper = list(m.whisper);
  if (!same(nextRadio, radio)) voice.setRadioPartners((radio = nextRadio));
  if (!same(nextPhone, phone)) voice.setPhonePartners((phone = nextPhone));
  if (!same(nextWhisper, whisper)) voice.whisperTo((whisper = nextWhisper));
  voice.sendPosition({
    position: m.position,
    direction: m.direction,
    isInVehicle: m.inVehicle === true,
    voiceRange: m.voiceRange,
    nearbyPlayers: list(m.players).map((p) => ({
      tsClientId: p.voiceId,
      x: p.x, y: p.y, z: p.z,
      distance: p.distance,
      muffled: p.behindWall === true,
      isInVehicle: p.inVehicle === true,
      range: p.range, // the speaker's own range: whisper, normal or shout
    })),
  });
}

window.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || typeof m !== 'object') return;
  try {
    if (m.type === 'qem:tick') onTick(m);
    else if (m.type === 'qem:players') {
      names.clear();
      for (const p of list(m.players)) names.set(p.voiceId, p.name ?? `player ${p.serverId}`);
      // Everyone on the voice server is held at the lowest volume while out of reach.
      voice.setRoster([...names.keys()].filter((id) => Number.isInteger(id) && id >= 1 && id <= 65535));
      showSpeakers();
    }
  } catch (e) {
    console.error('qem-voice:', e); // one bad message must not stop the next
  }
});

voice.start();
