"""The sign's web page in a real browser (Debian's chromium through chromedriver and selenium):
text, a picture previewed and then shown, a layout's value edited, all read back from the
virtual panel's frames; screenshots at a phone's width and a desktop's. And the safety table:
requests from another origin, without the token or with a wrong one, change nothing."""

import http.server
import json
import os
import shutil
import subprocess
import threading
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import free_port, is_what_it_says, pixels, wait_for

TOKEN = "open-sesame-7f3a9c"
COOKIE = "epd_token=" + TOKEN.encode().hex()


def browser_programs():
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium and chromium-driver are not installed")
    try:
        version = subprocess.run([driver, "--version"], capture_output=True, text=True,
                                 timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        version = ""
    if "ChromeDriver" not in version:
        pytest.skip(f"{driver} is not ChromeDriver")
    is_what_it_says(chromium, "--version", "Chromium", "Chromium")
    return chromium, driver


@pytest.fixture
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
    from selenium.webdriver.chrome.service import Service
    chromium, driver = browser_programs()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage"]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium does not start as root otherwise
    b = webdriver.Chrome(service=Service(driver), options=options)
    b.set_page_load_timeout(20)
    yield b
    b.quit()


def http_sign(signs, name, extra=()):
    port = free_port()
    sign = signs(name, ["--http", str(port), *extra])
    wait_for(lambda: "HTTP on http" in sign.text() or sign.process.poll() is not None,
             what="the HTTP interface")
    assert sign.process.poll() is None, sign.text()
    return sign, f"http://127.0.0.1:{port}"


def status(url, headers=None):
    request = urllib.request.Request(url + "/status", headers=headers or {})
    with urllib.request.urlopen(request, timeout=5) as response:
        return json.loads(response.read())


def post(url, path, body=b"x", headers=None):
    request = urllib.request.Request(url + path, data=body, headers=headers or {}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def test_the_page_sends_text_and_a_previewed_picture(browser, signs, tmp_path):
    from selenium.webdriver.common.by import By
    sign, url = http_sign(signs, "lobby")
    picture = tmp_path / "bars.png"
    from PIL import Image
    bars = Image.new("L", (296, 128), 255)
    for x in range(0, 296, 40):
        bars.paste(0, (x, 0, x + 20, 128))
    bars.save(picture)

    browser.set_window_size(390, 844)
    browser.get(url + "/")
    wait_for(lambda: browser.find_element(By.ID, "title").text == "lobby", what="the page")

    frames = len(sign.frame_files())
    browser.find_element(By.ID, "text").send_keys("Hello from the page")
    browser.find_element(By.CSS_SELECTOR, "#text-form button[type=submit]").click()
    wait_for(lambda: len(sign.frame_files()) > frames, what="the text on the panel")
    wait_for(lambda: status(url)["refreshes"] == 1, what="the status")

    browser.find_element(By.ID, "file").send_keys(str(picture))
    browser.find_element(By.CSS_SELECTOR, "#picture-form [data-preview]").click()
    wait_for(lambda: (browser.find_element(By.ID, "preview").get_attribute("src") or "").startswith("blob:"),
             what="the preview")
    assert status(url)["refreshes"] == 1  # a preview leaves the panel alone
    browser.find_element(By.CSS_SELECTOR, "#picture-form button[type=submit]").click()
    wait_for(lambda: status(url)["refreshes"] == 2, what="the picture on the panel")
    shown = pixels(sign.frame_files()[-1].read_bytes())
    assert shown[10][5] == 0 and shown[10][25] == 1  # the bars, as drawn

    shots = os.environ.get("EPD_PAGE_SHOTS")
    for width, height, name in [(390, 844, "phone"), (1280, 900, "desktop")]:
        browser.set_window_size(width, height)
        browser.get(url + "/")
        wait_for(lambda: browser.find_element(By.ID, "title").text == "lobby", what="the page")
        wait_for(lambda: browser.execute_script(
            "const i = document.getElementById('frame'); return i.complete && i.naturalWidth > 0"),
            what="the frame in the page")
        target = Path(shots) if shots else tmp_path
        browser.save_screenshot(str(target / f"serve-page-{name}.png"))


def test_the_keyboard_alone_sends_text(browser, signs):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    sign, url = http_sign(signs, "hall")
    browser.get(url + "/")
    wait_for(lambda: browser.find_element(By.ID, "title").text == "hall", what="the page")
    field = browser.find_element(By.ID, "text")
    field.send_keys("Typed")
    # From the text, Tab reaches the form's controls in order and Enter on Show sends it.
    active = field
    for _ in range(12):
        active.send_keys(Keys.TAB)
        active = browser.switch_to.active_element
        if active.get_attribute("type") == "submit":
            break
    assert active.get_attribute("type") == "submit"
    active.send_keys(Keys.ENTER)
    wait_for(lambda: status(url)["refreshes"] == 1, what="the text")


class OtherSite(http.server.BaseHTTPRequestHandler):
    """A page of another origin that tries to post to the sign, by fetch and by a form."""
    target = ""

    def do_GET(self):
        body = f"""<!doctype html><body>
<form id="f" method="post" action="{self.target}/text" enctype="text/plain">
<input name="a" value="forged"></form>
<script>
fetch("{self.target}/text", {{method: "POST", mode: "no-cors", body: "forged", credentials: "include"}})
  .finally(() => document.getElementById("f").submit());
</script></body>""".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_another_origin_changes_nothing(browser, signs):
    sign, url = http_sign(signs, "porch")
    OtherSite.target = url
    server = http.server.HTTPServer(("127.0.0.1", 0), OtherSite)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        browser.get(f"http://127.0.0.1:{server.server_port}/")
        wait_for(lambda: "forged" not in browser.current_url and
                 browser.execute_script("return document.readyState") == "complete",
                 what="the other page")
        import time
        time.sleep(1.0)
    finally:
        server.shutdown()
    assert status(url)["refreshes"] == 0
    assert sign.frame_files() == []


@pytest.mark.parametrize("headers,expected", [
    ({}, 401),
    ({"Authorization": "Bearer wrong"}, 401),
    ({"Authorization": "Bearer " + TOKEN, "Origin": "http://evil.example"}, 403),
    ({"Cookie": COOKIE}, 403),  # a cookie needs the page's own Origin
    ({"Cookie": COOKIE, "Origin": "http://evil.example"}, 403),
    ({"Cookie": "epd_token=" + "00" * 19, "Origin": "SELF"}, 401),
    ({"Cookie": COOKIE, "Origin": "SELF"}, 202),
    ({"Authorization": "Bearer " + TOKEN}, 202),
    ({"Authorization": "Bearer " + TOKEN, "Host": "rebound.example"}, 202),
])
def test_the_token_and_the_origin_are_checked(signs, tmp_path, headers, expected):
    token = tmp_path / "token"
    token.write_text(TOKEN + "\n")
    sign, url = http_sign(signs, "vault", ["--http-token", str(token)])
    headers = {k: (url if v == "SELF" else v) for k, v in headers.items()}
    assert post(url, "/text", b"hello", headers) == expected
    wait_for(lambda: status(url, {"Authorization": "Bearer " + TOKEN})["refreshes"] ==
             (1 if expected == 202 else 0), what="the outcome")
    assert TOKEN not in sign.text()
    bearer = {"Authorization": "Bearer " + TOKEN}
    for path in ["/status", "/", "/page.js"]:
        with urllib.request.urlopen(urllib.request.Request(url + path, headers=bearer),
                                    timeout=5) as response:
            assert TOKEN.encode() not in response.read()


@pytest.mark.parametrize("headers,expected", [
    ({"Origin": "http://evil.example"}, 403),
    ({"Host": "rebound.example"}, 421),  # a name rebound to 127.0.0.1
    ({}, 202),  # a program on this machine, such as curl
])
def test_a_loopback_sign_without_a_token_takes_only_this_machine(signs, headers, expected):
    sign, url = http_sign(signs, "desk")
    assert post(url, "/text", b"hello", headers) == expected
    wait_for(lambda: status(url)["refreshes"] == (1 if expected == 202 else 0), what="the outcome")


def test_sign_in_sets_a_strict_cookie(signs, tmp_path):
    token = tmp_path / "token"
    token.write_text(TOKEN + "\n")
    sign, url = http_sign(signs, "kiosk", ["--http-token", str(token)])
    assert post(url, "/login", ("token=" + TOKEN).encode(),
                {"Content-Type": "application/x-www-form-urlencoded"}) == 204
    request = urllib.request.Request(url + "/login", data=("token=" + TOKEN).encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=5) as response:
        cookie = response.headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and TOKEN not in cookie
    assert post(url, "/login", b"token=wrong", {"Content-Type": "application/x-www-form-urlencoded"}) == 401


def test_a_listener_beyond_loopback_needs_a_token(signs):
    sign = signs("open", ["--http", "0.0.0.0:" + str(free_port())])
    assert sign.process.wait(10) == 2
    assert "--http-token" in sign.text()


def test_the_page_is_small_and_safe(signs):
    sign, url = http_sign(signs, "small")
    total = 0
    for path in ["/", "/page.js", "/page.css"]:
        with urllib.request.urlopen(url + path, timeout=5) as response:
            total += len(response.read())
            policy = response.headers["Content-Security-Policy"]
            assert "default-src 'none'" in policy and "script-src 'self'" in policy
            assert response.headers["X-Content-Type-Options"] == "nosniff"
    assert total < 30 * 1024


def test_the_page_edits_a_layouts_value_with_a_preview(browser, signs):
    from selenium.webdriver.common.by import By
    sign, url = http_sign(signs, "board")
    layout = {"font": "DejaVu Sans", "values": {"temperature": "20"},
              "elements": [{"type": "text", "value": "{temperature} °C", "x": 8, "y": 8,
                            "size": 40}]}
    assert post(url, "/layout", json.dumps(layout).encode(),
                {"Content-Type": "application/json"}) == 202
    wait_for(lambda: status(url)["refreshes"] == 1, what="the layout")
    post(url, "/set/temperature", b"20")
    browser.get(url + "/")
    wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, "#values input[name=temperature]"),
             what="the value's field")
    document = wait_for(lambda: browser.find_element(By.ID, "layout-doc").get_attribute("value"),
                        what="the layout in the page")
    assert json.loads(document) == layout
    field = browser.find_element(By.CSS_SELECTOR, "#values input[name=temperature]")
    field.clear()
    field.send_keys("31")
    wait_for(lambda: (browser.find_element(By.ID, "preview").get_attribute("src") or "").startswith("blob:"),
             what="the live preview")
    assert status(url)["refreshes"] == 1
    browser.find_element(By.CSS_SELECTOR, "#layout-form button[type=submit]").click()
    wait_for(lambda: status(url)["refreshes"] == 2, what="the layout with the new value")
    assert status(url)["values"]["temperature"] == "31"
    assert status(url)["refresh"] == "partial"
