// What the browser tests share: the system's Chromium, qem-devhost --json
// read as it goes, and a browser context whose https page may reach the
// plug-in on the loopback address.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const WAIT = 30000;

// The plug-in's version, as the build takes it from project(VERSION).
export const PLUGIN_VERSION = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8')
  .match(/project\(qem_voice VERSION ([0-9.]+)/)[1];

export function chromiumPath() {
  if (process.env.QEM_CHROMIUM) return process.env.QEM_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

export const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export function matches(o, fields = {}) {
  return Object.entries(fields).every(([k, v]) => JSON.stringify(o[k]) === JSON.stringify(v));
}

// Lines of JSON from a child process, each waited for by a predicate.
export class JsonLines {
  constructor(proc, what) {
    this.proc = proc;
    this.what = what;
    this.items = [];
    this.waiters = [];
    this.code = null;
    this.exited = new Promise((resolve) => proc.on('exit', (code) => {
      this.code = code;
      this.wake();
      resolve(code);
    }));
    proc.stdin.on('error', () => {}); // written to after it ended
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      this.items.push(JSON.parse(line));
      this.wake();
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  mark() { return this.items.length; }

  // The first item from index `from` on that matches.
  async find(pred, what, from = 0) {
    const deadline = Date.now() + WAIT;
    for (;;) {
      const i = this.items.findIndex((o, k) => k >= from && pred(o));
      if (i >= 0) return this.items[i];
      if (this.code !== null) {
        throw new Error(`${this.what} ended (${this.code}) before ${what}; last: ${JSON.stringify(this.items.slice(-4))}`);
      }
      if (Date.now() > deadline) throw new Error(`no ${what} within ${WAIT} ms; last: ${JSON.stringify(this.items.slice(-8))}`);
      await new Promise((resolve) => {
        const t = setTimeout(done, 200);
        function done() { clearTimeout(t); resolve(); }
        this.waiters.push(done);
      });
    }
  }

  async close(command) {
    if (this.code !== null) return;
    if (command) this.proc.stdin.write(command);
    else this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill(), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

// qem-devhost --json running the plug-in.
export class Devhost extends JsonLines {
  constructor(options = []) {
    super(spawn(process.env.QEM_DEVHOST, ['--json', '--plugin', process.env.QEM_PLUGIN, ...options],
      { stdio: ['pipe', 'pipe', 'inherit'] }), 'qem-devhost');
  }

  send(...commands) { this.proc.stdin.write(commands.map((c) => `${c}\n`).join('')); }

  call(name, fields, from) {
    return this.find((o) => o.call === name && matches(o, fields), `${name} ${JSON.stringify(fields)}`, from);
  }

  event(name, fields, from) {
    return this.find((o) => o.event === name && matches(o, fields), `event ${name} ${JSON.stringify(fields)}`, from);
  }

  quit() { return this.close('quit\n'); }
}

// A current Chromium asks before an https page reaches the loopback address
// (since Chromium 142 the loopback-network permission for 127.0.0.1), and a
// headless one cannot ask: the context grants it. Playwright does not name
// the newer permissions yet, so they go over the DevTools protocol, each
// where the browser knows it.
export async function grantLoopback(browser, browserCdp, context, page, origin) {
  const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
  for (const name of ['local-network', 'loopback-network']) {
    await browserCdp.send('Browser.setPermission', {
      permission: { name }, setting: 'granted', origin, browserContextId: targetInfo.browserContextId,
    }).catch(() => {});
  }
}

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the resource's files from resourceDir at origin/resource/, as the
// game serves a UI page: only those the manifest lists, others 404.
export async function serveResource(context, origin, resource, resourceDir, files) {
  const served = new Set(files);
  await context.route(`${origin}/**`, (route) => {
    const file = new URL(route.request().url()).pathname.replace(`/${resource}/`, '');
    if (!served.has(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ contentType: CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      body: readFileSync(path.join(resourceDir, file)) });
  });
}

// A test host's output, line by line: waitFor finds a line at or after a
// mark (mark() before the action it waits for), or fails when the host ends
// or the time is up.
export function watchLines(child) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  child.on('exit', () => { for (const w of waiters.splice(0)) w(); });
  return {
    lines,
    mark: () => lines.length,
    async waitFor(pred, what, from = 0, ms = WAIT) {
      const deadline = Date.now() + ms;
      for (;;) {
        const hit = lines.slice(from).find(pred);
        if (hit) return hit;
        if (child.exitCode !== null) throw new Error(`the host ended before ${what}:\n${lines.join('\n')}`);
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${what}:\n${lines.slice(from).join('\n')}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, Math.min(left, 500)); });
      }
    },
  };
}
