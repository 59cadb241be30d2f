// The board page in Debian's Chromium against a real mosquitto (password file
// and ACL), two zarnd gateways and their virtual signs, and zarnboard.
// Screenshots of the board are kept in $BALO_ARTIFACTS_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, launchChromium, openPage, users, waitFor } from './rig.mjs';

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
  ({ browser, page } = await openPage(chromium));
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
  // Forced at a glance, and the next send is a plain one again.
  await card('north', 1).locator('.badge.forced').waitFor();
  assert.equal(await page.isChecked('#force'), false);
  await shoot('board-forced');
});

test("a result's notes, a price set's sign by sign, show with it", async () => {
  const texts = await page.evaluate(async () => {
    const { resultText } = await import('/js/texts.js');
    const note = 'line 1: 1.00 puts back what the sign showed before the forced 10.00, so the change guard lets it pass';
    return [resultText({ op: 'send', ok: true, notes: [note] }),
      resultText({ op: 'priceset', ok: true, signs: [{ id: 1, ok: true }, { id: 5, ok: true, notes: [note] }] })];
  });
  assert.match(texts[0], /^send done \(line 1: 1\.00 puts back what the sign showed before the forced 10\.00/);
  assert.match(texts[1], /^priceset done \(Sign 05: line 1: 1\.00 puts back/);
});

const priceSetFile = (set) => ({ name: 'set.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(set)) });

test('a set for two sites with one refused sign writes nothing at either site', async () => {
  // What south's sign received with 7.77 in it: its log's time stamps (06:12:57.771) may hold those digits too.
  const southWrites = () => rig.log('sign-south').split('\n').filter((line) => /received: .*7\.77/.test(line));
  await page.setInputFiles('#priceset-file', priceSetFile({
    name: 'both or none', sites: { north: { 1: ['60.00'] }, south: { 2: ['7.77'] } },
  }));
  await page.locator('#priceset-message', { hasText: '2 sign(s) at 2 site(s)' }).waitFor();
  await page.click('#priceset-send');
  // north's guard (line1.max = 50) refuses its part: nothing goes out anywhere.
  const message = page.locator('#priceset-message', { hasText: 'Not sent' });
  await message.waitFor({ timeout: 20000 });
  assert.match(await message.textContent(), /north refused it: .*sign 01: line 1: 60\.00 is above the maximum 50.*nothing was sent to any site/);
  await page.locator('#priceset-preview tr.refused', { hasText: 'north' }).waitFor();
  await shoot('board-set-refused');
  // A fetch queued behind where the set would be: by its result, nothing else reached south.
  await page.click('#select-none');
  await card('south', 2).locator('.fetch-sign').click();
  await card('south', 2).locator('.result', { hasText: 'fetch done' }).waitFor({ timeout: 20000 });
  assert.deepEqual(southWrites(), []);
  assert.notEqual((await shownValues('south', 2))[0]?.trim(), '7.77');
  assert.equal((await shownValues('north', 1))[0]?.trim(), '99.99');
});

test('a set scheduled is shown pending and cancelled', async () => {
  await page.setInputFiles('#priceset-file', priceSetFile({ name: 'tomorrow', sites: { north: { 1: ['1.11'] } } }));
  // The preview marks a value the sign's format cannot show before anything is sent.
  await page.setInputFiles('#priceset-file', priceSetFile({ name: 'too wide', sites: { north: { 1: ['12345.6'] } } }));
  await page.locator('#priceset-preview td.refused', { hasText: '12345.6' }).waitFor();
  await page.setInputFiles('#priceset-file', priceSetFile({ name: 'tomorrow', sites: { north: { 1: ['1.11'] } } }));
  await page.fill('#at', '2099-12-17T06:00:00');
  await page.click('#priceset-send');
  await page.locator('#priceset-message', { hasText: 'scheduled for' }).waitFor({ timeout: 20000 });
  assert.equal(await page.inputValue('#at'), '');
  const pending = page.locator('section.site[data-site=north] .pending-sets li', { hasText: 'price set "tomorrow"' });
  await pending.waitFor({ timeout: 20000 });
  await shoot('board-set-pending');
  await pending.locator('button.cancel').click();
  await pending.waitFor({ state: 'detached', timeout: 20000 });
  await page.locator('section.site[data-site=north] .site-result', { hasText: 'cancel done' }).waitFor();
});

test('a new site shows its signs after "Find signs"', async () => {
  await rig.startSite('east', 3, 3);
  const east = page.locator('section.site[data-site=east]');
  await east.locator('.status', { hasText: 'online' }).waitFor({ timeout: 20000 });
  assert.equal(await card('east', 3).count(), 0);
  await east.locator('button.scan-site').click();
  await east.locator('.site-result', { hasText: 'scan: 1 of 1 Sign IDs answer (signs 3)' }).waitFor({ timeout: 30000 });
  await card('east', 3).waitFor();
  assert.equal((await shownValues('east', 3))[0]?.trim(), '12.34');
  await shoot('board-found-signs');
});

test('formats and dimming from the page, each with its result', async () => {
  await page.click('#select-none');
  await card('east', 3).locator('input.pick').check();
  await page.fill('#job-formats input[data-line="1"]', '8.888');
  await page.fill('#job-formats input[data-line="2"]', '88.88');
  await page.click('#job-formats-send');
  await card('east', 3).locator('.result', { hasText: 'formats done' }).waitFor({ timeout: 20000 });
  // Fetched after the job, the sign holds the new formats, the other lines kept.
  await card('east', 3).locator('.fetch-sign').click();
  await card('east', 3).locator('.result', { hasText: 'fetch done' }).waitFor({ timeout: 20000 });
  const { signs } = await page.evaluate(async () => (await fetch('/api/signs')).json());
  assert.deepEqual(signs.find((sign) => sign.site === 'east' && sign.id === 3).formats.map((format) => format.trim()),
    ['8.888', '88.88', '8888.88', '8888.88', '8888.88', '8888.88']);
  // Each way of dimming is its own command, and each has its result.
  for (const [mode, fill] of [['fixed', { '#dim-level': '2' }], ['auto', { '#dim-day': '2', '#dim-night': '5' }]]) {
    await page.check(`input[name=dim-mode][value=${mode}]`);
    for (const [field, value] of Object.entries(fill)) await page.fill(field, value);
    const before = await page.locator('#results li.ok', { hasText: 'east/03 dim done' }).count();
    await page.click('#job-dim');
    await waitFor(async () => await page.locator('#results li.ok', { hasText: 'east/03 dim done' }).count() === before + 1,
      `the result of dimming (${mode})`);
  }
  await card('east', 3).locator('.result', { hasText: 'dim done' }).waitFor();
  await shoot('board-formats-dim');
});

test('the sites are named regions, and changes are announced', async () => {
  const labelled = await page.evaluate(() => [...document.querySelectorAll('section.site')].map((section) =>
    document.getElementById(section.getAttribute('aria-labelledby'))?.textContent));
  assert.deepEqual(labelled.slice(0, 3), ['east', 'north', 'south']);
  assert.equal(await page.getAttribute('#top', 'role'), 'banner');
  assert.equal(await page.getAttribute('#announcer', 'aria-live'), 'polite');
  assert.equal(await page.getAttribute('#results', 'aria-live'), 'polite');
  assert.equal(await page.getAttribute('#results', 'role'), 'log');
});

test('the broker decides which controls a user gets, and the page says why', async () => {
  const cases = [
    { user: 'viewer', notice: ['#read-only', 'Read only: the broker lets viewer see these sites but not command them'],
      hidden: ['#send', '#priceset-send', '#job-fetch', 'section.site[data-site=north] .scan-site', '#select-shown',
        'section.site[data-site=north] .sign .pick'], shown: ['#filter'],
      shot: 'board-read-only' },
    // A site's manager commands north but may not force there: no Force box.
    { user: 'north-office', notice: ['#no-force', 'No Force: the broker lets north-office command these sites but not force'],
      hidden: ['#force-label'], shown: ['#send', '#priceset-send', '#job-fetch', '#select-shown',
        'section.site[data-site=north] .sign .pick'], shot: 'board-no-force' },
  ];
  for (const { user, notice: [notice, text], hidden, shown, shot } of cases) {
    // A browser of its own: the office's page keeps its session cookie.
    const other = await launchChromium(chromium);
    const view = other.pages()[0] ?? await other.newPage();
    try {
      await view.goto(rig.url);
      await view.fill('input[name=user]', user);
      await view.fill('input[name=password]', users[user]);
      await view.click('button[type=submit]');
      await view.locator(notice, { hasText: text }).waitFor({ timeout: 20000 });
      for (const control of hidden) assert.equal(await view.isVisible(control), false, `${user}: ${control}`);
      for (const control of shown) assert.equal(await view.isVisible(control), true, `${user}: ${control}`);
      await view.screenshot({ path: path.join(artefacts, `${shot}.png`), fullPage: true });
    } finally {
      await other.close();
    }
  }
  // The office may force everywhere: its page keeps the box.
  assert.equal(await page.isVisible('#force-label'), true);
  assert.equal(await page.isVisible('#no-force'), false);
});

test('a site whose gateway is killed is marked offline', async () => {
  await rig.kill('zarnd-south', 'SIGKILL');
  const south = page.locator('section.site[data-site=south]');
  await south.locator('.status', { hasText: 'offline since' }).waitFor({ timeout: 20000 });
  assert.match(await south.getAttribute('class'), /status-offline/);
  // Its boards are its last word: dimmed, "as of" with their age.
  await card('south', 2).locator('.time', { hasText: /as of .* ago/ }).waitFor();
  assert.match(await card('south', 2).getAttribute('class'), /as-of/);
  await shoot('board-south-offline');
});

test('a command for an offline site is warned about and listed as waiting', async () => {
  await page.click('#select-none');
  await card('south', 2).locator('input.pick').check();
  await page.fill('#values input[data-line="1"]', '4.44');
  let warned = '';
  page.once('dialog', (dialog) => { warned = dialog.message(); dialog.accept(); });
  await page.click('#send');
  await page.locator('#send-message', { hasText: 'waiting at the broker' }).waitFor();
  assert.match(warned, /south is offline: the command waits at the broker/);
  await page.locator('#waiting li', { hasText: 'south/02 send' }).waitFor();
  await card('south', 2).locator('.result', { hasText: 'waiting at the broker' }).waitFor();
  await shoot('board-waiting-at-broker');
});

test('"Retire site" asks first, clears what the site left at the broker, and takes it off the page', async () => {
  await rig.kill('zarnd-east', 'SIGTERM');
  const east = page.locator('section.site[data-site=east]');
  await east.locator('.status', { hasText: 'offline' }).waitFor({ timeout: 20000 });
  assert.deepEqual(rig.retainedTopics('balo/east/#'), ['balo/east/sign/3/state', 'balo/east/status']);
  // Answered no, nothing happens.
  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
  await east.locator('button.retire-site').click();
  assert.match(asked, /^Retire east\? Its signs' last states, schedules and status are cleared at the broker/);
  assert.equal(await east.count(), 1);
  page.once('dialog', (dialog) => dialog.accept());
  await east.locator('button.retire-site').click();
  await page.locator('#send-message', { hasText: /^east retired: \d+ retained topics cleared/ }).waitFor();
  await east.waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(await card('east', 3).count(), 0);
  assert.deepEqual(rig.retainedTopics('balo/east/#'), []);
  // Other sites stay, and so does what the history recorded of east.
  await page.locator('section.site[data-site=north]').waitFor();
  await shoot('board-retired');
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
