"""epd29.Panel on the virtual panel: what each refresh sends and shows, and that the panel is
left asleep and released however the with block ends."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import epd29
from conftest import SOURCE_DIR

PANEL_LINES = (17, 24, 25)  # reset, busy, data/command


def drawn(label):
    canvas = epd29.Canvas()
    canvas.rectangle(1, 1, 296, 128)
    canvas.text(20, 40, label, font=24)
    return canvas


def frame_plane(canvas):
    """The black/white RAM plane the full set-up leaves for a canvas: row r at RAM row 295 - r."""
    data = bytes(canvas)
    return b"".join(data[(295 - row) * 16:(296 - row) * 16] for row in range(296))


def assert_asleep_and_released(vp):
    assert vp.asleep()
    assert not any(vp.claimed(line) for line in PANEL_LINES)
    assert vp.ops()[-2:] == ["lgSpiClose", "lgGpiochipClose"]
    assert vp.violations() == []


@pytest.mark.parametrize("refresh,partial,option", [("full", False, 0xF7), ("fast", False, 0xC7)])
def test_show_puts_the_canvas_on_the_panel(vpanel, refresh, partial, option):
    canvas = drawn("Hello")
    with epd29.Panel() as panel:
        panel.show(canvas, refresh=refresh)
    (shown,) = vpanel.frames()
    assert shown == (partial, option, frame_plane(canvas))
    assert_asleep_and_released(vpanel)


def test_the_landscape_canvas_is_upright_on_the_panel(vpanel):
    pytest.importorskip("PIL.Image")
    canvas = drawn("Up")
    with epd29.Panel() as panel:
        panel.show(canvas)
    image = canvas.to_image()
    upright = bytes(1 if image.getpixel((x, y)) else 0 for y in range(128) for x in range(296))
    assert vpanel.preview(vpanel.frames()[0][2]) == upright


def test_partial_shows_the_change_against_the_picture_before(vpanel):
    first, second, third = drawn("one"), drawn("two"), drawn("three")
    with epd29.Panel() as panel:
        panel.show(first, refresh="partial")  # nothing known yet: the base, a full refresh
        start = vpanel.record_size()
        panel.show(second, refresh="partial")
        assert vpanel.ram_red() == frame_plane(first)
        sent = vpanel.commands(start)
        panel.show(third, refresh="partial")
        assert vpanel.ram_red() == frame_plane(second)
    frames = vpanel.frames()
    assert [(f[0], f[1]) for f in frames] == [(False, 0xF7), (True, 0xFF), (True, 0xFF)]
    assert [f[2] for f in frames] == [frame_plane(c) for c in (first, second, third)]
    # The driver's whole-screen partial refresh: the border held, the picture before into the
    # second plane, then the new one into the first from the full set-up's start corner.
    assert sent[-7:] == ["0x3C: 80", "0x26: <4736 bytes>", "0x4E: 00", "0x4F: 27 01",
                         "0x24: <4736 bytes>", "0x22: FF", "0x20"]
    assert_asleep_and_released(vpanel)


def test_clear_and_sleep(vpanel):
    with epd29.Panel() as panel:
        panel.show(drawn("x"))
        panel.clear()
        panel.sleep()
        assert vpanel.asleep()
        panel.show(drawn("awake again"), refresh="partial")
        assert not vpanel.asleep()
    frames = vpanel.frames()
    assert frames[1][2] == b"\xff" * 4736
    assert frames[2][2] == frame_plane(drawn("awake again")) and frames[2][0]
    assert_asleep_and_released(vpanel)


def test_a_sleeping_panel_is_not_sent_to_sleep_again(vpanel):
    with epd29.Panel() as panel:
        panel.show(drawn("x"))
        start = vpanel.record_size()
        panel.sleep()
        panel.sleep()  # the controller takes no command while it sleeps: nothing is sent
        assert vpanel.commands(start) == ["0x10: 01"]
        assert vpanel.violations() == []
    assert_asleep_and_released(vpanel)


class Boom(Exception):
    pass


@pytest.mark.parametrize("error", [Boom, KeyboardInterrupt])
def test_leaving_by_an_exception_still_sleeps_and_releases(vpanel, error):
    with pytest.raises(error):
        with epd29.Panel() as panel:
            panel.show(drawn("bye"))
            raise error()
    assert panel.closed
    assert_asleep_and_released(vpanel)


def test_one_panel_at_a_time(vpanel):
    with epd29.Panel() as panel:
        with pytest.raises(RuntimeError, match="a Panel is already open"):
            epd29.Panel()
        panel.show(drawn("still fine"))
    with epd29.Panel() as again:
        again.clear()
    assert len(vpanel.frames()) == 2 and vpanel.asleep()


def test_threads_opening_at_once_get_one_panel(vpanel):
    barrier = threading.Barrier(4)
    opened, refused = [], []

    def open_one():
        barrier.wait()
        try:
            opened.append(epd29.Panel())
        except RuntimeError:
            refused.append(True)

    threads = [threading.Thread(target=open_one) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (len(opened), len(refused)) == (1, 3)
    opened[0].close()
    assert vpanel.asleep() and vpanel.violations() == []


@pytest.mark.parametrize("call", [lambda p: p.show(epd29.Canvas()), lambda p: p.clear(),
                                  lambda p: p.sleep()], ids=["show", "clear", "sleep"])
def test_a_closed_panel_says_so(vpanel, call):
    panel = epd29.Panel()
    panel.close()
    panel.close()  # twice is fine
    with pytest.raises(ValueError, match="the panel is closed"):
        call(panel)
    with pytest.raises(ValueError, match="the panel is closed"):
        with panel:
            pass


@pytest.mark.parametrize("args,error,message", [
    ((epd29.Canvas(), "slow"), ValueError, 'refresh must be "auto", "full", "fast" or "partial", got "slow"'),
    ((epd29.Canvas(100, 50),), ValueError, "this one is 100 x 50 at rotate=90"),
    ((epd29.Canvas(296, 128, rotate=0),), ValueError, "a buffer of 296 x 128"),
    ((42,), TypeError, "a picture must be a PIL image or a numpy array, not int"
     if hasattr(epd29, "render") else "show() takes a Canvas"),
])
def test_show_refuses_what_it_cannot_show(vpanel, args, error, message):
    with epd29.Panel() as panel:
        with pytest.raises(error, match=message):
            panel.show(*args)
    assert vpanel.frames() == []
    assert_asleep_and_released(vpanel)


@pytest.mark.parametrize("fault,message", [
    (dict(chip_opens=False), "EPD: cannot reach the panel."),
    (dict(spi_opens=False), "EPD: cannot reach the panel."),
    (dict(claims_fail=True), "EPD: cannot claim GPIO 17, the panel's reset line"),
    (dict(spi_writes_fail_from=1), "EPD: SPI write to the panel failed"),
    (dict(gpio_read_fails=True), "cannot read the panel's busy line (GPIO 24)"),
])
def test_a_panel_that_cannot_be_opened_raises_panel_error(vpanel, fault, message):
    vpanel.reset(**fault)
    with pytest.raises(epd29.PanelError, match=re.escape(message)):
        epd29.Panel()
    assert not any(vpanel.claimed(line) for line in PANEL_LINES)
    assert not vpanel.awake_after_use()
    vpanel.reset()
    with epd29.Panel() as panel:  # the failed one did not stay open
        panel.clear()


def test_a_failure_during_show_raises_and_the_with_block_still_releases(vpanel):
    with epd29.Panel():
        writes_to_open = vpanel.ops().count("lgSpiWrite")
    vpanel.reset(spi_writes_fail_from=writes_to_open + 3)
    with pytest.raises(epd29.PanelError, match="EPD: SPI write to the panel failed"):
        with epd29.Panel() as panel:
            panel.show(drawn("lost"))
    assert panel.closed
    assert vpanel.frames() == []
    assert not any(vpanel.claimed(line) for line in PANEL_LINES)


def test_other_threads_run_while_the_panel_refreshes(vpanel):
    vpanel.reset(busy="realistic")  # a full refresh keeps the busy line high for 2 s
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    with epd29.Panel() as panel:
        counter = threading.Thread(target=count)
        counter.start()
        ticks_before = ticks
        panel.show(drawn("threads"))
        ticks_during = ticks - ticks_before
        stop.set()
        counter.join()
    # Held through the refresh, the interpreter would let the counter run only before and after.
    assert ticks_during > 20  # about 1000 when free; 0 or 1 when held


CHILD = textwrap.dedent("""
    import sys, epd29
    canvas = epd29.Canvas()
    canvas.text(10, 10, "interrupted", font=24)
    try:
        with epd29.Panel() as panel:
            print("ready", file=sys.stderr, flush=True)
            while True:
                panel.show(canvas, refresh="fast")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        sys.exit(130)
""")


def test_ctrl_c_during_a_refresh_leaves_the_panel_asleep(tmp_path):
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")
    trace = tmp_path / "trace.txt"
    env = dict(os.environ, EPD_SIM_TIME="real", EPD_SIM_OUT=str(tmp_path / "frames"),
               EPD_SIM_TRACE=str(trace))
    child = subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    assert child.stderr.readline() == "ready\n"
    time.sleep(0.5)  # into the first refresh
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=30)
    assert child.returncode == 130 and "KeyboardInterrupt" in err
    summary = err.strip().splitlines()[-1]
    assert summary.startswith("virtual panel: ") and summary.endswith(", no protocol violations")
    commands = [line.split()[1] for line in trace.read_text().splitlines()
                if line.split()[1:2] and line.split()[1].startswith("0x")]
    assert commands[-1] == "0x10:"


def test_hello_example_shows_the_readme_picture(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")
    env = dict(os.environ, EPD_SIM_TIME="fast", EPD_SIM_OUT=str(tmp_path), EPD_SIM_SCALE="2")
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "examples/python/hello.py")], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr.strip().endswith("no protocol violations")
    shown = Image.open(tmp_path / "01-full-x2.png")
    readme = Image.open(SOURCE_DIR / "docs/python-hello.png")
    assert shown.size == readme.size and shown.tobytes() == readme.tobytes()


def test_a_panel_prints_nothing_and_its_lines_reach_logging(tmp_path):
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")
    child = textwrap.dedent("""
        import logging, sys, epd29
        logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                            format="%(name)s %(levelname)s %(message)s")
        with epd29.Panel() as panel:
            panel.show(epd29.Canvas())
        epd29._vpanel.reset(spi_opens=False)  # and a panel that cannot be reached
        try:
            epd29.Panel()
        except epd29.PanelError:
            pass
    """)
    env = dict(os.environ, EPD_SIM_TIME="fast", EPD_SIM_OUT="-")
    run = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    assert run.stderr.splitlines()[:2] == ["epd29 INFO open pi gpiochip",
                                           "epd29 INFO Init gpio for lgpio"]
    assert "epd29 ERROR EPD: cannot reach the panel." in run.stderr


def test_a_fault_is_logged_as_an_error_and_raised(vpanel, caplog):
    vpanel.reset(spi_opens=False)
    with caplog.at_level("INFO", logger="epd29"):
        with pytest.raises(epd29.PanelError):
            epd29.Panel()
    assert [(r.levelname, r.getMessage()[:30]) for r in caplog.records] == [
        ("INFO", "open pi gpiochip"), ("INFO", "Init gpio for lgpio"),
        ("WARNING", "lgpio lib init failed!"), ("ERROR", "EPD: cannot reach the panel. C")]


def test_a_panel_takes_its_wiring(vpanel):
    vpanel.reset(wiring=(5, 6, 13, 0, 1))  # the panel wired so on the board
    with epd29.Panel(reset=5, dc=6, busy=13, chip=0, spi="0.1", spi_hz=4_000_000) as panel:
        assert [vpanel.claimed(line) for line in (5, 6, 13, 17, 24, 25)] == [True] * 3 + [False] * 3
        panel.show(drawn("wired"))
    assert vpanel.frames()[0][2] == frame_plane(drawn("wired"))
    assert_asleep_and_released(vpanel)
    assert not any(vpanel.claimed(line) for line in (5, 6, 13))


@pytest.mark.parametrize("wiring,error,message", [
    (dict(reset=54), ValueError, "reset must be 0 to 53, got 54"),
    (dict(busy=-1), ValueError, "busy must be 0 to 53, got -1"),
    (dict(dc=17), ValueError, "dc: GPIO 17 is the reset line already"),
    (dict(chip="4"), ValueError, 'chip must be "auto"'),
    (dict(chip=64), ValueError, "chip must be 0 to 63, got 64"),
    (dict(chip=1.0), TypeError, 'chip must be "auto" or an int'),
    (dict(spi="0"), ValueError, 'spi must be "BUS.CHANNEL"'),
    (dict(spi_hz=0), ValueError, "spi_hz must be 1 to 125000000, got 0"),
])
def test_a_wiring_that_cannot_be_is_refused_before_the_hardware(vpanel, wiring, error, message):
    with pytest.raises(error, match=re.escape(message)):
        epd29.Panel(**wiring)
    assert vpanel.ops() == []


def test_two_panels_on_one_line_are_refused(vpanel):
    vpanel.reset(wiring=(5, 6, 13, 0, 1))
    with epd29.Panel(reset=5, dc=6, busy=13, spi="0.1"):
        with pytest.raises(RuntimeError, match=re.escape(
                "a Panel is already open on GPIO 13 (this one's busy line)")):
            epd29.Panel(reset=12, dc=16, busy=13, spi="0.0")
        with pytest.raises(RuntimeError, match=re.escape("a Panel is already open on SPI 0.1")):
            epd29.Panel(reset=12, dc=16, busy=20, spi="0.1")


FORK_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import epd29

    def wait(pid):
        # A child that hangs is stopped and reported, rather than hanging the test.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    canvas = epd29.Canvas()
    canvas.text(10, 10, "parent", font=24)
    panel = epd29.Panel()
    if sys.argv[1] == "inside-show":
        show = threading.Thread(target=panel.show, args=(canvas,))
        show.start()
        time.sleep(0.5)  # into the refresh, which lasts 2 s
    pid = os.fork()
    if pid == 0:
        print("child sees closed:", panel.closed, file=sys.stderr)
        try:
            panel.show(canvas)
        except ValueError as error:
            print("child:", error, file=sys.stderr)
        sys.exit(0)  # a normal exit: atexit and the finalizers run
    print("child exit:", wait(pid), file=sys.stderr)
    if sys.argv[1] == "inside-show":
        show.join()
    print("parent sees closed:", panel.closed, file=sys.stderr)
    panel.show(canvas)
    panel.close()
""")


@pytest.mark.parametrize("when", ["idle", "inside-show"])
def test_a_forked_child_neither_touches_nor_releases_the_parents_panel(tmp_path, when):
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")
    trace = tmp_path / "trace.txt"
    env = dict(os.environ, EPD_SIM_TIME="real" if when == "inside-show" else "fast",
               EPD_SIM_OUT="-", EPD_SIM_TRACE=str(trace))
    run = subprocess.run([sys.executable, "-c", FORK_CHILD, when], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "child exit: 0\n" in run.stderr, run.stderr
    assert "child sees closed: True\n" in run.stderr
    assert "child: the panel is closed in this process: it belongs to process " in run.stderr
    assert "parent sees closed: False\n" in run.stderr
    # Both processes append to the one trace: the hardware was released once, by the parent,
    # and the panel sent to sleep once, at the end.
    lines = trace.read_text().splitlines()
    assert sum("SPI channel closed" in line for line in lines) == 1, "\n".join(lines[-20:])
    assert sum("GPIO chip closed" in line for line in lines) == 1
    commands = [line.split()[1] for line in lines
                if line.split()[1:2] and line.split()[1].startswith("0x")]
    assert commands.count("0x10:") == 1 and commands[-1] == "0x10:"
