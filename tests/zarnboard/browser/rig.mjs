// The board's world for the browser tests, all real and all on this machine: a
// mosquitto with a password file and an ACL, two sites each with a virtual
// sign on a pseudo-terminal and its zarnd, and zarnboard in front of them.
import { spawn, spawnSync, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, existsSync, readFileSync, chmodSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

export const binDir = process.env.BALO_BIN_DIR ?? path.resolve('../../../build/bin');

export const users = {
  office: 'office-secret', north: 'north-secret', south: 'south-secret', east: 'east-secret',
  recorder: 'recorder-secret', 'north-office': 'north-office-secret', fixture: 'fixture-secret',
  viewer: 'viewer-secret',
};

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A child that ended by a signal has a signalCode and no exitCode.
const running = (child) => child.exitCode === null && child.signalCode === null;

export class Rig {
  constructor() {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'zarnboard-browser-'));
    this.processes = new Map();
    this.logs = new Map();
    // Whatever ends this process (a time-out, Ctrl-C) takes the rig and its folder with it.
    process.on('exit', () => {
      for (const child of this.processes.values()) if (running(child)) child.kill('SIGKILL');
      removeFolder(this.dir);
    });
    for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));
  }

  start(name, program, args, env = {}) {
    const child = spawn(program, args, {
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.logs.set(name, '');
    const keep = (chunk) => this.logs.set(name, this.logs.get(name) + chunk.toString());
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    this.processes.set(name, child);
    return child;
  }

  log(name) {
    return this.logs.get(name) ?? '';
  }

  async startBroker() {
    this.brokerPort = await freePort();
    const passwords = path.join(this.dir, 'passwd');
    writeFileSync(passwords, '');
    for (const [user, password] of Object.entries(users)) {
      execFileSync('/usr/bin/mosquitto_passwd', ['-b', passwords, user, password]);
    }
    const acl = path.join(this.dir, 'acl');
    // The ACL the package ships (the board's recorder reads everything, for
    // the history), the test's own publisher of what a gateway would, and a
    // user who may only look.
    writeFileSync(acl, readFileSync(new URL('../../../zarnd/app/balo.acl', import.meta.url))
      + '\nuser fixture\ntopic write balo/#\n\nuser viewer\ntopic read balo/#\n');
    chmodSync(passwords, 0o600);
    chmodSync(acl, 0o600);
    const config = path.join(this.dir, 'mosquitto.conf');
    writeFileSync(config, [
      `user ${os.userInfo().username}`,
      `listener ${this.brokerPort} 127.0.0.1`,
      'allow_anonymous false',
      `password_file ${passwords}`,
      `acl_file ${acl}`,
      'set_tcp_nodelay true',
      '',
    ].join('\n'));
    this.start('mosquitto', '/usr/sbin/mosquitto', ['-c', config]);
    await waitFor(() => portOpen(this.brokerPort), 'the broker');
  }

  // A site: a virtual sign with Sign ID `id` on COM<com>, and its gateway, with
  // the guard file `guards` when given.
  async startSite(site, id, com, { guards } = {}) {
    const config = path.join(this.dir, 'config');
    const link = path.join(config, 'balo', `COM${com}`);
    this.start(`sign-${site}`, path.join(binDir, 'VirtualSign'),
      ['--id', String(id), '--com', String(com), '--values', '  12.34,   5.60', '--formats', '8888.88,8888.88,8888.88,8888.88,8888.88,8888.88'],
      { XDG_CONFIG_HOME: config });
    await waitFor(() => existsSync(link), `the virtual sign of ${site}`);
    this.startGateway(site, id, com, guards);
    await this.waitForLog(`zarnd-${site}`, 'broker: connected');
  }

  startGateway(site, id, com, guards) {
    const passwordFile = path.join(this.dir, `${site}.password`);
    writeFileSync(passwordFile, `${users[site]}\n`, { mode: 0o600 });
    const args = ['--site', site, '--broker', `mqtt://127.0.0.1:${this.brokerPort}`, '--username', site,
      '--password-file', passwordFile, '--ids', String(id), '--port', String(com), '--speed', '9600'];
    if (guards) {
      const guardFile = path.join(this.dir, `${site}.guards`);
      writeFileSync(guardFile, guards);
      args.push('--guards', guardFile);
    }
    this.start(`zarnd-${site}`, path.join(binDir, 'zarnd'), args,
      { XDG_CONFIG_HOME: path.join(this.dir, 'config'), XDG_STATE_HOME: path.join(this.dir, `state-${site}`) });
  }

  // The board, with its history in a SQLite file of the rig's and its recorder.
  async startBoard() {
    this.boardPort ??= await freePort();
    this.logs.set('zarnboard', '');
    const recorderPassword = path.join(this.dir, 'recorder.password');
    writeFileSync(recorderPassword, `${users.recorder}\n`, { mode: 0o600 });
    this.start('zarnboard', path.join(binDir, 'zarnboard'),
      ['--listen', `127.0.0.1:${this.boardPort}`, '--broker', `mqtt://127.0.0.1:${this.brokerPort}`,
        '--history', `sqlite:${path.join(this.dir, 'history.db')}`, '--recorder-user', 'recorder',
        '--recorder-password-file', recorderPassword]);
    await this.waitForLog('zarnboard', 'listening on');
    this.url = `http://127.0.0.1:${this.boardPort}/`;
  }

  // How many events the board's history file holds, read with sqlite3.
  historyCount() {
    try {
      return Number(execFileSync('/usr/bin/sqlite3', [path.join(this.dir, 'history.db'),
        'SELECT COUNT(*) FROM history_events'], { encoding: 'utf8' }).trim());
    } catch {
      return 0;
    }
  }

  waitForLog(name, text, timeoutMs = 20000) {
    return waitFor(() => this.log(name).includes(text), `"${text}" from ${name}`, timeoutMs);
  }

  // What the test's own publisher puts where a gateway would, retained unless told.
  publishRetained(topic, payload, retain = true) {
    execFileSync('/usr/bin/mosquitto_pub', ['-h', '127.0.0.1', '-p', String(this.brokerPort), '-u', 'fixture',
      '-P', users.fixture, '-q', '1', ...(retain ? ['-r'] : []), '-t', topic, '-m', payload]);
  }

  // Many at once, [[topic, payload]...], retained: one publisher after another,
  // but never blocking this process, which must keep reading the broker's log
  // (a broker whose log pipe is full stops answering).
  async publishAllRetained(messages) {
    for (const [topic, payload] of messages) {
      await execFileAsync('/usr/bin/mosquitto_pub', ['-h', '127.0.0.1', '-p', String(this.brokerPort), '-u', 'fixture',
        '-P', users.fixture, '-q', '1', '-r', '-t', topic, '-m', payload]);
    }
  }

  // The topics under a filter that the broker holds a retained message of now.
  retainedTopics(filter) {
    const read = spawnSync('/usr/bin/mosquitto_sub', ['-h', '127.0.0.1', '-p', String(this.brokerPort), '-u', 'viewer',
      '-P', users.viewer, '-t', filter, '--retained-only', '-W', '2', '-F', '%t'], { encoding: 'utf8' });
    return read.stdout.split('\n').filter(Boolean).sort();
  }

  kill(name, signal = 'SIGKILL') {
    const child = this.processes.get(name);
    if (!child || !running(child)) return Promise.resolve();
    return new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill(signal);
    });
  }

  async stop() {
    // Gateways first, so that the signs' links go last, then the broker.
    const order = [...this.processes.keys()].sort((a, b) => (a === 'mosquitto') - (b === 'mosquitto'));
    for (const name of order) await this.kill(name, 'SIGTERM');
    removeFolder(this.dir);
  }
}

function removeFolder(folder) {
  rmSync(folder, { recursive: true, force: true });
}

// Debian's Chromium, headless, with a fresh profile of its own (Playwright
// passes the folder as --user-data-dir) and nothing that reaches out.
// The profile goes with the browser: once it has closed, or at this process's end.
export async function launchChromium(chromium) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'zarnboard-chromium-'));
  process.on('exit', () => removeFolder(profile));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const close = context.close.bind(context);
  context.close = async (...options) => {
    try {
      await close(...options);
    } finally {
      removeFolder(profile);
    }
  };
  return context;
}

// A browser and its page, whose script errors fail the test run.
export async function openPage(chromium) {
  const browser = await launchChromium(chromium);
  const page = browser.pages()[0] ?? await browser.newPage();
  page.on('pageerror', (error) => { throw error; });
  return { browser, page };
}

export function readLog(file) {
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}
