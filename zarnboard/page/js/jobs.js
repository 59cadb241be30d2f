// The sign jobs besides prices, for the selected signs: fetch, formats,
// dimming and the self test; each sign's result follows on its card.
import { el } from './dom.js';
import { kLines } from './led.js';

export class JobsPanel {
  constructor(board, sendPanel) {
    this.board = board;
    this.sendPanel = sendPanel;
    this.message = document.getElementById('jobs-message');
    this.formats = [];
    const formats = document.getElementById('job-formats');
    for (let line = 1; line <= kLines; line += 1) {
      const input = el('input', { class: 'format', dataset: { line }, placeholder: 'keep', autocomplete: 'off' });
      this.formats.push(input);
      formats.append(el('label', {}, `Format ${line} `, input));
    }
    document.getElementById('job-fetch').addEventListener('click', () => this.run({ op: 'fetch' }, 'fetch'));
    document.getElementById('job-selftest').addEventListener('click', () => this.run({ op: 'selftest' }, 'self test'));
    document.getElementById('job-formats-send').addEventListener('click', () => this.sendFormats());
    document.getElementById('job-dim').addEventListener('click', () => this.sendDimming());
  }

  say(text, failed = false) {
    this.message.textContent = text;
    this.message.classList.toggle('failed', failed);
  }

  // A job for the given signs of a site (a card's or a site's Fetch), or for the selection.
  async run(fields, what, bySite = this.board.pickedBySite()) {
    if (bySite.size === 0) return this.say('Select one or more signs first.', true);
    const commands = [...bySite].map(([site, ids]) => ({ site, ids, ...fields }));
    const answer = await this.sendPanel.submit(commands, `sent (${what})`);
    if (answer && !answer.ok) this.say(`Refused: ${answer.data?.error ?? answer.status}`, true);
    else if (answer) this.say(`${what}: ${answer.data.commands.length} command(s) sent; results follow per sign.`);
    return answer;
  }

  sendFormats() {
    const formats = this.formats.map((input) => input.value.trim());
    const last = formats.reduce((end, format, i) => (format ? i + 1 : end), 0);
    if (last === 0) return this.say('Type at least one format, such as 8.888 or 8888.88.', true);
    if (formats.slice(0, last).includes('')) return this.say('Give the formats from line 1 on, without a gap.', true);
    // Lines after the last one given keep the formats the sign has.
    return this.run({ op: 'formats', formats: formats.slice(0, last) }, 'formats');
  }

  sendDimming() {
    const level = (id) => Number(document.getElementById(id).value);
    const fixed = document.querySelector('input[name=dim-mode]:checked').value === 'fixed';
    return this.run(fixed ? { op: 'dim', level: level('dim-level') } : { op: 'dim', auto: [level('dim-day'), level('dim-night')] },
      'dimming');
  }
}
