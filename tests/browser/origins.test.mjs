// Who may open the plug-in's WebSocket, driven from real Chromium and from
// raw clients against the plug-in in the test host: pages of the game's own
// origins and of local development are served, pages of any other origin
// (an attacker's site, a sandboxed frame whose origin is "null") are refused
// before the upgrade, and a client that sends no Origin at all (the game's
// native side, local tools) is served as always.
//
//   node origins.test.mjs -- HOST_COMMAND... serve MODULE
//
// Pages are served by request interception (context.route), so nothing
// leaves the machine. The attacker's page is given the browser's local
// network permission, as a player might give it at the prompt: only the
// plug-in stands in its way. nui:// cannot be the origin of a page Chromium
// shows outside the game, so that origin is sent by a raw client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { chromium } from 'playwright-core';
import { chromiumPath, CHROMIUM_ARGS, WAIT, watchLines } from './support.mjs';

const PORT = 17814;

// A page's attempt: open the socket, send an add and a remove of `client`
// to the whisper list, close. Resolves with whether it opened and how it
// closed.
const ATTEMPT = `
window.attempt = (client) => new Promise((resolve) => {
  let opened = false;
  const ws = new WebSocket('ws://127.0.0.1:${PORT}');
  ws.onopen = () => {
    opened = true;
    ws.send(JSON.stringify({ type: 'whisperUpdate', add: [client], remove: [] }));
    ws.send(JSON.stringify({ type: 'whisperUpdate', add: [], remove: [client] }));
    ws.close(1000);
  };
  ws.onclose = (e) => resolve({ opened, code: e.code });
});`;

// The page at every origin; a sandboxed frame in it (origin "null") makes
// the same attempt and tells its parent.
const PAGE = `<!doctype html><meta charset="utf-8"><title>origin</title><script>${ATTEMPT}
window.attemptInSandbox = (client) => new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = '<script>' + ${JSON.stringify(ATTEMPT)} +
    'window.attempt(' + client + ').then((r) => parent.postMessage(r, "*"));<' + '/script>';
  window.addEventListener('message', (e) => resolve(e.data), { once: true });
  document.body.appendChild(frame);
});
</script><body></body>`;


function maskedText(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
  return Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
}

// A raw client: the upgrade request with the Origin given (none for null),
// then, once answered, the same add and remove as the pages and a close.
// Resolves with the answer's head and whether the plug-in closed.
function rawAttempt(origin, client) {
  return new Promise((resolve, reject) => {
    const s = net.connect(PORT, '127.0.0.1');
    let got = Buffer.alloc(0);
    let head = null;
    const timer = setTimeout(() => { s.destroy(); reject(new Error('the raw client got no answer')); }, WAIT);
    s.on('connect', () => {
      s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n` +
        (origin === null ? '' : `Origin: ${origin}\r\n`) + 'Sec-WebSocket-Version: 13\r\n\r\n');
    });
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (head === null && end >= 0) {
        head = got.subarray(0, end + 4).toString('latin1');
        if (head.startsWith('HTTP/1.1 101 ')) {
          s.write(Buffer.concat([
            maskedText(JSON.stringify({ type: 'whisperUpdate', add: [client], remove: [] })),
            maskedText(JSON.stringify({ type: 'whisperUpdate', add: [], remove: [client] })),
            Buffer.from([0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2]),
          ]));
        }
      }
    });
    s.on('error', () => {});
    s.on('close', () => { clearTimeout(timer); resolve({ head, rest: got.subarray(head ? head.length : 0) }); });
  });
}

const FORBIDDEN = 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';

async function grantLoopback(browser, context, page, origin) {
  await context.grantPermissions(['local-network-access'], { origin }).catch(() => {});
  const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
  const cdp = await browser.newBrowserCDPSession();
  for (const name of ['local-network-access', 'local-network', 'loopback-network']) {
    await cdp.send('Browser.setPermission', {
      permission: { name }, setting: 'granted', origin, browserContextId: targetInfo.browserContextId,
    }).catch(() => {});
  }
}

test('pages of the game and of local development are served, others refused before the upgrade', { timeout: 240000 },
  async (t) => {
    const sep = process.argv.indexOf('--');
    assert.ok(sep > 0 && process.argv.length > sep + 1, 'usage: origins.test.mjs -- HOST_COMMAND...');
    const cmd = process.argv.slice(sep + 1);
    const host = spawn(cmd[0], cmd.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => { if (host.exitCode === null) host.kill(); });
    const out = watchLines(host);
    await out.waitFor((l) => l === 'READY', 'READY', 0, 120000);

    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS });
    t.after(() => browser.close());

    // Each case: where the attempt is made, whether it is served, and the
    // Origin as the plug-in's log line shows a refused one.
    const cases = [
      { name: 'no Origin (a raw client, as the game\'s native side)', raw: null, served: true },
      { name: 'the game\'s page', page: 'https://cfx-nui-qem-voice', served: true },
      { name: 'nui:// (a raw client: no Chromium page outside the game has it)', raw: 'nui://qem-voice', served: true },
      { name: 'local development', page: 'http://localhost:5173', served: true },
      { name: 'an attacker\'s site, local network permission given', page: 'https://attacker.example', served: false,
        logged: 'https://attacker.example' },
      { name: 'a sandboxed frame (origin null)', page: 'http://localhost:5173', sandbox: true, served: false,
        logged: 'null' },
    ];
    let client = 100;
    for (const c of cases) {
      await t.test(c.name, async () => {
        client += 1;
        const mark = out.mark();
        let result;
        if ('raw' in c) {
          const r = await rawAttempt(c.raw, client);
          result = { opened: r.head !== null && r.head.startsWith('HTTP/1.1 101 ') };
          if (!c.served) assert.equal(r.head, FORBIDDEN);
        } else {
          const context = await browser.newContext();
          await context.route(`${c.page}/**`, (route) =>
            route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE }));
          const page = await context.newPage();
          page.on('console', (m) => console.log(`# ${c.page}: ${m.text()}`));
          await grantLoopback(browser, context, page, c.page);
          await page.goto(`${c.page}/index.html`);
          result = await page.evaluate(([n, sandbox]) => (sandbox ? window.attemptInSandbox(n) : window.attempt(n)),
            [client, !!c.sandbox]);
          await context.close();
        }
        const added = `CALL requestClientSetWhisperList(1, 42, null, [${client}, 0], null)`;
        if (c.served) {
          assert.equal(result.opened, true, 'the socket opens');
          await out.waitFor((l) => l === added, added, mark);
          await out.waitFor((l) => l.startsWith('CALL requestClientSetWhisperList(1, 42, null, ') &&
            !l.includes(`${client}`), 'the remove', out.lines.indexOf(added, mark) + 1);
        } else {
          assert.equal(result.opened, false, 'the socket never opens');
          assert.equal(result.code, 1006, 'the browser sees the connection fail');
          // The request reached the plug-in, which refused it and said so.
          const logged = `Verbindung abgelehnt: Origin "${c.logged}" ist nicht erlaubt`;
          await out.waitFor((l) => l.startsWith('CALL logMessage(') && l.includes(logged), logged, mark);
        }
      });
    }

    // What a refused page sent changed nothing: no call ever named its
    // client, and a client served after it still is.
    for (const n of [105, 106]) {
      assert.deepEqual(out.lines.filter((l) => l.startsWith('CALL requestClientSetWhisperList') && l.includes(`${n}`)),
        [], `client ${n} of a refused page`);
    }
    const mark = out.mark();
    const after = await rawAttempt(null, 107);
    assert.ok(after.head.startsWith('HTTP/1.1 101 '));
    await out.waitFor((l) => l === 'CALL requestClientSetWhisperList(1, 42, null, [107, 0], null)', 'the next client', mark);

    await browser.close();
    host.stdin.end();
    const code = await new Promise((r) => (host.exitCode !== null ? r(host.exitCode) : host.on('exit', r)));
    assert.equal(code, 0);
  });
