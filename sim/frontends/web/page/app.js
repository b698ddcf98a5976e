// The board in a web page: draws what labsim sends over the WebSocket and
// sends the student's inputs back. Everything here is served by labsim.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);
let socket = null;
let hello = null;
let clockHz = 168e6;
let ended = false;

// Segment patterns of the hexadecimal digits (a-g bits 0-6), as the
// two-digit display shows them.
const kHexSegments = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71];
// Keyboard: switch k with hello.switch_keys[k] (shift+digit k+1 on a US
// keyboard, or that digit with shift on any layout) or F(k+1), flip-flop
// button k with hello.flag_keys[k]: the server's table, which the terminal
// UI uses too.
const kSpeeds = [0.0001, 0.00025, 0.0005, 0.001, 0.0022, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64];
const kWindows = [['10 us', 10e-6], ['100 us', 100e-6], ['1 ms', 1e-3], ['10 ms', 10e-3], ['100 ms', 0.1], ['1 s', 1], ['10 s', 10]];
// A keypad key is held at least this long however short the click or the
// keystroke, as the terminal UI holds a typed key: a program that scans
// the keypad every few milliseconds always sees the press.
const kTapMs = 300;

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
}

// A command of the student's: an old error no longer applies.
function command(msg) {
  showError('');
  send(msg);
}

// Upper-case digits after 0x, as every output of labsim writes hex.
function hex(v, digits) {
  return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(digits, '0');
}

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- the display and its history ----
const display = { live: null, shown: 0, total: 0, kept: 0, scale: 4, dpr: 1 };

// The display at the largest whole scale that the first screen has room
// for beside the devices and the column of views, drawn at the screen's
// own pixel density so that every dot has sharp edges.
function fitDisplay() {
  if (!hello || !hello.wiring.display) return;
  const header = document.querySelector('header').offsetHeight;
  const narrow = innerWidth <= 1000;
  const devices = narrow ? 0 : $('devices').offsetWidth + 12;
  // The board's column less the devices, the part's padding; the first
  // screen's height less the header, main's padding, the part's padding,
  // its heading and the history bar.
  const roomW = $('board').clientWidth - devices - 20 - 2;
  const roomH = innerHeight - header - 20 - 20 - 26 - 36;
  const s = Math.max(2, Math.min(16, Math.floor(Math.min(roomW / 128, roomH / 64))));
  const dpr = Math.max(1, Math.round(window.devicePixelRatio || 1));
  if (s === display.scale && dpr === display.dpr && $('display').style.width) return;
  display.scale = s;
  display.dpr = dpr;
  const c = $('display');
  c.width = 128 * s * dpr;
  c.height = 64 * s * dpr;
  c.style.width = `${128 * s}px`;
  c.style.height = `${64 * s}px`;
  c.dataset.scale = s;
  $('display-scale').textContent = `x${s}`;
  redrawDisplay();
}

function redrawDisplay() {
  if (display.shown === 0 && display.live) drawFrame(display.live);
  else if (display.shown !== 0) send({ type: 'frame', number: display.shown });
  else drawFrame(new Array(64).fill('0'.repeat(32)));
}

function drawFrame(rows) {
  const c = $('display');
  const g = c.getContext('2d');
  const d = display.scale * display.dpr;  // device pixels a dot
  const gap = d >= 4 ? display.dpr : 0;
  g.fillStyle = '#101612';
  g.fillRect(0, 0, c.width, c.height);
  for (let y = 0; y < 64; ++y) {
    const row = rows[y];
    for (let x = 0; x < 128; ++x) {
      const on = (parseInt(row[x >> 2], 16) >> (3 - (x & 3))) & 1;
      g.fillStyle = on ? '#a8ff60' : '#223026';
      g.fillRect(x * d, y * d, d - gap, d - gap);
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

// ---- keypad holds ----
// Each key down on the board is held by the mouse, the keyboard or both;
// when the last lets go, the key comes up once it has been down for a tap.
const holds = new Map();  // code -> { by: Set of 'mouse' | 'keyboard', since, timer }
let mouseKey = -1;

function keyDown(code, by) {
  let h = holds.get(code);
  if (!h) {
    h = { by: new Set(), since: performance.now(), timer: 0 };
    holds.set(code, h);
    command({ type: 'press', key: code });
  } else if (h.timer) {
    // Pressed again while its tap ran out: it stays down, for a new tap.
    clearTimeout(h.timer);
    h.timer = 0;
    h.since = performance.now();
  }
  h.by.add(by);
}

function keyUp(code, by) {
  const h = holds.get(code);
  if (!h || !h.by.has(by)) return;
  h.by.delete(by);
  if (h.by.size || h.timer) return;
  const wait = h.since + kTapMs - performance.now();
  if (wait <= 0) letGo(code);
  else h.timer = setTimeout(() => letGo(code), wait);
}

function letGo(code) {
  holds.delete(code);
  send({ type: 'release', key: code });
}

function buildDevices(w) {
  $('display-part').hidden = !w.display;
  $('board').classList.toggle('has-display', !!w.display);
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
      b.addEventListener('click', () => command({ type: 'switch', index: i }));
      $('switches').appendChild(b);
    }
  }
  if (w.keypad) {
    $('keypad-part').hidden = false;
    for (const code of hello.key_table) {
      const name = code.toString(16);
      const b = el('button', { class: 'key', 'data-testid': 'key-' + name, 'data-code': code, title: `key ${name} (${name} on the keyboard)` }, name.toUpperCase());
      b.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();  // the keyboard stays with the board
        if (mouseKey >= 0 && mouseKey !== code) keyUp(mouseKey, 'mouse');
        mouseKey = code;
        keyDown(code, 'mouse');
      });
      b.addEventListener('pointerleave', () => {
        if (mouseKey !== code) return;
        mouseKey = -1;
        keyUp(code, 'mouse');
      });
      $('keypad').appendChild(b);
    }
    // The button comes up anywhere: the key under it comes up (after a tap).
    document.addEventListener('pointerup', () => {
      if (mouseKey < 0) return;
      const code = mouseKey;
      mouseKey = -1;
      keyUp(code, 'mouse');
    });
  }
  if (w.flipflop) {
    $('flipflop-part').hidden = false;
    for (let i = 0; i < 3; ++i) {
      const key = hello.flag_keys[i];
      const b = el('button', { 'data-testid': 'flipflop-' + i, title: `button ${i}: key ${key}` }, `Button ${i} (${key})`);
      b.addEventListener('click', () => command({ type: 'flag', button: i }));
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
  showPins(d.port_d, d.port_e);
}

// The pins' rows, built once and changed in place.
function showPins(portD, portE) {
  const pins = $('pins');
  if (!pins.firstChild) {
    for (const name of ['D', 'E']) {
      const line = el('div', { 'data-testid': 'pins-' + name.toLowerCase() });
      line.appendChild(document.createTextNode(`P${name} `));
      for (let pin = 15; pin >= 0; --pin) line.appendChild(el('span', { class: 'bit', 'data-pin': pin }, '0'));
      pins.appendChild(line);
    }
  }
  [['D', portD], ['E', portE]].forEach(([name, p], i) => {
    const line = pins.children[i];
    line.dataset.value = hex(p.idr, 4);
    for (const b of line.querySelectorAll('.bit')) {
      const pin = Number(b.dataset.pin);
      const mode = (p.mode >> (2 * pin)) & 3;
      const high = ((p.idr >> pin) & 1) === 1;
      b.textContent = high ? '1' : '0';
      b.title = `P${name}${pin}${pinName(name, pin) ? ' ' + pinName(name, pin) : ''}: ${['input', 'output', 'alternate', 'analog'][mode]}`;
      b.classList.toggle('high', high);
      b.classList.toggle('out', mode === 1);
    }
  });
}

// What each pin is wired to, by the program's wiring: the analyzer's and
// the pins' names.
function pinName(port, pin) {
  const w = hello ? hello.wiring : {};
  if (port === 'D') {
    if (pin < 8) {
      if (w.leds) return `LED ${pin}`;
      if (w.segment) return `segment ${['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'][pin]}`;
      if (w.two_digit) return pin < 4 ? `ones bit ${pin}` : `tens bit ${pin - 4}`;
      return '';
    }
    if (w.keypad) return pin < 12 ? `keypad column ${pin - 8}` : `keypad row ${pin - 12}`;
    if (w.switches) return `switch ${pin - 8}`;
    return '';
  }
  if (w.flipflop && pin < 8) return ['flag 0', 'flag 1', 'flag 2', 'interrupt (a flag set)', 'clear flag 0', 'clear flag 1', 'clear flag 2', 'clear enable (low)'][pin];
  return '';
}

// ---- CPU ----
const kRegs = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12', 'sp', 'lr', 'pc', 'xpsr'];
let breakpoints = [];
// The registers as of the last stop: after a step (or any stop) those that
// differ are lit.
let regsAtStop = null;

function buildRegs() {
  const add = (name, testid, text) => {
    const pair = el('span', { class: 'reg' });
    pair.appendChild(el('span', { class: 'name' }, name));
    pair.appendChild(el('span', { 'data-testid': testid, id: testid }, text));
    $('regs').appendChild(pair);
  };
  for (const r of kRegs) add(r, 'reg-' + r, '0x00000000');
  add('flags', 'flags', 'nzcv');
}

function showRegs(r) {
  const stopped = !isRunning();
  for (const name of kRegs) {
    const e = $('reg-' + name);
    e.textContent = r[name];
    e.classList.toggle('changed', stopped && regsAtStop !== null && regsAtStop[name] !== r[name]);
  }
  if (stopped) regsAtStop = r;
  $('flags').textContent = `${r.flags} ipsr ${r.ipsr}`;
  $('where').textContent = 'pc ' + r.where;
}

// The code view keeps its lines while the code shown is the same, and
// moves only the pc's mark and the breakpoints' dots, so that a click
// always lands on the line it was aimed at. While the program runs and the
// mouse is over the code, new code waits until the mouse leaves.
const code = { lines: null, waiting: null, pc: -1, lastPc: -1, hovered: false };

function showCode(lines) {
  if (isRunning() && code.hovered && code.lines) {
    code.waiting = lines;
    return;
  }
  code.waiting = null;
  code.lines = lines;
  const box = $('disasm');
  box.textContent = '';
  for (const [addr, label, text] of lines) {
    if (label) box.appendChild(el('div', { class: 'label' }, label + ':'));
    const line = el('div', { class: 'line', 'data-address': addr }, `${hex(addr, 8)}  ${text}`);
    if (breakpoints.includes(addr)) line.classList.add('bp');
    box.appendChild(line);
  }
  code.pc = -1;
}

function markPc(pc) {
  const box = $('disasm');
  if (pc === code.pc && box.querySelector('.line.pc')) return;
  const old = box.querySelector('.line.pc');
  if (old) { old.classList.remove('pc'); old.removeAttribute('data-testid'); }
  const line = box.querySelector(`.line[data-address="${pc}"]`);
  code.pc = pc;
  if (!line) return;
  line.classList.add('pc');
  line.setAttribute('data-testid', 'pc-line');
  // Scrolled into view only when stopped: while running the view holds still.
  if (!isRunning()) {
    const top = line.offsetTop - box.offsetTop;
    if (top < box.scrollTop || top + line.offsetHeight > box.scrollTop + box.clientHeight)
      box.scrollTop = Math.max(0, top - box.clientHeight / 3);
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
    const s = el('span', { title: 'click to remove', 'data-address': a }, functionName(a));
    s.addEventListener('click', () => command({ type: 'break', address: a, on: false }));
    box.appendChild(s);
    box.appendChild(document.createTextNode(' '));
  }
  document.querySelectorAll('.disasm .line').forEach((l) => l.classList.toggle('bp', list.includes(Number(l.dataset.address))));
  markSourceBreakpoints();
}


// ---- the source view ----
// The file of the pc's line is asked for once, by its number in the
// image's line table, and kept. The current line is lit (and scrolled into
// view while the program is stopped); a click on a line with code sets or
// clears a breakpoint at its first address; its "asm" shows the line's
// instructions beneath it.
const source = { files: new Map(), asked: new Set(), file: -1, line: 0, shown: null };

function onSource(m) {
  source.files.set(m.file, m);
  if (m.file === source.file) renderSource();
}

function showSourceAt(at) {
  source.file = at.file;
  source.line = at.line;
  if (at.file >= 0 && !source.files.has(at.file) && !source.asked.has(at.file)) {
    source.asked.add(at.file);
    send({ type: 'source', file: at.file });
  }
  const ready = at.file < 0 || source.files.has(at.file);
  if (source.shown !== (ready ? at.file : null)) renderSource();
  else markSourceLine();
}

function renderSource() {
  const box = $('source-view');
  box.textContent = '';
  const f = source.files.get(source.file);
  source.shown = source.file < 0 || f ? source.file : null;
  if (source.file < 0) {
    $('source-name').textContent = '';
    box.appendChild(el('p', { class: 'none' }, 'no source line at the pc (start-up code or a library routine)'));
    return;
  }
  if (!f) {
    box.appendChild(el('p', { class: 'none' }, 'reading the source file...'));
    return;
  }
  $('source-name').textContent = f.path;
  if (f.error !== undefined) {
    box.appendChild(el('p', { class: 'none', 'data-testid': 'source-error' }, f.error + '.'));
    box.appendChild(el('p', { class: 'none', id: 'source-error-line' }, ''));
    markSourceLine();
    return;
  }
  const code = new Map(f.code);
  const lines = f.text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  lines.forEach((text, i) => {
    const n = i + 1;
    const row = el('div', { class: 'sline', 'data-testid': 'source-line-' + n, 'data-line': n });
    row.appendChild(el('span', { class: 'num' }, String(n)));
    row.appendChild(el('span', { class: 'text' }, text.replace(/\r$/, '') || ' '));
    if (code.has(n)) {
      row.classList.add('code');
      row.dataset.address = code.get(n);
      row.title = 'click: breakpoint at ' + hex(code.get(n), 8);
    }
    row.appendChild(el('button', { class: 'asm', 'data-testid': 'source-asm-' + n, title: "this line's instructions" }, 'asm'));
    box.appendChild(row);
  });
  markSourceBreakpoints();
  markSourceLine(true);
}

function markSourceLine(force) {
  const box = $('source-view');
  const note = $('source-error-line');
  if (note) note.textContent = source.line ? `The pc is at line ${source.line}.` : '';
  const old = box.querySelector('.sline.current');
  const row = source.line ? box.querySelector(`.sline[data-line="${source.line}"]`) : null;
  if (old && old !== row) { old.classList.remove('current'); old.removeAttribute('data-current'); }
  if (!row) return;
  const moved = !row.classList.contains('current');
  row.classList.add('current');
  row.setAttribute('data-current', 'true');
  // Scrolled into view when stopped: while running the view holds still.
  if ((moved || force) && !isRunning()) {
    const top = row.offsetTop - box.offsetTop;
    if (top < box.scrollTop || top + row.offsetHeight > box.scrollTop + box.clientHeight)
      box.scrollTop = Math.max(0, top - box.clientHeight / 3);
  }
}

function markSourceBreakpoints() {
  document.querySelectorAll('#source-view .sline.code').forEach((l) => l.classList.toggle('bp', breakpoints.includes(Number(l.dataset.address))));
}

function onSourceCode(m) {
  if (m.file !== source.shown) return;
  const row = $('source-view').querySelector(`.sline[data-line="${m.line}"]`);
  if (!row || (row.nextSibling && row.nextSibling.classList && row.nextSibling.classList.contains('sasm'))) return;
  const pc = cpu.regs ? parseInt(cpu.regs.pc, 16) : code.lastPc;
  const box = el('div', { class: 'sasm', 'data-testid': 'source-code-' + m.line });
  for (const [addr, label, text] of m.lines) {
    if (label) box.appendChild(el('div', { class: 'label' }, label + ':'));
    box.appendChild(el('div', { class: addr === pc ? 'pc' : '', 'data-address': addr }, `${hex(addr, 8)}  ${text}`));
  }
  row.after(box);
}

function wireSource() {
  $('step-line').addEventListener('click', () => command({ type: 'step_line' }));
  $('step-over-line').addEventListener('click', () => command({ type: 'step_over_line' }));
  $('step-out').addEventListener('click', () => command({ type: 'step_out' }));
  $('source-view').addEventListener('click', (e) => {
    const row = e.target.closest('.sline');
    if (!row) return;
    const n = Number(row.dataset.line);
    if (e.target.closest('.asm')) {
      const next = row.nextSibling;
      if (next && next.classList && next.classList.contains('sasm')) next.remove();
      else send({ type: 'source_code', file: source.shown, line: n });
      return;
    }
    if (!row.classList.contains('code')) {
      showError(`line ${n} has no code: a breakpoint goes on a line with code`);
      return;
    }
    const addr = Number(row.dataset.address);
    command({ type: 'break', address: addr, on: !breakpoints.includes(addr) });
  });
}

// ---- variables ----
let watched = null;  // the names watched, as the page last asked (null: as labsim started)

// Rows kept by name and changed in place: a click on a row's button
// always lands.
function showVars(vars) {
  if (watched === null) watched = vars.map((v) => v[0]);
  const box = $('vars');
  const names = new Set(vars.map((v) => v[0]));
  for (const row of [...box.children]) if (!names.has(row.dataset.name)) row.remove();
  vars.forEach(([name, value], i) => {
    let row = [...box.children].find((r) => r.dataset.name === name);
    if (!row) {
      row = el('div', { class: 'var', 'data-testid': 'var-' + name, 'data-name': name });
      row.appendChild(el('span', { class: 'text' }));
      const x = el('button', { 'data-testid': 'var-remove-' + name, title: `stop watching ${name}` }, '\u00d7');
      x.addEventListener('click', () => {
        watched = (watched || []).filter((n) => n !== name);
        command({ type: 'watch', names: watched });
      });
      row.appendChild(x);
    }
    if (box.children[i] !== row) box.insertBefore(row, box.children[i] || null);
    const text = `${name} = ${value}`;
    if (row.firstChild.textContent !== text) row.firstChild.textContent = text;
  });
}

// ---- locals ----
// The current frame's arguments and locals and the globals, as trees of
// values; a row with members (a struct's fields, an array's elements)
// opens by its summary, and stays open across updates by its path.
const locals = { pending: null, open: new Set(), shape: null };

function localNode(v, path, kind) {
  const label = [el('span', { class: 'name' }, v.name), document.createTextNode(': '),
    el('span', { class: 'type' }, v.type), document.createTextNode(' = '),
    el('span', { class: v.value.startsWith('<') ? 'val none' : 'val' }, v.value)];
  const id = kind + '-' + path;
  if (!v.members) {
    const row = el('div', { class: 'value', 'data-testid': id, 'data-path': path });
    label.forEach((n) => row.appendChild(n));
    return row;
  }
  const box = el('details', { class: 'value', 'data-testid': id, 'data-path': path });
  if (locals.open.has(id)) box.open = true;
  box.addEventListener('toggle', () => { if (box.open) locals.open.add(id); else locals.open.delete(id); });
  const summary = el('summary');
  label.forEach((n) => summary.appendChild(n));
  box.appendChild(summary);
  for (const m of v.members) box.appendChild(localNode(m, path + (m.name.startsWith('[') ? '' : '.') + m.name, kind));
  return box;
}

function showLocals(f) {
  const where = f.function ? (f.inlined_into ? `${f.function} (inlined into ${f.inlined_into})` : f.function) : 'no debug information at the pc';
  $('locals-function').textContent = where + (f.cfa ? `, frame at ${f.cfa}` : '');
  const box = $('locals');
  // While the rows stay the same (the same function, the same variables),
  // only their values change in place, so that a click on a row lands.
  const shapeOf = (list) => list.map((v) => v.name + ':' + v.type + (v.members ? '{' + shapeOf(v.members) + '}' : '')).join(',');
  const shape = [f.function, shapeOf(f.args), shapeOf(f.locals), shapeOf(f.globals)].join('|');
  if (shape === locals.shape) {
    const values = [];
    const flat = (list) => list.forEach((v) => { values.push(v.value); if (v.members) flat(v.members); });
    [f.args, f.locals, f.globals].forEach(flat);
    box.querySelectorAll('.val').forEach((span, i) => {
      if (i < values.length && span.textContent !== values[i]) {
        span.textContent = values[i];
        span.className = values[i].startsWith('<') ? 'val none' : 'val';
      }
    });
    return;
  }
  locals.shape = shape;
  const scroll = box.scrollTop;
  box.textContent = '';
  const group = (title, list, kind) => {
    box.appendChild(el('h3', {}, title));
    if (!list.length) box.appendChild(el('div', { class: 'value none' }, 'none'));
    for (const v of list) box.appendChild(localNode(v, v.name, kind));
  };
  group('Arguments', f.args, 'arg');
  group('Locals', f.locals, 'local');
  group('Globals', f.globals, 'global');
  box.scrollTop = scroll;
}

// ---- status and messages ----
// The message line: an error of the last command until the next command,
// else what stopped the program while it is stopped.
const message = { error: '', halt: '' };

function showError(text) {
  message.error = text;
  renderMessage();
}

function renderMessage() {
  const m = $('message');
  m.textContent = message.error || message.halt;
  m.classList.toggle('error', !!message.error);
}

function isRunning() {
  return $('status').dataset.state === 'running';
}

function showStatus(s) {
  const t = Number(s.time);
  $('status').textContent = `${s.state} · ${t.toFixed(6)} s simulated · ${s.cycles} cycles · ${s.instructions} instructions · ${s.mhz} MHz · speed ${Number(s.speed) === 0 ? 'as fast as possible' : 'x' + s.speed}`;
  $('status').dataset.state = s.state;
  $('status').dataset.cycles = s.cycles;
  // What stopped the program, or how a step by source line ended.
  message.halt = s.state !== 'running' && s.halt !== 'none' ? s.message : s.state !== 'running' ? s.step || '' : '';
  renderMessage();
  if (s.state === 'running') {
    $('code-note').textContent = 'click a line: breakpoint · the code holds still under the mouse';
  } else {
    $('code-note').textContent = 'click a line: breakpoint';
    if (code.waiting) { showCode(code.waiting); if (code.lastPc >= 0) markPc(code.lastPc); }
  }
  const sel = $('speed');
  if (document.activeElement !== sel) {
    const want = Number(s.speed);
    for (const o of sel.options) if (Number(o.value) === want) { sel.value = o.value; break; }
  }
}

// ---- the timeline over the recorded run ----
// From the oldest moment kept to the present; dragging it takes the board
// (paused) to that moment. While the hand is on it, updates leave it alone,
// and the moments asked for go one at a time (the newest wins).
const timeline = { held: false, busy: false, want: null };

function showTimeline(h) {
  const t = $('timeline');
  t.min = h.begin;
  t.max = h.end;
  if (!timeline.held) t.value = h.now;
  t.dataset.begin = h.begin;
  t.dataset.end = h.end;
  t.dataset.now = h.now;
  const sec = (c) => (Number(c) / clockHz).toFixed(6);
  $('timeline-label').textContent = h.now < h.end
    ? `at ${sec(h.now)} s, ${sec(h.end - h.now)} s before the present (${sec(h.end)} s); recorded from ${sec(h.begin)} s`
    : `the present (${sec(h.end)} s); recorded from ${sec(h.begin)} s`;
}

function travelNext() {
  if (timeline.busy || timeline.want === null) return;
  const cycle = timeline.want;
  timeline.want = null;
  timeline.busy = true;
  command({ type: 'go_to', cycle });
  setTimeout(() => { timeline.busy = false; travelNext(); }, 100);
}

function travel(cycle) {
  timeline.want = Math.round(cycle);
  travelNext();
}

// ---- access log ----
let logLines = [];
const kLogKeep = 200;

function showLog(log) {
  if (log.reset) logLines = [];
  for (const [cycle, pc, write, width, address, value, name] of log.lines) {
    logLines.push(`${cycle} ${hex(pc, 8)} ${write ? 'W' : 'R'} ${width} ${hex(address, 8)} ${hex(value, 1)} ${name || '-'}`);
  }
  if (logLines.length > kLogKeep) logLines = logLines.slice(-kLogKeep);
  slow.log = true;
}

function renderLog() {
  $('log').textContent = logLines.join('\n');
  $('log').scrollTop = $('log').scrollHeight;
}

// ---- logic analyzer ----
const trace = { events: [], now: 0 };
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

// The rows: [label, kind (0 port D, 1 port E, 2 interrupt line, 3 SysTick), bit].
// The pins wired to a device by their names; every pin when asked.
function signalRows() {
  const rows = [];
  const all = $('la-all').checked;
  for (const [port, kind] of [['D', 0], ['E', 1]]) {
    for (let i = 0; i < 16; ++i) {
      const name = pinName(port, i);
      if (name || all) rows.push([`P${port}${i}${name ? ' ' + name : ''}`, kind, i]);
    }
  }
  (hello ? hello.irq_lines : []).forEach((n, i) => rows.push([n, 2, i]));
  rows.push(['SysTick', 3, 15]);
  return rows;
}

function drawAnalyzer() {
  const c = $('analyzer');
  if ($('pane-analyzer').hidden) return;
  const width = c.clientWidth || 600;
  const rows = signalRows();
  c.dataset.rows = rows.map((r) => r[0]).join('|');
  const rowH = 14;
  const height = rows.length * rowH + 14;
  if (c.width !== width) c.width = width;
  if (c.height !== height) { c.height = height; c.style.height = `${height}px`; }
  const g = c.getContext('2d');
  g.font = '10px monospace';
  let labelW = 60;
  for (const row of rows) labelW = Math.max(labelW, g.measureText(row[0]).width + 10);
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
    g.fillText(row[0], 4, y0 + rowH - 3);
    g.strokeStyle = row[1] === 0 ? '#5fd35f' : row[1] === 1 ? '#4aa3ff' : '#ffb030';
    g.beginPath();
    let cd = d, ce = e, ci = irq;
    let lv = level(row, cd, ce, ci);
    const yOf = (v) => y0 + (v ? 2 : rowH - 2);
    g.moveTo(labelW, yOf(lv));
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
  g.fillText(`${(start / clockHz).toFixed(6)} s`, labelW, c.height - 2);
  const endText = `${(end / clockHz).toFixed(6)} s`;
  g.fillText(endText, c.width - 8 - g.measureText(endText).width, c.height - 2);
}

// ---- peripheral registers (periph) ----
// One element per register of the map (data-testid periph-NAME, NAME as
// hello.registers spells it: GPIOD_MODER, SYST_CSR), its value and its
// fields as labsim decodes them; the updates carry the registers that
// changed, drawn with the CPU view's pace.
const periph = { pending: {}, atStop: {} };
// Blocks shown open at first: the ports and devices the lab programs use.
const kPeriphOpen = new Set(['GPIOD', 'GPIOE', 'SYST', 'EXTI', 'TIM6', 'SYSCFG']);

function periphBlock(name) {
  return name.split('_')[0];
}

function buildPeriph(registers) {
  const box = $('periph');
  box.textContent = '';
  let group = null;
  for (const [name, address, bits, phrase] of registers) {
    const block = periphBlock(name);
    if (!group || group.dataset.block !== block) {
      group = el('details', { 'data-block': block });
      if (kPeriphOpen.has(block)) group.open = true;
      group.appendChild(el('summary', {}, block));
      box.appendChild(group);
    }
    const reg = el('div', { class: 'preg', 'data-testid': 'periph-' + name, 'data-name': name, 'data-address': address,
      'data-phrase': phrase, title: `${phrase}, ${hex(address, 8)}, ${bits} bits: click for who changed it` });
    const head = el('div', { class: 'head' });
    head.appendChild(el('span', { class: 'rname' }, name));
    head.appendChild(el('span', { class: 'rvalue' }, '-'));
    head.appendChild(el('span', { class: 'phrase' }, phrase));
    reg.appendChild(head);
    reg.appendChild(el('div', { class: 'fields' }));
    group.appendChild(reg);
  }
}

function flushPeriph() {
  const changes = periph.pending;
  periph.pending = {};
  const stopped = !isRunning();
  for (const [name, [value, fields]] of Object.entries(changes)) {
    const reg = document.querySelector(`[data-testid="periph-${name}"]`);
    if (!reg) continue;
    reg.dataset.value = value === null ? '' : value;
    reg.querySelector('.rvalue').textContent = value === null ? 'unreadable' : value;
    const box = reg.querySelector('.fields');
    box.textContent = '';
    for (const [field, meaning, lsb, width] of fields) {
      const f = el('span', { class: 'field', 'data-field': field, 'data-meaning': meaning,
        title: width > 1 ? `bits [${lsb + width - 1}:${lsb}]` : `bit ${lsb}` }, field + ' ');
      f.appendChild(el('b', {}, meaning));
      box.appendChild(f);
    }
  }
  // Stopped, the registers that differ from the last stop are lit.
  if (stopped && Object.keys(changes).length) {
    for (const reg of document.querySelectorAll('.preg')) {
      const was = periph.atStop[reg.dataset.name];
      reg.classList.toggle('changed', was !== undefined && was !== reg.dataset.value);
    }
    for (const reg of document.querySelectorAll('.preg')) periph.atStop[reg.dataset.name] = reg.dataset.value;
  }
}

function filterPeriph() {
  const want = $('periph-filter').value.trim().toLowerCase();
  for (const group of document.querySelectorAll('#periph details')) {
    let any = false;
    for (const reg of group.querySelectorAll('.preg')) {
      const show = !want || reg.dataset.name.toLowerCase().includes(want) || reg.dataset.phrase.toLowerCase().includes(want);
      reg.hidden = !show;
      any = any || show;
    }
    group.hidden = !any;
    if (want && any) group.open = true;
  }
}

// ---- who did this (periph) ----
// A click on a pixel, an LED, a pin, a register or a memory cell asks labsim
// which instruction last changed it (the run pauses: the recorded run is
// searched); the pane names it and offers a jump there in time. A long
// search shows how far it has got and can be cancelled (so does closing the
// pane); the board is then as it was before it.
const who = { cycle: null, searching: false };

function whoSearching(on) {
  who.searching = on;
  $('who-searching').hidden = !on;
  if (on) $('who-progress').textContent = 'Searching the recorded run...';
}

// {"type":"who_progress"}: the stretch of the kept history being replayed,
// newest first, and the share of it replayed so far.
function showWhoProgress(m) {
  if (!who.searching) return;
  const share = m.total > 0 ? Math.min(100, Math.floor((100 * m.done) / m.total)) : 0;
  $('who-progress').textContent = `Searching the recorded run: stretch ${m.stretch} of ${m.stretches}, ${share}% replayed`;
}

function askWho(msg, subject) {
  const pane = $('who-did');
  pane.hidden = false;
  pane.dataset.state = 'searching';
  $('who-subject').textContent = subject;
  $('who-sentence').textContent = 'searching the recorded run...';
  $('who-facts').hidden = true;
  whoSearching(true);
  command(Object.assign({ type: 'who' }, msg));
}

function showWho(m) {
  const pane = $('who-did');
  pane.hidden = false;
  pane.dataset.state = m.cancelled ? 'cancelled' : m.found ? 'found' : 'none';
  pane.dataset.what = m.what;
  whoSearching(false);
  $('who-subject').textContent = m.subject;
  $('who-sentence').textContent = m.sentence;
  $('who-facts').hidden = !m.found;
  who.cycle = m.found ? m.cycle : null;
  for (const k of ['cycle', 'pc', 'caller']) {
    if (m[k] !== undefined) pane.dataset[k] = m[k]; else delete pane.dataset[k];
  }
  if (!m.found) return;
  $('who-pc').textContent = hex(m.pc, 8);
  $('who-function').textContent = m.function || '(no symbol)';
  $('who-line').textContent = m.line || '(no line information)';
  $('who-cycle').textContent = String(m.cycle);
  $('who-caller-part').hidden = m.caller === undefined;
  if (m.caller !== undefined) {
    $('who-caller').textContent = `${hex(m.caller, 8)} (${[m.caller_function, m.caller_line].filter((t) => t).join(', ') || 'no symbol'})`;
  }
}

function wireWho() {
  $('who-close').addEventListener('click', () => {
    if (who.searching) command({ type: 'who_cancel' });
    $('who-did').hidden = true;
  });
  $('who-cancel').addEventListener('click', () => { if (who.searching) command({ type: 'who_cancel' }); });
  $('who-go').addEventListener('click', () => { if (who.cycle !== null) command({ type: 'go_to', cycle: who.cycle }); });
  $('display').addEventListener('click', (e) => {
    const r = $('display').getBoundingClientRect();
    const x = Math.floor((e.clientX - r.left) / (r.width / 128)) + 1;
    const y = Math.floor((e.clientY - r.top) / (r.height / 64)) + 1;
    if (x < 1 || x > 128 || y < 1 || y > 64) return;
    askWho({ what: 'pixel', x, y }, `pixel (${x}, ${y})`);
  });
  $('leds').addEventListener('click', (e) => {
    const led = e.target.closest('.led');
    if (led) askWho({ what: 'led', index: Number(led.dataset.bit) }, `LED ${led.dataset.bit}`);
  });
  // A segment of the digit and a flip-flop's lamp are lamps on a pin too.
  $('sevenseg').addEventListener('click', (e) => {
    const seg = e.target.closest('.seg');
    if (!seg) return;
    const pin = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'].indexOf(seg.dataset.seg);
    askWho({ what: 'pin', port: 'D', pin }, `segment ${seg.dataset.seg} (PD${pin})`);
  });
  $('flipflop').addEventListener('click', (e) => {
    const lamp = e.target.closest('.flag');
    if (!lamp) return;
    const k = Number(lamp.dataset.testid.slice(5));
    askWho({ what: 'pin', port: 'E', pin: k }, `flag ${k} (PE${k})`);
  });
  $('pins').addEventListener('click', (e) => {
    const bit = e.target.closest('.bit');
    if (!bit) return;
    const port = bit.parentElement.dataset.testid === 'pins-e' ? 'E' : 'D';
    askWho({ what: 'pin', port, pin: Number(bit.dataset.pin) }, `pin P${port}${bit.dataset.pin}`);
  });
  $('periph').addEventListener('click', (e) => {
    const reg = e.target.closest('.preg');
    if (reg) askWho({ what: 'register', name: reg.dataset.name }, reg.dataset.name);
  });
  $('memory').addEventListener('click', (e) => {
    const cell = e.target.closest('.cell');
    if (cell) askWho({ what: 'memory', address: Number(cell.dataset.address) }, `the byte at ${hex(Number(cell.dataset.address), 8)}`);
  });
  $('periph-filter').addEventListener('input', filterPeriph);
}

// ---- tabs ----
function showTab(name) {
  for (const b of document.querySelectorAll('#tabs [data-tab]')) b.setAttribute('aria-selected', b.dataset.tab === name ? 'true' : 'false');
  for (const p of document.querySelectorAll('.side [data-pane]')) p.hidden = p.dataset.pane !== name;
  if (name === 'analyzer') drawAnalyzer();
  if (name === 'log') renderLog();
}

// ---- the list of keys ----
function buildKeyList(h) {
  const w = h.wiring;
  const rows = [];
  if (w.keypad) rows.push(['0-9 a-f', 'the keypad key: down while the key is (a short tap is held 300 ms); the mouse on a key does the same']);
  if (w.switches) rows.push([`${h.switch_keys.join(' ')}  or F1-F8`, 'switch 0 to 7 flips']);
  if (w.flipflop) rows.push([h.flag_keys.join(' '), 'flip-flop button 0, 1, 2']);
  rows.push(['space', 'run or pause']);
  rows.push(['s', 'step one instruction']);
  rows.push(['n', 'step over (a call as a whole)']);
  rows.push(['i', 'step to the next source line, into calls (gdb\'s step)']);
  rows.push(['o', 'step to the next source line of this function or its caller, calls run through (gdb\'s next)']);
  rows.push(['u', 'step out: until this function returns to its caller (gdb\'s finish)']);
  rows.push([',', 'one instruction back (over the recorded run; running again goes on from there)']);
  if (w.display) rows.push(['<', 'back to the previous finished frame of the display']);
  rows.push([';', 'back to the start of the source line that ran before this one']);
  rows.push(['r', 'restart']);
  if (w.display) rows.push(['[  ]  l', 'earlier frame, later frame, the live screen']);
  rows.push(['?', 'this list']);
  rows.push(['Escape', 'the keyboard back to the board (from a text field too)']);
  rows.push(['', 'keys go to the board unless a text field (symbol, address, filter) has the keyboard']);
  const table = $('keys');
  for (const [k, what] of rows) {
    const tr = el('tr');
    tr.appendChild(el('td', {}, k));
    tr.appendChild(el('td', {}, what));
    table.appendChild(tr);
  }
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
  buildKeyList(h);
  buildPeriph(h.registers || []);
  fitDisplay();
  focusBoard();
}

// The CPU view (registers, the code and its pc mark) is drawn from one
// update, so that the pc shown and the line marked always agree.
const cpu = { regs: null, disasm: null };

function onMessage(ev) {
  if (typeof ev.data !== 'string') return;
  const m = JSON.parse(ev.data);
  if (m.type === 'hello') return onHello(m);
  if (m.type === 'error') {
    // A refused search (the debugger holds the program) ends the pane's wait.
    if (who.searching && $('who-did').dataset.state === 'searching') {
      whoSearching(false);
      $('who-did').dataset.state = 'refused';
      $('who-sentence').textContent = m.message;
    }
    showError(m.message);
    return;
  }
  if (m.type === 'memory') return showMemory(m);
  if (m.type === 'who') return showWho(m);
  if (m.type === 'who_progress') return showWhoProgress(m);
  if (m.type === 'source') return onSource(m);
  if (m.type === 'source_code') return onSourceCode(m);
  if (m.type === 'frame') {
    if (display.shown === m.number) drawFrame(m.rows);
    return;
  }
  if (m.type !== 'update') return;
  if (m.history) showTimeline(m.history);
  if (m.frames) { display.total = m.frames.total; display.kept = m.frames.kept; updateHistory(); }
  if (m.display) applyDisplayChanges(m.display);
  if (m.status) showStatus(m.status);
  if (m.devices) showDevices(m.devices);
  if (m.breakpoints) showBreakpoints(m.breakpoints);
  if (m.regs) cpu.regs = m.regs;
  if (m.disasm) cpu.disasm = m.disasm.lines;
  if (m.vars) showVars(m.vars);
  if (m.locals) locals.pending = m.locals;
  if (m.warnings) showWarnings(m.warnings);
  if (m.log) showLog(m.log);
  if (m.trace) addTrace(m.trace);
  if (m.periph) Object.assign(periph.pending, m.periph);
  if (m.source) showSourceAt(m.source);
  flushSlow();
}

// The CPU view, the access log and the logic analyzer are redrawn at most
// ten times a second while the program runs (every update when it is
// stopped), which spares the host's processor for the simulation.
const slow = { log: false, trace: false, last: 0 };
function flushSlow() {
  const now = performance.now();
  if (isRunning() && now - slow.last < 100) return;
  slow.last = now;
  if (cpu.disasm) { showCode(cpu.disasm); cpu.disasm = null; }
  if (cpu.regs) {
    showRegs(cpu.regs);
    code.lastPc = parseInt(cpu.regs.pc, 16);
    cpu.regs = null;
  }
  if (code.lastPc >= 0) markPc(code.lastPc);
  if (locals.pending) { showLocals(locals.pending); locals.pending = null; }
  if (slow.log && !$('pane-log').hidden) { renderLog(); slow.log = false; }
  if (slow.trace && !$('pane-analyzer').hidden) { drawAnalyzer(); slow.trace = false; }
  flushPeriph();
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
  // Each byte a cell of its own (a click asks who changed it); the text is
  // the dump's lines as ever.
  const box = $('memory');
  box.textContent = '';
  for (let off = 0; off < m.bytes.length / 2; off += 16) {
    const chunk = m.bytes.substr(off * 2, 32);
    const bytes = chunk.match(/../g) || [];
    const ascii = bytes.map((b) => { const c = parseInt(b, 16); return c >= 32 && c < 127 ? String.fromCharCode(c) : '.'; }).join('');
    if (off) box.appendChild(document.createTextNode('\n'));
    box.appendChild(document.createTextNode(`${hex(m.address + off, 8)}  `));
    bytes.forEach((b, i) => {
      if (i) box.appendChild(document.createTextNode(' '));
      box.appendChild(el('span', { class: 'cell', 'data-address': m.address + off + i }, b));
    });
    box.appendChild(document.createTextNode(' '.repeat(Math.max(0, 48 - (bytes.length * 3 - 1))) + ' ' + ascii));
  }
}

// ---- the keyboard ----
// Keys go to the board unless a text field has the keyboard: a slider, a
// checkbox, a select or a button that was clicked keeps none of them.
function textField(t) {
  if (!t || !t.tagName) return false;
  if (t.isContentEditable || t.tagName === 'TEXTAREA') return true;
  if (t.tagName !== 'INPUT') return false;
  return !['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file'].includes(t.type);
}

function focusBoard() {
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  $('board').focus({ preventScroll: true });
}

function keyCodeOf(e) {
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return -1;
  if (e.key.length !== 1) return -1;
  const v = parseInt(e.key.toLowerCase(), 16);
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

// In the capture phase, before a focused control acts on the key (a select
// choosing an option by its letter, a button clicked by space).
window.addEventListener('keydown', (e) => {
  if (!hello || ended) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    focusBoard();
    return;
  }
  if (textField(e.target)) return;
  const w = hello.wiring;
  const code = keyCodeOf(e);
  if (w.keypad && code >= 0) {
    e.preventDefault();
    if (!e.repeat) keyDown(code, 'keyboard');
    return;
  }
  // A board key whose device this board lacks goes to labsim all the same:
  // the session refuses it in the sentence every face gives ("no keypad on
  // this board (wired as for bytecopy)"), shown as the message.
  if (code >= 0 && !e.ctrlKey && !e.metaKey && !e.altKey) {
    e.preventDefault();
    if (!e.repeat) command({ type: 'press', key: code });
    return;
  }
  const sw = switchOf(e);
  if (sw >= 0) {
    e.preventDefault();
    if (!e.repeat) command({ type: 'switch', index: sw });
    return;
  }
  const flag = hello.flag_keys.indexOf(e.key.toLowerCase());
  if (flag >= 0 && !e.ctrlKey && !e.metaKey && !e.altKey) {
    e.preventDefault();
    if (!e.repeat) command({ type: 'flag', button: flag });
    return;
  }
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const act = {
    ' ': () => command({ type: isRunning() ? 'pause' : 'run' }),
    s: () => command({ type: 'step' }),
    n: () => command({ type: 'step_over' }),
    i: () => command({ type: 'step_line' }),
    o: () => command({ type: 'step_over_line' }),
    u: () => command({ type: 'step_out' }),
    ',': () => command({ type: 'step_back' }),
    '<': () => command({ type: 'step_back_frame' }),
    ';': () => command({ type: 'step_back_line' }),
    r: () => restart(),
    '[': () => browse(-1),
    ']': () => browse(1),
    l: () => showFrame(0),
    '?': () => showTab('keys'),
  }[e.key];
  if (!act) return;
  e.preventDefault();
  if (!e.repeat) act();
}, true);

window.addEventListener('keyup', (e) => {
  if (!hello) return;
  // Only a key that went to the board comes up on it (by its key, whatever
  // has the keyboard now).
  const k = e.key.length === 1 ? parseInt(e.key.toLowerCase(), 16) : NaN;
  if (!Number.isNaN(k)) keyUp(k, 'keyboard');
}, true);

// Keys held when the page loses the keyboard come up, as they would on a board.
window.addEventListener('blur', () => {
  for (const code of [...holds.keys()]) keyUp(code, 'keyboard');
});

// ---- controls ----
function restart() {
  display.live = null;
  display.shown = 0;
  regsAtStop = null;
  command({ type: 'restart' });
}

function wire() {
  $('run').addEventListener('click', () => command({ type: 'run' }));
  $('pause').addEventListener('click', () => command({ type: 'pause' }));
  $('step').addEventListener('click', () => command({ type: 'step' }));
  $('step-over').addEventListener('click', () => command({ type: 'step_over' }));
  $('restart').addEventListener('click', restart);
  $('speed').addEventListener('change', () => command({ type: 'speed', value: Number($('speed').value) }));
  $('run-to').addEventListener('click', () => command({ type: 'run_to', function: $('run-to-function').value }));
  $('break-add').addEventListener('click', () => command({ type: 'break', function: $('break-function').value, on: true }));
  $('step-back').addEventListener('click', () => command({ type: 'step_back' }));
  $('step-back-frame').addEventListener('click', () => command({ type: 'step_back_frame' }));
  $('step-back-line').addEventListener('click', () => command({ type: 'step_back_line' }));
  const t = $('timeline');
  t.addEventListener('pointerdown', () => { timeline.held = true; });
  window.addEventListener('pointerup', () => { timeline.held = false; });
  t.addEventListener('input', () => travel(Number(t.value)));
  t.addEventListener('change', () => { timeline.held = false; travel(Number(t.value)); });
  $('frame-prev').addEventListener('click', () => browse(-1));
  $('frame-next').addEventListener('click', () => browse(1));
  $('frame-live').addEventListener('click', () => showFrame(0));
  $('frame-slider').addEventListener('input', () => {
    const v = Number($('frame-slider').value);
    showFrame(v > display.total ? 0 : v);
  });
  // One listener for every line of the code, whichever lines are shown.
  const box = $('disasm');
  box.addEventListener('click', (e) => {
    const line = e.target.closest('.line');
    if (!line) return;
    const addr = Number(line.dataset.address);
    command({ type: 'break', address: addr, on: !breakpoints.includes(addr) });
  });
  box.addEventListener('mouseenter', () => { code.hovered = true; });
  box.addEventListener('mouseleave', () => {
    code.hovered = false;
    if (code.waiting) {
      showCode(code.waiting);
      if (code.lastPc >= 0) markPc(code.lastPc);
    }
  });
  $('mem-show').addEventListener('click', () => command({ type: 'memory', at: $('mem-at').value.trim(), length: Number($('mem-len').value) }));
  const addVar = () => {
    const n = $('var-name').value.trim();
    if (!n) return;
    watched = watched || [];
    if (!watched.includes(n)) watched.push(n);
    $('var-name').value = '';
    command({ type: 'watch', names: watched });
  };
  $('var-add').addEventListener('click', addVar);
  $('var-name').addEventListener('keydown', (e) => { if (e.key === 'Enter') addVar(); });
  $('mem-at').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('mem-show').click(); });
  $('log-filter').addEventListener('input', () => send({ type: 'log_filter', text: $('log-filter').value }));
  $('log-live').addEventListener('change', () => send({ type: 'log', live: $('log-live').checked }));
  for (const [name, seconds] of kWindows) $('la-window').appendChild(el('option', { value: seconds }, name));
  $('la-window').value = 1e-3;
  $('la-window').addEventListener('change', drawAnalyzer);
  $('la-all').addEventListener('change', drawAnalyzer);
  $('vcd').href = '/trace.vcd?token=' + encodeURIComponent(token);
  $('screenshot').href = '/board.png?token=' + encodeURIComponent(token);
  // A fresh picture each time: the link's address changes with the moment.
  $('screenshot').addEventListener('click', () => {
    $('screenshot').href = '/board.png?token=' + encodeURIComponent(token) + '&t=' + Date.now();
  });
  for (const b of document.querySelectorAll('#tabs [data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
  window.addEventListener('resize', fitDisplay);
  buildRegs();
  wireWho();
  wireSource();
}

// labsim has gone (it ended, or the connection broke): the page says so
// over everything, and no control stays as if it still worked.
function showEnded(reason) {
  if (ended) return;
  ended = true;
  for (const h of holds.values()) if (h.timer) clearTimeout(h.timer);
  holds.clear();
  $('status').textContent = `disconnected from labsim${reason ? ': ' + reason : ''}`;
  $('status').dataset.state = 'disconnected';
  for (const c of document.querySelectorAll('button, input, select')) c.disabled = true;
  for (const a of document.querySelectorAll('a[href]')) { a.removeAttribute('href'); a.setAttribute('aria-disabled', 'true'); }
  // labsim's own word for it, unless it only says what the heading does.
  $('ended-reason').textContent = reason && !/^labsim has ended\.?$/.test(reason) ? `labsim said: ${reason}.` : '';
  $('ended').hidden = false;
  document.body.classList.add('labsim-ended');
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.addEventListener('message', onMessage);
  socket.addEventListener('close', (e) => showEnded(e.reason));
}

wire();
connect();
