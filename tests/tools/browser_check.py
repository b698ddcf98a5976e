"""Headless Chromium, driven by Selenium through chromium-driver, loads a page
that a local server offers on localhost and runs its script. This is what the
web page's tests rely on: the browser, the driver, the Python bindings and a
loopback name that resolves (a bare Debian root has no /etc/hosts)."""

import functools
import http.server
import sys
import tempfile
import threading
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError as e:
    sys.exit(f"python3-selenium is not installed for /usr/bin/python3 ({e}): the set-up (./lab) installs it")

for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
    if not Path(tool).exists():
        sys.exit(f"{tool} is missing: the set-up (./lab) installs chromium and chromium-driver")

PAGE = """<!doctype html><title>labsim tools check</title>
<p id="out">script did not run</p>
<script>document.getElementById("out").textContent = "sum " + [1, 2, 3, 36].reduce((a, b) => a + b);</script>
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    with tempfile.TemporaryDirectory() as root:
        Path(root, "index.html").write_text(PAGE)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(30)
            driver.get(f"http://localhost:{server.server_address[1]}/")
            text = driver.find_element("id", "out").text
            title = driver.title
        finally:
            driver.quit()
            server.shutdown()
    if title != "labsim tools check" or text != "sum 42":
        sys.exit(f"the page did not load as written: title {title!r}, text {text!r}")
    print("headless Chromium loaded the page from localhost and ran its script")


main()
