// Web Worker around the nester: a first layout at once, then search steps until stopped.
// In:  {type: 'start', input, options: {seed, maxIterations}} | {type: 'stop'}
// Out: {type: 'layout', best, iteration, first} after the first layout and each improvement,
//      {type: 'progress', iteration, best: null} between them, {type: 'stopped', best, iteration},
//      {type: 'error', message}.
/* global importScripts, Nester */
importScripts('vendor/clipper.js', 'nester.js');

var run = null;

function loop(token) {
  if (!run || run.token !== token) return;
  if (run.stopped || (run.max && run.iteration >= run.max)) {
    self.postMessage({ type: 'stopped', best: run.best, iteration: run.iteration });
    run = null;
    return;
  }
  try {
    var better = run.nester.step();
    run.iteration++;
    if (better) {
      run.best = better;
      self.postMessage({ type: 'layout', best: better, iteration: run.iteration, first: false });
    } else if (run.iteration % 5 === 0) {
      self.postMessage({ type: 'progress', iteration: run.iteration, best: null });
    }
  } catch (e) {
    self.postMessage({ type: 'error', message: String(e && e.message || e) });
    run = null;
    return;
  }
  setTimeout(function () { loop(token); }, 0);   // lets a stop message in between steps
}

self.onmessage = function (ev) {
  var msg = ev.data || {};
  if (msg.type === 'stop') {
    if (run) run.stopped = true;
    return;
  }
  if (msg.type !== 'start') return;
  var options = msg.options || {};
  try {
    var nester = new Nester.Nester(msg.input, options);
    var best = nester.first();
    run = { nester: nester, best: best, iteration: 0, stopped: false, max: options.maxIterations || 0,
            token: {} };
    self.postMessage({ type: 'layout', best: best, iteration: 0, first: true });
    var token = run.token;
    setTimeout(function () { loop(token); }, 0);
  } catch (e) {
    run = null;
    self.postMessage({ type: 'error', message: String(e && e.message || e) });
  }
};
