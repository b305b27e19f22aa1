// The example resource's own cost, as a server owner reads it in the game's
// resource monitor: the client script's Lua per tick and per nearby player,
// apart from the game functions it calls (the stand-ins of game/world.lua,
// timed by QEM_PROFILE=1 and taken out), the bytes its UI messages carry to
// the page and the events the server script sends, with 8, 64 and 256
// players in one place (everyone within reach of everyone). Two rounds at
// each size: everyone standing, and a quarter of them walking every tick.
//
//   node bench_resource.mjs [--resource DIR] [--seconds 2] [--players 8,64,256] [--out FILE]
//
// Goals: a tick within 0.1 ms of the script's own Lua with 64 players in
// reach; the page sent only what changed (a standing crowd costs the page
// next to nothing). tools/bench.sh runs it; no port, no browser.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JsonLines } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = { resource: null, seconds: 2, sizes: [8, 64, 256], out: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if (a === '--resource') opt.resource = argv[++i];
  else if (a === '--seconds') opt.seconds = Number(argv[++i]);
  else if (a === '--players') opt.sizes = argv[++i].split(',').map(Number);
  else if (a === '--out') opt.out = argv[++i];
  else {
    console.error(`bench_resource: unknown argument ${a}`);
    process.exit(2);
  }
}

const tmp = mkdtempSync(path.join(os.tmpdir(), 'qem-bench-resource-'));
let resourceDir = opt.resource;
if (!resourceDir) {
  resourceDir = path.join(tmp, 'qem-voice');
  execFileSync(path.join(here, '../../tools/example.sh'), [resourceDir], { stdio: 'ignore' });
}

class World extends JsonLines {
  constructor() {
    super(spawn(process.env.QEM_LUA || 'lua5.4', [path.join(here, 'game/world.lua'), resourceDir],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QEM_PROFILE: '1' } }), 'the game stand-ins');
    this.errors = [];
  }

  async do(statement) {
    const from = this.mark();
    this.proc.stdin.write(`${statement}\n`);
    await this.find((o) => o.done, `the end of ${statement}`, from);
    const mine = this.items.slice(from);
    this.items.length = 0; // keep memory flat over long runs
    for (const o of mine) if (o.error) this.errors.push(o.error);
    return mine;
  }

  async profile() {
    return (await this.do('profile()')).find((o) => o.profile).profile;
  }
}

// Players on a disc of 20 m around the origin: everyone within reach.
function place(id, n) {
  const a = (id / n) * 2 * Math.PI * 7;
  const r = 20 * Math.sqrt(id / n);
  return [Math.round(Math.cos(a) * r * 100) / 100, Math.round(Math.sin(a) * r * 100) / 100, 0];
}

async function measure(n) {
  const world = new World();
  await world.find((o) => o.manifest, 'the manifest');
  const pos = new Map();
  for (let id = 1; id <= n; id++) {
    pos.set(id, place(id, n));
    const [x, y, z] = pos.get(id);
    await world.do(`join(${id}, {at = {${x}, ${y}, ${z}}})`);
    await world.do(`ui(${id}, "voiceId", {clientId = ${100 + id}})`);
  }
  // Every page says it has started (a resource without that callback: no matter).
  for (let id = 1; id <= n; id++) await world.do(`ui(${id}, "ready", {})`);
  world.errors.length = 0;
  await world.do('advance(1000)');
  await world.profile();
  const ticks = Math.round(opt.seconds * 10);
  const rounds = {};
  for (const kind of ['standing', 'walking']) {
    const sentBefore = (await world.profile()).sent;
    for (let t = 0; t < ticks; t++) {
      if (kind === 'walking') {
        // A quarter of the players take a step of 0.5 m every tick.
        for (let id = 1 + (t % 4); id <= n; id += 4) {
          const p = pos.get(id);
          p[0] = Math.round((p[0] + (t % 8 < 4 ? 0.5 : -0.5)) * 100) / 100;
          await world.do(`move(${id}, ${p.join(', ')})`);
        }
      }
      await world.do('advance(100)');
    }
    const c = await world.profile();
    const script = c.tickSeconds - c.tickNativeSeconds - c.tickCalls * c.callOverhead;
    const perTick = script / c.ticks;
    rounds[kind] = {
      scriptUsPerTick: perTick * 1e6,
      scriptUsPerNearby: (perTick / Math.max(1, n - 1)) * 1e6,
      nativeUsPerTick: (c.tickNativeSeconds / c.ticks) * 1e6,
      callsPerTick: c.tickCalls / c.ticks,
      scriptKBPerTick: (c.tickKB - c.tickNativeKB) / c.ticks,
      pageBytesPerSecondPerPlayer: c.uiBytes / opt.seconds / n,
      serverEventsPerSecond: (c.sent - sentBefore) / opt.seconds,
      handlerUsPerSecondPerPlayer: (c.handlerSeconds / opt.seconds / n) * 1e6,
    };
  }
  // The server's events for what players do: a whole crowd changing range once each.
  const sent0 = (await world.profile()).sent;
  for (let id = 1; id <= n; id++) await world.do(`command(${id}, "voice shout")`);
  const c = await world.profile();
  const perChange = (c.sent - sent0) / n;
  await world.close();
  if (world.errors.length) throw new Error(`the scripts failed: ${world.errors.slice(0, 3).join('; ')}`);
  return { n, rounds, eventsPerChange: perChange };
}

const f = (v, d = 1) => v.toFixed(d).padStart(9);
const lines = [`the example resource's own cost (${resourceDir}), ${opt.seconds} s per round, ${execFileSync(process.env.QEM_LUA || 'lua5.4', ['-v'], { encoding: 'utf8' }).split('  ')[0].trim()}`,
  'players  round     script us/tick  us/nearby  natives us/tick  calls/tick  script KB/tick  page B/s/player  server events/s  events/change',
];
const results = [];
try {
  for (const n of opt.sizes) {
    const r = await measure(n);
    results.push(r);
    for (const [kind, x] of Object.entries(r.rounds)) {
      lines.push(`${String(n).padStart(7)}  ${kind.padEnd(8)} ${f(x.scriptUsPerTick)}      ${f(x.scriptUsPerNearby, 2)}  ${f(x.nativeUsPerTick)}        ${f(x.callsPerTick, 0)}  ${f(x.scriptKBPerTick, 2)}      ${f(x.pageBytesPerSecondPerPlayer, 0)}        ${f(x.serverEventsPerSecond, 0)}       ${f(r.eventsPerChange, 0)}`);
    }
    console.log(lines[lines.length - 2]);
    console.log(lines[lines.length - 1]);
  }
  const at64 = results.find((r) => r.n === 64);
  if (at64) {
    const ok = at64.rounds.standing.scriptUsPerTick <= 100 && at64.rounds.walking.scriptUsPerTick <= 100;
    lines.push(`goal: a tick within 100 us of the script's own Lua at 64 players in reach: `
      + `${f(at64.rounds.walking.scriptUsPerTick).trim()} us walking, ${f(at64.rounds.standing.scriptUsPerTick).trim()} us standing: ${ok ? 'met' : 'NOT MET'}`);
  }
  console.log(lines.slice(0, 2).join('\n'));
  console.log(lines.slice(2 + results.length * 2).join('\n'));
  if (opt.out) writeFileSync(opt.out, `${lines.join('\n')}\n`);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
