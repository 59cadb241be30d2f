// The board page in Debian's Chromium against a real mosquitto (password file
// and ACL), two zarnd gateways and their virtual signs, and zarnboard.
// Screenshots of the board are kept in $BALO_ARTIFACTS_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, launchChromium, users, waitFor } from './rig.mjs';

const artefacts = process.env.BALO_ARTIFACTS_DIR ?? path.resolve('artefacts');
mkdirSync(artefacts, { recursive: true });

const rig = new Rig();
let browser;
let page;

const card = (site, id) => page.locator(`article.sign[data-key="${site}/${id}"]`);
const shownValues = async (site, id) =>
  JSON.parse((await card(site, id).locator('canvas.led').getAttribute('data-values')) ?? '[]');
const shoot = (name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

before(async () => {
  await rig.startBroker();
  await rig.startSite('north', 1, 1, { guards: '[north/1]\nline1.max = 50\n' });
  await rig.startSite('south', 2, 2);
  await rig.startBoard();
  browser = await launchChromium(chromium);
  page = browser.pages()[0] ?? await browser.newPage();
  page.on('pageerror', (error) => { throw error; });
});

after(async () => {
  await browser?.close();
  await rig.stop();
});

test('signs in with the broker user, and a wrong password is refused', async () => {
  await page.goto(rig.url);
  await page.fill('input[name=user]', 'office');
  await page.fill('input[name=password]', 'wrong');
  await page.click('button[type=submit]');
  await page.locator('#login-message', { hasText: 'refused' }).waitFor();
  // Failed sign-ins are slowed down: the next try waits a second.
  await new Promise((resolve) => setTimeout(resolve, 1200));
  await page.fill('input[name=password]', users.office);
  await page.click('button[type=submit]');
  await page.locator('#connection', { hasText: 'live' }).waitFor();
  await page.locator('#user', { hasText: 'office' }).waitFor();
});

test("a line's digits and points as the LED board draws them", async () => {
  // Format, value as the gateway publishes it, and the cells: a digit (blank when
  // dark), "." after it when its point is lit.
  const rows = [
    ['8888.88', '  12.5  ', '  12.5 '],
    ['8.888', '1.299   ', '1.299'],
    ['1888.8', ' 23 .4', '123 .4'],
    ['99.8', '', '99. '],
    ['88 88', '1234', '1234'],
    ['8888', '1-x3', '1  3'],
    ['.88', '.12', ' .12'],
    ['8..8', '1..2', '1. .2'],
  ];
  const drawn = await page.evaluate(async (cases) => {
    const { ledCells } = await import('/js/led.js');
    return cases.map(([format, value]) =>
      ledCells(format, value).map((cell) => cell.glyph + (cell.point ? '.' : '')).join(''));
  }, rows);
  assert.deepEqual(drawn, rows.map(([, , cells]) => cells));
});

test("the signs' values as the gateways read them from the signs", async () => {
  // The gateways fetch their signs; their retained states reach the page.
  const answer = await page.evaluate(async () => {
    const response = await fetch('/api/commands', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify([{ site: 'north', ids: [1], op: 'fetch' }, { site: 'south', ids: [2], op: 'fetch' }]),
    });
    return { status: response.status, body: await response.json() };
  });
  assert.equal(answer.status, 202);
  assert.equal(answer.body.commands.length, 2);
  await waitFor(async () => (await card('north', 1).count()) && (await shownValues('north', 1))[0]?.trim() === '12.34',
    "north's sign values");
  await waitFor(async () => (await card('south', 2).count()) && (await shownValues('south', 2))[1]?.trim() === '5.60',
    "south's sign values");
  await page.locator('section.site[data-site=north] .status', { hasText: 'online' }).waitFor();
  await shoot('board-fetched');
});

test('a price changed on two signs: both results come in and both LED boards change', async () => {
  await card('north', 1).locator('input.pick').check();
  await card('south', 2).locator('input.pick').check();
  await page.locator('#selection', { hasText: '2 sign(s) at 2 site(s)' }).waitFor();
  await page.fill('#values input[data-line="1"]', '23.45');
  await page.check('#verify');
  await page.click('#send');
  await page.locator('#send-message', { hasText: '2 command(s) sent' }).waitFor();
  for (const [site, id] of [['north', 1], ['south', 2]]) {
    await card(site, id).locator('.result', { hasText: 'send done, verified' }).waitFor({ timeout: 20000 });
    const values = await shownValues(site, id);
    assert.equal(values[0].trim(), '23.45', `${site}'s line 1`);
    assert.equal(values[1].trim(), '5.60', `${site}'s line 2 is kept`);
  }
  assert.equal(await page.locator('#results li.ok', { hasText: 'send done' }).count() >= 2, true);
  await shoot('board-sent');
});

test('a value the gateway refuses shows on the sign with its reason', async () => {
  await page.click('#select-none');
  await card('north', 1).locator('input.pick').check();
  await page.fill('#values input[data-line="1"]', '123456.7');
  await page.uncheck('#verify');
  await page.click('#send');
  await card('north', 1).locator('.result', { hasText: 'failed' }).waitFor({ timeout: 20000 });
  assert.match(await card('north', 1).getAttribute('class'), /attention-failed/);
  assert.match(await card('north', 1).locator('.result').textContent(), /line 1/);
});

test('a send forced past a price guard goes out and names the guard', async () => {
  await page.click('#select-none');
  await card('north', 1).locator('input.pick').check();
  await page.fill('#values input[data-line="1"]', '99.99');
  await page.check('#force');
  await page.click('#send');
  await card('north', 1).locator('.result', { hasText: 'send done (forced: line 1: 99.99 is above the maximum 50' })
    .waitFor({ timeout: 20000 });
  await waitFor(async () => (await shownValues('north', 1))[0]?.trim() === '99.99', "north's forced value");
  await page.uncheck('#force');
});

test('a site whose gateway is killed is marked offline', async () => {
  await rig.kill('zarnd-south', 'SIGKILL');
  const south = page.locator('section.site[data-site=south]');
  await south.locator('.status', { hasText: 'offline since' }).waitFor({ timeout: 20000 });
  assert.match(await south.getAttribute('class'), /status-offline/);
  await shoot('board-south-offline');
});

test('captions and site names are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__xss=1">';
  rig.publishRetained('balo/north/sign/7/state', JSON.stringify({
    values: ['  11.11', null, null, null, null, null],
    formats: ['8888.88', '8888.88', '', '', '', ''],
    captions: [evil, 'Diesel <b>bold</b>', null, null, null, null],
    time: '2026-12-16T10:00:00+01:00',
    source: 'send',
  }));
  rig.publishRetained(`balo/${evil}/status`, 'online');
  await card('north', 7).locator('.captions li').first().waitFor();
  assert.equal(await card('north', 7).locator('.captions li').first().textContent(), evil);
  assert.equal(await card('north', 7).locator('.captions li').nth(1).textContent(), 'Diesel <b>bold</b>');
  const evilSite = page.locator('section.site h2', { hasText: '<img' });
  await evilSite.waitFor();
  assert.equal(await evilSite.textContent(), evil);
  assert.equal(await page.locator('#sites img, #sites b').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await shoot('board-captions');
});

test('a dropped connection says so and comes back by itself', async () => {
  // The board goes away without a word, as when it crashes or the network drops.
  await rig.kill('zarnboard', 'SIGKILL');
  await page.locator('#connection', { hasText: 'connection lost; reconnecting' }).waitFor();
  await shoot('board-connection-lost');
  // A board started again has no sessions: the page finds out and asks for a sign-in.
  await rig.startBoard();
  await page.locator('#login-message', { hasText: 'sign in again' }).waitFor({ timeout: 30000 });
  await page.fill('input[name=user]', 'office');
  await page.fill('input[name=password]', users.office);
  await page.click('button[type=submit]');
  await page.locator('#connection', { hasText: 'live' }).waitFor();
  await card('north', 1).waitFor();
});
