// The nesting engine's benchmark instances, also used by its tests: the bench shapes, a shop
// mix of curved and detailed outlines, the shape generator's shapes, and the strip-packing
// instances of ../shared/nesting (when present).
'use strict';
const fs = require('fs');
const path = require('path');

function rect(w, h, x = 0, y = 0) { return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]]; }
function poly(n, r, wobble) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const rr = r * (1 + wobble * Math.sin(i * 2.7));
    out.push([r + rr * Math.cos(2 * Math.PI * i / n), r + rr * Math.sin(2 * Math.PI * i / n)]);
  }
  return out;
}
function ell(w, h, t) { return [[0, 0], [w, 0], [w, t], [t, t], [t, h], [0, h]]; }

// An ellipse or circle as the part import flattens it: 1025 vertices.
function ellipse(rx, ry, n = 1025, cx = rx, cy = ry, reverse = false) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = 2 * Math.PI * i / n * (reverse ? -1 : 1);
    out.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  return out;
}

// The shape generator's involute spur gear outline.
function spurGear(module, teeth, pressureAngleDeg = 20, backlash = 0) {
  const m = module, z = teeth, rp = m * z / 2, ra = rp + m, rf = Math.max(0.2 * m, rp - 1.25 * m);
  const rb = rp * Math.cos(pressureAngleDeg * Math.PI / 180);
  const half = (Math.PI * m / 2 - backlash) / (2 * rp);
  const rStart = Math.max(rb, rf);
  const inv = (r) => {
    if (r <= rb) return 0;
    const t = Math.sqrt(Math.max(0, (r / rb) ** 2 - 1));
    return Math.atan2(rb * (Math.sin(t) - t * Math.cos(t)), rb * (Math.cos(t) + t * Math.sin(t)));
  };
  const thetaP = inv(rp);
  const teethData = [];
  for (let k = 0; k < z; k++) {
    const c = 2 * Math.PI * k / z, lr = c - half - thetaP, rr = c + half + thetaP;
    const left = [], right = [];
    for (let i = 0; i <= 14; i++) {
      const r = rStart + (ra - rStart) * i / 14, th = inv(r);
      left.push([r, th + lr]); right.push([r, -th + rr]);
    }
    teethData.push({ left, right });
  }
  const out = [];
  const add = (x, y) => {
    const l = out[out.length - 1];
    if (l && Math.abs(l[0] - x) < 1e-6 && Math.abs(l[1] - y) < 1e-6) return;
    out.push([x, y]);
  };
  const polar = (r, a) => add(ra + r * Math.cos(a), ra + r * Math.sin(a));
  const arc = (r, a0, a1, steps) => {
    let e = a1;
    while (e <= a0) e += 2 * Math.PI;
    for (let i = 1; i <= steps; i++) polar(r, a0 + (e - a0) * i / steps);
  };
  const feet = rf < rStart;
  teethData.forEach((t, k) => {
    const next = teethData[(k + 1) % z];
    if (feet) polar(rf, t.left[0][1]);
    t.left.forEach(([r, a]) => polar(r, a));
    arc(ra, t.left[14][1], t.right[14][1], 5);
    for (let i = 14; i >= 0; i--) polar(t.right[i][0], t.right[i][1]);
    if (feet) polar(rf, t.right[0][1]);
    arc(rf, t.right[0][1], next.left[0][1], 4);
  });
  return out;
}

// A traced bitmap: a blob whose outline steps like pixels, 247 vertices.
function tracedLogo(size = 50, n = 247) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = 2 * Math.PI * i / n;
    const r = size / 2 * (0.78 + 0.16 * Math.sin(3 * a) + 0.05 * Math.sin(11 * a + 1) + 0.012 * Math.sin(57 * a));
    const px = 0.4;   // traced pixel size
    out.push([Math.round((size / 2 + r * Math.cos(a)) / px) * px, Math.round((size / 2 + r * 0.8 * Math.sin(a)) / px) * px]);
  }
  return out.filter((p, i) => i === 0 || p[0] !== out[i - 1][0] || p[1] !== out[i - 1][1]);
}

// A finger-jointed box panel: each edge cut into 2n+1 segments, the odd ones stepped out.
function fingerPanel(w, h, t, nx, ny) {
  const out = [];
  const edge = (x0, y0, dx, dy, len, n, ox, oy) => {
    const seg = len / (2 * n + 1);
    for (let i = 0; i < 2 * n + 1; i++) {
      const o = i % 2 === 1 ? t : 0;
      const sx = x0 + dx * seg * i + ox * o, sy = y0 + dy * seg * i + oy * o;
      out.push([sx, sy]);
      out.push([sx + dx * seg, sy + dy * seg]);
    }
  };
  edge(t, t, 1, 0, w, nx, 0, -1);
  edge(t + w, t, 0, 1, h, ny, 1, 0);
  edge(t + w, t + h, -1, 0, w, nx, 0, 1);
  edge(t, t + h, 0, -1, h, ny, -1, 0);
  return out.filter((p, i) => {
    const q = out[(i + out.length - 1) % out.length];
    return Math.abs(p[0] - q[0]) > 1e-9 || Math.abs(p[1] - q[1]) > 1e-9;
  });
}

// A DXF bracket: an L with rounded outer corners and a round hole in its foot.
function bracket() {
  const outer = [];
  const arcPts = (cx, cy, r, a0, a1, steps) => {
    for (let i = 0; i <= steps; i++) {
      const a = a0 + (a1 - a0) * i / steps;
      outer.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
    }
  };
  outer.push([0, 0]);
  arcPts(70, 8, 8, -Math.PI / 2, 0, 16);
  outer.push([78, 16]);
  outer.push([16, 16]);
  outer.push([16, 52]);
  arcPts(8, 52, 8, 0, Math.PI, 16);
  outer.push([0, 0]);
  outer.pop();
  return [outer, ellipse(4, 4, 64, 50, 8, true)];
}

function heart(w, h, samples = 220) {
  const pts = [];
  for (let i = 0; i < samples; i++) {
    const t = 2 * Math.PI * i / samples;
    pts.push([16 * Math.sin(t) ** 3, -(13 * Math.cos(t) - 5 * Math.cos(2 * t) - 2 * Math.cos(3 * t) - Math.cos(4 * t))]);
  }
  const xs = pts.map((p) => p[0]), ys = pts.map((p) => p[1]);
  const x0 = Math.min(...xs), y0 = Math.min(...ys), sx = w / (Math.max(...xs) - x0), sy = h / (Math.max(...ys) - y0);
  return pts.map(([x, y]) => [(x - x0) * sx, (y - y0) * sy]);
}

function star(n, ro, ri) {
  const out = [];
  for (let i = 0; i < 2 * n; i++) {
    const a = -Math.PI / 2 + Math.PI * i / n, r = i % 2 ? ri : ro;
    out.push([ro + r * Math.cos(a), ro + r * Math.sin(a)]);
  }
  return out;
}

function roundedRect(w, h, r, steps = 256) {
  const out = [];
  const corner = (cx, cy, a0) => {
    for (let i = 0; i <= steps; i++) {
      const a = a0 + Math.PI / 2 * i / steps;
      out.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
    }
  };
  corner(w - r, r, -Math.PI / 2); corner(w - r, h - r, 0); corner(r, h - r, Math.PI / 2); corner(r, r, Math.PI);
  return out;
}

const ALL = [0, 90, 180, 270];

function part(id, polygons, quantity, rotations = ALL) { return { id, polygons, quantity, rotations }; }

function benchShapes() {
  const shapes = [rect(120, 60), rect(80, 80), rect(200, 30), poly(40, 40, 0), poly(24, 30, 0.15),
                  ell(100, 100, 25), ell(60, 140, 20), poly(6, 45, 0), [[0, 0], [150, 0], [75, 90]], rect(50, 25)];
  return { name: 'bench shapes', spacing: 3, border: 5, sheets: [{ width: 1000, height: 600, count: Infinity }],
           parts: shapes.map((s, i) => part('p' + i, [s], 20)) };
}

function shopMix(copies = 20) {
  return {
    name: 'shop mix', spacing: 5, border: 0, sheets: [{ width: 600, height: 400, count: Infinity }],
    parts: [
      part('circle', [ellipse(17.5, 17.5)], copies),
      part('ellipse', [ellipse(30, 17.5)], copies),
      part('gear', [spurGear(2, 24)], copies),
      part('logo', [tracedLogo()], copies),
      part('panel', [fingerPanel(80, 50, 3, 4, 2)], copies),
      part('bracket', bracket(), copies),
    ],
  };
}

function generatedShapes(copies = 20) {
  return {
    name: 'generated shapes', spacing: 5, border: 0, sheets: [{ width: 600, height: 400, count: Infinity }],
    parts: [
      part('rectangle', [rect(60, 40)], copies),
      part('rounded', [roundedRect(60, 40, 8)], copies),
      part('slot', [roundedRect(70, 20, 10)], copies),
      part('circle', [ellipse(20, 20)], copies),
      part('triangle', [[[0, 40], [50, 40], [25, 0]]], copies),
      part('ellipse', [ellipse(30, 17.5)], copies),
      part('ring', [ellipse(25, 25), ellipse(15, 15, 1025, 25, 25, true)], copies),
      part('star', [star(5, 30, 12)], copies),
      part('heart', [heart(50, 45)], copies),
      part('gear', [spurGear(2, 24)], copies),
    ],
  };
}

const STRIPS = ['jakobs1', 'shapes0', 'swim'];
const PUBLISHED = { jakobs1: 0.891, shapes0: 0.688, swim: 0.78 };

// ../shared/nesting beside the checkout (a worktree may sit one folder deeper)
function instanceDir() {
  const root = path.join(__dirname, '../..');
  const tries = [process.env.NEST_INSTANCES, path.join(root, '../shared/nesting'), path.join(root, '../../shared/nesting')];
  return tries.find((d) => d && fs.existsSync(path.join(d, 'jakobs1.nest.json'))) || null;
}

function stripInstances(dir = instanceDir()) {
  const out = [];
  if (!dir) return out;
  for (const name of STRIPS) {
    const file = path.join(dir, name + '.nest.json');
    if (!fs.existsSync(file)) continue;
    const d = JSON.parse(fs.readFileSync(file, 'utf8'));
    out.push({ name, strip: true, published: PUBLISHED[name], spacing: d.spacing || 0, border: d.border || 0,
               sheets: [d.sheet], parts: d.parts.map((p, i) => ({ id: p.id === undefined ? 'p' + i : p.id, polygons: p.polygons,
                                                                   quantity: p.quantity, rotations: p.rotations })) });
  }
  return out;
}

// Area of the part outlines (outer ring less holes), in drawing units.
function ringArea(r) {
  let a = 0;
  for (let i = 0; i < r.length; i++) { const p = r[i], q = r[(i + 1) % r.length]; a += p[0] * q[1] - q[0] * p[1]; }
  return a / 2;
}
function partArea(p) {
  const areas = p.polygons.map(ringArea);
  const outer = areas.reduce((m, a) => (Math.abs(a) > Math.abs(m) ? a : m), 0);
  return areas.reduce((s, a) => s + (Math.sign(a) === Math.sign(outer) ? Math.abs(a) : -Math.abs(a)), 0);
}

// Strip density of a layout: part area over strip height times the used length.
function stripDensity(inst, result) {
  if (!result.sheets.length) return 0;
  const byId = new Map(inst.parts.map((p) => [p.id, p]));
  let a = 0;
  for (const pl of result.sheets[0].placements) a += partArea(byId.get(pl.part));
  return a / (inst.sheets[0].height * result.sheets[0].length);
}

module.exports = { benchShapes, shopMix, generatedShapes, stripInstances, stripDensity, partArea,
                   ellipse, spurGear, tracedLogo, fingerPanel, bracket, rect };
