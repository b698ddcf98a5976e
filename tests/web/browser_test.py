#!/usr/bin/python3
"""labsim's web page end to end in Debian's Chromium (headless), driven by
Selenium: the page's data-testid parts against real lab images.

Run by CTest: browser_test.py --labsim build/bin/labsim --images build/lab
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # reported in main()
    webdriver = None

LABSIM = None
IMAGES = None
CLOCK_HZ = 168_000_000


def testid(name):
    return (By.CSS_SELECTOR, f'[data-testid="{name}"]')


class Labsim:
    """labsim run IMAGE --web 0 ...: the page's address from its one line."""

    def __init__(self, program, *args):
        env = dict(os.environ)
        env.pop('DISPLAY', None)  # no xdg-open during tests
        env.pop('WAYLAND_DISPLAY', None)
        self.proc = subprocess.Popen(
            [LABSIM, 'run', os.path.join(IMAGES, program + '.elf'), '--web', '0', *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        m = re.fullmatch(r'open (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n', line)
        if not m:
            self.proc.kill()
            raise AssertionError(f'labsim printed {line!r}, stderr: {self.proc.stderr.read()}')
        self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        # With --gdb, the debugger's port (the system's choice for 0) is on
        # stderr's first line, written before the page's line.
        self.gdb_port = None
        if '--gdb' in args:
            err = self.proc.stderr.readline()
            g = re.search(r'waiting for gdb on \S*:(\d+) ', err)
            if not g:
                self.proc.kill()
                raise AssertionError(f'labsim printed {err!r} on stderr, not the debugger\'s port')
            self.gdb_port = int(g.group(1))

    def stop(self):
        if self.proc.returncode is not None:
            return self.rc, self.err
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError('labsim did not end on Ctrl-C')
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.rc, self.err = rc, err
        return rc, err


def symbol_address(program, name):
    nm = shutil.which('arm-none-eabi-nm')
    out = subprocess.run([nm, os.path.join(IMAGES, program + '.elf')], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16) & ~1
    raise AssertionError(f'{program} has no symbol {name}')


def read_vcd(text):
    """A small VCD reader: {signal name: [(time, value), ...]} and the end time."""
    names, changes, time_now = {}, {}, 0
    header, _, body = text.partition('$enddefinitions $end')
    for m in re.finditer(r'\$var\s+wire\s+1\s+(\S+)\s+(\S+)\s+\$end', header):
        names[m.group(1)] = m.group(2)
        changes[m.group(2)] = []
    assert names, 'no signals declared'
    last_time = -1
    for tok in body.split():
        if tok.startswith('#'):
            time_now = int(tok[1:])
            assert time_now >= last_time, f'time goes back at {tok}'
            last_time = time_now
        elif tok[0] in '01' and tok[1:] in names:
            changes[names[tok[1:]]].append((time_now, int(tok[0])))
        elif tok in ('$dumpvars', '$end'):
            continue
        else:
            raise AssertionError(f'unexpected VCD token {tok!r}')
    return changes, time_now


class WebPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix='labsim-chromium-')
        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which('chromium')
        for arg in ('--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                    '--disable-component-update', '--disable-sync', '--window-size=1500,1200',
                    f'--user-data-dir={cls.profile}'):
            opts.add_argument(arg)
        if os.geteuid() == 0:
            opts.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
        cls.driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=opts)
        cls.driver.set_page_load_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def open(self, program, *args):
        lab = Labsim(program, *args)
        self.addCleanup(self.end, lab)
        self.driver.get(lab.url)
        self.wait_for(lambda d: self.status_state() not in ('', 'disconnected'), 'the page to connect')
        return lab

    def end(self, lab):
        rc, err = lab.stop()
        self.assertEqual(rc, 0, f"labsim did not end cleanly on Ctrl-C: {err}")

    def actions(self):
        """Mouse and keys as a user gives them, the pointer sent straight to
        where it goes: Selenium's default glides it there over 250 ms, time
        in which no test looks at anything."""
        return ActionChains(self.driver, duration=0)

    def el(self, name):
        if name == 'frame-label':
            return self.driver.find_element(By.ID, 'frame-label')
        return self.driver.find_element(*testid(name))

    def tab(self, name):
        """Shows one tab of the column of views (cpu, memory, log, analyzer, keys)."""
        self.el('tab-' + name).click()
        self.wait_for(lambda d: self.el('tab-' + name).get_attribute('aria-selected') == 'true', f'the {name} tab')

    def record_sent(self):
        """From now on the page's messages to labsim are kept in window.sentMessages."""
        self.driver.execute_script(
            'window.sentMessages = [];'
            'const send = WebSocket.prototype.send;'
            'WebSocket.prototype.send = function (data) {'
            '  window.sentMessages.push(JSON.parse(data)); return send.call(this, data); };')

    def sent(self, kind):
        return [m for m in self.driver.execute_script('return window.sentMessages') if m['type'] == kind]

    def click(self, name):
        """A click on a part brought to the middle of the window (clear of the header)."""
        part = self.el(name)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", part)
        part.click()

    def value(self, name):
        return self.el(name).get_attribute('data-value')

    def status_state(self):
        return self.el('status').get_attribute('data-state') or ''

    def cycles(self):
        return int(self.el('status').get_attribute('data-cycles') or 0)

    def wait_for(self, cond, what, timeout=30):
        # A part that the page replaced while it was looked at is looked for again.
        wait = WebDriverWait(self.driver, timeout, poll_frequency=0.02,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))
        try:
            return wait.until(cond)
        except Exception as e:
            self.fail(f'waiting for {what} failed ({type(e).__name__}); status: {self.el("status").text!r}, '
                      f'message: {self.el("message").text!r}')

    def test_bounceball_canvas_changes_over_time(self):
        self.open('bounceball')
        canvas = lambda: self.driver.execute_script('return arguments[0].toDataURL()', self.el('display'))
        self.wait_for(lambda d: self.cycles() > 0, 'the run to start')
        first = canvas()
        pictures = {first}
        deadline = time.time() + 3
        while len(pictures) < 3 and time.time() < deadline:
            time.sleep(0.1)
            pictures.add(canvas())
        self.assertGreaterEqual(len(pictures), 3, 'the ball does not move on the canvas')
        # The frame history: an earlier frame stays put while the run goes on.
        self.el('frame-prev').click()
        self.wait_for(lambda d: self.el('frame-label').text.startswith('frame '), 'a frame of the history')
        time.sleep(0.2)
        held = canvas()
        time.sleep(0.5)
        self.assertEqual(canvas(), held, 'a frame of the history changed while shown')
        self.assertRegex(self.el('frame-label').text, r'^frame \d+ of \d+$')
        self.el('frame-live').click()
        self.wait_for(lambda d: self.el('frame-label').text.startswith('live'), 'the live screen again')
        # The canvas draws at a whole scale, at the screen's own pixel density.
        width, height, css_w, css_h, dpr = self.driver.execute_script(
            'const c = arguments[0], r = c.getBoundingClientRect();'
            'return [c.width, c.height, r.width, r.height, Math.round(window.devicePixelRatio || 1)]', self.el('display'))
        self.assertEqual(css_w % 128, 0)
        self.assertEqual(css_w, 2 * css_h)
        self.assertEqual((width, height), (css_w * dpr, css_h * dpr))
        self.assertGreaterEqual(css_w / 128, 4)

    def frames_done(self):
        m = re.fullmatch(r'live \((\d+) frames done\)', self.el('frame-label').text)
        return int(m.group(1)) if m else 0

    def test_bounceball_steps_back_and_travels_the_timeline(self):
        self.open('bounceball')
        self.wait_for(lambda d: self.frames_done() >= 6, 'some frames of the ball')
        self.el('pause').click()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        canvas = lambda: self.driver.execute_script('return arguments[0].toDataURL()', self.el('display'))
        # Ten steps forward then ten back: each step back gives the pc and
        # the cycle count of the step before, down to where they began.
        moments = [(self.cycles(), self.el('reg-pc').text)]
        for _ in range(10):
            self.el('step').click()
            self.wait_for(lambda d: self.cycles() > moments[-1][0], 'the step')
            self.wait_for(lambda d: self.el('reg-pc').text != '', 'the registers')
            moments.append((self.cycles(), self.el('reg-pc').text))
        self.assertGreater(len(set(pc for _, pc in moments)), 1, 'the steps moved the pc')
        for n in range(9, -1, -1):
            here = self.cycles()
            self.el('step-back').click()
            self.wait_for(lambda d: self.cycles() < here, 'the step back')
            self.wait_for(lambda d: (self.cycles(), self.el('reg-pc').text) == moments[n],
                          f'the moment of step {n} again ({moments[n]})')
        self.assertEqual(self.status_state(), 'paused')
        # Back by a source line: earlier, at another pc.
        here = self.cycles()
        self.el('step-back-line').click()
        self.wait_for(lambda d: self.cycles() < here, 'the step back by a line')
        self.assertEqual(self.el('message').text, '')
        # Back by frames of the display: the count of finished frames goes
        # down one at a time, and the screen is the picture of then.
        frames = self.frames_done()
        pictures = [canvas()]
        for k in (1, 2):
            here = self.cycles()
            self.el('step-back-frame').click()
            self.wait_for(lambda d: self.cycles() < here, 'the step back to the previous frame')
            self.wait_for(lambda d: self.frames_done() == frames - k, f'{frames - k} frames done')
            time.sleep(0.2)
            pictures.append(canvas())
        self.assertNotEqual(pictures[1], pictures[2], 'two frames back show the same picture')
        # The timeline: from the oldest moment kept to the present; dragged
        # to the left the board stands earlier, paused.
        t = self.el('timeline')
        end = int(t.get_attribute('data-end'))
        begin = int(t.get_attribute('data-begin'))
        self.assertLess(begin, end)
        self.assertEqual(int(t.get_attribute('data-now')), self.cycles())
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", t)
        width = t.size['width']
        self.actions().click_and_hold(t).move_by_offset(-width // 4, 0).release().perform()
        self.wait_for(lambda d: int(t.get_attribute('data-now')) < end * 0.9 and
                      int(t.get_attribute('data-now')) == self.cycles(), 'the board at the moment dragged to')
        self.assertEqual(self.status_state(), 'paused')
        past = self.cycles()
        self.assertGreater(past, begin)
        # The present again at the slider's right end, the frames of then.
        self.actions().click_and_hold(t).move_by_offset(width // 2 - 1, 0).release().perform()
        self.wait_for(lambda d: self.cycles() == end, 'the present again')
        self.wait_for(lambda d: self.frames_done() >= frames, 'the frames of the present')
        # Running from a past moment goes on from there.
        self.actions().click_and_hold(t).move_by_offset(-width // 2, 0).release().perform()
        self.wait_for(lambda d: self.cycles() < end, 'the past again')
        self.el('run').click()
        self.wait_for(lambda d: self.cycles() > end, 'the run on past the old present')

    def test_pressonce_mouse_hold_and_rearm(self):
        self.open('pressonce')
        actions = self.actions()
        actions.click_and_hold(self.el('key-6')).perform()
        self.wait_for(lambda d: self.value('sevenseg') == '0x7D', 'the digit 6 (0x7D)')
        # A second key while 6 is held (from the keyboard) changes nothing.
        body = self.driver.find_element(By.TAG_NAME, 'body')
        self.actions().key_down('3').perform()
        time.sleep(0.4)
        self.assertEqual(self.value('sevenseg'), '0x7D')
        # Still held after well over the terminal's 300 ms tap.
        self.assertIn('held', self.el('key-6').get_attribute('class'))
        self.actions().key_up('3').perform()
        self.actions().release(self.el('key-6')).perform()
        self.wait_for(lambda d: 'held' not in self.el('key-6').get_attribute('class'), 'key 6 to come up')
        time.sleep(0.2)  # the program sees every key up and re-arms
        self.actions().key_down('3').perform()
        self.wait_for(lambda d: self.value('sevenseg') == '0x4F', 'the digit 3 (0x4F) after re-arming')
        self.actions().key_up('3').perform()
        del body

    def test_latchcount_three_clicks_count_three(self):
        # The program starts its count at 1 (appInit), so three clicks of
        # button 0 show 1 + 3.
        self.open('latchcount')
        self.wait_for(lambda d: self.value('leds') == '0x01', 'the count of the set-up')
        for n in range(2, 5):
            self.el('flipflop-0').click()
            self.wait_for(lambda d: self.value('leds') == f'0x{n:02X}', f'the LEDs to show {n}')
        time.sleep(0.3)
        self.assertEqual(self.value('leds'), '0x04')

    def test_chasegame_hold_six_moves_spider_right(self):
        # chasegame starts paused; the ball reaches the spider after some 48
        # steps, so the hold starts with the run.
        self.open('chasegame')
        self.wait_for(lambda d: self.status_state() == 'paused', 'the paused start')
        Select(self.el('speed')).select_by_value('0.001')

        def spider_x():
            self.driver.execute_script("arguments[0].textContent = ''", self.el('memory'))
            self.el('mem-at').clear()
            self.el('mem-at').send_keys('spider')
            self.el('mem-show').click()
            self.wait_for(lambda d: self.el('memory').text.strip() != '', 'the spider in memory')
            b = [int(w, 16) for w in self.el('memory').text.split('\n')[0].split()[1:17]]
            return b[12] | b[13] << 8 | b[14] << 16 | b[15] << 24  # OBJECT.posx

        self.tab('memory')
        x0 = spider_x()
        self.assertEqual(x0, 50)
        self.driver.find_element(By.TAG_NAME, 'body').click()  # the keyboard back to the page
        self.actions().key_down('6').perform()
        t0 = time.monotonic()
        self.el('run').click()
        time.sleep(1.0)
        self.el('pause').click()
        self.actions().key_up('6').perform()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        elapsed = time.monotonic() - t0  # at least the run's wall time
        cycles = self.cycles()
        x1 = spider_x()
        # One step of the game (two moves, the key scan, delay_milli(40)) is
        # about 16,400 cycles, and the spider moves 4 pixels a step.
        # On a loaded machine the run can outlast the second and take the
        # spider to the right edge, where the edge rule holds it at 128 - sizex
        # (the spider is 6 wide): the move is capped there.
        steps = cycles / 16_400
        expected = min(4 * steps, (128 - 6) - x0)
        self.assertGreater(steps, 5, f'the run made {steps:.1f} steps in the second')
        self.assertAlmostEqual(x1 - x0, expected, delta=max(8, 0.3 * expected),
                               msg=f'spider from x={x0} to x={x1} in {cycles} cycles')
        # The pace held: x0.001 is 168,000 cycles a second of wall time. The
        # run lasted about the second slept; the clicks' round trips add to
        # it on a busy machine, and never more than the time measured here.
        self.assertGreater(cycles, 0.8 * 0.001 * CLOCK_HZ)
        self.assertLess(cycles, 1.1 * elapsed * 0.001 * CLOCK_HZ, f'{cycles} cycles in {elapsed:.2f} s')

    def test_step_and_breakpoint_at_function(self):
        self.open('pressonce')
        self.el('pause').click()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        pc_before = self.el('reg-pc').text
        cycles_before = self.cycles()
        self.el('step').click()
        self.wait_for(lambda d: self.cycles() > cycles_before, 'the step')
        self.assertNotEqual(self.el('reg-pc').text, pc_before)
        # A breakpoint chosen by function, then run: the pc stops at its first instruction.
        address = symbol_address('pressonce', 'out7seg')
        Select(self.el('break-function')).select_by_value('out7seg')
        self.el('break-add').click()
        self.wait_for(lambda d: 'out7seg' in self.el('breakpoints').text, 'the breakpoint to show')
        self.el('run').click()
        time.sleep(0.2)
        self.actions().key_down('5').perform()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{address:08X}', 'the pc at out7seg')
        self.actions().key_up('5').perform()
        self.assertTrue(self.status_state().startswith('stopped'), self.status_state())
        self.assertIn('out7seg', self.el('pc-line').find_element(By.XPATH, 'preceding-sibling::div[1]').text)
        # Run to a function: main's loop calls pressonce again.
        target = symbol_address('pressonce', 'pressonce')
        Select(self.el('run-to-function')).select_by_value('pressonce')
        self.el('run-to').click()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{target:08X}', 'the pc at pressonce')
        # A click on a code line sets a breakpoint there, another click takes it away.
        pc_line = lambda: self.driver.find_element(By.CSS_SELECTOR, '[data-testid="disasm"] .line[data-testid="pc-line"]')
        self.wait_for(lambda d: pc_line().get_attribute('data-address') == str(target), 'the code view at the pc')
        pc_line().click()
        self.wait_for(lambda d: 'pressonce' in self.el('breakpoints').text.split(), 'the clicked breakpoint')
        pc_line().click()
        self.wait_for(lambda d: 'pressonce' not in self.el('breakpoints').text.split(), 'the breakpoint to go')

    def source_line(self, n):
        return self.driver.find_element(*testid(f'source-line-{n}'))

    def current_source_line(self):
        rows = self.driver.find_elements(By.CSS_SELECTOR, '[data-testid="source-view"] .sline[data-current="true"]')
        return int(rows[0].get_attribute('data-line')) if rows else 0

    def test_source_view_marks_the_line_steps_by_line_and_breaks_on_a_click(self):
        self.open('pressonce')
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'portio', 'pressonce', 'pressonce.cpp')
        with open(source) as f:
            text = f.read().split('\n')
        line_of = lambda needle: next(i + 1 for i, t in enumerate(text) if needle in t)
        # From the start (paused there), run to main.
        self.el('pause').click()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        self.el('restart').click()
        self.wait_for(lambda d: self.cycles() == 0, 'the restart')
        Select(self.el('run-to-function')).select_by_value('main')
        self.el('run-to').click()
        self.wait_for(lambda d: self.el('reg-pc').text == f"0x{symbol_address('pressonce', 'main'):08X}", 'the pc at main')
        # The file of the pc, its line marked, each line of the file there.
        self.wait_for(lambda d: self.current_source_line() == line_of('int main()'), 'main\'s line marked')
        self.assertIn('pressonce.cpp', self.el('source-name').text)
        self.assertEqual(self.source_line(line_of('int main()')).text.split(None, 1)[1].rstrip('asm').strip(),
                         'int main() {')
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, '[data-testid="source-view"] .sline')),
                         len(text) - (1 if text[-1] == '' else 0))
        # Next line: to init_app's call, then over it (and its register
        # writes) to the keypad's call in the loop.
        self.click('step-over-line')
        self.wait_for(lambda d: self.current_source_line() == line_of('init_app();'), 'the next line')
        self.wait_for(lambda d: 'step over: at' in self.el('message').text, 'the step told as such')
        self.click('step-over-line')
        self.wait_for(lambda d: self.current_source_line() == line_of('= pressonce();'), 'the loop\'s first line')
        # A click on the out7seg line sets a breakpoint at its first address:
        # the list shows it, and a run with a key pressed stops there.
        target = line_of('out7seg(c);')
        row = self.source_line(target)
        address = int(row.get_attribute('data-address'))
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", row)
        row.find_element(By.CSS_SELECTOR, '.num').click()
        self.wait_for(lambda d: f'0x{address:08X}'.lower() in self.el('breakpoints').text.lower(), 'the breakpoint listed')
        self.wait_for(lambda d: 'bp' in self.source_line(target).get_attribute('class').split(), 'the line\'s dot')
        self.el('run').click()
        self.wait_for(lambda d: self.status_state() == 'running', 'the run')
        self.actions().key_down('5').perform()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{address:08X}', 'the stop at the line\'s breakpoint')
        self.actions().key_up('5').perform()
        self.wait_for(lambda d: self.current_source_line() == target, 'the breakpoint\'s line marked')
        # The line's instructions beside it on demand: the call among them.
        self.source_line(target).find_element(By.CSS_SELECTOR, '.asm').click()
        self.wait_for(lambda d: 'bl ' in self.el(f'source-code-{target}').text, 'the line\'s instructions')
        self.assertIn(f'{address:08x}', self.el(f'source-code-{target}').text.lower())
        # Step into out7seg, then out of it: back in main.
        self.click('step-line')
        self.wait_for(lambda d: line_of('void out7seg') <= self.current_source_line() < line_of('int main()'),
                      'the step into out7seg')
        self.click('step-out')
        self.wait_for(lambda d: 'step out: returned to' in self.el('message').text, 'the step out told as such')
        self.assertGreaterEqual(self.current_source_line(), target)
        self.assertIn('main', self.el('message').text)
        # A second click on the line takes the breakpoint away.
        row = self.source_line(target)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", row)
        row.find_element(By.CSS_SELECTOR, '.num').click()
        self.wait_for(lambda d: f'0x{address:08X}'.lower() not in self.el('breakpoints').text.lower(), 'the breakpoint gone')

    def test_vcd_download_shows_keypad_row_drives(self):
        self.open('pressonce')
        self.wait_for(lambda d: self.cycles() > 2_000_000, 'some scanning')
        href = self.el('vcd').get_attribute('href')
        req = urllib.request.Request(href)
        with urllib.request.urlopen(req, timeout=10) as resp:
            text = resp.read().decode()
        changes, end = read_vcd(text)
        self.assertGreater(end, 0)
        rows = ['PD12', 'PD13', 'PD14', 'PD15']
        for row in rows:
            rises = [t for t, v in changes[row] if v == 1]
            self.assertGreaterEqual(len(rises), 3, f'{row} is never driven high: {changes[row][:5]}')
        # The scan drives one row at a time, in turn 12, 13, 14, 15, 12, ...
        events = sorted((t, row) for row in rows for t, v in changes[row] if v == 1)
        order = [rows.index(row) for _, row in events[:12]]
        self.assertTrue(all(b == (a + 1) % 4 for a, b in zip(order, order[1:])), order)
        # The live access log, filtered by register name.
        self.tab('log')
        self.el('log-live').click()
        self.el('log-filter').send_keys('port D high output')
        self.wait_for(lambda d: len(self.el('log').text.splitlines()) >= 10, 'lines in the access log')
        time.sleep(0.2)
        lines = self.el('log').text.splitlines()
        self.assertTrue(all(l.endswith('port D high output byte') and ' W 8 0x40020C15 ' in l for l in lines), lines[:5])

    def test_gdb_and_page_on_one_run(self):
        # --gdb with --web: gdb stops the program at a breakpoint that a key
        # pressed in the page reaches, and the page shows where it stopped.
        gdb_port = self.open('pressonce', '--gdb', '127.0.0.1:0').gdb_port
        gdb = subprocess.Popen(
            [shutil.which('gdb-multiarch'), '-q', '-batch', '-nx', '-ex', f'target remote 127.0.0.1:{gdb_port}',
             '-ex', 'break out7seg', '-ex', 'continue', '-ex', 'info registers pc', '-ex', 'detach',
             os.path.join(IMAGES, 'pressonce.elf')],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.wait_for(lambda d: self.cycles() > 100_000, 'gdb to let the program run', timeout=20)
        self.actions().key_down('9').perform()
        out, _ = gdb.communicate(timeout=30)
        self.actions().key_up('9').perform()
        address = symbol_address('pressonce', 'out7seg')
        self.assertIn(f'0x{address:x} <out7seg', out)
        # gdb detached: the program runs on and the digit shows the 9 (no bottom segment).
        self.wait_for(lambda d: self.value('sevenseg') == '0x67', 'the digit 9 after gdb detached')

    def test_page_breakpoint_stops_gdb_continue(self):
        # One list of breakpoints: gdb sets none, yet its continue stops at
        # the breakpoint that the page set, and the page shows the stop.
        gdb_port = self.open('pressonce', '--gdb', '127.0.0.1:0').gdb_port
        Select(self.el('break-function')).select_by_value('out7seg')
        self.el('break-add').click()
        self.wait_for(lambda d: 'out7seg' in self.el('breakpoints').text, 'the breakpoint to show')
        gdb = subprocess.Popen(
            [shutil.which('gdb-multiarch'), '-q', '-batch', '-nx', '-ex', f'target remote 127.0.0.1:{gdb_port}',
             '-ex', 'continue', '-ex', 'info registers pc', '-ex', 'detach',
             os.path.join(IMAGES, 'pressonce.elf')],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.wait_for(lambda d: self.cycles() > 100_000, 'gdb to let the program run', timeout=20)
        self.actions().key_down('4').perform()
        out, _ = gdb.communicate(timeout=30)
        self.actions().key_up('4').perform()
        address = symbol_address('pressonce', 'out7seg')
        self.assertIn(f'0x{address:x} <out7seg', out)
        self.assertIn('out7seg', self.el('breakpoints').text, 'the breakpoint stays in the one list')

    def test_switch_keys_from_the_servers_table(self):
        # The hints and the keys come from the table that the terminal UI
        # reads too: '!' toggles switch 0, '@' switch 1.
        self.open('bytecopy')
        self.wait_for(lambda d: self.driver.find_element(By.ID, 'switch-keys').text == '! @ # $ % ^ & *',
                      'the switch keys in the hint')
        switches = lambda: self.driver.find_element(By.ID, 'switches').get_attribute('data-value')
        self.wait_for(lambda d: switches() == '0x00', 'the switches shown')
        self.actions().send_keys('!').perform()
        self.wait_for(lambda d: switches() == '0x01', 'switch 0 on')
        self.actions().send_keys('@').perform()
        self.wait_for(lambda d: switches() == '0x03', 'switch 1 on')
        # bytecopy copies the switches to the LEDs.
        self.wait_for(lambda d: self.value('leds') == '0x03', 'the LEDs copy the switches')
        # The warnings panel of a clean run says so.
        self.assertEqual(self.el('warnings').text, 'none')
        # A keypad key or a flip-flop key on this board: the session's one
        # sentence, as the terminal UI, scripts and gdb's monitor say it.
        self.actions().send_keys('6').perform()
        self.wait_for(lambda d: self.el('message').text == 'no keypad on this board (wired as for bytecopy)',
                      'the refusal of a key this board has no keypad for')
        self.actions().send_keys('x').perform()
        self.wait_for(lambda d: self.el('message').text == 'no flip-flop board on this board (wired as for bytecopy)',
                      'the refusal of a flip-flop key')


    # ---- the board first ----

    def test_board_first_at_common_screen_sizes(self):
        # The display takes the room of the first screen at a whole scale,
        # the keypad beside it and the views in the column beside both.
        self.open('steerball')
        try:
            for width, height, least in ((1366, 768, 4), (1920, 1080, 6)):
                self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                    'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
                box = lambda name: self.driver.execute_script(
                    'const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]', self.el(name))
                self.wait_for(lambda d: d.execute_script('return innerWidth') == width, f'the {width} wide screen')
                self.wait_for(lambda d: box('display')[2] - box('display')[0] >= 128 * least,
                              f'the display at x{least} or more on {width}x{height}')
                left, top, right, bottom = box('display')
                scale = (right - left) / 128
                self.assertEqual(scale, int(scale), 'a whole scale: every dot the same size')
                self.assertEqual(bottom - top, 64 * scale)
                self.assertLessEqual(right, width)
                self.assertLessEqual(bottom, height, 'the display is on the first screen')
                keypad = box('key-1')
                self.assertGreaterEqual(keypad[0], right, 'the keypad beside the display')
                self.assertLess(keypad[1], bottom)
                side = box('tab-cpu')
                self.assertGreater(side[0], keypad[2], 'the views beside the board')
                self.assertLessEqual(self.driver.execute_script('return document.documentElement.scrollWidth'), width,
                                     'nothing wider than the screen')
        finally:
            self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    # ---- the keyboard ----

    def held(self, key):
        return 'held' in self.el('key-' + key).get_attribute('class')

    def key_reaches_board(self, key, after):
        self.actions().key_down(key).perform()
        self.wait_for(lambda d: self.held(key), f'key {key} held on the board after {after}')
        self.actions().key_up(key).perform()
        self.wait_for(lambda d: not self.held(key), f'key {key} up again after {after}')

    def test_keys_reach_the_board_whatever_was_clicked(self):
        self.open('steerball')
        self.wait_for(lambda d: self.cycles() > 0, 'the run to start')
        self.key_reaches_board('5', 'the page opened')
        # A click on the frame slider, a checkbox and selects keeps no keys.
        self.el('frame-slider').click()
        self.key_reaches_board('5', 'a click on the frame slider')
        self.tab('analyzer')
        self.el('la-all').click()
        self.key_reaches_board('6', 'a click on a checkbox')
        Select(self.el('la-window')).select_by_value('0.01')
        self.key_reaches_board('4', 'a choice in a select')
        self.tab('cpu')
        Select(self.el('run-to-function')).select_by_value('main')
        self.key_reaches_board('8', 'a choice of function')
        self.assertEqual(Select(self.el('run-to-function')).first_selected_option.get_attribute('value'), 'main',
                         'the key did not choose an option of the select')
        # Space runs and pauses whatever was clicked last, a button too.
        self.el('pause').click()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        self.actions().send_keys(' ').perform()
        self.wait_for(lambda d: self.status_state() == 'running', 'space to run after a click on pause')
        Select(self.el('speed')).select_by_index(0)
        self.actions().send_keys(' ').perform()
        self.wait_for(lambda d: self.status_state() == 'paused', 'space to pause after a choice of speed')
        self.actions().send_keys(' ').perform()
        self.wait_for(lambda d: self.status_state() == 'running', 'space to run again')
        # A text field keeps its keys; Escape gives the keyboard back to the board.
        self.record_sent()
        self.el('var-name').click()
        self.actions().send_keys('5').perform()
        self.wait_for(lambda d: self.el('var-name').get_attribute('value') == '5', 'the 5 in the text field')
        self.actions().send_keys(Keys.ESCAPE).perform()
        self.key_reaches_board('7', 'Escape')
        presses = [m['key'] for m in self.sent('press')]
        self.assertEqual(presses, [7], 'the key typed into the text field went to the board')
        # The list of keys on the page.
        self.actions().send_keys('?').perform()
        self.wait_for(lambda d: self.el('keys').is_displayed(), 'the list of keys')
        text = self.el('keys').text
        for words in ('0-9 a-f', 'space', 'step over', 'Escape'):
            self.assertIn(words, text)

    # ---- presses ----

    def test_zero_length_clicks_on_keys_all_count(self):
        # A click whose button comes up at once still holds the key as long
        # as the terminal UI holds a tap: pressonce shows every digit.
        self.open('pressonce')
        self.el('var-name').send_keys('Keyb_state')
        self.el('var-add').click()
        self.wait_for(lambda d: d.find_elements(*testid('var-Keyb_state')), 'Keyb_state watched')
        armed = lambda: self.el('var-Keyb_state').text.startswith('Keyb_state = 0 ')
        seg = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x67]
        for digit in (1, 2, 3, 4, 5, 6, 7, 8):
            self.wait_for(lambda d: armed(), f'pressonce waiting for a key (before the digit {digit}; '
                          f'the variable showed {self.el("var-Keyb_state").text!r} as the wait began)')
            self.click(f'key-{digit}')  # the button down and up at once (brought clear of the header)
            self.wait_for(lambda d: self.value('sevenseg') == f'0x{seg[digit]:02X}', f'the digit {digit} after a zero-length click')

    # ---- debug views ----

    def test_code_lines_take_clicks_while_running(self):
        self.open('pressonce')
        box = self.el('disasm')
        # While it runs, the registers' pc and the marked line are one moment's.
        self.wait_for(lambda d: self.status_state() == 'running', 'the run')
        looks = []
        deadline = time.monotonic() + 120  # a bound on a stuck page, not a timing
        while len(looks) < 40:
            self.assertLess(time.monotonic(), deadline, f'the page stopped changing: {looks[-3:]}')
            look = self.driver.execute_script(
                "const line = document.querySelector('[data-testid=\"pc-line\"]');"
                "return [document.querySelector('[data-testid=\"reg-pc\"]').textContent,"
                "        line ? Number(line.dataset.address) : null]")
            if look[1] is not None and (not looks or look != looks[-1]):
                looks.append(look)
        self.assertEqual([pc for pc, _ in looks], [f'0x{line:08X}' for _, line in looks])
        self.assertGreater(len(set(pc for pc, _ in looks)), 1, 'the pc moved while it ran')
        landed = 0
        for attempt in range(10):
            if self.status_state() != 'running':
                self.el('run').click()
            self.wait_for(lambda d: self.status_state() == 'running', 'the run')
            self.actions().move_to_element(box).perform()
            lines = self.driver.find_elements(By.CSS_SELECTOR, '[data-testid="disasm"] .line')
            self.assertGreater(len(lines), 3)
            line = lines[(3 * attempt) % len(lines)]
            try:
                address = line.get_attribute('data-address')
                self.actions().move_to_element(line).click().perform()
                self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-testid="breakpoints"] [data-address="{address}"]'),
                              'the breakpoint of the clicked line', timeout=10)
                landed += 1
            except StaleElementReferenceException:
                continue
            # Off again (the program may have stopped there).
            self.driver.find_element(By.CSS_SELECTOR, f'[data-testid="breakpoints"] [data-address="{address}"]').click()
            self.wait_for(lambda d: not d.find_elements(By.CSS_SELECTOR, '[data-testid="breakpoints"] span'),
                          'the breakpoint to go')
        self.assertEqual(landed, 10)

    def test_step_over_and_run_to_say_what_stopped_them(self):
        self.open('pressonce')
        # main's loop calls pressonce (which calls the keypad's functions) again and again.
        Select(self.el('run-to-function')).select_by_value('pressonce')
        self.el('run-to').click()
        target = symbol_address('pressonce', 'pressonce')
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{target:08X}', 'the pc at pressonce')
        self.assertTrue(self.status_state().startswith('stopped'), self.status_state())
        self.wait_for(lambda d: 'run to pressonce' in self.el('message').text, 'the run-to stop told as such')
        self.assertNotIn('breakpoint', self.el('message').text)
        pc_line = lambda: self.driver.find_element(By.CSS_SELECTOR, '[data-testid="disasm"] .line[data-testid="pc-line"]')
        # The registers' pc and the marked line agree, and the registers a step changed are lit.
        for _ in range(20):
            self.wait_for(lambda d: pc_line().get_attribute('data-address') == str(int(self.el('reg-pc').text, 16)),
                          'the marked line at the pc')
            if ' bl ' in pc_line().text:
                break
            before = self.el('reg-pc').text
            self.el('step').click()
            self.wait_for(lambda d: self.el('reg-pc').text != before, 'the step')
            self.wait_for(lambda d: 'changed' in self.el('reg-pc').get_attribute('class'), 'the pc lit as changed')
        self.assertIn(' bl ', pc_line().text)
        pc = int(self.el('reg-pc').text, 16)
        self.el('step-over').click()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{pc + 4:08X}', 'the pc after the call')
        self.wait_for(lambda d: 'step over' in self.el('message').text, 'the step over told as such')
        self.assertNotIn('breakpoint', self.el('message').text)
        self.assertNotIn('address-break', self.el('status').text)
        # A message goes when it no longer holds.
        self.el('run').click()
        self.wait_for(lambda d: self.status_state() == 'running' and self.el('message').text == '', 'the message to clear')

    def test_variables_any_data_symbol_and_removable(self):
        self.open('pressonce')
        objects = self.driver.execute_script(
            "return [...document.querySelectorAll('#objects option')].map((o) => o.value)")
        self.assertIn('segCode', objects, 'a 16-byte table is a data symbol too')
        self.assertIn('Keyb_state', objects)
        for name in ('segCode', 'Keyb_state'):
            self.el('var-name').send_keys(name)
            self.el('var-add').click()
            self.wait_for(lambda d: d.find_elements(*testid('var-' + name)), f'{name} watched')
        self.wait_for(lambda d: '3F065B4F' in self.el('var-segCode').text, 'the table as its bytes')
        self.el('var-remove-segCode').click()
        self.wait_for(lambda d: not d.find_elements(*testid('var-segCode')), 'segCode no longer watched')
        self.assertTrue(self.driver.find_elements(*testid('var-Keyb_state')), 'the other variable stays')

    # ---- locals ----

    def test_locals_show_the_frame_and_a_structs_fields(self):
        self.open('bounceball')
        address = symbol_address('bounceball', 'move_ballobject')
        Select(self.el('break-function')).select_by_value('move_ballobject')
        self.el('break-add').click()
        self.wait_for(lambda d: 'move_ballobject' in self.el('breakpoints').text, 'the breakpoint to show')
        self.el('run').click()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{address:08X}', 'the pc at move_ballobject')
        # The frame: its function, its argument a pointer with its target's symbol.
        self.wait_for(lambda d: self.el('locals-function').text.startswith('move_ballobject'), 'the frame in the pane')
        self.wait_for(lambda d: re.fullmatch(r'o: POBJECT = 0x[0-9a-f]+ <ballobject>', self.el('arg-o').text),
                      'the argument with its target\'s symbol')
        # The global struct by field: opened by its row, a field's value is
        # the one the watched variable shows.
        self.el('var-name').send_keys('ballobject')
        self.el('var-add').click()
        self.wait_for(lambda d: 'posx = ' in self.el('var-ballobject').text, 'the watched struct by field')
        self.driver.find_element(By.CSS_SELECTOR, '[data-testid="global-ballobject"] > summary').click()
        field = lambda: self.el('global-ballobject.posx').text
        self.wait_for(lambda d: re.fullmatch(r'posx: unsigned int = \d+', field()), 'the field in the pane')
        posx = field().split(' = ')[1]
        self.assertIn(f'posx = {posx},', self.el('var-ballobject').text)
        self.assertIn('draw_ballobject', self.el('global-ballobject.draw').text)
        # A step into the function's code: the locals come with it.
        self.el('step').click()
        self.wait_for(lambda d: self.el('reg-pc').text != f'0x{address:08X}', 'the step')
        self.wait_for(lambda d: self.driver.find_elements(*testid('local-cx')), 'the local cx in the pane')
        self.assertTrue(self.el('global-ballobject.posx').is_displayed(), 'the opened struct stays open')

    # ---- the access log ----

    def test_access_log_filter_catches_rare_accesses_at_the_programs_pace(self):
        # latchcount writes port D all the time and port E only when a
        # flip-flop is acknowledged: the filter finds those, in any case.
        self.open('latchcount')
        self.wait_for(lambda d: self.value('leds') == '0x01', 'the count of the set-up')
        self.tab('log')
        self.el('log-filter').send_keys('port e')
        self.el('log-live').click()
        for n in range(2, 4):
            self.click('flipflop-0')
            self.wait_for(lambda d: self.value('leds') == f'0x{n:02X}', f'the LEDs to show {n}')
            acks = lambda: [l for l in self.el('log').text.splitlines() if ' W 8 0x40021014 0x10 port E output byte' in l]
            self.wait_for(lambda d: len(acks()) >= n - 1, f'acknowledgement {n - 1} of flag 0 in the log')
        lines = self.el('log').text.splitlines()
        self.assertTrue(all('port E' in l for l in lines), lines[:5])
        self.assertTrue(any(' R 8 0x40021010 ' in l and l.endswith('port E input byte') for l in lines), lines[:8])
        # The analyzer names the flip-flop board's pins.
        self.tab('analyzer')
        self.wait_for(lambda d: 'PE0 flag 0' in (self.el('analyzer').get_attribute('data-rows') or ''),
                      'the analyzer rows by their names')

    # ---- labsim ends ----

    def test_ended_labsim_shows_an_overlay_and_disables_the_controls(self):
        lab = self.open('pressonce')
        self.wait_for(lambda d: self.cycles() > 0, 'the run to start')
        self.assertFalse(self.el('ended').is_displayed())
        rc, err = lab.stop()
        self.assertEqual(rc, 0, err)
        self.wait_for(lambda d: self.el('ended').is_displayed(), 'the overlay of the ended labsim')
        self.assertIn('labsim has ended', self.el('ended').text)
        enabled = self.driver.execute_script(
            "return [...document.querySelectorAll('button, input, select')].filter((c) => !c.disabled).length")
        self.assertEqual(enabled, 0, 'a control still enabled')
        self.assertGreater(len(self.driver.find_elements(By.CSS_SELECTOR, 'button')), 20)

    # ---- the peripheral view and "who did this" ----

    def field_meaning(self, register, field):
        """The meaning the page shows for a field of periph-REGISTER, or None."""
        return self.driver.execute_script(
            'const f = arguments[0].querySelector(`[data-field="${arguments[1]}"]`);'
            'return f ? f.dataset.meaning : null', self.el('periph-' + register), field)

    def test_periph_view_follows_the_program_setting_a_pin_mode(self):
        self.open('bytecopy')
        self.tab('periph')
        moder = lambda: self.el('periph-GPIOD_MODER')
        # app_init makes pins 0-7 outputs as the run goes.
        self.wait_for(lambda d: moder().get_attribute('data-value') == '0x00005555', 'port D mode set by app_init')
        self.assertEqual(self.field_meaning('GPIOD_MODER', 'pin 3 mode'), 'output')
        self.assertEqual(self.field_meaning('GPIOD_MODER', 'pin 8 mode'), 'input')
        self.assertIn('pin 3 mode output', moder().text)
        self.assertIn('port D mode register', moder().text)
        # Back to the start of the recorded run: every pin an input, as then.
        self.el('pause').click()
        self.wait_for(lambda d: self.status_state() == 'paused', 'the pause')
        self.driver.execute_script(
            "const t = arguments[0]; t.value = t.min; t.dispatchEvent(new Event('change'))", self.el('timeline'))
        self.wait_for(lambda d: self.cycles() == 0, 'the start of the run')
        self.wait_for(lambda d: moder().get_attribute('data-value') == '0x00000000', 'the mode of the start')
        self.assertEqual(self.field_meaning('GPIOD_MODER', 'pin 3 mode'), 'input')
        # Run on: the program sets it again.
        self.el('run').click()
        self.wait_for(lambda d: moder().get_attribute('data-value') == '0x00005555', 'port D mode set again')
        self.assertEqual(self.field_meaning('GPIOD_MODER', 'pin 3 mode'), 'output')
        # Who set it: a click on the register names app_init's store.
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", moder())
        moder().click()
        pane = lambda: self.el('who-did')
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'found', 'who set port D mode')
        self.assertEqual(self.el('who-function').text, 'app_init')
        lo, size = symbol_range('bytecopy', 'app_init')
        pc = int(pane().get_attribute('data-pc'))
        self.assertTrue(lo <= pc < lo + size, f'{pc:#x} is not in app_init')
        self.assertEqual(self.el('who-pc').text, f'0x{pc:08X}')
        self.assertRegex(self.el('who-line').text, r'^bytecopy\.cpp:\d+$')
        # The jump there in time: the board just before that store.
        self.el('who-go').click()
        self.tab('cpu')
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{pc:08X}', 'the board at the store')
        self.assertEqual(self.cycles(), int(pane().get_attribute('data-cycle')))
        self.wait_for(lambda d: moder().get_attribute('data-value') == '0x00000000', 'the mode before the store')

    def test_led_origin_names_the_store_of_the_switches(self):
        self.open('bytecopy')
        self.click('switch-0')
        self.wait_for(lambda d: self.value('leds') == '0x01', 'LED 0 lit by the copy')
        led = self.driver.find_element(By.CSS_SELECTOR, '[data-testid="leds"] .led[data-bit="0"]')
        led.click()
        pane = lambda: self.el('who-did')
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'found', 'who lit LED 0')
        self.assertEqual(self.el('who-subject').text, 'LED 0 (PD0)')
        self.assertEqual(self.el('who-function').text, 'main')
        lo, size = symbol_range('bytecopy', 'main')
        self.assertTrue(lo <= int(pane().get_attribute('data-pc')) < lo + size)
        self.assertIn('changed LED 0 (PD0) in cycle', self.el('who-sentence').text)
        # LED 5 was never lit: one sentence, and no jump offered.
        self.driver.find_element(By.CSS_SELECTOR, '[data-testid="leds"] .led[data-bit="5"]').click()
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'none', 'who lit LED 5')
        self.assertEqual(self.el('who-sentence').text, 'Nothing changed LED 5 (PD5) since the start of the recording.')
        self.assertFalse(self.el('who-go').is_displayed())

    def test_a_long_who_search_shows_its_progress_and_is_cancelled(self):
        # Some seconds of the board's time as fast as it goes: asked about a
        # byte that nothing writes, the search replays all of it.
        self.open('bounceball', '--speed', '0')
        self.wait_for(lambda d: self.cycles() >= 1_500_000_000, 'a long recorded run', timeout=600)
        self.tab('memory')
        self.el('mem-at').send_keys('0x20010000')
        self.el('mem-len').clear()
        self.el('mem-len').send_keys('4')
        self.el('mem-show').click()
        cell = lambda: self.driver.find_element(By.CSS_SELECTOR, '[data-testid="memory"] .cell')
        self.wait_for(lambda d: cell().get_attribute('data-address') == str(0x20010000), 'the memory view')
        cell().click()
        pane = lambda: self.el('who-did')
        progress = lambda: self.el('who-did-progress').text
        self.wait_for(lambda d: 'stretch' in progress(), 'the search to tell how far it has got')
        self.assertRegex(progress(), r'^Searching the recorded run: stretch \d+ of \d+, \d+% replayed$')
        self.assertEqual(pane().get_attribute('data-state'), 'searching')
        self.el('who-did-cancel').click()
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'cancelled', 'the search cancelled')
        self.assertEqual(self.el('who-sentence').text,
                         'The search for what changed the byte at 0x20010000 was cancelled: the board is as it was before it.')
        self.assertFalse(self.el('who-did-progress').is_displayed())
        # The board runs on as it did before the search.
        after = self.cycles()
        self.wait_for(lambda d: self.status_state() == 'running' and self.cycles() > after, 'the run going on')

    def test_memory_cell_and_pending_bit_origins_name_the_handler(self):
        self.open('latchcount')
        self.wait_for(lambda d: self.value('leds') == '0x01', 'the count shown')
        self.click('flipflop-0')
        self.wait_for(lambda d: self.value('leds') == '0x02', 'the count one up')
        # A byte of the memory view: the handler's store to count.
        self.tab('memory')
        self.el('mem-at').send_keys('count')
        self.el('mem-len').clear()
        self.el('mem-len').send_keys('4')
        self.el('mem-show').click()
        cell = lambda: self.driver.find_element(By.CSS_SELECTOR, '[data-testid="memory"] .cell')
        address = symbol_address('latchcount', 'count')
        self.wait_for(lambda d: cell().get_attribute('data-address') == str(address), 'the memory of count')
        self.assertEqual(cell().text, '02')
        cell().click()
        pane = lambda: self.el('who-did')
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'found', 'who wrote count')
        self.assertEqual(self.el('who-function').text, 'irq_handler')
        self.assertIn(f'the byte at 0x{address:08X} (count)', self.el('who-subject').text)
        self.assertIn('(0x1 -> 0x2)', self.el('who-sentence').text)
        # The pending bit that the chip set and the handler cleared.
        self.tab('periph')
        self.el('periph-EXTI_PR').click()
        self.wait_for(lambda d: self.el('who-subject').text.startswith('EXTI_PR') and
                      pane().get_attribute('data-state') == 'found', 'who cleared the pending bit')
        self.assertEqual(self.el('who-function').text, 'irq_handler')
        self.assertIn('(0x8 -> 0x0)', self.el('who-sentence').text)
        self.assertEqual(self.field_meaning('EXTI_PR', 'pending lines'), 'none')
        self.assertEqual(self.field_meaning('EXTI_IMR', 'unmasked lines'), '3')
        self.assertEqual(self.field_meaning('SYSCFG_EXTICR1', 'line 3 port'), 'E')

    def test_pixel_origin_names_the_drawing_call(self):
        # linedemo clears the screen before each figure: stopped at a clear
        # that follows a figure, the screen shows that figure whole. The
        # figures are done in its first 25,000 cycles: the breakpoint is set
        # and the run restarted (breakpoints stay), so none is missed.
        self.open('linedemo')

        def lit_pixels():
            rows = self.driver.execute_script('return display.live') or []
            return [(x + 1, y + 1) for y, row in enumerate(rows) for x in range(128)
                    if (int(row[x // 4], 16) >> (3 - x % 4)) & 1]
        Select(self.el('break-function')).select_by_value('graphic_clear_screen')
        self.el('break-add').click()
        self.wait_for(lambda d: self.el('breakpoints').get_attribute('textContent').strip() != '',
                      'the breakpoint to show')
        last_stop = self.cycles()
        self.el('restart').click()
        lit = []

        def stopped_anew(d):
            # A restart from a stop stays paused at the start: run it.
            if self.status_state() == 'paused':
                self.el('run').click()
                return False
            return self.status_state().startswith('stopped') and self.cycles() != last_stop
        for _ in range(4):
            self.wait_for(stopped_anew, 'a stop at graphic_clear_screen')
            last_stop = self.cycles()
            time.sleep(0.3)  # the screen's last update
            lit = lit_pixels()
            if lit:
                break
            self.el('run').click()
        self.assertTrue(lit, 'no figure on the screen at a clear')
        x, y = lit[len(lit) // 2]
        canvas = self.el('display')
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
        scale = int(canvas.get_attribute('data-scale'))
        w, h = canvas.size['width'], canvas.size['height']
        self.actions().move_to_element(canvas).move_by_offset(
            int((x - 0.5) * scale - w / 2), int((y - 0.5) * scale - h / 2)).click().perform()
        pane = lambda: self.el('who-did')
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'found', f'who lit pixel ({x}, {y})')
        self.assertEqual(self.el('who-subject').text, f'pixel ({x}, {y})')
        # The display call's SVC is in the runtime's pixel call, and its
        # caller is one of the program's line-drawing steps, by the image's symbols.
        pc = int(pane().get_attribute('data-pc'))
        caller = int(pane().get_attribute('data-caller'))
        self.assertIn(self.el('who-function').text, symbols_holding('linedemo', pc))
        self.assertIn(self.el('who-function').text, ('graphic_pixel_set', 'pixelset'))
        callers = symbols_holding('linedemo', caller)
        self.assertTrue(set(callers) & {'line1', 'line2'}, f'the caller {caller:#x} is in {callers}')
        self.assertTrue(any(c in self.el('who-caller').text for c in callers), self.el('who-caller').text)
        self.assertRegex(self.el('who-line').text + ' ' + self.el('who-caller').text, r'linedemo\.cpp:\d+')
        # The jump there: the board at that call, the pixel not yet as now.
        self.el('who-go').click()
        self.wait_for(lambda d: self.el('reg-pc').text == f'0x{pc:08X}', 'the board at the display call')
        self.assertEqual(self.cycles(), int(pane().get_attribute('data-cycle')))
        # A pixel no call ever lit, in one sentence.
        dark = (64, 3)  # on no line or rectangle of the program
        self.actions().move_to_element(canvas).move_by_offset(
            int((dark[0] - 0.5) * scale - w / 2), int((dark[1] - 0.5) * scale - h / 2)).click().perform()
        self.wait_for(lambda d: pane().get_attribute('data-state') == 'none', 'no call lit the dark pixel')
        self.assertEqual(self.el('who-sentence').text,
                         f'Nothing changed pixel ({dark[0]}, {dark[1]}) since the start of the recording.')


def symbol_table(program):
    """[(address, size, name)] of the image's symbols with a size (nm -S)."""
    nm = shutil.which('arm-none-eabi-nm')
    out = subprocess.run([nm, '-S', os.path.join(IMAGES, program + '.elf')], capture_output=True, text=True,
                         check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table.append((int(parts[0], 16) & ~1, int(parts[1], 16), parts[3]))
    return table


def symbol_range(program, name):
    for address, size, n in symbol_table(program):
        if n == name:
            return address, size
    raise AssertionError(f'{program} has no symbol {name} with a size')


def symbols_holding(program, address):
    return [n for a, size, n in symbol_table(program) if a <= address < a + size]


def main():
    global LABSIM, IMAGES
    parser = argparse.ArgumentParser()
    parser.add_argument('--labsim', required=True)
    parser.add_argument('--images', required=True)
    args, rest = parser.parse_known_args()
    LABSIM, IMAGES = args.labsim, args.images
    if webdriver is None or not shutil.which('chromium') or not shutil.which('chromedriver'):
        print('browser tests need chromium, chromium-driver and python3-selenium (./lab test installs them)')
        return 77
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
