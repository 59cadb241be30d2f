// The sites in a grid, each sign as its LED board with the time of its last
// change, its last result and its pending scheduled commands.
import { el, formatTime, signKey, signLabel } from './dom.js';
import { drawBoard, kLines } from './led.js';

// refused: the broker's ACL shuts the site's gateway out of its commands.
const kStatusText = { online: 'online', offline: 'offline', refused: 'refused', unsynced: 'unsynced' };
const kSitesPerSlice = 100;

// One sign's card, made once and cloned for every sign: far quicker than
// building thousands of cards element by element.
let cardPrototype = null;
function cloneCard() {
  cardPrototype ??= el('article', { class: 'sign' },
    el('header', {}, el('label', {}, el('input', { type: 'checkbox', class: 'pick' }), el('span', { class: 'name' })),
      el('span', { class: 'time' }), el('button', { type: 'button', class: 'history-open', text: 'History' })),
    el('div', { class: 'panel' }, el('ol', { class: 'captions' }), el('canvas', { class: 'led', role: 'img' })),
    el('p', { class: 'result' }),
    el('ul', { class: 'pending' }));
  return cardPrototype.cloneNode(true);
}

function statusText(site) {
  const shown = kStatusText[site.status] ?? 'unsynced';
  if (site.status !== 'offline') return shown;
  return site.since ? `offline since ${formatTime(site.since)}` : 'offline (since before the board looked)';
}

// What the board may not show whole: signs the gateway keeps a state of that
// never came, and a broker that lost the gateway's session (commands lost).
function siteWarnings(site) {
  const warnings = [];
  if (site.missing?.length) warnings.push(`No state of sign ${site.missing.join(', ')}: the board may show less than the site has.`);
  if (site.session_lost) warnings.push(`The broker lost this gateway's session at ${formatTime(site.session_lost)}: commands sent while it was away may be lost.`);
  return warnings.join(' ');
}

export function resultText(result) {
  if (!result) return 'no result yet';
  const what = result.op ?? 'command';
  if (!result.ok) return `${what} failed: ${result.error ?? 'no reason given'}`;
  if (result.scheduled) return `${what} scheduled for ${formatTime(result.at)}`;
  const forced = result.forced?.length ? ` (forced: ${result.forced.join('; ')})` : '';
  if (result.verified === false) return `${what} done${forced}, but verify found other values (lines ${(result.differing ?? []).join(', ')})`;
  return `${what} done${result.verified ? ', verified' : ''}${forced} ${formatTime(result.time)}`;
}

function valuesText(values) {
  return (values ?? []).map((v, i) => `line ${i + 1}: ${v === null || v === undefined ? 'kept' : v.trim() || 'blank'}`).join(', ');
}

export class Board {
  constructor(container, { onPickChanged, onCancel }) {
    this.container = container;
    this.onPickChanged = onPickChanged;
    this.onCancel = onCancel;
    this.sites = new Map(); // name -> { data, node, status, grid, ids: Set, cards: Map(id -> card), shown }
    this.signs = new Map(); // key -> sign data
    this.picked = new Set();
    this.waiting = new Map(); // request_id -> key, commands sent from this page
    this.filterText = '';
    this.connected = false;
    // A chain has thousands of signs: a site's cards are made when it comes
    // near the screen, and a sign's LED board is drawn when it is in view.
    this.siteObserver = new IntersectionObserver((entries) => {
      for (const entry of entries) if (entry.isIntersecting) this.showCards(entry.target.dataset.site);
    }, { rootMargin: '600px' });
    this.visible = new Set();
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) this.visible.add(entry.target); else this.visible.delete(entry.target);
        if (entry.isIntersecting && entry.target.dataset.dirty === '1') this.draw(entry.target);
      }
    }, { rootMargin: '400px' });
  }

  // Lays out a whole board: the first screen at once, then the rest of a
  // chain's sites a slice at a time, so that the page never stalls for long.
  // Resolves once every site stands.
  async reset(snapshot) {
    this.siteObserver.disconnect();
    this.observer.disconnect();
    this.visible.clear();
    this.container.replaceChildren();
    this.sites.clear();
    this.signs.clear();
    this.connected = snapshot.connected;
    const ids = new Map();
    for (const sign of snapshot.signs) {
      this.signs.set(signKey(sign.site, sign.id), sign);
      if (!ids.has(sign.site)) ids.set(sign.site, []);
      ids.get(sign.site).push(sign.id);
    }
    const sites = [...snapshot.sites];
    const named = new Set(sites.map((site) => site.site));
    for (const name of ids.keys()) if (!named.has(name)) sites.push({ site: name, status: 'unsynced', since: null });
    for (let start = 0; start < sites.length; start += kSitesPerSlice) {
      if (start > 0) await new Promise((resolve) => setTimeout(resolve, 0));
      const fragment = document.createDocumentFragment();
      for (const site of sites.slice(start, start + kSitesPerSlice)) {
        const entry = this.siteNode(site);
        for (const id of ids.get(site.site) ?? []) entry.ids.add(id);
        entry.node.hidden = !this.siteMatches(site.site);
        fragment.append(entry.node);
      }
      this.container.append(fragment);
      if (start === 0) this.showScreenNow();
    }
  }

  // The sites on the first screen get their cards and LED boards at once, not a
  // frame later through the observers, so that the first frame is complete.
  showScreenNow() {
    const reach = window.innerHeight + 600;
    for (const [name, entry] of this.sites) {
      if (entry.node.hidden) continue;
      if (entry.node.getBoundingClientRect().top > reach) break;
      this.showCards(name);
      for (const card of entry.cards.values()) if (!card.node.hidden) this.draw(card.canvas);
    }
  }

  apply(update) {
    this.connected = update.connected;
    for (const site of update.sites ?? []) this.putSite(site);
    for (const sign of update.signs ?? []) this.putSign(sign);
    for (const gone of update.removed ?? []) this.removeSign(gone);
  }

  siteNode(data) {
    const status = el('span', { class: 'status' });
    const warning = el('span', { class: 'warning' });
    const grid = el('div', { class: 'signs' });
    const pick = el('button', { type: 'button', class: 'pick-site', text: 'Select site' });
    const node = el('section', { class: 'site', dataset: { site: data.site } },
      el('header', {}, el('h2', { text: data.site }), status, warning, pick), grid);
    const entry = { data, node, status, warning, grid, ids: new Set(), cards: new Map(), shown: false };
    pick.addEventListener('click', () => this.pickSite(entry));
    this.sites.set(data.site, entry);
    this.showSiteStatus(entry);
    this.siteObserver.observe(node);
    return entry;
  }

  putSite(data) {
    let entry = this.sites.get(data.site);
    if (!entry) {
      entry = this.siteNode(data);
      // Sites stand in order of their names; the snapshot's are in order already.
      const sections = this.container.children;
      let low = 0;
      let high = sections.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (sections[middle].dataset.site < data.site) low = middle + 1; else high = middle;
      }
      this.container.insertBefore(entry.node, sections[low] ?? null);
      entry.node.hidden = !this.siteMatches(data.site);
    }
    entry.data = data;
    this.showSiteStatus(entry);
  }

  showSiteStatus(entry) {
    const shown = kStatusText[entry.data.status] ?? 'unsynced';
    entry.node.className = `site status-${shown}`;
    entry.status.textContent = statusText(entry.data);
    entry.warning.textContent = siteWarnings(entry.data);
  }

  // The cards of a site that has come near the screen.
  showCards(name) {
    const entry = this.sites.get(name);
    if (!entry || entry.shown) return;
    entry.shown = true;
    for (const id of [...entry.ids].sort((a, b) => a - b)) this.putCard(entry, this.signs.get(signKey(name, id)));
    this.applyFilter();
  }

  putSign(sign) {
    this.signs.set(signKey(sign.site, sign.id), sign);
    if (!this.sites.has(sign.site)) this.putSite({ site: sign.site, status: 'unsynced', since: null });
    const entry = this.sites.get(sign.site);
    entry.ids.add(sign.id);
    if (entry.shown) this.putCard(entry, sign);
  }

  putCard(entry, sign) {
    let card = entry.cards.get(sign.id);
    if (!card) {
      card = this.card(sign);
      entry.cards.set(sign.id, card);
      const after = [...entry.cards.keys()].filter((id) => id > sign.id).sort((a, b) => a - b)[0];
      entry.grid.insertBefore(card.node, after === undefined ? null : entry.cards.get(after).node);
      card.node.hidden = !this.idMatches(sign.id);
    }
    this.fillCard(card, sign);
  }

  removeSign({ site, id }) {
    const key = signKey(site, id);
    this.signs.delete(key);
    this.picked.delete(key);
    const entry = this.sites.get(site);
    entry?.ids.delete(id);
    const card = entry?.cards.get(id);
    if (card) {
      this.observer.unobserve(card.canvas);
      this.visible.delete(card.canvas);
      card.node.remove();
      entry.cards.delete(id);
    }
  }

  card(sign) {
    const key = signKey(sign.site, sign.id);
    const node = cloneCard();
    node.dataset.key = key;
    const [header, panel, result, pending] = node.children;
    const [label, time] = header.children;
    const [pick, name] = label.children;
    const [captions, canvas] = panel.children;
    name.textContent = ` ${signLabel(sign.id)}`;
    pick.setAttribute('aria-label', `select ${sign.site} ${signLabel(sign.id)}`);
    pick.addEventListener('change', () => {
      if (pick.checked) this.picked.add(key); else this.picked.delete(key);
      this.onPickChanged();
    });
    canvas.dataset.key = key;
    canvas.dataset.dirty = '1';
    this.observer.observe(canvas);
    return { node, pick, canvas, captions, time, result, pending };
  }

  fillCard(card, sign) {
    const key = signKey(sign.site, sign.id);
    card.pick.checked = this.picked.has(key);
    card.node.classList.toggle('attention-failed', sign.attention === 'failed');
    card.node.classList.toggle('attention-differs', sign.attention === 'differs');
    card.node.classList.toggle('no-state', !sign.values);
    card.time.textContent = sign.time ? `changed ${formatTime(sign.time)}` : 'no state retained';
    const waiting = sign.last_result && this.waiting.get(sign.last_result.request_id) === key;
    if (waiting) this.waiting.delete(sign.last_result.request_id);
    card.result.textContent = this.pendingSend(key) ? 'sent; waiting for the gateway…' : resultText(sign.last_result);
    if (sign.captions || card.captions.firstChild) {
      card.captions.replaceChildren(...Array.from({ length: kLines }, (_, line) => el('li', { text: sign.captions?.[line] ?? '' })));
    }
    card.canvas.dataset.values = JSON.stringify(sign.values ?? []);
    card.canvas.setAttribute('aria-label', sign.values ? valuesText(sign.values) : 'no values known');
    if (sign.pending?.length || card.pending.firstChild) {
      card.pending.replaceChildren(...(sign.pending ?? []).map((p) => this.pendingItem(sign, p)));
    }
    card.canvas.dataset.dirty = '1';
    if (this.visible.has(card.canvas)) this.draw(card.canvas);
  }

  pendingItem(sign, pending) {
    const values = (pending.values ?? []).map((v) => v ?? '–').join(' ');
    const cancel = el('button', { type: 'button', class: 'cancel', text: 'Cancel' });
    cancel.addEventListener('click', () => this.onCancel(sign.site, sign.id, pending.request_id, cancel));
    return el('li', {}, `${pending.op} ${values} at ${formatTime(pending.at)} `, cancel);
  }

  draw(canvas) {
    const sign = this.signs.get(canvas.dataset.key);
    if (!sign) return;
    drawBoard(canvas, sign.values, sign.formats);
    canvas.dataset.dirty = '0';
  }

  // Commands sent from this page whose result has not come yet.
  expect(requestId, key) {
    // A quick refusal can be back before the answer to the request that sent it.
    if (this.signs.get(key)?.last_result?.request_id === requestId) return;
    this.waiting.set(requestId, key);
    const cut = key.lastIndexOf('/');
    const card = this.sites.get(key.slice(0, cut))?.cards.get(Number(key.slice(cut + 1)));
    if (card) card.result.textContent = 'sent; waiting for the gateway…';
  }

  pendingSend(key) {
    for (const waitingKey of this.waiting.values()) if (waitingKey === key) return true;
    return false;
  }

  pickSite(entry) {
    const keys = [...entry.ids].map((id) => signKey(entry.data.site, id));
    const all = keys.every((key) => this.picked.has(key));
    for (const key of keys) if (all) this.picked.delete(key); else this.picked.add(key);
    this.refreshPicks();
  }

  pickShown() {
    for (const [name, entry] of this.sites) {
      if (entry.node.hidden) continue;
      for (const id of entry.ids) if (this.idMatches(id)) this.picked.add(signKey(name, id));
    }
    this.refreshPicks();
  }

  pickNone() {
    this.picked.clear();
    this.refreshPicks();
  }

  refreshPicks() {
    for (const [name, entry] of this.sites) {
      for (const [id, card] of entry.cards) card.pick.checked = this.picked.has(signKey(name, id));
    }
    this.onPickChanged();
  }

  // "north" shows sites whose name holds it; "north/5" that site's sign 5.
  setFilter(text) {
    this.filterText = text.trim().toLowerCase();
    this.applyFilter();
  }

  idMatches(id) {
    const idPart = this.filterText.split('/')[1];
    return idPart === undefined || idPart === '' || String(id) === String(Number(idPart));
  }

  siteMatches(name) {
    const sitePart = this.filterText.split('/')[0];
    return sitePart === '' || name.toLowerCase().includes(sitePart);
  }

  applyFilter() {
    for (const [name, entry] of this.sites) {
      entry.node.hidden = !this.siteMatches(name);
      for (const [id, card] of entry.cards) card.node.hidden = !this.idMatches(id);
    }
  }

  pickedBySite() {
    const bySite = new Map();
    for (const key of this.picked) {
      const cut = key.lastIndexOf('/');
      const site = key.slice(0, cut);
      if (!bySite.has(site)) bySite.set(site, []);
      bySite.get(site).push(Number(key.slice(cut + 1)));
    }
    for (const ids of bySite.values()) ids.sort((a, b) => a - b);
    return bySite;
  }

  summary() {
    const counts = { online: 0, offline: 0, refused: 0, unsynced: 0 };
    for (const entry of this.sites.values()) counts[kStatusText[entry.data.status] ?? 'unsynced'] += 1;
    let attention = 0;
    for (const sign of this.signs.values()) if (sign.attention) attention += 1;
    return { sites: this.sites.size, signs: this.signs.size, attention, ...counts };
  }
}
