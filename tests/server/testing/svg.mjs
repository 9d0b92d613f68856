// Paints a QR code's SVG into pixels for a QR reader, whichever server drew it: its <rect>
// elements and its <path> elements of straight lines (M, L, H, V, Z, absolute or relative), each
// filled (non-zero or even-odd) in its colour over those before it, sampled at the centre of
// every unit of the viewBox, row by row.
const PIXELS = 4; // per unit

const attributes = tag => Object.fromEntries([...tag.matchAll(/([A-Za-z:-]+)="([^"]*)"/g)].map(([, k, v]) => [k, v]));
const isLight = fill => /^(#fff|#ffffff|white|none|transparent)$/i.test(fill ?? '#000');

// The closed polygons of a path, as lists of [x, y].
function polygons(d) {
  const tokens = d.match(/[MmLlHhVvZz]|-?(?:\d+\.?\d*|\.\d+)(?:e-?\d+)?/g) ?? [];
  const shapes = [];
  let shape = null;
  let [x, y] = [0, 0];
  let command = null;
  for (let i = 0; i < tokens.length;) {
    if (/[a-z]/i.test(tokens[i])) command = tokens[i++];
    const relative = command === command.toLowerCase();
    const number = () => Number(tokens[i++]);
    switch (command.toUpperCase()) {
      case 'M':
        [x, y] = relative ? [x + number(), y + number()] : [number(), number()];
        shape = [[x, y]];
        shapes.push(shape);
        command = relative ? 'l' : 'L'; // pairs after a move are lines
        break;
      case 'L':
        [x, y] = relative ? [x + number(), y + number()] : [number(), number()];
        shape.push([x, y]);
        break;
      case 'H':
        x = relative ? x + number() : number();
        shape.push([x, y]);
        break;
      case 'V':
        y = relative ? y + number() : number();
        shape.push([x, y]);
        break;
      case 'Z':
        [x, y] = shape[0];
        break;
      default:
        throw new Error(`path command ${command} is not drawn here`);
    }
  }
  return shapes;
}

// The horizontal spans [from, to) a row at height `y` has inside the shapes, by the winding of
// the edges it crosses.
function spans(shapes, y, evenOdd) {
  const crossings = [];
  for (const shape of shapes) {
    for (let i = 0; i < shape.length; i++) {
      const [x1, y1] = shape[i];
      const [x2, y2] = shape[(i + 1) % shape.length];
      if ((y1 <= y) === (y2 <= y)) continue;
      crossings.push([x1 + ((y - y1) * (x2 - x1)) / (y2 - y1), y2 > y1 ? 1 : -1]);
    }
  }
  crossings.sort((a, b) => a[0] - b[0]);
  const result = [];
  let winding = 0;
  for (let i = 0; i < crossings.length; i++) {
    winding += crossings[i][1];
    const filled = evenOdd ? winding % 2 !== 0 : winding !== 0;
    if (filled && i + 1 < crossings.length) result.push([crossings[i][0], crossings[i + 1][0]]);
  }
  return result;
}

// → { pixels (RGBA), size } of a square SVG.
export function rasterize(svg) {
  const [minX, minY, side, height] = attributes(/<svg[^>]*>/.exec(svg)[0]).viewBox.trim().split(/[\s,]+/).map(Number);
  if (side !== height) throw new Error('not square');
  const dark = Array.from({ length: side }, () => new Array(side).fill(false));
  // Each unit whose centre lies in a span of its row takes the colour.
  const paint = (spansOf, fill) => {
    for (let row = 0; row < side; row++) {
      for (const [from, to] of spansOf(minY + row + 0.5)) {
        for (let col = Math.max(0, Math.ceil(from - minX - 0.5)); col < side && minX + col + 0.5 < to; col++) dark[row][col] = !isLight(fill);
      }
    }
  };
  for (const [tag, name] of svg.matchAll(/<(rect|path)\b[^>]*>/g)) {
    const a = attributes(tag);
    if (name === 'rect') {
      const length = v => (String(v).endsWith('%') ? (side * parseFloat(v)) / 100 : Number(v));
      const [x, y, w, h] = [a.x ?? 0, a.y ?? 0, a.width, a.height].map(length);
      paint(py => (py >= y && py < y + h ? [[x, x + w]] : []), a.fill);
    } else {
      const shapes = polygons(a.d);
      paint(py => spans(shapes, py, a['fill-rule'] === 'evenodd'), a.fill);
    }
  }
  const size = side * PIXELS;
  const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      if (dark[Math.floor(py / PIXELS)][Math.floor(px / PIXELS)]) pixels.fill(0, (py * size + px) * 4, (py * size + px) * 4 + 3);
    }
  }
  return { pixels, size };
}
