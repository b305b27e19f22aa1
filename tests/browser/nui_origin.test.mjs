// A real browser client: headless Chromium (the system's, found on PATH) on
// a page served at an origin like the game's, https://cfx-nui-qem-voice,
// opens ws://127.0.0.1:17814 and plays a scripted session against the
// plug-in in the test host; the host calls it prints are checked.
//
//   node nui_origin.test.mjs -- HOST_COMMAND... serve MODULE
//
// The page is served by request interception (page.route), so nothing leaves
// the machine. A current Chromium lets an https page reach a loopback
// address only with the local network access permission, which the context
// is granted, as the game's own browser grants it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';
import { watchLines } from './support.mjs';

const ORIGIN = 'https://cfx-nui-qem-voice';
const POSITION = JSON.stringify({
  type: 'positionUpdate',
  player: { position: { x: 100.0, y: 200.0, z: 30.0 }, direction: { x: 0.0, y: 1.0, z: 0.0 }, isInVehicle: false },
  voiceRange: 15.0,
  nearbyPlayers: [{ tsClientId: 5, x: 107.5, y: 200.0, z: 30.0, distance: 7.5, muffled: false, isInVehicle: false }],
});

// The game page: a session on one connection, then a message too large for
// the plug-in (it ends that connection), then a second connection that must
// be served as the first was.
const PAGE = `<!doctype html><meta charset="utf-8"><title>qem voice nui</title><script>
const log = (m) => console.log('page: ' + m);
function session(messages) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://127.0.0.1:17814');
    ws.onopen = () => { for (const m of messages) ws.send(m); resolve(ws); };
    ws.onerror = () => reject(new Error('websocket error'));
  });
}
window.run = async (first, tooLarge, second) => {
  const a = await session(first);
  const closed = new Promise((r) => { a.onclose = (e) => r(e.code); });
  a.send(tooLarge);
  const code = await closed;
  log('first connection ended with ' + code);
  const b = await session(second);
  return { firstClose: code, secondOpen: b.readyState === WebSocket.OPEN };
};
</script>`;

function findChromium() {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  }
  return null;
}

// The permission that lets the https page reach 127.0.0.1. Newer Chromium
// splits it into local and loopback network access, which playwright-core
// 1.57 has no names for: those are granted through the browser's protocol,
// for this context only. A Chromium from before the permission needs none.
async function grantLocalNetworkAccess(browser, context, page) {
  try {
    await context.grantPermissions(['local-network-access'], { origin: ORIGIN });
  } catch (e) {
    console.log(`# local-network-access: ${e.message.split('\n')[0]}`);
    return;
  }
  const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
  const cdp = await browser.newBrowserCDPSession();
  try {
    await cdp.send('Browser.grantPermissions', {
      origin: ORIGIN,
      browserContextId: targetInfo.browserContextId,
      permissions: ['localNetworkAccess', 'localNetwork', 'loopbackNetwork'],
    });
  } catch (e) {
    console.log(`# local and loopback network access: ${e.message.split('\n')[0]}`);
  }
}


const WANT = [
  'CALL systemset3DListenerAttributes(1, (100, 30, 200), (0, 0, 1), (0, 1, 0))',
  'CALL channelset3DAttributes(1, 5, (107.5, 30, 200))',
  'CALL setClientVolumeModifier(1, 5, -10)',
  'CALL getClientID(1)',
  'CALL requestClientSetWhisperList(1, 42, null, [5, 9, 0], null)',
  'CALL getClientID(1)',
  'CALL requestClientSetWhisperList(1, 42, null, [9, 0], null)',
];

test('Chromium at a game origin drives the plug-in over ws://127.0.0.1:17814', { timeout: 180000 }, async (t) => {
  const sep = process.argv.indexOf('--');
  assert.ok(sep > 0 && process.argv.length > sep + 1, 'usage: nui_origin.test.mjs -- HOST_COMMAND...');
  const executablePath = findChromium();
  assert.ok(executablePath, 'chromium not found on PATH');

  const cmd = process.argv.slice(sep + 1);
  const host = spawn(cmd[0], cmd.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => { if (host.exitCode === null) host.kill(); });
  const out = watchLines(host);
  await out.waitFor((l) => l === 'READY', 'READY', 0, 120000);

  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync'],
  });
  t.after(() => browser.close());
  const context = await browser.newContext();
  await context.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE }));
  const page = await context.newPage();
  await grantLocalNetworkAccess(browser, context, page);
  page.on('console', (m) => console.log(`# ${m.text()}`));
  await page.goto(`${ORIGIN}/index.html`);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);

  const result = await page.evaluate(([first, tooLarge, second]) => window.run(first, tooLarge, second), [
    [
      '{"type":"audioFilter","clientId":12,"filter":"radio"}',
      POSITION,
      '{"type":"whisperUpdate","add":[5,9],"remove":[]}',
    ],
    // 70000 bytes: more than the plug-in takes in one message.
    '{"type":"whisperUpdate","add":[1],"pad":"' + 'x'.repeat(70000) + '"}',
    ['{"type":"whisperUpdate","remove":[5]}'],
  ]);
  assert.equal(result.secondOpen, true);
  assert.notEqual(result.firstClose, 1000, 'the oversized message ends the connection abnormally');

  await out.waitFor((l) => l === WANT[WANT.length - 1], 'the second connection\'s whisper list');
  host.stdin.write('talk 12 10000 10000 10000 10000\n');
  const talk = await out.waitFor((l) => l.startsWith('TALK'), 'TALK');
  assert.equal(talk, 'TALK 12 3527 5926 7520 8542');
  await browser.close();
  host.stdin.end();
  await out.waitFor((l) => l === 'DONE', 'DONE');

  const calls = out.lines.filter((l) => l.startsWith('CALL '));
  const start = calls.indexOf(WANT[0]);
  assert.ok(start >= 0, `no listener call among:\n${calls.join('\n')}`);
  assert.deepEqual(calls.slice(start, start + WANT.length), WANT);
  const end = calls.indexOf(WANT[WANT.length - 1], start);
  assert.deepEqual(calls.slice(start, end).filter((l) => /^CALL (logMessage|printMessage)/.test(l)), [],
    'nothing is logged or shown for the session');
  const code = await new Promise((r) => (host.exitCode !== null ? r(host.exitCode) : host.on('exit', r)));
  assert.equal(code, 0);
});
