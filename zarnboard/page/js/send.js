// Selecting signs, typing six values (blank keeps the line), optionally a time,
// and sending; and the live list of results.
import { sendCommands } from './api.js';
import { el, formatTime, rfc3339, signKey } from './dom.js';
import { resultText } from './texts.js';
import { kLines } from './led.js';

const kMaxResultsShown = 200;

export class SendPanel {
  constructor(board) {
    this.board = board;
    this.inputs = [];
    const values = document.getElementById('values');
    for (let line = 1; line <= kLines; line += 1) {
      const input = el('input', { class: 'value', dataset: { line }, placeholder: 'keep', autocomplete: 'off' });
      this.inputs.push(input);
      values.append(el('label', {}, `Line ${line} `, input));
    }
    this.message = document.getElementById('send-message');
    this.selection = document.getElementById('selection');
    document.getElementById('send').addEventListener('click', () => this.send());
    document.getElementById('select-shown').addEventListener('click', () => board.pickShown());
    document.getElementById('select-none').addEventListener('click', () => board.pickNone());
    document.getElementById('filter').addEventListener('input', (event) => board.setFilter(event.target.value));
    this.showSelection();
  }

  showSelection() {
    const bySite = this.board.pickedBySite();
    const signs = [...bySite.values()].reduce((n, ids) => n + ids.length, 0);
    this.selection.textContent = signs ? `${signs} sign(s) at ${bySite.size} site(s) selected` : 'No sign selected';
  }

  say(text, failed = false) {
    this.message.textContent = text;
    this.message.classList.toggle('failed', failed);
  }

  async send() {
    const values = this.inputs.map((input) => (input.value.trim() === '' ? null : input.value.trim()));
    const bySite = this.board.pickedBySite();
    if (bySite.size === 0) return this.say('Select one or more signs first.', true);
    if (values.every((v) => v === null)) return this.say('Type at least one value; a blank line keeps what the sign shows.', true);
    const { atText, at, verify, force } = this.options();
    if (atText && !at) return this.say('The time is not a date and time.', true);
    const commands = [...bySite].map(([site, ids]) => {
      const command = { site, ids, op: 'send', values };
      if (verify) command.verify = true;
      if (at) command.at = at;
      if (force) command.force = true;
      return command;
    });
    const answer = await this.submit(commands, `${force ? 'forced and ' : ''}${at ? `scheduled for ${formatTime(at)}` : 'sent'}`);
    // A forced or timed send is a decision for one send, not for the next.
    if (answer?.ok) this.resetOptions();
  }

  // The shared options of Send and price sets.
  options() {
    const atText = document.getElementById('at').value;
    const at = atText ? rfc3339(atText) : null;
    return { atText, at, verify: document.getElementById('verify').checked, force: document.getElementById('force').checked };
  }

  resetOptions() {
    document.getElementById('force').checked = false;
    document.getElementById('at').value = '';
  }

  // Before sending to sites whose gateway is away: their commands wait at the
  // broker until it is back. False when the user would rather not.
  confirmOffline(sites) {
    const away = this.board.offlineAmong(sites);
    if (away.length === 0) return true;
    return window.confirm(`${away.join(', ')} ${away.length === 1 ? 'is' : 'are'} offline: the command waits at the broker `
      + 'until the gateway is back, and runs then. Send anyway?');
  }

  // Sends commands through the API and waits for their results on the board.
  async submit(commands, what) {
    if (!this.confirmOffline([...new Set(commands.map((command) => command.site))])) {
      this.say('Not sent.');
      return null;
    }
    this.say('Sending…');
    let answer;
    try {
      answer = await sendCommands(commands);
    } catch {
      return this.say('The board cannot be reached; nothing was sent.', true);
    }
    if (!answer.ok) return this.say(`Refused: ${answer.data?.error ?? answer.status}`, true);
    for (const command of answer.data.commands) {
      if (command.id !== null) this.board.expect(command.request_id, signKey(command.site, command.id));
    }
    const queued = answer.data.queued ? ' (the board has lost the broker: they go out once it is back)' : '';
    const waiting = answer.data.waiting?.length ? ` ${answer.data.waiting.join(', ')}: waiting at the broker until the site is back.` : '';
    this.say(`${answer.data.commands.length} command(s) ${what}; results follow per sign${queued}.${waiting}`);
    return answer;
  }
}

// The commands sent to offline sites, waiting at the broker.
export function showWaiting(board) {
  const list = board.waitingAtBroker();
  const panel = document.getElementById('waiting-panel');
  panel.hidden = list.length === 0;
  document.getElementById('waiting').replaceChildren(...list.map((w) => el('li', {},
    `${w.site}${w.id === null ? '' : `/${String(w.id).padStart(2, '0')}`} ${w.op} since ${formatTime(w.since)}`)));
}

export class ResultsList {
  constructor() {
    this.list = document.getElementById('results');
  }

  // A snapshot holds every result the board kept: it replaces what is listed.
  reset(results) {
    this.list.replaceChildren();
    this.lastSeq = 0;
    this.add(results);
  }

  // Results come in the board's order (seq); an update may repeat what a
  // snapshot sent just before it, and each is listed once.
  add(results) {
    for (const result of results ?? []) {
      if (result.seq <= (this.lastSeq ?? 0)) continue;
      this.lastSeq = result.seq;
      const where = result.id === null || result.id === undefined
        ? `${result.site}` : `${result.site}/${String(result.id).padStart(2, '0')}`;
      const item = el('li', { class: result.ok ? 'ok' : 'failed' },
        el('time', { text: formatTime(result.received) }), ` ${where} `, el('span', { text: resultText(result) }));
      this.list.prepend(item);
    }
    while (this.list.childElementCount > kMaxResultsShown) this.list.lastElementChild.remove();
  }
}
