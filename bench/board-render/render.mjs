// The board page's time to its first full render in Debian's Chromium: from
// the start of navigation (a signed-in user opening the board) to the frame
// that shows every sign, and the longest main-thread task on the way. The
// full board against the empty one, a median of five loads each.
//   node render.mjs FULL_URL EMPTY_URL USER PASSWORD SIGNS
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [fullUrl, emptyUrl, user, password, signs] = process.argv.slice(2);
const kLoads = 5;

const profile = mkdtempSync(path.join(os.tmpdir(), 'zarnboard-bench-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1600, height: 1000 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await browser.addInitScript(() => {
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(url, expected) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  // The first snapshot may come while the board is still taking the retained
  // states; the loads are timed once it holds every one.
  await page.waitForFunction((n) => document.getElementById('summary').textContent.includes(` ${n} signs`),
    expected, { timeout: 120000 });
  const loads = [];
  for (let i = 0; i < kLoads; i += 1) {
    await page.reload();
    await page.waitForSelector(`body[data-rendered="${expected}"]`, { timeout: 120000, state: 'attached' });
    loads.push(await page.evaluate(() => ({
      rendered: performance.getEntriesByName('board-rendered')[0].startTime,
      longest: window.__longest,
      nodes: document.getElementsByTagName('*').length,
    })));
  }
  await page.close();
  return {
    rendered: median(loads.map((l) => l.rendered)),
    longest: median(loads.map((l) => l.longest)),
    nodes: loads[0].nodes,
  };
}

const empty = await measure(emptyUrl, '0');
const full = await measure(fullUrl, signs);
await browser.close();
const line = (label, m) => console.log(`  ${label.padEnd(18)} ${m.rendered.toFixed(0).padStart(8)} ms   longest task ${m.longest.toFixed(0).padStart(5)} ms   ${m.nodes} elements`);
console.log(`\nrender: navigation to the first frame with every sign, Chromium (median of ${kLoads})`);
line(`${signs} signs`, full);
line('empty board', empty);
console.log('  (baseline: the same page with no sign)');
