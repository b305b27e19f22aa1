// A whole server of the example resource (examples/qem-voice): N players,
// each with a voice client stand-in (qem-devhost --json with the plug-in, in
// a network namespace of its own, with its own client ID) and the resource's
// real page in a headless Chromium of its own in that namespace, all driven
// by one lua5.4 world (game/world.lua) that runs the server script and every
// player's client script. A scripted scenario moves them over the map; after
// every step each listener's voice client is compared with what the world
// says it must hold: every other player's volume and place, their filter as
// heard through the playback hook (devhost `talk`), and the listener's
// whisper list. A mismatch names the step, the listener, the speaker and
// both values. At the end: the matrix of who hears whom per step, as text
// and as a picture (SVG and PNG).
//
//   node simulate.mjs --devhost .../qem-devhost --plugin .../qem_voice.so
//     [--players 8] [--long] [--wine-players 2 --wine-devhost .../qem-devhost.exe
//      --wine-plugin .../qem_voice.dll --wine-prefix DIR] [--resource DIR] [--out DIR]
//     [--scenario FILE.mjs] [--convar NAME=VALUE ...] [--server-cfg FILE] [--with DIR ...]
//
// The truth follows the resource's config.json and the convars given
// (--convar, or the set/setr/sets lines of a server.cfg); --scenario runs
// the steps of a module of the owner's (examples/README.md says its form);
// --with starts another resource beside it (one that calls its exports).
// It needs root (network namespaces), lua5.4, Chromium and playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, JsonLines, chromiumPath, grantLoopback, serveResource } from './support.mjs';
import { World as GameWorld, lua } from './world.mjs';
import { scenario, FAULTS } from './simulation/scenario.mjs';
import { expected, describeFilter, settingsOf } from './simulation/truth.mjs';
import { throughTheHook } from './simulation/silence.mjs';
import { drawPicture, matrixText } from './simulation/picture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = 'https://cfx-nui-qem-voice'; // the origin the game serves the resource's page from
const RESOURCE = 'qem-voice';
const started = Date.now();

// ---- options ----------------------------------------------------------------
function options(argv) {
  const o = { players: 8, long: false, winePlayers: 0, out: null, resource: null, rounds: 6, scenario: null,
    convars: {}, others: [] };
  const take = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--players') o.players = Number(take(i++));
    else if (a === '--long') o.long = true;
    else if (a === '--devhost') o.devhost = take(i++);
    else if (a === '--plugin') o.plugin = take(i++);
    else if (a === '--wine-players') o.winePlayers = Number(take(i++));
    else if (a === '--wine-devhost') o.wineDevhost = take(i++);
    else if (a === '--wine-plugin') o.winePlugin = take(i++);
    else if (a === '--wine-prefix') o.winePrefix = take(i++);
    else if (a === '--resource') o.resource = take(i++);
    else if (a === '--out') o.out = take(i++);
    else if (a === '--scenario') o.scenario = path.resolve(take(i++));
    else if (a === '--with') o.others.push(path.resolve(take(i++)));
    else if (a === '--convar') {
      const [name, ...rest] = take(i++).split('=');
      if (!name || !rest.length) throw new Error('--convar takes NAME=VALUE');
      o.convars[name] = rest.join('=');
    } else if (a === '--server-cfg') Object.assign(o.convars, convarsOf(readFileSync(take(i++), 'utf8')));
    else if (a === '--help' || a === '-h') {
      const text = readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n');
      console.log(text.slice(0, text.findIndex((l) => l.startsWith('import'))).join('\n'));
      process.exit(0);
    } else throw new Error(`unknown option ${a}`);
  }
  if (o.long && !argv.includes('--players')) o.players = 32;
  if (!Number.isInteger(o.players) || o.players < 8 || o.players > 64) throw new Error('--players takes 8 to 64');
  if (!o.devhost && !o.wineDevhost) throw new Error('--devhost (and --plugin) or --wine-devhost is needed');
  if (!o.devhost) o.winePlayers = o.players; // a Windows build only: every player under Wine
  if (o.winePlayers > 0 && !(o.wineDevhost && o.winePlugin)) throw new Error('--wine-players needs --wine-devhost and --wine-plugin');
  return o;
}
// The convars a server.cfg sets: `set NAME VALUE`, `setr ...`, `sets ...`
// (a quoted value may hold blanks; # and // start comments).
function convarsOf(text) {
  const out = {};
  for (const line of text.split(/\r?\n/)) {
    const m = /^\s*(?:set|setr|sets)\s+(\S+)\s+(?:"([^"]*)"|(\S+))/.exec(line);
    if (m) out[m[1]] = m[2] ?? m[3];
  }
  return out;
}

let opt;
try {
  opt = options(process.argv.slice(2));
} catch (e) {
  console.error(`simulate: ${e.message} (--help lists the options)`);
  process.exit(2);
}
const tmp = mkdtempSync(path.join(os.tmpdir(), 'qem-simulate-'));
const out = opt.out ?? path.join(tmp, 'out');
mkdirSync(out, { recursive: true });

// The resource as tools/example.sh makes it, unless another one is given.
// One given without the client module beside its page (the example's
// folder in the tree, say) is copied with the module, as that script does.
let resourceDir = opt.resource;
if (!resourceDir) {
  resourceDir = path.join(tmp, RESOURCE);
  execFileSync(path.join(here, '../../tools/example.sh'), [resourceDir], { stdio: 'ignore' });
} else if (!existsSync(path.join(resourceDir, 'html', 'qem-voice-client.js'))) {
  const module = path.join(here, '../../client/qem-voice-client.js');
  if (!existsSync(path.join(resourceDir, 'fxmanifest.lua'))) {
    console.error(`simulate: ${resourceDir} is no resource (it has no fxmanifest.lua)`);
    process.exit(2);
  }
  const copy = path.join(tmp, path.basename(path.resolve(resourceDir)));
  cpSync(resourceDir, copy, { recursive: true });
  mkdirSync(path.join(copy, 'html'), { recursive: true });
  cpSync(module, path.join(copy, 'html', 'qem-voice-client.js'));
  console.log(`${resourceDir} has no html/qem-voice-client.js: running a copy with the client module `
    + '(tools/example.sh DIR makes such a copy for a server)');
  resourceDir = copy;
}
const settings = settingsOf(resourceDir, opt.convars);

// ---- cleanup: every process and namespace of the run goes, also on failure ----
const children = new Set();
const browsers = new Set();
function track(proc) {
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  return proc;
}
const prefixes = []; // the Wine prefixes of the run, each with its own wineserver
async function cleanup() {
  await Promise.all([...browsers].map((b) => b.close().catch(() => {})));
  for (const p of children) {
    try { p.kill('SIGKILL'); } catch { /* gone */ }
  }
  // A wineserver outlives its programs for a moment and writes to its
  // prefix: the prefix is removed once it has gone.
  for (const prefix of prefixes) {
    for (const how of ['-k', '-w']) {
      try {
        execFileSync(process.env.QEM_WINESERVER || '/usr/lib/wine/wineserver', [how],
          { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore', timeout: 10000 });
      } catch { /* none runs */ }
    }
  }
  try {
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.log(`simulate: could not remove ${tmp} entirely (${e.code}); nothing of the run depends on it`);
  }
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { cleanup().finally(() => process.exit(130)); });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the world: game stand-ins with the server and every client script ----
class World extends GameWorld {
  constructor(players) {
    super(resourceDir, { track, others: opt.others, env: { QEM_CONVARS: JSON.stringify(opt.convars) } });
    this.players = players; // id -> player, for the UI messages
    this.chat = [];   // {player, text}
    this.logs = [];   // server log lines
    this.events = []; // events the server script raised for other resources: {event, args}
    this.results = []; // what exports returned
    this.markers = new Map(); // player -> markers drawn since the step began
    this.faces = new Map();   // player -> {speaker: the face anim that player's game shows}
  }

  async deliver(statement, mine) {
    for (const o of mine) {
      if (o.error) this.errors.push(`${statement}: ${o.error}`);
      if (o.chat !== undefined) this.chat.push({ player: o.player, text: o.chat });
      if (o.log !== undefined && o.player === undefined) this.logs.push(o.log);
      if (o.event !== undefined) this.events.push(o);
      if (o.result !== undefined) this.results.push(o.result);
    }
    // Each player's UI messages go to that player's page, in order.
    const byPlayer = new Map();
    for (const o of mine) {
      if (o.player !== undefined && o.ui) {
        if (!byPlayer.has(o.player)) byPlayer.set(o.player, []);
        byPlayer.get(o.player).push(o.ui);
      }
    }
    await Promise.all([...byPlayer].map(([id, list]) => this.players.get(id)?.post(list)));
  }

  async report() {
    const mine = await this.do('report()');
    const report = mine.find((o) => o.report).report;
    for (const [id, p] of Object.entries(report.players)) {
      const key = Number(id);
      if (!this.markers.has(key)) this.markers.set(key, []);
      this.markers.get(key).push(...(Array.isArray(p.markers) ? p.markers : []));
      this.faces.set(key, p.faces && typeof p.faces === 'object' ? p.faces : {});
    }
    return report;
  }
}

// ---- a player's voice client: qem-devhost in the player's namespace ----------
class Namespace {
  constructor(name) {
    // A process that holds the namespace until the run ends (its stdin closes).
    this.holder = track(spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && echo up && exec cat'],
      { stdio: ['pipe', 'pipe', 'inherit'] }));
    this.name = name;
    this.ready = new Promise((resolve, reject) => {
      this.holder.stdout.once('data', () => resolve());
      this.holder.once('exit', (code) => reject(new Error(`the namespace of ${name} ended (${code}); root is needed`)));
    });
  }

  // The command line that runs argv inside the namespace.
  enter(argv) { return ['nsenter', '-t', String(this.holder.pid), '-n', ...argv]; }
}

class VoiceClient extends JsonLines {
  constructor(ns, argv, env, what) {
    const [cmd, ...args] = ns.enter(argv);
    super(track(spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } })), what);
    this.proc.stderr.on('data', () => {}); // errors also come as JSON events
    this.seen = 0;
    this.reset();
  }

  reset() {
    this.volumes = new Map();   // client -> dB, as last set
    this.places = new Map();    // client -> [x, y, z] (host axes)
    this.whisperList = null;    // the clients who hear our whisper; null: none
    this.listenerCalls = 0;
  }

  // Takes in what the devhost printed since the last time.
  sync() {
    for (; this.seen < this.items.length; this.seen++) {
      const o = this.items[this.seen];
      if (o.event === 'connect') this.reset(); // a new server connection: its clients are new
      else if (o.call === 'setClientVolumeModifier') this.volumes.set(o.client, o.value);
      else if (o.call === 'channelset3DAttributes') this.places.set(o.client, o.position);
      else if (o.call === 'requestClientSetWhisperList') this.whisperList = o.clients && o.clients.length ? [...o.clients].sort((a, b) => a - b) : null;
      else if (o.call === 'systemset3DListenerAttributes') this.listenerCalls++;
    }
  }

  send(...commands) { this.proc.stdin.write(commands.map((c) => `${c}\n`).join('')); }

  // The filter of each client as heard through the playback hook.
  async filters(clients) {
    if (!clients.length) return new Map();
    const from = this.mark();
    this.send(...clients.map((c) => `talk ${c}`));
    const heard = new Map();
    for (const c of clients) {
      const o = await this.find((x) => x.event === 'talk' && x.client === c, `a talk block of client ${c}`, from);
      heard.set(c, o.level);
    }
    return heard;
  }
}

// ---- a player: voice client, browser and page ------------------------------
class Player {
  constructor(id, world, { wine }) {
    this.id = id;
    this.voiceId = 100 + id;
    this.wine = wine;
    this.world = world;
    this.page = null;
    this.context = null;
    this.callbacks = []; // {name, data}: what the page told the client script
  }

  async startVoiceClient() {
    this.ns = new Namespace(`player ${this.id}`);
    await this.ns.ready;
    let argv;
    let env = {};
    if (this.wine) {
      // A prefix (and so a wineserver, which makes the sockets) of its own,
      // started inside this namespace.
      const prefix = path.join(tmp, `wine-${this.id}`);
      if (opt.winePrefix && existsSync(opt.winePrefix)) cpSync(opt.winePrefix, prefix, { recursive: true });
      prefixes.push(prefix);
      env = { WINEPREFIX: prefix, WINEDEBUG: '-all' };
      argv = [process.env.QEM_WINE || '/usr/lib/wine/wine64', opt.wineDevhost, '--json', '--plugin', opt.winePlugin,
        '--own-id', String(this.voiceId)];
    } else {
      argv = [opt.devhost, '--json', '--plugin', opt.plugin, '--own-id', String(this.voiceId)];
    }
    this.voice = new VoiceClient(this.ns, argv, env, `qem-devhost of player ${this.id}`);
    await this.voice.find((o) => o.event === 'ready', 'the plug-in ready');
  }

  async startBrowser() {
    const wrapper = path.join(tmp, `chromium-${this.id}.sh`);
    const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
    writeFileSync(wrapper, `#!/bin/sh\nexec ${this.ns.enter([chromiumPath()]).map(quote).join(' ')} "$@"\n`);
    chmodSync(wrapper, 0o755);
    this.browser = await chromium.launch({ executablePath: wrapper, args: [...CHROMIUM_ARGS,
      '--autoplay-policy=no-user-gesture-required'] }); // the game's UI pages play sound unasked
    browsers.add(this.browser);
    this.cdp = await this.browser.newBrowserCDPSession();
  }

  // The resource's page, as the game shows it to this player.
  async openPage(manifest) {
    const world = this.world;
    const id = this.id;
    const context = await this.browser.newContext({ permissions: ['local-network-access'] });
    await context.addInitScript((name) => { window.GetParentResourceName = () => name; }, RESOURCE);
    // Every sound the page starts, with the loudest sample of what it plays.
    await context.addInitScript(() => {
      window.qemPlayed = [];
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (...args) {
        let peak = 0;
        const data = this.buffer ? this.buffer.getChannelData(0) : [];
        for (let i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]));
        window.qemPlayed.push({ peak, seconds: this.buffer ? this.buffer.duration : 0, state: this.context.state });
        return start.apply(this, args);
      };
    });
    await serveResource(context, ORIGIN, RESOURCE, resourceDir, manifest.files);
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' };
    await context.route(`https://${RESOURCE}/**`, async (route) => {
      const request = route.request();
      if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      const name = new URL(request.url()).pathname.slice(1);
      if (this.context !== context) return route.fulfill({ status: 410, headers: cors, body: '' });
      this.callbacks.push({ name, data: JSON.parse(request.postData() || 'null') });
      try {
        const produced = await world.do(`ui(${id}, ${lua(name)}, ${lua(JSON.parse(request.postData() || 'null'))})`);
        const answer = produced.find((o) => o.callback === name);
        return route.fulfill({ headers: cors, contentType: 'application/json', body: JSON.stringify(answer?.reply ?? null) });
      } catch (e) {
        return route.fulfill({ status: 500, headers: cors, body: String(e.message) });
      }
    });
    const page = await context.newPage();
    await grantLoopback(this.browser, this.cdp, context, page, ORIGIN);
    page.on('pageerror', (e) => world.errors.push(`page of player ${id}: ${e.message}`));
    await page.goto(`${ORIGIN}/${RESOURCE}/${manifest.ui_page}`);
    this.context = context;
    this.page = page;
  }

  // The game is gone: its page with it (the connection to the plug-in ends).
  async closePage() {
    const context = this.context;
    this.context = null;
    this.page = null;
    if (context) await context.close();
  }

  async post(list) {
    if (!this.page) return;
    await this.page.evaluate((l) => { for (const m of l) window.postMessage(m, '*'); }, list).catch(() => {});
  }

  async indicator(selector = '#qem-mic') {
    if (!this.page) return null;
    return this.page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector).catch(() => null);
  }

  // The sounds the page started so far: [{peak, seconds}].
  async played() {
    if (!this.page) return [];
    return this.page.evaluate(() => window.qemPlayed.slice()).catch(() => []);
  }
}

// ---- the run ----------------------------------------------------------------
const players = new Map();
const world = new World(players);
const failures = [];
const frames = [];   // per step: {name, fault, matrix, mismatches}
let playerCount = opt.players;
let comparisons = 0; // values compared with what they must be (retried rounds not counted)

function fail(step, text) {
  failures.push(`step ${step.index} "${step.name}"${step.fault ? ` (fault ${step.fault})` : ''}: ${text}`);
}

const fmt = (v) => (v === undefined ? 'never set (0 dB)' : typeof v === 'number' ? `${Math.round(v * 100) / 100} dB` : JSON.stringify(v));

// Compares every listener's voice client with the truth: the mismatches, the
// matrix cells and how many values were compared.
async function compare(truth) {
  const found = [];
  const cells = [];
  let compared = 0;
  for (const L of truth.players.values()) {
    if (!L.voiceClient || !L.voiceOn) continue;
    const player = players.get(L.id);
    const voice = player.voice;
    voice.sync();
    const speakers = [...truth.players.values()].filter((S) => S.id !== L.id && S.voiceClient && S.voiceOn);
    const want = new Map(speakers.map((S) => [S.id, throughTheHook(L, S, expected(truth, L, S))]));
    const heard = await voice.filters(speakers.filter((S) => want.get(S.id).filter).map((S) => S.voiceId));
    for (const S of speakers) {
      const w = want.get(S.id);
      const held = voice.volumes.get(S.voiceId);
      const cell = { listener: L.id, speaker: S.id, held, want: w.volume, kind: w.kind, bad: [] };
      cells.push(cell);
      const volume = held === undefined ? 0 : held;
      if (w.volume !== null) {
        compared++;
        if (Math.abs(volume - w.volume) > 0.01) cell.bad.push(`volume ${fmt(held)}, must be ${fmt(w.volume)} (${w.kind})`);
      }
      if (w.atMost !== undefined) {
        compared++;
        if (held !== undefined && held > w.atMost + 0.01) cell.bad.push(`volume ${fmt(held)}, must be at most ${fmt(w.atMost)} (${w.kind})`);
      }
      if (w.place) {
        compared++;
        const at = voice.places.get(S.voiceId);
        if (!at || at.some((v, i) => Math.abs(v - w.place[i]) > 0.01)) cell.bad.push(`place ${JSON.stringify(at ?? null)}, must be ${JSON.stringify(w.place)}`);
      }
      if (w.filter) {
        compared++;
        if (heard.get(S.voiceId) !== w.filter) cell.bad.push(`filter ${heard.get(S.voiceId)}, must be ${describeFilter(w.filter)}`);
      }
      for (const b of cell.bad) found.push(`listener ${L.id} (voice ${L.voiceId}), speaker ${S.id} (voice ${S.voiceId}): ${b}`);
    }
    compared++;
    const list = voice.whisperList;
    const wantList = truth.whisperListOf(L);
    if (JSON.stringify(list) !== JSON.stringify(wantList)) {
      found.push(`listener ${L.id} (voice ${L.voiceId}): whisper list ${JSON.stringify(list)}, must be ${JSON.stringify(wantList)}`);
    }
  }
  return { found, cells, compared };
}

// One round: a tick of the world, the pages' updates through the plug-ins.
async function round(truth) {
  const live = [...truth.players.values()].filter((p) => p.voiceClient && p.voiceOn && p.page)
    .map((p) => players.get(p.id));
  for (const p of live) p.voice.sync();
  const before = new Map(live.map((p) => [p.id, p.voice.listenerCalls]));
  await world.do('advance(100)');
  const deadline = Date.now() + 3000;
  for (const p of live) {
    while (Date.now() < deadline) {
      p.voice.sync();
      if (p.voice.listenerCalls > before.get(p.id)) break;
      await sleep(10);
    }
  }
  // The filter messages that follow an update, in the same task of the page.
  await sleep(live.some((p) => p.wine) ? 250 : 60);
}

// The checks a step may name, each a function of the step and what was
// taken before its act (`before`) that returns {problems, compared}: the
// problems found and how many things it compared. A step that names none
// of them gets the voice check and the world's errors only.
const soundsOf = (id, from) => players.get(id).callbacks.slice(from).filter((c) => c.name === 'sound').map((c) => c.data?.name);
const CHECKS = {
  // Every voice client against the truth, in rounds until it agrees (a
  // few ticks may be needed for what the step did to arrive).
  async voices(step, before, truth) {
    let result = { found: [], cells: [], compared: 0 };
    for (let r = 0; r < opt.rounds; r++) {
      await round(truth);
      result = await compare(truth);
      if (!result.found.length) break;
    }
    before.cells = result.cells;
    return { problems: result.found, compared: result.compared };
  },
  // For each name the step counts, every player with a page must have
  // played it exactly that often (0 when not named), told the client script
  // so, and started as many sounds that are not silent.
  async sounds(step, before, truth) {
    const problems = [];
    let compared = 0;
    const from = (id) => before.callbacks.get(id) ?? 0;
    const deadline = Date.now() + 2000;
    const pending = () => Object.entries(step.sounds).some(([name, want]) => Object.entries(want)
      .some(([id, n]) => soundsOf(Number(id), from(Number(id))).filter((x) => x === name).length < n));
    while (pending() && Date.now() < deadline) await sleep(20);
    await sleep(50);
    for (const [name, want] of Object.entries(step.sounds)) {
      for (const p of truth.players.values()) {
        if (!p.page) continue;
        compared++;
        const n = soundsOf(p.id, from(p.id)).filter((x) => x === name).length;
        if (n !== (want[p.id] ?? 0)) problems.push(`player ${p.id}'s page played ${name} ${n} times, must be ${want[p.id] ?? 0}`);
      }
    }
    for (const p of truth.players.values()) {
      if (!p.page) continue;
      compared++;
      const told = soundsOf(p.id, from(p.id)).length;
      const audible = (await players.get(p.id).played()).slice(before.played.get(p.id) ?? 0).filter((x) => x.peak > 0.05).length;
      if (audible !== told) problems.push(`player ${p.id}'s page started ${audible} audible sounds, but told of ${told}`);
    }
    return { problems, compared };
  },
  async lips(step) {
    await world.report();
    const problems = [];
    for (const [viewer, speaker, moving] of step.lips) {
      const face = world.faces.get(viewer)?.[String(speaker)];
      if ((face === 'mic_chatter') !== moving) problems.push(`player ${viewer} sees ${speaker}'s face as ${face}, lips must ${moving ? '' : 'not '}move`);
    }
    return { problems, compared: step.lips.length };
  },
  async markers(step) {
    await world.report();
    const problems = [];
    for (const [id, radius] of step.markers) {
      const drawn = world.markers.get(id) ?? [];
      if (radius === 0 ? drawn.length : !drawn.some((m) => Math.abs(m.radius - radius) < 0.01)) {
        problems.push(`player ${id} drew ${drawn.length} markers (radii ${[...new Set(drawn.map((m) => m.radius))]}), must ${radius ? `show ${radius} m` : 'show none'}`);
      }
    }
    return { problems, compared: step.markers.length };
  },
  // What a page shows: [player, selector, pattern].
  async screen(step) {
    const problems = [];
    for (const [id, selector, pattern] of step.screen) {
      const text = await players.get(id).indicator(selector);
      if (!pattern.test(text ?? '')) problems.push(`player ${id}'s ${selector} shows ${JSON.stringify(text)}, must match ${pattern}`);
    }
    return { problems, compared: step.screen.length };
  },
  async events(step, before) {
    const raised = world.events.slice(before.events).map((e) => `${e.event} ${JSON.stringify(e.args)}`);
    const problems = step.events.filter((pattern) => !raised.some((e) => pattern.test(e)))
      .map((pattern) => `no event like ${pattern} (raised: ${JSON.stringify(raised)})`);
    return { problems, compared: step.events.length };
  },
  async chat(step, before) {
    const chat = world.chat.slice(before.chat);
    const problems = step.chat.filter(([player, pattern]) => !chat.some((c) => c.player === player && pattern.test(c.text)))
      .map(([player, pattern]) => `player ${player} was not told ${pattern} (told: ${JSON.stringify(chat.filter((c) => c.player === player).map((c) => c.text))})`);
    return { problems, compared: step.chat.length };
  },
  async logs(step, before) {
    const logs = world.logs.slice(before.logs);
    const problems = step.logs.filter((pattern) => !logs.some((l) => pattern.test(l)))
      .map((pattern) => `the server logged nothing like ${pattern}`);
    return { problems, compared: step.logs.length };
  },
  async sentMax(step, before, truth) {
    const max = step.sentMax(truth);
    return { problems: before.sentByAct > max ? [`the server sent ${before.sentByAct} events to clients, at most ${max} are needed`] : [], compared: 1 };
  },
  async gameVoiceOff() {
    const report = await world.report();
    // The stand-ins take the platform's voice chat as on until MumbleSetActive(false).
    const problems = Object.entries(report.players).filter(([, p]) => p.platformVoice !== false)
      .map(([id]) => `player ${id}'s voice chat of the platform is still on`);
    return { problems, compared: Object.keys(report.players).length };
  },
  // A check of the step's own: async check(api, truth) returns problems
  // and may say how many things it compared ({problems, compared}).
  async check(step, before, truth) {
    const out = await step.check(api, truth);
    return Array.isArray(out) ? { problems: out, compared: 1 } : out;
  },
};

async function runStep(step, truth) {
  const t0 = Date.now();
  const before = {
    chat: world.chat.length, logs: world.logs.length, errors: world.errors.length, events: world.events.length,
    callbacks: new Map([...players].map(([id, p]) => [id, p.callbacks.length])), played: new Map(), cells: [],
  };
  for (const [id, p] of players) before.played.set(id, (await p.played()).length);
  const sentBefore = (await world.report()).sent;
  world.markers.clear();
  await step.act(api, truth);
  before.sentByAct = (await world.report()).sent - sentBefore;
  for (const [name, run] of Object.entries(CHECKS)) {
    if (name !== 'voices' && step[name] === undefined) continue;
    const { problems, compared } = await run(step, before, truth);
    comparisons += compared;
    for (const problem of problems) fail(step, problem);
  }
  for (const e of world.errors.slice(before.errors)) fail(step, `the world: ${e}`);
  world.errors.length = before.errors;
  frames.push({ index: step.index, name: step.name, fault: step.fault, cells: before.cells, truth: truth.snapshot(),
    mismatches: failures.filter((f) => f.startsWith(`step ${step.index} `)).length, ms: Date.now() - t0 });
  console.log(matrixText(frames[frames.length - 1], truth));
}

// What a step may do.
const api = {
  world,
  players,
  async join(truth, id, t = {}) {
    const p = truth.players.get(id);
    await world.do(`join(${id}, ${lua({ at: p.pos, inVehicle: p.inVehicle, name: p.name })})`);
    p.inGame = true;
    if (p.voiceClient) {
      await players.get(id).openPage(api.manifest);
      p.page = true;
    }
    if (t.wait !== false) await api.settle();
  },
  async leave(truth, id) {
    const p = truth.players.get(id);
    if (players.has(id)) await players.get(id).closePage();
    p.page = false;
    p.inGame = false;
    await world.do(`leave(${id})`);
  },
  // The game dies: the page is gone first, the server notices after.
  async crash(truth, id) {
    const p = truth.players.get(id);
    await players.get(id).closePage();
    p.page = false;
    await sleep(200);
    p.inGame = false;
    await world.do(`leave(${id})`);
  },
  async restart(truth) {
    for (const p of truth.players.values()) if (p.page) await players.get(p.id).closePage();
    await world.do('restart()');
    truth.restarted();
    for (const p of truth.players.values()) {
      if (p.inGame && p.voiceClient) {
        await players.get(p.id).openPage(api.manifest);
        p.page = true;
      }
    }
    await api.settle();
  },
  async move(truth, id, pos) {
    truth.players.get(id).pos = pos;
    await world.do(`move(${id}, ${pos.join(', ')})`);
  },
  async vehicle(truth, id, inside) {
    truth.players.get(id).inVehicle = inside;
    await world.do(`vehicle(${id}, ${inside})`);
  },
  async wall(truth, a, b, between) {
    truth.wall(a, b, between);
    await world.do(`wall(${a}, ${b}, ${between})`);
  },
  command(id, line) { return world.do(`command(${id}, ${lua(line)})`); },
  send(id, ...args) { return world.do(`send(${id}, ${args.map(lua).join(', ')})`); },
  permit(id, permission) { return world.do(`permit(${id}, ${lua(permission)})`); },
  revoke(id, permission) { return world.do(`revoke(${id}, ${lua(permission)})`); },
  serverCommand(id, line) { return world.do(`serverCommand(${id}, ${lua(line)})`); },
  // An export as another resource calls it: on the server or a player's client.
  async call(side, name, ...args) {
    const from = world.results.length;
    await world.do(`call(${lua(side)}, ${lua(name)}${args.map((a) => `, ${lua(a)}`).join('')})`);
    return world.results[from];
  },
  game(what, id, value) { return world.do(`${what}(${id}, ${lua(value)})`); },
  voice(truth, id, command) {
    const p = truth.players.get(id);
    if (command === 'disconnect') p.voiceOn = false;
    if (command === 'connect') p.voiceOn = true;
    players.get(id).voice.send(command);
  },
  // Time for callbacks from the pages (their voice IDs) to reach the world.
  async settle(ms = 400) {
    for (let i = 0; i < ms / 100; i++) {
      await world.do('advance(100)');
      await sleep(100);
    }
  },
  sleep,
};

let exitCode = 0;
try {
  api.manifest = (await world.find((o) => o.manifest, 'the manifest')).manifest;
  const own = opt.scenario ? await import(pathToFileURL(opt.scenario).href) : null;
  const { truth, steps } = scenario({ players: opt.players, long: opt.long, winePlayers: opt.winePlayers, settings, own });
  for (const p of truth.players.values()) {
    if (p.voiceClient) players.set(p.id, new Player(p.id, world, { wine: p.wine }));
  }
  playerCount = [...truth.players.values()].filter((p) => p.voiceClient).length;
  console.log(`${playerCount} players (${opt.winePlayers} with the DLL under Wine), ${steps.length} steps, resource ${resourceDir}`
    + `${opt.others.length ? ` with ${opt.others.join(', ')}` : ''}`);
  await Promise.all([...players.values()].map(async (p) => {
    await p.startVoiceClient();
    await p.startBrowser();
  }));
  console.log(`voice clients and browsers up after ${((Date.now() - started) / 1000).toFixed(1)} s`);
  steps.forEach((s, i) => { s.index = i + 1; });
  for (const step of steps) await runStep(step, truth);
  const svg = drawPicture(frames, truth, FAULTS);
  writeFileSync(path.join(out, 'simulation.svg'), svg);
  writeFileSync(path.join(out, 'matrix.txt'), frames.map((f) => matrixText(f, truth)).join('\n'));
  // The picture as PNG too, drawn by one of the browsers.
  const any = [...players.values()][0];
  const shot = await any.browser.newPage({ viewport: { width: 1200, height: 800 } });
  await shot.setContent(`<body style="margin:0;background:#fff">${svg}</body>`);
  await shot.screenshot({ path: path.join(out, 'simulation.png'), fullPage: true });
  await shot.close();
} catch (e) {
  failures.push(`the run stopped: ${e.stack || e}`);
} finally {
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`\n${playerCount} players, ${frames.length} steps, ${comparisons} comparisons, ${failures.length} mismatches, ${seconds} s`);
  const tagged = [...new Set(frames.map((f) => f.fault).filter(Boolean))].sort((a, b) => a - b);
  if (tagged.length) {
    console.log('[fault N]: the fault a step caught when it was planted or found:');
    for (const n of tagged) console.log(`  ${n}: ${FAULTS[n] ?? '(not in the legend)'}`);
  }
  console.log(`picture: ${path.join(opt.out ?? '(kept only with --out)', 'simulation.svg')} and simulation.png`);
  if (failures.length) {
    exitCode = 1;
    console.log('\nMISMATCHES');
    for (const f of failures) console.log(`  ${f}`);
  }
  for (const p of players.values()) p.voice?.send('quit');
  await sleep(300);
  if (opt.out) rmSync(path.join(tmp, 'out'), { recursive: true, force: true });
  await cleanup();
  process.exit(exitCode);
}
