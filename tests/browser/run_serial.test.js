// The run page with a serial machine, in headless chromium against the built server and
// fake-grbl: a page opened while a job runs shows that job and follows it, a program of tens
// of thousands of lines sent from the page reaches the controller exactly, and a link lost
// mid-job or while idle shows as not connected. The checks
// before a run read the program's reach in a worker, checked here against the plain rule.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const H = require('./harness.js');
const W = require('../../static/pages/run_program_worker.js');

const chromiumPath = H.findChromium();

async function json(server, method, p, body) {
  return (await H.api(server, method, p, body)).body;
}

// The reach, line by line with regular expressions: G words also written without blanks.
function plainBounds(gcode) {
  let x = 0, y = 0, abs = true, b = null;
  for (const line of gcode.split('\n')) {
    const code = line.replace(/\(.*?\)|;.*$/g, '').toUpperCase();
    if (/(^|[^A-Z])G91(?![0-9.])/.test(code)) abs = false;
    if (/(^|[^A-Z])G90(?![0-9.])/.test(code)) abs = true;
    if (!/(^|[^A-Z])G0?[0123](?![0-9.])/.test(code) && !/^\s*[XY]/.test(code)) continue;
    const mx = code.match(/X\s*(-?\d*\.?\d+)/), my = code.match(/Y\s*(-?\d*\.?\d+)/);
    if (!mx && !my) continue;
    if (mx) x = abs ? Number(mx[1]) : x + Number(mx[1]);
    if (my) y = abs ? Number(my[1]) : y + Number(my[1]);
    if (!b) b = { minX: x, minY: y, maxX: x, maxY: y };
    b.minX = Math.min(b.minX, x); b.minY = Math.min(b.minY, y);
    b.maxX = Math.max(b.maxX, x); b.maxY = Math.max(b.maxY, y);
  }
  return b;
}

test('the reach of a program, read in place, is the reach of the plain rule', () => {
  let seed = 12345;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const words = ['G0', 'G1', 'G01', 'G2', 'G4', 'G90', 'G91', 'G900', 'g1', 'x', 'X', 'Y', 'y', ' ', '\t', '-', '.', '5',
                 '12', '3.25', '123456789012345678', '0.000000000000000000000001', '(', ')', ';', 'S100', 'F', 'M3',
                 '\r', '\u00a0', '\ufb01', 'AX', 'X-', 'X.', 'X1.', 'G1X', 'Y-.5'];
  for (let k = 0; k < 4000; k++) {
    const lines = [];
    for (let l = 1 + rnd(12); l > 0; l--) {
      let s = '';
      for (let a = rnd(8); a > 0; a--) s += words[rnd(words.length)];
      lines.push(s);
    }
    const g = lines.join('\n');
    assert.deepStrictEqual(W.bounds(g), plainBounds(g), JSON.stringify(g));
  }
  // the generator's compact lines count: a raster's rows start at X0
  assert.deepStrictEqual(W.bounds('G90\nG0X0Y5\nG1F3000X0.1S1000\nX2S0\nG91G0X10\nG90G1X3Y1.5'),
                         { minX: 0, minY: 1.5, maxX: 12, maxY: 5 });
});

test('run page with a serial machine in chromium', { skip: chromiumPath ? false : 'chromium not found', timeout: 240000 }, async (t) => {
  const server = await H.startServer();
  const b = await H.launchBrowser(chromiumPath);
  t.after(async () => { await b.close(); await server.stop(); });
  const page = await b.newPage();
  const why = async (e) => {
    throw new Error(e.message + '\nstatus: ' + await page.textContent('#job-status') + '\nlog: ' + await page.textContent('#machine-log') +
                    '\nproblems: ' + b.problems.join('; ') + '\nserial state: ' + JSON.stringify(await json(server, 'GET', '/api/serial/state')));
  };
  async function connect(device) {
    await page.goto(server.url('/execute'));
    await page.check('#transport-serial');
    await page.fill('#machine-port', device);
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 });
  }
  async function run() {
    await page.waitForSelector('#job-run:not([disabled])');
    await page.click('#job-run');
    await page.waitForSelector('#run-confirm-panel:not([hidden])', { timeout: 30000 });
    await page.click('#run-confirm');
  }
  // which of Pause, Resume and Stop are enabled, e.g. 'pause stop'
  const controls = () => page.$$eval('#job-pause, #job-resume, #job-stop', (bs) => bs.filter((x) => !x.disabled).map((x) => x.id.slice(4)).join(' '));
  const lineShown = async () => Number((/\(line (\d+) of \d+\)$/.exec(await page.textContent('#job-status')) || [])[1]);

  await t.test('a port and baud rate typed while the page still loads are kept and connect', async (st) => {
    const grbl = await H.startFakeGrbl();
    st.after(async () => { await page.unroute('**/api/settings/machines'); await json(server, 'POST', '/api/serial/disconnect', {}); await grbl.stop(); });
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Small', gcode: 'G21\nG90\nG1 X1 F100\n' }] });
    // the saved connection arrives only after the operator has typed
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/settings/machines', async (route) => { await held; await route.continue(); });
    await page.goto(server.url('/execute'));
    await page.fill('#machine-port', grbl.device);
    await page.selectOption('#machine-baud', '57600');
    release();
    await page.waitForSelector('#job-run:not([disabled])');
    assert.strictEqual(await page.inputValue('#machine-port'), grbl.device);
    assert.strictEqual(await page.inputValue('#machine-baud'), '57600');
    assert.strictEqual(await controls(), '', 'no job: nothing to pause, resume or stop');
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status:not([data-state="running"])', { timeout: 20000 });
    assert.strictEqual(await page.textContent('#machine-status'), 'Connected to ' + grbl.device + ' @ 57600');
  });

  await t.test('a page opened during a serial job shows it running, with its progress and buttons, and follows it', async (st) => {
    const slow = await H.startFakeGrbl(['--delay-ms', '20']);
    st.after(async () => { await json(server, 'POST', '/api/serial/disconnect', {}); await slow.stop(); });
    const lines = ['G21', 'G90'];
    for (let i = 0; i < 3000; i++) lines.push('G1 X' + (i % 100) + ' Y' + (i % 70) + ' F1200 S500');
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Long sheet', gcode: lines.join('\n') + '\n' }] });
    await connect(slow.device);
    assert.strictEqual(await controls(), '');
    await run();
    await page.waitForFunction(() => document.getElementById('job-progress').value > 0, null, { timeout: 30000 }).catch(why);
    assert.ok(await page.isDisabled('#job-run'));
    assert.strictEqual(await controls(), 'pause stop');
    await page.reload();
    await page.waitForFunction(() => /^Running Long sheet/.test(document.getElementById('job-status').textContent), null, { timeout: 20000 })
      .catch(why);
    assert.strictEqual(await page.getAttribute('#job-status', 'data-state'), 'running');
    assert.ok(await page.$eval('#job-progress', (p) => p.value) > 0);
    assert.match(await page.textContent('#job-status'), /\(line \d+ of 3002\)$/);
    assert.ok(await page.isDisabled('#job-run'));
    assert.strictEqual(await controls(), 'pause stop');
    // the markers after the reload move the bar and the line number on
    const shown = await page.$eval('#job-progress', (p) => p.value), line = await lineShown();
    await page.waitForFunction((v) => document.getElementById('job-progress').value > v, shown, { timeout: 20000 }).catch(why);
    await page.waitForFunction((n) => { const m = /\(line (\d+) of 3002\)$/.exec(document.getElementById('job-status').textContent); return m && Number(m[1]) > n; },
                               line, { timeout: 20000 }).catch(why);

    // paused: only Resume and Stop, also on a page opened again; resumed: Pause and Stop
    await page.click('#job-pause');
    await page.waitForFunction(() => /^Paused Long sheet \(line \d+ of 3002\)$/.test(document.getElementById('job-status').textContent), null, { timeout: 10000 })
      .catch(why);
    assert.strictEqual(await controls(), 'resume stop');
    // the state word comes from the controller's next status report
    for (let i = 0; i < 100 && !(await json(server, 'GET', '/api/serial/state')).job_paused; i++) await new Promise((r) => setTimeout(r, 100));
    await page.reload();
    await page.waitForFunction(() => /^Paused Long sheet/.test(document.getElementById('job-status').textContent), null, { timeout: 20000 }).catch(why);
    assert.strictEqual(await controls(), 'resume stop');
    await page.click('#job-resume');
    await page.waitForFunction(() => /^Running Long sheet/.test(document.getElementById('job-status').textContent), null, { timeout: 10000 }).catch(why);
    assert.strictEqual(await controls(), 'pause stop');
    const resumedAt = await lineShown();
    await page.waitForFunction((n) => { const m = /\(line (\d+) of 3002\)$/.exec(document.getElementById('job-status').textContent); return m && Number(m[1]) > n; },
                               resumedAt, { timeout: 20000 }).catch(why);

    // paused and resumed elsewhere (the gamepad, the fleet page, another tab): the page follows the machine
    for (const [action, shown, buttons] of [['pause', '^Paused Long sheet', 'resume stop'], ['resume', '^Running Long sheet', 'pause stop']]) {
      const r = await H.api(server, 'POST', '/api/project/job-control', { action });
      assert.strictEqual(r.status, 200, JSON.stringify(r.body));
      await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('job-status').textContent), shown, { timeout: 10000 })
        .catch(why);
      assert.strictEqual(await controls(), buttons, action);
    }

    await page.click('#job-stop');
    await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(why);
    assert.ok(await page.isEnabled('#job-run'));
    assert.strictEqual(await controls(), '');

    // stopped, and a job started elsewhere at once (the API, the queue, a fleet page, another
    // tab): the page shows it running under its label with Pause and Stop
    const elsewhere = ['G21'];
    for (let i = 0; i < 500; i++) elsewhere.push('G1 X' + (i % 50) + ' F1200');
    let started = { status: 0 };
    for (let i = 0; i < 50 && started.status !== 200; i++) {
      started = await H.api(server, 'POST', '/api/serial/run-file', { lines: elsewhere, job_label: 'From the API' });
      if (started.status !== 200) await new Promise((r) => setTimeout(r, 100));  // the stopped job's end
    }
    assert.strictEqual(started.status, 200, JSON.stringify(started.body));
    await page.waitForFunction(() => /^Running From the API/.test(document.getElementById('job-status').textContent), null, { timeout: 10000 })
      .catch(why);
    assert.strictEqual(await controls(), 'pause stop');
    assert.ok(await page.isDisabled('#job-run'));
    await page.click('#job-stop');
    await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(why);
  });

  await t.test('a program of 40,000 lines sent from the page reaches the controller exactly', async (st) => {
    const grbl = await H.startFakeGrbl();
    let stopped = false;
    st.after(async () => { if (!stopped) { await json(server, 'POST', '/api/serial/disconnect', {}); await grbl.stop(); } });
    const lines = ['; TAVOLIN_SHEET_BOUNDARY 0 0 300 200', 'G21', 'G90', '(raster)', 'M4 S0'];
    for (let r = 0; r < 40; r++) {
      lines.push('G0X0Y' + (r / 10).toFixed(1));
      for (let i = 1; i <= 1000; i++) lines.push((i === 1 ? 'G1F3000' : '') + 'X' + (i / 10).toFixed(1) + 'S' + (i % 3 ? 1000 : 0) + (i % 97 ? '' : ' ; run\r'));
    }
    lines.push('M5', '');
    const program = lines.join('\n');
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Raster', gcode: program }] });
    await connect(grbl.device);
    await run();
    await page.waitForSelector('#job-status[data-state="done"]', { timeout: 120000 }).catch(why);
    assert.strictEqual(await page.$eval('#job-progress', (p) => p.value), 100);
    assert.strictEqual(await controls(), '');
    await json(server, 'POST', '/api/serial/disconnect', {});
    stopped = true;
    const received = (await grbl.stop()).join('\n') + '\n';
    const expected = lines.map(H.cleanLine).filter((l) => l !== '').join('\n') + '\n';
    assert.strictEqual(received.length, expected.length);
    assert.ok(received === expected, 'the controller received other bytes than the program\'s lines');
  });

  await t.test('a link lost during a job shows as not connected, with Connect offered and Run held back', async (st) => {
    let grbl = await H.startFakeGrbl(['--delay-ms', '20']);
    st.after(async () => { await json(server, 'POST', '/api/serial/disconnect', {}); if (grbl) await grbl.stop(); });
    const lines = ['G21', 'G90'];
    for (let i = 0; i < 3000; i++) lines.push('G1 X' + (i % 100) + ' Y' + (i % 70) + ' F1200 S500');
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Long sheet', gcode: lines.join('\n') + '\n' }] });
    await connect(grbl.device);
    await run();
    await page.waitForFunction(() => document.getElementById('job-progress').value > 0, null, { timeout: 30000 }).catch(why);
    assert.strictEqual(await page.textContent('#conn-text'), grbl.device + ' @ 115200');
    await grbl.stop();  // the controller's end of the wire goes away
    grbl = null;
    await page.waitForFunction(() => /^Not connected/.test(document.getElementById('machine-status').textContent), null, { timeout: 10000 })
      .catch(why);
    await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Not connected', null, { timeout: 5000 }).catch(why);
    assert.strictEqual(await page.getAttribute('#conn-text', 'class'), 'conn conn-off');
    assert.notStrictEqual(await page.getAttribute('#job-status', 'data-state'), 'running');
    assert.match(await page.textContent('#job-status'), /^Job cancelled: the serial port was lost|^Cancelled/);
    assert.ok(await page.isDisabled('#job-run'), 'Run waits for a connection');
    assert.ok(await page.isEnabled('#machine-connect'));
    assert.strictEqual(await controls(), '');
    // connected again, Run is offered again
    grbl = await H.startFakeGrbl();
    await page.fill('#machine-port', grbl.device);
    await page.click('#machine-connect');
    await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(why);
    await page.waitForSelector('#job-run:not([disabled])', { timeout: 5000 }).catch(why);
  });

  await t.test('an idle link lost, its controller gone or frozen, shows as not connected, with Connect offered and Run held back', async () => {
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Small', gcode: 'G21\nG90\nG1 X1 F100\n' }] });
    for (const [how, lose] of [['gone', (g) => g.stop()], ['frozen', (g) => g.signal('SIGSTOP')]]) {
      const grbl = await H.startFakeGrbl();
      try {
        await connect(grbl.device);
        await page.waitForSelector('#job-run:not([disabled])', { timeout: 10000 }).catch(why);
        assert.strictEqual(await page.textContent('#conn-text'), grbl.device + ' @ 115200');
        await lose(grbl);
        // a frozen controller is given a few unanswered probes first
        await page.waitForFunction(() => /^Not connected/.test(document.getElementById('machine-status').textContent), null, { timeout: 40000 })
          .catch(why);
        await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Not connected', null, { timeout: 10000 }).catch(why);
        assert.match(await page.textContent('#machine-state'), /^Not connected/, how);
        assert.ok(await page.isDisabled('#job-run'), how + ': Run waits for a connection');
        assert.ok(await page.isEnabled('#machine-connect'), how);
      } finally {
        await json(server, 'POST', '/api/serial/disconnect', {});
        await grbl.stop();
      }
    }
  });

  await t.test('a line lost on the wire: the job status says within seconds that the job waits for an answer that may be lost, with Stop offered', async (st) => {
    const grbl = await H.startFakeGrbl(['--lose-line', '12']);  // GRBL's default reports: no buffer field
    st.after(async () => { await json(server, 'POST', '/api/serial/disconnect', {}); await grbl.stop(); });
    const lines = ['G21', 'G90'];
    for (let i = 0; i < 41; i++) lines.push('G1 X' + i + ' Y' + (i % 7) + ' F1200');
    lines.push('M5');
    await json(server, 'POST', '/api/gcode-result', { sheets: [{ name: 'Lossy', gcode: lines.join('\n') + '\n' }] });
    await connect(grbl.device);
    await run();
    // said while the job waits on (how soon is the server's bench's business, not a test's)
    await page.waitForFunction(() => /^Waiting for the controller: it is idle but has not answered a line sent/.test(document.getElementById('job-status').textContent),
                               null, { timeout: 30000 }).catch(why);
    assert.match(await page.textContent('#job-status'), /may have been lost on the wire \(line \d+ "[^"]*"(, or one sent before it from line \d+ "[^"]*" on)?\)/);
    assert.strictEqual(await page.getAttribute('#job-status', 'data-state'), 'running');
    assert.strictEqual(await controls(), 'pause stop');
    await page.click('#job-stop');
    await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(why);
  });

  assert.deepStrictEqual(b.problems, []);
});
