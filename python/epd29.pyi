"""The 2.9-inch 128 x 296 black-and-white e-paper panel: draw on a Canvas, show it on a Panel."""
import datetime
import enum
from types import TracebackType
import os
from typing import Any, Dict, List, Literal, Optional, Sequence, Type, Union

__version__: str  # the project's version, as in its VERSION file and `epd --version`
COLOR_WHITE: int  # 0xFF
COLOR_BLACK: int  # 0x00
WIDTH: int  # 296, the panel seen landscape
HEIGHT: int  # 128
FONTS: tuple[int, ...]  # the cell heights of the built-in fonts: 8, 12, 16, 20, 24
PANEL: Literal["virtual", "lgpio"]  # what Panel drives in this build

class MirrorMode(enum.IntEnum):
    FLIP_NONE = 0
    FLIP_X = 1
    FLIP_Y = 2
    FLIP_XY = 3

class PointStyle(enum.IntEnum):
    PT_SPREAD = 1
    PT_CORNER = 2

class LineStyle(enum.IntEnum):
    LN_SOLID = 0
    LN_DOTTED = 1

class FillMode(enum.IntEnum):
    SHAPE_OUTLINE = 0
    SHAPE_FILLED = 1

FLIP_NONE: MirrorMode
FLIP_X: MirrorMode
FLIP_Y: MirrorMode
FLIP_XY: MirrorMode
PT_SPREAD: PointStyle
PT_CORNER: PointStyle
LN_SOLID: LineStyle
LN_DOTTED: LineStyle
SHAPE_OUTLINE: FillMode
SHAPE_FILLED: FillMode

class PanelError(RuntimeError):
    """The panel failed; the message is the driver's."""

Font = Literal[8, 12, 16, 20, 24]
Fit = Literal["contain", "cover", "stretch"]
Dither = Literal["auto", "refined", "fs", "atkinson", "ordered", "threshold"]
Scale = Literal["auto", "smooth", "sharp"]
Gravity = Literal["attention", "center", "north", "south", "east", "west"]
Picture = Any  # a PIL.Image.Image, or a numpy array of uint8 or bool
Time = Union[datetime.time, datetime.datetime, Sequence[int]]
Align = Literal["left", "center", "right"]
VAlign = Literal["top", "middle", "bottom"]
# What a laid-out text takes: keys size, lines (list of str), width, height, baseline (the
# first baseline from the top of the block), truncated (cut, ending with "…") and cut_words
# (a word wider than a line even at the smallest size, or the asked one, cut between letters).
TextMetrics = dict[str, Any]

class Canvas:
    """A 1-bit frame buffer to draw on, with its own rotation and mirroring.

    Coordinates and colours are 0 to 65535; pixels outside the canvas are dropped. A colour
    of zero draws black, any other value white. Supports the buffer protocol: a writable view
    of shape (rows, bytes_per_row), uint8.
    """
    def __init__(self, width: int = 296, height: int = 128, *, rotate: int = 90,
                 mirror: MirrorMode = MirrorMode.FLIP_X, color: int = 0xFF) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def rotate(self) -> int: ...
    @property
    def mirror(self) -> MirrorMode: ...
    @property
    def bytes_per_row(self) -> int: ...
    @property
    def rows(self) -> int: ...
    def __len__(self) -> int: ...
    def copy(self) -> "Canvas": ...
    def __copy__(self) -> "Canvas": ...
    def __deepcopy__(self, memo: dict) -> "Canvas": ...
    def __buffer__(self, flags: int) -> memoryview: ...
    def clear(self, color: int = 0xFF) -> None: ...
    def clear_window(self, x_start: int, y_start: int, x_end: int, y_end: int,
                     color: int = 0xFF) -> None: ...
    def pixel(self, x: int, y: int, color: int = 0) -> None: ...
    def point(self, x: int, y: int, color: int = 0, size: int = 1,
              style: PointStyle = PointStyle.PT_SPREAD) -> None: ...
    def line(self, x_start: int, y_start: int, x_end: int, y_end: int, color: int = 0,
             width: int = 1, style: LineStyle = LineStyle.LN_SOLID) -> None: ...
    def rectangle(self, x_start: int, y_start: int, x_end: int, y_end: int, color: int = 0,
                  fill: FillMode = FillMode.SHAPE_OUTLINE, width: int = 1) -> None: ...
    def circle(self, x: int, y: int, radius: int, color: int = 0,
               fill: FillMode = FillMode.SHAPE_OUTLINE, width: int = 1) -> None: ...
    # A bitmap font (an int) draws and returns None; a TrueType font (a family or a file)
    # returns the metrics, as measure_text does.
    def text(self, x: int, y: int, text: str, font: Union[Font, str] = 12,
             background: Optional[int] = 0xFF, foreground: int = 0, size: Optional[int] = None,
             line_spacing: float = 1.0, icons: bool = True) -> Optional[TextMetrics]: ...
    def text_box(self, x: int, y: int, width: int, height: int, text: str,
                 font: str = "sans-serif", size: Union[int, Literal["auto"]] = "auto",
                 align: Align = "left", valign: VAlign = "top", margin: Optional[int] = None,
                 line_spacing: float = 1.0, icons: bool = True, foreground: int = 0,
                 background: Optional[int] = None,
                 render: Literal["auto", "mono", "grey"] = "auto") -> TextMetrics: ...
    def measure_text(self, text: str, font: str = "sans-serif", size: Union[int, Literal["auto"]] = 20,
                     width: Optional[int] = None, height: Optional[int] = None,
                     line_spacing: float = 1.0, icons: bool = True,
                     margin: Optional[int] = None) -> TextMetrics: ...
    # Without width, height or a picture option: the picture thresholded at its own size (a
    # PIL image or a 2-D array; threshold None is 128). With them (in builds with the picture
    # pipeline), or for a file's path or bytes: render()'s pipeline into the box.
    def paste(self, image: Any, x: int = 0, y: int = 0, threshold: Optional[int] = None,
              width: Optional[int] = None, height: Optional[int] = None, *, fit: Fit = "contain",
              rotate: int = 0, dither: Dither = "auto", invert: bool = False, scale: Scale = "auto",
              gravity: Gravity = "attention", auto_levels: bool = False, brightness: int = 0,
              contrast: int = 0, gamma: float = 1.0, sharpen: float = 0.0,
              autorotate: bool = True) -> None: ...
    def number(self, x: int, y: int, value: int, font: Font = 12, background: int = 0xFF,
               foreground: int = 0) -> None: ...
    def time(self, x: int, y: int, time: Time, font: Font = 12, background: int = 0xFF,
             foreground: int = 0) -> None: ...
    def to_image(self) -> "PIL.Image.Image": ...  # type: ignore[name-defined]
    # In builds with the picture pipeline (the epd tool's):
    @staticmethod
    def from_image(image: Picture, *, portrait: bool = False, fit: Fit = "contain",
                   rotate: int = 0, dither: Dither = "auto", threshold: int = 128,
                   invert: bool = False, scale: Scale = "auto", gravity: Gravity = "attention",
                   auto_levels: bool = False, brightness: int = 0, contrast: int = 0,
                   gamma: float = 1.0, sharpen: float = 0.0, autorotate: bool = True) -> "Canvas": ...

def render(source: Union[str, "os.PathLike[str]", bytes, Picture], *, portrait: bool = False,
           fit: Fit = "contain", rotate: int = 0, dither: Dither = "auto", threshold: int = 128,
           invert: bool = False, scale: Scale = "auto", gravity: Gravity = "attention",
           auto_levels: bool = False, brightness: int = 0, contrast: int = 0, gamma: float = 1.0,
           sharpen: float = 0.0, autorotate: bool = True) -> Canvas:
    """`epd render` from Python: a canvas of the panel's size with the picture on it."""

Refresh = Literal["auto", "full", "fast", "partial"]

Value = Union[str, int, float, Sequence[float]]

class LayoutError(ValueError):
    code: str  # "syntax", "type", "missing", "unknown", "range", "limit", "not-allowed", ...
    path: str  # the JSON path at fault: "$.elements[2].x"

class Layout:
    def __init__(self, source: Union[str, "os.PathLike[str]", Dict[str, Any]]) -> None: ...
    def render(self, **values: Value) -> Canvas: ...
    def set(self, name: str, value: Value) -> None: ...
    @property
    def values(self) -> Dict[str, str]: ...
    @property
    def missing(self) -> List[str]: ...
    def next_redraw(self, now: Optional[float] = None) -> Optional[float]: ...
    @property
    def portrait(self) -> bool: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

class Panel:
    """The panel (or the virtual panel) on its wiring; panels on lines and SPI devices of their
    own may be open at once. Closing puts it into deep sleep and releases the hardware, also
    when a with block ends by an exception. The driver's lines go to the logger "epd29"."""
    def __init__(self, *, reset: Optional[int] = None, dc: Optional[int] = None,
                 busy: Optional[int] = None, chip: Union[int, Literal["auto"], None] = None,
                 spi: Optional[str] = None, spi_hz: Optional[int] = None,
                 state: Union[str, "os.PathLike[str]", None, Literal[False]] = None,
                 config: Union[str, "os.PathLike[str]", None, Literal[False]] = None) -> None: ...
    def __enter__(self) -> "Panel": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> bool: ...
    def show(self, canvas: Union[Canvas, Layout, str, "os.PathLike[str]", bytes, Picture],
             refresh: Refresh = "auto", *, full_every: Optional[int] = None,
             **values: Value) -> None: ...
    def clear(self) -> None: ...
    def sleep(self) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def state(self) -> Optional[str]: ...
