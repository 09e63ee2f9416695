// The run page's network machines, fleet, job queue and auto-engrave panels in headless chromium
// against the built server and its fakes. grblHAL and FluidNC speak telnet on port 23 (FluidNC
// HTTP on 80), so the server, the fakes and chromium all run inside one private network
// namespace: the file runs itself again under `unshare -rn`.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness.js');

const chromiumPath = H.findChromium();

const PROGRAM = ['G21', 'G90', 'G0 X0 Y0', 'M4 S0', 'G1 X10 Y0 F1200 S500', 'G1 X10 Y10', 'G1 X0 Y10', 'G1 X0 Y0', 'M5', ''].join('\n');
const HOSTILE = '<img src=x onerror=alert(1)>';

H.inNetworkNamespace(__filename, 'run page in a private network namespace', chromiumPath, inner);

function inner() {
  test('run page panels in chromium', { timeout: 270000 }, async (t) => {
    // loopback up; a documentation subnet on it with a default route, so that the port-23
    // scan has a subnet of this computer's own to search (it leaves 127.x alone)
    H.execFileSync('ip', ['link', 'set', 'lo', 'up']);
    H.execFileSync('ip', ['addr', 'add', '192.0.2.1/24', 'dev', 'lo']);
    H.execFileSync('ip', ['route', 'add', 'default', 'dev', 'lo']);
    const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-run-'));
    const config = 'name: "' + HOSTILE + '"\naxes:\n  x:\n    steps_per_mm: 80\n';
    fs.writeFileSync(path.join(fixtures, 'config.yaml'), config);
    fs.writeFileSync(path.join(fixtures, 'esp400.json'), JSON.stringify({ EEPROM: [
      { F: 'network', P: 'Hostname', H: HOSTILE, T: 'S', V: 'fluidnc' },
      { F: 'network', P: 'Sta/SSID', H: 'WiFi network', T: 'S', V: 'shop' }] }));

    const server = await H.startServer();
    const grblhal = await H.startFakeGrblHal(['--host', '192.0.2.2', '--port', '23', '--run-ms', '600']);
    // a card run long enough that the page shows its progress on the way
    const fluidnc = await H.startFakeFluidNC(['--host', '127.0.0.3', '--http-port', '80', '--telnet-port', '23', '--run-ms', '5000',
      '--answer', '/files/sd/config.yaml=' + path.join(fixtures, 'config.yaml'),
      '--command-file', path.join(fixtures, 'esp400.json'),
      '--sd-line', '[DIR:jobs]', '--sd-line', '[FILE:' + HOSTILE + '.nc|SIZE:42]']);
    const b = await H.launchBrowser(chromiumPath);
    t.after(async () => {
      await b.close();
      await server.stop();
      await fluidnc.stop();
      await grblhal.stop();
      fs.rmSync(fixtures, { recursive: true, force: true });
    });
    const page = await b.newPage();
    const api = (m, p, body) => H.api(server, m, p, body);
    const failWith = async (e) => {
      throw new Error(e.message + '\njob: ' + await page.textContent('#job-status') + '\nsd: ' + await page.textContent('#net-sd-status') +
                      '\nmachine: ' + await page.textContent('#machine-status') + '\nlog: ' + await page.textContent('#machine-log') +
                      '\nproblems: ' + b.problems.join('; '));
    };
    await api('POST', '/api/gcode-result', { sheets: [{ name: HOSTILE, gcode: PROGRAM }] });

    await t.test('grblHAL found, connected by address, a job uploaded and run to done, the card listed and cleaned', async () => {
      await page.goto(server.url('/execute'));
      // the programs arrive by a request of the page's own after it has loaded
      await page.waitForSelector('#job-sheet option', { state: 'attached' });
      assert.strictEqual(await page.$eval('#job-sheet option', (o) => o.textContent), HOSTILE + ' (10 lines)');
      await page.check('#transport-network');
      assert.ok(await page.isVisible('#net-machine-panel'));
      await page.click('#net-discover');
      await page.waitForSelector('#net-discover-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
      await page.click('#net-discover-list li[data-ip="192.0.2.2"] button');
      assert.strictEqual(await page.inputValue('#net-ip'), '192.0.2.2');
      assert.strictEqual(await page.inputValue('#net-protocol'), 'grblhal');
      await page.selectOption('#net-mode', 'upload');
      assert.match(await page.textContent('#machine-state'), /^Not connected/);
      await page.click('#machine-connect');
      await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
      // the page's machine line names the connected controller now
      await page.waitForFunction(() => document.getElementById('machine-state').textContent === 'GRBLHAL @ 192.0.2.2', null, { timeout: 10000 })
        .catch(async (e) => failWith(new Error(e.message + ' line: ' + await page.textContent('#machine-state'))));
      await page.waitForFunction(() => /^grblHAL: Idle/.test(document.getElementById('net-state').textContent), null, { timeout: 10000 })
        .catch(async (e) => failWith(new Error(e.message + ' state: ' + await page.textContent('#net-state'))));

      await page.click('#job-run');
      await page.click('#run-confirm');
      await page.waitForSelector('#job-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
      assert.strictEqual(await page.$eval('#job-progress', (p) => p.value), 100);

      const file = 'img_src_x_onerror_alert_1_.nc';
      await page.click('#net-sd-refresh');
      await page.waitForSelector('#net-sd-status[data-state="done"]');
      const rows = await page.$$eval('#net-sd-files tbody tr', (trs) => trs.map((tr) => tr.querySelector('td.name').textContent));
      assert.ok(rows.some((n) => n.endsWith(file)), JSON.stringify(rows));
      // no web server on this controller: the download ends in a visible error
      await page.click('#net-sd-files tbody tr .sd-download');
      await page.waitForSelector('#net-sd-status[data-state="failed"]', { timeout: 20000 });
      assert.match(await page.textContent('#net-sd-status'), /Download failed/);
      // a delete asks once; cancelling keeps the file
      await page.click('#net-sd-files tbody tr .sd-delete');
      await page.click('#run-ask-no');
      assert.strictEqual(await page.$$eval('#net-sd-files tbody tr', (trs) => trs.length), rows.length);
      await page.click('#net-sd-files tbody tr .sd-delete');
      await page.click('#run-ask-yes');
      await page.waitForFunction(() => /^Deleted/.test(document.getElementById('net-sd-status').textContent), null, { timeout: 10000 }).catch(failWith);
      assert.strictEqual(await page.$$eval('#net-sd-files tbody tr', (trs) => trs.length), rows.length - 1);

      await page.click('#machine-disconnect');
      await page.waitForSelector('#machine-status[data-state="idle"]');
      await page.waitForFunction(() => /^Not connected/.test(document.getElementById('machine-state').textContent), null, { timeout: 10000 });
      const received = await grblhal.stop();
      const expected = PROGRAM.split('\n').map(H.cleanLine).filter((l) => l !== '');
      const start = received.indexOf('$SD/W=' + file) + 1;
      assert.ok(start > 0, 'the program was written to the card: ' + JSON.stringify(received));
      assert.deepStrictEqual(received.slice(start, start + expected.length), expected);
      assert.ok(received.includes('$SD/R=' + file) || received.some((l) => l.startsWith('$SD/R=') || l.startsWith('$F=')), 'the run was started');
      assert.ok(received.some((l) => l.startsWith('$SD/D=')), 'the file was deleted');
    });

    await t.test('an Ortur controller takes the program over FTP and runs it to done', async () => {
      const ortur = await H.startFakeGrblHal(['--ortur', '--host', '192.0.2.5', '--port', '23', '--ftp-port', '21', '--run-ms', '400']);
      try {
        await page.fill('#net-ip', '192.0.2.5');
        await page.selectOption('#net-protocol', 'grblhal');
        await page.selectOption('#net-mode', 'upload');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        assert.match(await page.textContent('#machine-status'), /\(Ortur\)$/);
        await page.click('#job-run');
        await page.click('#run-confirm');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
        await page.click('#machine-disconnect');
        await page.waitForSelector('#machine-status[data-state="idle"]');
      } finally {
        const received = await ortur.stop();
        assert.ok(received.some((l) => /^\$F(R|M|=)/.test(l)), 'an Ortur run command: ' + JSON.stringify(received));
        assert.ok(!received.some((l) => l.startsWith('$SD/W=')), 'nothing written over the console');
      }
    });

    await t.test('a page opened while a network job runs follows it to its end', async () => {
      // slow enough that the job still runs once the reloaded page has asked for the state
      const slow = await H.startFakeGrblHal(['--host', '192.0.2.6', '--port', '23', '--delay-ms', '800']);
      try {
        await page.fill('#net-ip', '192.0.2.6');
        await page.selectOption('#net-protocol', 'grblhal');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        const started = await api('POST', '/api/network/stream-run', { gcode: PROGRAM, job_label: 'from elsewhere' });
        assert.strictEqual(started.status, 200, JSON.stringify(started.body));
        await page.reload();
        await page.waitForSelector('#job-status[data-state="running"]', { timeout: 10000 }).catch(failWith);
        const controls = () => page.$$eval('#job-pause, #job-resume, #job-stop', (bs) => bs.filter((x) => !x.disabled).map((x) => x.id).join(' '));
        assert.strictEqual(await controls(), 'job-pause job-stop');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
        assert.strictEqual(await controls(), '');
        await page.click('#machine-disconnect');
        await page.waitForSelector('#machine-status[data-state="idle"]');
      } finally {
        await slow.stop();
      }
    });

    await t.test('a streamed job is done when the machine is; the page follows a job started elsewhere after its own was stopped', async () => {
      // moves answered when planned (five of them fit the planner at once), each 1.2 s long, so
      // the machine works on for seconds after its last answer even on a loaded machine; a
      // reset takes 1.5 s, as a board that is slow to greet
      const planner = await H.startFakeGrblHal(['--host', '192.0.2.8', '--port', '23', '--planner', '15', '--move-ms', '1200', '--reset-ms', '1500']);
      const controls = () => page.$$eval('#job-pause, #job-resume, #job-stop', (bs) => bs.filter((x) => !x.disabled).map((x) => x.id).join(' '));
      const shows = (re, ms) => page.waitForFunction((s) => new RegExp(s).test(document.getElementById('job-status').textContent), re, { timeout: ms || 10000 })
        .catch(failWith);
      try {
        await page.goto(server.url('/execute'));
        await page.waitForSelector('#job-sheet option', { state: 'attached' });
        await page.check('#transport-network');
        await page.fill('#net-ip', '192.0.2.8');
        await page.selectOption('#net-protocol', 'grblhal');
        await page.selectOption('#net-mode', 'stream');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);

        // every line is answered at once; the machine works on for 6 s: running, not done
        await page.click('#job-run');
        const t0 = Date.now();
        await page.click('#run-confirm');
        await page.waitForFunction(() => document.getElementById('job-progress').value === 100, null, { timeout: 10000 }).catch(failWith);
        await new Promise((r) => setTimeout(r, 1000));
        assert.strictEqual(await page.getAttribute('#job-status', 'data-state'), 'running', await page.textContent('#job-status'));
        assert.strictEqual(await controls(), 'job-pause job-stop');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        assert.ok(Date.now() - t0 >= 5900, 'done after ' + (Date.now() - t0) + ' ms, before the moves were run');

        // stopped, then run again at once: the job waits for the controller to start, and says so
        await page.click('#job-run');
        await page.click('#run-confirm');
        await shows('^Running');
        await page.click('#job-stop');
        await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(failWith);
        assert.match(await page.textContent('#job-status'), /^Job cancelled: a soft reset \(Stop\) ended it/);
        await page.click('#job-run');
        await page.click('#run-confirm');
        await shows('^Waiting for the controller to start');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 20000 }).catch(failWith);

        // stopped, then a job from elsewhere: the page shows it running under its label
        await page.click('#job-run');
        await page.click('#run-confirm');
        await shows('^Running');
        await page.click('#job-stop');
        await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(failWith);
        const started = await api('POST', '/api/network/stream-run', { gcode: PROGRAM, job_label: 'from the API' });
        assert.strictEqual(started.status, 200, JSON.stringify(started.body));
        await shows('^(Running|Waiting for the controller to start).*from the API', 10000);
        assert.strictEqual(await controls(), 'job-pause job-stop');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        assert.strictEqual(await controls(), '');
        await page.click('#machine-disconnect');
        await page.waitForSelector('#machine-status[data-state="idle"]');
      } finally {
        await planner.stop();
      }
    });

    await t.test('a network job paused and resumed elsewhere is shown so, also on a page opened while it is held', async () => {
      const long = await H.startFakeGrblHal(['--host', '192.0.2.7', '--port', '23', '--run-ms', '120000']);
      try {
        await page.fill('#net-ip', '192.0.2.7');
        await page.selectOption('#net-protocol', 'grblhal');
        await page.selectOption('#net-mode', 'upload');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        await page.click('#job-run');
        await page.click('#run-confirm');
        const controls = () => page.$$eval('#job-pause, #job-resume, #job-stop', (bs) => bs.filter((x) => !x.disabled).map((x) => x.id).join(' '));
        const shows = (re) => page.waitForFunction((s) => new RegExp(s).test(document.getElementById('job-status').textContent), re, { timeout: 10000 })
          .catch(failWith);
        await shows('^Running');
        for (const [action, shown, buttons, reload] of [['pause', '^Paused', 'job-resume job-stop', true],
                                                         ['resume', '^Running', 'job-pause job-stop', false]]) {
          const r = await api('POST', '/api/project/job-control', { action });
          assert.strictEqual(r.status, 200, JSON.stringify(r.body));
          await shows(shown);
          assert.strictEqual(await controls(), buttons, action);
          if (!reload) continue;
          // held from the first state the page takes
          await page.reload();
          await page.waitForSelector('#job-status[data-state="running"]', { timeout: 10000 }).catch(failWith);
          assert.match(await page.textContent('#job-status'), new RegExp(shown));
          assert.strictEqual(await controls(), buttons, action + ', page opened again');
        }
        await page.click('#job-stop');
        await page.waitForSelector('#job-status[data-state="cancelled"]', { timeout: 20000 }).catch(failWith);
        await page.click('#machine-disconnect');
        await page.waitForSelector('#machine-status[data-state="idle"]');
      } finally {
        await long.stop();
      }
    });

    await t.test('FluidNC: the card, the configuration file and the flash settings', async () => {
      await page.fill('#net-ip', '127.0.0.3');
      await page.selectOption('#net-protocol', 'fluidnc');
      await page.click('#machine-connect');
      await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
      await page.waitForSelector('#fluidnc-panel:not([hidden])');
      await page.waitForSelector('#net-sd-files tbody tr[data-file]');
      assert.deepStrictEqual(await page.$$eval('#net-sd-files tbody td.name', (tds) => tds.map((td) => td.textContent)), ['jobs/', HOSTILE + '.nc']);
      assert.strictEqual(await page.getAttribute('#net-sd-files tr[data-file]', 'data-file'), '/' + HOSTILE + '.nc');
      // a folder opens in place; Up goes back
      await page.click('#net-sd-files tr[data-dir="/jobs"] .sd-open');
      await page.waitForFunction(() => document.getElementById('net-sd-path').textContent === '/jobs');
      await page.waitForSelector('#net-sd-status[data-state="done"]');
      assert.strictEqual(await page.getAttribute('#net-sd-files tr[data-file]', 'data-file'), '/jobs/' + HOSTILE + '.nc');
      await page.click('#net-sd-up');
      await page.waitForFunction(() => document.getElementById('net-sd-path').textContent === '/');

      await page.click('#fluidnc-config-load');
      await page.waitForSelector('#fluidnc-config-status[data-state="done"]', { timeout: 10000 }).catch(failWith);
      assert.strictEqual(await page.inputValue('#fluidnc-config'), config);
      await page.fill('#fluidnc-config', config.replace('80', '100'));
      await page.click('#fluidnc-config-save');
      assert.ok(await page.isVisible('#run-ask'));
      await page.click('#run-ask-yes');
      await page.waitForSelector('#fluidnc-config-status[data-state="done"]', { timeout: 10000 });
      assert.strictEqual(await page.textContent('#fluidnc-config-status'), 'Wrote config.yaml');

      await page.click('#fluidnc-flash-load');
      await page.waitForSelector('#fluidnc-flash-status[data-state="done"]', { timeout: 10000 });
      assert.deepStrictEqual(await page.$$eval('#fluidnc-flash tbody td.name', (tds) => tds.map((td) => td.textContent)), [HOSTILE, 'WiFi network']);
      await page.fill('#fluidnc-flash tr[data-param="Sta/SSID"] input', 'office');
      await page.click('#fluidnc-flash tr[data-param="Sta/SSID"] .flash-write');
      assert.match(await page.textContent('#run-ask-text'), /WiFi network = office/);
      await page.click('#run-ask-yes');
      await page.waitForFunction(() => document.getElementById('fluidnc-flash-status').textContent === 'Wrote WiFi network', null, { timeout: 10000 });
      // upload and run: the card run has no line markers; the bar follows the controller's
      // own figure on the way, and the end fills it
      await page.selectOption('#net-mode', 'upload');
      await page.click('#job-run');
      await page.click('#run-confirm');
      await page.waitForFunction(() => { const v = document.getElementById('job-progress').value; return v > 0 && v < 100; }, null, { timeout: 15000 })
        .catch(failWith);
      await page.waitForSelector('#job-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
      assert.strictEqual(await page.$eval('#job-progress', (p) => p.value), 100);
      // the page opened again finds the live connection and its driver
      await page.reload();
      await page.waitForSelector('#fluidnc-panel:not([hidden])', { timeout: 10000 });
      assert.ok(await page.isChecked('#transport-network'));
      await page.click('#machine-disconnect');
      await page.waitForSelector('#machine-status[data-state="idle"]');
      assert.strictEqual(await page.$('#net-sd-files img, #fluidnc-flash img, #job-sheet img'), null);
    });

    await t.test('two fleet machines listed with their state and the active one switched', async (st) => {
      const router = await H.startFakeGrblHal(['--host', '192.0.2.4', '--port', '23', '--run-ms', '400']);
      st.after(() => router.stop());
      const saved = await api('POST', '/api/settings/machines', { active_machine_id: 'm1', machines: [
        { id: 'm1', name: HOSTILE + ' laser', connection: { type: 'serial', port: '/dev/ttyNONE', baud: 115200 } },
        { id: 'm2', name: 'Router', auto_connect: true, connection: { type: 'network', ip: '192.0.2.4', protocol: 'grblhal' } }] });
      assert.strictEqual(saved.status, 200, JSON.stringify(saved.body));
      await api('POST', '/api/settings/general', { fleet_mode_enabled: true, job_queue_enabled: true, startup_auto_connect: true });
      await page.goto(server.url('/execute'));
      await page.waitForSelector('#fleet-panel:not([hidden]) #fleet-machines tr[data-machine-id="m2"]');
      assert.deepStrictEqual(await page.$$eval('#fleet-machines tbody td.name', (tds) => tds.map((td) => td.textContent)), [HOSTILE + ' laser', 'Router']);
      // the fleet's monitor connects the network machine by itself
      await page.waitForFunction(() => document.querySelector('#fleet-machines tr[data-machine-id="m2"] td.state').textContent === 'Idle', null, { timeout: 20000 })
        .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify((await api('GET', '/api/fleet/status')).body)); });
      assert.strictEqual(await page.textContent('#fleet-machines tr[data-machine-id="m1"] td.state'), 'Disconnected');
      await page.click('#fleet-machines tr[data-machine-id="m2"] .fleet-activate');
      await page.waitForSelector('#fleet-status[data-state="done"]');
      assert.strictEqual(await page.textContent('#fleet-status'), 'Active machine: Router');
      await page.waitForSelector('#fleet-machines tr.active[data-machine-id="m2"]');
      assert.ok(await page.isChecked('#transport-network'));
      assert.strictEqual(await page.inputValue('#net-ip'), '192.0.2.4');
      assert.strictEqual((await api('GET', '/api/fleet/status')).body.active_machine_id, 'm2');

      await st.test('a queued job assigned, given an override, started and run on its machine', async () => {
        await page.waitForSelector('#queue-panel:not([hidden])');
        await page.fill('#queue-name', 'Cut <b>3</b>');
        await page.click('#queue-add');
        await page.waitForSelector('#queue-status[data-state="done"]');
        const row = '#queue-jobs tbody tr[data-job-id]';
        await page.waitForSelector(row);
        assert.strictEqual(await page.textContent(row + ' td.name'), 'Cut <b>3</b>');
        assert.strictEqual(await page.textContent(row + ' td.job-state'), 'queued');
        await page.selectOption(row + ' select.queue-machine', 'm2');
        await page.click(row + ' .queue-assign');
        await page.waitForFunction((sel) => document.querySelector(sel + ' td.job-state').textContent === 'assigned', row, { timeout: 10000 })
          .catch(async (e) => { throw new Error(e.message + ' queue: ' + await page.textContent('#queue-status') + ' / ' + await page.textContent('#queue-jobs')); });
        assert.strictEqual(await page.textContent(row + ' td.machine'), 'Router');

        await page.fill('#queue-overrides tr[data-machine-id="m2"] input.ov-pct', '50');
        await page.click('#queue-overrides tr[data-machine-id="m2"] .ov-save');
        await page.waitForSelector('#queue-overrides-status[data-state="done"]');

        await page.click(row + ' .queue-start');
        await Promise.all([page.waitForNavigation(), page.click('#run-ask-yes')]);
        // nothing runs yet: the job waits for its machine's run
        await page.waitForSelector(row + ' td.job-state[data-status="assigned"]');
        await page.waitForFunction(() => document.querySelector('#job-sheet option') &&
          /^Cut <b>3<\/b> \(\d+ lines\)$/.test(document.querySelector('#job-sheet option').textContent), null, { timeout: 10000 })
          .catch(async (e) => { throw new Error(e.message + ' programs: ' + await page.textContent('#job-sheet')); });
        const result = (await api('GET', '/api/gcode-result')).body.sheets;
        assert.strictEqual(result.length, 1);
        assert.match(result[0].gcode, /G1 X10 Y0 F1200 S250\b/);

        // fleet mode connects the active machine: its monitor's link
        await page.selectOption('#net-mode', 'stream');
        await page.click('#machine-connect');
        await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
        await page.click('#job-run');
        await page.click('#run-confirm');
        await page.waitForSelector('#job-status[data-state="done"]', { timeout: 30000 }).catch(failWith);
        // the table follows the job's own end without a reload, within about two seconds
        await page.waitForSelector(row + ' td.job-state[data-status="done"]', { timeout: 2500 })
          .catch(async (e) => { throw new Error(e.message + ' queue: ' + await page.textContent('#queue-jobs') + ' / ' +
                                                JSON.stringify((await api('GET', '/api/queue/jobs')).body)); });
        await page.click('#machine-disconnect');
        const received = await router.stop();
        assert.ok(received.includes('G1 X10 Y0 F1200 S250'), JSON.stringify(received));
      });
    });

    await t.test('jobs on two fleet machines: each machine shown with its own job label and line count', async (st) => {
      const a = await H.startFakeGrblHal(['--host', '192.0.2.5', '--port', '23', '--planner', '4', '--move-ms', '40']);
      const b2 = await H.startFakeGrblHal(['--host', '192.0.2.6', '--port', '23', '--planner', '4', '--move-ms', '40']);
      st.after(async () => { await a.stop(); await b2.stop(); });
      const lines = (n) => Array.from({ length: n }, (_, i) => 'G1 X' + (i % 50) + ' F3000').join('\n');
      await api('POST', '/api/settings/machines', { active_machine_id: 'ma', machines: [
        { id: 'ma', name: 'Alpha', connection: { type: 'network', ip: '192.0.2.5', protocol: 'grblhal' } },
        { id: 'mb', name: 'Beta', connection: { type: 'network', ip: '192.0.2.6', protocol: 'grblhal' } }] });
      await api('POST', '/api/settings/general', { fleet_mode_enabled: true, job_queue_enabled: false, startup_auto_connect: false });
      // Beta runs a job of 600 lines, started from outside the page
      assert.strictEqual((await api('POST', '/api/fleet/active-machine', { machine_id: 'mb' })).status, 200);
      assert.strictEqual((await api('POST', '/api/network/connect', { ip: '192.0.2.6', protocol: 'grblhal' })).status, 200);
      const other = await api('POST', '/api/network/stream-run', { gcode: lines(600), job_label: 'Other' });
      assert.strictEqual(other.status, 200, JSON.stringify(other.body));
      // the page runs Alpha's sheet of 400 lines
      assert.strictEqual((await api('POST', '/api/fleet/active-machine', { machine_id: 'ma' })).status, 200);
      await api('POST', '/api/gcode-result', { sheets: [{ name: 'Sheet A', gcode: lines(400) }] });
      await page.goto(server.url('/execute'));
      await page.waitForSelector('#fleet-machines tr.active[data-machine-id="ma"]');
      await page.waitForSelector('#job-sheet option', { state: 'attached' });
      await page.selectOption('#net-mode', 'stream');
      await page.click('#machine-connect');
      await page.waitForSelector('#machine-status[data-state="done"]', { timeout: 20000 }).catch(failWith);
      await page.click('#job-run');
      await page.click('#run-confirm');
      await page.waitForFunction(() => /^Running Sheet A \(line \d+ of 400\)$/.test(document.getElementById('job-status').textContent), null, { timeout: 20000 })
        .catch(failWith);
      // every text the status line shows from the switch on
      await page.evaluate(() => {
        window.shownStatus = [];
        new MutationObserver(() => window.shownStatus.push(document.getElementById('job-status').textContent))
          .observe(document.getElementById('job-status'), { childList: true, characterData: true, subtree: true });
      });
      await page.click('#fleet-machines tr[data-machine-id="mb"] .fleet-activate');
      await page.waitForFunction(() => /^Running Other \(line \d+ of 600\)$/.test(document.getElementById('job-status').textContent), null, { timeout: 20000 })
        .catch(failWith);
      const shown = await page.evaluate(() => window.shownStatus);
      assert.deepStrictEqual(shown.filter((text) => /Sheet A.* of 600\)|Other.* of 400\)/.test(text)), [], JSON.stringify(shown));
      await page.click('#job-stop');
      await api('POST', '/api/fleet/active-machine', { machine_id: 'ma' });
      await api('POST', '/api/project/job-control', { action: 'stop' });
    });

    await t.test('auto-engrave: a synthetic bed photo, its markers and objects, a design on each, the program handed to the run', async (st) => {
      const probe = await api('POST', '/api/autoengrave/detect-objects', {});
      if (probe.status === 404 && !(probe.body && probe.body.error)) { st.skip('object detection not built'); return; }
      const photo = path.join(fixtures, 'bed.png');
      const info = JSON.parse(H.execFileSync(path.join(process.env.TV_BINARY_DIR || path.join(__dirname, '../../build'), 'bin/synthetic-bed-photo'), [photo], { encoding: 'utf8' }));
      const design = path.join(fixtures, HOSTILE.replace(/\//g, '') + '.svg');
      fs.writeFileSync(design, '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10" onload="alert(7)"><script>alert(8)</script>' +
                               '<path d="M0 0 H20 V10 H0 Z" fill="none" stroke="#000" onclick="alert(9)"/></svg>');
      await page.goto(server.url('/execute'));
      await page.click('#autoengrave-panel summary');
      await page.setInputFiles('#ae-photo', photo);
      await page.waitForSelector('#ae-status[data-state="done"]', { timeout: 20000 });
      await page.waitForSelector('#ae-photo-canvas:not([hidden])');
      await page.click('#ae-detect-markers');
      await page.waitForSelector('#ae-status[data-state="done"]', { timeout: 30000 })
        .catch(async (e) => { throw new Error(e.message + ' ' + await page.textContent('#ae-status')); });
      assert.strictEqual(await page.textContent('#ae-markers-text'), '4 markers found');
      assert.ok(await page.isVisible('#ae-overlay-img'));
      // click the first sheet on the photo: its colour is the seed
      const box = await (await page.$('#ae-photo-canvas')).boundingBox();
      const r = info.sheets[0].rect;
      await page.click('#ae-photo-canvas', { position: { x: (r.x + r.w / 2) * box.width, y: (r.y + r.h / 2) * box.height } });
      assert.ok(Math.abs(Number(await page.inputValue('#ae-seed-x')) - (r.x + r.w / 2) * info.width) < 6);
      await page.click('#ae-detect-objects');
      await page.waitForSelector('#ae-status:not([data-state="running"])', { timeout: 30000 });
      assert.strictEqual(await page.getAttribute('#ae-status', 'data-state'), 'done', await page.textContent('#ae-status'));
      assert.strictEqual(await page.textContent('#ae-objects-text'), '2 objects found');
      // each object's size is its sheet's (the box is x, y, width, height), in either order of the rows
      const sizes = (await page.$$eval('#ae-objects tbody td.size', (tds) => tds.map((td) => td.textContent)))
        .map((text) => { const m = /^([\d.]+) mm × ([\d.]+) mm$/.exec(text); assert.ok(m, text); return [Number(m[1]), Number(m[2])]; });
      assert.strictEqual(sizes.length, 2);
      for (const s of info.sheets) {
        assert.ok(sizes.some(([w, h]) => Math.abs(w - s.width_mm) < 3 && Math.abs(h - s.height_mm) < 3),
                  'no object of ' + s.width_mm + ' x ' + s.height_mm + ' mm: ' + JSON.stringify(sizes));
      }

      await page.selectOption('#ae-kind', 'vector');
      await page.setInputFiles('#ae-file', design);
      await page.waitForSelector('#ae-design-img:not([hidden])');
      assert.match(await page.getAttribute('#ae-design-img', 'src'), /^data:image\/svg\+xml/);
      await page.fill('#ae-width', '20');
      await page.fill('#ae-height', '10');
      await page.click('#ae-generate');
      await page.waitForSelector('#ae-status:not([data-state="running"])', { timeout: 60000 });
      assert.strictEqual(await page.getAttribute('#ae-status', 'data-state'), 'done', await page.textContent('#ae-status'));
      assert.match(await page.getAttribute('#ae-preview-img', 'src'), /^data:image\/svg\+xml/);
      assert.strictEqual(await page.$eval('#job-sheet', (s) => s.options[s.selectedIndex].textContent.replace(/ \(\d+ lines\)$/, '')), 'Auto-engrave');
      const sheets = (await api('GET', '/api/gcode-result')).body.sheets;
      const ae = sheets.filter((x) => x._autoEngrave);
      assert.strictEqual(ae.length, 1);
      assert.ok(sheets.length >= 2, 'the program joins the open project\'s programs');
      // the design's outline on both objects: two closed runs of engrave moves
      assert.ok((ae[0].gcode.match(/^G1 /gm) || []).length >= 8, ae[0].gcode.slice(0, 400));
      // a text design goes as an image of itself and replaces the auto-engrave program
      await page.selectOption('#ae-kind', 'text');
      await page.fill('#ae-text', HOSTILE);
      await page.click('#ae-generate');
      await page.waitForSelector('#ae-status:not([data-state="running"])', { timeout: 60000 });
      assert.strictEqual(await page.getAttribute('#ae-status', 'data-state'), 'done', await page.textContent('#ae-status'));
      const again = (await api('GET', '/api/gcode-result')).body.sheets.filter((x) => x._autoEngrave);
      assert.strictEqual(again.length, 1);
      assert.notStrictEqual(again[0].gcode, ae[0].gcode);
      assert.strictEqual(await page.$$eval('#job-sheet option', (os) => os.filter((o) => o.textContent.startsWith('Auto-engrave')).length), 1);
      // at a power of 0 the program burns nothing: said, not ready, the run's program kept
      await page.fill('#ae-power', '0');
      await page.click('#ae-generate');
      await page.waitForSelector('#ae-status:not([data-state="running"])', { timeout: 60000 });
      assert.strictEqual(await page.getAttribute('#ae-status', 'data-state'), 'failed', await page.textContent('#ae-status'));
      assert.match(await page.textContent('#ae-status'), /Nothing to engrave: no move of this program burns\./);
      assert.match(await page.textContent('#ae-result-text'), /^Nothing to engrave/);
      const kept = (await api('GET', '/api/gcode-result')).body.sheets.filter((x) => x._autoEngrave);
      assert.deepStrictEqual(kept.map((x) => x.gcode), [again[0].gcode]);
      assert.strictEqual(await page.$('#autoengrave-panel svg, #autoengrave-panel script'), null);
    });

    await t.test('the program list says what keeps a program from its run', async () => {
      const gone = { gone: { name: 'Gone part', digest: 'x', quantity: 1, grain_locked: false } };
      await api('POST', '/api/gcode-result', { sheets: [
        { name: 'Plain', gcode: PROGRAM },
        { name: 'Idle', gcode: 'G21\nM5\n', nothing_to_run: true },
        { name: 'Outgrown', gcode: PROGRAM, layout_parts: gone }] });
      await page.goto(server.url('/execute'));
      await page.waitForFunction(() => document.querySelectorAll('#job-sheet option').length === 3);
      assert.deepStrictEqual(await page.$$eval('#job-sheet option', (os) => os.map((o) => o.textContent)),
        ['Plain (10 lines)', 'Idle (3 lines, nothing to run)', 'Outgrown (10 lines, parts changed)']);
      const shown = async (program) => {
        await page.selectOption('#job-sheet', { label: (await page.$$eval('#job-sheet option', (os, p) => os.find((o) => o.textContent.startsWith(p)).textContent, program)) });
        return { run: !(await page.isDisabled('#job-run')), note: await page.isVisible('#job-sheet-note') ? await page.textContent('#job-sheet-note') : '' };
      };
      assert.deepStrictEqual(await shown('Plain'), { run: true, note: '' });
      assert.deepStrictEqual(await shown('Idle'), { run: false, note: 'Nothing to run: no move of this program cuts or engraves.' });
      const outgrown = await shown('Outgrown');
      assert.ok(outgrown.run);
      assert.match(outgrown.note, /^Made from a layout older than its parts: Gone part \(deleted\)/);
      // Run asks first, naming what changed; cancelled, nothing is sent
      await page.click('#job-run');
      await page.waitForSelector('#run-confirm-panel:not([hidden])');
      assert.match(await page.textContent('#run-confirm-items'), /Gone part \(deleted\)/);
      await page.click('#run-confirm-cancel');
      assert.deepStrictEqual(await shown('Plain'), { run: true, note: '' });
    });

    // the one failed request on purpose: the download from a controller without a web server
    assert.deepStrictEqual(b.problems.filter((p) => !/status of 502 \(Bad Gateway\)/.test(p)), []);
  });
}
