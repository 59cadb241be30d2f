// Elements are built from data as text only: no data from the broker or a file
// ever becomes markup (captions, values, site names and errors are all text).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

const timeFormat = new Intl.DateTimeFormat(undefined, {
  day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit',
});

const formatted = new Map();
const kMaxFormatted = 5000;

// "17 Dec, 06:00:00" in the viewer's own time; the text itself when unreadable.
// A chain's signs often share their times: each is formatted once.
export function formatTime(text) {
  if (!text) return '';
  let shown = formatted.get(text);
  if (shown === undefined) {
    const time = new Date(text);
    shown = Number.isNaN(time.getTime()) ? String(text) : timeFormat.format(time);
    if (formatted.size >= kMaxFormatted) formatted.clear();
    formatted.set(text, shown);
  }
  return shown;
}

// How long ago a time was, roughly: "40 s", "3 min", "2 h", "5 d".
export function ageText(text, now = Date.now()) {
  const seconds = Math.max(0, Math.round((now - new Date(text).getTime()) / 1000));
  if (Number.isNaN(seconds)) return 'an unknown time';
  if (seconds < 90) return `${seconds} s`;
  if (seconds < 90 * 60) return `${Math.round(seconds / 60)} min`;
  if (seconds < 48 * 3600) return `${Math.round(seconds / 3600)} h`;
  return `${Math.round(seconds / 86400)} d`;
}

// A local date and time (datetime-local) as RFC 3339 with the local offset.
export function rfc3339(localText) {
  const time = new Date(localText);
  if (Number.isNaN(time.getTime())) return null;
  const pad = (n) => String(Math.abs(n)).padStart(2, '0');
  const offset = -time.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())}T`
    + `${pad(time.getHours())}:${pad(time.getMinutes())}:${pad(time.getSeconds())}`
    + `${sign}${pad(Math.trunc(offset / 60))}:${pad(offset % 60)}`;
}

export const signKey = (site, id) => `${site}/${id}`;
export const signLabel = (id) => `Sign ${String(id).padStart(2, '0')}`;
