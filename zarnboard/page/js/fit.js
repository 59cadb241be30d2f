// A value fitted to a line's Display format, as the gateways fit it: integer
// digits right-aligned in the integer positions, the fraction left-aligned
// after the point, never rounded. The page checks a price set with it before
// anything is sent; the gateway's own check (and its price guards) decide.
const isPosition = (c) => c === '8' || c === '.' || c === '9' || c === '1';

// { ok: true, field } or { ok: false, why }.
export function fitValue(value, format) {
  const layout = [...(format ?? '')].filter(isPosition);
  const point = layout.indexOf('.');
  const integer = [];
  const fraction = [];
  layout.forEach((c, i) => { if (c === '8') (point >= 0 && i > point ? fraction : integer).push(i); });
  if (integer.length === 0 && fraction.length === 0) return { ok: true, field: value };
  const text = value.trim();
  const match = /^([0-9]*)(?:\.([0-9]*))?$/.exec(text);
  if (!match) return { ok: false, why: 'only digits and one point are allowed' };
  if (text === '.') return { ok: false, why: 'a point without digits' };
  const [, whole, decimals = ''] = match;
  if (whole.length > integer.length) return { ok: false, why: `${whole.length} integer digits, ${integer.length} positions` };
  if (decimals.length > fraction.length) return { ok: false, why: `${decimals.length} decimals, ${fraction.length} positions` };
  const field = [...layout];
  for (const slot of [...integer, ...fraction]) field[slot] = ' ';
  const offset = integer.length - whole.length;
  [...whole].forEach((digit, i) => { field[integer[offset + i]] = digit; });
  [...decimals].forEach((digit, i) => { field[fraction[i]] = digit; });
  return { ok: true, field: field.join('') };
}
