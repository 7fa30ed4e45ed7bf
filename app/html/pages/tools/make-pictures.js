'use strict';
// Draws the pictures of the resource pages (our own simple artwork) and
// writes them next to the pages: PNG and GIF by the small encoders below,
// the JPEG header logo with jpeg-js (installed for the page tests).
// Run: node app/html/pages/tools/make-pictures.js
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const OUT = path.resolve(__dirname, '..');

function canvas(w, h, bg) {
  const px = new Array(w * h).fill(bg);
  return {
    w, h, px,
    set(x, y, c) { if (x >= 0 && y >= 0 && x < w && y < h) px[y * w + x] = c; },
    fill(fn) { for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { const c = fn(x + 0.5, y + 0.5); if (c) px[y * w + x] = c; } },
  };
}

// 5x7 glyphs for the few signs the icons carry.
const GLYPHS = {
  '?': ['01110', '10001', '00001', '00110', '00100', '00000', '00100'],
  'i': ['00100', '00000', '01100', '00100', '00100', '00100', '01110'],
  '!': ['00100', '00100', '00100', '00100', '00100', '00000', '00100'],
  'J': ['00111', '00010', '00010', '00010', '10010', '10010', '01100'],
  'E': ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
  'X': ['10001', '10001', '01010', '00100', '01010', '10001', '10001'],
};

function glyph(cv, ch, x0, y0, scale, c) {
  GLYPHS[ch].forEach((row, y) => {
    for (let x = 0; x < 5; x++) if (row[x] === '1') {
      for (let dy = 0; dy < scale; dy++) for (let dx = 0; dx < scale; dx++) cv.set(x0 + x * scale + dx, y0 + y * scale + dy, c);
    }
  });
}

const inCircle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
function segDist(x, y, ax, ay, bx, by) {
  const vx = bx - ax, vy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)));
  return Math.hypot(x - (ax + t * vx), y - (ay + t * vy));
}
function stroke(cv, pts, width, c) {
  cv.fill((x, y) => {
    for (let i = 0; i + 1 < pts.length; i++) if (segDist(x, y, pts[i][0], pts[i][1], pts[i + 1][0], pts[i + 1][1]) <= width / 2) return c;
    return null;
  });
}

// ---- PNG (RGBA) ----
const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1; t[n] = c >>> 0; }
  return (buf) => { let c = 0xFFFFFFFF; for (const b of buf) c = t[(c ^ b) & 0xFF] ^ (c >>> 8); return (c ^ 0xFFFFFFFF) >>> 0; };
})();
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(CRC(td));
  return Buffer.concat([len, td, crc]);
}
function png(cv) {
  const raw = Buffer.alloc((cv.w * 4 + 1) * cv.h);
  for (let y = 0; y < cv.h; y++) {
    raw[y * (cv.w * 4 + 1)] = 0;
    for (let x = 0; x < cv.w; x++) {
      const c = cv.px[y * cv.w + x] || [0, 0, 0, 0];
      const o = y * (cv.w * 4 + 1) + 1 + x * 4;
      raw[o] = c[0]; raw[o + 1] = c[1]; raw[o + 2] = c[2]; raw[o + 3] = c.length > 3 ? c[3] : 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(cv.w, 0); ihdr.writeUInt32BE(cv.h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// ---- GIF (16 colours, index 0 transparent, LZW kept at 5-bit codes by clear codes) ----
function gif(cv) {
  const pal = [[255, 255, 255]];
  const idx = cv.px.map((c) => {
    if (!c || (c.length > 3 && c[3] === 0)) return 0;
    let i = pal.findIndex((p) => p[0] === c[0] && p[1] === c[1] && p[2] === c[2]);
    if (i < 0) { i = pal.length; pal.push(c.slice(0, 3)); }
    if (i > 15) throw new Error('too many colours');
    return i;
  });
  while (pal.length < 16) pal.push([0, 0, 0]);
  const bytes = [];
  let acc = 0, nbits = 0;
  const put = (code) => { acc |= code << nbits; nbits += 5; while (nbits >= 8) { bytes.push(acc & 0xFF); acc >>>= 8; nbits -= 8; } };
  const CLEAR = 16, EOI = 17;
  idx.forEach((v, i) => { if (i % 12 === 0) put(CLEAR); put(v); });
  put(EOI);
  if (nbits) bytes.push(acc & 0xFF);
  const blocks = [];
  for (let i = 0; i < bytes.length; i += 255) { const b = bytes.slice(i, i + 255); blocks.push(b.length, ...b); }
  const head = Buffer.from('GIF89a', 'ascii');
  const lsd = Buffer.from([cv.w & 0xFF, cv.w >> 8, cv.h & 0xFF, cv.h >> 8, 0xF3, 0, 0]);
  const gct = Buffer.from(pal.flat());
  const gce = Buffer.from([0x21, 0xF9, 4, 1, 0, 0, 0, 0]);
  const imd = Buffer.from([0x2C, 0, 0, 0, 0, cv.w & 0xFF, cv.w >> 8, cv.h & 0xFF, cv.h >> 8, 0, 4]);
  return Buffer.concat([head, lsd, gct, gce, imd, Buffer.from(blocks), Buffer.from([0, 0x3B])]);
}

function jpeg(cv) {
  const jpegjs = require(path.resolve(__dirname, '../tests/node_modules/jpeg-js'));
  const data = Buffer.alloc(cv.w * cv.h * 4);
  cv.px.forEach((c, i) => { data[i * 4] = c[0]; data[i * 4 + 1] = c[1]; data[i * 4 + 2] = c[2]; data[i * 4 + 3] = 255; });
  return jpegjs.encode({ data, width: cv.w, height: cv.h }, 90).data;
}

const WHITE = [255, 255, 255], BLUE = [31, 78, 140], GREEN = [79, 138, 16], ORANGE = [214, 140, 0], RED = [216, 0, 12], GREY = [90, 90, 90];

function logo() {
  const cv = canvas(260, 75, BLUE);
  cv.fill((x, y) => (inCircle(37, 37, 28)(x, y) ? WHITE : null));
  cv.fill((x, y) => (inCircle(37, 37, 22)(x, y) ? BLUE : null));
  glyph(cv, 'J', 27, 23, 4, WHITE);
  glyph(cv, 'J', 80, 19, 5, WHITE);
  glyph(cv, 'E', 112, 19, 5, WHITE);
  glyph(cv, 'X', 144, 19, 5, WHITE);
  return cv;
}

function badge(size, color, sign) {
  const cv = canvas(size, size, null);
  const r = size / 2 - 1;
  cv.fill((x, y) => (inCircle(size / 2, size / 2, r)(x, y) ? color : null));
  const scale = size >= 24 ? 2 : 1;
  glyph(cv, sign, Math.round(size / 2 - 2.5 * scale), Math.round(size / 2 - 3.5 * scale), scale, WHITE);
  return cv;
}

function triangle(size, color) {
  const cv = canvas(size, size, null);
  cv.fill((x, y) => {
    const top = 2, bot = size - 2, half = (y - top) / (bot - top) * (size / 2 - 1);
    return y >= top && y <= bot && Math.abs(x - size / 2) <= half ? color : null;
  });
  glyph(cv, '!', Math.round(size / 2 - 5), Math.round(size / 2 - 5), 2, WHITE);
  return cv;
}

function tick(size, color) {
  const cv = canvas(size, size, null);
  stroke(cv, [[size * 0.15, size * 0.55], [size * 0.4, size * 0.8], [size * 0.85, size * 0.2]], Math.max(2, size / 7), color);
  return cv;
}

function cross(size, color) {
  const cv = canvas(size, size, null);
  stroke(cv, [[size * 0.2, size * 0.2], [size * 0.8, size * 0.8]], Math.max(2, size / 7), color);
  stroke(cv, [[size * 0.8, size * 0.2], [size * 0.2, size * 0.8]], Math.max(2, size / 7), color);
  return cv;
}

function dot(size, color) {
  const cv = canvas(size, size, null);
  cv.fill((x, y) => (inCircle(size / 2, size / 2, size / 3)(x, y) ? color : null));
  return cv;
}

function successIcon() {
  const cv = canvas(24, 24, null);
  cv.fill((x, y) => (inCircle(12, 12, 11)(x, y) ? GREEN : null));
  stroke(cv, [[6, 12.5], [10.5, 17], [18, 7.5]], 3, WHITE);
  return cv;
}

function errorIcon() {
  const cv = canvas(24, 24, null);
  cv.fill((x, y) => (inCircle(12, 12, 11)(x, y) ? RED : null));
  stroke(cv, [[7.5, 7.5], [16.5, 16.5]], 3, WHITE);
  stroke(cv, [[16.5, 7.5], [7.5, 16.5]], 3, WHITE);
  return cv;
}

const files = {
  'jex-logo.jpg': jpeg(logo()),
  'help.gif': gif(badge(16, BLUE, '?')),
  'info.png': png(badge(24, BLUE, 'i')),
  'success.png': png(successIcon()),
  'warning.png': png(triangle(24, ORANGE)),
  'error.png': png(errorIcon()),
  'check.gif': gif(tick(12, GREEN)),
  'err_check.gif': gif(tick(12, RED)),
  'delete.gif': gif(cross(12, RED)),
  'puntik.gif': gif(dot(8, GREY)),
};
for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(OUT, name), data);
console.log('wrote', Object.keys(files).join(' '));
