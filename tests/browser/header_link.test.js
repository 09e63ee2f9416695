// The header's connection line on the workflow pages, in headless chromium against the built
// server and fake-grbl: every open tab follows a serial link the server closes or that is made
// elsewhere, a hidden tab asks nothing until it shows again, and a run page that showed a lost
// link offers Run again once another tab has connected, then follows that link's loss too.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

test('the header line follows the link in every tab', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  let grbl = null;
  t.after(async () => {
    await H.api(server, 'POST', '/api/serial/disconnect', {});
    if (grbl) await grbl.stop();
    await b.close();
    await server.stop();
  });
  await H.api(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Small', gcode: 'G21\nG90\nG1 X1 F100\n' }] });
  const header = (page) => page.$eval('#conn-text', (n) => n.className + ' | ' + n.textContent);
  const on = (device) => 'conn conn-on | ' + device + ' @ 115200';
  const OFF = 'conn conn-off | Not connected';
  const shows = async (page, want, ms) => {
    await page.waitForFunction((w) => { const n = document.getElementById('conn-text'); return n.className + ' | ' + n.textContent === w; },
                               want, { timeout: ms })
      .catch(async (e) => { throw new Error(e.message + '\n' + page.url() + ' header: ' + await header(page) + '\nproblems: ' + b.problems.join('; ')); });
  };
  // requests for the connection context, per tab
  const asked = new Map();
  const watch = (page) => {
    asked.set(page, 0);
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/connection/context') asked.set(page, asked.get(page) + 1); });
  };
  const setHidden = (page, hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

  await t.test('import, nest and generate pages: a link the server closed, then one made elsewhere', async () => {
    grbl = await H.startFakeGrbl();
    assert.strictEqual((await H.api(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 })).status, 200);
    const pages = [];
    for (const p of ['/', '/nest', '/generate']) {
      const page = await b.newPage();
      watch(page);
      await page.goto(server.url(p));
      assert.strictEqual(await header(page), on(grbl.device), p);
      pages.push(page);
    }
    const [files, nest, gcode] = pages;
    await setHidden(gcode, true);
    const hiddenAsked = asked.get(gcode);

    const lost = grbl.device;
    await grbl.stop();  // the controller's end of the wire goes away
    grbl = null;
    await shows(files, OFF, 40000);
    await shows(nest, OFF, 10000);
    // two more rounds of the visible tabs: the hidden one asked nothing and shows what it showed
    const seen = asked.get(files);
    for (let i = 0; i < 200 && asked.get(files) < seen + 2; i++) await files.waitForEvent('request', { timeout: 10000 });
    assert.strictEqual(asked.get(gcode), hiddenAsked, 'a hidden tab asks nothing');
    assert.strictEqual(await header(gcode), on(lost));
    await setHidden(gcode, false);
    await shows(gcode, OFF, 10000);

    // connected from elsewhere (another tab, the API): every tab names the new port
    grbl = await H.startFakeGrbl();
    assert.strictEqual((await H.api(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 })).status, 200);
    for (const page of pages) await shows(page, on(grbl.device), 10000);
    for (const page of pages) await page.close();
  });

  await t.test('run page: a lost link, connected again from another tab, offers Run again and is followed again', async () => {
    await H.api(server, 'POST', '/api/serial/disconnect', {});
    if (grbl) await grbl.stop();
    grbl = await H.startFakeGrbl();
    const first = await b.newPage();
    watch(first);
    const why = async (e) => {
      throw new Error(e.message + '\nmachine: ' + await first.textContent('#machine-status') + '\nline: ' + await first.textContent('#machine-state') +
                      '\nheader: ' + await header(first) + '\nproblems: ' + b.problems.join('; '));
    };
    await first.goto(server.url('/execute'));
    await first.check('#transport-serial');
    await first.fill('#machine-port', grbl.device);
    await first.click('#machine-connect');
    await first.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(why);
    await first.waitForSelector('#job-run:not([disabled])', { timeout: 10000 }).catch(why);
    await first.waitForFunction((dev) => document.getElementById('conn-text').textContent === dev + ' @ 115200', grbl.device).catch(why);
    // the page asks for the link's state itself: the header's line is not asked for as well
    let states = 0;
    first.on('request', (r) => { if (new URL(r.url()).pathname === '/api/serial/state') states++; });
    const contexts = asked.get(first);
    while (states < 3) await first.waitForEvent('request', { timeout: 10000 });
    assert.strictEqual(asked.get(first), contexts, 'one request for the link at a time');
    await grbl.stop();
    grbl = null;
    await first.waitForFunction(() => /^Not connected/.test(document.getElementById('machine-status').textContent), null, { timeout: 40000 }).catch(why);
    assert.ok(await first.isDisabled('#job-run'), 'Run waits for a connection');

    grbl = await H.startFakeGrbl();
    const second = await b.newPage();
    await second.goto(server.url('/execute'));
    await second.check('#transport-serial');
    await second.fill('#machine-port', grbl.device);
    await second.click('#machine-connect');
    await second.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });

    await first.waitForSelector('#job-run:not([disabled])', { timeout: 20000 }).catch(why);
    assert.strictEqual(await first.getAttribute('#machine-status', 'data-state'), 'done');
    assert.strictEqual(await first.textContent('#machine-status'), grbl.device + ' @ 115200');
    assert.strictEqual(await first.textContent('#machine-state'), grbl.device + ' @ 115200');
    assert.strictEqual(await header(first), on(grbl.device));
    assert.ok(await first.isChecked('#transport-serial'));
    assert.strictEqual(await first.inputValue('#machine-port'), grbl.device);

    // that link lost in turn: the first tab shows it as it showed the first one
    await grbl.stop();
    grbl = null;
    await first.waitForFunction(() => /^Not connected/.test(document.getElementById('machine-status').textContent), null, { timeout: 40000 }).catch(why);
    await shows(first, OFF, 10000);
    assert.ok(await first.isDisabled('#job-run'), 'Run waits for a connection');
    await second.close();
    await first.close();
  });

  await t.test('run page: its own link, connected while the header\'s line already shows it, is not taken for one made elsewhere', async () => {
    await H.api(server, 'POST', '/api/serial/disconnect', {});
    if (grbl) await grbl.stop();
    grbl = await H.startFakeGrbl();
    const page = await b.newPage();
    watch(page);
    await page.goto(server.url('/execute'));
    await page.waitForSelector('#job-sheet option', { state: 'attached' });
    // the server connects at once; its reply reaches the page once the line has shown the link
    let connected, release;
    const made = new Promise((r) => { connected = r; });
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/serial/connect', async (route) => {
      const response = await route.fetch();
      connected();
      await held;
      await route.fulfill({ response });
    });
    await page.check('#transport-serial');
    await page.fill('#machine-port', grbl.device);
    await page.click('#machine-connect');
    await made;
    await shows(page, on(grbl.device), 10000);
    try {
      const seen = asked.get(page);
      while (asked.get(page) < seen + 1) await page.waitForEvent('requestfinished', { timeout: 10000 });
      await page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/api/connection/context', timeout: 10000 });
      assert.strictEqual(await page.getAttribute('#machine-status', 'data-state'), 'running');
      assert.strictEqual(await page.textContent('#machine-status'), 'Connecting…');
    } finally {
      release();
    }
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });
    assert.strictEqual(await page.textContent('#machine-status'), 'Connected to ' + grbl.device + ' @ 115200');
    await page.unroute('**/api/serial/connect');
    await page.close();
  });

  assert.deepStrictEqual(b.problems, []);
});
