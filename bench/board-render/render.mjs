// The board page in Debian's Chromium at a chain's size, each figure beside
// its baseline:
//   render   navigation to the frame that shows every sign, and the longest
//            main-thread task on the way (median of five loads), against the
//            empty board;
//   memory   the renderer's resident memory after scrolling through every
//            site, against the same page after its first render, and the
//            empty board's, each once the page has rested 30 s (and, beside,
//            right after the scroll);
//   lag      a change's time from its publish to the page having drawn it and
//            gone idle, on an idle board and under a storm of 2,000 changes a
//            second, against a bare MQTT subscriber receiving the same changes.
//   node render.mjs FULL_URL EMPTY_URL USER PASSWORD SIGNS BROKER_PORT SITES SIGNS_PER_SITE
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { chromium } from 'playwright-core';

const [fullUrl, emptyUrl, user, password, signs, brokerPort, sitesText, perSiteText] = process.argv.slice(2);
const kLoads = 5;
const sites = Number(sitesText);
const perSite = Number(perSiteText);
const now = () => performance.timeOrigin + performance.now();

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
await context.addInitScript(() => {
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  // Each change the bench publishes carries its publish time in "source"; the
  // time it reached the page and the page went idle after drawing it are kept.
  window.__lags = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const sent = [...String(event.data).matchAll(/"source":"bench:([0-9.]+)"/g)].map((m) => Number(m[1]));
        if (sent.length === 0) return;
        requestAnimationFrame(() => setTimeout(() => {
          const idle = performance.timeOrigin + performance.now();
          for (const t of sent) window.__lags.push(idle - t);
        }, 0));
      });
    }
  };
});
const cdp = await browser.newBrowserCDPSession();

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

// The page's renderer: the largest renderer process of this browser.
async function rendererMiB() {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let largest = 0;
  for (const process of processInfo.filter((p) => p.type === 'renderer')) {
    try {
      const status = readFileSync(`/proc/${process.id}/status`, 'utf8');
      largest = Math.max(largest, Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return largest;
}

async function signIn(url, expected) {
  const page = await context.newPage();
  await page.goto(url);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  // The first snapshot may come while the board is still taking the retained
  // states; the loads are timed once it holds every one.
  await page.waitForFunction((n) => document.getElementById('summary').textContent.includes(` ${n} signs`),
    expected, { timeout: 300000 });
  return page;
}

// A fresh page of the board, signed in already, once it has rendered.
async function openBoard(url, expected) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector(`body[data-rendered="${expected}"]`, { timeout: 300000, state: 'attached' });
  return page;
}

// The renderer's memory once the page has been left alone for a while: the
// browser collects what a page dropped only when it goes idle (about 15 s
// here), not at once.
async function restingMiB(page) {
  await page.waitForTimeout(30000);
  return rendererMiB();
}

async function measureRender(page, expected) {
  const loads = [];
  for (let i = 0; i < kLoads; i += 1) {
    await page.reload();
    await page.waitForSelector(`body[data-rendered="${expected}"]`, { timeout: 300000, state: 'attached' });
    loads.push(await page.evaluate(() => ({
      rendered: performance.getEntriesByName('board-rendered')[0].startTime,
      longest: window.__longest,
      nodes: document.getElementsByTagName('*').length,
    })));
  }
  return {
    rendered: median(loads.map((l) => l.rendered)),
    longest: median(loads.map((l) => l.longest)),
    nodes: loads[0].nodes,
  };
}

// Down the whole board a screen at a time, each screen drawn before the next.
async function scrollThroughAll(page) {
  await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    for (let y = 0; y < document.documentElement.scrollHeight; y += window.innerHeight) {
      window.scrollTo(0, y);
      await frame();
    }
    window.scrollTo(0, 0);
    await frame();
  });
}

// MQTT 3.1.1 over a socket, as much as the lag needs: sign in, publish QoS 0,
// subscribe QoS 0 and hear what comes.
class MiniMqtt {
  constructor(onMessage) {
    this.onMessage = onMessage;
    this.buffer = Buffer.alloc(0);
  }

  static text(value) {
    const bytes = Buffer.from(value);
    return Buffer.concat([Buffer.from([bytes.length >> 8, bytes.length & 255]), bytes]);
  }

  static packet(type, body) {
    const length = [];
    let n = body.length;
    do {
      let byte = n % 128;
      n = Math.floor(n / 128);
      if (n > 0) byte |= 128;
      length.push(byte);
    } while (n > 0);
    return Buffer.concat([Buffer.from([type, ...length]), body]);
  }

  connect(id) {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(Number(brokerPort), '127.0.0.1');
      this.socket.setNoDelay(true);
      this.socket.on('error', reject);
      this.socket.on('data', (chunk) => this.read(chunk, resolve));
      const body = Buffer.concat([MiniMqtt.text('MQTT'), Buffer.from([4, 0xc2, 0, 60]), MiniMqtt.text(id),
        MiniMqtt.text(user), MiniMqtt.text(password)]);
      this.socket.write(MiniMqtt.packet(0x10, body));
    });
  }

  read(chunk, connected) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      let length = 0;
      let multiplier = 1;
      let i = 1;
      for (; i < this.buffer.length; i += 1) {
        length += (this.buffer[i] & 127) * multiplier;
        multiplier *= 128;
        if (!(this.buffer[i] & 128)) break;
      }
      if (i >= this.buffer.length || this.buffer.length < i + 1 + length) return;
      const type = this.buffer[0] >> 4;
      const body = this.buffer.subarray(i + 1, i + 1 + length);
      this.buffer = this.buffer.subarray(i + 1 + length);
      if (type === 2) connected();
      if (type === 13) this.ponged?.();
      if (type === 3) {
        const topicLength = body.readUInt16BE(0);
        this.onMessage?.(body.subarray(2 + topicLength).toString(), now());
      }
    }
  }

  publish(topic, payload) {
    this.socket.write(MiniMqtt.packet(0x30, Buffer.concat([MiniMqtt.text(topic), Buffer.from(payload)])));
  }

  subscribe(filter) {
    this.socket.write(MiniMqtt.packet(0x82, Buffer.concat([Buffer.from([0, 1]), MiniMqtt.text(filter), Buffer.from([0])])));
  }

  // Resolves once what the broker sent before (a subscription's retained
  // messages) has been read: its answer to a ping comes after them.
  settled() {
    return new Promise((resolve) => {
      this.ponged = resolve;
      this.socket.write(Buffer.from([0xc0, 0]));
    });
  }

  end() {
    this.socket.end(Buffer.from([0xe0, 0]));
  }
}

const siteName = (site) => `site${String(site).padStart(4, '0')}`;
function changeOf(sign, sentAt) {
  return JSON.stringify({
    values: [`${1 + (sign % 9)}.${String(Math.floor(sentAt) % 1000).padStart(3, '0')}`, '12.50', '', '', '', ''],
    formats: ['8.888', '88.88', '', '', '', ''],
    time: new Date(sentAt).toISOString(),
    source: `bench:${sentAt.toFixed(3)}`,
  });
}

// Changes at `perSecond` for `seconds`, to signs picked by `pick`; returns the
// lags the page and the bare subscriber saw, in ms.
async function storm(page, perSecond, seconds, pick) {
  const bare = [];
  const listener = new MiniMqtt((payload, at) => {
    const sent = /"source":"bench:([0-9.]+)"/.exec(payload);
    if (sent) bare.push(at - Number(sent[1]));
  });
  await listener.connect(`bench-listener-${perSecond}`);
  listener.subscribe('balo/+/sign/+/state');
  await listener.settled();
  const publisher = new MiniMqtt();
  await publisher.connect(`bench-publisher-${perSecond}`);
  await page.evaluate(() => { window.__lags = []; });
  await new Promise((resolve) => setTimeout(resolve, 500));
  const tickMs = perSecond >= 100 ? 10 : 1000 / perSecond;
  const perTick = Math.max(1, Math.round((perSecond * tickMs) / 1000));
  let n = 0;
  const total = perSecond * seconds;
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      for (let i = 0; i < perTick && n < total; i += 1, n += 1) {
        const sign = pick(n);
        const site = Math.floor(sign / perSite);
        publisher.publish(`balo/${siteName(site)}/sign/${1 + (sign % perSite)}/state`, changeOf(sign, now()));
      }
      if (n >= total) {
        clearInterval(timer);
        resolve();
      }
    }, tickMs);
  });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const lags = await page.evaluate(() => window.__lags);
  publisher.end();
  listener.end();
  return { page: lags, bare, sent: total };
}

const empty = await signIn(emptyUrl, '0');
const emptyRender = await measureRender(empty, '0');
await empty.close();
const emptyPage = await openBoard(emptyUrl, '0');
const emptyMiB = await restingMiB(emptyPage);
await emptyPage.close();

const timed = await signIn(fullUrl, signs);
const fullRender = await measureRender(timed, signs);
await timed.close();
// The memory of one page's life, not of the five loads before it.
const full = await openBoard(fullUrl, signs);
const renderedMiB = await restingMiB(full);
const scrollStart = Date.now();
await scrollThroughAll(full);
const scrollSeconds = (Date.now() - scrollStart) / 1000;
const scrolledAtOnceMiB = await rendererMiB();
const scrolledMiB = await restingMiB(full);

// Idle: one change every 200 ms to a sign on the first screen.
const idle = await storm(full, 5, 10, (n) => n % 6);
// A storm: 2,000 changes a second over the whole chain for 10 s.
const loud = await storm(full, 2000, 10, (n) => (n * 7919) % (sites * perSite));
const heapMiB = await full.evaluate(() => (performance.memory?.usedJSHeapSize ?? 0) / 1048576);
await browser.close();

const line = (label, m) => console.log(`  ${label.padEnd(18)} ${m.rendered.toFixed(0).padStart(8)} ms   longest task ${m.longest.toFixed(0).padStart(5)} ms   ${m.nodes} elements`);
console.log(`\nrender: navigation to the first frame with every sign, Chromium (median of ${kLoads})`);
line(`${signs} signs`, fullRender);
line('empty board', emptyRender);
console.log('  (baseline: the same page with no sign)');
console.log(`\nmemory: the page's renderer, resident, 30 s after the last step`);
console.log(`  after scrolling through all ${sites} sites (${scrollSeconds.toFixed(0)} s)  ${scrolledMiB.toFixed(0)} MiB (JS heap ${heapMiB.toFixed(0)} MiB)`);
console.log(`    the same at once, before the browser collected   ${scrolledAtOnceMiB.toFixed(0)} MiB`);
console.log(`  after the first render                         ${renderedMiB.toFixed(0)} MiB  (baseline)`);
console.log(`  the empty board                                ${emptyMiB.toFixed(0)} MiB  (baseline)`);
const lagLine = (label, run) => console.log(`  ${label.padEnd(30)} page: median ${median(run.page).toFixed(1)} ms, p95 ${percentile(run.page, 0.95).toFixed(1)} ms (${run.page.length} of ${run.sent} seen)`
  + `   bare subscriber: median ${median(run.bare).toFixed(1)} ms, p95 ${percentile(run.bare, 0.95).toFixed(1)} ms`);
console.log('\nlag: publish to the page drawn and idle, beside a bare MQTT subscriber (baseline)');
lagLine('idle, 5 changes a second', idle);
lagLine('storm, 2,000 changes a second', loud);
