// The board page: sign-in, then the live board.
import { retireSite, sendCommands, session, signIn, signOut } from './api.js';
import { Board } from './board.js';
import { AsOfView } from './asof.js';
import { formatTime } from './dom.js';
import { ExportPanel } from './export.js';
import { HistoryPanel } from './history.js';
import { JobsPanel } from './jobs.js';
import { Live } from './live.js';
import { PriceSetPanel } from './priceset.js';
import { ResultsList, SendPanel, showWaiting } from './send.js';

const loginView = document.getElementById('login');
const boardView = document.getElementById('board');
const connection = document.getElementById('connection');
let live = null;
let board = null;
let sendPanel = null;
let jobsPanel = null;
let results = null;
let userName = '';
let liveState = { live: false, text: '' };

function showConnection() {
  const brokerLost = liveState.live && board && !board.connected;
  connection.textContent = brokerLost ? 'the board has lost the broker; sites show as unsynced' : liveState.text;
  connection.className = liveState.live && !brokerLost ? 'live' : 'down';
}

// A user whom the broker lets read but not command gets no send controls, and is told why.
function showRights() {
  const readOnly = !board.mayCommandAny();
  document.body.classList.toggle('read-only', readOnly);
  const notice = document.getElementById('read-only');
  notice.hidden = !readOnly;
  notice.textContent = readOnly
    ? `Read only: the broker lets ${userName} see these sites but not command them (its ACL), so the board offers no `
      + 'send controls. Sign in as a user who may command them to change prices.'
    : '';
  // Forcing past the price guards is a grant of its own in the broker's ACL.
  const noForce = !readOnly && !board.mayForceAny();
  const force = document.getElementById('force');
  document.getElementById('force-label').hidden = noForce;
  if (noForce) force.checked = false;
  const why = document.getElementById('no-force');
  why.hidden = !noForce;
  why.textContent = noForce
    ? `No Force: the broker lets ${userName} command these sites but not force a send past their price guards `
      + '(its ACL grants forcing on its own).'
    : '';
}

function announce(text) {
  document.getElementById('announcer').textContent = text;
}

function showSummary() {
  const s = board.summary();
  document.getElementById('summary').textContent =
    `${s.sites} sites: ${s.online} online, ${s.offline} offline, ${s.refused ? `${s.refused} refused by the broker, ` : ''}${s.unsynced} unsynced; `
    + `${s.signs} signs, ${s.attention} need attention`;
}

// The history store says so when it is behind or cannot be written; nothing when all is well.
function showHistory(status) {
  const shown = document.getElementById('history-status');
  if (!status) return;
  const said = [];
  if (!status.recording) said.push('history: not recording (the recorder has no broker connection)');
  if (!status.writable && status.backlog) said.push(`history store unwritable: ${status.backlog} event(s) wait to be written${status.error ? ` (${status.error})` : ''}`);
  else if (status.backlog >= 1000) said.push(`history: ${status.backlog} event(s) wait to be written`);
  if (status.dropped) said.push(`history: ${status.dropped} event(s) lost, the backlog was full`);
  shown.textContent = said.join('; ');
  shown.title = status.store ?? '';
}

let laying = false; // a snapshot is going onto the page
let waitingUpdates = [];

function applyUpdate(message) {
  board.apply(message);
  results.add(message.results);
}

async function onMessage(message) {
  if (message.type === 'update' && laying) {
    waitingUpdates.push(message);
    return;
  }
  if (message.type === 'update') applyUpdate(message);
  if (message.type === 'history') showHistory(message.history);
  if (message.type === 'snapshot') {
    laying = true;
    waitingUpdates = [];
    userName = message.user;
    showHistory(message.history);
    await board.reset(message);
    results.reset(message.results);
    // A session has a lifetime of its own: the page says when it ends.
    const user = document.getElementById('user');
    user.textContent = message.ends ? `Signed in as ${message.user} until ${formatTime(message.ends)}`
      : `Signed in as ${message.user}`;
    user.title = message.max_session_hours
      ? `Every session ends ${message.max_session_hours} h after its sign-in, open page or not.` : '';
    // Benchmarks and tests read when the whole board first stood on the page.
    if (!document.body.dataset.rendered) {
      requestAnimationFrame(() => {
        performance.mark('board-rendered');
        document.body.dataset.rendered = String(message.signs.length);
      });
    }
    laying = false;
    for (const update of waitingUpdates) applyUpdate(update);
    waitingUpdates = [];
  }
  showConnection();
  showSummary();
  showRights();
  showWaiting(board);
}

function showLogin(text = '') {
  if (live) live.stop();
  live = null;
  boardView.hidden = true;
  loginView.hidden = false;
  document.getElementById('login-message').textContent = text;
}

async function cancel(site, id, requestId, button) {
  button.disabled = true;
  const answer = await sendCommands({ site, ids: [id], op: 'cancel', request_id: requestId });
  sendPanel.say(answer.ok ? `Cancel of ${requestId} sent.` : `Cancel refused: ${answer.data?.error}`, !answer.ok);
}

// The site's own jobs: a scan ("Find signs"), the cancel of a scheduled price set.
async function siteJob(site, fields, button) {
  button.disabled = true;
  const what = fields.op === 'scan' ? `Finding the signs of ${site}` : `Cancel of ${fields.request_id}`;
  const answer = await sendPanel.submit([{ site, ...fields }], fields.op === 'scan' ? 'sent (find signs)' : 'sent (cancel)');
  button.disabled = false;
  if (answer?.ok) sendPanel.say(`${what}: sent; the result follows on the site.`);
}

async function retire(site, button) {
  if (!window.confirm(`Retire ${site}? Its signs' last states, schedules and status are cleared at the broker, `
    + 'and it leaves the board. What was recorded of it stays.')) return;
  button.disabled = true;
  const answer = await retireSite(site);
  button.disabled = false;
  sendPanel.say(answer.ok ? `${site} retired: ${answer.data.cleared} retained topics cleared.`
    : `Retiring ${site} was refused: ${answer.data?.error ?? answer.status}`, !answer.ok);
}

function showBoard() {
  loginView.hidden = true;
  boardView.hidden = false;
  if (!board) {
    board = new Board(document.getElementById('sites'), {
      onPickChanged: () => sendPanel.showSelection(),
      onCancel: cancel,
      onSiteJob: siteJob,
      onRetire: retire,
      onSignJob: (site, ids, fields) => jobsPanel.run(fields, fields.op, new Map([[site, ids]])),
      announce,
    });
    sendPanel = new SendPanel(board);
    jobsPanel = new JobsPanel(board, sendPanel);
    results = new ResultsList();
    new PriceSetPanel(board, sendPanel);
    new HistoryPanel(document.getElementById('sites'));
    new AsOfView(board, document.getElementById('sites'));
    new ExportPanel();
  }
  live = new Live({
    onMessage,
    onState: (state) => { liveState = state; showConnection(); },
    onSessionEnded: (why) => showLogin(`Signed out: ${why}.`),
  });
  live.start();
}

document.getElementById('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const message = document.getElementById('login-message');
  message.textContent = 'Signing in…';
  let answer;
  try {
    answer = await signIn(form.get('user'), form.get('password'));
  } catch {
    message.textContent = 'The board cannot be reached.';
    return;
  }
  event.target.elements.password.value = '';
  if (answer.ok) showBoard();
  else message.textContent = answer.data?.error ?? `Sign-in failed (${answer.status}).`;
});

document.getElementById('logout').addEventListener('click', async () => {
  await signOut();
  showLogin('Signed out.');
});

session().then((answer) => (answer.ok ? showBoard() : showLogin()), () => showLogin('The board cannot be reached.'));
