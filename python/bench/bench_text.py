#!/usr/bin/env python3
"""The text goals, side by side in one run.

1. Laying out and drawing a five-line dashboard with an icon, after the fonts are loaded:
   PIL's ImageDraw.text on a mode '1' image (what Python e-paper programs do today) against
   the text library through Canvas.text, and in C++ (bench/bench_text.cpp); the goal is at
   most half of PIL's time.
2. `epd text "..." -o x.png` as a whole process, in the default TrueType font against the
   bitmap font 24 of earlier versions; the goal is within 2x.
3. The glyph cache after text made to fill it, against its bound (under 4 MB).
4. 'a' and thousands of combining marks laid out, beside HarfBuzz shaping them all once (the
   layout did that at every size it tried, in time quadratic in the marks).

    cmake --build build --target epd29_bench_text
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import epd29

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ICON_FONT = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
SUN = "\ue430"  # wb_sunny
LINES = [":wb_sunny: 21 °C München", "Mo 24. Dezember", "Bus 12: 3 min, 15 min",
         "Grüße von Zuhause", "Akku 87 % · WLAN ok"]
SPEED_GOAL = 0.5
PROCESS_GOAL = 2.0
CACHE_GOAL = 4 << 20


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
    from PIL import Image, ImageDraw, ImageFont
    font = ImageFont.truetype(FONT, 20)
    icons = ImageFont.truetype(ICON_FONT, 20)
    rest = LINES[0].replace(":wb_sunny:", "")
    image = Image.new("1", (296, 128), 1)

    def draw():
        image.paste(1, (0, 0, 296, 128))
        d = ImageDraw.Draw(image)
        d.text((0, 0), SUN, font=icons, fill=0)
        d.text((20, 0), rest, font=font, fill=0)
        for i, line in enumerate(LINES[1:], 1):
            d.text((0, 25 * i), line, font=font, fill=0)
    return draw


def ours_dashboard():
    canvas = epd29.Canvas()

    def draw():
        canvas.clear(epd29.COLOR_WHITE)
        for i, line in enumerate(LINES):
            canvas.text(0, 25 * i, line, font="DejaVu Sans", size=20)
    return draw


def cpp_figures(program):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out.name) as f:
            report = json.load(f)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}
    return {b["run_name"]: dict(b, seconds=b["real_time"] * scale[b["time_unit"]])
            for b in report["benchmarks"]}


def process_time(args, rounds=15):
    """The fastest of `rounds` whole runs of the epd tool."""
    figures = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        figures.append(time.perf_counter() - start)
    return min(figures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", help="bench/epd_bench_text")
    parser.add_argument("--epd", help="the epd tool")
    args = parser.parse_args()

    print("Five-line dashboard with an icon, fonts loaded (time per dashboard)")
    pil = best(pil_dashboard())
    ours = best(ours_dashboard())
    print(f"  PIL ImageDraw.text, mode '1'       {pil * 1e6:9.1f} us")
    print(f"  epd29 Canvas.text (Python)         {ours * 1e6:9.1f} us   {ours / pil:5.2f} x PIL"
          f"   goal <= {SPEED_GOAL:.2f}: {'met' if ours / pil <= SPEED_GOAL else 'NOT met'}")
    figures = cpp_figures(args.cpp) if args.cpp else {}
    if "BM_TextDashboard" in figures:
        cpp = figures["BM_TextDashboard"]["seconds"]
        print(f"  text library in C++                {cpp * 1e6:9.1f} us   {cpp / pil:5.2f} x PIL"
              f"   goal <= {SPEED_GOAL:.2f}: {'met' if cpp / pil <= SPEED_GOAL else 'NOT met'}")
    if "BM_TextDashboardAutoSize" in figures:
        auto = figures["BM_TextDashboardAutoSize"]
        print(f"  the same as one block, auto size   {auto['seconds'] * 1e6:9.1f} us   "
              f"(size {auto['size']:.0f} px, found in 1-px steps)")

    if args.epd:
        print("\n`epd text ... -o x.png`, whole process (fastest of 15)")
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "x.png")
            text = "Back at 3 pm"
            env = dict(os.environ)
            bitmap = process_time([args.epd, "text", "--font", "24", text, "-o", out])
            truetype = process_time([args.epd, "text", text, "-o", out])
            print(f"  bitmap font 24 (earlier default)   {bitmap * 1e3:9.2f} ms")
            print(f"  TrueType, size auto (new default)  {truetype * 1e3:9.2f} ms   "
                  f"{truetype / bitmap:5.2f} x   goal <= {PROCESS_GOAL:.1f}: "
                  f"{'met' if truetype / bitmap <= PROCESS_GOAL else 'NOT met'}")
            del env

    bounds = [b for name, b in figures.items() if name.startswith("BM_TextGlyphCacheBound")]
    if bounds:
        print("\nGlyph cache after 3000 distinct ideographs")
        for b in bounds:
            print(f"  {b['run_name'].split('/')[1]:>4} px: {b['cache_bytes'] / 1e6:6.2f} MB of a bound of "
                  f"{b['bound_bytes'] / 1e6:.2f} MB   goal < {CACHE_GOAL / (1 << 20):.0f} MiB: "
                  f"{'met' if b['cache_bytes'] < CACHE_GOAL else 'NOT met'}")

    marks = {b["run_name"].split("/")[1]: b["seconds"] for name, b in figures.items()
             if name.startswith("BM_TextCombiningMarks/")}
    whole = {b["run_name"].split("/")[1]: b["seconds"] for name, b in figures.items()
             if name.startswith("BM_TextCombiningMarksShapedWhole/")}
    if marks:
        print("\n'a' and N combining marks, the whole layout at the automatic size")
        print("  (before: the layout shaped every mark at each size it tried, about 15 times the")
        print("  HarfBuzz figure beside; now marks past 30 in a row are left out)")
        for n, seconds in marks.items():
            before = f"   HarfBuzz shaping all once {whole[n] * 1e3:9.2f} ms" if n in whole else ""
            print(f"  N = {n:>5}: {seconds * 1e3:8.3f} ms{before}")


if __name__ == "__main__":
    main()
