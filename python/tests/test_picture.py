"""epd29.render and Canvas.from_image: the same pixels as `epd render`, and bad pictures."""
import os
import re
import subprocess
import sys
import threading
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
    # What a picture's own attributes raise reaches the caller as it was raised.
    for call in (epd29.render, epd29.Canvas.from_image, lambda image: epd29.Canvas().paste(image),
                 lambda image: epd29.Canvas().paste(image, dither="fs")):
        for attribute in ("mode", "size", "tobytes"):
            cases.append((lambda call=call, attribute=attribute: call(Raising(attribute)),
                          CameraGone, f"the camera went away (reading {attribute})"))
    try:
        import numpy as np
        if np.dtype(np.intp).itemsize == 8:
            # A broadcast array: a shape this large costs no memory. (Where numpy's sizes are
            # 32 bits, as on armhf, it makes no such array; Lying above reaches the bound.)
            cases += [
                (lambda: epd29.Canvas.from_image(np.broadcast_to(np.uint8(0), (2**31 + 1, 3))),
                 ValueError, "the picture's height must be 0 to 2147483647, got 2147483649"),
                (lambda: epd29.Canvas.from_image(np.broadcast_to(np.uint8(0), (3, 2**33, 1))),
                 ValueError, "the picture's width must be 0 to 2147483647, got 8589934592"),
            ]
        cases += [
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


class CameraGone(Exception):
    pass


class Raising(Lying):
    """A picture-like object one of whose attributes fails when it is read."""

    def __init__(self, attribute):
        super().__init__()
        self._raises = attribute

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "_raises"):
            raise CameraGone(f"the camera went away (reading {name})")
        return object.__getattribute__(self, name)

    def convert(self, mode):
        return self


class Converting(Lying):
    """A picture-like object that paste takes as a PIL image (it converts)."""

    def convert(self, mode):
        return self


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



# Canvas.paste with picture options: render()'s pipeline into a box of the canvas.

def black(width=296, height=128):
    """A canvas all black, on which every pixel paste leaves alone shows."""
    return epd29.Canvas(width, height, color=epd29.COLOR_BLACK)


def by_hand(canvas, reference, x, y):
    """The reference's pixels (a canvas, or a PIL image of black and white) put at (x, y) by
    the plain paste, which puts them exactly and clips them at the edges."""
    canvas.paste(reference.to_image() if isinstance(reference, epd29.Canvas) else reference, x, y)
    return bytes(canvas)


def paste_sources(picture):
    """The picture in each form paste takes, with what renders it onto the panel's view: a
    PIL image and an array (opaque, so that all of the box is pasted) as from_image takes
    them, a path and bytes as render() does."""
    rgb = Image.open(picture).convert("RGB")
    sources = [("PIL", rgb, lambda **o: epd29.Canvas.from_image(rgb, **o)),
               ("path", picture, lambda **o: epd29.render(picture, **o)),
               ("bytes", picture.read_bytes(), lambda **o: epd29.render(picture, **o))]
    try:
        import numpy
        array = numpy.asarray(rgb)
        sources.append(("numpy", array, lambda **o: epd29.Canvas.from_image(array, **o)))
    except ImportError:  # the rest still counts
        pass
    return sources


PASTE_OPTIONS = [
    # (paste's picture options, render()'s that give the same pixels)
    (dict(dither="auto"), dict()),
    (dict(dither="atkinson", fit="cover"), dict(dither="atkinson", fit="cover")),
    (dict(dither="ordered", rotate=90), dict(dither="ordered", rotate=90)),
    (dict(threshold=90, invert=True), dict(dither="threshold", threshold=90, invert=True)),
    (dict(fit="stretch", rotate=270, scale="sharp"), dict(fit="stretch", rotate=270, scale="sharp")),
    (dict(fit="cover", gravity="north", dither="refined"),
     dict(fit="cover", gravity="north", dither="refined")),
    (dict(auto_levels=True, brightness=-10, contrast=20, gamma=1.4, sharpen=1.5),
     dict(auto_levels=True, brightness=-10, contrast=20, gamma=1.4, sharpen=1.5)),
]


@pytest.mark.parametrize("options,same", PASTE_OPTIONS, ids=[str(o) for o, _ in PASTE_OPTIONS])
def test_paste_with_options_gives_the_pixels_of_render_in_its_box(picture, options, same):
    # Boxes of the panel's two shapes, whose render() is known, on a canvas larger than both:
    # the box is the view, whatever the canvas.
    for (width, height), portrait, (x, y) in (((296, 128), False, (37, 21)),
                                              ((128, 296), True, (5, 3))):
        for name, source, reference in paste_sources(picture):
            expected = by_hand(black(400, 320), reference(portrait=portrait, **same), x, y)
            canvas = black(400, 320)
            canvas.paste(source, x, y, width=width, height=height, **options)
            assert bytes(canvas) == expected, (name, width, height)


@pytest.mark.parametrize("x,y", [(-50, -20), (200, 60), (-296, 0), (296, 0), (0, 128), (-4096, 4096)])
def test_paste_with_options_clips_at_the_canvas_edges(picture, x, y):
    for name, source, reference in paste_sources(picture):
        canvas = black()
        canvas.paste(source, x, y, width=296, height=128, dither="ordered")
        assert bytes(canvas) == by_hand(black(), reference(dither="ordered"), x, y), name


def qr_like(modules=7, module=3):
    """A QR-code-like pattern of black and white modules, `module` pixels each, in mode L."""
    side = modules * module
    image = Image.new("L", (side, side), 255)
    image.putdata([0 if ((x // module) * 5 + (y // module) * 3) % 7 < 3 else 255
                   for y in range(side) for x in range(side)])
    return image


def test_paste_boxes_by_default_and_from_one_side(tmp_path):
    qr = qr_like()
    # At its own size, a drawn picture comes out as it is: two-level, no dither pattern.
    canvas = black()
    canvas.paste(qr, 10, 20, dither="auto")
    assert bytes(canvas) == by_hand(black(), qr, 10, 20)
    # Enlarged by a whole factor, each module lands as a block of whole pixels; one side
    # given, the other follows the aspect.
    for box in (dict(width=63, height=63), dict(width=63), dict(height=63)):
        canvas = black()
        canvas.paste(qr, 100, 5, **box)
        assert bytes(canvas) == by_hand(black(), qr.resize((63, 63), Image.NEAREST), 100, 5), box
    # Larger than what is left of the canvas, it is shrunk to the right and bottom edges, its
    # aspect kept: a 600 x 300 white picture from (100, 0) fills 196 x 98.
    canvas = black()
    canvas.paste(Image.new("L", (600, 300), 255), 100, 0, dither="threshold")
    assert canvas.to_image().getbbox() == (100, 0, 296, 98)  # of the white pixels
    # A file without options goes through the pipeline at its own size.
    picture = tmp_path / "qr.png"
    qr.save(picture)
    canvas = black()
    canvas.paste(picture, 10, 20)
    assert bytes(canvas) == by_hand(black(), qr, 10, 20)


def test_paste_with_options_leaves_transparent_pixels_as_they_are():
    # White where opaque, black under the transparent half: only the opaque half may show.
    image = Image.new("RGBA", (20, 10), (0, 0, 0, 0))
    image.paste((255, 255, 255, 255), (0, 0, 10, 10))
    sources = [image, image.convert("LA"), image.convert("PA")]
    try:
        import numpy
        sources.append(numpy.asarray(image))
    except ImportError:
        pass
    for source in sources:
        canvas = black()
        # Enlarged twice into a box twice as tall again: the margins above and below the
        # picture are no part of it either.
        canvas.paste(source, 10, 10, width=40, height=40, dither="threshold")
        assert canvas.to_image().getbbox() == (10, 20, 30, 40), getattr(source, "mode", "numpy")
    # The same picture made opaque has white margins, as render() gives them.
    canvas = black()
    canvas.paste(image.convert("RGB"), 10, 10, width=40, height=40, dither="threshold")
    white = canvas.to_image().crop((10, 10, 50, 50))
    assert white.getbbox() == (0, 0, 40, 40) and white.crop((20, 10, 40, 30)).getbbox() is None


def test_paste_without_options_is_the_plain_threshold_as_before():
    ImageDraw = pytest.importorskip("PIL.ImageDraw")
    # What ImageDraw draws on a mode '1' image pastes exactly, however fine.
    drawing = Image.new("1", (41, 23), 1)
    draw = ImageDraw.Draw(drawing)
    draw.line((0, 0, 40, 22), fill=0)
    draw.point([(x, (x * 7) % 23) for x in range(41)], fill=0)
    canvas = black()
    canvas.paste(drawing, 3, 4)
    assert canvas.to_image().crop((3, 4, 44, 27)).tobytes() == drawing.tobytes()
    # A grey level at least the threshold is white, with no dither and nothing resampled.
    ramp = Image.new("L", (256, 1))
    ramp.putdata(range(256))
    for threshold, positional in ((128, False), (1, False), (200, True), (255, False)):
        canvas = epd29.Canvas(256, 1)
        if positional:
            canvas.paste(ramp, 0, 0, threshold)
        else:
            canvas.paste(ramp, threshold=threshold)
        row = canvas.to_image().convert("L").tobytes()
        assert row == bytes(255 if level >= threshold else 0 for level in range(256)), threshold


def bad_paste_cases():
    image = Image.new("L", (4, 4))
    cases = [
        (image, dict(threshold=100, dither="fs"), ValueError,
         'threshold is for dither="threshold", not dither="fs": give one or the other'),
        (image, dict(threshold=0, dither="threshold"), ValueError, "threshold must be 1 to 255, got 0"),
        (image, dict(threshold=100.0, width=4), TypeError, "threshold must be an int, got 100.0"),
        (image, dict(portrait=True), TypeError, "paste takes no portrait"),
        (image, dict(colour="red"), TypeError, "unexpected keyword argument 'colour'"),
        (image, dict(width=0), ValueError, "width must be 1 to 4096, got 0"),
        (image, dict(height=5000), ValueError, "height must be 1 to 4096, got 5000"),
        (image, dict(height="9"), TypeError, "height must be an int, got '9'"),
        (image, dict(x=5000, dither="fs"), ValueError, "x must be -4096 to 4096, got 5000"),
        (image, dict(fit="fill"), ValueError, 'fit must be "contain", "cover" or "stretch", got "fill"'),
        (image, dict(dither=3), TypeError, "dither must be a str, got 3"),
        (image, dict(rotate=45), ValueError, "rotate must be 0, 90, 180 or 270, got 45"),
        (image, dict(invert=1), TypeError, "invert must be True or False"),
        (image, dict(gamma=0), ValueError, "gamma must be a number from 0.1 to 10, got 0"),
        (5, dict(dither="fs"), TypeError,
         "paste takes a PIL image, a numpy array, a picture file's path or its bytes, not int"),
        ("/nonexistent/picture.png", dict(), OSError, "/nonexistent/picture.png: "),
        (b"not a picture", dict(width=10), ValueError, "<bytes>: not a PNG, JPEG"),
        (Image.new("I;16", (4, 4)), dict(dither="fs"), ValueError, "give render() the file"),
        (Lying(tobytes=b"\0" * 15), dict(dither="fs"), ValueError,
         "a picture's tobytes() gave 15 bytes, but 4 x 4 pixels of mode L are 16"),
        # Sides out of range are named as they are, below 0 as well as above the bound.
        (Converting(size=(-5, -5)), dict(), ValueError, "the image's width must be 0 or more, got -5"),
        (Converting(size=(4, -2**70)), dict(), ValueError,
         f"the image's height must be 0 or more, got {-2**70}"),
        (Converting(size=(5000, 4)), dict(), ValueError,
         "the image must be at most 4096 pixels each way, got (5000, 4)"),
        (Converting(size=(2**70, 4)), dict(), ValueError, "the image must be at most 4096 pixels each way"),
        (Converting(size=(4, "4")), dict(), TypeError, "the image's height must be an int, got '4'"),
        (Converting(size=(4,)), dict(), TypeError, "the image's size must be (width, height), got (4,)"),
    ]
    try:
        import numpy as np
        cases += [
            (np.zeros((0, 4), np.uint8), dict(dither="fs"), ValueError, "the picture is empty"),
            (np.zeros((4, 4), np.float32), dict(dither="fs"), ValueError, "dtype uint8"),
            (np.zeros((4, 4, 3), np.uint8), dict(), TypeError,
             "with picture options (dither=...), also a picture file's path or bytes and an array of channels"),
        ]
    except ImportError:
        pass
    return cases


@pytest.mark.parametrize("image,keywords,error,message", bad_paste_cases(),
                         ids=[m for _, _, _, m in bad_paste_cases()])
def test_bad_paste_options_raise_with_a_clear_message_and_draw_nothing(image, keywords, error, message):
    canvas = epd29.Canvas()
    before = bytes(canvas)
    with pytest.raises(error, match=re.escape(message)):
        canvas.paste(image, **keywords)
    assert bytes(canvas) == before


ENDLESS_SVG = (b"<svg xmlns='http://www.w3.org/2000/svg' width='296' height='128'><filter id='f'>"
               b"<feTurbulence baseFrequency='0.05' numOctaves='1000000'/></filter>"
               b"<rect width='296' height='128' filter='url(#f)'/></svg>")


@pytest.mark.parametrize("call", [
    lambda source: epd29.render(source),
    lambda source: epd29.Canvas().paste(source, dither="fs"),
], ids=["render", "paste"])
def test_an_svg_that_draws_for_minutes_is_stopped_at_the_time_bound_on_any_thread(call, tmp_path, monkeypatch):
    # The bound set low for the test; a million octaves take about 20 minutes.
    monkeypatch.setenv("EPD_TEST_SVG_SECONDS", "1")
    path = tmp_path / "endless.svg"
    path.write_bytes(ENDLESS_SVG)
    for source in (ENDLESS_SVG, str(path)):
        raised = []

        def draw():
            try:
                call(source)
            except Exception as e:  # noqa: BLE001 - what it raised is the test
                raised.append(e)

        thread = threading.Thread(target=draw, daemon=True)  # one never stopped ends with pytest
        thread.start()
        thread.join(60)
        assert not thread.is_alive(), "the drawing was not stopped"
        assert len(raised) == 1 and isinstance(raised[0], ValueError), raised
        assert "decoding took longer than 1 s" in str(raised[0])
