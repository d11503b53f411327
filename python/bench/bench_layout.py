#!/usr/bin/env python3
"""The layout goal in one run: the 12-element dashboard of bench/layout-dashboard.json rendered
once the fonts are loaded, by the layout library in C++ (bench/bench_layout.cpp; goal: under
2 ms) and through epd29.Layout.render, beside the same drawing done with PIL's ImageDraw on a
mode '1' image, as a Python sign program does it today.

    cmake --build build --target epd29_bench_layout
"""
import argparse
import json
import pathlib
import subprocess
import tempfile
import time

import epd29

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DASHBOARD = SOURCE_DIR / "bench" / "layout-dashboard.json"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ICON_FONT = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
GOAL = 2e-3


def best(run, rounds=7, seconds=0.3):
    """The fastest mean time per call of `run` over a few rounds of about `seconds` each."""
    run()
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            run()
        if time.perf_counter() - start > seconds / 10:
            break
        n *= 2
    figures = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            run()
        figures.append((time.perf_counter() - start) / n)
    return min(figures)


def pil_dashboard():
    """The dashboard's twelve elements drawn with PIL, its fonts loaded first."""
    from PIL import Image, ImageDraw, ImageFont
    fonts = {size: ImageFont.truetype(FONT, size) for size in (14, 15, 16, 28, 36)}
    icons = ImageFont.truetype(ICON_FONT, 48)
    image = Image.new("1", (296, 128), 1)
    rain = [0, 0, 10, 40, 80, 60, 30, 10, 0, 0, 0, 20]
    temp = [15]

    def wrapped(draw, text, font, width):
        lines, line = [], ""
        for word in text.split():
            candidate = (line + " " + word).strip()
            if line and draw.textlength(candidate, font=font) > width:
                lines.append(line)
                line = word
            else:
                line = candidate
        return lines + [line]

    def draw():
        image.paste(1, (0, 0, 296, 128))
        d = ImageDraw.Draw(image)
        temp[0] = 15 + (temp[0] + 1) % 10
        d.text((6, 6), "\ue430", font=icons, fill=0)
        d.text((64, 4), f"{temp[0]:.1f}°", font=fonts[36], fill=0)
        d.text((66, 48), f"↑{24:.0f}° ↓{13:.0f}°", font=fonts[14], fill=0)
        d.line((176, 6, 176, 74), fill=0)
        for i, line in enumerate(wrapped(d, "Sunday 3 January", fonts[16], 111)):
            d.text((182, 4 + 19 * i), line, font=fonts[16], fill=0)
        d.text((292, 74), time.strftime("%H:%M"), font=fonts[28], fill=0, anchor="rb")
        d.line((4, 80, 291, 80), fill=0)
        d.text((6, 86), "09:30 Stand-up, room 2", font=fonts[15], fill=0)
        d.text((6, 106), "14:00 Dentist", font=fonts[15], fill=0)
        d.rectangle((200, 86, 290, 98), outline=0)
        d.rectangle((202, 88, 202 + round(0.64 * 87) - 1, 96), fill=0)
        points = [(200 + round(i * 90 / (len(rain) - 1)), 124 - round(v / 100 * 22))
                  for i, v in enumerate(rain)]
        d.line(points, fill=0)
        d.ellipse((points[-1][0] - 2, points[-1][1] - 2, points[-1][0] + 2, points[-1][1] + 2), fill=0)
        d.rounded_rectangle((0, 0, 295, 127), radius=6, outline=0)
    return draw


def ours_dashboard():
    layout = epd29.Layout(DASHBOARD)
    temp = [15]

    def draw():
        temp[0] = 15 + (temp[0] + 1) % 10
        layout.render(temp=temp[0])
    return draw


def cpp_seconds(program):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = json.load(open(out.name))
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}
    for b in report["benchmarks"]:
        if b["run_name"] == "BM_LayoutDashboard":
            return b["real_time"] * scale[b["time_unit"]]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", help="bench/epd_bench_layout")
    args = parser.parse_args()
    print("12-element dashboard, fonts loaded (time per render)")
    try:
        pil = best(pil_dashboard())
        print(f"  PIL ImageDraw, mode '1'            {pil * 1e3:8.3f} ms")
    except ImportError:
        pil = None
        print("  PIL ImageDraw                      (python3-pil is not installed)")

    def line(name, seconds):
        versus = f"   {seconds / pil:5.2f} x PIL" if pil else ""
        print(f"  {name:<34} {seconds * 1e3:8.3f} ms{versus}   goal < {GOAL * 1e3:.0f} ms: "
              f"{'met' if seconds < GOAL else 'NOT met'}")
    if args.cpp:
        cpp = cpp_seconds(args.cpp)
        if cpp is not None:
            line("layout library in C++", cpp)
    line("epd29.Layout.render (Python)", best(ours_dashboard()))


if __name__ == "__main__":
    main()
