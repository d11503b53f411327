"""epd29.render and Canvas.from_image: the same pixels as `epd render`, and bad pictures."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import epd29
from conftest import SOURCE_DIR

if not hasattr(epd29, "render"):
    pytest.skip("this build has no picture pipeline", allow_module_level=True)
Image = pytest.importorskip("PIL.Image")


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    """A small colour picture with gradients, hard edges and a half-transparent corner."""
    width, height = 173, 91
    image = Image.new("RGBA", (width, height))
    image.putdata([((x * 255) // width, (y * 255) // height, ((x ^ y) * 7) % 256,
                    128 if x < 30 and y < 20 else 255)
                   for y in range(height) for x in range(width)])
    path = tmp_path_factory.mktemp("picture") / "picture.png"
    image.save(path)
    return path


def epd_render(path, args, out):
    tool = os.environ.get("EPD29_EPD_TOOL")
    if not tool:
        pytest.skip("EPD29_EPD_TOOL (the epd tool) is not set; run through ctest")
    run = subprocess.run([tool, "render", str(path), "-o", str(out)] + args,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return Image.open(out).convert("1")


OPTIONS = [
    # (epd render arguments, the same as keyword arguments)
    ([], {}),
    (["--dither", "atkinson", "--fit", "cover"], dict(dither="atkinson", fit="cover")),
    (["--dither", "ordered", "--rotate", "90"], dict(dither="ordered", rotate=90)),
    (["--dither", "threshold", "--threshold", "90", "--invert"],
     dict(dither="threshold", threshold=90, invert=True)),
    (["--portrait", "--fit", "stretch", "--rotate", "270"],
     dict(portrait=True, fit="stretch", rotate=270)),
    (["--fit", "cover", "--gravity", "north", "--scale", "sharp", "--dither", "refined"],
     dict(fit="cover", gravity="north", scale="sharp", dither="refined")),
    (["--auto-levels", "--brightness", "-10", "--contrast", "20", "--gamma", "1.4", "--sharpen", "1.5"],
     dict(auto_levels=True, brightness=-10, contrast=20, gamma=1.4, sharpen=1.5)),
]


@pytest.mark.parametrize("args,options", OPTIONS, ids=[" ".join(a) or "defaults" for a, _ in OPTIONS])
def test_python_gives_the_pixels_of_epd_render(picture, tmp_path, args, options):
    expected = epd_render(picture, args, tmp_path / "out.png").tobytes()
    pil = Image.open(picture)
    from_file = epd29.render(picture, **options)
    from_bytes = epd29.render(picture.read_bytes(), **options)
    from_pil = epd29.Canvas.from_image(pil, **options)
    canvases = {"render(path)": from_file, "render(bytes)": from_bytes,
                "from_image(PIL)": from_pil}
    try:
        import numpy
        canvases["from_image(numpy)"] = epd29.Canvas.from_image(numpy.asarray(pil), **options)
    except ImportError:  # the rest still counts
        pass
    portrait = options.get("portrait", False)
    for name, canvas in canvases.items():
        assert (canvas.width, canvas.height) == ((128, 296) if portrait else (296, 128)), name
        assert canvas.to_image().tobytes() == expected, name


def test_show_takes_a_picture(vpanel, picture):
    pil = Image.open(picture)
    with epd29.Panel() as panel:
        panel.show(pil)
    (shown,) = vpanel.frames()
    canvas = epd29.Canvas.from_image(pil)
    data = bytes(canvas)
    assert shown[2] == b"".join(data[(295 - r) * 16:(296 - r) * 16] for r in range(296))


def test_numpy_greys_and_bools():
    np = pytest.importorskip("numpy")
    white = epd29.Canvas.from_image(np.full((10, 10), 255, np.uint8))
    assert bytes(white) == b"\xff" * 4736
    black = epd29.Canvas.from_image(np.zeros((128, 296), bool))
    assert bytes(black) == b"\0" * 4736
    one_channel = epd29.Canvas.from_image(np.zeros((128, 296, 1), np.uint8))
    assert bytes(one_channel) == bytes(black)


def bad_cases():
    cases = [
        (lambda: epd29.render("/nonexistent/picture.png"), OSError,
         "/nonexistent/picture.png: "),
        (lambda: epd29.render(b"not a picture"), ValueError, "not a PNG, JPEG, BMP, GIF, PNM, WebP, HEIF, AVIF, TIFF or SVG"),
        (lambda: epd29.render(5), TypeError, "a picture must be a PIL image or a numpy array"),
        (lambda: epd29.render(b"", fit="fill"), ValueError,
         'fit must be "contain", "cover" or "stretch", got "fill"'),
        (lambda: epd29.render(b"", dither="floyd"), ValueError, 'dither must be "auto", "refined", "fs", "atkinson"'),
        (lambda: epd29.render(b"", threshold=256), ValueError, "threshold must be 0 to 255, got 256"),
        (lambda: epd29.render(b"", rotate=45), ValueError, "rotate must be 0, 90, 180 or 270"),
        (lambda: epd29.Canvas.from_image(Image.new("I;16", (4, 4))), ValueError,
         "give render() the file"),
    ]
    cases += [
        (lambda: epd29.Canvas.from_image(Lying(tobytes=b"\0" * 15)), ValueError,
         "a picture's tobytes() gave 15 bytes, but 4 x 4 pixels of mode L are 16"),
        (lambda: epd29.Canvas.from_image(Lying(mode="RGB", tobytes=b"\0" * 16)), ValueError,
         "a picture's tobytes() gave 16 bytes, but 4 x 4 pixels of mode RGB are 48"),
        (lambda: epd29.Canvas.from_image(Lying(tobytes="\0" * 16)), TypeError,
         "a picture's tobytes() must return bytes, got str"),
        (lambda: epd29.Canvas.from_image(Lying(tobytes=None)), TypeError,
         "a picture's tobytes() must return bytes, got NoneType"),
        (lambda: epd29.Canvas.from_image(Lying(mode=1)), TypeError, "a picture's mode must be a str, got 1"),
        (lambda: epd29.Canvas.from_image(Lying(size=(4,))), TypeError,
         "a picture's size must be (width, height), got (4,)"),
        (lambda: epd29.Canvas.from_image(Lying(size=(4, "4"))), TypeError,
         "the picture's height must be an int, got '4'"),
        (lambda: epd29.Canvas.from_image(Lying(size=(2**40, 1))), ValueError,
         "the picture's width must be 0 to 2147483647, got 1099511627776"),
        (lambda: epd29.Canvas.from_image(Lying(size=(-1, 4))), ValueError,
         "the picture's width must be 0 to 2147483647, got -1"),
    ]
    try:
        import numpy as np
        cases += [
            # A broadcast array: a shape this large costs no memory.
            (lambda: epd29.Canvas.from_image(np.broadcast_to(np.uint8(0), (2**31 + 1, 3))), ValueError,
             "the picture's height must be 0 to 2147483647, got 2147483649"),
            (lambda: epd29.Canvas.from_image(np.broadcast_to(np.uint8(0), (3, 2**33, 1))), ValueError,
             "the picture's width must be 0 to 2147483647, got 8589934592"),
            (lambda: epd29.Canvas.from_image(np.zeros((4, 4), np.float32)), ValueError,
             "dtype uint8"),
            (lambda: epd29.Canvas.from_image(np.zeros((4, 4, 5), np.uint8)), ValueError,
             "1 to 4 channels"),
            (lambda: epd29.Canvas.from_image(np.zeros((0, 4), np.uint8)), ValueError,
             "the picture is empty"),
        ]
    except ImportError:
        pass
    return cases


class Lying:
    """What looks like a PIL image but need not hold what it says."""

    def __init__(self, mode="L", size=(4, 4), tobytes=b"\0" * 16):
        self.mode, self.size, self._bytes = mode, size, tobytes

    def tobytes(self):
        return self._bytes


def test_a_picture_like_object_that_tells_the_truth_is_shown():
    canvas = epd29.Canvas.from_image(Lying(tobytes=b"\0" * 16))
    assert bytes(canvas) != bytes(epd29.Canvas.from_image(Lying(tobytes=b"\xff" * 16)))


def test_a_path_with_a_nul_is_refused_as_open_refuses_it(tmp_path):
    (tmp_path / "a.pgm").write_bytes(b"P5\n1 1\n255\n\0")
    epd29.render(str(tmp_path / "a.pgm"))
    for path in (str(tmp_path / "a.pgm") + "\0.png", os.fsencode(tmp_path / "a.pgm") + b"\0.png"):
        with pytest.raises(ValueError, match="embedded null byte"):
            epd29.render(Path(path) if isinstance(path, str) else PathLike(path))
    with pytest.raises(ValueError, match="embedded null byte"):
        open(str(tmp_path / "a.pgm") + "\0.png", "rb")


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_a_name_is_shown_with_its_control_characters_escaped(tmp_path):
    with pytest.raises(OSError) as error:
        epd29.render(str(tmp_path / "no\nsuch\x1b[2J.png"))
    assert str(error.value) == str(tmp_path) + "/no\\nsuch\\x1B[2J.png: No such file or directory"
    # A name the file system holds as bytes that are no UTF-8 is read, and shown escaped.
    name = os.fsencode(tmp_path) + b"/caf\xe9.pgm"
    with open(name, "wb") as f:
        f.write(b"P5\n1 1\n255\n")
    with pytest.raises(ValueError) as error:
        epd29.render(PathLike(name))
    assert str(error.value).startswith(str(tmp_path) + "/caf\\xE9.pgm: truncated or damaged PNM"), error.value


@pytest.mark.parametrize("call,error,message", bad_cases(), ids=[m for _, _, m in bad_cases()])
def test_bad_pictures_raise_with_a_clear_message(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_photo_example_shows_its_updates_as_partial_refreshes(picture, tmp_path):
    if epd29.PANEL != "virtual":
        pytest.skip("needs the virtual panel")
    env = dict(os.environ, EPD_SIM_TIME="fast", EPD_SIM_OUT=str(tmp_path))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "examples/python/photo.py"),
                          str(picture), "--steps", "2", "--interval", "0"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.glob("0?-*[a-z].png")) == [
        "01-full.png", "02-partial.png", "03-partial.png"]
    assert run.stderr.strip().endswith("no protocol violations")


def test_a_one_bit_image_of_the_panels_size_goes_onto_the_canvas_as_it_is():
    for size, portrait in (((296, 128), False), ((128, 296), True)):
        image = Image.new("1", size, 1)
        image.putdata([(x * 7 + y * 3) % 5 != 0 for y in range(size[1]) for x in range(size[0])])
        assert epd29.Canvas.from_image(image, portrait=portrait).to_image().tobytes() == image.tobytes()
        inverted = epd29.Canvas.from_image(image, portrait=portrait, invert=True).to_image()
        assert inverted.tobytes() == bytes(~b & 0xFF for b in image.tobytes())
        # Of another size it goes through the pipeline and is fitted.
        small = image.resize((size[0] // 2, size[1] // 2))
        assert epd29.Canvas.from_image(small, portrait=portrait).width == size[0]


@pytest.mark.parametrize("keywords,error,message", [
    (dict(scale="big"), ValueError, "scale must be auto, smooth or sharp, got 'big'"),
    (dict(gravity=3), TypeError, "gravity must be a str"),
    (dict(gamma=0), ValueError, "gamma must be a number from 0.1 to 10, got 0"),
    (dict(brightness=1.5), TypeError, "brightness must be an int"),
    (dict(auto_levels=1), TypeError, "auto_levels must be True or False"),
    (dict(colour="red"), TypeError, "unexpected keyword argument 'colour'"),
])
def test_bad_picture_keywords_say_what_they_take(keywords, error, message):
    with pytest.raises(error, match=re.escape(message)):
        epd29.render(Image.new("L", (4, 4)), **keywords)
