#!/usr/bin/env node
// Draws agent.ico, the icon of agent.exe: a teal rounded square with a white
// "run" triangle. The icon is committed; run this again only to change it:
//   node packaging/windows/make-icon.js packaging/windows/agent.ico
// Small sizes are 32-bit bitmaps with alpha (what Explorer picks for lists and
// the taskbar); the 256-pixel one is a PNG, which keeps the file small.
'use strict';
const fs = require('fs');
const zlib = require('zlib');

const background = [0x0f, 0x76, 0x6e]; // teal, as RGB
const foreground = [0xff, 0xff, 0xff];

// The picture in unit coordinates, y downwards: what covers the point (x, y).
function inRoundedSquare(x, y) {
  const margin = 1 / 16, radius = 0.2;
  const cx = Math.min(Math.max(x, margin + radius), 1 - margin - radius);
  const cy = Math.min(Math.max(y, margin + radius), 1 - margin - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 && x >= margin && x <= 1 - margin && y >= margin && y <= 1 - margin;
}
function inTriangle(x, y) {
  const left = 0.38, top = 0.27, bottom = 0.73, tip = 0.75;
  if (x < left || x > tip) return false;
  const half = (bottom - top) / 2 * (tip - x) / (tip - left);
  return Math.abs(y - 0.5) <= half;
}

// RGBA rows, top first, each pixel averaged over 4x4 samples for smooth edges.
function render(size) {
  const pixels = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let square = 0, mark = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) / size, y = (py + (sy + 0.5) / n) / size;
          if (!inRoundedSquare(x, y)) continue;
          square++;
          if (inTriangle(x, y)) mark++;
        }
      }
      const i = (py * size + px) * 4;
      for (let c = 0; c < 3; c++) {
        pixels[i + c] = square ? Math.round((background[c] * (square - mark) + foreground[c] * mark) / square) : 0;
      }
      pixels[i + 3] = Math.round(255 * square / (n * n));
    }
  }
  return pixels;
}

// An icon image as a bottom-up BGRA bitmap followed by its AND mask.
function bitmapImage(size) {
  const rgba = render(size);
  const header = Buffer.alloc(40);
  const maskStride = Math.ceil(size / 32) * 4;
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour rows plus mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(size * size * 4 + maskStride * size, 20);
  const colour = Buffer.alloc(size * size * 4);
  const mask = Buffer.alloc(maskStride * size);
  for (let y = 0; y < size; y++) {
    const row = size - 1 - y;
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4, to = (row * size + x) * 4;
      colour[to] = rgba[from + 2];
      colour[to + 1] = rgba[from + 1];
      colour[to + 2] = rgba[from];
      colour[to + 3] = rgba[from + 3];
      if (rgba[from + 3] === 0) mask[row * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return Buffer.concat([header, colour, mask]);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function pngImage(size) {
  const rgba = render(size);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < size; y++) rows.push(Buffer.from([0]), rgba.subarray(y * size * 4, (y + 1) * size * 4));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

const images = [16, 24, 32, 48].map((size) => ({ size, data: bitmapImage(size) }));
images.push({ size: 256, data: pngImage(256) });

const directory = Buffer.alloc(6 + 16 * images.length);
directory.writeUInt16LE(1, 2); // type: icon
directory.writeUInt16LE(images.length, 4);
let offset = directory.length;
images.forEach(({ size, data }, i) => {
  const entry = 6 + 16 * i;
  directory[entry] = size % 256; // 0 stands for 256
  directory[entry + 1] = size % 256;
  directory.writeUInt16LE(1, entry + 4); // planes
  directory.writeUInt16LE(32, entry + 6); // bits per pixel
  directory.writeUInt32LE(data.length, entry + 8);
  directory.writeUInt32LE(offset, entry + 12);
  offset += data.length;
});

fs.writeFileSync(process.argv[2] || 'agent.ico', Buffer.concat([directory, ...images.map((image) => image.data)]));
