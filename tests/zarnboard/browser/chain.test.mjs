// The board page at more sites than it keeps on the page at once, in Debian's
// Chromium against a real mosquitto and zarnboard: 150 sites with two signs
// each, their states published as the gateways would. The page makes a site's
// cards as it nears the screen, hands them back far from it and fills them
// again for other signs; what each card shows, and what its controls act on,
// must be its own sign's all the way down and back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, openPage, users, waitFor } from './rig.mjs';

const artefacts = process.env.BALO_ARTIFACTS_DIR ?? path.resolve('artefacts');
mkdirSync(artefacts, { recursive: true });

const kSites = 150;
const siteName = (n) => `site${String(n).padStart(4, '0')}`;
const first = siteName(0);
const last = siteName(kSites - 1);
const valueOf = (n, id) => `${id}.${String(n).padStart(3, '0')}`;
const state = (value) => JSON.stringify({ values: [value, '12.50', '', '', '', ''], formats: ['8.888', '88.88', '', '', '', ''],
  time: new Date().toISOString(), source: 'send' });

const rig = new Rig();
let browser;
let page;
const card = (site, id) => page.locator(`article.sign[data-key="${site}/${id}"]`);
const shownValue = async (site, id) =>
  JSON.parse((await card(site, id).locator('canvas.led').getAttribute('data-values')) ?? '[]')[0];
const drawn = (site, id) => card(site, id).locator('canvas.led').evaluate((canvas) => canvas.width > 0);

// A screen at a time to the bottom or the top, each screen drawn before the
// next, as a person scrolls (a jump would skip the sites on the way).
function scroll(where) {
  return page.evaluate(async (down) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    for (let step = 0; step < 2000; step += 1) {
      const end = down ? document.documentElement.scrollHeight - window.innerHeight : 0;
      if (Math.abs(window.scrollY - end) < 1) return;
      window.scrollTo(0, down ? Math.min(end, window.scrollY + window.innerHeight) : Math.max(0, window.scrollY - window.innerHeight));
      await frame();
    }
  }, where === 'bottom');
}

before(async () => {
  await rig.startBroker();
  await rig.startBoard();
  await rig.publishAllRetained(Array.from({ length: kSites * 2 }, (_, i) =>
    [`balo/${siteName(i >> 1)}/sign/${1 + (i & 1)}/state`, state(valueOf(i >> 1, 1 + (i & 1)))]));
  ({ browser, page } = await openPage(chromium));
  await page.goto(rig.url);
  await page.fill('input[name=user]', 'office');
  await page.fill('input[name=password]', users.office);
  await page.click('button[type=submit]');
  await page.locator('#summary', { hasText: `${kSites * 2} signs` }).waitFor();
});

after(async () => {
  await browser?.close();
  await rig.stop();
});

test('cards handed back far from the screen come back as their own signs, and the filter leaves no gap', async () => {
  await card(first, 1).locator('input.pick').check();
  await page.locator('#selection', { hasText: '1 sign(s) at 1 site(s) selected' }).waitFor();

  await scroll('bottom');
  await waitFor(() => drawn(last, 2), `${last}'s LED board drawn`);
  assert.equal(await shownValue(last, 2), valueOf(kSites - 1, 2));
  assert.equal(await card(first, 1).count(), 0, 'the first site gave back its cards');
  // The cards down here are filled again from the ones that left: nothing of
  // the sign they showed before stays, not even its tick.
  assert.equal(await page.locator('article.sign input.pick:checked').count(), 0);
  await card(last, 2).locator('input.pick').check();
  await page.locator('#selection', { hasText: '2 sign(s) at 2 site(s) selected' }).waitFor();
  await page.screenshot({ path: path.join(artefacts, 'chain-bottom.png') });

  // A change while the first site is far away shows once it is back.
  rig.publishRetained(`balo/${first}/sign/1/state`, state('9.999'));
  await scroll('top');
  await waitFor(async () => (await card(first, 1).count()) === 1 && (await shownValue(first, 1)) === '9.999',
    `${first} back with its new value`);
  await waitFor(() => drawn(first, 1), `${first}'s LED board drawn again`);
  assert.equal(await card(first, 1).locator('input.pick').isChecked(), true);
  assert.equal(await card(first, 2).locator('input.pick').isChecked(), false);
  await page.screenshot({ path: path.join(artefacts, 'chain-top-again.png') });

  // Filtered down to the last site, it stands at the top: the sites above it
  // that were shown once take no room.
  await page.fill('#filter', last);
  await waitFor(async () => (await card(last, 1).count()) === 1, `${last}'s cards`);
  const box = await page.locator(`section.site[data-site="${last}"]`).boundingBox();
  assert.ok(box && box.y < 300, `${last} at the top of the filtered board, not at ${box?.y} px`);
  await page.screenshot({ path: path.join(artefacts, 'chain-filtered.png') });
  await page.fill('#filter', '');
});
