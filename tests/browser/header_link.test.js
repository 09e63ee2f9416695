// The header's connection line on the workflow pages, in headless chromium against the built
// server and fake-grbl: every open tab follows a serial link the server closes or that is made
// elsewhere, and a hidden tab asks nothing until it shows again.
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

  assert.deepStrictEqual(b.problems, []);
});
