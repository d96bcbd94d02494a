// Writes the icon sets (blue and dark, SVG and PNG), icon.png and contact-qr.png under web/ from
// the line-icon table in web/js/icons.js. PNGs are rendered from the SVGs with rsvg-convert.
//   node scripts/make_icons.mjs        (or: bash scripts/make_icons.sh)
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ICONS, ICON_SET_NAMES } from '../web/js/icons.js';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');
// blue: the accent colour, for light surfaces; dark: for dark surfaces (the dark colour scheme).
const SETS = { blue: '#2563eb', dark: '#8ab4ff' };
const PNG_SIZE = 64;

function svgFor(name, color) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="${color}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${ICONS[name]}</svg>\n`;
}

function render(svgPath, pngPath, width, height = width) {
  execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height), '-o', pngPath, svgPath]);
}

for (const [set, color] of Object.entries(SETS)) {
  const svgDir = join(web, 'icons', set, 'svg');
  const pngDir = join(web, 'icons', set, 'png');
  rmSync(join(web, 'icons', set), { recursive: true, force: true });
  mkdirSync(svgDir, { recursive: true });
  mkdirSync(pngDir, { recursive: true });
  for (const name of ICON_SET_NAMES) {
    const svg = join(svgDir, `${name}.svg`);
    writeFileSync(svg, svgFor(name, color));
    render(svg, join(pngDir, `${name}.png`), PNG_SIZE);
  }
}

// The application icon: a blue rounded tile with a white magnifier (favicon and tray picture).
const appIcon = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<rect x="8" y="8" width="240" height="240" rx="60" fill="#2563eb"/>
<g fill="none" stroke="#fff" stroke-width="20" stroke-linecap="round"><circle cx="114" cy="114" r="52"/><path d="M153 153l43 43"/></g>
</svg>\n`;
const tmpDir = join(web, '..', 'build', 'icon-src');
mkdirSync(tmpDir, { recursive: true });
writeFileSync(join(tmpDir, 'icon.svg'), appIcon);
render(join(tmpDir, 'icon.svg'), join(web, 'icon.png'), 256);

// The support-contact picture shipped by default: a neutral card that says where the real
// contact QR goes. Replace web/contact-qr.png with the support account's QR picture.
const contact = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="320" viewBox="0 0 320 320">
<rect width="320" height="320" rx="24" fill="#ffffff"/>
<rect x="12" y="12" width="296" height="296" rx="18" fill="#f1f5fb" stroke="#d6e0f0" stroke-width="2"/>
<g fill="none" stroke="#2563eb" stroke-width="10" stroke-linejoin="round">
<rect x="72" y="72" width="64" height="64" rx="8"/><rect x="184" y="72" width="64" height="64" rx="8"/><rect x="72" y="184" width="64" height="64" rx="8"/></g>
<g fill="#2563eb"><rect x="94" y="94" width="20" height="20" rx="3"/><rect x="206" y="94" width="20" height="20" rx="3"/><rect x="94" y="206" width="20" height="20" rx="3"/>
<rect x="184" y="184" width="24" height="24" rx="3"/><rect x="224" y="224" width="24" height="24" rx="3"/><rect x="224" y="184" width="24" height="12" rx="3"/><rect x="184" y="232" width="12" height="16" rx="3"/></g>
</svg>\n`;
writeFileSync(join(tmpDir, 'contact-qr.svg'), contact);
render(join(tmpDir, 'contact-qr.svg'), join(web, 'contact-qr.png'), 320);
markPlaceholder(join(web, 'contact-qr.png'));
console.log(`icons: ${ICON_SET_NAMES.length} names × ${Object.keys(SETS).length} sets written under ${join(web, 'icons')}`);

// A tEXt chunk "Comment: zuno:placeholder" before IEND: the settings page hides the contact card
// while the shipped picture is still this placeholder.
function markPlaceholder(file) {
  const png = readFileSync(file);
  const data = Buffer.from('Comment\0zuno:placeholder', 'latin1');
  const type = Buffer.from('tEXt', 'latin1');
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([type, data])));
  writeFileSync(file, Buffer.concat([png.subarray(0, png.length - 12), len, type, data, crc, png.subarray(png.length - 12)]));
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
