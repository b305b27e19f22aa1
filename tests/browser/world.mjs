// The game stand-ins (game/world.lua) running the resource's server and
// client scripts, as the browser tests drive them: one statement at a time,
// each answered by what it caused (UI messages, callback answers, chat,
// logs, errors) up to its end.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JsonLines } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// A value as a Lua literal, for the stand-ins' commands.
export function lua(v) {
  if (v === null || v === undefined) return 'nil';
  if (typeof v === 'boolean' || typeof v === 'number') return String(v);
  if (typeof v === 'string') return JSON.stringify(v).replace(/\\u([0-9a-fA-F]{4})/g, '\\u{$1}');
  if (Array.isArray(v)) return `{${v.map(lua).join(',')}}`;
  return `{${Object.entries(v).map(([k, x]) => `[${lua(k)}]=${lua(x)}`).join(',')}}`;
}

// The stand-ins on the resource in resourceDir, with the resources in
// `others` beside it. `env` adds to the environment (settings as convars);
// `track` is handed the process first.
// A user's class hands on what a statement produced in deliver().
export class World extends JsonLines {
  constructor(resourceDir, { others = [], env = {}, track = (proc) => proc } = {}) {
    super(track(spawn(process.env.QEM_LUA || 'lua5.4', [path.join(here, 'game/world.lua'), resourceDir, ...others],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } })), 'the game stand-ins');
    this.chain = Promise.resolve();
    this.errors = [];
  }

  // Runs one statement after the ones before it: resolves with what it
  // produced once deliver() has taken that.
  do(statement) {
    const run = async () => {
      const from = this.mark();
      this.proc.stdin.write(`${statement}\n`);
      await this.find((o) => o.done, `the end of ${statement}`, from);
      const produced = this.items.slice(from);
      const mine = produced.slice(0, produced.findIndex((o) => o.done));
      await this.deliver(statement, mine);
      return mine;
    };
    const p = this.chain.then(run);
    this.chain = p.catch(() => {});
    return p;
  }

  // What a statement produced, to pages and records; throws to fail it.
  async deliver() {}

  // What a player's page holds after every tick so far: a tick carries only
  // what changed since the one before (the nearby players as changes and
  // leavers), so its fields are laid one over the other. Null before the
  // first tick.
  held(player) {
    const state = { players: new Map() };
    let any = false;
    for (const o of this.items) {
      if (o.player !== player || !o.ui || o.ui.type !== 'qem-voice:tick') continue;
      any = true;
      const m = o.ui;
      for (const [k, v] of Object.entries(m)) if (!k.startsWith('players')) state[k] = v;
      if (m.players !== undefined) state.players = new Map(Object.values(m.players).map((p) => [p.voiceId, p]));
      for (const p of Object.values(m.playersChanged ?? {})) state.players.set(p.voiceId, p);
      for (const id of Object.values(m.playersGone ?? {})) state.players.delete(id);
    }
    if (!any) return null;
    return { ...state, players: [...state.players.values()].sort((a, b) => a.serverId - b.serverId) };
  }}
