"""epd29.Canvas: the same bytes as the C++ drawing library, the buffer protocol, bad input."""
import datetime
import re
import subprocess

import pytest

import epd29
from conftest import SOURCE_DIR

W, B = epd29.COLOR_WHITE, epd29.COLOR_BLACK

# Operations in the C++ library's argument order (see gui_ops.cpp); the Python side calls the
# same with keyword arguments.
TEST_PAGE = [
    ("point", 3, 1, B, 1, 1), ("point", 3, 15, B, 2, 1), ("point", 5, 40, B, 3, 1),
    ("point", 5, 55, B, 4, 2), ("point", 296, 128, B, 1, 1), ("point", 297, 0, B, 1, 1),
    ("line", 15, 10, 55, 50, B, 1, 0), ("line", 55, 10, 15, 50, B, 2, 1),
    ("line", 0, 5, 9, 5, B, 1, 1), ("line", 60, 60, 60, 60, B, 1, 0),
    ("rectangle", 15, 5, 55, 45, B, 0, 1), ("rectangle", 90, 5, 130, 45, B, 1, 1),
    ("rectangle", 100, 60, 297, 70, B, 1, 1), ("rectangle", 140, 60, 200, 100, B, 0, 3),
    ("circle", 210, 40, 18, B, 0, 1), ("circle", 250, 40, 18, B, 1, 1),
    ("circle", 296, 25, 30, B, 0, 2), ("circle", 120, 90, 0, B, 1, 1),
    ("text", 0, 100, 8, W, B, "Hello, panel!"), ("text", 5, 20, 12, B, W, "inverted"),
    ("text", 280, 10, 12, W, B, "abcd"), ("text", 0, 104, 24, 1, B, "wraps around the page"),
    ("text", 150, 70, 16, W, B, "16"), ("text", 200, 90, 20, W, B, "20 ~"),
    ("number", 10, 60, 123, 12, W, B), ("number", 40, 60, -45, 16, B, W),
    ("number", 90, 60, 0, 8, W, B), ("number", 0, 80, 2147483647, 12, W, B),
    ("time", 150, 110, 9, 5, 0, 12, B, W), ("time", 200, 0, 23, 59, 58, 8, W, B),
]

SMALL = [
    ("clear", 0x0F), ("window", 2, 1, 6, 5, W), ("window", 5, 5, 5, 10, B),
    ("pixel", 0, 0, B), ("pixel", 12, 6, 0x100), ("pixel", 13, 0, B), ("pixel", 3, 3, B),
    ("line", 0, 0, 12, 6, B, 1, 0), ("point", 6, 3, W, 2, 2), ("circle", 6, 3, 2, B, 0, 1),
]

TURNED = [
    ("text", 2, 2, 12, W, B, "Rot"), ("line", 0, 0, 60, 30, B, 1, 0),
    ("rectangle", 10, 40, 50, 70, B, 1, 1), ("circle", 40, 100, 12, B, 0, 1),
    ("pixel", 0, 0, B), ("point", 127, 127, B, 3, 1),
]

CASES = {
    # (width, height, rotate, mirror) as drawn on, and the operations
    "demo canvas": ((296, 128, 90, epd29.FLIP_X), TEST_PAGE),
    "portrait": ((128, 296, 0, epd29.FLIP_X), TURNED),
    "rotate 180, no mirror": ((128, 296, 180, epd29.FLIP_NONE), TURNED),
    "rotate 270, mirrored both ways": ((296, 128, 270, epd29.FLIP_XY), TURNED + TEST_PAGE[:8]),
    "13 x 7, padding bits, mirrored rows": ((13, 7, 0, epd29.FLIP_Y), SMALL),
    "odd size turned": ((7, 13, 90, epd29.FLIP_NONE), SMALL),
}


def py_draw(canvas, op):
    name, *a = op
    if name == "clear":
        canvas.clear(color=a[0])
    elif name == "window":
        canvas.clear_window(a[0], a[1], x_end=a[2], y_end=a[3], color=a[4])
    elif name == "pixel":
        canvas.pixel(a[0], a[1], color=a[2])
    elif name == "point":
        canvas.point(a[0], a[1], color=a[2], size=a[3], style=epd29.PointStyle(a[4]))
    elif name == "line":
        canvas.line(*a[:4], color=a[4], width=a[5], style=epd29.LineStyle(a[6]))
    elif name == "rectangle":
        canvas.rectangle(*a[:4], color=a[4], fill=epd29.FillMode(a[5]), width=a[6])
    elif name == "circle":
        canvas.circle(*a[:3], color=a[3], fill=epd29.FillMode(a[4]), width=a[5])
    elif name == "text":
        canvas.text(a[0], a[1], a[5], font=a[2], background=a[3], foreground=a[4])
    elif name == "number":
        canvas.number(a[0], a[1], a[2], font=a[3], background=a[4], foreground=a[5])
    elif name == "time":
        canvas.time(a[0], a[1], datetime.time(*a[2:5]), font=a[5], background=a[6],
                    foreground=a[7])
    else:
        raise AssertionError(name)


def cpp_lines(geometry, ops):
    width, height, rotate, mirror = geometry
    mem = (height, width) if rotate in (90, 270) else (width, height)
    lines = [f"canvas {mem[0]} {mem[1]} {rotate} {int(mirror)}"]
    for name, *args in ops:
        if name == "text":
            lines.append(" ".join(["text"] + [str(int(v)) for v in args[:5]] + [args[5]]))
        else:
            lines.append(" ".join([name] + [str(int(v)) for v in args]))
    return lines + ["dump"]


def cpp_draw(gui_ops, *cases):
    """The buffers the C++ library draws for each (geometry, ops) case, in one run."""
    script = "\n".join(line for case in cases for line in cpp_lines(*case)) + "\n"
    out = subprocess.run([gui_ops], input=script, capture_output=True, text=True, check=True)
    return [bytes.fromhex(line) for line in out.stdout.split()]


def picture(canvas_bytes, bytes_per_row):
    rows = [canvas_bytes[i:i + bytes_per_row] for i in range(0, len(canvas_bytes), bytes_per_row)]
    return "\n".join("".join("." if (byte >> (7 - k)) & 1 else "#" for byte in row for k in range(8))
                     for row in rows)


def new_canvas(geometry):
    width, height, rotate, mirror = geometry
    return epd29.Canvas(width, height, rotate=rotate, mirror=mirror)


@pytest.mark.parametrize("name", CASES)
def test_same_bytes_as_the_cpp_library(name, gui_ops):
    geometry, ops = CASES[name]
    canvas = new_canvas(geometry)
    for op in ops:
        py_draw(canvas, op)
    (expected,) = cpp_draw(gui_ops, CASES[name])
    if bytes(canvas) != expected:
        # Both pictures, buffer rows top to bottom, '#' black.
        pytest.fail(f"Python:\n{picture(bytes(canvas), canvas.bytes_per_row)}\n\n"
                    f"C++:\n{picture(expected, canvas.bytes_per_row)}")


def test_canvases_drawn_in_turns_keep_apart(gui_ops):
    names = list(CASES)
    canvases = [new_canvas(CASES[n][0]) for n in names]
    longest = max(len(CASES[n][1]) for n in names)
    for step in range(longest):
        for canvas, n in zip(canvases, names):
            if step < len(CASES[n][1]):
                py_draw(canvas, CASES[n][1][step])
    expected = cpp_draw(gui_ops, *(CASES[n] for n in names))
    assert [bytes(c) for c in canvases] == expected


def test_geometry_follows_the_rotation():
    assert (epd29.Canvas().width, epd29.Canvas().height, len(epd29.Canvas())) == (296, 128, 4736)
    portrait = epd29.Canvas(128, 296, rotate=0)
    assert (portrait.rows, portrait.bytes_per_row, portrait.mirror) == (296, 16, epd29.FLIP_X)
    odd = epd29.Canvas(13, 7, rotate=90)
    assert (odd.width, odd.height, odd.rows, odd.bytes_per_row) == (13, 7, 13, 1)
    assert bytes(epd29.Canvas(8, 2, rotate=0, color=B)) == b"\0\0"


def test_a_copy_has_a_buffer_of_its_own():
    canvas = epd29.Canvas(13, 7, rotate=270, mirror=epd29.FLIP_Y)
    canvas.line(0, 0, 12, 6)
    copy = canvas.copy()
    assert bytes(copy) == bytes(canvas) and (copy.rotate, copy.mirror) == (270, epd29.FLIP_Y)
    copy.clear()
    assert bytes(copy) != bytes(canvas)


def test_numpy_sees_the_buffer_itself():
    np = pytest.importorskip("numpy")
    canvas = epd29.Canvas()
    view = np.asarray(canvas)
    assert view.shape == (296, 16) and view.dtype == np.uint8
    canvas.pixel(10, 3)  # buffer row 10, bit 3 of byte 0
    assert view[10, 0] == 0xEF
    view[0, :] = 0
    assert bytes(canvas)[:16] == bytes(16)
    assert np.shares_memory(view, np.asarray(canvas))


def test_pil_reads_the_buffer():
    Image = pytest.importorskip("PIL.Image")
    canvas = epd29.Canvas(128, 296, rotate=0, mirror=epd29.FLIP_NONE)
    canvas.rectangle(1, 1, 11, 21, fill=epd29.SHAPE_FILLED)  # pixels 0..10 x 0..19
    raw = Image.frombuffer("1", (128, 296), canvas, "raw", "1", 0, 1)
    assert [raw.getpixel(p) for p in [(0, 0), (10, 19), (11, 0), (10, 20)]] == [0, 0, 255, 255]
    # The byte view maps the canvas's own memory: a change shows through.
    bytes_view = Image.frombuffer("L", (16, 296), canvas, "raw", "L", 0, 1)
    canvas.clear(0x5A)
    assert bytes_view.getpixel((3, 100)) == 0x5A


@pytest.mark.parametrize("rotate,mirror", [(90, epd29.FLIP_X), (0, epd29.FLIP_X),
                                           (180, epd29.FLIP_Y), (270, epd29.FLIP_XY),
                                           (90, epd29.FLIP_NONE)])
def test_to_image_is_the_canvas_as_drawn(rotate, mirror):
    pytest.importorskip("PIL.Image")
    turned = rotate in (90, 270)
    canvas = epd29.Canvas(37 if turned else 21, 21 if turned else 37, rotate=rotate, mirror=mirror)
    dots = [(0, 0), (5, 2), (canvas.width - 1, 0), (3, canvas.height - 1)]
    for x, y in dots:
        canvas.pixel(x, y)
    image = canvas.to_image()
    assert image.mode == "1" and image.size == (canvas.width, canvas.height)
    black = {(x, y) for y in range(image.height) for x in range(image.width)
             if image.getpixel((x, y)) == 0}
    assert black == set(dots)


def test_text_outside_printable_ascii_draws_question_marks(gui_ops):
    canvas = epd29.Canvas()
    canvas.text(0, 0, "é\n\0ok", font=16)
    (expected,) = cpp_draw(gui_ops, ((296, 128, 90, epd29.FLIP_X), [("text", 0, 0, 16, W, B, "???ok")]))
    assert bytes(canvas) == expected


canvas = epd29.Canvas()
BAD = [
    # (call, exception, message)
    (lambda: canvas.pixel(-1, 0), ValueError, "x must be 0 to 65535, got -1"),
    (lambda: canvas.pixel(0, 10**9), ValueError, "y must be 0 to 65535, got 1000000000"),
    (lambda: canvas.line(0, 0, 10**40, 0), ValueError, "x_end must be 0 to 65535"),
    (lambda: canvas.text(0, 0, "a", font=13), ValueError, "font must be one of 8, 12, 16, 20, 24"),
    (lambda: canvas.text(0, 0, 5), TypeError, "incompatible function arguments"),
    (lambda: canvas.pixel(1.5, 2), TypeError, "x: int"),
    (lambda: canvas.pixel("1", 2), TypeError, "incompatible function arguments"),
    (lambda: canvas.pixel(1, 2, color=-1), ValueError, "color must be 0 to 65535"),
    (lambda: canvas.point(1, 2, size=0), ValueError, "size must be 1 to 256, got 0"),
    (lambda: canvas.line(0, 0, 5, 5, width=10**6), ValueError, "width must be 1 to 256"),
    (lambda: canvas.line(0, 0, 5, 5, style=1), TypeError, "LineStyle"),
    (lambda: canvas.circle(297, 5, 3), ValueError, "circle center point out of screen area"),
    (lambda: canvas.circle(5, 5, 70000), ValueError, "radius must be 0 to 65535"),
    (lambda: canvas.number(0, 0, 2**31), ValueError, "value must be -2147483648 to 2147483647"),
    (lambda: canvas.time(0, 0, (1, 2)), TypeError, "time must be a datetime.time"),
    (lambda: canvas.time(0, 0, (100, 0, 0)), ValueError, "hour must be 0 to 99, got 100"),
    (lambda: canvas.time(0, 0, (1, 2.0, 3)), TypeError, "minute must be an int"),
    (lambda: canvas.time(0, 0, (10**30, 0, 0)), ValueError,
     "hour must be 0 to 99, got 1000000000000000000000000000000"),
    (lambda: canvas.time(0, 0, (0, 0, -10**30)), ValueError, "second must be 0 to 99, got -1000"),
    (lambda: epd29.Canvas(0, 10), ValueError, "width must be 1 to 4096, got 0"),
    (lambda: epd29.Canvas(10, 10**5), ValueError, "height must be 1 to 4096"),
    (lambda: epd29.Canvas(rotate=45), ValueError, "rotate must be 0, 90, 180 or 270, got 45"),
    (lambda: epd29.Canvas(mirror=1), TypeError, "MirrorMode"),
    (lambda: epd29.Canvas(296, 128, 90), TypeError, "incompatible"),  # rotate is keyword-only
]


@pytest.mark.parametrize("call,error,message", BAD, ids=[m for _, _, m in BAD])
def test_bad_arguments_raise_with_a_clear_message(call, error, message):
    before = bytes(canvas)
    with pytest.raises(error, match=re.escape(message)):
        call()
    assert bytes(canvas) == before


def header_text(path):
    """A header's comments as one line of words, so that a phrase can span line breaks."""
    text = (SOURCE_DIR / path).read_text()
    return " ".join(" ".join(re.findall(r"//\s?(.*)", text)).split())


@pytest.mark.parametrize("method,phrase", [
    ("text", "A background of exactly 0x00FF leaves the non-ink pixels untouched; any other "
             "background is painted into them."),
    ("text", "when the cell would pass the right edge, go back to the start column one line lower"),
    ("pixel", "or a point that rotation and mirroring carry outside the buffer, is dropped."),
    ("point", "PT_SPREAD covers the square of side 2s - 1 from (x - s, y - s)"),
    ("line", "LN_DOTTED draws only every third step (never the start point)"),
    ("rectangle", "SHAPE_FILLED draws rows yStart up to yEnd - 1"),
    ("number", "with a leading minus sign for a negative value; 0 draws \"0\"."),
    ("time", "hh:mm:ss in eight cells on row y, the colons in half-cell gaps"),
    ("clear", "Stores the low 8 bits of the colour in every byte of the buffer"),
])
def test_docstrings_say_what_the_header_says(method, phrase):
    doc = " ".join(getattr(epd29.Canvas, method).__doc__.split())
    assert phrase in doc
    assert phrase in header_text("gui/epd_gui.h")


def test_stubs_name_what_the_module_has():
    import ast
    tree = ast.parse((SOURCE_DIR / "python/epd29.pyi").read_text())
    stubbed = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stubbed[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            stubbed[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            stubbed[node.target.id] = set()
    public = {name for name in dir(epd29) if not name.startswith("_")}
    assert public <= set(stubbed), public - set(stubbed)
    for cls in ("Canvas", "Panel"):
        methods = {n for n in dir(getattr(epd29, cls)) if not n.startswith("_")}
        props = {n for n in methods if isinstance(getattr(getattr(epd29, cls), n), property)}
        assert methods <= stubbed[cls], methods - stubbed[cls]
        assert props <= stubbed[cls]


def test_the_version_is_the_projects():
    version = (SOURCE_DIR / "VERSION").read_text().strip()
    assert epd29.__version__ == version
