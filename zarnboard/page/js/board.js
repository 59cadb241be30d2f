// The sites in a grid, each sign as its LED board with the time of its last
// change, what needs attention, its last result and its pending scheduled
// commands. A chain has tens of thousands of signs: a site's cards exist only
// while it is near the screen, and a sign's LED board is drawn only while it is
// in view, so the page's memory follows what is on screen. The sites stand in
// blocks of kSitesPerBlock, and the blocks are what is watched for nearing the
// screen: a chain's ten thousand watched sections cost the browser seconds.
import { ageText, el, formatTime, signKey, signLabel } from './dom.js';
import { drawBoard, freeBoard, kLines } from './led.js';
import { kAttentionText, kStatusText, offline, resultText, statusText, valuesText, warningsOf } from './texts.js';

const kSitesPerSlice = 100;
const kSitesPerBlock = 50;
// Cards handed back by sites that left the screen, for the next sites to fill:
// a scroll through a chain would otherwise make and drop a million elements
// (and 60,000 canvases), which the browser collects far behind the scroll, so
// that its memory grew by gigabytes. A reused card's LED board stays what one
// board needs.
const kSpareCards = 2000;

// One sign's card, made once and cloned for every sign: far quicker than
// building thousands of cards element by element.
let cardPrototype = null;
function cloneCard() {
  cardPrototype ??= el('article', { class: 'sign' },
    el('header', {}, el('label', {}, el('input', { type: 'checkbox', class: 'pick' }), el('span', { class: 'name' })),
      el('span', { class: 'time' }), el('button', { type: 'button', class: 'history-open', text: 'History' })),
    el('p', { class: 'flags' }),
    el('div', { class: 'panel' }, el('ol', { class: 'captions' }), el('canvas', { class: 'led', role: 'img' })),
    el('p', { class: 'result' }),
    el('ul', { class: 'pending' }),
    el('button', { type: 'button', class: 'fetch-sign sending', text: 'Fetch' }));
  return cardPrototype.cloneNode(true);
}

let headingNumber = 0;

export class Board {
  constructor(container, { onPickChanged, onCancel, onSiteJob, onRetire, onSignJob, announce }) {
    this.container = container;
    this.onPickChanged = onPickChanged;
    this.onCancel = onCancel;
    this.onSiteJob = onSiteJob;
    this.onRetire = onRetire;
    this.onSignJob = onSignJob;
    this.announce = announce;
    this.sites = new Map(); // name -> { data, node, status, grid, ids: Set, cards: Map(id -> card), shown }
    this.signs = new Map(); // key -> sign data
    this.picked = new Set();
    this.waiting = new Map(); // request_id -> key, commands sent from this page
    this.filterText = '';
    this.connected = false;
    this.office = false;
    this.siteObserver = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const sections = [...entry.target.children];
        const wasNear = this.nearBlocks.has(entry.target);
        if (entry.isIntersecting) this.nearBlocks.add(entry.target); else this.nearBlocks.delete(entry.target);
        if (entry.isIntersecting) {
          this.nearing(entry.target);
          for (const section of sections) this.showCards(section.dataset.site);
        } else {
          // Every height read before any is changed: one layout, not one a site.
          const shown = sections.filter((section) => this.sites.get(section.dataset.site)?.shown);
          const heights = shown.map((section) => section.getBoundingClientRect().height);
          shown.forEach((section, i) => this.dropCards(section.dataset.site, heights[i]));
          if (wasNear) this.leaving(entry.target, entry.boundingClientRect.height);
        }
      }
    }, { rootMargin: '600px' });
    this.nearBlocks = new Set(); // the blocks near the screen, whose sites have their cards
    this.spareCards = [];
    this.visible = new Set();
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) {
          this.visible.add(entry.target);
          if (entry.target.dataset.dirty === '1') this.draw(entry.target);
        } else {
          // A drawn board holds its pixels; out of view they are given back.
          this.visible.delete(entry.target);
          freeBoard(entry.target);
        }
      }
    }, { rootMargin: '400px' });
    // Ages ("for 3 min") move on by themselves on the cards in view.
    this.ageTimer = setInterval(() => this.refreshAges(), 30000);
  }

  // Lays out a whole board: the first screen at once, then the rest of a
  // chain's sites a slice at a time, so that the page never stalls for long.
  // Resolves once every site stands.
  async reset(snapshot) {
    for (const entry of this.sites.values()) for (const card of entry.cards.values()) this.spareCard(card);
    this.siteObserver.disconnect();
    this.nearBlocks.clear();
    this.observer.disconnect();
    this.visible.clear();
    this.container.replaceChildren();
    this.sites.clear();
    this.signs.clear();
    this.connected = snapshot.connected;
    this.office = Boolean(snapshot.office);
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
      // A task of its own for each slice, the first too: the snapshot's
      // arrival and parse are a task already.
      await new Promise((resolve) => setTimeout(resolve, 0));
      const fragment = document.createDocumentFragment();
      let block = null;
      for (const [i, site] of sites.slice(start, start + kSitesPerSlice).entries()) {
        if (i % kSitesPerBlock === 0) fragment.append(block = this.block());
        const entry = this.siteNode(site);
        for (const id of ids.get(site.site) ?? []) entry.ids.add(id);
        entry.node.hidden = !this.siteMatches(site.site);
        block.append(entry.node);
      }
      for (const made of fragment.children) this.hideIfEmpty(made);
      this.container.append(fragment);
      if (start === 0) this.showScreenNow();
    }
  }

  block() {
    const block = el('div', { class: 'site-block' });
    this.siteObserver.observe(block);
    return block;
  }

  // A block gone far from the screen keeps its height but not its sites'
  // rendering: the browser would otherwise keep the layout of every site once
  // shown, a chain's worth after a scroll through it. (One never near has
  // none to drop.)
  leaving(block, height) {
    if (height <= 0) return;
    block.style.height = `${height}px`;
    block.classList.add('far');
  }

  nearing(block) {
    block.classList.remove('far');
    block.style.height = '';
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
    for (const gone of update.removed_sites ?? []) this.removeSite(gone);
  }

  siteNode(data) {
    const headingId = `site-heading-${headingNumber += 1}`;
    const status = el('span', { class: 'status' });
    const grid = el('div', { class: 'signs' });
    const warnings = el('ul', { class: 'warnings' });
    const pending = el('ul', { class: 'pending-sets' });
    const result = el('p', { class: 'site-result' });
    const awaiting = el('p', { class: 'awaiting' });
    const pick = el('button', { type: 'button', class: 'pick-site sending', text: 'Select site' });
    const fetch = el('button', { type: 'button', class: 'fetch-site sending', text: 'Fetch site' });
    const scan = el('button', { type: 'button', class: 'scan-site sending', text: 'Find signs' });
    const retire = el('button', { type: 'button', class: 'retire-site', text: 'Retire site' });
    const node = el('section', { class: 'site', dataset: { site: data.site }, 'aria-labelledby': headingId },
      el('header', {}, el('h2', { id: headingId, text: data.site }), status, el('span', { class: 'spacer' }),
        pick, fetch, scan, retire),
      warnings, awaiting, pending, result, grid);
    const entry = { data, node, status, warnings, pending, result, awaiting, retire, grid, ids: new Set(), cards: new Map(), shown: false };
    pick.addEventListener('click', () => this.pickSite(entry));
    fetch.addEventListener('click', () => this.onSignJob(entry.data.site, [...entry.ids].sort((a, b) => a - b), { op: 'fetch' }));
    scan.addEventListener('click', () => this.onSiteJob(entry.data.site, { op: 'scan' }, scan));
    retire.addEventListener('click', () => this.onRetire(entry.data.site, retire));
    this.sites.set(data.site, entry);
    this.showSiteStatus(entry);
    return entry;
  }

  putSite(data) {
    let entry = this.sites.get(data.site);
    if (!entry) {
      entry = this.siteNode(data);
      this.placeSite(entry);
      entry.node.hidden = !this.siteMatches(data.site);
      this.hideIfEmpty(entry.node.parentElement);
    }
    const before = entry.data.status;
    const wasOffline = offline(entry.data);
    entry.data = data;
    this.showSiteStatus(entry);
    if (before !== data.status) this.announce(`${data.site}: ${statusText(data)}`);
    // An offline site's boards are drawn as of their last word.
    if (wasOffline !== offline(data) && entry.shown) for (const id of entry.ids) this.refreshCard(data.site, id);
  }

  // A site that came after the snapshot, in order of the names (the
  // snapshot's are in order already): into the last block that starts before
  // it, a new one when there is none.
  placeSite(entry) {
    const name = entry.data.site;
    const blocks = this.container.children;
    let low = 0;
    let high = blocks.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (blocks[middle].firstElementChild.dataset.site < name) low = middle + 1; else high = middle;
    }
    const block = blocks[Math.max(0, low - 1)];
    if (!block) {
      this.container.append(this.block());
      this.container.lastElementChild.append(entry.node);
      return;
    }
    const next = [...block.children].find((section) => section.dataset.site > name);
    block.insertBefore(entry.node, next ?? null);
    // A block near the screen already is not said to be again.
    if (this.nearBlocks.has(block)) this.showCards(name);
    // Sites that come one by one (a board still taking the broker's snapshot)
    // would pile into one block: a full one is cut in two.
    if (block.childElementCount >= 2 * kSitesPerBlock) {
      const half = this.block();
      half.append(...[...block.children].slice(kSitesPerBlock));
      block.after(half);
    }
  }

  removeSite(name) {
    const entry = this.sites.get(name);
    if (!entry) return;
    this.dropCards(name, 0);
    const block = entry.node.parentElement;
    entry.node.remove();
    if (block && !block.firstElementChild) {
      this.siteObserver.unobserve(block);
      this.nearBlocks.delete(block);
      block.remove();
    }
    this.sites.delete(name);
    for (const key of [...this.picked]) if (key.startsWith(`${name}/`)) this.picked.delete(key);
    this.announce(`${name} was retired and is no longer shown`);
    this.onPickChanged();
  }

  showSiteStatus(entry) {
    const { data } = entry;
    const shown = kStatusText[data.status] ?? 'unsynced';
    entry.node.className = `site status-${shown}${data.may_command === false ? ' read-only' : ''}`;
    entry.status.textContent = statusText(data);
    entry.warnings.replaceChildren(...warningsOf(data).map((text) => el('li', { text })));
    entry.result.textContent = data.last_result ? resultText(data.last_result) : '';
    entry.result.classList.toggle('failed', data.last_result?.ok === false);
    const awaiting = data.awaiting ?? [];
    entry.awaiting.textContent = awaiting.length
      ? `${awaiting.map((a) => a.op).join(', ')} ${offline(data) ? 'waiting at the broker' : 'sent; waiting for the gateway'} since ${formatTime(awaiting[0].since)}`
      : '';
    entry.pending.replaceChildren(...(data.pending ?? []).map((p) => {
      const cancel = el('button', { type: 'button', class: 'cancel sending', text: 'Cancel' });
      cancel.addEventListener('click', () => this.onSiteJob(data.site, { op: 'cancel', request_id: p.request_id }, cancel));
      return el('li', {}, `pending: price set "${p.name ?? p.request_id}" at ${formatTime(p.at)} `, cancel);
    }));
    // Retiring is the office's, and only for a site whose gateway is away.
    entry.retire.hidden = !this.office || shown === 'online';
  }

  // The cards of a site that has come near the screen.
  showCards(name) {
    const entry = this.sites.get(name);
    if (!entry || entry.shown) return;
    entry.shown = true;
    for (const id of [...entry.ids].sort((a, b) => a - b)) this.putCard(entry, this.signs.get(signKey(name, id)));
    entry.node.style.minHeight = '';
  }

  // A site far from the screen gives its cards back; its height stays, so
  // that the page does not jump.
  dropCards(name, height) {
    const entry = this.sites.get(name);
    if (!entry || !entry.shown) return;
    entry.shown = false;
    if (height > 0) entry.node.style.minHeight = `${height}px`;
    for (const card of entry.cards.values()) this.spareCard(card);
    entry.cards.clear();
  }

  putSign(sign) {
    this.signs.set(signKey(sign.site, sign.id), sign);
    if (!this.sites.has(sign.site)) this.putSite({ site: sign.site, status: 'unsynced', since: null });
    const entry = this.sites.get(sign.site);
    entry.ids.add(sign.id);
    if (entry.shown) this.putCard(entry, sign);
  }

  refreshCard(site, id) {
    const card = this.sites.get(site)?.cards.get(id);
    const sign = this.signs.get(signKey(site, id));
    if (card && sign) this.fillCard(card, sign);
  }

  putCard(entry, sign) {
    let card = entry.cards.get(sign.id);
    if (!card) {
      card = this.card(sign);
      entry.cards.set(sign.id, card);
      let after = null;
      for (const id of entry.cards.keys()) if (id > sign.id && (after === null || id < after)) after = id;
      entry.grid.insertBefore(card.node, after === null ? null : entry.cards.get(after).node);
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
      this.spareCard(card);
      entry.cards.delete(id);
    }
  }

  // A card out of sight for good: its LED board's pixels go at once, and the
  // card waits for the next sign to show.
  spareCard(card) {
    freeBoard(card.canvas);
    this.observer.unobserve(card.canvas);
    this.visible.delete(card.canvas);
    card.node.remove();
    if (this.spareCards.length < kSpareCards) this.spareCards.push(card);
  }

  // A spare card or a new one, made this sign's; fillCard() fills in the rest.
  card(sign) {
    const card = this.spareCards.pop() ?? this.newCard();
    const key = signKey(sign.site, sign.id);
    card.node.dataset.key = key;
    card.name.textContent = ` ${signLabel(sign.id)}`;
    card.pick.setAttribute('aria-label', `select ${sign.site} ${signLabel(sign.id)}`);
    card.fetch.setAttribute('aria-label', `fetch ${sign.site} ${signLabel(sign.id)}`);
    card.canvas.dataset.key = key;
    card.canvas.dataset.dirty = '1';
    this.observer.observe(card.canvas);
    return card;
  }

  // A card's controls act for whichever sign the card shows at the time.
  newCard() {
    const node = cloneCard();
    const [header, flags, panel, result, pending, fetch] = node.children;
    const [label, time] = header.children;
    const [pick, name] = label.children;
    const [captions, canvas] = panel.children;
    pick.addEventListener('change', () => {
      if (pick.checked) this.picked.add(node.dataset.key); else this.picked.delete(node.dataset.key);
      this.onPickChanged();
    });
    fetch.addEventListener('click', () => {
      const sign = this.signs.get(node.dataset.key);
      if (sign) this.onSignJob(sign.site, [sign.id], { op: 'fetch' });
    });
    return { node, pick, name, fetch, canvas, captions, time, flags, result, pending };
  }

  fillCard(card, sign) {
    const key = signKey(sign.site, sign.id);
    const site = this.sites.get(sign.site)?.data;
    const away = offline(site);
    card.pick.checked = this.picked.has(key);
    card.node.className = `sign${sign.attention ? ` attention-${sign.attention}` : ''}${sign.forced ? ' forced' : ''}${away ? ' as-of' : ''}${sign.values ? '' : ' no-state'}`;
    // An offline site's values are its last word: said as such, with their age.
    card.time.textContent = !sign.time ? 'no state retained'
      : away ? `as of ${formatTime(sign.time)} (${ageText(sign.time)} ago)` : `changed ${formatTime(sign.time)}`;
    card.flags.replaceChildren(...this.flags(sign, away));
    const waiting = sign.last_result && this.waiting.get(sign.last_result.request_id) === key;
    if (waiting) this.waiting.delete(sign.last_result.request_id);
    card.result.textContent = this.pendingSend(key) || sign.awaiting?.length ? this.awaitingText(sign, away) : resultText(sign.last_result);
    card.result.classList.toggle('failed', sign.last_result?.ok === false);
    if (sign.captions) {
      card.captions.replaceChildren(...Array.from({ length: kLines }, (_, line) => el('li', { text: sign.captions[line] ?? '' })));
    } else if (card.captions.firstChild) {
      card.captions.replaceChildren();
    }
    card.canvas.dataset.values = JSON.stringify(sign.values ?? []);
    card.canvas.setAttribute('aria-label', sign.values ? `${away ? 'last known: ' : ''}${valuesText(sign.values)}` : 'no values known');
    if (sign.pending?.length || card.pending.firstChild) {
      card.pending.replaceChildren(...(sign.pending ?? []).map((p) => this.pendingItem(sign, p)));
    }
    card.canvas.dataset.dirty = '1';
    if (this.visible.has(card.canvas)) this.draw(card.canvas);
  }

  // "forced", "unconfirmed for 3 min", "failed 2 h ago: …": each a badge.
  flags(sign, away) {
    const badges = [];
    if (sign.attention) {
      const since = sign.attention_since ? ` for ${ageText(sign.attention_since)}` : '';
      const text = sign.attention === 'failed'
        ? `failed${since ? ` ${ageText(sign.attention_since)} ago` : ''}: ${sign.failure?.error ?? 'see the result'}`
        : `${kAttentionText[sign.attention] ?? sign.attention}${since}`;
      badges.push(el('span', { class: `badge ${sign.attention}`, text, dataset: { since: sign.attention_since ?? '' } }));
    }
    if (sign.forced) badges.push(el('span', { class: 'badge forced', text: 'forced', title: sign.forced.join('; ') }));
    if (away) badges.push(el('span', { class: 'badge as-of', text: 'last known' }));
    return badges;
  }

  awaitingText(sign, away) {
    const since = sign.awaiting?.[0]?.since;
    if (away) return `waiting at the broker${since ? ` since ${formatTime(since)}` : ''}: the site is offline`;
    return 'sent; waiting for the gateway…';
  }

  refreshAges() {
    for (const entry of this.sites.values()) {
      if (!entry.shown || entry.node.hidden) continue;
      for (const [id] of entry.cards) this.refreshCard(entry.data.site, id);
    }
  }

  pendingItem(sign, pending) {
    const values = (pending.values ?? []).map((v) => v ?? '–').join(' ');
    const cancel = el('button', { type: 'button', class: 'cancel sending', text: 'Cancel' });
    cancel.addEventListener('click', () => this.onCancel(sign.site, sign.id, pending.request_id, cancel));
    return el('li', {}, `pending: ${pending.op} ${values} at ${formatTime(pending.at)} `, cancel);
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
    const site = key.slice(0, cut);
    const card = this.sites.get(site)?.cards.get(Number(key.slice(cut + 1)));
    if (card) card.result.textContent = this.awaitingText({}, offline(this.sites.get(site)?.data));
  }

  pendingSend(key) {
    for (const waitingKey of this.waiting.values()) if (waitingKey === key) return true;
    return false;
  }

  // What was sent to offline sites and waits at the broker: [{site, id, op, since}].
  waitingAtBroker() {
    const list = [];
    for (const [name, entry] of this.sites) {
      if (!offline(entry.data)) continue;
      for (const a of entry.data.awaiting ?? []) list.push({ site: name, id: null, ...a });
      for (const id of entry.ids) {
        for (const a of this.signs.get(signKey(name, id))?.awaiting ?? []) list.push({ site: name, id, ...a });
      }
    }
    return list;
  }

  // The sites whose gateway is away, among these.
  offlineAmong(sites) {
    return sites.filter((site) => offline(this.sites.get(site)?.data));
  }

  // Whether the broker lets this user command any site: false once every site
  // has been found read only.
  mayCommandAny() {
    if (this.sites.size === 0) return true;
    for (const entry of this.sites.values()) if (entry.data.may_command !== false) return true;
    return false;
  }

  // Whether the broker lets this user force past the price guards at any site
  // it may command: false once each has been found not to.
  mayForceAny() {
    const commanded = [...this.sites.values()].filter((entry) => entry.data.may_command !== false);
    return commanded.length === 0 || commanded.some((entry) => entry.data.may_force !== false);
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
    // A far block's kept height was its sites' before the filter changed
    // them, and a block with no site left shown takes no room at all.
    for (const block of this.container.children) {
      this.nearing(block);
      this.hideIfEmpty(block);
    }
  }

  hideIfEmpty(block) {
    block.hidden = !block.querySelector(':scope > .site:not([hidden])');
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
    const counts = { online: 0, offline: 0, unsynced: 0, refused: 0 };
    for (const entry of this.sites.values()) counts[kStatusText[entry.data.status] ?? 'unsynced'] += 1;
    let attention = 0;
    for (const sign of this.signs.values()) if (sign.attention) attention += 1;
    return { sites: this.sites.size, signs: this.signs.size, attention, ...counts };
  }
}
