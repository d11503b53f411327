"""Layouts from Python: a document as a dict or a file, values as keywords, refusals with their
JSON path, and Panel.show(layout, **values)."""
import json
import pathlib
import warnings

import pytest

import epd29

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
pytestmark = pytest.mark.skipif(not hasattr(epd29, "Layout"), reason="built without the layout library")


def text_layout(value, **top):
    return {"elements": [{"type": "text", "value": value, "x": 4, "y": 4, "font": 16}], **top}


def test_render_gives_the_canvas_the_same_text_draws():
    canvas = epd29.Layout(text_layout("{temp:.1f} C")).render(temp=21.46)
    assert isinstance(canvas, epd29.Canvas)
    plain = epd29.Canvas()
    plain.text(4, 4, "21.5 C", font=16)
    assert bytes(canvas) == bytes(plain)


@pytest.mark.parametrize("given,shown", [
    ({"n": 3}, "3"),
    ({"n": 2.5}, "2.5"),
    ({"n": "text"}, "text"),
    ({"n": [1, 2.5, 3]}, "1,2.5,3"),
])
def test_values_of_each_python_type(given, shown):
    layout = epd29.Layout(text_layout("{n}"))
    layout.render(**given)
    assert layout.values["n"] == shown


def test_values_stay_set_and_a_missing_one_warns_once():
    layout = epd29.Layout(text_layout("{a} {b}", values={"a": "x"}))
    assert layout.missing == ["b"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        layout.render()
        layout.render()
    assert [str(w.message) for w in caught] == ["no value for {b}: shown as a dash"]
    layout.set("b", 7)
    assert layout.missing == []
    assert bytes(layout.render()) == bytes(epd29.Layout(text_layout("x 7")).render())


@pytest.mark.parametrize("document,code,path", [
    ({"elements": [{"type": "sparkle"}]}, "unknown", "$.elements[0].type"),
    ({"elements": [{"type": "line", "box": [0, 0, "9", 9]}]}, "type", "$.elements[0].box[2]"),
    ({"elements": [{"type": "icon", "value": "home", "x": 1}]}, "missing", "$.elements[0].y"),
    ({"elements": [{"type": "text", "value": "a", "x": 10 ** 9, "y": 0}]}, "limit", "$.elements[0].x"),
    ({"elements": [{"type": "text", "value": "a", "x": 0, "y": 0}] * 100000}, "limit", "$.elements"),
])
def test_a_refused_document_names_its_path(document, code, path):
    with pytest.raises(epd29.LayoutError) as refused:
        epd29.Layout(document)
    assert refused.value.code == code
    assert refused.value.path == path
    assert str(refused.value).startswith(path + ": ")
    assert isinstance(refused.value, ValueError)


def test_bad_values_and_files():
    layout = epd29.Layout(text_layout("{a}"))
    with pytest.raises(TypeError, match="value a"):
        layout.render(a={"x": 1})
    with pytest.raises(epd29.LayoutError) as bad:
        layout.set("1st", "x")
    assert bad.value.code == "range"
    with pytest.raises(OSError, match="no-such.json"):
        epd29.Layout("/no/such/folder/no-such.json")
    with pytest.raises(ValueError, match="null"):
        epd29.Layout("a\0b.json")


def test_a_file_in_toml_and_its_picture_beside_it(tmp_path):
    canvas = epd29.Canvas(24, 24, rotate=0)
    canvas.rectangle(0, 0, 24, 24, fill=epd29.SHAPE_FILLED)
    pytest.importorskip("PIL")
    canvas.to_image().save(tmp_path / "logo.png")
    (tmp_path / "sign.toml").write_text(
        '[[elements]]\ntype = "picture"\nfile = "logo.png"\nbox = [10, 10, 33, 33]\n')
    shown = epd29.Layout(tmp_path / "sign.toml").render().to_image()
    assert shown.getpixel((20, 20)) == 0 and shown.getpixel((40, 40)) == 255


def test_the_examples_render_their_expected_frames():
    pil = pytest.importorskip("PIL.Image")
    if not pathlib.Path(DEJAVU).exists():
        pytest.skip("fonts-dejavu-core missing")
    # The badge, which shows no clock (the others show the moment their frames were made at).
    folder = SOURCE_DIR / "examples" / "layouts"
    expected = pil.open(folder / "badge.png").convert("L")
    layout = epd29.Layout(folder / "badge.json")
    assert layout.portrait and (layout.width, layout.height) == (128, 296)
    assert layout.render().to_image().convert("L").tobytes() == expected.tobytes()


def test_next_redraw():
    layout = epd29.Layout({"elements": [{"type": "time", "format": "%H:%M", "x": 0, "y": 0}]})
    assert layout.next_redraw(120.5) == 180.0
    assert epd29.Layout(text_layout("static")).next_redraw() is None


def test_panel_shows_a_layout_with_its_values(vpanel):
    layout = epd29.Layout(text_layout("{temp} C"))
    with epd29.Panel(state=False) as panel:
        panel.show(layout, refresh="full", temp=22)
        with pytest.raises(TypeError, match="only with a Layout"):
            panel.show(epd29.Canvas(), temp=1)
    assert layout.values["temp"] == "22"
    plain = epd29.Canvas()
    plain.text(4, 4, "22 C", font=16)
    # The full set-up's RAM plane: canvas row r at RAM row 295 - r.
    data = bytes(plain)
    assert vpanel.ram_bw() == b"".join(data[(295 - row) * 16:(296 - row) * 16] for row in range(296))
    assert vpanel.violations() == []
