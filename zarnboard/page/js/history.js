// A sign's history, opened from its card: a chart of each line's value over
// time with a mark at each change, its results newest first (forced guards and
// errors with them), and its export.
import { getJson } from './api.js';
import { resultText } from './texts.js';
import { drawHistoryCharts } from './chart.js';
import { el, formatTime, rfc3339, signLabel } from './dom.js';

const kDefaultDays = 31;
const kPageSize = 5000;

export function historyQuery({ site, id, from, to }) {
  const query = new URLSearchParams({ site });
  if (id !== null && id !== undefined && id !== '') query.set('id', String(id));
  if (from) query.set('from', from);
  if (to) query.set('to', to);
  return query.toString();
}

// Every change of a site or sign in the period, page after page. A period
// that runs to now ends when the first page is asked, so that what comes
// meanwhile does not shift the pages.
export async function allChanges(given) {
  const params = new URLSearchParams(given);
  if (!params.has('to')) params.set('to', new Date().toISOString());
  const query = params.toString();
  const changes = [];
  let offset = 0;
  for (;;) {
    const answer = await getJson(`/api/history?${query}&limit=${kPageSize}&offset=${offset}`);
    if (!answer.ok) throw new Error(answer.data?.error ?? `the board answered ${answer.status}`);
    changes.push(...answer.data.changes);
    if (answer.data.next === null || answer.data.next === undefined) return changes;
    offset = answer.data.next;
  }
}

export class HistoryPanel {
  constructor(sitesContainer) {
    this.view = document.getElementById('history');
    this.title = document.getElementById('history-title');
    this.charts = document.getElementById('history-chart');
    this.results = document.getElementById('history-results');
    this.message = document.getElementById('history-message');
    this.from = document.getElementById('history-from');
    this.to = document.getElementById('history-to');
    this.csv = document.getElementById('history-csv');
    document.getElementById('history-close').addEventListener('click', () => this.close());
    document.getElementById('history-show').addEventListener('click', () => this.load());
    // The cards are made and remade by the board: one listener for all of them.
    sitesContainer.addEventListener('click', (event) => {
      const button = event.target.closest('button.history-open');
      if (!button) return;
      const key = button.closest('article.sign')?.dataset.key ?? '';
      const cut = key.lastIndexOf('/');
      this.open(key.slice(0, cut), Number(key.slice(cut + 1)));
    });
  }

  open(site, id) {
    this.site = site;
    this.id = id;
    this.title.textContent = `${site} · ${signLabel(id)}: history`;
    if (!this.from.value) {
      const start = new Date(Date.now() - kDefaultDays * 24 * 3600 * 1000);
      start.setMinutes(start.getMinutes() - start.getTimezoneOffset());
      this.from.value = start.toISOString().slice(0, 19);
    }
    this.view.hidden = false;
    this.load();
  }

  close() {
    this.view.hidden = true;
  }

  period() {
    const from = this.from.value ? rfc3339(this.from.value) : null;
    const to = this.to.value ? rfc3339(this.to.value) : null;
    return { from, to };
  }

  async load() {
    const query = historyQuery({ site: this.site, id: this.id, ...this.period() });
    this.csv.href = `/api/history.csv?${query}`;
    this.message.textContent = 'Reading the history…';
    let sign;
    let changes;
    try {
      sign = await getJson(`/api/history/sign?${query}`);
      if (!sign.ok) throw new Error(sign.data?.error ?? `the board answered ${sign.status}`);
      changes = await allChanges(query);
    } catch (error) {
      this.message.textContent = `The history cannot be read: ${error.message}`;
      return;
    }
    const charts = drawHistoryCharts(this.charts, sign.data, changes, formatTime);
    const cut = sign.data.cut ? ' (more than the board reads at once: shorten the period)' : '';
    this.message.textContent = charts.length
      ? `${changes.length} change(s) from ${formatTime(sign.data.from)} to ${formatTime(sign.data.to)}${cut}`
      : 'Nothing recorded for this sign in the period.';
    this.results.replaceChildren(...sign.data.results.map((result) => el('li', { class: result.ok ? 'ok' : 'failed' },
      el('time', { text: formatTime(result.time ?? result.received) }), ' ', el('span', { text: resultText(result) }))));
  }
}
