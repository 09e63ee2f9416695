// The settings pages in headless chromium against the built server and its fakes: controller
// parameters on fake-grbl, the Z probe, the STEP plug-in from the fake release server, a camera
// test on the fake MJPEG camera, and hostile names and texts.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

test('settings pages in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  t.after(async () => { await b.close(); await server.stop(); });
  const page = await b.newPage();
  const noProblems = () => assert.deepStrictEqual(b.problems, []);

  await t.test('GRBL parameters: "$$" shown, a non-number refused, one value written after the confirmation', async () => {
    const grbl = await H.startFakeGrbl();
    let received = null;
    try {
      assert.strictEqual((await json(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 })).ok, true);
      await page.goto(server.url('/settings/grbl'));
      await page.waitForSelector('#grbl-table tr[data-param="110"]', { timeout: 15000 });
      assert.strictEqual(await page.inputValue('tr[data-param="110"] input'), '500.000');
      assert.strictEqual(await page.inputValue('tr[data-param="132"] input'), '200.000');
      assert.match(await page.textContent('#grbl-state'), /parameters read/);

      await page.fill('tr[data-param="110"] input', '6OO');
      await page.click('#grbl-write');
      await page.waitForSelector('#grbl-state[data-state="failed"]');
      assert.match(await page.textContent('#grbl-state'), /Not a number: \$110=6OO/);
      assert.ok(await page.isHidden('#confirm-panel'));

      await page.fill('tr[data-param="110"] input', '600');
      await page.click('#grbl-write');
      await page.waitForSelector('#confirm-panel:not([hidden])');
      assert.match(await page.textContent('#confirm-items'), /^\$110=600$/);
      await page.click('#confirm-no');
      await page.waitForSelector('#grbl-state[data-state="idle"]');

      await page.click('#grbl-write');
      await page.click('#confirm-yes');
      await page.waitForSelector('#grbl-state[data-state="done"]', { timeout: 15000 });
      assert.match(await page.textContent('#grbl-state'), /Written: \$110=600/);
      assert.strictEqual(await page.inputValue('tr[data-param="110"] input'), '600');
      assert.ok(await page.isDisabled('#grbl-write'));
    } finally {
      await json(server, 'POST', '/api/serial/disconnect', {});
      received = await grbl.stop();
    }
    assert.deepStrictEqual(received.filter((l) => /^\$\d+=/.test(l)), ['$110=600']);
    noProblems();
  });

  await t.test('Z probe: refused while the machine holds, runs only after the confirmation', async () => {
    const grbl = await H.startFakeGrbl();
    let received = null;
    try {
      assert.strictEqual((await json(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 })).ok, true);
      await page.goto(server.url('/settings/z-probe'));
      await page.fill('#probe-thickness', '12.5');
      await page.fill('#probe-feed', '80');
      await page.fill('#probe-distance', '25');
      await page.fill('#probe-retract', '4');

      await json(server, 'POST', '/api/serial/send-raw', { raw: '!' });
      await page.click('#probe-start');
      await page.waitForSelector('#probe-state[data-state="failed"]', { timeout: 15000 });
      assert.match(await page.textContent('#probe-state'), /not idle \(Hold\)/);
      assert.ok(await page.isHidden('#confirm-panel'));
      await json(server, 'POST', '/api/serial/send-raw', { raw: '~' });

      await page.click('#probe-start');
      await page.waitForSelector('#confirm-panel:not([hidden])', { timeout: 15000 });
      await page.click('#confirm-no');
      await page.waitForSelector('#probe-state[data-state="idle"]');
      assert.match(await page.textContent('#probe-state'), /nothing was sent/);

      await page.click('#probe-start');
      await page.waitForSelector('#confirm-panel:not([hidden])', { timeout: 15000 });
      assert.match(await page.textContent('#confirm-items'), /G38\.2 Z-25 F80/);
      await page.click('#confirm-yes');
      await page.waitForSelector('#probe-state[data-state="done"]', { timeout: 15000 }).catch(async (e) => { throw new Error(e.message + ' / ' + await page.textContent('#probe-state')); });
      assert.match(await page.textContent('#probe-result'), /machine Z -7 mm; work Z set to 12.5 mm/);
    } finally {
      await json(server, 'POST', '/api/serial/disconnect', {});
      received = await grbl.stop();
    }
    const motion = received.filter((l) => /^G/.test(l));
    assert.deepStrictEqual(motion, ['G21 G91 G38.2 Z-25 F80', 'G90', 'G10 L20 P0 Z12.5', 'G91 G0 Z4', 'G90']);
    noProblems();
  });
});
