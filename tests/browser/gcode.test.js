// The generate page in headless chromium against the built server: the part designs of the
// open project reach the program, on every placed copy of their part and on no other part.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

// A w x h grey PNG, black inside the given box, as a data URL.
function pngDataUrl(w, h, box) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 0;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(w + 1);
    for (let x = 0; x < w; x++) row[x + 1] = x >= box[0] && x < box[2] && y >= box[1] && y < box[3] ? 0 : 255;
    rows.push(row);
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
  return 'data:image/png;base64,' + png.toString('base64');
}

function fixtures() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-gcode-'));
  const rect = (w, h) => '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + 'mm" height="' + h + 'mm" viewBox="0 0 ' + w + ' ' + h + '">' +
    '<rect x="0" y="0" width="' + w + '" height="' + h + '"/></svg>';
  fs.writeFileSync(path.join(dir, 'alpha.svg'), rect(50, 30));
  fs.writeFileSync(path.join(dir, 'beta.svg'), rect(40, 40));
  fs.writeFileSync(path.join(dir, 'gamma.svg'), rect(36, 24));
  // A 20 x 10 drawing: its box and a short open stroke that shows which way it is turned;
  // what is not plain geometry must be left behind.
  fs.writeFileSync(path.join(dir, 'mark.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10" onload="alert(1)"><script>alert(2)</script>' +
    '<g transform="translate(1 1)"><path d="M-1 -1 L19 -1 L19 9 L-1 9 Z" onclick="alert(3)"/></g>' +
    '<path d="M2 2 L6 2 L"/><text x="1" y="8">hi</text><image href="http://192.0.2.1/x.png" width="5" height="5"/></svg>');
  // A DXF right triangle (y up, millimetres): its right angle at the drawing's lower left.
  const lines = [[[0, 0], [10, 0]], [[10, 0], [0, 10]], [[0, 10], [0, 0]]];
  const pairs = [[0, 'SECTION'], [2, 'HEADER'], [9, '$INSUNITS'], [70, 4], [0, 'ENDSEC'], [0, 'SECTION'], [2, 'ENTITIES']];
  for (const [a, b] of lines) pairs.push([0, 'LINE'], [8, '0'], [10, a[0]], [20, a[1]], [30, 0], [11, b[0]], [21, b[1]], [31, 0]);
  pairs.push([0, 'ENDSEC'], [0, 'EOF']);
  fs.writeFileSync(path.join(dir, 'corner.dxf'), pairs.map(([c, v]) => c + '\n' + v + '\n').join(''));
  // A bitmap whose dark content (48 x 24 of its 96 x 48 pixels) is traced into the drawing.
  fs.writeFileSync(path.join(dir, 'logo.png'), Buffer.from(pngDataUrl(96, 48, [24, 12, 72, 36]).split(',')[1], 'base64'));
  return { dir, file: (n) => path.join(dir, n) };
}

async function generate(page, server) {
  await page.click('#gcode-generate');
  await page.waitForSelector('#gcode-status[data-state="done"]', { timeout: 60000 }).catch(async (e) => {
    throw new Error(e.message + '\nstatus: ' + await page.textContent('#gcode-status'));
  });
  const result = await H.api(server, 'GET', '/api/gcode-result');
  assert.strictEqual(result.body.sheets.length, 1);
  return result.body.sheets[0].gcode;
}

async function uploadVector(server, file) {
  const form = new FormData();
  form.append('files', new Blob([fs.readFileSync(file)]), path.basename(file));
  const res = await fetch(server.url('/api/upload-vector'), { method: 'POST', body: form });
  const r = await res.json();
  assert.strictEqual(res.status, 200, JSON.stringify(r));
  return r;
}

// X/Y of every G0/G1 position from the first line matching `from` up to the first matching `to`.
function positions(program, from, to) {
  const lines = program.split('\n');
  const start = lines.findIndex((l) => from.test(l));
  assert.ok(start >= 0, 'no section ' + from);
  let x = null, y = null;
  const out = [];
  for (const l of lines.slice(start + 1)) {
    if (to.test(l)) break;
    const code = l.replace(/;.*$/, '');
    if (!/^G[01]\b/.test(code)) continue;
    const mx = /X(-?[\d.]+)/.exec(code), my = /Y(-?[\d.]+)/.exec(code);
    if (mx) x = Number(mx[1]);
    if (my) y = Number(my[1]);
    if (mx || my) out.push([x, y]);
  }
  return out;
}

// Sheet points of part-frame points on every placed copy of a part ("translate(x y) rotate(r)").
function onCopies(sheetSvg, partId, pts) {
  const out = [];
  const re = /<g class="part-group" data-part-id="([^"]*)" data-rotation="[^"]*" transform="translate\(([-\d.e]+) ([-\d.e]+)\) rotate\(([-\d.e]+)\)"/g;
  for (const g of sheetSvg.matchAll(re)) {
    if (g[1] !== partId) continue;
    const tx = Number(g[2]), ty = Number(g[3]), r = Number(g[4]) * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
    for (const [x, y] of pts) out.push([tx + c * x - s * y, ty + s * x + c * y]);
  }
  return out;
}

const rasterLines = (program, id) => program.split('\n').filter((l) => l.startsWith('; Raster: ' + id + '  '));

test('generate page with part designs', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const files = fixtures();
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(files.dir, { recursive: true, force: true }); });
  const page = await b.newPage();

  // Two copies of each part, nested once; every later case generates this one layout.
  await page.goto(server.url('/'));
  await page.setInputFiles('#file-input', [files.file('alpha.svg'), files.file('beta.svg'), files.file('gamma.svg')]);
  await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 3);
  const parts = JSON.parse(fs.readFileSync(path.join(server.storage, 'active/parts.json'), 'utf8'));
  const id = (stem) => String(parts.find((p) => p.name.startsWith(stem)).id);
  for (const row of await page.$$('#part-files tr[data-part-id]')) {
    const qty = await row.$('input[name=quantity]');
    await qty.fill('2');
    await qty.dispatchEvent('change');
  }
  await page.fill('#sheet-width', '300');
  await page.fill('#sheet-height', '200');
  await page.fill('#sheet-spacing', '5');
  await page.fill('#sheet-border', '2');
  await Promise.all([page.waitForURL(/\/nest\?id=/), page.click('#nest-submit')]);
  await page.waitForSelector('#nest-save:not([disabled])', { timeout: 60000 });
  await Promise.all([page.waitForURL(/\/generate$/), page.click('#nest-save')]);
  await page.waitForSelector('#gcode-settings [name]');

  await t.test('Generate waits for the stored sheets and stays off when they cannot be read', async (st) => {
    let release = () => {};
    st.after(async () => {   // the later cases start from the page as it loads normally
      release();
      await page.unroute('**/api/nesting-sheets');
      await page.reload();
      await page.waitForSelector('#gcode-settings [name]');
    });
    await page.route('**/api/nesting-sheets', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error": "Gone"}' }));
    await page.reload();
    await page.waitForSelector('#gcode-status[data-state="failed"]');
    assert.strictEqual(await page.textContent('#gcode-status'), 'Gone');
    assert.ok(await page.isDisabled('#gcode-generate'));

    // a layout that takes its time to arrive, clicked at before it came
    await page.unroute('**/api/nesting-sheets');
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/nesting-sheets', async (route) => { await held; await route.continue(); });
    await page.reload();
    await page.waitForFunction(() => document.getElementById('gcode-status').textContent === 'Reading the nested sheets…');
    assert.ok(await page.isDisabled('#gcode-generate'));
    await page.$eval('#gcode-generate', (button) => button.click());
    release();
    await page.waitForSelector('#gcode-generate:not([disabled])');
    assert.strictEqual(await page.textContent('#gcode-status'), '');
    assert.strictEqual(await page.textContent('#gcode-sheet-count'), '1 nested sheet(s)');
    await generate(page, server);
  });

  await t.test('without designs the program has no raster pass', async () => {
    const program = await generate(page, server);
    assert.doesNotMatch(program, /RASTER PASS/);
  });

  await t.test('a raster design burns on every placed copy of its part and on no other', async () => {
    const design = { name: 'dot.png', data_url: pngDataUrl(20, 10, [5, 2, 15, 8]), width_mm: 20, height_mm: 10,
                     offset_x: 5, offset_y: 5, rotation: 0, line_spacing: 0.5, dithering: 'threshold', threshold: 128 };
    const r = await H.api(server, 'POST', '/api/update-part-raster', { part_id: id('alpha'), filename: 'alpha.svg', rasters: [design] });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    // same page, no reload: the designs are read when the generation starts
    const program = await generate(page, server);
    assert.match(program, /; --- RASTER PASS ---/);
    assert.strictEqual(rasterLines(program, id('alpha')).length, 2, program.split('\n').filter((l) => l.startsWith('; Raster')).join('\n'));
    for (const l of rasterLines(program, id('alpha'))) assert.match(l, /  20\.0x10\.0 mm  machine_bounds=/);
    assert.strictEqual(rasterLines(program, id('gamma')).length, 0);
    assert.doesNotMatch(program, /RASTER SKIPPED/);
  });

  await t.test('vector designs are engraved where they lie on every placed copy of their part', async () => {
    const mark = await uploadVector(server, files.file('mark.svg'));
    const corner = await uploadVector(server, files.file('corner.dxf'));
    const logo = await uploadVector(server, files.file('logo.png'));
    // as the import page stores them: the upload's name, preview and size, then the placement
    const design = (r, place) => Object.assign({ name: r.name, svg_preview: r.svg_preview, width_mm: r.width, height_mm: r.height,
                                                 offset_x: 0, offset_y: 0, rotation: 0 }, place);
    for (const [stem, kind, list] of [['alpha', 'vector', [design(mark, { offset_x: 5, offset_y: 8, rotation: 90 })]],
                                      ['beta', 'vector', [design(corner, { offset_x: 4, offset_y: 6 }), design(logo, { offset_x: 20, offset_y: 25 }),
                                                  { name: 'broken.svg', svg_preview: '<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0 L5', width_mm: 5, height_mm: 5 }]],
                                      ['beta', 'text', [{ text: 'Lid', font: null, width_mm: 18, height_mm: 10, size_mm: 10, offset_x: 0, offset_y: 0, rotation: 0 }]]]) {
      const body = { part_id: id(stem), filename: stem + '.svg' };
      body[kind + 's'] = list;
      const r = await H.api(server, 'POST', '/api/update-part-' + kind, body);
      assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    }
    const program = await generate(page, server);
    const sheet = (await H.api(server, 'GET', '/api/nesting-sheets')).body.sheets[0].toolpath_svg;
    // the 20 x 10 box at (5, 8) turned a quarter clockwise about its centre (15, 13), with its
    // stroke; the triangle's right angle at the lower left of its box at (4, 6); the bitmap's
    // content, 12.7 x 6.35 mm at 96 pixels per inch, at (20, 25), its trace starting mid-edge
    const expected = onCopies(sheet, id('alpha'), [[10, 3], [20, 3], [20, 23], [10, 23], [18, 5], [18, 9]])
      .concat(onCopies(sheet, id('beta'), [[4, 16], [14, 16], [4, 6], [20, 28.175], [20, 25], [32.7, 25], [32.7, 31.35], [20, 31.35]]));
    assert.strictEqual(expected.length, 2 * 6 + 2 * 8);
    const toMachine = ([x, y]) => [x, 200 - y];   // origin at the sheet's lower left corner
    const burnt = positions(program, /^; --- ENGRAVE/i, /^; --- (CUT PASS|RASTER)/i);
    const near = (a, c) => Math.abs(a[0] - c[0]) < 0.01 && Math.abs(a[1] - c[1]) < 0.01;
    for (const p of expected.map(toMachine)) assert.ok(burnt.some((q) => near(p, q)), 'not engraved: ' + p + '\n' + JSON.stringify(burnt));
    for (const q of burnt) assert.ok(expected.map(toMachine).some((p) => near(p, q)), 'engraved off the designs: ' + q);
    // the raster design of the earlier case still burns
    assert.strictEqual(rasterLines(program, id('alpha')).length, 2);
    const note = await page.textContent('#gcode-status');
    assert.match(note, /1 vector design\(s\) could not be read/);   // the broken one, the others burn
  });

  await t.test('a text design burns as a raster on every placed copy of its part, next to its raster designs', async () => {
    // beta keeps its text in the default font from the case above; gamma asks for a font that is not there
    const r = await H.api(server, 'POST', '/api/update-part-text', { part_id: id('gamma'), filename: 'gamma.svg',
      texts: [{ text: 'Top', font: 'No Such Font', width_mm: 18, height_mm: 8, size_mm: 8, offset_x: 2, offset_y: 3, rotation: 0 }] });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    const before = (await H.api(server, 'GET', '/api/part-attachments')).body;
    const program = await generate(page, server);
    for (const stem of ['alpha', 'beta', 'gamma']) assert.strictEqual(rasterLines(program, id(stem)).length, 2, stem);
    // drawn at the letter height: 8 mm letters give a line a little higher than 8 mm
    const lines = program.split('\n');
    for (const l of rasterLines(program, id('gamma'))) {
      const size = /  ([\d.]+)x([\d.]+) mm /.exec(l);
      assert.ok(size && Number(size[2]) >= 8 && Number(size[2]) < 12 && Number(size[1]) > 5, l);
      // the letters themselves burn: the image is not blank
      const rest = lines.slice(lines.indexOf(l) + 1);
      const section = rest.slice(0, rest.findIndex((x) => /^; (Raster: |---)/.test(x)));
      assert.ok(section.filter((x) => /S[1-9]/.test(x)).length > 20, section.slice(0, 20).join('\n'));
    }
    assert.doesNotMatch(program, /RASTER SKIPPED/);
    const note = await page.textContent('#gcode-status');
    assert.match(note, /The font No Such Font could not be loaded: its texts are drawn in a generic font\./);
    assert.doesNotMatch(note, /not engraved: no text/);
    assert.deepStrictEqual((await H.api(server, 'GET', '/api/part-attachments')).body, before);   // the stored maps stay
  });

  await t.test('the cut settings are kept across leaving the page and a reload', async (st) => {
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '1000');
    await page.fill('#gcode-settings [name=cut_speed]', '600');
    await page.selectOption('#gcode-settings [name=laser_mode]', 'M3');
    await page.goto(server.url('/'));
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '600');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=laser_mode]'), 'M3');
    await page.reload();
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '600');
    const program = await generate(page, server);
    assert.match(program, /^M3\b/m);
    assert.match(program, /F600\b/);

    // a save still on its way as the page is left: the next page shows what was typed, and
    // the server has it once the save lands
    let release = () => {}, seen = () => {}, holding = true;
    const held = new Promise((r) => { seen = r; });
    await page.route('**/api/project/session-state', async (route) => {
      if (route.request().method() !== 'POST' || !holding) return route.continue();
      holding = false;
      seen();
      await new Promise((r) => { release = r; });
      await route.continue().catch(() => {});
    });
    st.after(() => { release(); return page.unroute('**/api/project/session-state'); });
    await page.fill('#gcode-settings [name=cut_speed]', '700');
    await page.dispatchEvent('#gcode-settings [name=cut_speed]', 'change');
    await held;
    await page.goto(server.url('/'));
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '700');
    release();
    const stored = async () => (await H.api(server, 'GET', '/api/project/session-state')).body.tavolin_gcode_settings_laser.values.cut_speed;
    for (let i = 0; i < 200 && await stored() !== 700; i++) await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual(await stored(), 700);
    await page.fill('#gcode-settings [name=cut_speed]', '600');
    await page.dispatchEvent('#gcode-settings [name=cut_speed]', 'change');
  });

  await t.test('in inches, a setting left as shown goes out and is kept as stored', async (st) => {
    st.after(async () => { await H.api(server, 'POST', '/api/settings/general', { units: 'mm' }); });
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    await page.fill('#gcode-settings [name=cut_speed]', '1000');
    await page.fill('#gcode-settings [name=kerf]', '0.1');
    await page.dispatchEvent('#gcode-settings [name=kerf]', 'change');
    await H.api(server, 'POST', '/api/settings/general', { units: 'in' });
    await page.reload();
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '39.37');
    // another setting changed: the whole form is kept, the two shown ones as they were stored
    await page.fill('#gcode-settings [name=passes]', '2');
    await page.dispatchEvent('#gcode-settings [name=passes]', 'change');
    const program = await generate(page, server);
    assert.match(program, /^; Cut: 1000\.0 mm\/min$/m);
    assert.match(program, /F1000\b/);
    const kept = (await H.api(server, 'GET', '/api/project/session-state')).body.tavolin_gcode_settings_laser.values;
    assert.strictEqual(kept.cut_speed, 1000);
    assert.strictEqual(kept.kerf, 0.1);
    assert.strictEqual(kept.passes, 2);
    // a value typed in is the operator's own
    await page.fill('#gcode-settings [name=cut_speed]', '40');
    assert.match(await generate(page, server), /^; Cut: 1016\.0 mm\/min$/m);
    await page.fill('#gcode-settings [name=kerf]', '0');
    await page.fill('#gcode-settings [name=passes]', '1');
    await page.dispatchEvent('#gcode-settings [name=passes]', 'change');
  });

  await t.test('a material preset of the settings applied on the page', async () => {
    await H.api(server, 'POST', '/api/settings/materials', [
      { name: 'Oak 6', machine_type: 'router', settings: { feed_rate_xy: 800 } },
      { name: 'Birch 3 mm', machine_type: 'laser', settings: { cut_speed: 450, laser_power: 65, air_assist: true, laser_mode: 'M4', pass_slowdown: 0 } },
      'not a material']);
    await page.reload();
    await page.waitForSelector('#gcode-material option[value="0"]', { state: 'attached' });
    assert.deepStrictEqual(await page.$$eval('#gcode-material option', (os) => os.map((o) => o.textContent)), ['Choose a material…', 'Birch 3 mm']);
    await page.selectOption('#gcode-material', { label: 'Birch 3 mm' });
    await page.click('#gcode-material-apply');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '450');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=laser_power]'), '65');
    assert.ok(await page.isChecked('#gcode-settings [name=air_assist]'));
    assert.match(await page.textContent('#gcode-material-note'), /^Applied Birch 3 mm: 4 setting\(s\) on this form, 1 more/);
    const program = await generate(page, server);
    assert.match(program, /F450\b/);
    assert.match(program, /^M4\b/m);
    // the preset's values are what the page keeps now
    await page.reload();
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '450');
    assert.strictEqual(await page.textContent('#gcode-material-note'), 'Last applied: Birch 3 mm');
  });

  await t.test('a raster design the generator leaves out is named with its sheet', async () => {
    // a placement written with a comma, which the generator does not read
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 300 200" width="300mm" height="200mm">' +
      '<g class="part-group" data-part-id="' + id('alpha') + '" data-rotation="0" transform="translate(20,30)">' +
      '<g><path class="op-outer" d="M0 0 L50 0 L50 30 L0 30 Z"/></g></g></svg>';
    const r = await H.api(server, 'POST', '/api/nesting-sheets', { sheets: [svg], sheet_meta: [{ name: 'Odd sheet', offcut_mode: 'individual' }] });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    await page.reload();
    await page.waitForSelector('#gcode-settings [name]');
    await generate(page, server);
    assert.match(await page.textContent('#gcode-status'), /1 sheet\(s\) with warnings/);
    const warnings = await page.$$eval('#gcode-preview .sheet-warnings li', (lis) => lis.map((li) => li.textContent));
    assert.strictEqual(warnings.length, 1, JSON.stringify(warnings));
    assert.match(warnings[0], /^Odd sheet: Raster design "dot\.png" of part "alpha[^"]*" was not engraved/);
  });

  await t.test('a program that would not do what the settings and designs ask is not called ready', async (st) => {
    st.after(async () => {
      await H.api(server, 'POST', '/api/settings/machines', { machines: [], active_machine_id: null });
      await page.reload();
      await page.waitForSelector('#gcode-settings [name]');
    });
    // parts without designs on a rotary machine: nothing of them burns
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 300 200" width="300mm" height="200mm">' +
      '<g class="part-group" data-part-id="plain" data-rotation="0" transform="translate(20 30)">' +
      '<path class="op-outer" d="M0 0 L50 0 L50 30 L0 30 Z"/></g></svg>';
    const r = await H.api(server, 'POST', '/api/nesting-sheets', { sheets: [svg], sheet_meta: [{ name: 'Plain', offcut_mode: 'individual' }] });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
    const machines = { machines: [{ id: 'r1', name: 'Rotary', machine_type: 'rotary' }], active_machine_id: 'r1' };
    assert.strictEqual((await H.api(server, 'POST', '/api/settings/machines', machines)).status, 200);
    const finished = async () => {
      await page.click('#gcode-generate');
      await page.waitForSelector('#gcode-status[data-state="failed"], #gcode-status[data-state="done"]', { timeout: 60000 });
      return page.textContent('#gcode-status');
    };
    await page.reload();
    await page.waitForSelector('#gcode-settings [name=rotary_object_diameter]');
    let text = await finished();
    assert.strictEqual(await page.getAttribute('#gcode-status', 'data-state'), 'failed');
    assert.doesNotMatch(text, /ready/);
    assert.match(text, /^1 sheet\(s\) with nothing to cut or engrave: see below\./);
    const warnings = await page.$$eval('#gcode-preview .sheet-warnings li', (lis) => lis.map((li) => li.textContent));
    assert.deepStrictEqual(warnings, ['Plain: Nothing to engrave: no move of this program burns. A rotary program burns only ' +
      'the designs and engrave lines of the parts, not their outlines.']);
    assert.ok(await page.isHidden('#gcode-next'));

    // tabs closer than their width on a laser: refused, nothing to run
    await H.api(server, 'POST', '/api/settings/machines', { machines: [], active_machine_id: null });
    await page.reload();
    await page.waitForSelector('#gcode-settings [name=laser_tabs_mode]');
    await page.selectOption('#gcode-settings [name=laser_tabs_mode]', 'auto');
    await page.fill('#gcode-settings [name=laser_tabs_auto_spacing]', '5');
    await page.fill('#gcode-settings [name=laser_tab_width]', '8');
    text = await finished();
    assert.strictEqual(text.startsWith('1 sheet(s) failed.'), true, text);
    assert.match(await page.textContent('#gcode-preview .sheet-error'), /^Plain: Tab spacing \(5\.0 mm\) must be larger than the tab width \(8\.0 mm\)/);
    await page.selectOption('#gcode-settings [name=laser_tabs_mode]', 'off');
    await page.dispatchEvent('#gcode-settings [name=laser_tabs_mode]', 'change');
  });

  await t.test('a project opened or started during a generation says on the next page that it stopped it', async (st) => {
    const saved = path.join(files.dir, 'saved.tvl');
    assert.strictEqual((await H.api(server, 'POST', '/api/project/save', { path: saved, name: 'Saved' })).status, 200);
    const savedResult = (await H.api(server, 'GET', '/api/gcode-result')).body;
    assert.ok(savedResult.sheets.length, 'the saved project has a program of its own');
    const stopped = 'The G-code generation under way was stopped.';
    // a generation still under way: its progress is held back from the page until the project changed
    let release = () => {}, asked = () => {};
    await page.route('**/api/gcode-job/*/status', async (route) => {
      asked();
      await new Promise((r) => { release = r; });
      await route.continue().catch(() => {});
    });
    st.after(() => { release(); return page.unroute('**/api/gcode-job/*/status'); });
    for (const [action, generating, message, result] of [
      ['open', true, 'Opened ' + saved + '. ' + stopped, savedResult],
      ['new', true, 'New project started. ' + stopped, { sheets: [] }],
      ['new', false, 'New project started.', { sheets: [] }]]) {
      if (action === 'new') await H.api(server, 'POST', '/api/project/load', { path: saved });
      await page.goto(server.url('/generate'));
      await page.waitForSelector('#gcode-settings [name]');
      if (generating) {
        const polled = new Promise((r) => { asked = r; });
        await page.click('#gcode-generate');
        await polled;
      }
      const go = action === 'new' ? '#project-new' : '#project-open-path-go';
      if (action === 'open') {
        await page.click('#project-open');
        await page.fill('#project-open-path', saved);
      }
      await page.evaluate(() => localStorage.removeItem('tavolin_project_dirty'));   // no question before the change
      await Promise.all([page.waitForURL(server.url('/')), page.click(go)]);
      release();
      await page.waitForSelector('#project-status[data-state="done"]');
      assert.strictEqual(await page.textContent('#project-status'), message, action);
      // the message is shown once
      await page.reload();
      await page.waitForFunction(() => document.getElementById('project-name').textContent !== '');
      assert.strictEqual(await page.textContent('#project-status'), '');
      assert.deepStrictEqual((await H.api(server, 'GET', '/api/gcode-result')).body, result, action);
    }

    // a setting typed just before another project replaced this one stays out of the new one
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    await page.fill('#gcode-settings [name=cut_speed]', '555');
    await page.evaluate(() => localStorage.removeItem('tavolin_project_dirty'));
    await Promise.all([page.waitForURL(server.url('/')), page.click('#project-new')]);
    await page.goto(server.url('/generate'));
    await page.waitForSelector('#gcode-settings [name]');
    assert.strictEqual(await page.inputValue('#gcode-settings [name=cut_speed]'), '1000');
    assert.deepStrictEqual((await H.api(server, 'GET', '/api/project/session-state')).body, {});
  });

  assert.deepStrictEqual(b.problems, []);
});
