// A price-set file, previewed per sign and sent. The file is
//   {"name":"2026-12-17 morning","signs":{"1":["1.239","1.299",null,...],"2":[...]}}
// for the selected sites (every site when nothing is selected), or
//   {"name":"...","sites":{"north":{"1":[...]},"south":{...}}}
// naming its own sites. Each sign's values go out as one send command for it.
import { el, signKey, signLabel } from './dom.js';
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
  return { name: file.name, rows };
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
    const body = this.plan.rows.map((row) => {
      const sign = this.board.signs.get(signKey(row.site, row.id));
      row.missing = !sign;
      const cells = row.values.map((value, line) => {
        const now = sign?.values?.[line] ?? '';
        const changed = value !== null && value.trim() !== now.trim();
        return el('td', { class: changed ? 'changed' : 'kept', title: `now ${now.trim() || '–'}`, text: value ?? '(keep)' });
      });
      return el('tr', { class: row.missing ? 'missing' : '' }, el('td', { text: row.site }),
        el('td', { text: row.missing ? `${signLabel(row.id)} (not on the board: skipped)` : signLabel(row.id) }), ...cells);
    });
    const sending = this.plan.rows.filter((row) => !row.missing).length;
    this.message.textContent = `"${this.plan.name}": ${sending} sign(s) to change`;
    this.preview.append(el('table', {}, el('thead', {}, header), el('tbody', {}, ...body)));
    this.button.disabled = sending === 0;
  }

  async send() {
    if (!this.plan) return;
    const verify = document.getElementById('verify').checked;
    const commands = this.plan.rows.filter((row) => !row.missing).map((row) => {
      const command = { site: row.site, ids: [row.id], op: 'send', values: row.values };
      if (verify) command.verify = true;
      return command;
    });
    this.button.disabled = true;
    await this.sendPanel.submit(commands, `of price set "${this.plan.name}" sent`);
    this.button.disabled = false;
  }
}
