// A sign's history as SVG: one small chart per line, its value shown over
// time as steps, and a mark at each change with who asked, the price set and
// whether the sign confirmed it. Built from data as SVG elements and text
// only: nothing from the store ever becomes markup.
const kSvg = 'http://www.w3.org/2000/svg';
const kWidth = 640;
const kHeight = 96;
const kLeft = 56;
const kRight = 12;
const kTop = 10;
const kBottom = 22;

function svg(tag, attributes = {}, text) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// "  1.25 " as 1.25; null for a blank line or one that is no number.
export function numberOf(text) {
  const trimmed = (text ?? '').trim();
  if (trimmed === '' || !/^[-+]?\d*\.?\d+$/.test(trimmed)) return null;
  return Number(trimmed);
}

// Each line's steps: [{ time, value, text }] in time order, from the state in
// effect at the period's start (if known) on.
export function lineSteps(history, line) {
  const steps = [];
  const states = history.before ? [history.before, ...history.states] : history.states;
  for (const state of states) {
    const text = state.values?.[line - 1] ?? '';
    if (steps.length && steps[steps.length - 1].text === text) continue;
    steps.push({ time: Date.parse(state.time), value: numberOf(text), text });
  }
  return steps;
}

function markTitle(change, formatTime) {
  const parts = [`${formatTime(change.time)}: line ${change.line} shows "${change.value.trim()}"`];
  if (change.desired !== null && change.desired !== undefined) parts.push(`desired "${change.desired}"`);
  if (change.by) parts.push(`by ${change.by}`);
  if (change.price_set) parts.push(`price set ${change.price_set}`);
  parts.push(change.confirmed_at ? `confirmed ${formatTime(change.confirmed_at)}` : 'not confirmed');
  return parts.join(', ');
}

// One chart a line that shows anything in the period; `changes` as the API's
// /api/history gives them. Returns the charts (an SVG element each).
export function drawHistoryCharts(container, history, changes, formatTime) {
  container.replaceChildren();
  const from = Date.parse(history.from);
  const to = Date.parse(history.to);
  const charts = [];
  for (let line = 1; line <= 6; line += 1) {
    const steps = lineSteps(history, line);
    const lineChanges = changes.filter((change) => change.line === line);
    if (!steps.some((step) => step.text.trim() !== '') && !lineChanges.length) continue;
    const start = Math.min(Number.isFinite(from) && history.before ? from : (steps[0]?.time ?? from), to);
    const span = Math.max(1, to - start);
    const numbers = steps.map((step) => step.value).filter((value) => value !== null);
    const low = numbers.length ? Math.min(...numbers) : 0;
    const high = numbers.length ? Math.max(...numbers) : 1;
    const range = high - low || Math.max(1, Math.abs(high) * 0.1);
    const x = (time) => kLeft + ((Math.max(time, start) - start) / span) * (kWidth - kLeft - kRight);
    const y = (value) => kTop + (1 - (value - (high - low ? low : low - range / 2)) / range) * (kHeight - kTop - kBottom);
    const chart = svg('svg', { class: 'history-chart', viewBox: `0 0 ${kWidth} ${kHeight}`, role: 'img',
      'data-line': line, 'aria-label': `line ${line} over time` });
    chart.append(svg('rect', { x: kLeft, y: kTop, width: kWidth - kLeft - kRight, height: kHeight - kTop - kBottom, class: 'plot' }));
    chart.append(svg('text', { x: 4, y: kTop + 8, class: 'axis' }, `line ${line}`));
    chart.append(svg('text', { x: 4, y: kTop + 20, class: 'axis' }, numbers.length ? String(high) : ''));
    chart.append(svg('text', { x: 4, y: kHeight - kBottom, class: 'axis' }, numbers.length ? String(low) : ''));
    chart.append(svg('text', { x: kLeft, y: kHeight - 6, class: 'axis' }, formatTime(new Date(start).toISOString())));
    chart.append(svg('text', { x: kWidth - kRight, y: kHeight - 6, class: 'axis end' }, formatTime(new Date(to).toISOString())));
    // Steps: each value holds until the next; a line that shows no number leaves a gap.
    let path = '';
    steps.forEach((step, i) => {
      if (step.value === null) return;
      const end = i + 1 < steps.length ? steps[i + 1].time : to;
      path += `M${x(step.time).toFixed(1)},${y(step.value).toFixed(1)}H${x(end).toFixed(1)}`;
    });
    if (path) chart.append(svg('path', { d: path, class: 'steps' }));
    for (const change of lineChanges) {
      const value = numberOf(change.value);
      const time = Date.parse(change.time);
      const mark = svg('circle', {
        cx: x(time).toFixed(1), cy: (value === null ? kHeight - kBottom : y(value)).toFixed(1), r: 4,
        class: `mark ${change.confirmed_at ? 'confirmed' : 'unconfirmed'}`,
        'data-time': change.time, 'data-by': change.by ?? '', 'data-price-set': change.price_set ?? '',
      });
      mark.append(svg('title', {}, markTitle(change, formatTime)));
      chart.append(mark);
    }
    container.append(chart);
    charts.push(chart);
  }
  return charts;
}
