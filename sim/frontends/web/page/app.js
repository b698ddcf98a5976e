// The board in a web page: draws what labsim sends over the WebSocket and
// sends the student's inputs back. Everything here is served by labsim.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);
let socket = null;
let hello = null;
let clockHz = 168e6;

// Segment patterns of the hexadecimal digits (a-g bits 0-6), as the
// two-digit display shows them.
const kHexSegments = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71];
// Keyboard: switch k with hello.switch_keys[k] (shift+digit k+1 on a US
// keyboard, or that digit with shift on any layout) or F(k+1), flip-flop
// button k with hello.flag_keys[k]: the server's table, which the terminal
// UI uses too.
const kSpeeds = [0.0001, 0.00025, 0.0005, 0.001, 0.0022, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64];
const kWindows = [['10 us', 10e-6], ['100 us', 100e-6], ['1 ms', 1e-3], ['10 ms', 10e-3], ['100 ms', 0.1], ['1 s', 1], ['10 s', 10]];

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
}

function hex(v, digits) {
  return '0x' + (v >>> 0).toString(16).padStart(digits, '0');
}

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- the display and its history ----
const display = { live: null, shown: 0, total: 0, kept: 0, scale: 4 };

function drawFrame(rows) {
  const c = $('display');
  const g = c.getContext('2d');
  const s = display.scale;
  g.fillStyle = '#101612';
  g.fillRect(0, 0, c.width, c.height);
  for (let y = 0; y < 64; ++y) {
    const row = rows[y];
    for (let x = 0; x < 128; ++x) {
      const on = (parseInt(row[x >> 2], 16) >> (3 - (x & 3))) & 1;
      g.fillStyle = on ? '#a8ff60' : '#223026';
      g.fillRect(x * s, y * s, s - 1, s - 1);
    }
  }
}

function applyDisplayChanges(changes) {
  if (!display.live) display.live = new Array(64).fill('0'.repeat(32));
  for (const [y, row] of changes) display.live[y - 1] = row;
  if (display.shown === 0) drawFrame(display.live);
}

function updateHistory() {
  const slider = $('frame-slider');
  const oldest = display.total - display.kept + 1;
  slider.min = display.kept ? oldest : 0;
  slider.max = display.total + 1;  // the last position is the live screen
  slider.value = display.shown === 0 ? display.total + 1 : display.shown;
  $('frame-label').textContent = display.shown === 0
    ? (display.total ? `live (${display.total} frames done)` : 'live')
    : `frame ${display.shown} of ${display.total}`;
}

function showFrame(n) {
  const oldest = display.total - display.kept + 1;
  if (n === 0 || !display.kept || n > display.total) n = 0;
  else if (n < oldest) n = oldest;
  display.shown = n;
  if (n === 0 && display.live) drawFrame(display.live);
  else if (n !== 0) send({ type: 'frame', number: n });
  updateHistory();
}

function browse(direction) {
  if (display.shown === 0) showFrame(direction < 0 ? display.total : 0);
  else showFrame(display.shown + direction);
}

// ---- devices ----
function segmentSvg() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 60 100');
  const segs = [
    [12, 6, 32, 8], [46, 12, 8, 36], [46, 54, 8, 36], [12, 88, 32, 8], [4, 54, 8, 36], [4, 12, 8, 36], [12, 47, 32, 8]];
  segs.forEach(([x, y, w, h], i) => {
    const r = document.createElementNS(ns, 'rect');
    r.setAttribute('x', x); r.setAttribute('y', y); r.setAttribute('width', w); r.setAttribute('height', h);
    r.setAttribute('rx', 3);
    r.setAttribute('class', 'seg');
    r.dataset.seg = 'abcdefg'[i];
    svg.appendChild(r);
  });
  const dp = document.createElementNS(ns, 'circle');
  dp.setAttribute('cx', 56); dp.setAttribute('cy', 92); dp.setAttribute('r', 3.5);
  dp.setAttribute('class', 'seg');
  dp.dataset.seg = 'dp';
  svg.appendChild(dp);
  return svg;
}

function lightSegments(svg, pattern) {
  svg.querySelectorAll('.seg').forEach((s, i) => s.classList.toggle('on', ((pattern >> i) & 1) === 1));
}

const keyboardHeld = new Set();
let mouseKey = -1;

function buildDevices(w) {
  $('display-part').hidden = !w.display;
  if (w.leds) {
    $('leds-part').hidden = false;
    for (let i = 7; i >= 0; --i) $('leds').appendChild(el('div', { class: 'led', 'data-bit': i, title: 'PD' + i }));
  }
  if (w.segment) {
    $('sevenseg-part').hidden = false;
    $('sevenseg').appendChild(segmentSvg());
  }
  if (w.two_digit) {
    $('twodigit-part').hidden = false;
    $('twodigit').appendChild(segmentSvg());
    $('twodigit').appendChild(segmentSvg());
  }
  if (w.switches) {
    $('switches-part').hidden = false;
    for (let i = 7; i >= 0; --i) {
      const b = el('button', { class: 'switch', 'data-testid': 'switch-' + i, title: `switch ${i} (PD${8 + i}): ${hello.switch_keys[i]} or F${i + 1}` });
      b.appendChild(el('span', {}, String(i)));
      b.addEventListener('click', () => send({ type: 'switch', index: i }));
      $('switches').appendChild(b);
    }
  }
  if (w.keypad) {
    $('keypad-part').hidden = false;
    for (const code of hello.key_table) {
      const name = code.toString(16);
      const b = el('button', { class: 'key', 'data-testid': 'key-' + name, 'data-code': code }, name.toUpperCase());
      b.addEventListener('mousedown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        mouseKey = code;
        send({ type: 'press', key: code });
      });
      const up = () => {
        if (mouseKey !== code) return;
        mouseKey = -1;
        if (!keyboardHeld.has(code)) send({ type: 'release', key: code });
      };
      b.addEventListener('mouseup', up);
      b.addEventListener('mouseleave', up);
      $('keypad').appendChild(b);
    }
  }
  if (w.flipflop) {
    $('flipflop-part').hidden = false;
    for (let i = 0; i < 3; ++i) {
      const key = hello.flag_keys[i];
      const b = el('button', { 'data-testid': 'flipflop-' + i, title: `button ${i}: key ${key}` }, `Button ${i} (${key})`);
      b.addEventListener('click', () => send({ type: 'flag', button: i }));
      $('flipflop').appendChild(b);
      $('flipflop').appendChild(el('span', { class: 'flag', 'data-testid': 'flag-' + i, title: 'flag ' + i }));
    }
  }
}

function showDevices(d) {
  if (d.leds !== undefined) {
    const v = parseInt(d.leds, 16);
    $('leds').dataset.value = d.leds;
    $('leds').querySelectorAll('.led').forEach((led) => led.classList.toggle('on', ((v >> led.dataset.bit) & 1) === 1));
  }
  if (d.segment !== undefined) {
    $('sevenseg').dataset.value = d.segment;
    lightSegments($('sevenseg').firstChild, parseInt(d.segment, 16));
  }
  if (d.two_digit !== undefined) {
    const v = parseInt(d.two_digit, 16);
    $('twodigit').dataset.value = d.two_digit;
    const svgs = $('twodigit').querySelectorAll('svg');
    lightSegments(svgs[0], kHexSegments[v >> 4]);
    lightSegments(svgs[1], kHexSegments[v & 15]);
  }
  if (d.switches !== undefined) {
    const v = parseInt(d.switches, 16);
    $('switches').dataset.value = d.switches;
    for (let i = 0; i < 8; ++i) {
      const b = document.querySelector(`[data-testid="switch-${i}"]`);
      b.classList.toggle('on', ((v >> i) & 1) === 1);
      b.setAttribute('aria-pressed', ((v >> i) & 1) ? 'true' : 'false');
    }
  }
  if (d.keys_held !== undefined) {
    document.querySelectorAll('.key').forEach((k) => k.classList.toggle('held', ((d.keys_held >> k.dataset.code) & 1) === 1));
  }
  if (d.flags !== undefined) {
    for (let i = 0; i < 3; ++i) document.querySelector(`[data-testid="flag-${i}"]`).classList.toggle('on', ((d.flags >> i) & 1) === 1);
  }
  const pins = $('pins');
  pins.textContent = '';
  for (const [name, p] of [['D', d.port_d], ['E', d.port_e]]) {
    const line = el('div', { 'data-testid': 'pins-' + name.toLowerCase(), 'data-value': hex(p.idr, 4) });
    line.appendChild(document.createTextNode(`P${name} `));
    for (let pin = 15; pin >= 0; --pin) {
      const mode = (p.mode >> (2 * pin)) & 3;
      const b = el('span', { class: 'bit', title: `P${name}${pin}: ${['input', 'output', 'alternate', 'analog'][mode]}` },
        ((p.idr >> pin) & 1) ? '1' : '0');
      if ((p.idr >> pin) & 1) b.classList.add('high');
      if (mode === 1) b.classList.add('out');
      line.appendChild(b);
    }
    pins.appendChild(line);
  }
}

// ---- CPU ----
const kRegs = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12', 'sp', 'lr', 'pc', 'xpsr'];
let breakpoints = [];
let lastPc = -1;

function buildRegs() {
  for (const r of kRegs) {
    $('regs').appendChild(el('span', { class: 'name' }, r));
    $('regs').appendChild(el('span', { 'data-testid': 'reg-' + r, id: 'reg-' + r }, '0x00000000'));
  }
  $('regs').appendChild(el('span', { class: 'name' }, 'flags'));
  $('regs').appendChild(el('span', { 'data-testid': 'flags', id: 'flags' }, 'nzcv'));
}

function showRegs(r) {
  for (const name of kRegs) $('reg-' + name).textContent = r[name];
  $('flags').textContent = `${r.flags} ipsr ${r.ipsr}`;
  $('where').textContent = 'pc ' + r.where;
}

function showDisasm(d) {
  lastPc = d.pc;
  const box = $('disasm');
  box.textContent = '';
  for (const [addr, label, text] of d.lines) {
    if (label) box.appendChild(el('div', { class: 'label' }, label + ':'));
    const line = el('div', { class: 'line', 'data-address': addr }, `${hex(addr, 8)}  ${text}`);
    if (addr === d.pc) { line.classList.add('pc'); line.setAttribute('data-testid', 'pc-line'); }
    if (breakpoints.includes(addr)) line.classList.add('bp');
    line.addEventListener('click', () => send({ type: 'break', address: addr, on: !breakpoints.includes(addr) }));
    box.appendChild(line);
  }
}

function functionName(addr) {
  const f = hello.functions.find((f) => f.address === addr);
  return f ? f.name : hex(addr, 8);
}

function showBreakpoints(list) {
  breakpoints = list;
  const box = $('breakpoints');
  box.textContent = '';
  for (const a of list) {
    const s = el('span', { title: 'click to remove' }, functionName(a));
    s.addEventListener('click', () => send({ type: 'break', address: a, on: false }));
    box.appendChild(s);
    box.appendChild(document.createTextNode(' '));
  }
  document.querySelectorAll('.disasm .line').forEach((l) => l.classList.toggle('bp', list.includes(Number(l.dataset.address))));
}

let watchedKnown = false;
function showVars(vars) {
  if (!watchedKnown) {
    watched = vars.map((v) => v[0]);
    watchedKnown = true;
  }
  const box = $('vars');
  box.textContent = '';
  for (const [name, value] of vars) {
    const row = el('div', { 'data-testid': 'var-' + name }, `${name} = ${value}`);
    box.appendChild(row);
  }
}
let watched = [];

// ---- status ----
function showStatus(s) {
  const t = Number(s.time);
  $('status').textContent = `${s.state} · ${t.toFixed(6)} s simulated · ${s.cycles} cycles · ${s.instructions} instructions · ${s.mhz} MHz · speed ${Number(s.speed) === 0 ? 'as fast as possible' : 'x' + s.speed}`;
  $('status').dataset.state = s.state;
  $('status').dataset.cycles = s.cycles;
  if (s.message && s.halt !== 'none') $('message').textContent = s.message;
  const sel = $('speed');
  if (document.activeElement !== sel) {
    const want = Number(s.speed);
    for (const o of sel.options) if (Number(o.value) === want) { sel.value = o.value; break; }
  }
}

// ---- access log ----
let logLines = [];
const kLogKeep = 200;

function showLog(log) {
  if (log.reset) logLines = [];
  for (const [cycle, pc, write, width, address, value, name] of log.lines) {
    logLines.push(`${cycle} ${hex(pc, 8)} ${write ? 'W' : 'R'} ${width} ${hex(address, 8)} 0x${(value >>> 0).toString(16)} ${name || '-'}`);
  }
  if (logLines.length > kLogKeep) logLines = logLines.slice(-kLogKeep);
  slow.log = true;
}

function renderLog() {
  $('log').textContent = logLines.join('\n');
  $('log').scrollTop = $('log').scrollHeight;
}

// ---- logic analyzer ----
const trace = { events: [], now: 0, d: 0, e: 0, irq: 0, startD: 0, startE: 0, startIrq: 0 };
const kTraceKeep = 200000;

function addTrace(t) {
  if (t.events.length && trace.events.length && t.events[0][0] < trace.events[trace.events.length - 1][0]) {
    trace.events = [];  // a restart: the trace begins again
  }
  for (const ev of t.events) trace.events.push(ev);
  if (trace.events.length > kTraceKeep) trace.events.splice(0, trace.events.length - kTraceKeep);
  trace.now = t.now;
  slow.trace = true;
}

function signalRows() {
  const rows = [];
  for (let i = 0; i < 16; ++i) rows.push(['PD' + i, 0, i]);
  for (let i = 0; i < 16; ++i) rows.push(['PE' + i, 1, i]);
  (hello ? hello.irq_lines : []).forEach((n, i) => rows.push([n, 2, i]));
  rows.push(['SysTick', 3, 15]);
  return rows;
}

function drawAnalyzer() {
  const c = $('analyzer');
  const width = c.clientWidth || 1000;
  if (c.width !== width) c.width = width;
  const g = c.getContext('2d');
  const rows = signalRows();
  const rowH = Math.floor(c.height / rows.length);
  const labelW = 80;
  g.fillStyle = '#0b0e10';
  g.fillRect(0, 0, c.width, c.height);
  const windowCycles = Number($('la-window').value) * clockHz;
  const end = trace.now;
  const start = Math.max(0, end - windowCycles);
  const x = (cycle) => labelW + (c.width - labelW - 4) * (cycle - start) / Math.max(1, end - start);
  // Levels at `start`: replay the events before it.
  let d = 0, e = 0, irq = 0;
  let i = 0;
  const evs = trace.events;
  while (i < evs.length && evs[i][0] <= start) {
    const [, kind, line, value] = evs[i];
    if (kind === 0) d = value; else if (kind === 1) e = value;
    else if (kind === 2) irq = value ? (irq | (1 << line)) : (irq & ~(1 << line));
    ++i;
  }
  const level = (row, d, e, irq) => row[1] === 0 ? (d >> row[2]) & 1 : row[1] === 1 ? (e >> row[2]) & 1 : row[1] === 2 ? (irq >> row[2]) & 1 : 0;
  g.font = '10px monospace';
  rows.forEach((row, r) => {
    const y0 = r * rowH;
    g.fillStyle = '#8a96a0';
    g.fillText(row[0], 4, y0 + rowH - 2);
    g.strokeStyle = row[1] === 0 ? '#5fd35f' : row[1] === 1 ? '#4aa3ff' : '#ffb030';
    g.beginPath();
    let cd = d, ce = e, ci = irq;
    let lv = level(row, cd, ce, ci);
    let px = labelW;
    const yOf = (v) => y0 + (v ? 2 : rowH - 2);
    g.moveTo(px, yOf(lv));
    for (let k = i; k < evs.length; ++k) {
      const [cycle, kind, line, value] = evs[k];
      if (kind === 3) {
        if (row[1] === 3) {
          const xx = x(cycle);
          g.lineTo(xx, yOf(0)); g.lineTo(xx, yOf(1)); g.lineTo(xx + 1, yOf(1)); g.lineTo(xx + 1, yOf(0));
        }
        continue;
      }
      if (kind === 0) cd = value; else if (kind === 1) ce = value;
      else if (kind === 2) ci = value ? (ci | (1 << line)) : (ci & ~(1 << line));
      const nv = level(row, cd, ce, ci);
      if (nv !== lv) {
        const xx = x(cycle);
        g.lineTo(xx, yOf(lv));
        g.lineTo(xx, yOf(nv));
        lv = nv;
      }
    }
    g.lineTo(c.width - 4, yOf(lv));
    g.stroke();
  });
  g.fillStyle = '#8a96a0';
  g.fillText(`${(start / clockHz).toFixed(6)} s`, labelW, c.height - 1);
  const endText = `${(end / clockHz).toFixed(6)} s`;
  g.fillText(endText, c.width - 8 - g.measureText(endText).width, c.height - 1);
}

// ---- messages from labsim ----
function onHello(h) {
  hello = h;
  clockHz = h.clock_hz;
  $('program').textContent = h.program;
  $('description').textContent = h.wiring.description;
  document.title = 'labsim: ' + h.program;
  buildDevices(h.wiring);
  $('switch-keys').textContent = h.switch_keys.join(' ');
  $('flag-keys').textContent = h.flag_keys.join(' ');
  const speed = $('speed');
  const pace = Number(h.pace.speed);
  speed.appendChild(el('option', { value: pace }, `x${h.pace.speed} (the program's pace)`));
  for (const s of kSpeeds) if (s !== pace) speed.appendChild(el('option', { value: s }, 'x' + s));
  speed.appendChild(el('option', { value: 0 }, 'as fast as possible'));
  for (const sel of [$('run-to-function'), $('break-function')]) {
    for (const f of h.functions) sel.appendChild(el('option', { value: f.name }, f.name));
    const main = h.functions.find((f) => f.name === 'main');
    if (main) sel.value = 'main';
  }
  for (const o of h.objects) $('objects').appendChild(el('option', { value: o }));
}

function onMessage(ev) {
  if (typeof ev.data !== 'string') return;
  const m = JSON.parse(ev.data);
  if (m.type === 'hello') return onHello(m);
  if (m.type === 'error') { $('message').textContent = m.message; return; }
  if (m.type === 'memory') return showMemory(m);
  if (m.type === 'frame') {
    if (display.shown === m.number) drawFrame(m.rows);
    return;
  }
  if (m.type !== 'update') return;
  if (m.frames) { display.total = m.frames.total; display.kept = m.frames.kept; updateHistory(); }
  if (m.display) applyDisplayChanges(m.display);
  if (m.status) showStatus(m.status);
  if (m.regs) showRegs(m.regs);
  if (m.devices) showDevices(m.devices);
  if (m.breakpoints) showBreakpoints(m.breakpoints);
  if (m.disasm) slow.disasm = m.disasm;
  if (m.vars) showVars(m.vars);
  if (m.warnings) showWarnings(m.warnings);
  if (m.log) showLog(m.log);
  if (m.trace) addTrace(m.trace);
  flushSlow();
}

// The code view, the access log and the logic analyzer are redrawn at
// most ten times a second while the program runs (every update when it is
// stopped), which spares the host's processor for the simulation.
const slow = { disasm: null, log: false, trace: false, last: 0 };
function flushSlow() {
  const running = $('status').dataset.state === 'running';
  const now = performance.now();
  if (running && now - slow.last < 100) return;
  slow.last = now;
  if (slow.disasm) { showDisasm(slow.disasm); slow.disasm = null; }
  if (slow.log) { renderLog(); slow.log = false; }
  if (slow.trace) { drawAnalyzer(); slow.trace = false; }
}
setInterval(flushSlow, 100);

// The run's warnings (the report's "warnings"): sent whenever the list changes.
function showWarnings(list) {
  const ul = $('warnings');
  ul.textContent = '';
  if (list.length === 0) ul.appendChild(el('li', { class: 'none' }, 'none'));
  for (const w of list) ul.appendChild(el('li', {}, w));
}

function showMemory(m) {
  const lines = [];
  for (let off = 0; off < m.bytes.length / 2; off += 16) {
    const chunk = m.bytes.substr(off * 2, 32);
    const bytes = chunk.match(/../g) || [];
    const ascii = bytes.map((b) => { const c = parseInt(b, 16); return c >= 32 && c < 127 ? String.fromCharCode(c) : '.'; }).join('');
    lines.push(`${hex(m.address + off, 8)}  ${bytes.join(' ').padEnd(48)} ${ascii}`);
  }
  $('memory').textContent = lines.join('\n');
}

// ---- the keyboard ----
function typing(e) {
  const t = e.target;
  return t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA');
}

function keyCodeOf(e) {
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return -1;
  if (e.key.length !== 1) return -1;
  const k = e.key.toLowerCase();
  const v = parseInt(k, 16);
  return Number.isNaN(v) ? -1 : v;
}

function switchOf(e) {
  const k = hello.switch_keys.indexOf(e.key);
  if (k >= 0) return k;
  const m = /^Digit([1-8])$/.exec(e.code);
  if (m && e.shiftKey) return Number(m[1]) - 1;
  const f = /^F([1-8])$/.exec(e.key);
  return f ? Number(f[1]) - 1 : -1;
}

document.addEventListener('keydown', (e) => {
  if (!hello || typing(e)) return;
  const w = hello.wiring;
  const code = keyCodeOf(e);
  if (w.keypad && code >= 0) {
    e.preventDefault();
    if (e.repeat || keyboardHeld.has(code)) return;
    keyboardHeld.add(code);
    send({ type: 'press', key: code });
    return;
  }
  const sw = switchOf(e);
  if (w.switches && sw >= 0) {
    e.preventDefault();
    if (!e.repeat) send({ type: 'switch', index: sw });
    return;
  }
  const flag = hello.flag_keys.indexOf(e.key.toLowerCase());
  if (w.flipflop && flag >= 0 && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    if (!e.repeat) send({ type: 'flag', button: flag });
    return;
  }
  if (e.ctrlKey || e.altKey || e.metaKey || e.repeat) return;
  if (e.key === ' ') { e.preventDefault(); send({ type: $('status').dataset.state === 'running' ? 'pause' : 'run' }); }
  else if (e.key === 's') send({ type: 'step' });
  else if (e.key === 'n') send({ type: 'step_over' });
  else if (e.key === 'r') send({ type: 'restart' });
  else if (e.key === '[') browse(-1);
  else if (e.key === ']') browse(1);
  else if (e.key === 'l') showFrame(0);
});

document.addEventListener('keyup', (e) => {
  if (!hello) return;
  const k = e.key.length === 1 ? parseInt(e.key.toLowerCase(), 16) : NaN;
  if (!Number.isNaN(k) && keyboardHeld.has(k)) {
    keyboardHeld.delete(k);
    if (mouseKey !== k) send({ type: 'release', key: k });
  }
});

// Keys held when the page loses the keyboard come up, as they would on a board.
window.addEventListener('blur', () => {
  for (const k of keyboardHeld) if (mouseKey !== k) send({ type: 'release', key: k });
  keyboardHeld.clear();
});

// ---- controls ----
function wire() {
  $('run').addEventListener('click', () => send({ type: 'run' }));
  $('pause').addEventListener('click', () => send({ type: 'pause' }));
  $('step').addEventListener('click', () => send({ type: 'step' }));
  $('step-over').addEventListener('click', () => send({ type: 'step_over' }));
  $('restart').addEventListener('click', () => {
    display.live = null;
    display.shown = 0;
    send({ type: 'restart' });
  });
  $('speed').addEventListener('change', () => send({ type: 'speed', value: Number($('speed').value) }));
  $('run-to').addEventListener('click', () => send({ type: 'run_to', function: $('run-to-function').value }));
  $('break-add').addEventListener('click', () => send({ type: 'break', function: $('break-function').value, on: true }));
  $('frame-prev').addEventListener('click', () => browse(-1));
  $('frame-next').addEventListener('click', () => browse(1));
  $('frame-live').addEventListener('click', () => showFrame(0));
  $('frame-slider').addEventListener('input', () => {
    const v = Number($('frame-slider').value);
    showFrame(v > display.total ? 0 : v);
  });
  $('mem-show').addEventListener('click', () => send({ type: 'memory', at: $('mem-at').value.trim(), length: Number($('mem-len').value) }));
  $('var-add').addEventListener('click', () => {
    const n = $('var-name').value.trim();
    if (n && !watched.includes(n)) watched.push(n);
    send({ type: 'watch', names: watched });
  });
  $('log-filter').addEventListener('input', () => send({ type: 'log_filter', text: $('log-filter').value }));
  $('log-live').addEventListener('change', () => send({ type: 'log', live: $('log-live').checked }));
  for (const [name, seconds] of kWindows) $('la-window').appendChild(el('option', { value: seconds }, name));
  $('la-window').value = 1e-3;
  $('la-window').addEventListener('change', drawAnalyzer);
  $('vcd').href = '/trace.vcd?token=' + encodeURIComponent(token);
  $('screenshot').href = '/board.png?token=' + encodeURIComponent(token);
  // A fresh picture each time: the link's address changes with the moment.
  $('screenshot').addEventListener('click', () => {
    $('screenshot').href = '/board.png?token=' + encodeURIComponent(token) + '&t=' + Date.now();
  });
  buildRegs();
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.addEventListener('message', onMessage);
  socket.addEventListener('close', (e) => {
    $('status').textContent = `disconnected from labsim${e.reason ? ': ' + e.reason : ''}`;
    $('status').dataset.state = 'disconnected';
  });
}

wire();
connect();
