// A sign's six lines drawn as its LED board shows them, with the look of
// VirtualSign's panel: seven-segment digits, lit in orange-red on a dark board.

// A digit in units: segments in a 10 x 18 box, cells 13 apart, lines 24 apart,
// a margin of 3 and a column of 10 for the line number.
const kDigitWidth = 10;
const kDigitHeight = 18;
const kCellPitch = 13;
const kLinePitch = 24;
const kMargin = 3;
const kLabelWidth = 10;
const kThickness = 1.8;
const kGap = 0.35;
const kMinCellsAcross = 8;
export const kLines = 6;
// Pixels per unit on the page.
export const kScale = 1.25;

const kBoard = 'rgb(14,14,16)';
const kLit = 'rgb(255,56,20)';
const kDark = 'rgb(42,12,8)';
// The line numbers: light enough on the dark board to read at normal zoom.
const kLabel = 'rgb(190,190,200)';

// Segments a..g as [x0, y0, x1, y1].
const kSegments = [
  [1, 1, 9, 1], [9, 1, 9, 9], [9, 9, 9, 17], [1, 17, 9, 17], [1, 9, 1, 17], [1, 1, 1, 9], [1, 9, 9, 9],
];
// Lit segments of 0..9, bit 0 = a ... bit 6 = g.
const kDigitSegments = [0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f];

const isDigit = (c) => c >= '0' && c <= '9';

// The digits of a line with Display format `format` showing `value`: "8" shows
// the value's character at that position (dark unless a digit), "9" and "1"
// are fixed digits, "." a fixed point lit at the digit before it; any other
// format character takes no position.
export function ledCells(format, value) {
  const cells = [];
  let position = 0;
  for (const f of format ?? '') {
    const shown = position < (value ?? '').length ? value[position] : ' ';
    if (f === '8') {
      cells.push({ glyph: isDigit(shown) ? shown : ' ', point: false });
    } else if (f === '9' || f === '1') {
      cells.push({ glyph: f, point: false });
    } else if (f === '.') {
      if (cells.length === 0 || cells[cells.length - 1].point) cells.push({ glyph: ' ', point: false });
      cells[cells.length - 1].point = true;
    } else {
      continue;
    }
    position += 1;
  }
  return cells;
}

function segmentPath(context, [x0, y0, x1, y1]) {
  const h = kThickness / 2;
  const across = y0 === y1;
  const [ax, ay] = across ? [1, 0] : [0, 1];
  const [sx, sy] = across ? [0, 1] : [1, 0];
  const a = [x0 + ax * kGap, y0 + ay * kGap];
  const b = [x1 - ax * kGap, y1 - ay * kGap];
  const points = [
    a,
    [a[0] + ax * h - sx * h, a[1] + ay * h - sy * h],
    [b[0] - ax * h - sx * h, b[1] - ay * h - sy * h],
    b,
    [b[0] - ax * h + sx * h, b[1] - ay * h + sy * h],
    [a[0] + ax * h + sx * h, a[1] + ay * h + sy * h],
  ];
  context.beginPath();
  context.moveTo(...points[0]);
  for (const point of points.slice(1)) context.lineTo(...point);
  context.closePath();
}

function paintCell(context, cell) {
  const segments = isDigit(cell.glyph) ? kDigitSegments[cell.glyph.charCodeAt(0) - 48] : 0;
  kSegments.forEach((segment, i) => {
    context.fillStyle = segments & (1 << i) ? kLit : kDark;
    segmentPath(context, segment);
    context.fill();
  });
  context.fillStyle = cell.point ? kLit : kDark;
  context.beginPath();
  context.arc(kDigitWidth + 0.9, kDigitHeight - 1, 1.0, 0, 2 * Math.PI);
  context.fill();
}

export function cellsAcross(lines) {
  return Math.max(kMinCellsAcross, ...lines.map((cells) => cells.length));
}

// The size in units of a board with `across` digits a line.
export function boardUnits(across) {
  return { width: 2 * kMargin + kLabelWidth + across * kCellPitch, height: 2 * kMargin + kLines * kLinePitch };
}

// Gives back a drawn board's pixels (its size on the page stays): a chain's
// boards out of view would otherwise hold hundreds of megabytes.
export function freeBoard(canvas) {
  if (canvas.width === 0) return;
  canvas.width = 0;
  canvas.height = 0;
  canvas.dataset.dirty = '1';
}

// Draws the six lines (values and formats, six each) onto canvas.
export function drawBoard(canvas, values, formats) {
  const lines = [];
  for (let line = 0; line < kLines; line += 1) lines.push(ledCells(formats?.[line] ?? '', values?.[line] ?? ''));
  const units = boardUnits(cellsAcross(lines));
  const ratio = window.devicePixelRatio || 1;
  canvas.style.width = `${units.width * kScale}px`;
  canvas.style.height = `${units.height * kScale}px`;
  canvas.width = Math.round(units.width * kScale * ratio);
  canvas.height = Math.round(units.height * kScale * ratio);
  const context = canvas.getContext('2d');
  context.setTransform(kScale * ratio, 0, 0, kScale * ratio, 0, 0);
  context.fillStyle = kBoard;
  context.fillRect(0, 0, units.width, units.height);
  context.font = 'bold 9px sans-serif';
  context.textBaseline = 'middle';
  lines.forEach((cells, line) => {
    const top = kMargin + line * kLinePitch + (kLinePitch - kDigitHeight) / 2;
    context.fillStyle = kLabel;
    context.fillText(String(line + 1), kMargin, top + kDigitHeight / 2);
    cells.forEach((cell, i) => {
      context.save();
      context.translate(kMargin + kLabelWidth + i * kCellPitch, top);
      paintCell(context, cell);
      context.restore();
    });
  });
}
