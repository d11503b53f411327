"""What the sign's Home Assistant and web page tests share: a Mosquitto broker of their own on
127.0.0.1 and a free port, `epd serve` on the virtual panel, and an MQTT client that keeps the
last message of every topic. Programs come from the environment (EPD29_EPD_TOOL,
EPD_MOSQUITTO); a test whose program or module is missing skips and says which."""

import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(ready, seconds=10.0, what="the condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = ready()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def program(variable):
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a program here")
    return path


def is_what_it_says(path, ask, says, what):
    """Skips, saying why, unless the program at `path` names itself as `what` (its answer to
    `ask` holds `says`): a program of the same name may be something else."""
    try:
        answer = subprocess.run([path, ask], capture_output=True, text=True, timeout=20)
        words = answer.stdout + answer.stderr
    except (OSError, subprocess.TimeoutExpired):
        words = ""
    if says not in words:
        first = words.strip().splitlines()[0][:120] if words.strip() else "nothing"
        pytest.skip(f"{path} is not {what} (it says: {first!r})")
    return path


class Broker:
    def __init__(self, folder):
        self.port = free_port()
        conf = folder / "mosquitto.conf"
        conf.write_text("persistence false\n"
                        f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.log = open(folder / "mosquitto.log", "w")
        broker = is_what_it_says(program("EPD_MOSQUITTO"), "-h", "mosquitto version",
                                 "the Mosquitto broker")
        self.process = subprocess.Popen([broker, "-c", str(conf)],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._open, what="the broker")

    def _open(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Client:
    """Keeps the last message (payload, retained) of every topic it sees, and a count."""

    def __init__(self, port, patterns):
        mqtt = pytest.importorskip("paho.mqtt.client", reason="python3-paho-mqtt is not installed")
        self.messages = {}
        self.counts = {}
        self.lock = threading.Lock()
        self.client = mqtt.Client()
        self.patterns = patterns
        self.client.on_connect = lambda c, u, f, rc: [c.subscribe(p, 1) for p in patterns]
        self.client.on_message = self._take
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def _take(self, client, userdata, message):
        with self.lock:
            self.messages[message.topic] = message.payload
            self.counts[message.topic] = self.counts.get(message.topic, 0) + 1

    def last(self, topic):
        with self.lock:
            return self.messages.get(topic)

    def count(self, topic):
        with self.lock:
            return self.counts.get(topic, 0)

    def under(self, stem):
        with self.lock:
            return {t: p for t, p in self.messages.items() if t.startswith(stem) and p}

    def status(self, name):
        payload = self.last(f"epd/{name}/status")
        return json.loads(payload) if payload else None

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Sign:
    def __init__(self, folder, name, args, env=None):
        self.folder = folder
        self.name = name
        self.frames = folder / "frames"
        self.frames.mkdir(parents=True, exist_ok=True)
        environment = dict(os.environ, EPD_SIM_OUT=str(self.frames), EPD_SIM_TIME="fast",
                           EPD_SIM_SCALE="1", **(env or {}))
        self.log_path = folder / "serve.log"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [program("EPD29_EPD_TOOL"), "serve", "--name", name,
             "--state", str(folder / "panel.state")] + args,
            stdout=self.log, stderr=subprocess.STDOUT, env=environment)

    def frame_files(self):
        return sorted(p for p in self.frames.glob("[0-9]*.png") if not p.name.endswith("-x4.png"))

    def text(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    yield b
    b.stop()


@pytest.fixture
def signs(tmp_path):
    started = []

    def start(name, args, env=None, folder=None):
        sign = Sign(folder or (tmp_path / name), name, args, env)
        started.append(sign)
        return sign

    yield start
    for sign in started:
        sign.stop()


@pytest.fixture
def client_for():
    made = []

    def make(port, patterns):
        c = Client(port, patterns)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def pixels(png):
    """A PNG's pixels as rows of 0 (black) and 1 (white), upright as the panel is seen; None
    for a frame not yet received (the frame topic may come after the status that announces
    it), so that a wait for a frame goes on waiting."""
    if png is None:
        return None
    Image = pytest.importorskip("PIL.Image", reason="python3-pil is not installed")
    import io
    image = Image.open(io.BytesIO(png) if isinstance(png, bytes) else png).convert("L")
    width, height = image.size
    data = image.tobytes()
    return [tuple(1 if data[y * width + x] >= 128 else 0 for x in range(width))
            for y in range(height)]
