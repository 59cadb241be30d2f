// The board's history in Debian's Chromium: what a gateway said before anyone
// signed in, a sign's history chart, the chain "as of" a time, and the
// inspector's CSV. The gateway's messages are published into a real mosquitto
// as a gateway publishes them; the board records them into its SQLite history.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, openPage, users, waitFor } from './rig.mjs';

const artefacts = process.env.BALO_ARTIFACTS_DIR ?? path.resolve('artefacts');
mkdirSync(artefacts, { recursive: true });

const rig = new Rig();
let browser;
let page;
const shoot = (name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });
const card = (site, id) => page.locator(`#sites article.sign[data-key="${site}/${id}"]`);

const hour = 3600 * 1000;
const now = Date.now();
const at = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
// Three changes of north's sign 5, an hour apart: written, confirmed later; then two confirmed at once.
const t1 = now - 3 * hour;
const t2 = now - 2 * hour;
const t3 = now - hour;
// Today's 06:00 in the browser's (and this machine's) time, when it is past; yesterday's otherwise.
const six = new Date(now);
six.setHours(6, 0, 0, 0);
if (six.getTime() > now - 60000) six.setDate(six.getDate() - 1);

const formats = ['8.888', '88.88', '', '', '', ''];
function state(time, shown, desired, by, requestId) {
  const values = [shown, ' 5.60', '', '', '', ''];
  return JSON.stringify({
    values, formats, time: at(time), source: 'send',
    reported: { values, formats, time: at(time) },
    desired: { values: [desired, '5.60', null, null, null, null], formats, version: 1, request_id: requestId, by, time: at(time) },
    attention: shown.trim() === desired ? null : 'unconfirmed',
  });
}

before(async () => {
  await rig.startBroker();
  await rig.startBoard();
  await rig.waitForLog('zarnboard', 'the recorder reads the broker');
  rig.publishRetained('balo/north/status', 'online signs=5,6');
  rig.publishRetained('balo/north/sign/6/state', state(t1, '2.100   ', '2.100', 'anna', 'r-6'));
  const changes = [[t1, '1.100   ', '1.200', 'anna', 'r-1'], [t2, '1.200   ', '1.200', 'anna', 'r-1'],
    [t3, '1.300   ', '1.300', 'bert', 'ps-winter']];
  for (const [time, shown, desired, by, requestId] of changes) {
    rig.publishRetained('balo/north/sign/5/state', state(time, shown, desired, by, requestId));
  }
  rig.publishRetained('balo/north/sign/5/result', JSON.stringify({ request_id: 'r-1', op: 'send', ok: true,
    time: at(t1), confirmed: true, confirmed_at: at(t2), audit: 'a1b2c3' }), false);
  rig.publishRetained('balo/north/priceset/result', JSON.stringify({ request_id: 'ps-winter', name: 'winter', ok: true,
    time: at(t3), signs: [] }), false);
  // At 06:00 a send to sign 6 failed, while no one was signed in; sign 5 has
  // one of its own then too, but a later one done.
  rig.publishRetained('balo/north/sign/6/result', JSON.stringify({ request_id: 'r-six6', op: 'send', ok: false,
    time: six.toISOString(), error: 'the sign did not answer (time-out after 8 s)' }), false);
  rig.publishRetained('balo/north/sign/5/result', JSON.stringify({ request_id: 'r-six', op: 'send', ok: false,
    time: six.toISOString(), error: 'the sign did not answer (time-out after 8 s)' }), false);
  ({ browser, page } = await openPage(chromium));
});

after(async () => {
  await browser?.close();
  await rig.stop();
});

async function signIn(user) {
  await page.goto(rig.url);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', users[user]);
  await page.click('button[type=submit]');
  await page.locator('#connection', { hasText: 'live' }).waitFor();
}

// The page's datetime-local text of a moment, in the browser's time.
const localText = (ms) => page.evaluate((t) => {
  const d = new Date(t);
  d.setMinutes(d.getMinutes() - d.getTimezoneOffset());
  return d.toISOString().slice(0, 19);
}, ms);

test('a failure at 06:00 is still shown after a fresh sign-in', async () => {
  // A sign-in reads its past from the store: once the recorder has written all nine events.
  await waitFor(() => rig.historyCount() >= 9, 'the events in the history store');
  for (let round = 0; round < 2; round += 1) {
    await signIn('office');
    await card('north', 6).locator('.result', { hasText: 'send failed: the sign did not answer' }).waitFor({ timeout: 20000 });
    assert.match(await card('north', 6).getAttribute('class'), /attention-failed/);
    await page.locator('#results li.failed', { hasText: 'north/06 send failed: the sign did not answer' }).waitFor();
    // Sign 5's newest result is the one it shows, not its older failure.
    await card('north', 5).locator('.result', { hasText: 'send done' }).waitFor();
    if (round === 0) {
      await shoot('history-failure-after-sign-in');
      await page.click('#logout');
      await page.locator('#login-message', { hasText: 'Signed out' }).waitFor();
    }
  }
});

test("a sign's history chart with three changes", async () => {
  await card('north', 5).locator('button.history-open').click();
  await page.locator('#history-message', { hasText: 'change(s) from' }).waitFor({ timeout: 20000 });
  const line1 = page.locator('#history-chart svg[data-line="1"]');
  await line1.waitFor();
  const marks = line1.locator('circle.mark');
  assert.equal(await marks.count(), 3);
  const titles = await marks.evaluateAll((nodes) => nodes.map((node) => node.querySelector('title').textContent));
  assert.match(titles[0], /shows "1\.100", desired "1\.200", by anna, confirmed/);
  assert.match(titles[2], /by bert, price set winter, not confirmed/);
  assert.equal(await line1.locator('circle.mark.confirmed').count(), 2);
  assert.ok((await line1.locator('path.steps').getAttribute('d')).split('M').length - 1 >= 3, 'a step a value');
  // Its results, newest first: the send of three hours ago and the failure at 06:00.
  const results = await page.locator('#history-results li').allTextContents();
  const sixText = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short',
    hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(new Date(t)), six.getTime());
  const failure = `${sixText} send failed: the sign did not answer (time-out after 8 s)`;
  assert.equal(results.length, 2);
  assert.equal(results[six.getTime() > t1 ? 0 : 1], failure);
  assert.match(results[six.getTime() > t1 ? 1 : 0], /send done/);
  await shoot('history-chart');
  await page.click('#history-close');
});

test('"as of" a time between two changes', async () => {
  await page.fill('#asof-at', await localText((t1 + t2) / 2));
  await page.click('#asof-show');
  await page.locator('#asof-message', { hasText: '2 sign(s) as of' }).waitFor({ timeout: 20000 });
  const then = page.locator('#asof article.sign[data-key="north/5"]');
  await then.waitFor();
  const values = JSON.parse(await then.locator('canvas').getAttribute('data-values'));
  assert.equal(values[0].trim(), '1.100');
  // What it showed was not what was desired then: marked, with both.
  assert.match(await then.getAttribute('class'), /asof-differs/);
  assert.match(await then.locator('.differs').textContent(), /line 1 showed 1\.100, desired 1\.200/);
  assert.equal(await page.locator('#sites').isHidden(), true);
  await shoot('history-as-of');
  // A moment after the last change: as desired.
  await page.fill('#asof-at', await localText(t3 + 60000));
  await page.click('#asof-show');
  await page.locator('#asof article.sign[data-key="north/5"] .differs', { hasText: 'as desired' }).waitFor();
  await page.click('#asof-live');
  assert.equal(await page.locator('#sites').isVisible(), true);
});

test('the CSV export, read back, holds each change', async () => {
  await page.fill('#export-site', 'north');
  await page.fill('#export-id', '5');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  const file = path.join(rig.dir, 'export.csv');
  await download.saveAs(file);
  const rows = readFileSync(file, 'utf8').trimEnd().split('\r\n').map((line) => line.split(','));
  assert.deepEqual(rows[0], ['time', 'site', 'sign_id', 'line', 'value_shown', 'format', 'desired_value', 'by',
    'request_id', 'price_set', 'confirmed_at', 'audit_head']);
  const unquote = (text) => text.replace(/^"(.*)"$/, '$1');
  const lines = rows.slice(1).map((row) => row.map(unquote));
  assert.deepEqual(lines, [
    [at(t1), 'north', '5', '1', '1.100   ', '8.888', '1.200', 'anna', 'r-1', '', at(t2), 'a1b2c3'],
    [at(t1), 'north', '5', '2', ' 5.60', '88.88', '5.60', 'anna', 'r-1', '', at(t2), 'a1b2c3'],
    [at(t2), 'north', '5', '1', '1.200   ', '8.888', '1.200', 'anna', 'r-1', '', at(t2), 'a1b2c3'],
    [at(t3), 'north', '5', '1', '1.300   ', '8.888', '1.300', 'bert', 'ps-winter', 'winter', '', ''],
  ]);
  // The same rows as the API serves them.
  const api = await page.evaluate(async () => (await (await fetch('/api/history?site=north&id=5')).json()).changes);
  assert.deepEqual(api.map((c) => [c.time, c.line, c.value, c.by ?? '']), lines.map((l) => [l[0], Number(l[3]), l[4], l[7]]));
  // The printable page holds the same rows.
  await page.click('#export-print');
  await page.locator('#print-title', { hasText: 'Changes of north sign 5' }).waitFor();
  assert.equal(await page.locator('#print-table tbody tr').count(), 4);
  await shoot('history-printable');
  await page.click('#print-close');
});

test("north's manager sees north's history only", async () => {
  rig.publishRetained('balo/south/status', 'online signs=2');
  rig.publishRetained('balo/south/sign/2/state', state(t2, '9.990   ', '9.990', 'carl', 'r-s'));
  await waitFor(() => rig.historyCount() >= 11, "south's events in the history store");
  await page.click('#logout');
  await signIn('north-office'); // north's gateway user reads no state: the ACL's site manager does
  await card('north', 5).waitFor();
  const answers = await page.evaluate(async () => Promise.all(['/api/history?site=south&id=2', '/api/history/asof']
    .map(async (url) => { const r = await fetch(url); return { status: r.status, body: await r.json() }; })));
  assert.equal(answers[0].status, 403);
  assert.deepEqual(answers[1].body.signs.map((s) => `${s.site}/${s.id}`), ['north/5', 'north/6']);
});
