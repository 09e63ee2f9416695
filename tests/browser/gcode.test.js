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
  fs.writeFileSync(path.join(dir, 'gamma.svg'), rect(36, 24));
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

const rasterLines = (program, id) => program.split('\n').filter((l) => l.startsWith('; Raster: ' + id + '  '));

test('generate page with part designs', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  const files = fixtures();
  t.after(async () => { await b.close(); await server.stop(); fs.rmSync(files.dir, { recursive: true, force: true }); });
  const page = await b.newPage();

  // Two copies of each part, nested once; every later case generates this one layout.
  await page.goto(server.url('/'));
  await page.setInputFiles('#file-input', [files.file('alpha.svg'), files.file('gamma.svg')]);
  await page.waitForFunction(() => document.querySelectorAll('#part-files tr[data-part-id]').length === 2);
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

  assert.deepStrictEqual(b.problems, []);
});
