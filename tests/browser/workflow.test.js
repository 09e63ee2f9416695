// The four workflow pages in headless chromium against the built server and fake-grbl:
// import, nest, generate, run to done, stop, settings reaching the pages, hostile input.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

function dxfRect(w, h) {
  const pairs = [[0, 'SECTION'], [2, 'HEADER'], [9, '$INSUNITS'], [70, 4], [0, 'ENDSEC'], [0, 'SECTION'], [2, 'ENTITIES']];
  const pts = [[0, 0], [w, 0], [w, h], [0, h]];
  for (let i = 0; i < 4; i++) {
    const a = pts[i], b = pts[(i + 1) % 4];
    pairs.push([0, 'LINE'], [8, '0'], [10, a[0]], [20, a[1]], [30, 0], [11, b[0]], [21, b[1]], [31, 0]);
  }
  pairs.push([0, 'ENDSEC'], [0, 'EOF']);
  return pairs.map(([c, v]) => c + '\n' + v + '\n').join('');
}

function fixtures() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-parts-'));
  fs.writeFileSync(path.join(dir, 'plate.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="50mm" height="30mm" viewBox="0 0 50 30"><rect x="0" y="0" width="50" height="30"/></svg>');
  fs.writeFileSync(path.join(dir, 'bracket.dxf'), dxfRect(40, 20));
  const hostile = '<img src=x onerror=alert(1)>.svg';
  fs.writeFileSync(path.join(dir, hostile),
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" onload="alert(2)"><script>alert(3)</script>' +
    '<rect width="20" height="20" onclick="alert(4)"/></svg>');
  return { dir, svg: path.join(dir, 'plate.svg'), dxf: path.join(dir, 'bracket.dxf'), hostile: path.join(dir, hostile) };
}

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

test('workflow pages in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const grbl = await H.startFakeGrbl();
  const b = await H.launchBrowser(chromiumPath);
  const files = fixtures();
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(files.dir, { recursive: true, force: true }); });
  const page = await b.newPage();

  await t.test('import two parts, three copies each, and nest every copy apart', async () => {
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [files.svg, files.dxf]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 2);
    for (const row of await page.$$('#part-files tr[data-part-id]')) {
      const qty = await row.$('input[name=quantity]');
      await qty.fill('3');
      await qty.dispatchEvent('change');
    }
    await page.fill('#sheet-width', '300');
    await page.fill('#sheet-height', '200');
    await page.fill('#sheet-spacing', '5');
    await page.fill('#sheet-border', '2');
    await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
    await page.waitForSelector('#nest-save:not([disabled])', { timeout: 60000 });
    assert.match(await page.textContent('#nest-summary'), /^6 of 6 placed on 1 sheet/);
    await Promise.all([page.waitForURL(/\/generate$/), page.click('#nest-save')]);

    const saved = await json(server, 'GET', '/api/nesting-sheets');
    assert.strictEqual(saved.sheets.length, 1);
    const svg = saved.sheets[0].toolpath_svg;
    assert.match(svg, /viewBox="0 0 300 200"/);
    assert.match(svg, /class="sheet-outline"[^>]*data-sheet-outline="1"|data-sheet-outline="1"[^>]*class="sheet-outline"/);
    const groups = [...svg.matchAll(/<g class="part-group" data-part-id="([^"]*)" data-rotation="(\d+)" transform="translate\(([-\d.]+) ([-\d.]+)\) rotate\((\d+)\)"/g)];
    assert.strictEqual(groups.length, 6);
    assert.strictEqual((svg.match(/data-part-id=/g) || []).length, 6);
    // every copy inside the sheet border and no two closer than the spacing (boxes of turned rectangles)
    const size = { plate: [50, 30], bracket: [40, 20] };
    const boxes = groups.map((g) => {
      const parts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/parts.json'), 'utf8'));
      const rec = parts.find((p) => String(p.id) === g[1]);
      const [w, h] = size[rec.name.replace(/\..*$/, '')];
      const r = Number(g[2]), x = Number(g[3]), y = Number(g[4]);
      const c = Math.round(Math.cos(r * Math.PI / 180)), s = Math.round(Math.sin(r * Math.PI / 180));
      const xs = [0, w * c, -h * s, w * c - h * s].map((v) => v + x), ys = [0, w * s, h * c, w * s + h * c].map((v) => v + y);
      return { x0: Math.min(...xs), x1: Math.max(...xs), y0: Math.min(...ys), y1: Math.max(...ys) };
    });
    for (const a of boxes) assert.ok(a.x0 >= 1.99 && a.y0 >= 1.99 && a.x1 <= 298.01 && a.y1 <= 198.01, JSON.stringify(a));
    for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], c = boxes[j];
      const gap = Math.max(c.x0 - a.x1, a.x0 - c.x1, c.y0 - a.y1, a.y0 - c.y1);
      assert.ok(gap >= 4.99, 'copies ' + i + ' and ' + j + ' are ' + gap + ' mm apart');
    }
  });

  let program;
  await t.test('generate G-code with a preview', async () => {
    await page.waitForSelector('#gcode-generate');
    await page.click('#gcode-generate');
    await page.waitForSelector('#gcode-status[data-state="done"]', { timeout: 60000 });
    assert.ok(await page.$('#gcode-preview img'));
    const result = await json(server, 'GET', '/api/gcode-result');
    assert.strictEqual(result.sheets.length, 1);
    program = result.sheets[0].gcode;
    assert.match(program, /\nG1 /);
  });

  await t.test('run on the fake controller through the confirmation to done', async (st) => {
    st.after(() => json(server, 'POST', '/api/serial/disconnect', {}));
    await page.goto(server.url('/execute'));
    await page.check('#transport-serial');
    await page.fill('#machine-port', grbl.device);
    assert.match(await page.textContent('#machine-state'), /^Not connected/);
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });
    // the page's machine line and the header name the port now
    await page.waitForFunction((dev) => document.getElementById('machine-state').textContent === dev + ' @ 115200', grbl.device, { timeout: 10000 })
      .catch(async (e) => { throw new Error(e.message + ' line: ' + await page.textContent('#machine-state')); });
    assert.strictEqual(await page.textContent('#conn-text'), grbl.device + ' @ 115200');
    await page.click('#job-run');
    await page.waitForSelector('#run-confirm-panel:not([hidden])');
    await page.click('#run-confirm');
    await page.waitForSelector('#job-status[data-state="done"]', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + '\nstatus: ' + await page.textContent('#job-status') + '\nlog: ' + await page.textContent('#machine-log') +
                      '\nproblems: ' + b.problems.join('; ') +
                      '\nserial state: ' + JSON.stringify(await json(server, 'GET', '/api/serial/state')));
    });
    assert.strictEqual(await page.$eval('#job-progress', (p) => p.value), 100);
    await json(server, 'POST', '/api/serial/disconnect', {});
    const received = await grbl.stop();
    const expected = program.split('\n').map(H.cleanLine).filter((l) => l !== '');
    const start = received.indexOf(expected[0]);
    assert.ok(start >= 0, 'the program reached the controller');
    assert.deepStrictEqual(received.slice(start, start + expected.length), expected);
  });

  await t.test('a stop ends the run cancelled', async (st) => {
    const probe = await fetch(server.url('/api/project/job-control'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    if (probe.status === 404) { st.skip('job control not built'); return; }
    const slow = await H.startFakeGrbl(['--delay-ms', '40']);
    st.after(async () => { await json(server, 'POST', '/api/serial/disconnect', {}); await slow.stop(); });
    await page.goto(server.url('/execute'));
    await page.check('#transport-serial');
    await page.fill('#machine-port', slow.device);
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });
    await page.click('#job-run');
    await page.click('#run-confirm');
    await page.waitForFunction(() => document.getElementById('job-progress').value > 0, null, { timeout: 20000 });
    await page.click('#job-stop');
    await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 });
  });

  await t.test('a port saved in the machine settings fills the run page; inches show as inches', async () => {
    await json(server, 'POST', '/api/settings/machines', { machines: [{ id: 'm1', name: 'Laser', connection: { type: 'serial', port: '/dev/ttySAVED', baud: 57600 } }], active_machine_id: 'm1' });
    await page.goto(server.url('/execute'));
    await page.waitForFunction(() => document.getElementById('machine-port').value === '/dev/ttySAVED');
    assert.strictEqual(await page.inputValue('#machine-baud'), '57600');
    await json(server, 'POST', '/api/settings/general', { units: 'in' });
    await page.goto(server.url('/'));
    const size = await page.textContent('#part-files tr[data-part-id] td.size');
    assert.match(size, /^1\.969 in × 1\.181 in$|^1\.575 in × 0\.787 in$/);
    assert.strictEqual(await page.inputValue('#sheet-width'), String(+(300 / 25.4).toFixed(3)));
    await json(server, 'POST', '/api/settings/general', { units: 'mm' });
  });

  await t.test('hostile names, markup and ids run nothing and show as text', async () => {
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [files.hostile]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 3);
    const names = await page.$$eval('#part-files td.name', (tds) => tds.map((td) => td.textContent));
    assert.ok(names.some((n) => n.includes('<img src=x onerror=alert(1)>')));
    assert.strictEqual(await page.$('#part-files td.name img'), null);
    await page.goto(server.url('/nest?id=%3Cscript%3Ealert(5)%3C/script%3E'));
    await page.waitForSelector('#nest-status[data-state="failed"]');
    assert.strictEqual(await page.$('main script:not([src]):not([type="application/json"])'), null);
  });

  await t.test('a generated circle and gear join the part list and nest to a layout', async () => {
    await page.goto(server.url('/'));
    await page.click('#shapes-panel summary');
    const rows = await page.$$eval('#part-files tr[data-part-id]', (trs) => trs.length);
    for (const [shape, count] of [['circle', rows + 1], ['spur_gear', rows + 2]]) {
      await page.selectOption('#shape-type', shape);
      await page.click('#shape-add');
      await page.waitForFunction((n) => document.querySelectorAll('#part-files tr[data-part-id]').length === n, count);
    }
    const names = await page.$$eval('#part-files td.name', (tds) => tds.map((td) => td.textContent));
    assert.ok(names.some((n) => /circle/i.test(n)) && names.some((n) => /gear/i.test(n)), JSON.stringify(names));
    await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
    await page.waitForSelector('#nest-save:not([disabled])', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + '\nstatus: ' + await page.textContent('#nest-status') + '\nproblems: ' + b.problems.join('; '));
    });
    const placed = /^(\d+) of (\d+) placed on (\d+) sheet/.exec(await page.textContent('#nest-summary'));
    assert.ok(placed && placed[1] === placed[2], await page.textContent('#nest-summary'));
    // the gear's bore is cut out of its outline in the preview
    const holed = await page.$eval('#nest-preview img', (img) => {
      const text = decodeURIComponent(img.getAttribute('src').replace(/^data:image\/svg\+xml;charset=utf-8,/, ''));
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
      return [...doc.querySelectorAll('.preview-outline')].filter((p) => p.getAttribute('fill-rule') === 'evenodd' &&
        (p.getAttribute('d').match(/M/g) || []).length >= 2).length;
    });
    assert.ok(holed >= 1);
    await page.click('#nest-stop');
    await page.waitForSelector('#nest-status[data-state="done"]');
    assert.match(await page.textContent('#nest-summary'), /^(\d+) of \1 placed/);
  });

  assert.deepStrictEqual(b.problems, []);
});
