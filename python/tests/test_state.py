"""Panel(state=...) shares the panel's state file with the epd tool and with other processes:
a partial refresh in one starts from the picture another showed; and Panel(config=...) reads
the tool's config file for its wiring."""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import epd29


def drawn(label):
    canvas = epd29.Canvas()
    canvas.rectangle(1, 1, 296, 128)
    canvas.text(20, 40, label, font=24)
    return canvas


def frame_plane(data):
    """The black/white RAM plane the full set-up leaves for a frame: row r at RAM row 295 - r."""
    data = bytes(data)
    return b"".join(data[(295 - row) * 16:(296 - row) * 16] for row in range(296))


# One process's use of the panel: shows a canvas labelled argv[1] with the refresh argv[2] and
# prints what the virtual panel saw, as JSON.
SHOW = textwrap.dedent("""
    import json, sys
    import epd29
    canvas = epd29.Canvas()
    canvas.rectangle(1, 1, 296, 128)
    canvas.text(20, 40, sys.argv[1], font=24)
    epd29._vpanel.reset()
    with epd29.Panel() as panel:
        panel.show(canvas, refresh=sys.argv[2])
    frames = epd29._vpanel.frames()
    print(json.dumps({"partial": [f[0] for f in frames], "red": epd29._vpanel.ram_red().hex(),
                      "violations": len(epd29._vpanel.violations())}))
""")


def run_show(label, refresh):
    run = subprocess.run([sys.executable, "-c", SHOW, label, refresh], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, EPD_SIM_OUT="-"))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def needs_virtual():
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")


def test_a_second_process_makes_a_partial_refresh_from_the_first_ones_picture():
    needs_virtual()
    first = run_show("one", "full")
    assert first["partial"] == [False] and first["violations"] == 0
    second = run_show("two", "partial")
    assert second["partial"] == [True] and second["violations"] == 0
    # The picture before, from the state file, in the second RAM plane.
    assert bytes.fromhex(second["red"]) == frame_plane(drawn("one"))
    third = run_show("three", "partial")
    assert bytes.fromhex(third["red"]) == frame_plane(drawn("two"))


def test_the_epd_tool_and_python_share_the_default_state_file(tmp_path, vpanel):
    tool = os.environ.get("EPD29_EPD_TOOL")
    if not tool:
        pytest.skip("EPD29_EPD_TOOL (the epd tool) is not set; run through ctest")
    picture = tmp_path / "label.pgm"
    picture.write_bytes(b"P5\n296 128\n255\n" + bytes([0] * 296 * 64 + [255] * 296 * 64))
    run = subprocess.run([tool, "show", str(picture)], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, EPD_SIM_OUT="-", EPD_SIM_TIME="fast"))
    assert run.returncode == 0, run.stderr
    state = os.path.join(os.environ["XDG_STATE_HOME"], "epd", "panel.state")
    shown_by_tool = open(state, "rb").read()[24:24 + 4736]
    with epd29.Panel() as panel:
        assert panel.state == state
        panel.show(drawn("after"), refresh="partial")
    (frame,) = vpanel.frames()
    assert frame[0], "a partial refresh"
    assert vpanel.ram_red() == frame_plane(shown_by_tool)
    # And the tool goes on from Python's picture: one partial more in the count.
    run = subprocess.run([tool, "show", str(picture), "--full-every", "2"], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, EPD_SIM_OUT="-", EPD_SIM_TIME="fast"))
    assert run.returncode == 0 and run.stderr.count("epd: note") == 0, run.stderr
    run = subprocess.run([tool, "show", str(picture), "--full-every", "2"], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, EPD_SIM_OUT="-", EPD_SIM_TIME="fast"))
    assert "2 partial updates in a row: this one is full" in run.stderr


def test_state_false_keeps_only_what_this_panel_showed(vpanel, tmp_path):
    with epd29.Panel(state=False) as panel:
        assert panel.state is None
        panel.show(drawn("one"), refresh="partial")  # nothing known: the base, a full refresh
        panel.show(drawn("two"), refresh="partial")
    assert [f[0] for f in vpanel.frames()] == [False, True]
    assert not os.path.exists(os.path.join(os.environ["XDG_STATE_HOME"], "epd"))


# The default refresh is the epd tool's: partial from a known picture, full where none is known
# and after full_every partial refreshes in a row (the config file's full-every, or the keyword).
@pytest.mark.parametrize("state", [True, False], ids=["state file", "state=False"])
def test_auto_refreshes_as_the_epd_tool_does(vpanel, tmp_path, state):
    config = tmp_path / "epd.toml"
    config.write_text("[epd]\nfull-every = 2\n")
    with epd29.Panel(state=(tmp_path / "panel.state") if state else False, config=config) as panel:
        for label in "abcdef":
            panel.show(drawn(label))
        panel.show(drawn("g"), full_every=0)
        panel.show(drawn("h"), refresh="partial", full_every=1)
    assert [f[0] for f in vpanel.frames()] == [False, True, True, False, True, True, True, False]
    assert vpanel.violations() == []


def test_a_bad_full_every_is_a_value_error(vpanel, tmp_path):
    with epd29.Panel(state=False) as panel:
        with pytest.raises(ValueError, match="full_every must be from 0 \\(never\\) to 1000000, got -1"):
            panel.show(drawn("x"), full_every=-1)
    config = tmp_path / "epd.toml"
    config.write_text("[epd]\nfull-every = \"often\"\n")
    with pytest.raises(ValueError, match=":2: \\[epd\\] full-every = often: use a whole number"):
        epd29.Panel(config=config)


def test_a_damaged_state_means_a_full_refresh_and_a_warning(vpanel, tmp_path, caplog):
    state = tmp_path / "panel.state"
    with epd29.Panel(state=state) as panel:
        panel.show(drawn("one"))
    data = bytearray(state.read_bytes())
    data[1000] ^= 0x04
    state.write_bytes(bytes(data))
    vpanel.reset()
    with caplog.at_level(logging.INFO, logger="epd29"):
        with epd29.Panel(state=str(state)) as panel:
            panel.show(drawn("two"), refresh="partial")
    assert [f[0] for f in vpanel.frames()] == [False]
    assert any(r.levelno == logging.WARNING and "checksum mismatch" in r.getMessage()
               for r in caplog.records), caplog.records


@pytest.mark.parametrize("what", ["text", "folder", "fifo"])
def test_what_is_not_a_state_file_is_refused_and_left_alone(vpanel, tmp_path, what):
    target = tmp_path / "target"
    if what == "text":
        target.write_text("mine\n")
    elif what == "folder":
        target.mkdir()
    else:
        os.mkfifo(target)
    with epd29.Panel(state=target) as panel:
        with pytest.raises(ValueError, match="not an epd state file"):
            panel.show(drawn("one"))
    assert vpanel.frames() == []
    if what == "text":
        assert target.read_text() == "mine\n"


@pytest.mark.parametrize("state,error,message", [
    ("", ValueError, "state must not be an empty path"),
    ("a\x00b", ValueError, "embedded null"),
    (12, TypeError, "state must be a path"),
])
def test_a_bad_state_argument_says_what_is_wrong(vpanel, state, error, message):
    with pytest.raises(error, match=message):
        epd29.Panel(state=state)


def test_the_config_file_gives_the_wiring_and_keywords_override_it(vpanel, tmp_path):
    config = tmp_path / "epd.toml"
    config.write_text('[wiring]\nreset = 5\ndc = 6\nbusy = 13\nspi = "0.1"\n')
    vpanel.reset(wiring=(5, 6, 13, 0, 1))  # the panel wired so on the board
    with epd29.Panel(config=config) as panel:
        assert [vpanel.claimed(line) for line in (5, 6, 13, 17)] == [True, True, True, False]
        panel.show(drawn("wired"))
    assert len(vpanel.frames()) == 1 and vpanel.violations() == []
    vpanel.reset(wiring=(5, 6, 20, 0, 1))
    with epd29.Panel(config=str(config), busy=20):
        assert [vpanel.claimed(line) for line in (5, 6, 20, 13)] == [True, True, True, False]
    # The default file, as the tool finds it.
    default = tmp_path / "xdg" / "epd"
    default.mkdir(parents=True)
    (default / "epd.toml").write_text("[wiring]\nreset = 7\n")
    os.environ["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    vpanel.reset(wiring=(7, 25, 24, 0, 0))
    with epd29.Panel():
        assert vpanel.claimed(7) and not vpanel.claimed(17)
    vpanel.reset()
    with epd29.Panel(config=False):
        assert vpanel.claimed(17)


def test_the_config_files_state_is_the_default_state(vpanel, tmp_path):
    config = tmp_path / "epd.toml"
    config.write_text('[epd]\nstate = "%s"\n' % (tmp_path / "kept.state"))
    with epd29.Panel(config=config) as panel:
        assert panel.state == str(tmp_path / "kept.state")
        panel.show(drawn("one"))
    assert (tmp_path / "kept.state").stat().st_size == 4764


@pytest.mark.parametrize("text,message", [
    ("[wiring]\nreset = 99\n", ":2: [wiring] reset = 99: use a GPIO line from 0 to 53"),
    ("[wiring]\nreset = 5\ndc = 5\n", ":3: [wiring] dc: GPIO 5 is the reset line already"),
    ("[wires]\n", ":1: unknown table [wires]"),
    ("[wiring\n", ":1: not valid TOML"),
])
def test_a_bad_config_file_is_a_value_error_naming_file_line_and_key(vpanel, tmp_path, text, message):
    config = tmp_path / "bad.toml"
    config.write_text(text)
    with pytest.raises(ValueError) as raised:
        epd29.Panel(config=config)
    assert str(raised.value).startswith(str(config) + message), raised.value
    with pytest.raises(ValueError, match="cannot read the config file"):
        epd29.Panel(config=tmp_path / "missing.toml")
