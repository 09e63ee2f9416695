'use strict';
// Seeded concave outlines for the tests: L, T, U, E and comb shapes of random size, drawn at
// any angle, as parts turned in their files reach the engine.

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function ell(w, h, t) { return [[0, 0], [w, 0], [w, t], [t, t], [t, h], [0, h]]; }

const kinds = {
  L: (r) => ell(30 + 50 * r(), 30 + 40 * r(), 5 + 10 * r()),
  T: (r) => {
    const w = 40 + 40 * r(), h = 30 + 40 * r(), t = 5 + 10 * r(), x = (w - t) / 2;
    return [[0, h - t], [x, h - t], [x, 0], [x + t, 0], [x + t, h - t], [w, h - t], [w, h], [0, h]];
  },
  U: (r) => {
    const w = 30 + 40 * r(), h = 30 + 40 * r(), t = 5 + 8 * r();
    return [[0, 0], [w, 0], [w, h], [w - t, h], [w - t, t], [t, t], [t, h], [0, h]];
  },
  E: (r) => {
    const w = 30 + 30 * r(), h = 40 + 30 * r(), t = 5 + 5 * r(), m = (h - t) / 2;
    return [[0, 0], [w, 0], [w, t], [t, t], [t, m], [w * 0.8, m], [w * 0.8, m + t], [t, m + t],
            [t, h - t], [w, h - t], [w, h], [0, h]];
  },
  comb: (r) => {
    const n = 3 + Math.floor(4 * r()), tw = 3 + 5 * r(), gap = 3 + 6 * r(), th = 15 + 25 * r(), base = 5 + 8 * r();
    const out = [[0, 0]];
    let x = 0;
    for (let i = 0; i < n; i++) {
      out.push([x, base + th], [x + tw, base + th], [x + tw, base]);
      x += tw;
      if (i < n - 1) { out.push([x + gap, base]); x += gap; }
    }
    out.push([x, 0]);
    return out;
  },
};

function turn(ring, deg) {
  const a = deg * Math.PI / 180, c = Math.cos(a), s = Math.sin(a);
  return ring.map(([x, y]) => [x * c - y * s, x * s + y * c]);
}

// A random concave outline of the given kind (or any), turned by a random angle.
function concave(r, kind) {
  const names = Object.keys(kinds);
  const k = kind || names[Math.floor(r() * names.length)];
  return { kind: k, ring: turn(kinds[k](r), r() * 360) };
}

module.exports = { rng, ell, turn, concave, kinds: Object.keys(kinds) };
