// The settings pages in headless chromium against the built server and its fakes: controller
// parameters on fake-grbl, the Z probe, the STEP plug-in from the fake release server, a camera
// test on the fake MJPEG camera, and hostile names and texts.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();
// Markup and script in names and texts: shown as text, never run.
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

// Contrast ratio of an element's text against the first background behind it that is not
// transparent (white at the top).
function contrast(page, selector) {
  return page.$eval(selector, (node) => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let bg = [255, 255, 255];
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0)) { bg = c.slice(0, 3); break; }
    }
    const a = lum(rgb(getComputedStyle(node).color)), z = lum(bg);
    return (Math.max(a, z) + 0.05) / (Math.min(a, z) + 0.05);
  });
}

test('settings pages in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const release = await H.startFakeProgram('fake-release-server', ['--plugin', '2.1.0']);
  const backend = await H.startFakeProgram('fake-camera-backend', ['--key', 'k-test']);
  const server = await H.startServer({ TAVOLIN_RELEASE_SERVER_URL: release.url('/'), CAMERA_BACKEND_URL: backend.url(''),
                                       CAMERA_BACKEND_API_KEY: 'k-test' });
  const photos = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-settings-photos-'));
  H.execFileSync(path.join(process.env.TV_BINARY_DIR || path.join(__dirname, '../../build'), 'bin/settings-photos'), [photos]);
  const b = await H.launchBrowser(chromiumPath);
  t.after(async () => {
    await b.close(); await server.stop(); await release.stop(); await backend.stop();
    fs.rmSync(photos, { recursive: true, force: true });
  });
  const page = await b.newPage();
  const noProblems = () => assert.deepStrictEqual(b.problems, []);
  async function assertNothingRan() {
    assert.strictEqual(await page.evaluate(() => window.__pwned), undefined);
    assert.strictEqual(await page.$$eval('img[src="x"], #status script, .records script', (n) => n.length), 0);
    noProblems();
  }

  await t.test('camera overview: a machine without a camera shows no picture, only why', async () => {
    await page.goto(server.url('/camera-overview'));
    await page.waitForFunction(() => /No camera bound/.test((document.querySelector('.camera-card .feed') || {}).textContent || ''));
    assert.ok(await page.isHidden('.camera-card img'));
    assert.strictEqual(await page.getAttribute('#conn-text', 'class'), 'conn conn-off');
    assert.ok(await contrast(page, '#conn-text') >= 4.5);
    noProblems();
  });

  await t.test('GRBL parameters: "$$" shown, a non-number refused, one value written after the confirmation', async () => {
    const grbl = await H.startFakeGrbl();
    let received = null;
    try {
      assert.strictEqual((await json(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 })).ok, true);
      await page.goto(server.url('/settings/grbl'));
      await page.waitForSelector('#grbl-table tr[data-param="110"]', { timeout: 15000 });
      // the header's connection chip is readable on its green
      assert.strictEqual(await page.getAttribute('#conn-text', 'class'), 'conn conn-on');
      assert.ok(await contrast(page, '#conn-text') >= 4.5, 'contrast ' + await contrast(page, '#conn-text'));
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

    // bound to the machine, the camera shows on the overview beside the machine's state
    const cam = (await json(server, 'GET', '/api/settings/cameras')).cameras[0];
    await page.goto(server.url('/settings/machines'));
    await page.click('#add-machine');
    const machine = page.locator('#machines .record').last();
    await machine.locator('[data-key="name"]').fill(HOSTILE);
    await machine.locator('select[data-key="camera_id"]').selectOption(cam.id);
    await page.click('#machines-form button[type=submit]');
    await page.waitForSelector('#status.ok');
    const machines = await json(server, 'GET', '/api/settings/machines');
    assert.deepStrictEqual(machines.machines.map((m) => [m.name, m.camera_id]), [[HOSTILE, cam.id]]);
    await page.goto(server.url('/camera-overview'));
    await page.waitForSelector('.camera-card .feed[data-state="done"]', { timeout: 20000 });
    assert.ok(await page.$eval('.camera-card img', (i) => i.naturalWidth === 320));
    assert.strictEqual(await page.textContent('.camera-card h3'), 'Active Machine');
    await assertNothingRan();
    await json(server, 'POST', '/api/settings/machines', { machines: [], active_machine_id: null });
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

  await t.test('materials: entries per machine type, numbers checked, unknown keys kept, hostile names as text', async () => {
    await json(server, 'POST', '/api/settings/materials', [{ name: 'Oak 6', machine_type: 'router', thickness_mm: 6, settings: { pass_depth: 1.5, custom: 1 } }]);
    await page.goto(server.url('/settings/materials'));
    await page.waitForSelector('#materials .material');
    assert.strictEqual(await page.inputValue('#materials .material [data-key="pass_depth"]'), '1.5');
    assert.strictEqual(await page.$$eval('#materials .material [data-key="cut_speed"]', (n) => n.length), 0);
    await page.selectOption('#material-type', 'laser');
    await page.click('#add-material');
    const laser = page.locator('#materials .material').last();
    await laser.locator('[data-field="name"]').fill(HOSTILE);
    await laser.locator('[data-key="cut_speed"]').fill('1200');
    await laser.locator('[data-key="engrave_power"]').fill('3O');
    await page.click('#materials-form button[type=submit]');
    await page.waitForSelector('#status[data-state="failed"]');
    assert.match(await page.textContent('#status'), /Engrave power \(%\) must be a number/);
    await laser.locator('[data-key="engrave_power"]').fill('35');
    await laser.locator('[data-key="air_assist"]').selectOption('true');
    await page.click('#materials-form button[type=submit]');
    await page.waitForSelector('#status[data-state="done"]');
    assert.deepStrictEqual(await json(server, 'GET', '/api/settings/materials'), [
      { name: 'Oak 6', machine_type: 'router', thickness_mm: 6, settings: { pass_depth: 1.5, custom: 1 } },
      { name: HOSTILE, machine_type: 'laser', settings: { cut_speed: 1200, air_assist: true, engrave_power: 35 } },
    ]);
    await page.reload();
    await page.waitForSelector('#materials .material:nth-child(2) legend');
    assert.strictEqual(await page.textContent('#materials .material:nth-child(2) legend'), HOSTILE + ' (laser)');
    await assertNothingRan();
  });

  await t.test('general settings in inches: the bed reference offsets shown and stored in their units; a photo previewed', async () => {
    await page.goto(server.url('/settings/general'));
    await page.selectOption('select[name=units]', 'in');
    await page.uncheck('input[name=show_safety_warning_before_run]');
    await page.selectOption('select[name=startup_behavior]', 'new');
    await page.uncheck('input[name=file_import_auto_detect_quantity]');
    await page.click('#general-form button[type=submit]');
    await page.waitForSelector('#status.ok');
    const g = await json(server, 'GET', '/api/settings/general');
    assert.deepStrictEqual([g.units, g.show_safety_warning_before_run, g.startup_behavior, g.file_import_auto_detect_quantity, g.warn_nonzero_origin_before_run],
                           ['in', false, 'new', false, true]);

    await page.goto(server.url('/settings/bed-reference'));
    await page.waitForFunction(() => document.querySelectorAll('#bed-markers tbody tr').length === 4);
    assert.match(await page.textContent('#bed-markers tbody tr:first-child'), /Top left201221, 225, 229, 233/);
    await page.fill('#offset-x', '1');
    await page.fill('#offset-y', '-0.5');
    await page.click('#bed-reference-form button[type=submit]');
    await page.waitForSelector('#status[data-state="done"]');
    const stored = (await json(server, 'GET', '/api/bed-reference-settings')).settings;
    assert.deepStrictEqual([stored.origin_from_plate_center_offset_x_mm, stored.origin_from_plate_center_offset_y_mm], [25.4, -12.7]);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('offset-x').value === '1');

    await page.setInputFiles('#preview-file', path.join(photos, 'bed.png'));
    await page.click('#preview-run');
    await page.waitForSelector('#preview-state[data-state="done"]', { timeout: 30000 }).catch(async (e) => {
      throw new Error(e.message + ' / ' + await page.textContent('#preview-state'));
    });
    assert.match(await page.textContent('#preview-corners'), /221/);
    assert.match(await page.textContent('#preview-offsets'), /^X 1 in, Y -0\.5 in$/);
    assert.ok(await page.$eval('#preview-image', (i) => i.src.startsWith('data:image/jpeg;base64,') && i.naturalWidth === 1400));
    await json(server, 'POST', '/api/settings/general', Object.assign(g, { units: 'mm' }));
    noProblems();
  });

  await t.test('lens calibration: board, a hostile camera name, six photos calibrated, a phone session through the back end', async () => {
    await page.goto(server.url('/settings/camera-calibration'));
    await page.fill('#calib-add-name', HOSTILE);
    await page.click('#calib-add button[type=submit]');
    await page.waitForSelector('#calib-cameras tbody tr[data-camera-id]');
    assert.strictEqual(await page.inputValue('#calib-cameras tbody tr[data-camera-id] input'), HOSTILE);
    assert.strictEqual(await page.textContent('#calib-camera option'), HOSTILE);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#board-download')]);
    assert.strictEqual(download.suggestedFilename(), 'charuco-board.png');
    assert.ok(await page.$eval('#board-image', (i) => i.naturalWidth === 1920));

    await page.setInputFiles('#calib-files', [1, 2, 3, 4, 5, 6].map((n) => path.join(photos, 'charuco_' + n + '.png')));
    await page.click('#calib-upload');
    await page.waitForSelector('#calib-state[data-state="done"]', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + ' / ' + await page.textContent('#calib-state'));
    });
    assert.strictEqual(await page.textContent('#calib-result-images'), '6');
    assert.strictEqual(await page.textContent('#calib-result-size'), '1280 x 720 px');
    // The camera list is reloaded after the result shows: wait for its summary.
    await page.waitForFunction(() => /6 photos/.test((document.querySelector('#calib-cameras .calib-summary') || {}).textContent || ''),
      null, { timeout: 30000 }).catch(() => {});
    assert.match(await page.textContent('#calib-cameras .calib-summary'), /6 photos/);

    await page.click('#calib-phone');
    await page.waitForSelector('#calib-phone-panel:not([hidden])');
    assert.match(await page.textContent('#calib-phone-url'), /^https:\/\/phone\.example\/u\/[a-f0-9]+$/);
    await page.waitForFunction(() => /waiting/.test(document.getElementById('calib-phone-status').textContent));
    await page.click('#calib-phone-apply');
    await page.waitForSelector('#calib-state[data-state="failed"]', { timeout: 20000 });
    assert.strictEqual(await page.textContent('#calib-state'), 'No valid calibration photos found in phone session.');

    await page.click('#calib-cameras tbody tr[data-camera-id] button:has-text("Remove")');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => !document.querySelector('#calib-cameras tbody tr[data-camera-id]'));
    await assertNothingRan();
  });

  await t.test('gamepad: the service state shown, test mode and jog step changed from the page', async (st) => {
    const before = await json(server, 'GET', '/api/gamepad/state');
    if (before.last_error === 'service unavailable') { st.skip('no gamepad service in this build'); return; }
    await page.goto(server.url('/settings/gamepad'));
    await page.waitForFunction(() => !/Reading/.test(document.getElementById('gamepad-device').textContent));
    assert.match(await page.textContent('#gamepad-device'), /No gamepad attached|not available|Connected/);
    await page.check('#gamepad-test-mode');
    await page.waitForFunction(async () => (await (await fetch('/api/gamepad/state')).json()).test_mode === true);
    await page.selectOption('#gamepad-jog-step', '1');
    await page.waitForFunction(async () => (await (await fetch('/api/gamepad/state')).json()).jog_step_index === 1);
    assert.strictEqual(await page.textContent('#gamepad-jog-step option[value="1"]'), '1 mm');
    await page.waitForSelector('#buttons tbody tr');
    await json(server, 'POST', '/api/gamepad/state', { test_mode: false });
    noProblems();
  });
});
