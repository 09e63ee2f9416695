// Runs the nester in several workers at once and reports the best layout found so far.
//
//   var run = NestPool.start(input, { seed, workers, onProgress, onLayout, onError, onStopped });
//   run.stop();   // ends the workers, reports the best layout through onStopped
//
// Worker 0 builds the first layout (reporting how many copies are placed) and hands its
// order and its no-fit polygons to the other workers, so none of them computes those again;
// then every worker searches with its own seed. A layout is reported only when it is better
// than every layout reported before, so the shown layout never gets worse.
//
// Browser: load this file with a <script> tag next to nest-worker.js (global NestPool).
// Node: require('svgnest/nest-pool.js') runs the same worker file in worker_threads.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(true);
  else root.NestPool = factory(false);
})(typeof self !== 'undefined' ? self : this, function (isNode) {
  'use strict';

  var workerUrl = null;
  if (!isNode && typeof document !== 'undefined' && document.currentScript && document.currentScript.src)
    workerUrl = document.currentScript.src.replace(/[^/]*$/, '') + 'nest-worker.js';

  function defaultWorkers() {
    var n = 4;
    if (isNode) n = require('os').cpus().length || 4;
    else if (typeof navigator !== 'undefined' && navigator.hardwareConcurrency) n = navigator.hardwareConcurrency;
    return Math.max(1, Math.min(n, 8));
  }

  // One worker behind a small common face: post(message), onMessage(fn), onFail(fn), end().
  function spawn() {
    if (isNode) {
      var WT = require('worker_threads');
      var w = new WT.Worker(require('path').join(__dirname, 'nest-worker.js'));
      return {
        post: function (m) { w.postMessage(m); },
        onMessage: function (fn) { w.on('message', fn); },
        onFail: function (fn) { w.on('error', function (e) { fn(String(e && e.message || e)); }); },
        end: function () { w.removeAllListeners(); w.terminate(); }
      };
    }
    var bw = new Worker(workerUrl || '/svgnest/nest-worker.js');
    var handlers = [];
    bw.onmessage = function (ev) { handlers.forEach(function (fn) { fn(ev.data); }); };
    return {
      post: function (m) { bw.postMessage(m); },
      onMessage: function (fn) { handlers.push(fn); },
      onFail: function (fn) { bw.onerror = function (e) { fn(e && e.message || 'The nesting engine failed.'); }; },
      end: function () { bw.onmessage = null; bw.onerror = null; bw.terminate(); }
    };
  }

  function now() { return (typeof performance !== 'undefined' && performance.now) ? performance.now() : Date.now(); }

  function start(input, options) {
    options = options || {};
    var seed = (options.seed >>> 0) || 1;
    var count = Math.max(1, Math.min(8, Math.floor(options.workers) || defaultWorkers()));
    var noop = function () {};
    var onProgress = options.onProgress || noop, onLayout = options.onLayout || noop;
    var onError = options.onError || noop, onStopped = options.onStopped || noop;
    var workers = [], iterations = [], best = null, ended = false, searchStart = 0, lastProgress = 0;

    function endAll() {
      ended = true;
      workers.forEach(function (w) { if (w) w.end(); });
      workers = [];
    }

    function fail(message) {
      if (ended) return;
      endAll();
      onError(String(message || 'The nesting engine failed.'));
    }

    function better(candidate) {
      return candidate && (!best || candidate.fitness < best.fitness);
    }

    function searchProgress(force) {
      var t = now();
      if (!force && t - lastProgress < 250) return;
      lastProgress = t;
      var total = iterations.reduce(function (a, b) { return a + b; }, 0);
      onProgress({ phase: 'search', iteration: total, elapsedMs: Math.round(t - searchStart),
                   bestUtilisation: best ? best.utilisation : 0 });
    }

    function listen(w, index) {
      w.onFail(fail);
      w.onMessage(function (m) {
        if (ended || !m) return;
        if (m.type === 'error') { fail(m.message); return; }
        if (m.type === 'progress') {
          if (m.phase === 'first') { if (index === 0) onProgress({ phase: 'first', placed: m.placed, total: m.total }); }
          else { iterations[index] = m.iteration || 0; searchProgress(false); }
          return;
        }
        if (m.type === 'layout') {
          if (m.iteration !== undefined) iterations[index] = m.iteration;
          if (m.first) {
            if (index !== 0) return;
            if (better(m.best)) { best = m.best; onLayout(best, { first: true, iteration: 0, worker: 0 }); }
            searchStart = now();
            startSearchers(m.seedState || null);
            searchProgress(true);
            return;
          }
          if (better(m.best)) {
            best = m.best;
            var total = iterations.reduce(function (a, b) { return a + b; }, 0);
            onLayout(best, { first: false, iteration: total, worker: index });
            // the others go on from it
            if (m.genes) workers.forEach(function (w, k) { if (w && k !== index) w.post({ type: 'best', best: m.best, genes: m.genes }); });
          }
          searchProgress(false);
          return;
        }
        if (m.type === 'stopped' && index === 0 && count === 1 && !ended) {
          // a single worker that ran out of work (every copy placed optimally, nothing to search)
          searchProgress(true);
        }
      });
    }

    // Workers 1.. start from worker 0's first layout and its no-fit polygons.
    function startSearchers(seedState) {
      for (var i = 1; i < count; i++) {
        var w = spawn();
        workers[i] = w;
        iterations[i] = 0;
        listen(w, i);
        w.post({ type: 'start', input: input,
                 options: { seed: seed, worker: i, seedState: seedState, maxIterations: options.maxIterations || 0 } });
      }
    }

    try {
      var w0 = spawn();
      workers[0] = w0;
      iterations[0] = 0;
      listen(w0, 0);
      w0.post({ type: 'start', input: input,
                options: { seed: seed, worker: 0, share: count > 1, maxIterations: options.maxIterations || 0 } });
    } catch (e) {
      setTimeout(function () { fail(e && e.message || e); }, 0);
    }

    return {
      stop: function () {
        if (ended) return;
        endAll();
        onStopped(best);
      },
      best: function () { return best; }
    };
  }

  return { start: start, defaultWorkers: defaultWorkers };
});
