// The settings pages in headless chromium against the built server and its fakes: controller
// parameters on fake-grbl, the Z probe, the STEP plug-in from the fake release server, a camera
// test on the fake MJPEG camera, and hostile names and texts.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const H = require('./harness.js');

const chromiumPath = H.findChromium();
// Markup and script in names and texts: shown as text, never run.
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

test('settings pages in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const release = await H.startFakeProgram('fake-release-server', ['--plugin', '2.1.0']);
  const server = await H.startServer({ TAVOLIN_RELEASE_SERVER_URL: release.url('/') });
  const b = await H.launchBrowser(chromiumPath);
  t.after(async () => { await b.close(); await server.stop(); await release.stop(); });
  const page = await b.newPage();
  const noProblems = () => assert.deepStrictEqual(b.problems, []);
  async function assertNothingRan() {
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    assert.strictEqual(await page.$$eval('img[src="x"], #status script, .records script', (n) => n.length), 0);
    noProblems();
  }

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

  await t.test('STEP plug-in: installed from the release server with a busy state, removed after the confirmation', async () => {
    await page.goto(server.url('/settings/plugins'));
    await page.waitForFunction(() => document.getElementById('plugin-state').textContent === 'Not installed');
    assert.ok(await page.isDisabled('#plugin-uninstall'));
    await page.click('#plugin-check');
    await page.waitForSelector('#plugin-result[data-state="done"]', { timeout: 15000 });
    assert.match(await page.textContent('#plugin-latest'), /^2\.1\.0/);

    await page.click('#plugin-install');
    await page.waitForSelector('#plugin-result[data-state="done"]', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + ' / ' + await page.textContent('#plugin-result'));
    });
    assert.match(await page.textContent('#plugin-result'), /Installed version 2\.1\.0/);
    assert.strictEqual(await page.textContent('#plugin-state'), 'Installed');
    assert.strictEqual(await page.textContent('#plugin-version'), '2.1.0');
    assert.ok(await page.isHidden('#plugin-progress'));
    assert.strictEqual((await json(server, 'GET', '/api/plugins/step-to-dxf/status')).installed, true);

    await page.click('#plugin-uninstall');
    await page.waitForSelector('#confirm-panel:not([hidden])');
    await page.click('#confirm-no');
    assert.strictEqual((await json(server, 'GET', '/api/plugins/step-to-dxf/status')).installed, true);
    await page.click('#plugin-uninstall');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => /Removed version 2\.1\.0/.test(document.getElementById('plugin-result').textContent), null, { timeout: 15000 });
    assert.strictEqual(await page.textContent('#plugin-state'), 'Not installed');
    noProblems();
  });

  await t.test('cameras: a hostile name stays text; a test shows pictures of the fake MJPEG camera', async (st) => {
    const camera = await H.startFakeProgram('fake-mjpeg-camera', ['--size', '320x240', '--fps', '10']);
    st.after(() => camera.stop());
    await page.goto(server.url('/settings/cameras'));
    await page.click('#add-camera');
    const rec = page.locator('#cameras .record').last();
    await rec.locator('[data-key="name"]').fill(HOSTILE);
    await rec.locator('[data-key="url"]').fill(camera.url('/stream'));
    await page.click('#cameras-form button[type=submit]');
    await page.waitForSelector('#status.ok');
    await page.reload();
    await page.waitForSelector('#cameras .record h3');
    assert.ok((await page.textContent('#cameras .record h3')).startsWith(HOSTILE));
    assert.strictEqual(await page.inputValue('#cameras .record [data-key="name"]'), HOSTILE);

    await page.click('#cameras .record .camera-test-button');
    await page.waitForSelector('#camera-test-state[data-state="done"]', { timeout: 20000 }).catch(async (e) => {
      throw new Error(e.message + ' / ' + await page.textContent('#camera-test-state'));
    });
    assert.deepStrictEqual(await page.$eval('#camera-test-image', (i) => [i.naturalWidth, i.naturalHeight]), [320, 240]);
    assert.strictEqual(await page.textContent('#camera-test-name'), HOSTILE);
    await page.click('#camera-test-stop');
    assert.ok(await page.isHidden('#camera-test'));
    await assertNothingRan();
  });

  await t.test('every settings page and the camera overview load without a script error', async () => {
    for (const p of ['/settings/general', '/settings/machines', '/settings/cameras', '/settings/materials', '/settings/library',
                     '/settings/gamepad', '/settings/z-probe', '/settings/grbl', '/settings/camera-calibration',
                     '/settings/bed-reference', '/settings/plugins', '/settings/camera-calibration-board', '/camera-overview']) {
      await page.goto(server.url(p));
      await page.waitForTimeout(300);
      assert.deepStrictEqual(b.problems, [], p);
    }
  });
});
