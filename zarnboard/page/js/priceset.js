// A price-set file, previewed per sign and sent. The file is
//   {"name":"2026-12-17 morning","date":"2026-12-17","signs":{"1":["1.239","1.299",null,...],"2":[...]}}
// for the selected sites (every site when nothing is selected), or
//   {"name":"...","sites":{"north":{"1":[...]},"south":{...}}}
// naming its own sites. The set goes out as one priceset command per site; a
// set for several sites is planned at every site first and sent only when
// every site accepts it. The preview checks each value against the format the
// sign has now and marks what would be refused.
import { sendCommands } from './api.js';
import { el, formatTime, signKey, signLabel } from './dom.js';
import { fitValue } from './fit.js';
import { kLines } from './led.js';

const kMaxFileBytes = 4 * 1024 * 1024;

function readSigns(signs, where) {
  if (typeof signs !== 'object' || signs === null || Array.isArray(signs)) throw new Error(`${where}: "signs" is not values by Sign ID`);
  const out = [];
  for (const [id, values] of Object.entries(signs)) {
    if (!/^\d{1,2}$/.test(id)) throw new Error(`${where}: "${id}" is not a Sign ID 0 to 99`);
    if (!Array.isArray(values) || values.length > kLines
        || values.some((v) => v !== null && typeof v !== 'string')) {
      throw new Error(`${where}, sign ${id}: the values are not a list of at most six texts or nulls`);
    }
    const six = [...values];
    while (six.length < kLines) six.push(null);
    out.push({ id: Number(id), values: six });
  }
  return out;
}

export function parsePriceSet(text, defaultSites) {
  let file;
  try {
    file = JSON.parse(text);
  } catch (error) {
    throw new Error(`the file is not JSON: ${error.message}`);
  }
  if (typeof file?.name !== 'string' || file.name === '') throw new Error('the file has no "name"');
  const rows = [];
  if (file.sites !== undefined) {
    if (typeof file.sites !== 'object' || file.sites === null) throw new Error('"sites" is not signs by site');
    for (const [site, signs] of Object.entries(file.sites)) {
      for (const sign of readSigns(signs, `site ${site}`)) rows.push({ site, ...sign });
    }
  } else {
    const signs = readSigns(file.signs, 'the file');
    for (const site of defaultSites) for (const sign of signs) rows.push({ site, ...sign });
  }
  if (file.date !== undefined && typeof file.date !== 'string') throw new Error('"date" is not a day such as 2026-12-17');
  return { name: file.name, date: file.date, rows };
}

export class PriceSetPanel {
  constructor(board, sendPanel) {
    this.board = board;
    this.sendPanel = sendPanel;
    this.plan = null;
    this.message = document.getElementById('priceset-message');
    this.preview = document.getElementById('priceset-preview');
    this.button = document.getElementById('priceset-send');
    document.getElementById('priceset-file').addEventListener('change', (event) => this.load(event.target.files[0]));
    this.button.addEventListener('click', () => this.send());
  }

  async load(file) {
    this.plan = null;
    this.button.disabled = true;
    this.preview.replaceChildren();
    if (!file) return;
    if (file.size > kMaxFileBytes) {
      this.message.textContent = 'The file is over 4 MiB.';
      return;
    }
    const picked = [...this.board.pickedBySite().keys()];
    const sites = picked.length ? picked : [...this.board.sites.keys()];
    try {
      this.plan = parsePriceSet(await file.text(), sites);
    } catch (error) {
      this.message.textContent = `Cannot use ${file.name}: ${error.message}`;
      return;
    }
    this.show();
  }

  show() {
    const header = el('tr', {}, el('th', { text: 'Site' }), el('th', { text: 'Sign' }),
      ...Array.from({ length: kLines }, (_, i) => el('th', { text: `Line ${i + 1}` })));
    let refusals = 0;
    const body = this.plan.rows.map((row) => {
      const sign = this.board.signs.get(signKey(row.site, row.id));
      row.missing = !sign;
      const cells = row.values.map((value, line) => {
        const now = sign?.values?.[line] ?? '';
        const format = sign?.formats?.[line]?.trim();
        if (value === null) return el('td', { class: 'kept', title: `now ${now.trim() || '–'}`, text: '(keep)' });
        // Checked against the format the sign has now, when the board knows it.
        const fit = format ? fitValue(value, format) : { ok: true };
        if (!fit.ok) {
          refusals += 1;
          return el('td', { class: 'refused', title: `refused: does not fit ${format}: ${fit.why}`, text: `${value} ✗` });
        }
        const changed = value.trim() !== now.trim();
        return el('td', { class: changed ? 'changed' : 'same', title: `now ${now.trim() || '–'}${format ? ` (format ${format})` : ''}`, text: value });
      });
      return el('tr', { class: row.missing ? 'missing' : '', dataset: { site: row.site, id: row.id } }, el('td', { text: row.site }),
        el('td', { text: row.missing ? `${signLabel(row.id)} (not on the board: skipped)` : signLabel(row.id) }), ...cells);
    });
    const sending = this.plan.rows.filter((row) => !row.missing).length;
    const sites = new Set(this.plan.rows.filter((row) => !row.missing).map((row) => row.site)).size;
    this.message.textContent = `"${this.plan.name}": ${sending} sign(s) at ${sites} site(s)`
      + (refusals ? `; ${refusals} value(s) do not fit their sign's format and would be refused (marked ✗)` : '');
    this.message.classList.toggle('failed', refusals > 0);
    this.preview.append(el('table', {}, el('thead', {}, header), el('tbody', {}, ...body)));
    this.button.disabled = sending === 0;
  }

  // One request for the whole set: {"op":"priceset","name":...,"sites":{...}}.
  async send() {
    if (!this.plan) return;
    const { atText, at, verify, force } = this.sendPanel.options();
    if (atText && !at) return this.say('The time is not a date and time.', true);
    const sites = {};
    for (const row of this.plan.rows.filter((r) => !r.missing)) {
      sites[row.site] ??= {};
      sites[row.site][String(row.id)] = row.values;
    }
    if (!this.sendPanel.confirmOffline(Object.keys(sites))) return this.say('Not sent.');
    const command = { op: 'priceset', name: this.plan.name, sites };
    // The gateways refuse a set whose date has passed, each by its own clock.
    if (this.plan.date !== undefined) command.date = this.plan.date;
    if (at) command.at = at;
    if (verify) command.verify = true;
    if (force) command.force = true;
    this.button.disabled = true;
    const several = Object.keys(sites).length > 1;
    this.say(several ? 'Planning the set at every site…' : 'Sending…');
    let answer;
    try {
      answer = await sendCommands(command);
    } catch {
      answer = null;
    }
    this.button.disabled = false;
    if (!answer) return this.say('The board cannot be reached; nothing was sent.', true);
    if (!answer.ok) {
      this.markRefusals(answer.data?.sites ?? []);
      return this.say(`Not sent: ${answer.data?.error ?? answer.status}`, true);
    }
    this.sendPanel.resetOptions();
    const waiting = answer.data.waiting?.length ? ` ${answer.data.waiting.join(', ')}: waiting at the broker.` : '';
    this.say(`"${this.plan.name}" ${force ? 'forced and ' : ''}${at ? `scheduled for ${formatTime(at)}` : 'sent'} `
      + `to ${answer.data.commands.length} site(s); each site's result follows.${waiting}`);
  }

  say(text, failed = false) {
    this.message.textContent = text;
    this.message.classList.toggle('failed', failed);
  }

  // The signs a site refused, with its reason, marked in the preview.
  markRefusals(sites) {
    for (const site of sites) {
      for (const sign of site.signs ?? []) {
        if (!sign.refused) continue;
        const row = [...this.preview.querySelectorAll('tbody tr')]
          .find((tr) => tr.dataset.site === site.site && Number(tr.dataset.id) === sign.id);
        if (!row) continue;
        row.classList.add('refused');
        row.title = `${site.site} refused it: ${sign.error}`;
      }
    }
  }
}
