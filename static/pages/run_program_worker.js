// Run page, off the page's thread (a raster program holds millions of lines):
// - {id, op: "bounds", key, gcode}: the X and Y the program reaches, for the checks before a
//   run; answers {id, bounds} with bounds {minX, minY, maxX, maxY} or null. The program is
//   kept under `key` (the last one only).
// - {id, op: "post", key, url, gcode?}: posts the kept program (or the one given) as a
//   plain-text body to `url`; answers {id, status, text}, status 0 when the request failed.
//   Turning tens of megabytes of text into a request body takes the browser a second.
'use strict';

function isSpace(ch) {
  var c = ch.charCodeAt(0);
  return c === 32 || (c >= 9 && c <= 13) || (c > 127 && /\s/.test(ch));
}

var POW10 = [1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
             1e18, 1e19, 1e20, 1e21, 1e22];

// The decimal number code[start, end) (sign, digits, point, digits) as Number() reads it:
// digits below 2^53 over a power of ten up to 1e22 are both exact, and the division rounds
// once, as the text's own conversion does; longer numbers go through Number().
function decimal(code, start, end) {
  var neg = code.charCodeAt(start) === 45, m = 0, k = 0, point = false;
  for (var i = neg ? start + 1 : start; i < end; i++) {
    var c = code.charCodeAt(i);
    if (c === 46) { point = true; continue; }
    m = m * 10 + (c - 48);
    if (point) k++;
  }
  if (m >= 9007199254740992 || k > 22) return Number(code.slice(start, end));
  var v = m / POW10[k];
  return neg ? -v : v;
}

function isDigit(code, i) {
  var c = code.charCodeAt(i);
  return c >= 48 && c <= 57;
}

// The first number after `letter` in code[from, n), as /L\s*(-?\d*\.?\d+)/ would take it;
// null when no letter is followed by one.
function numberAfter(code, letter, from, n) {
  for (var at = code.indexOf(letter, from); at >= 0 && at < n; at = code.indexOf(letter, at + 1)) {
    var i = at + 1;
    while (i < n && isSpace(code[i])) i++;
    var start = i;
    if (code[i] === '-') i++;
    var intStart = i;
    while (i < n && isDigit(code, i)) i++;
    var intEnd = i;
    if (code[i] === '.' && i + 1 < n && isDigit(code, i + 1)) {
      i++;
      while (i < n && isDigit(code, i)) i++;
      return decimal(code, start, i);
    }
    if (intEnd > intStart) return decimal(code, start, intEnd);
  }
  return null;
}

// G words also in the compact form the generator writes ("G0X0Y5", "G91G0X10"): a G not
// after a letter, its number not followed by another digit.
var MOTION = /(?:^|[^A-Z])G0?[0123](?![0-9.])/, G90 = /(?:^|[^A-Z])G90(?![0-9.])/, G91 = /(?:^|[^A-Z])G91(?![0-9.])/;
var COMMENT = /\(.*?\)|;.*$/g;

// Whether the line's first character that is no white space is X or Y.
function startsWithXY(code) {
  for (var i = 0; i < code.length; i++) {
    var ch = code[i];
    if (ch === 'X' || ch === 'Y') return true;
    if (!isSpace(ch)) return false;
  }
  return false;
}

// The lowest and highest X and Y the program's moves reach, relative moves followed. A line
// of plain upper-case words without G (most lines of a raster) is read in place; any other
// is cut out, freed of comments and upper-cased first.
function bounds(gcode) {
  var x = 0, y = 0, abs = true, b = null;
  var n = gcode.length;
  for (var from = 0; from <= n;) {
    var to = gcode.indexOf('\n', from);
    if (to < 0) to = n;
    var slow = false, first = '', hasX = false, hasY = false;
    for (var k = from; k < to; k++) {
      var c = gcode.charCodeAt(k);
      if (c === 40 || c === 59 || c === 71 || (c >= 97 && c <= 122) || c > 127) { slow = true; break; }
      if (c === 88) hasX = true;
      else if (c === 89) hasY = true;
      if (!first && !isSpace(gcode[k])) first = gcode[k];
    }
    var code = gcode, start = from, end = to;
    from = to + 1;
    if (slow) {
      code = gcode.slice(start, end).replace(COMMENT, '').toUpperCase();
      start = 0;
      end = code.length;
      hasX = code.indexOf('X') >= 0;
      hasY = code.indexOf('Y') >= 0;
      if (G91.test(code)) abs = false;
      if (G90.test(code)) abs = true;
      if (!MOTION.test(code) && !startsWithXY(code)) continue;
    } else if (first !== 'X' && first !== 'Y') {
      continue;
    }
    var mx = hasX ? numberAfter(code, 'X', start, end) : null;
    var my = hasY ? numberAfter(code, 'Y', start, end) : null;
    if (mx === null && my === null) continue;
    if (mx !== null) x = abs ? mx : x + mx;
    if (my !== null) y = abs ? my : y + my;
    if (!b) b = { minX: x, minY: y, maxX: x, maxY: y };
    if (x < b.minX) b.minX = x;
    if (y < b.minY) b.minY = y;
    if (x > b.maxX) b.maxX = x;
    if (y > b.maxY) b.maxY = y;
  }
  return b;
}

if (typeof self !== 'undefined' && typeof module === 'undefined') {
  var kept = { key: null, gcode: '', body: null };
  // The request body as a blob, made once: the browser uploads it straight from its store.
  var bodyOf = function (k) { return k.body || (k.body = new Blob([k.gcode], { type: 'text/plain;charset=utf-8' })); };
  self.onmessage = function (ev) {
    var m = ev.data || {};
    if (typeof m.gcode === 'string') kept = { key: m.key, gcode: m.gcode, body: null };
    if (m.op === 'post') {
      var body = kept.key === m.key ? bodyOf(kept) : String(m.gcode || '');
      fetch(String(m.url), { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: body })
        .then(function (res) { return res.text().then(function (text) { self.postMessage({ id: m.id, status: res.status, text: text }); }); })
        .catch(function (e) { self.postMessage({ id: m.id, status: 0, text: String(e && e.message || e) }); });
      return;
    }
    self.postMessage({ id: m.id, bounds: bounds(kept.gcode) });
    bodyOf(kept);  // ready before Run is confirmed
  };
}
if (typeof module !== 'undefined') module.exports = { bounds: bounds };
