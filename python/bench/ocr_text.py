#!/usr/bin/env python3
"""Readability of rendered text, read back by an OCR engine, beside PIL's.

German, French and English sentences are rendered at every size from 10 to 32 px in DejaVu
Sans three ways: by `epd text --font "DejaVu Sans" --size N` (the size's chosen rendering),
by the text library forced to hinted monochrome and to grey with a threshold (the measurement
behind the choice), and by PIL's ImageDraw on a mode '1' image with the same lines (what
Python e-paper programs do today). Tesseract (Debian's tesseract-ocr with its deu, fra and eng
data) reads each, enlarged four times without smoothing; the table gives the character error
rate per size: edits to the truth over its length. The goal: epd's rate no higher than PIL's
at any size. Tesseract is only a proxy; --keep DIR keeps the pictures to look at.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/ocr_text.py --epd build/cli/epd
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import tempfile

import epd29

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SENTENCES = {
    "deu": ["Grüße aus München: Käse, Öl und süße Äpfel.",
            "Der Zug nach Köln fährt um 8:15 Uhr ab.",
            "Heute ist es sonnig, morgen regnet es.",
            "Bitte schließen Sie die Tür hinter sich."],
    "fra": ["Où est la forêt? Déjà vu, le garçon à l'école.",
            "Le train pour Lyon part à midi et quart.",
            "Il fait beau aujourd'hui, demain il pleut.",
            "Merci de fermer la fenêtre en partant."],
    "eng": ["The quick brown fox jumps over the lazy dog.",
            "The next bus to the station leaves at noon.",
            "It is sunny today and it will rain tomorrow.",
            "Please close the door behind you when leaving."],
}
SIZES = range(int(os.environ.get("OCR_FROM", 10)), int(os.environ.get("OCR_TO", 32)) + 1)
SCALE = 4


def distance(a, b):
    """Levenshtein distance."""
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def normal(text):
    return " ".join(text.replace("\u2019", "'").split())


def ocr(path, lang):
    from PIL import Image
    image = Image.open(path).convert("L")
    big = image.resize((image.width * SCALE, image.height * SCALE), Image.NEAREST)
    framed = Image.new("L", (big.width + 80, big.height + 80), 255)
    framed.paste(big, (40, 40))
    enlarged = path + ".x4.png"
    framed.save(enlarged)
    # One thread each: the pool runs several at once.
    out = subprocess.run(["tesseract", enlarged, "-", "-l", lang, "--psm", "6"],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    return normal(out)


def render_pil(lines, size, path):
    from PIL import Image, ImageDraw, ImageFont
    font = ImageFont.truetype(FONT, size)
    ascent, descent = font.getmetrics()
    image = Image.new("1", (296, 128), 1)
    draw = ImageDraw.Draw(image)
    for i, line in enumerate(lines):
        draw.text((0, i * (ascent + descent)), line, font=font, fill=0)
    image.save(path)


def render_library(text, size, render, path):
    canvas = epd29.Canvas()
    canvas.text_box(0, 0, 296, 128, text, font="DejaVu Sans", size=size, render=render)
    canvas.to_image().save(path)


def one(job):
    epd, work, lang, index, size = job
    text = SENTENCES[lang][index]
    lines = epd29.Canvas().measure_text(text, font="DejaVu Sans", size=size, width=296)["lines"]
    paths = {k: os.path.join(work, f"{lang}{index}-{size}-{k}.png") for k in ("epd", "mono", "grey", "pil")}
    subprocess.run([epd, "text", "--font", "DejaVu Sans", "--size", str(size), "--valign", "top",
                    text, "-o", paths["epd"]], check=True, stderr=subprocess.DEVNULL)
    render_library(text, size, "mono", paths["mono"])
    render_library(text, size, "grey", paths["grey"])
    render_pil(lines, size, paths["pil"])
    truth = normal(text)
    return lang, size, len(truth), {k: distance(ocr(p, lang), truth) for k, p in paths.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epd", required=True, help="the epd tool")
    parser.add_argument("--keep", help="a folder to keep the pictures in")
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    if not shutil.which("tesseract"):
        raise SystemExit("ocr_text: tesseract is not installed (tesseract-ocr, -deu, -fra, -eng)")
    work = args.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    jobs = [(args.epd, work, lang, i, size) for size in SIZES for lang in SENTENCES
            for i in range(len(SENTENCES[lang]))]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, jobs))
    print("Character error rate by size, deu + fra + eng (lower is better)")
    print(" size     PIL     epd    mono    grey   epd <= PIL")
    totals = {"pil": 0, "epd": 0, "mono": 0, "grey": 0}
    chars = 0
    worse = []
    for size in SIZES:
        rows = [r for r in results if r[1] == size]
        n = sum(r[2] for r in rows)
        edits = {k: sum(r[3][k] for r in rows) for k in totals}
        for k in totals:
            totals[k] += edits[k]
        chars += n
        ok = edits["epd"] <= edits["pil"]
        if not ok:
            worse.append(size)
        print(f" {size:4d}  " + "  ".join(f"{edits[k] / n:6.3f}" for k in ("pil", "epd", "mono", "grey")) +
              f"   {'yes' if ok else 'NO'}")
    print(" all   " + "  ".join(f"{totals[k] / chars:6.3f}" for k in ("pil", "epd", "mono", "grey")))
    print("goal met at every size" if not worse else f"goal NOT met at {worse}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
