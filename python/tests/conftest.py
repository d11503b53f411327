"""Shared fixtures of the binding's tests: the module, the C++ drawing helper, the sources."""
import os
import pathlib

import pytest

import epd29

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(autouse=True)
def own_state_and_config(tmp_path_factory, monkeypatch):
    """Each test with a state folder and a config folder of its own, empty: a Panel's default
    state file and config file are then the test's, never the user's."""
    home = tmp_path_factory.mktemp("xdg")
    monkeypatch.setenv("XDG_STATE_HOME", str(home / "state"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / "config"))
    return home


@pytest.fixture
def vpanel():
    """The virtual panel, back at power-on, busy for a few reads only."""
    if epd29.PANEL != "virtual":
        pytest.skip("this build drives the real panel; the panel tests need the virtual one")
    epd29._vpanel.reset()
    return epd29._vpanel


@pytest.fixture(scope="session")
def gui_ops():
    path = os.environ.get("EPD29_GUI_OPS")
    if not path:
        pytest.skip("EPD29_GUI_OPS (the C++ drawing helper) is not set; run through ctest")
    return path
