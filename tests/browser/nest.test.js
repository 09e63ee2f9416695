// The nest page in headless chromium with a scripted nesting engine in place of the real one:
// what the operator sees while the first layout is built and the search runs, that a worse
// layout never replaces a better one, that Stop keeps the best, how the preview draws holes and
// engraved designs, the sheet sizes in the display units, the sizes it nests with and the parts
// it could not read.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

// A 60 x 40 mm DXF plate with a 20 x 10 mm hole and an engraved line.
function plateDxf() {
  const pairs = [[0, 'SECTION'], [2, 'HEADER'], [9, '$INSUNITS'], [70, 4], [0, 'ENDSEC'], [0, 'SECTION'], [2, 'ENTITIES']];
  const loop = (pts) => pts.map((a, i) => [a, pts[(i + 1) % pts.length]]);
  const lines = loop([[0, 0], [60, 0], [60, 40], [0, 40]]).concat(loop([[20, 15], [40, 15], [40, 25], [20, 25]]));
  for (const [a, b] of lines) pairs.push([0, 'LINE'], [8, '0'], [10, a[0]], [20, a[1]], [30, 0], [11, b[0]], [21, b[1]], [31, 0]);
  pairs.push([0, 'LINE'], [8, 'ENGRAVE'], [10, 5], [20, 5], [30, 0], [11, 15], [21, 5], [31, 0]);
  pairs.push([0, 'ENDSEC'], [0, 'EOF']);
  return pairs.map(([c, v]) => c + '\n' + v + '\n').join('');
}

// Stands in for svgnest/nest-pool.js: records the run and lets the test say what the engine
// reports, and when.
const FAKE_POOL = `
window.NestPool = {
  start: function (input, options) {
    var run = { input: input, options: options, stopped: false };
    window.__nestRun = run;
    return { stop: function () { run.stopped = true; } };
  }
};
// A layout of every copy in a row on the first sheet, dx apart (the plate is 60 wide); the
// engine's score is the used length.
window.__layout = function (dx) {
  var run = window.__nestRun, placements = [], x = 10;
  run.input.parts.forEach(function (p) {
    for (var c = 0; c < p.quantity; c++) { placements.push({ part: p.id, copy: c, rotation: 0, x: x, y: 10 }); x += dx; }
  });
  var length = x - dx + 60;
  return { sheets: [{ sheetIndex: 0, placements: placements, length: length }], unplaced: [], placed: placements.length,
           total: placements.length, utilisation: 0.2, fitness: length / 300 };
};`;

test('nest page with a scripted engine', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-nest-'));
  fs.writeFileSync(path.join(dir, 'plate.dxf'), plateDxf());
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const page = await b.newPage();
  await page.addInitScript(FAKE_POOL);
  await page.route('**/svgnest/nest-pool.js', (route) => route.fulfill({ contentType: 'application/javascript', body: FAKE_POOL }));
  const run = (fn, arg) => page.evaluate(fn, arg);
  const summary = () => page.textContent('#nest-summary');

  await t.test('the open project has one name everywhere: "New Project" until it is named', async () => {
    await page.goto(server.url('/'));
    await page.waitForFunction(() => document.getElementById('project-name').textContent !== '');
    assert.strictEqual(await page.textContent('#project-name'), 'New Project');
    await page.click('#project-save-as');
    assert.strictEqual(await page.inputValue('#project-save-name'), 'New Project');
    await H.api(server, 'POST', '/api/project/new', {});
    await page.reload();
    await page.waitForFunction(() => document.getElementById('project-name').textContent !== '');
    assert.strictEqual(await page.textContent('#project-name'), 'New Project');
  });

  await page.goto(server.url('/'));
  await page.setInputFiles('#file-input', [path.join(dir, 'plate.dxf')]);
  await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);
  const qty = await page.$('#part-files tr[data-part-id] input[name=quantity]');
  await qty.fill('4');
  await qty.dispatchEvent('change');
  await page.fill('#sheet-width', '300');
  await page.fill('#sheet-height', '200');
  await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
  const inputId = new URL(page.url()).searchParams.get('id');
  await page.waitForFunction(() => window.__nestRun);

  await t.test('while the first layout is built the page counts the copies placed', async () => {
    assert.match(await page.textContent('#nest-status'), /^First layout: 0 of 4 copies placed/);
    await run(() => window.__nestRun.options.onProgress({ phase: 'first', placed: 2, total: 4 }));
    assert.match(await page.textContent('#nest-status'), /^First layout: 2 of 4 copies placed/);
    assert.strictEqual(await page.$eval('#nest-progress', (p) => p.value), 50);
    assert.strictEqual(await page.textContent('#nest-progress-label'), 'Placed');
    assert.ok(!(await page.textContent('main')).includes(inputId), 'the input id is not shown');
  });

  await t.test('the engine is given the engraved line as a mark of the part, in the outline\'s frame', async () => {
    const part = await run(() => window.__nestRun.input.parts[0]);
    assert.strictEqual(part.polygons.length, 2);
    assert.deepStrictEqual(part.marks, [{ points: [[5, 35], [15, 35]], closed: false }]);
  });

  await t.test('the first layout is shown with holes cut out and the engraving drawn faintly', async () => {
    await run(() => window.__nestRun.options.onLayout(window.__layout(70), { first: true, iteration: 0, worker: 0 }));
    assert.strictEqual(await summary(), '4 of 4 placed on 1 sheet(s), last sheet used to 280 mm of 300 mm');
    assert.strictEqual(await page.$eval('#nest-progress', (p) => p.value), 100);
    const svg = decodeURIComponent((await page.getAttribute('#nest-preview img', 'src')).replace(/^data:image\/svg\+xml;charset=utf-8,/, ''));
    const doc = await run((text) => {
      const d = new DOMParser().parseFromString(text, 'image/svg+xml');
      const outlines = [...d.querySelectorAll('.preview-outline')];
      return { outlines: outlines.map((p) => [p.getAttribute('fill-rule'), (p.getAttribute('d').match(/M/g) || []).length, p.getAttribute('fill')]),
               engrave: [...d.querySelectorAll('.preview-engrave')].map((g) => [g.getAttribute('stroke-opacity'), g.querySelectorAll('path').length]) };
    }, svg);
    assert.strictEqual(doc.outlines.length, 4);
    for (const [rule, rings, fill] of doc.outlines) {
      assert.strictEqual(rule, 'evenodd');
      assert.strictEqual(rings, 2, 'the outline and its hole in one path');
      assert.notStrictEqual(fill, '#000');
    }
    assert.strictEqual(doc.engrave.length, 4);
    for (const [opacity, paths] of doc.engrave) { assert.ok(Number(opacity) < 1); assert.ok(paths >= 1); }
  });

  await t.test('the search shows its progress and what improved, never a worse layout', async () => {
    await run(() => window.__nestRun.options.onProgress({ phase: 'search', iteration: 150, elapsedMs: 3200, bestUtilisation: 0.2 }));
    assert.match(await page.textContent('#nest-status'), /^Searching for a better layout: 150 tried in 3 s…$/);
    assert.strictEqual(await page.$eval('#nest-progress', (p) => p.value), 100);
    assert.strictEqual(await page.textContent('#nest-progress-label'), 'Placed');
    await run(() => window.__nestRun.options.onLayout(window.__layout(71), { first: false, iteration: 160, worker: 1 }));
    assert.match(await summary(), /used to 280 mm of 300 mm$/);
    // shorter on the same sheet: the usage share of the sheet does not move, the length does
    await run(() => window.__nestRun.options.onLayout(window.__layout(65), { first: false, iteration: 170, worker: 2 }));
    assert.match(await summary(), /used to 265 mm of 300 mm$/);
    assert.match(await page.textContent('#nest-status'), /^Better layout found/);
    await run(() => window.__nestRun.options.onProgress({ phase: 'search', iteration: 180, elapsedMs: 4000, bestUtilisation: 0.1 }));
    assert.strictEqual(await page.$eval('#nest-progress', (p) => p.value), 100);
  });

  await t.test('Stop keeps the best layout, and it is the one saved', async () => {
    await page.click('#nest-stop');
    assert.strictEqual(await run(() => window.__nestRun.stopped), true);
    await run(() => window.__nestRun.options.onStopped(window.__layout(71)));
    await page.waitForSelector('#nest-status[data-state="done"]');
    assert.strictEqual(await page.textContent('#nest-status'), 'Stopped: showing the best layout found.');
    assert.match(await summary(), /used to 265 mm of 300 mm$/);
    await Promise.all([page.waitForURL(/\/generate$/), page.click('#nest-save')]);
    const saved = (await H.api(server, 'GET', '/api/nesting-sheets')).body.sheets;
    assert.strictEqual(saved.length, 1);
    const xs = [...saved[0].toolpath_svg.matchAll(/class="part-group"[^>]*transform="translate\(([-\d.]+) /g)].map((m) => Number(m[1]));
    assert.deepStrictEqual(xs, [10, 75, 140, 205]);
  });

  await t.test('a nest page older than the saved layout is refused its save and says why', async () => {
    const STALE = 'the project was changed in another tab: reload';
    const list = () => fs.readFileSync(path.join(server.storage, 'active', 'nesting', 'result_meta.json'), 'utf8');
    const nestPage = async () => {
      const p = await b.newPage();
      await p.addInitScript(FAKE_POOL);
      await p.route('**/svgnest/nest-pool.js', (route) => route.fulfill({ contentType: 'application/javascript', body: FAKE_POOL }));
      await p.goto(server.url('/nest?id=' + inputId));
      await p.waitForFunction(() => window.__nestRun);
      await p.evaluate(() => window.__nestRun.options.onLayout(window.__layout(70), { first: true, iteration: 0, worker: 0 }));
      return p;
    };
    const [x, y] = [await nestPage(), await nestPage()];
    await Promise.all([y.waitForURL(/\/generate$/), y.click('#nest-save')]);
    const saved = list();
    // still searching when Save is pressed: the engine's stop, answered after the refusal,
    // leaves the refusal shown
    await x.click('#nest-save');
    await x.waitForSelector('#nest-status[data-state="failed"]');
    assert.strictEqual(await x.textContent('#nest-status'), STALE);
    await x.evaluate(() => window.__nestRun.options.onStopped(window.__layout(70)));
    assert.strictEqual(await x.textContent('#nest-status'), STALE);
    assert.strictEqual(list(), saved);
    await x.close();
    // loaded since, a page saves
    const z = await nestPage();
    await Promise.all([z.waitForURL(/\/generate$/), z.click('#nest-save')]);
    assert.notStrictEqual(list(), saved);
    await y.close();
    await z.close();
  });

  await t.test('sheet sizes follow the display units', async () => {
    await H.api(server, 'POST', '/api/settings/general', { units: 'in' });
    await page.goto(server.url('/nest?id=' + inputId));
    assert.strictEqual(await page.textContent('#sheet-size'), '11.811 × 7.874 in');
    assert.strictEqual(await page.textContent('#sheet-spacing'), '0.197 in');
    await page.goto(server.url('/'));
    assert.match(await page.textContent('#last-used'), /^Last used: 11\.811 × 7\.874 in, rectangular$/);
    await H.api(server, 'POST', '/api/settings/general', { units: 'mm' });
    await page.goto(server.url('/nest?id=' + inputId));
    assert.strictEqual(await page.textContent('#sheet-size'), '300.0 × 200.0 mm');
  });

  // Nests from the import page with the sizes given (in the display units) and waits for the run.
  async function nestFromImportPage(fields, setup) {
    await page.goto(server.url('/'));
    if (setup) await setup();
    for (const [id, v] of Object.entries(fields)) await page.fill('#' + id, v);
    await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
    await page.waitForFunction(() => window.__nestRun);
    return run(() => ({ spacing: window.__nestRun.input.spacing, border: window.__nestRun.input.border,
                        sheet: window.__nestRun.input.sheets[0] }));
  }

  await t.test('the page nests with the sizes entered and shows them rounded', async () => {
    const mm = await nestFromImportPage({ 'sheet-width': '300.5', 'sheet-height': '200', 'sheet-spacing': '2.5', 'sheet-border': '4.8' });
    assert.deepStrictEqual(mm, { spacing: 2.5, border: 4.8, sheet: { id: 'r', width: 300.5, height: 200, count: Infinity } });
    assert.strictEqual(await page.textContent('#sheet-spacing'), '2.5 mm');
    assert.strictEqual(await page.textContent('#sheet-border'), '4.8 mm');
    await H.api(server, 'POST', '/api/settings/general', { units: 'in' });
    const inch = await nestFromImportPage({ 'sheet-spacing': '0.118', 'sheet-border': '0' });
    assert.ok(Math.abs(inch.spacing - 0.118 * 25.4) < 1e-9, 'spacing ' + inch.spacing);
    assert.strictEqual(await page.textContent('#sheet-spacing'), '0.118 in');
    await H.api(server, 'POST', '/api/settings/general', { units: 'mm' });
  });

  await t.test('parts without an outline are named as not placed', async () => {
    await H.api(server, 'POST', '/api/project/new', {});
    fs.writeFileSync(path.join(dir, 'cut-off.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="100mm"><rect width="50" he');
    fs.writeFileSync(path.join(dir, 'label.svg'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20"><text x="1" y="10">Hi</text></svg>');
    await nestFromImportPage({ 'sheet-width': '900', 'sheet-height': '200' }, async () => {
      await page.setInputFiles('#file-input', ['plate.dxf', 'cut-off.svg', 'label.svg'].map((n) => path.join(dir, n)));
      await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 3);
      const plate = page.locator('#part-files tr[data-part-id]', { hasText: 'plate.dxf' }).locator('input[name=quantity]');
      await plate.fill('9');
      await plate.dispatchEvent('change');
      const label = page.locator('#part-files tr[data-part-id]', { hasText: 'label.svg' }).locator('input[name=quantity]');
      await label.fill('2');
      await label.dispatchEvent('change');
    });
    await run(() => window.__nestRun.options.onLayout(window.__layout(70), { first: true, iteration: 0, worker: 0 }));
    assert.strictEqual(await summary(), '9 of 12 placed on 1 sheet(s), last sheet used to 630 mm of 900 mm; ' +
                                        'not placed, no outline could be read: cut-off.svg, label.svg \u00d7 2');
  });

  assert.deepStrictEqual(b.problems, []);
});
