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


def headless_mhz(labsim, image, cycles):
    t0 = time.perf_counter()
    subprocess.run([labsim, 'run', image, '--headless', '--cycles', str(cycles)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cycles / (time.perf_counter() - t0) / 1e6


def page_rate(driver, program, speed, seconds, page=True):
    lab = bt.Labsim(program, '--speed', str(speed))
    try:
        if page:
            driver.get(lab.url)
            cycles = lambda: int(driver.find_element(By.CSS_SELECTOR, '[data-testid="status"]').get_attribute('data-cycles') or 0)
        else:
            driver.get('about:blank')
            # No page: the rate from the process's own report at Ctrl-C.
            cycles = None
        time.sleep(1.0)
        if cycles:
            c0, t0 = cycles(), time.perf_counter()
            time.sleep(seconds)
            c1, t1 = cycles(), time.perf_counter()
            return (c1 - c0) / (t1 - t0)
        t0 = time.perf_counter()
        time.sleep(seconds)
        return None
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
        for program in ('bounceball', 'pressonce', 'latchcount'):
            image = os.path.join(a.images, program + '.elf')
            base = max(headless_mhz(a.labsim, image, 500_000_000) for _ in range(2))
            web = page_rate(driver, program, 0, a.seconds) / 1e6
            print(f'{program}: headless {base:.1f} MHz, one page open {web:.1f} MHz = {100 * web / base:.1f}%')
        for program, speed in (('pressonce', 1), ('bounceball', 0.5), ('bounceball', 0.0025), ('tickwatch', 1)):
            rate = page_rate(driver, program, speed, a.seconds)
            want = speed * CLOCK_HZ
            print(f'{program} at x{speed}: {rate / 1e6:.4f} MHz with the page, pace {want / 1e6:.4f} MHz = {100 * rate / want:.1f}%')
    finally:
        bt.WebPageTest.tearDownClass()


if __name__ == '__main__':
    main()
