// The project menu and the part tools of the import page in headless chromium against the
// built server: projects saved, started, opened, exported and imported; generated shapes and
// boxes; the parts library; per-part tools and designs; bed photos turned into sheets; hostile
// names, texts and drawings.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

function svgRect(w, h) {
  return '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + 'mm" height="' + h + 'mm" viewBox="0 0 ' + w + ' ' + h +
    '"><rect x="0" y="0" width="' + w + '" height="' + h + '"/></svg>';
}

async function json(server, method, p, body) {
  const res = await fetch(server.url(p), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

function storedParts(server) {
  const file = path.join(server.storage, 'active/parts.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
}

async function rowNames(page) {
  return page.$$eval('#part-files tr[data-part-id] td.name', (tds) => tds.map((td) => td.textContent));
}

test('project menu and part tools in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-parts-page-'));
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  fs.writeFileSync(path.join(dir, 'plate.svg'), svgRect(50, 30));
  fs.writeFileSync(path.join(dir, 'lid.svg'), svgRect(40, 20));
  const page = await b.newPage();
  const bedPhoto = { file: path.join(dir, 'bed.png') };
  bedPhoto.info = JSON.parse(H.execFileSync(path.join(process.env.TV_BINARY_DIR || path.join(__dirname, '../../build'), 'bin/synthetic-bed-photo'), [bedPhoto.file]).toString());

  await t.test('a project saved, a new one made, the saved one opened, exported and imported again', async () => {
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [path.join(dir, 'plate.svg')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);

    const target = path.join(dir, 'projects', 'shelf');
    await page.click('#project-save-as');
    await page.fill('#project-save-name', 'Shelf');
    await page.fill('#project-save-path', target);
    await page.click('#project-save-confirm');
    await page.waitForSelector('#project-status[data-state="done"]');
    assert.ok(fs.existsSync(target + '.tvl'), 'the project file was written with its extension');
    assert.strictEqual(await page.textContent('#project-name'), 'Shelf');

    // Unsaved work: "New" asks once, and the answer "Cancel" keeps everything.
    await page.setInputFiles('#file-input', [path.join(dir, 'lid.svg')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 2);
    await page.click('#project-new');
    await page.click('#project-panel .confirm-cancel');
    assert.strictEqual(storedParts(server).length, 2);
    await page.click('#project-new');
    await Promise.all([page.waitForNavigation(), page.click('#project-panel .confirm-ok')]);
    await page.waitForSelector('#part-files .empty');
    assert.strictEqual(storedParts(server).length, 0);
    assert.strictEqual(await page.textContent('#project-name'), 'New Project');

    // Nothing unsaved now: opening from the recent list does not ask.
    await page.click('#project-open');
    await page.waitForSelector('#project-recent button.recent-open');
    await Promise.all([page.waitForNavigation(), page.click('#project-recent button.recent-open')]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);
    assert.deepStrictEqual(await rowNames(page), ['plate.svg']);
    await page.waitForFunction(() => document.getElementById('project-name').textContent === 'Shelf');
    // "Save" of an opened project writes to its own file again, without asking for a path
    fs.rmSync(target + '.tvl');
    await page.click('#project-save');
    await page.waitForSelector('#project-status[data-state="done"]');
    assert.strictEqual(await page.textContent('#project-status'), 'Saved to ' + target + '.tvl');
    assert.ok(fs.existsSync(target + '.tvl'));

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#project-export')]);
    assert.strictEqual(download.suggestedFilename(), 'Shelf.tvl');
    const exported = path.join(dir, 'exported.tvl');
    await download.saveAs(exported);
    await page.waitForSelector('#project-status[data-state="done"]');

    await Promise.all([page.waitForNavigation(), page.click('#project-new')]);
    await page.waitForSelector('#part-files .empty');
    await Promise.all([page.waitForNavigation(), page.setInputFiles('#project-import-file', exported)]);
    await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 1);
    assert.deepStrictEqual(await rowNames(page), ['plate.svg']);

    // A file that is no project shows the server's message.
    const bad = path.join(dir, 'notes.txt');
    fs.writeFileSync(bad, 'not a project');
    await page.setInputFiles('#project-import-file', bad);
    await page.waitForSelector('#project-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#project-status'), 'Only .tvl project files are supported');
  });

  await t.test('start-up behaviour: "new" empties the project on the first page of a session, "continue" keeps it', async () => {
    for (const [behaviour, count] of [['continue', 1], ['new', 0]]) {
      await json(server, 'POST', '/api/settings/general', { startup_behavior: behaviour });
      const fresh = await b.newPage();
      await fresh.goto(server.url('/'));
      await fresh.waitForFunction(() => document.getElementById('project-name').textContent !== '');
      await fresh.waitForFunction((n) => document.querySelectorAll('#part-files tr[data-part-id]').length === n, count);
      // a second page of the same session starts nothing
      await fresh.reload();
      await fresh.waitForFunction(() => document.getElementById('project-name').textContent !== '');
      assert.strictEqual(await fresh.$$eval('#part-files tr[data-part-id]', (r) => r.length), count, behaviour);
      await fresh.close();
    }
    await json(server, 'POST', '/api/settings/general', { startup_behavior: 'continue' });
  });

  await t.test('a running job blocks new, open and import with the server\'s message', async (st) => {
    const grbl = await H.startFakeGrbl(['--delay-ms', '40']);
    st.after(async () => {
      await json(server, 'POST', '/api/serial/cancel-job', {});
      await json(server, 'POST', '/api/serial/disconnect', {});
      await grbl.stop();
    });
    await json(server, 'POST', '/api/serial/connect', { port: grbl.device, baud: 115200 });
    const lines = Array.from({ length: 400 }, (_, i) => 'G1 X' + (i % 10) + ' F1000');
    await json(server, 'POST', '/api/serial/run-file', { lines, job_label: 'long job' });
    for (let i = 0; i < 100 && !(await json(server, 'GET', '/api/project/job-state')).running; i++) await new Promise((r) => setTimeout(r, 50));
    const before = fs.readFileSync(path.join(server.storage, 'active/project.json'), 'utf8');
    await page.goto(server.url('/'));
    await page.click('#project-new');
    if (await page.$('#project-panel .confirm-ok')) await page.click('#project-panel .confirm-ok');
    await page.waitForSelector('#project-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#project-status'), 'Cannot create a new project while machine job is running.');
    await page.click('#project-open');
    await page.fill('#project-open-path', path.join(dir, 'exported.tvl'));
    await page.click('#project-open-path-go');
    if (await page.$('#project-panel .confirm-ok')) await page.click('#project-panel .confirm-ok');
    await page.waitForFunction(() => /Cannot load a project/.test(document.getElementById('project-status').textContent));
    assert.strictEqual(fs.readFileSync(path.join(server.storage, 'active/project.json'), 'utf8'), before);
  });

  const rowOf = (name) => page.locator('#part-files tr[data-part-id]', { has: page.locator('td.name', { hasText: name }) });
  const findPart = (pred) => storedParts(server).find(pred);

  await t.test('a generated gear and a box join the parts with their sizes; a bad parameter shows the reason', async () => {
    await json(server, 'POST', '/api/project/new', {});
    await page.goto(server.url('/'));
    await page.click('#shapes-panel > summary');
    await page.selectOption('#shape-type', 'spur_gear');
    await page.fill('#shape-module', '2');
    await page.fill('#shape-teeth', '3');
    await page.waitForFunction(() => document.getElementById('shape-status').textContent === "Parameter 'teeth' must be >= 6");
    await page.fill('#shape-teeth', '20');
    await page.waitForFunction(() => document.getElementById('shape-size').textContent === 'Spur Gear Z20: 44 mm × 44 mm');
    assert.match(await page.getAttribute('#shape-preview-img', 'src'), /^data:image\/svg\+xml/);
    assert.strictEqual(storedParts(server).length, 0, 'the live preview stores nothing');
    await page.click('#shape-add');
    await page.waitForSelector('#shape-status[data-state="done"]');
    assert.strictEqual(await rowOf('Spur Gear Z20').locator('td.size').textContent(), '44 mm × 44 mm');

    await page.click('#box-panel > summary');
    await page.fill('#box-x', '100');
    await page.fill('#box-y', '60');
    await page.fill('#box-h', '40');
    await page.fill('#box-t', '3');
    await page.fill('#box-name', 'Tray');
    await page.waitForFunction(() => /^Tray: /.test(document.getElementById('box-size').textContent));
    const previewed = (await page.textContent('#box-size')).replace('Tray: ', '');
    await page.click('#box-add');
    await page.waitForSelector('#box-status[data-state="done"]');
    assert.strictEqual(await rowOf('Tray').locator('td.size').textContent(), previewed);
    const gear = findPart((p) => p.name === 'Spur Gear Z20'), box = findPart((p) => p.name === 'Tray');
    assert.strictEqual(gear.width, 44);
    assert.match(box.filename, /^box_[0-9a-f]{10}\.svg$/);
    assert.strictEqual(previewed, box.width + ' mm × ' + box.height + ' mm');
    assert.ok(box.width > 100 + 60 && box.height > 40, 'five panels laid out side by side');
  });

  await t.test('shape sizes are entered and shown in inches when the display units are inches', async (st) => {
    await json(server, 'POST', '/api/settings/general', { units: 'in' });
    st.after(() => json(server, 'POST', '/api/settings/general', { units: 'mm' }));
    await page.goto(server.url('/'));
    await page.click('#shapes-panel > summary');
    await page.selectOption('#shape-type', 'circle');
    await page.fill('#shape-D', '2');
    await page.fill('#shape-name', 'Disc');
    await page.waitForFunction(() => document.getElementById('shape-size').textContent === 'Disc: 2 in × 2 in');
    await page.click('#shape-add');
    await page.waitForSelector('#shape-status[data-state="done"]');
    assert.strictEqual(findPart((p) => p.name === 'Disc').width, 50.8);
  });

  await t.test('per-part tools: rotate, text design, mirror refused with designs, scale, grain, duplicate, delete', async () => {
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [path.join(dir, 'plate.svg')]);
    await rowOf('plate.svg').waitFor();
    const plate = rowOf('plate.svg');
    await plate.locator('button.part-rotate').click();
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Rotated.');
    assert.strictEqual(await plate.locator('td.size').textContent(), '30 mm × 50 mm');

    await plate.locator('button.part-designs').click();
    const editor = page.locator('tr.designs-row');
    await editor.locator('.text-value').fill('Shelf A');
    await editor.locator('.text-form input[data-field="size_mm"]').fill('8');
    await editor.locator('.text-form input[data-field="offset_x"]').fill('5');
    await editor.locator('.text-add').click();
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Designs saved.');
    const id = await plate.getAttribute('data-part-id');
    const texts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/text_map.json'), 'utf8'))[id];
    assert.strictEqual(texts.length, 1);
    assert.strictEqual(texts[0].text, 'Shelf A');
    assert.strictEqual(texts[0].height_mm, 8);
    assert.strictEqual(texts[0].offset_x, 5);
    assert.strictEqual(await editor.locator('ul.texts .design-text').textContent(), 'Shelf A');

    // a raster image with its one-bit preview
    await editor.locator('.raster-file').setInputFiles(bedPhoto.file);
    await editor.locator('.raster-form input[data-field="width_mm"]').fill('20');
    await editor.locator('.raster-form input[data-field="height_mm"]').fill('15');
    await editor.locator('.raster-show').click();
    await page.waitForSelector('tr.designs-row img.raster-preview:not([hidden])');
    assert.match(await editor.locator('img.raster-preview').getAttribute('src'), /^data:image\/png;base64,/);
    await editor.locator('.raster-add').click();
    await page.waitForFunction(() => document.querySelectorAll('tr.designs-row ul.rasters li.design').length === 1);

    // turning the part turns its designs with it
    await plate.locator('button.part-rotate').click();
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Rotated.');
    const turned = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/text_map.json'), 'utf8'))[id][0];
    assert.strictEqual(turned.rotation, 90);

    await plate.locator('button.part-mirror').click();
    await page.waitForSelector('#files-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#files-status'), 'Mirror is allowed only for parts without attached engraves.');

    await plate.locator('input[name="target_width"]').fill('25');
    await plate.locator('input[name="target_width"]').dispatchEvent('change');
    await page.waitForFunction(() => /^Scaled to 25 mm/.test(document.getElementById('files-status').textContent));
    await plate.locator('input[name="grain_locked"]').check();
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Saved.');
    const stored = findPart((p) => p.id === id);
    assert.strictEqual(stored.target_width, 25);
    assert.strictEqual(stored.grain_locked, true);

    await plate.locator('button.part-duplicate').click();
    await rowOf('plate.svg (copy)').waitFor();
    assert.match(await rowOf('plate.svg (copy)').locator('td.name').textContent(), /2 designs/);

    // delete asks once; "Cancel" keeps the part
    const copy = rowOf('plate.svg (copy)');
    await copy.locator('button.part-delete').click();
    await page.click('#parts-confirm .confirm-cancel');
    assert.ok(findPart((p) => p.name === 'plate.svg (copy)'));
    await copy.locator('button.part-delete').click();
    await page.click('#parts-confirm .confirm-ok');
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Deleted.');
    assert.strictEqual(findPart((p) => p.name === 'plate.svg (copy)'), undefined);

    // a new page load shows the designs the server keeps
    await page.reload();
    assert.match(await rowOf('plate.svg').locator('td.name').textContent(), /2 designs/);
  });

  await t.test('a file named with a count keeps that count when auto-detection is on, and 1 when it is off', async () => {
    for (const [on, want] of [[true, '4'], [false, '1']]) {
      await json(server, 'POST', '/api/settings/general', { file_import_auto_detect_quantity: on });
      const name = 'leg_' + (on ? 'a' : 'b') + '_x4.svg';
      fs.writeFileSync(path.join(dir, name), svgRect(10, 60));
      await page.goto(server.url('/'));
      await page.setInputFiles('#file-input', [path.join(dir, name)]);
      await rowOf(name).waitFor();
      assert.strictEqual(await rowOf(name).locator('input[name="quantity"]').inputValue(), want);
      assert.strictEqual(String(findPart((p) => p.name === name).quantity), want);
    }
    await json(server, 'POST', '/api/settings/general', { file_import_auto_detect_quantity: true });
  });

  await t.test('a bed photo with markers becomes sheets in the part list', async () => {
    await page.goto(server.url('/'));
    await page.click('#bed-photo-panel > summary');
    await page.setInputFiles('#bed-photo-file', bedPhoto.file);
    await page.waitForFunction(() => { const i = document.getElementById('bed-photo-image'); return !i.hidden && i.naturalWidth > 0; });
    const box = await page.locator('#bed-photo-image').boundingBox();
    const r = bedPhoto.info.sheets[0].rect;
    await page.mouse.move(box.x + r.x * box.width, box.y + r.y * box.height);
    await page.mouse.down();
    await page.mouse.move(box.x + (r.x + r.w) * box.width, box.y + (r.y + r.h) * box.height, { steps: 4 });
    await page.mouse.up();
    await page.click('#bed-photo-find');
    await page.waitForSelector('#bed-photo-status[data-state="done"]', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + ': ' + await page.textContent('#bed-photo-status'));
    });
    assert.match(await page.textContent('#bed-photo-scale'), /marker-rectified/);
    const sizes = await page.$$eval('#bed-photo-sheets .size', (s) => s.map((x) => x.textContent));
    assert.ok(sizes.length >= 1);
    assert.ok(await page.$('#bed-photo-results img.detect-overlay[src^="data:image/"]'));
    // one more outline that is not SVG goes with the chosen ones: the server leaves it out
    await page.route('**/api/sheet-autodetect-add', (route) => {
      const body = JSON.parse(route.request().postData());
      body.sheets.push({ name: 'Broken <b>outline</b>', svg_content: '<svg><path' });
      return route.continue({ postData: JSON.stringify(body) });
    });
    await page.click('#bed-photo-add');
    await page.waitForFunction(() => /^Added \d+ sheet/.test(document.getElementById('bed-photo-status').textContent));
    await page.unroute('**/api/sheet-autodetect-add');
    assert.match(await page.textContent('#bed-photo-status'),
                 /^Added \d+ sheet\(s\) to the parts\. Left out: Broken <b>outline<\/b>: The outline is not well-formed SVG/);
    assert.strictEqual(await page.$('#bed-photo-status b'), null);
    const sheets = storedParts(server).filter((p) => p.is_sheet);
    assert.strictEqual(sheets.length, sizes.length);
    const want = bedPhoto.info.sheets.map((s) => [s.width_mm, s.height_mm]);
    for (const s of sheets) {
      assert.ok(want.some(([w, h]) => Math.abs(s.width - w) < 2 && Math.abs(s.height - h) < 2), s.width + ' x ' + s.height);
      assert.strictEqual(await page.locator('#part-files tr[data-part-id="' + s.id + '"] input[name="is_sheet"]').isChecked(), true);
    }
  });

  const HOSTILE = '<img src=x onerror=alert(1)>';

  await t.test('a library part joins the parts with the quantity its name gives, or the one chosen', async (st) => {
    if ((await fetch(server.url('/api/library/sources'))).status === 404) { st.skip('library routes not built'); return; }
    const lib = path.join(dir, 'library');
    fs.mkdirSync(path.join(lib, 'brackets'), { recursive: true });
    fs.writeFileSync(path.join(lib, 'panel_x3.svg'), svgRect(80, 40));
    fs.writeFileSync(path.join(lib, 'brackets', 'bracket.svg'), svgRect(30, 30));
    fs.writeFileSync(path.join(lib, HOSTILE + '_x2.svg'), svgRect(20, 20));
    fs.writeFileSync(path.join(lib, 'kit.bom.csv'), 'file,qty\npanel_x3.svg,3\n');
    await json(server, 'POST', '/api/settings/library', { sources: [{ name: 'Workshop', path: lib }], active_source: 'Workshop', scan_subdirectories: true });
    await page.goto(server.url('/'));
    await page.click('#library-panel > summary');
    await page.waitForSelector('#library-tree li.library-file');
    const file = (p) => page.locator('#library-tree li.library-file[data-path="' + p + '"]');
    assert.strictEqual(await file('panel_x3.svg').locator('.library-qty').inputValue(), '3');
    assert.strictEqual(await file(HOSTILE + '_x2.svg').locator('label').textContent(), HOSTILE + '_x2.svg');
    assert.match(await page.textContent('#library-browser'), /kit\.bom\.csv/);
    await file('panel_x3.svg').locator('.library-pick').check();
    await file('brackets/bracket.svg').locator('.library-pick').check();
    await file('brackets/bracket.svg').locator('.library-qty').fill('5');
    await page.click('#library-add');
    await page.waitForSelector('#library-status[data-state="done"]');
    assert.strictEqual(await rowOf('panel_x3.svg').locator('input[name="quantity"]').inputValue(), '3');
    assert.strictEqual(await rowOf('bracket.svg').locator('input[name="quantity"]').inputValue(), '5');
    assert.strictEqual(findPart((p) => p.name === 'panel_x3.svg').quantity, 3);
    assert.strictEqual(findPart((p) => p.name === 'bracket.svg').quantity, 5);
  });

  await t.test('a part of two outlines splits into two parts', async (st) => {
    const probe = await fetch(server.url('/api/split-part'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    if (probe.status === 404 || probe.status === 405) { st.skip('split route not built'); return; }
    const two = path.join(dir, 'pair.svg');
    fs.writeFileSync(two, '<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="40mm" viewBox="0 0 100 40">' +
      '<path d="M0 0 L40 0 L40 40 L0 40 Z"/><path d="M60 0 L100 0 L100 20 L60 20 Z"/></svg>');
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [two]);
    await rowOf('pair.svg').waitFor();
    await rowOf('pair.svg').locator('button.part-split').click();
    await page.waitForFunction(() => /^Split into 2 parts/.test(document.getElementById('files-status').textContent));
    const sizes = (await page.$$eval('#part-files tr[data-part-id]', (rows) => rows.filter((r) => /pair\.svg - part \d/.test(r.textContent))
      .map((r) => r.querySelector('td.size').textContent))).sort();
    assert.deepStrictEqual(sizes, ['40 mm × 20 mm', '40 mm × 40 mm']);
    assert.strictEqual(findPart((p) => p.name === 'pair.svg'), undefined);
  });

  await t.test('hostile names, texts and drawings show as text or images and run nothing', async () => {
    const evil = path.join(dir, 'evil.svg');
    fs.writeFileSync(evil, '<svg xmlns="http://www.w3.org/2000/svg" width="20mm" height="20mm" viewBox="0 0 20 20" onload="alert(2)">' +
      '<script>alert(3)</script><rect width="20" height="20" onclick="alert(4)"/></svg>');
    await page.goto(server.url('/'));
    await page.click('#shapes-panel > summary');
    await page.selectOption('#shape-type', 'circle');
    await page.fill('#shape-name', HOSTILE);
    await page.click('#shape-add');
    await page.waitForSelector('#shape-status[data-state="done"]');
    const circle = rowOf(HOSTILE);
    assert.strictEqual(await circle.locator('td.name').textContent(), HOSTILE);

    await circle.locator('button.part-designs').click();
    const editor = page.locator('tr.designs-row');
    const text = '<script>alert(5)</script>' + HOSTILE;
    await editor.locator('.text-value').fill(text);
    await editor.locator('.text-add').click();
    await page.waitForFunction(() => document.getElementById('files-status').textContent === 'Designs saved.');
    assert.strictEqual(await editor.locator('ul.texts .design-text').textContent(), text);
    await editor.locator('.vector-file').setInputFiles(evil);
    await page.waitForFunction(() => document.querySelectorAll('tr.designs-row ul.vectors img.design-thumb').length === 1);
    assert.match(await editor.locator('ul.vectors img.design-thumb').getAttribute('src'), /^data:image\/svg\+xml/);

    await page.click('#project-save-as');
    await page.fill('#project-save-name', HOSTILE);
    await page.fill('#project-save-path', path.join(dir, 'hostile.tvl'));
    await page.click('#project-save-confirm');
    await page.waitForSelector('#project-status[data-state="done"]');
    assert.strictEqual(await page.textContent('#project-name'), HOSTILE);
    await page.click('#project-open');
    await page.waitForSelector('#project-recent button.recent-open');
    assert.ok((await page.$$eval('#project-recent button.recent-open', (bs) => bs.map((x) => x.textContent))).includes(HOSTILE));

    await page.reload();
    await page.waitForFunction(() => document.getElementById('project-name').textContent !== '');
    assert.strictEqual(await page.$$eval('img[src="x"], main script, #part-files td.name img, #part-files svg', (n) => n.length), 0);
  });

  await t.test('Nest right after marking a sheet and locking a grain sends the rows as marked', async () => {
    await json(server, 'POST', '/api/project/new', {});
    await page.goto(server.url('/'));
    await page.setInputFiles('#file-input', [path.join(dir, 'plate.svg'), path.join(dir, 'lid.svg')]);
    await rowOf('lid.svg').waitFor();
    // The saves are answered only after Nest is clicked.
    let release;
    const held = new Promise((r) => { release = r; });
    const hold = async (route) => { await held; await route.continue(); };
    await page.route('**/api/update-part-sheet', hold);
    await page.route('**/api/update-part-grain-lock', hold);
    try {
      await rowOf('lid.svg').locator('input[name="is_sheet"]').check();
      await rowOf('plate.svg').locator('input[name="grain_locked"]').check();
      await page.selectOption('#nesting-mode', 'custom');
      const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/nest' && r.method() === 'POST');
      await page.click('#nest-submit');
      setTimeout(release, 300);
      const body = JSON.parse((await sent).postData());
      assert.deepStrictEqual(body.parts.map((p) => [p.name, p.grain_locked]), [['plate.svg', true]]);
      assert.deepStrictEqual(body.custom_sheets.map((p) => p.name), ['lid.svg']);
      await page.waitForURL(/\/nest\?id=/);
    } finally {
      release();
      await page.unroute('**/api/update-part-sheet');
      await page.unroute('**/api/update-part-grain-lock');
    }
  });

  assert.deepStrictEqual(b.problems, []);
});
