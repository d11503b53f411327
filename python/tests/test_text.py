"""TrueType text, its measuring and fitting, and pictures pasted at a position."""
import difflib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unicodedata
import warnings

import pytest

import epd29

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
pytestmark = pytest.mark.skipif(not pathlib.Path(DEJAVU).exists(), reason="fonts-dejavu-core missing")


def ink(canvas):
    """The set of black pixels of the canvas as drawn on."""
    image = canvas.to_image()
    return {(x, y) for y in range(image.height) for x in range(image.width) if image.getpixel((x, y)) == 0}


def box(points):
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    return min(xs), min(ys), max(xs), max(ys)


def test_words_in_any_language_draw_without_warnings():
    canvas = epd29.Canvas()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        metrics = canvas.text(4, 4, "Grüße, 21 °C, München", font="DejaVu Sans", size=20)
    assert metrics["lines"] == ["Grüße, 21 °C, München"]
    assert metrics["size"] == 20 and not metrics["truncated"]
    left, top, right, bottom = box(ink(canvas))
    assert left >= 4 and top >= 4
    # The measured width is what is drawn.
    assert abs((right + 1 - 4) - metrics["width"]) <= 3


def test_bitmap_fonts_stay_as_they_were():
    a, b = epd29.Canvas(), epd29.Canvas()
    a.text(3, 5, "Hello", font=16)
    b.text(3, 5, "Hello", 16)
    assert bytes(a) == bytes(b) and ink(a)
    with pytest.raises(TypeError, match="size is for TrueType fonts"):
        a.text(0, 0, "x", font=16, size=20)


def test_measure_text_is_what_text_box_draws():
    canvas = epd29.Canvas()
    measured = canvas.measure_text("Back at 3 pm", size="auto", width=296, height=128)
    drawn = canvas.text_box(0, 0, 296, 128, "Back at 3 pm")
    assert measured == drawn
    # One pixel larger no longer fits.
    with pytest.warns(UserWarning, match="does not fit at size"):
        bigger = canvas.measure_text("Back at 3 pm", size=drawn["size"] + 1, width=296, height=128)
    assert bigger["truncated"]


@pytest.mark.parametrize("align,valign", [("left", "top"), ("center", "middle"), ("right", "bottom")])
def test_text_box_aligns_inside_its_margins(align, valign):
    canvas = epd29.Canvas()
    canvas.text_box(10, 10, 200, 100, "Hello", size=24, align=align, valign=valign, margin=8)
    left, top, right, bottom = box(ink(canvas))
    assert 18 <= left and right <= 201 and 18 <= top and bottom <= 101
    if align == "left":
        assert left <= 21
    if align == "right":
        assert right >= 198
    if align == "center":
        assert abs((left - 18) - (201 - right)) <= 3


def test_icons_and_the_warnings_users_need():
    canvas = epd29.Canvas()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sun = canvas.text(0, 0, ":wb_sunny:", font="sans-serif", size=24)
        canvas.text(0, 40, ":not_an_icon: x\u0378", font="sans-serif", size=12)
        canvas.text_box(0, 60, 40, 8, "far too much text for so small a box")
    messages = [str(w.message) for w in caught]
    assert sun["lines"] == ["\ue430"]
    assert messages == [
        "unknown icon name :not_an_icon:, shown as text",
        "no installed font has U+0378 '\u0378'; shown as a box",
        "the text does not fit even at size 6; it ends with \u2026",
    ]
    assert all(w.category is UserWarning for w in caught)


def test_a_warning_made_an_error_raises_and_leaves_the_engine_usable():
    canvas = epd29.Canvas()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="no installed font has"):
            canvas.text(0, 0, "\u0378", font="sans-serif")
        assert canvas.text(0, 0, "fine", font="sans-serif")["lines"] == ["fine"]


BAD = [
    (lambda c: c.text(0, 0, "a", font=str(pathlib.Path(__file__))), ValueError, "not a font file"),
    (lambda c: c.text(0, 0, "a", font="/no/such.ttf"), ValueError, "/no/such.ttf: no such font file"),
    (lambda c: c.text_box(0, 0, 0, 10, "a"), ValueError, "width must be 1 to 4096, got 0"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", size=3), ValueError, "size must be 6 to 1024"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", size="big"), ValueError, "size must be a number of pixels or 'auto'"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", align="middle"), ValueError, "align must be 'left', 'center' or 'right'"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", valign="center"), ValueError, "valign must be 'top', 'middle' or 'bottom'"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", line_spacing=0), ValueError, "line_spacing must be 0.5 to 4"),
    (lambda c: c.text_box(0, 0, 296, 128, "a", margin=64), ValueError,
     "a margin of 64 pixels leaves no room in a box of 296 x 128 pixels (at most 63)"),
    (lambda c: c.text_box(0, 0, 10, 10, "a", foreground=7), ValueError, "foreground must be COLOR_WHITE or COLOR_BLACK"),
    (lambda c: c.paste(5, 0, 0), TypeError, "paste takes a PIL image or a 2-dimensional array"),
    (lambda c: c.paste([[0, 0]], 0, 0, threshold=0), ValueError, "threshold must be 1 to 255"),
]


@pytest.mark.parametrize("call,error,message", BAD, ids=[m for _, _, m in BAD])
def test_bad_arguments_raise_with_a_clear_message(call, error, message):
    canvas = epd29.Canvas()
    before = bytes(canvas)
    with pytest.raises(error, match=re.escape(message)):
        call(canvas)
    assert bytes(canvas) == before


def test_paste_puts_a_pil_drawing_and_an_array_where_asked():
    PIL = pytest.importorskip("PIL.Image")
    ImageDraw = pytest.importorskip("PIL.ImageDraw")
    image = PIL.new("1", (20, 10), 1)
    ImageDraw.Draw(image).rectangle((2, 3, 5, 6), fill=0)
    canvas = epd29.Canvas()
    canvas.paste(image, 100, 50)
    assert ink(canvas) == {(x, y) for x in range(102, 106) for y in range(53, 57)}
    # Transparent pixels leave the canvas as it is.
    rgba = PIL.new("RGBA", (4, 4), (0, 0, 0, 0))
    rgba.putpixel((1, 1), (0, 0, 0, 255))
    canvas = epd29.Canvas()
    canvas.paste(rgba, 0, 0)
    assert ink(canvas) == {(1, 1)}
    np = pytest.importorskip("numpy")
    levels = np.full((3, 4), 255, dtype=np.uint8)
    levels[1, 2] = 0
    canvas = epd29.Canvas()
    canvas.paste(levels, 294, 0)  # clipped at the right edge
    assert ink(canvas) == set()
    canvas.paste(levels, 10, 20)
    assert ink(canvas) == {(12, 21)}
    canvas = epd29.Canvas()
    canvas.paste(np.zeros((2, 2), dtype=bool), 0, 0)
    assert ink(canvas) == {(0, 0), (1, 0), (0, 1), (1, 1)}


@pytest.mark.parametrize("text", ["\U0001F1E9\U0001F1EA", "x\U0001F1E6", "flags \U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9 ok"])
def test_flags_are_laid_out_in_every_text_call(text):
    canvas = epd29.Canvas()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        drawn = canvas.text(0, 0, text, font="sans-serif", size=20)
        boxed = canvas.text_box(0, 40, 296, 80, text)
        measured = canvas.measure_text(text)
    assert drawn["lines"] == [text] and measured["lines"] == [text] and boxed["lines"] == [text]
    assert ink(canvas)


def test_a_font_that_is_no_regular_file_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "font.fifo"
    os.mkfifo(fifo)
    canvas = epd29.Canvas()
    for font in (str(fifo), "/dev/zero"):
        with pytest.raises(ValueError, match=re.escape(font + ": not a font file (not a regular file)")):
            canvas.text(0, 0, "a", font=font)
        with pytest.raises(ValueError, match="not a regular file"):
            canvas.text_box(0, 0, 100, 40, "a", font=font)


def test_text_boxes_keep_ink_off_the_edge_by_default():
    for align, valign in [("left", "top"), ("right", "bottom")]:
        canvas = epd29.Canvas()
        canvas.text_box(0, 0, 296, 128, "Wide WW\nMy jqy", align=align, valign=valign)
        left, top, right, bottom = box(ink(canvas))
        assert left >= 4 and top >= 4 and right <= 291 and bottom <= 123
    # The same margin is measured; a small box keeps an eighth of its smaller side.
    canvas = epd29.Canvas()
    assert canvas.measure_text("Hi", size="auto", width=296, height=128) == canvas.text_box(0, 0, 296, 128, "Hi")
    assert canvas.text_box(0, 0, 100, 16, "Hi", margin=2) == canvas.text_box(0, 0, 100, 16, "Hi")


BADGES = [
    "Zoë Müller",
    "Müller-Lüdenscheidt",
    "Entwicklerin",
    "Dr. Anna-Lena Schwarzenberger, Softwareentwicklerin",
    "Senior Software Engineer",
    "Kundendienstmitarbeiterin Hauptbahnhof",
    "Françoise Lefèvre-Dubois",
]


def plain(word):
    """A word without its accents and case, as tesseract's reading is compared."""
    return "".join(c for c in unicodedata.normalize("NFKD", word) if not unicodedata.combining(c)).lower()


@pytest.mark.parametrize("portrait", [False, True], ids=["across", "upright"])
@pytest.mark.parametrize("text", BADGES)
def test_automatic_size_keeps_words_whole_as_tesseract_reads_them(text, portrait):
    """Every word tesseract reads off the badge is one of the text's words (or a piece of a
    hyphenated one, up to its hyphen), give or take a misread letter: "Zoë / Mül / ler" gave
    pieces that are none."""
    image_module = pytest.importorskip("PIL.Image")
    image_ops = pytest.importorskip("PIL.ImageOps")
    if shutil.which("tesseract") is None:
        pytest.skip("tesseract is not installed")
    width, height = (128, 296) if portrait else (296, 128)
    canvas = epd29.Canvas(width, height, rotate=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        metrics = canvas.text_box(0, 0, width, height, text, align="center", valign="middle")
    assert not metrics["truncated"] and not metrics["cut_words"]
    # A white border, as paper around a badge, for tesseract's page finder.
    page = image_ops.expand(canvas.to_image().convert("L"), border=30, fill=255)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "badge.png"
        page.save(path)
        read = subprocess.run(["tesseract", str(path), "-", "-l", "deu+fra", "--psm", "6"],
                              capture_output=True, text=True, timeout=60, check=True).stdout.split()
    allowed = set()
    for word in text.split():
        allowed.add(plain(word))
        pieces = word.split("-")
        allowed.update(plain(p + "-") for p in pieces[:-1])
        allowed.add(plain(pieces[-1]))
    assert read, "tesseract read nothing"
    for token in read:
        best = max(difflib.SequenceMatcher(None, plain(token), a).ratio() for a in allowed)
        assert best >= 0.75, f"{token!r} is no whole word of {text!r} (read: {read})"
    assert len(read) <= len(text.split()) + text.count("-")


def test_a_word_no_size_keeps_whole_is_cut_with_a_flag_and_a_warning():
    canvas = epd29.Canvas()
    word = "Rindfleischetikettierungsüberwachungsaufgabenübertragungsgesetz"
    with pytest.warns(UserWarning, match="is wider than a line even at size 6; cut between letters"):
        metrics = canvas.text_box(0, 0, 128, 296, word + " ok")
    assert metrics["cut_words"] and not metrics["truncated"]


@pytest.mark.parametrize("align,valign", [("left", "top"), ("center", "middle"), ("right", "bottom")])
def test_an_icon_in_its_own_box_is_placed_by_its_ink(align, valign):
    """The sun in a 56 x 56 box: inside it, flush or centred within a pixel (its top ray was
    clipped at the panel's edge, and its middle 6 pixels high)."""
    canvas = epd29.Canvas()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        canvas.text_box(0, 0, 56, 56, ":wb_sunny:", align=align, valign=valign, margin=0)
    if any("icon font" in str(w.message) for w in caught):
        pytest.skip("the Material Design icon font is not installed")
    left, top, right, bottom = box(ink(canvas))
    assert 0 <= left and right <= 55 and 0 <= top and bottom <= 55
    across = {"left": left, "right": 55 - right, "center": abs(left - (55 - right))}[align]
    down = {"top": top, "bottom": 55 - bottom, "middle": abs(top - (55 - bottom))}[valign]
    assert across <= (1 if align == "center" else 0) and down <= (1 if valign == "middle" else 0)
