// What the board says in words of a site, a sign and a result: the card's
// texts, the page's result list and a sign's history read them from here.
import { formatTime, signLabel } from './dom.js';

export const kStatusText = { online: 'online', offline: 'offline', unsynced: 'unsynced', refused: 'refused' };

// What the gateway says of a sign, and how the card says it.
export const kAttentionText = {
  failed: 'failed',
  unconfirmed: 'unconfirmed',
  differs: 'differs from what was sent',
  unreachable: 'unreachable',
  stale: 'not read back lately (stale)',
};

export const offline = (site) => site?.status === 'offline' || site?.status === 'refused';

export function statusText(site) {
  const shown = kStatusText[site.status] ?? 'unsynced';
  if (shown === 'refused') return 'refused: the broker shuts its gateway out';
  if (shown !== 'offline') return shown;
  return site.since ? `offline since ${formatTime(site.since)}` : 'offline (since before the board looked)';
}

// What the board may not show whole: signs the gateway keeps a state of that
// never came, and a broker that lost the gateway's session (commands lost).
export function warningsOf(site) {
  const warnings = [];
  if (site.missing?.length) warnings.push(`No state of sign ${site.missing.join(', ')}: the board may show less than the site has.`);
  if (site.session_lost) warnings.push(`The broker lost this gateway's session at ${formatTime(site.session_lost)}: commands sent while it was away may be lost.`);
  if (site.may_command === false) warnings.push('Read only: the broker does not let you command this site.');
  else if (site.may_force === false) warnings.push('The broker lets you command this site but not force past its price guards.');
  return warnings;
}

// What the gateway's plan let through and why ("line 1: 1.899 puts back what
// the sign showed before the forced 18.99, …"), a price set's sign by sign.
function notesText(result) {
  const notes = [...(result.notes ?? []),
    ...(result.signs ?? []).flatMap((sign) => (sign.notes ?? []).map((note) => `${signLabel(sign.id)}: ${note}`))];
  return notes.length ? ` (${notes.join('; ')})` : '';
}

export function resultText(result) {
  if (!result) return 'no result yet';
  const what = result.op ?? 'command';
  if (!result.ok) return `${what} failed: ${result.error ?? 'no reason given'}`;
  if (result.scheduled) return `${what} scheduled for ${formatTime(result.at)}`;
  if (what === 'scan') return `scan: ${result.message ?? ''}${result.found?.length ? ` (signs ${result.found.join(', ')})` : ''} ${formatTime(result.time)}`;
  const forced = result.forced?.length ? ` (forced: ${result.forced.join('; ')})` : '';
  const notes = notesText(result);
  if (result.verified === false) return `${what} done${forced}${notes}, but verify found other values (lines ${(result.differing ?? []).join(', ')})`;
  return `${what} done${result.verified ? ', verified' : ''}${forced}${notes} ${formatTime(result.time)}`;
}

export function valuesText(values) {
  return (values ?? []).map((v, i) => `line ${i + 1}: ${v === null || v === undefined ? 'kept' : v.trim() || 'blank'}`).join(', ');
}
