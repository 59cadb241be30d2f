// "As of a time": every sign of the chain, or those the filter shows, drawn as
// it stood then from what it reported and what was desired, with a mark where
// the two differed. Sites get their cards, and cards their LED boards, as they
// come near the screen: a chain has tens of thousands of signs.
import { getJson } from './api.js';
import { el, formatTime, rfc3339, signLabel } from './dom.js';
import { drawBoard } from './led.js';

function differsText(sign) {
  if (!sign.differs?.length) return '';
  return sign.differs.map((line) => {
    const shown = (sign.values?.[line - 1] ?? '').trim() || 'blank';
    const wanted = sign.desired?.values?.[line - 1] ?? '';
    return `line ${line} showed ${shown}, desired ${wanted.trim() || 'blank'}`;
  }).join('; ');
}

export class AsOfView {
  constructor(board, liveView) {
    this.board = board;
    this.liveView = liveView;
    this.view = document.getElementById('asof');
    this.input = document.getElementById('asof-at');
    this.message = document.getElementById('asof-message');
    document.getElementById('asof-show').addEventListener('click', () => this.show());
    document.getElementById('asof-live').addEventListener('click', () => this.back());
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) if (entry.isIntersecting) this.fill(entry.target);
    }, { rootMargin: '600px' });
  }

  async show() {
    const at = rfc3339(this.input.value);
    if (!at) {
      this.message.textContent = 'Pick a date and time.';
      return;
    }
    this.message.textContent = 'Reading the history…';
    // One site named whole by the filter is asked alone; otherwise the chain.
    const [sitePart, idPart] = this.board.filterText.split('/');
    const exact = sitePart && this.board.sites.has(sitePart) ? sitePart : '';
    const query = new URLSearchParams({ at });
    if (exact) query.set('site', exact);
    const answer = await getJson(`/api/history/asof?${query}`);
    if (!answer.ok) {
      this.message.textContent = `The history cannot be read: ${answer.data?.error ?? answer.status}`;
      return;
    }
    const signs = answer.data.signs.filter((sign) => this.board.siteMatches(sign.site)
      && (idPart === undefined || this.board.idMatches(sign.id)));
    this.lay(answer.data, signs);
    const differing = signs.filter((sign) => sign.differs?.length).length;
    this.message.textContent = `${signs.length} sign(s) as of ${formatTime(answer.data.at)}; `
      + `${differing} showed other than desired`;
  }

  lay(answer, signs) {
    this.observer.disconnect();
    this.bySite = new Map();
    for (const sign of signs) {
      if (!this.bySite.has(sign.site)) this.bySite.set(sign.site, []);
      this.bySite.get(sign.site).push(sign);
    }
    const statuses = new Map(answer.sites.map((site) => [site.site, site]));
    const sections = [];
    for (const [name, siteSigns] of this.bySite) {
      const status = statuses.get(name);
      const said = status ? `${status.status} since ${formatTime(status.since)}` : 'no status recorded by then';
      const section = el('section', { class: 'site asof-site', dataset: { site: name } },
        el('header', {}, el('h2', { text: name }), el('span', { class: 'status', text: said })),
        el('div', { class: 'signs' }));
      section.dataset.count = String(siteSigns.length);
      sections.push(section);
      this.observer.observe(section);
    }
    this.view.replaceChildren(el('h2', { class: 'asof-title', text: `As of ${formatTime(answer.at)}` }), ...sections);
    this.liveView.hidden = true;
    this.view.hidden = false;
  }

  // A site's cards, made once it comes near the screen.
  fill(section) {
    this.observer.unobserve(section);
    const grid = section.querySelector('.signs');
    for (const sign of this.bySite.get(section.dataset.site) ?? []) {
      const canvas = el('canvas', { class: 'led', role: 'img' });
      const differs = differsText(sign);
      const by = sign.desired?.by ? `desired by ${sign.desired.by}` : '';
      const card = el('article', { class: `sign asof-sign${differs ? ' asof-differs' : ''}`, dataset: { key: `${sign.site}/${sign.id}` } },
        el('header', {}, el('span', { class: 'name', text: signLabel(sign.id) }),
          el('span', { class: 'time', text: `since ${formatTime(sign.time)}` })),
        canvas,
        el('p', { class: 'differs', text: differs || (sign.attention ? `attention: ${sign.attention}` : 'as desired') }),
        by ? el('p', { class: 'by', text: by }) : null);
      canvas.dataset.values = JSON.stringify(sign.values);
      canvas.setAttribute('aria-label', sign.values.map((v, i) => `line ${i + 1}: ${(v ?? '').trim() || 'blank'}`).join(', '));
      grid.append(card);
      drawBoard(canvas, sign.values, sign.formats);
    }
  }

  back() {
    this.observer.disconnect();
    this.view.hidden = true;
    this.view.replaceChildren();
    this.liveView.hidden = false;
    this.message.textContent = '';
  }
}
