#!/usr/bin/python3
"""Benchmark, not a test: the simulation's speed with one web page open
against a headless run, and whether a paced run keeps its pace with the
page open. Prints one line a measurement.

  /usr/bin/python3 tests/web/web_speed_bench.py --labsim build/bin/labsim --images build/lab
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402  (the page helpers)
from selenium.webdriver.common.by import By  # noqa: E402

CLOCK_HZ = 168e6


def headless_mhz(labsim, image, cycles, seconds):
    """(wall MHz, CPU MHz): simulated cycles per wall second and per second
    of the process's processor time (which other load on the host touches
    less). The cycles grow until the run takes most of `seconds`, so that a
    program whose wait loops are fast-forwarded is not timed by labsim's
    start alone."""
    while True:
        t0 = time.perf_counter()
        p = subprocess.Popen([labsim, 'run', image, '--headless', '--cycles', str(cycles)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        wall = time.perf_counter() - t0
        if wall >= seconds / 2 or cycles > 10**15:
            cpu = usage.ru_utime + usage.ru_stime
            return cycles / wall / 1e6, cycles / cpu / 1e6 if cpu > 0 else 0
        cycles = int(cycles * max(2, seconds / max(wall, 1e-3)))


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def page_rate(driver, program, speed, seconds, log=False):
    """Simulated cycles a wall second, read from the page's status."""
    lab = bt.Labsim(program, '--speed', str(speed))
    try:
        driver.get(lab.url)
        find = lambda name: driver.find_element(By.CSS_SELECTOR, f'[data-testid="{name}"]')
        cycles = lambda: int(find('status').get_attribute('data-cycles') or 0)
        if log:
            driver.execute_script('arguments[0].click()', find('log-live'))
        time.sleep(1.0)
        c0, t0, p0 = cycles(), time.perf_counter(), cpu_seconds(lab.proc.pid)
        time.sleep(seconds)
        c1, t1, p1 = cycles(), time.perf_counter(), cpu_seconds(lab.proc.pid)
        # Processor time of the whole process: the simulation thread and the
        # server's thread that serves the page (in clock ticks: 0 when the
        # process hardly ran).
        return (c1 - c0) / (t1 - t0), (c1 - c0) / (p1 - p0) if p1 > p0 else 0
    finally:
        lab.stop()


def no_page_rate(program, seconds):
    """The same web run with no page open: simulated time from the end
    stamp of the VCD download (the run's present cycle)."""
    import re
    import urllib.request
    lab = bt.Labsim(program, '--speed', '0')
    try:
        def now():
            url = f'http://127.0.0.1:{lab.port}/trace.vcd?token={lab.token}'
            with urllib.request.urlopen(url, timeout=10) as r:
                text = r.read().decode()
            return int(re.findall(r'#(\d+)', text)[-1]) * CLOCK_HZ / 1e12
        time.sleep(1.0)
        c0, t0, p0 = now(), time.perf_counter(), cpu_seconds(lab.proc.pid)
        time.sleep(seconds)
        c1, t1, p1 = now(), time.perf_counter(), cpu_seconds(lab.proc.pid)
        return (c1 - c0) / (t1 - t0), (c1 - c0) / (p1 - p0) if p1 > p0 else 0
    finally:
        lab.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--labsim', required=True)
    p.add_argument('--images', required=True)
    p.add_argument('--seconds', type=float, default=5)
    a = p.parse_args()
    bt.LABSIM, bt.IMAGES = a.labsim, a.images
    bt.WebPageTest.setUpClass()
    driver = bt.WebPageTest.driver
    try:
        # Best of three, headless and page runs taken in turn, so that the
        # host's other load touches both alike.
        for program in ('bounceball', 'pressonce', 'latchcount', 'tickwatch', 'bytecopy'):
            image = os.path.join(a.images, program + '.elf')
            base, bare, web, logged = [0, 0], [0, 0], [0, 0], [0, 0]
            for _ in range(3):
                for best, rates in ((base, headless_mhz(a.labsim, image, 500_000_000, a.seconds)),
                                    (bare, [r / 1e6 for r in no_page_rate(program, a.seconds)]),
                                    (web, [r / 1e6 for r in page_rate(driver, program, 0, a.seconds)]),
                                    (logged, [r / 1e6 for r in page_rate(driver, program, 0, a.seconds, log=True)])):
                    best[0], best[1] = max(best[0], rates[0]), max(best[1], rates[1])
            for i, kind in ((0, 'wall'), (1, 'cpu')):
                print(f'{program} ({kind} time): headless {base[i]:.1f} MHz, --web without a page {bare[i]:.1f} MHz '
                      f'= {100 * bare[i] / base[i]:.1f}%, one page open {web[i]:.1f} MHz = '
                      f'{100 * web[i] / base[i]:.1f}%, with the live access log {logged[i]:.1f} MHz = '
                      f'{100 * logged[i] / base[i]:.1f}%', flush=True)
        for program, speed in (('pressonce', 1), ('bounceball', 0.5), ('bounceball', 0.0025), ('tickwatch', 1)):
            rate = page_rate(driver, program, speed, a.seconds)[0]
            want = speed * CLOCK_HZ
            print(f'{program} at x{speed}: {rate / 1e6:.4f} MHz with the page, pace {want / 1e6:.4f} MHz = {100 * rate / want:.1f}%', flush=True)
    finally:
        bt.WebPageTest.tearDownClass()


if __name__ == '__main__':
    main()
