// The inspector's export: a site's (or one sign's) changes over a period, one
// row per change, as CSV or as a printable page.
import { allChanges, historyQuery } from './history.js';
import { el, formatTime, rfc3339 } from './dom.js';

const kColumns = [
  ['time', 'Time'], ['site', 'Site'], ['id', 'Sign ID'], ['line', 'Line'], ['value', 'Value shown'],
  ['format', 'Format'], ['desired', 'Desired value'], ['by', 'By'], ['request_id', 'request_id'],
  ['price_set', 'Price set'], ['confirmed_at', 'Confirmed at'], ['audit', 'Audit head'],
];

export class ExportPanel {
  constructor() {
    this.site = document.getElementById('export-site');
    this.id = document.getElementById('export-id');
    this.from = document.getElementById('export-from');
    this.to = document.getElementById('export-to');
    this.csv = document.getElementById('export-csv');
    this.message = document.getElementById('export-message');
    this.print = document.getElementById('print');
    for (const input of [this.site, this.id, this.from, this.to]) input.addEventListener('input', () => this.update());
    document.getElementById('export-print').addEventListener('click', () => this.printable());
    document.getElementById('print-close').addEventListener('click', () => this.closePrintable());
    this.update();
  }

  query() {
    const site = this.site.value.trim();
    if (!site) return null;
    return historyQuery({
      site, id: this.id.value.trim(),
      from: this.from.value ? rfc3339(this.from.value) : null, to: this.to.value ? rfc3339(this.to.value) : null,
    });
  }

  update() {
    const query = this.query();
    this.csv.toggleAttribute('hidden', !query);
    if (query) this.csv.href = `/api/history.csv?${query}`;
    this.message.textContent = query ? '' : 'Name a site (and a Sign ID for one sign).';
  }

  async printable() {
    const query = this.query();
    if (!query) return;
    this.message.textContent = 'Reading the history…';
    let changes;
    try {
      changes = await allChanges(query);
    } catch (error) {
      this.message.textContent = `The history cannot be read: ${error.message}`;
      return;
    }
    this.message.textContent = '';
    const id = this.id.value.trim();
    const what = `${this.site.value.trim()}${id ? ` sign ${id}` : ''}`;
    const period = `${this.from.value ? formatTime(rfc3339(this.from.value)) : 'the start'} to `
      + `${this.to.value ? formatTime(rfc3339(this.to.value)) : 'now'}`;
    const rows = changes.map((change) => el('tr', {}, ...kColumns.map(([field]) => {
      const value = change[field];
      return el('td', { text: value === null || value === undefined ? '' : String(value) });
    })));
    document.getElementById('print-title').textContent = `Changes of ${what}, ${period}: ${changes.length}`;
    document.getElementById('print-table').replaceChildren(
      el('thead', {}, el('tr', {}, ...kColumns.map(([, title]) => el('th', { text: title })))),
      el('tbody', {}, ...rows));
    document.body.classList.add('printing');
    this.print.hidden = false;
    window.print();
  }

  closePrintable() {
    document.body.classList.remove('printing');
    this.print.hidden = true;
  }
}
