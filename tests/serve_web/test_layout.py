"""A sign that shows a layout: taken from epd/NAME/layout (retained: it comes back with it), filled
from epd/NAME/set/KEY, redrawn with a partial refresh when a value changes, a burst of values
ending on the last; a broken layout leaves the last good one; the values it lacks are in the
status; Home Assistant gets an entity per value, and the page edits them."""

import json
import subprocess
import time

import pytest

from conftest import free_port, pixels, wait_for

LAYOUT = {
    "font": "DejaVu Sans",
    "values": {"temperature": "20.0"},
    "elements": [
        {"type": "text", "value": "{temperature:.1f}", "x": 8, "y": 8, "size": 40},
        {"type": "text", "value": "{city}", "x": 8, "y": 70, "size": 20},
        {"type": "progress", "box": [150, 20, 290, 40], "value": "{temperature}", "max": 40},
    ],
}


def sign_with_broker(broker, signs, client_for, name, args=()):
    client = client_for(broker.port, [f"epd/{name}/#", "homeassistant/#"])
    sign = signs(name, ["--broker", f"mqtt://127.0.0.1:{broker.port}", *args])
    wait_for(lambda: client.last(f"epd/{name}/availability") == b"online" or
             sign.process.poll() is not None, what="the sign")
    assert sign.process.poll() is None, sign.text()
    return client, sign


def expected(tmp_path, tool, values):
    """The frame `epd draw` makes of the layout with `values`: the same library, by hand."""
    document = tmp_path / "layout.json"
    document.write_text(json.dumps(LAYOUT))
    out = tmp_path / "expected.png"
    args = [tool, "draw", str(document), "-o", str(out)]
    for key, value in values.items():
        args += ["--set", f"{key}={value}"]
    subprocess.run(args, check=True, timeout=30)
    return pixels(out.read_bytes())


def test_values_redraw_the_layout_with_partial_refreshes(broker, signs, client_for, tmp_path):
    import os
    client, sign = sign_with_broker(broker, signs, client_for, "hall")
    # A value may come before its layout.
    client.publish("epd/hall/set/city", "Bremen", retain=True)
    client.publish("epd/hall/layout", json.dumps(LAYOUT), retain=True)
    wait_for(lambda: (client.status("hall") or {}).get("refreshes") == 1, what="the layout")
    status = client.status("hall")
    assert status["layout"] is True and status["lacks"] == []
    tool = os.environ["EPD29_EPD_TOOL"]
    wait_for(lambda: pixels(client.last("epd/hall/frame")) ==
             expected(tmp_path, tool, {"city": "Bremen"}), what="the first frame")

    client.publish("epd/hall/set/temperature", "21.5")
    wait_for(lambda: client.status("hall")["refreshes"] == 2, what="the new value")
    assert client.status("hall")["refresh"] == "partial"
    wait_for(lambda: pixels(client.last("epd/hall/frame")) ==
             expected(tmp_path, tool, {"city": "Bremen", "temperature": "21.5"}),
             what="the redrawn frame")

    # A burst: few refreshes, ending on the last value.
    for i in range(200):
        client.client.publish("epd/hall/set/temperature", f"{i / 10:.1f}", qos=1)
    wait_for(lambda: client.status("hall")["values"].get("temperature") == "19.9", what="the burst")
    wait_for(lambda: pixels(client.last("epd/hall/frame")) ==
             expected(tmp_path, tool, {"city": "Bremen", "temperature": "19.9"}),
             seconds=20, what="the last value on the panel")
    assert client.status("hall")["refreshes"] < 60

    # A broken layout is refused with its path; the last good one stays.
    before = client.status("hall")["refreshes"]
    client.publish("epd/hall/layout", json.dumps({"elements": [{"type": "text", "x": "left"}]}))
    wait_for(lambda: client.status("hall")["problem"], what="the refusal")
    assert "$.elements[0]" in client.status("hall")["error"]["reason"]
    client.publish("epd/hall/set/temperature", "30")
    wait_for(lambda: client.status("hall")["refreshes"] == before + 1, what="the good layout")


def test_a_lacking_value_is_a_dash_and_named_in_the_status(broker, signs, client_for):
    client, sign = sign_with_broker(broker, signs, client_for, "desk")
    client.publish("epd/desk/layout", json.dumps(LAYOUT))
    wait_for(lambda: (client.status("desk") or {}).get("refreshes") == 1, what="the layout")
    assert client.status("desk")["lacks"] == ["city"]


def test_a_picture_puts_the_layout_aside_until_it_comes_again(broker, signs, client_for):
    client, sign = sign_with_broker(broker, signs, client_for, "door")
    client.publish("epd/door/layout", json.dumps(LAYOUT))
    wait_for(lambda: (client.status("door") or {}).get("refreshes") == 1, what="the layout")
    client.publish("epd/door/text", "Back at 3 pm")
    wait_for(lambda: client.status("door")["refreshes"] == 2, what="the text")
    client.publish("epd/door/set/temperature", "25")
    wait_for(lambda: client.status("door")["values"].get("temperature") == "25", what="the value")
    time.sleep(0.5)
    assert client.status("door")["refreshes"] == 2 and client.status("door")["layout"] is False


def test_home_assistant_sets_a_layout_value(broker, signs, client_for):
    client, sign = sign_with_broker(broker, signs, client_for, "porch", ["--homeassistant"])
    client.publish("epd/porch/layout", json.dumps(LAYOUT))
    topic = "homeassistant/number/epd29_porch/value_temperature/config"
    wait_for(lambda: client.last(topic), what="the number entity")
    config = json.loads(client.last(topic))
    assert json.loads(client.last("homeassistant/text/epd29_porch/value_city/config"))
    jinja2 = pytest.importorskip("jinja2", reason="python3-jinja2 is not installed")
    wait_for(lambda: (client.status("porch") or {}).get("refreshes") == 1, what="the layout")
    client.publish(config["command_topic"], "23.5")
    wait_for(lambda: client.status("porch")["refreshes"] == 2, what="the redraw")
    template = jinja2.Environment().from_string(config["value_template"])
    wait_for(lambda: template.render(value_json=client.status("porch")) == "23.5",
             what="the entity's state")
    # The layout gone, its entities go too.
    client.publish("epd/porch/layout", "", retain=True)
    wait_for(lambda: not client.last(topic), what="the entity to go")


@pytest.mark.parametrize("document,path", [
    ({"elements": [{"type": "picture", "file": "/etc/passwd", "box": [0, 0, 10, 10]}]},
     "$.elements[0].file"),
    ({"elements": [{"type": "hologram"}]}, "$.elements[0].type"),
    ({"elements": [{"type": "line"}] * 100000}, "$.elements"),
    ({"elements": [], "values": {"a": json.loads("[" * 40 + "]" * 40)}}, "$"),
])
def test_a_broken_layout_from_the_network_shows_nothing(broker, signs, client_for, document,
                                                        path):
    client, sign = sign_with_broker(broker, signs, client_for, "lobby", ["--max-payload", "4000000"])
    client.publish("epd/lobby/layout", json.dumps(LAYOUT))
    wait_for(lambda: (client.status("lobby") or {}).get("refreshes") == 1, what="the good layout")
    client.publish("epd/lobby/layout", json.dumps(document))
    wait_for(lambda: client.status("lobby")["problem"], what="the refusal")
    assert client.status("lobby")["error"]["reason"].startswith("layout: " + path)
    assert client.status("lobby")["refreshes"] == 1
    client.publish("epd/lobby/set/temperature", "12")
    wait_for(lambda: client.status("lobby")["refreshes"] == 2, what="the good layout, redrawn")


def test_a_time_element_redraws_when_its_text_changes(broker, signs, client_for):
    client, sign = sign_with_broker(broker, signs, client_for, "clock")
    layout = {"font": "DejaVu Sans",
              "elements": [{"type": "time", "format": "%H:%M:%S", "x": 8, "y": 8, "size": 30}]}
    client.publish("epd/clock/layout", json.dumps(layout))
    wait_for(lambda: (client.status("clock") or {}).get("refreshes", 0) >= 3, what="three seconds")
    assert client.status("clock")["refresh"] == "partial"
    assert "the time" in client.status("clock")["source"]
    # Put aside by a text, it stops.
    client.publish("epd/clock/text", "Closed")
    wait_for(lambda: client.status("clock")["source"] == "epd/clock/text", what="the text")
    shown = client.status("clock")["refreshes"]
    time.sleep(2.5)
    assert client.status("clock")["refreshes"] == shown
