"""Home Assistant's MQTT discovery, against a real Mosquitto: the configurations arrive and
validate against the documented schema, their templates give the sign's state, each command has
its effect on the virtual panel's frames, and the configurations go again when asked."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import homeassistant_schema  # noqa: E402
from conftest import free_port, pixels, wait_for  # noqa: E402

jinja2 = pytest.importorskip("jinja2", reason="python3-jinja2 is not installed")
TEMPLATES = jinja2.Environment()


def render(template, **variables):
    return TEMPLATES.from_string(template).render(**variables).strip()


def configurations(client, prefix="homeassistant"):
    found = {}
    for topic, payload in client.under(prefix + "/").items():
        if topic.endswith("/config"):
            found[topic] = json.loads(payload)
    return found


def started(broker, signs, client_for, name, args=()):
    client = client_for(broker.port, ["homeassistant/#", f"epd/{name}/#"])
    sign = signs(name, ["--broker", f"mqtt://127.0.0.1:{broker.port}", "--homeassistant",
                        *args])
    wait_for(lambda: client.last(f"epd/{name}/availability") == b"online" or
             sign.process.poll() is not None, what="the sign")
    assert sign.process.poll() is None, sign.text()
    wait_for(lambda: len(configurations(client)) >= 9, what="the configurations")
    return client, sign


def entity(found, platform, object_suffix):
    for topic, config in found.items():
        if topic.split("/")[1] == platform and topic.split("/")[3] == object_suffix:
            return config
    raise AssertionError(f"no {platform} {object_suffix} among {sorted(found)}")


def test_every_configuration_validates_and_names_one_device(broker, signs, client_for):
    client, sign = started(broker, signs, client_for, "hall", ["--http", str(free_port())])
    found = configurations(client)
    faults = []
    for topic, config in found.items():
        platform = topic.split("/")[1]
        faults += [f"{topic}: {f}" for f in homeassistant_schema.check(platform, config)]
    assert faults == []
    ids = [c["unique_id"] for c in found.values()]
    assert len(ids) == len(set(ids))
    devices = {json.dumps(c["device"], sort_keys=True) for c in found.values()}
    assert len(devices) == 1
    device = next(iter(found.values()))["device"]
    assert device["name"] == "hall" and device["identifiers"] == ["epd29_hall"]
    assert {c["availability_topic"] for c in found.values()} == {"epd/hall/availability"}
    names = sorted(c["name"] for c in found.values())
    assert names == sorted(["Message", "Clear", "Dither", "Refresh", "Panel", "Last update",
                            "Partial refreshes in a row", "Refreshes", "Problem"])
    assert entity(found, "text", "message")["max"] == 255


def test_templates_give_the_state_and_commands_reach_the_panel(broker, signs, client_for,
                                                              tmp_path):
    client, sign = started(broker, signs, client_for, "desk")
    found = configurations(client)

    def state(platform, suffix):
        config = entity(found, platform, suffix)
        return render(config["value_template"], value_json=client.status("desk"))

    def command(platform, suffix, value):
        config = entity(found, platform, suffix)
        payload = value
        if "command_template" in config:
            payload = render(config["command_template"], value=value)
        elif platform == "button":
            payload = config.get("payload_press", "PRESS")
        client.publish(config["command_topic"], payload)

    def refreshes():
        return client.status("desk")["refreshes"]

    assert state("binary_sensor", "problem") == "OFF"
    assert state("sensor", "updated") == "None"
    before = refreshes()
    command("text", "message", "Hello")
    wait_for(lambda: refreshes() == before + 1, what="the text to be shown")
    # The refresh count and the time of the update may reach the client in different status
    # messages, so wait for both rather than read the first that shows the count.
    wait_for(lambda: state("sensor", "refreshes") == str(before + 1), what="the refresh count")
    wait_for(lambda: state("sensor", "updated").endswith("Z"), what="the time of the update")
    shown = sign.frame_files()[-1]
    wait_for(lambda: client.last("epd/desk/frame"), what="the frame")
    wait_for(lambda: pixels(client.last("epd/desk/frame")) == pixels(shown.read_bytes()),
             what="the frame topic to hold the panel's last frame")

    command("select", "dither", "threshold")
    wait_for(lambda: state("select", "dither") == "threshold", what="the dither to change")
    # The dither chosen in Home Assistant is the one the next picture gets.
    from PIL import Image
    ramp = tmp_path / "ramp.png"
    Image.linear_gradient("L").resize((296, 128)).save(ramp)
    expected = tmp_path / "expected.png"
    subprocess.run([os.environ["EPD29_EPD_TOOL"], "render", str(ramp), "--dither", "threshold",
                    "-o", str(expected)], check=True, timeout=30)
    client.publish("epd/desk/image", ramp.read_bytes())
    wait_for(lambda: refreshes() == before + 1 + 1, what="the picture")
    wait_for(lambda: pixels(client.last("epd/desk/frame")) == pixels(expected.read_bytes()),
             what="the picture dithered as chosen")
    before += 1
    command("select", "refresh", "full")
    wait_for(lambda: state("select", "refresh") == "full", what="the refresh to change")
    command("text", "message", "Again")
    wait_for(lambda: refreshes() == before + 2, what="the second text")
    assert client.status("desk")["refresh"] == "full"

    command("button", "clear", None)
    wait_for(lambda: refreshes() == before + 3, what="the clear")
    last = pixels(sign.frame_files()[-1].read_bytes())
    assert all(all(row) for row in last)
    wait_for(lambda: pixels(client.last("epd/desk/frame")) == last, what="the white frame")

    client.publish("epd/desk/options", '{"dither": "no such"}')
    wait_for(lambda: state("binary_sensor", "problem") == "ON", what="the problem to show")
    config = entity(found, "binary_sensor", "problem")
    attributes = json.loads(render(config["json_attributes_template"],
                                   value_json=client.status("desk")))
    assert "dither" in attributes["reason"]
    command("text", "message", "Fine")
    wait_for(lambda: state("binary_sensor", "problem") == "OFF", what="the problem to go")


def test_configurations_come_again_when_home_assistant_starts(broker, signs, client_for):
    client, sign = started(broker, signs, client_for, "door")
    topic = next(iter(configurations(client)))
    count = client.count(topic)
    client.publish("homeassistant/status", "online")
    wait_for(lambda: client.count(topic) > count, what="the configurations again")


@pytest.mark.parametrize("how", ["restart without", "remove"])
def test_configurations_are_removed(broker, signs, client_for, tmp_path, how):
    client, sign = started(broker, signs, client_for, "porch")
    assert sign.stop() == 0
    if how == "remove":
        remover = signs("porch", ["--broker", f"mqtt://127.0.0.1:{broker.port}",
                                  "--homeassistant-remove"], folder=tmp_path / "remover")
        assert remover.process.wait(15) == 0, remover.text()
    else:
        again = signs("porch", ["--broker", f"mqtt://127.0.0.1:{broker.port}"],
                      folder=tmp_path / "again")
        wait_for(lambda: client.last("epd/porch/availability") == b"online", what="the sign")
    # A new subscriber sees what the broker still keeps.
    fresh = client_for(broker.port, ["homeassistant/#"])
    time.sleep(0.5)
    wait_for(lambda: configurations(fresh) == {}, what="the configurations to go")
