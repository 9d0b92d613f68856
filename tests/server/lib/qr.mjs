// A QR code as an SVG document, for the two-factor set-up: the page shows it as an image, so it
// holds no script, no link and no outside reference.
import qrcode from 'qrcode-generator';

const QUIET_ZONE = 4; // modules of white around the symbol, as scanners expect

// The dark modules of the symbol for `text` (ASCII, byte mode, error correction M, the smallest
// version that holds it), as rows of booleans.
export function qrModules(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const size = qr.getModuleCount();
  return Array.from({ length: size }, (_, row) => Array.from({ length: size }, (_, col) => qr.isDark(row, col)));
}

export function qrSvg(text) {
  const modules = qrModules(text);
  const side = modules.length + 2 * QUIET_ZONE;
  let path = '';
  modules.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) {
      if (!row[x]) continue;
      let run = 1;
      while (x + run < row.length && row[x + run]) run++;
      path += `M${x + QUIET_ZONE} ${y + QUIET_ZONE}h${run}v1h-${run}z`;
      x += run - 1;
    }
  });
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}" width="${side * 4}" height="${side * 4}" shape-rendering="crispEdges">` +
    `<rect width="${side}" height="${side}" fill="#fff"/><path fill="#000" d="${path}"/></svg>`;
}
