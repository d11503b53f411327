"""The sign's state file in a folder it cannot write (a read-only state directory): what it shows
must never leave the old state behind as if it were still on the panel, or the next update,
its own after a restart or another program's, would make a partial refresh from a picture the
panel no longer shows."""

import os
import pwd
import subprocess

import pytest

from conftest import free_port, program, wait_for


def picture(path, shade):
    from PIL import Image
    Image.new("L", (296, 128), shade).save(path)
    return path


@pytest.fixture
def shared_folder():
    """A folder another user can reach (pytest's own are its user's alone)."""
    import shutil
    import tempfile
    from pathlib import Path
    folder = Path(tempfile.mkdtemp(prefix="epd-state-test-"))
    os.chmod(folder, 0o755)
    yield folder
    for root, dirs, _ in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(folder)


def test_a_read_only_state_folder_never_leaves_a_stale_state(shared_folder):
    tmp_path = shared_folder
    tool = program("EPD29_EPD_TOOL")
    folder = tmp_path / "state"
    folder.mkdir()
    state = folder / "panel.state"
    env = dict(os.environ, EPD_SIM_OUT=str(tmp_path / "tool-frames"), EPD_SIM_TIME="fast")
    subprocess.run([tool, "show", str(picture(tmp_path / "a.png", 0)), "--state", str(state)],
                   check=True, env=env, timeout=30)
    # The folder read-only for the sign, the state file itself writable: a lock cannot be
    # made there, nor the file replaced.
    os.chmod(state, 0o666)
    os.chmod(folder, 0o555)
    user = None
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("running as root, and there is no user nobody to run the sign as")
    port = free_port()
    frames = tmp_path / "sign"
    frames.mkdir(mode=0o777)
    os.chmod(frames, 0o777)
    environment = dict(os.environ, EPD_SIM_OUT=str(frames / "frames"), EPD_SIM_TIME="fast")

    def as_user():
        if user:
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

    log = open(tmp_path / "serve.log", "w")
    sign = subprocess.Popen([tool, "serve", "--name", "attic", "--http", str(port),
                             "--state", str(state)], stdout=log, stderr=subprocess.STDOUT,
                            env=environment, preexec_fn=as_user)
    try:
        import urllib.request
        wait_for(lambda: "HTTP on" in (tmp_path / "serve.log").read_text(), what="the sign")
        body = picture(tmp_path / "b.png", 255).read_bytes()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/image", data=body,
                                         method="POST")
        with urllib.request.urlopen(request, timeout=40) as response:
            assert response.status == 202
        import json
        wait_for(lambda: json.loads(urllib.request.urlopen(
            f"http://127.0.0.1:{port}/status", timeout=5).read())["refreshes"] == 1,
            what="the picture")
    finally:
        sign.terminate()
        sign.wait(10)
        log.close()
    os.chmod(folder, 0o755)
    # The next update by another program reads the state: it must not take the old picture
    # as shown (a partial refresh from it), but refresh in full.
    done = subprocess.run([tool, "show", str(picture(tmp_path / "c.png", 128)), "--state",
                           str(state)], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    shown = sorted(p.name for p in (tmp_path / "tool-frames").glob("[0-9]*.png")
                   if "-x" not in p.name)
    assert shown[-1].endswith("-full.png"), (shown, done.stderr,
                                             (tmp_path / "serve.log").read_text())
