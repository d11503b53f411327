#!/usr/bin/env python3
"""The Python module against the C++ stack, side by side in one run.

Prints two tables. First, for a few drawing calls, the time per call in C++ (Google
Benchmark, the peer program bench_peer.cpp), through the module, and the difference: the
Python overhead per call (the Python figures have the time of an empty loop taken off).
Then the time of a full `show` of a drawn picture on the virtual panel (busy for a few reads),
C++ against Python, with their ratio against the goal of 1.10: the mean show of a round, and
the fastest single show (the steadiest figure on a loaded machine, since other work only ever
adds time). The two sides take turns for five rounds, and each figure is its best round.

    cmake --build build --target epd29_bench_python
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import epd29

SHOW_GOAL = 1.10


def peer_figures(peer):
    """One run of the C++ peer: nanoseconds per iteration of each of its benchmarks."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([peer, f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, EPD_SIM_OUT="-"))
        with open(out.name) as f:
            report = json.load(f)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    figures = {b["run_name"]: b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]}
    for b in report["benchmarks"]:
        if "best_ns" in b:
            figures[b["run_name"] + ":best"] = b["best_ns"]
    return figures


def per_call(call, n):
    """Nanoseconds per call, the loop's own time taken off."""
    def run(f):
        start = time.perf_counter_ns()
        for _ in range(n):
            f()
        return time.perf_counter_ns() - start

    def nothing():
        pass
    return (run(call) - run(nothing)) / n


def show_ns(canvas, reps=300):
    """Nanoseconds of Panel.show(canvas) on a fresh virtual panel, open and close untimed: the
    mean of `reps` shows, as Google Benchmark reports the peer's, and the fastest one. With no
    state file, as the peer shows: the state file's lock, checks and synced writes are the
    same C++ code for both front ends, and are a disk's time rather than the module's."""
    times = []
    for _ in range(reps):
        epd29._vpanel.reset()
        panel = epd29.Panel(state=False)
        start = time.perf_counter_ns()
        panel.show(canvas)
        times.append(time.perf_counter_ns() - start)
        panel.close()
    return sum(times) / reps, min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", required=True, help="the C++ peer program (epd29_bench_peer)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of both sides (5)")
    args = parser.parse_args()

    canvas = epd29.Canvas()
    calls = [
        ("pixel(10, 10)", "BM_Pixel", lambda: canvas.pixel(10, 10), 100_000),
        ("pixel(10, 10, color=0)", "BM_Pixel", lambda: canvas.pixel(10, 10, color=0), 100_000),
        ("line(10, 10, 200, 100)", "BM_Line", lambda: canvas.line(10, 10, 200, 100), 10_000),
        ('text(10, 10, "Hello, panel", font=16)', "BM_Text",
         lambda: canvas.text(10, 10, "Hello, panel", font=16), 10_000),
    ]
    picture = epd29.Canvas()
    picture.rectangle(1, 1, 296, 128)
    picture.text(20, 40, "A picture", font=24)
    picture.circle(240, 64, 40, fill=epd29.SHAPE_FILLED)
    virtual = epd29.PANEL == "virtual"

    # Rounds of C++ then Python, keeping each figure's best round: other work on the machine
    # only ever adds time, and taking turns gives both sides the same chances.
    cpp, py = {}, {}
    for _ in range(args.rounds):
        for name, value in peer_figures(args.peer).items():
            cpp[name] = min(value, cpp.get(name, value))
        for name, _, call, n in calls:
            value = per_call(call, n)
            py[name] = min(value, py.get(name, value))
        if virtual:
            mean, best = show_ns(picture)
            py["show"] = min(mean, py.get("show", mean))
            py["show:best"] = min(best, py.get("show:best", best))

    print(f"{'drawing call':40} {'C++ ns':>10} {'Python ns':>10} {'overhead ns':>12}")
    for name, peer_name, _, _ in calls:
        print(f"{name:40} {cpp[peer_name]:10.1f} {py[name]:10.1f} "
              f"{py[name] - cpp[peer_name]:12.1f}")
    print()
    if not virtual:
        print("show: this build's module drives the real panel; the show figure needs the "
              "virtual panel (-DEPD_PANEL=virtual)")
        return
    print(f"{'full show, virtual panel':40} {'C++ ms':>10} {'Python ms':>10} {'ratio':>12}")
    for label, key in (("mean of a round", "show"), ("fastest single show", "show:best")):
        peer = cpp["BM_ShowFull" + key[4:]]
        ratio = py[key] / peer
        print(f"{label:40} {peer / 1e6:10.3f} {py[key] / 1e6:10.3f} {ratio:12.3f}"
              f"   (goal <= {SHOW_GOAL:.2f}: {'met' if ratio <= SHOW_GOAL else 'NOT met'})")


if __name__ == "__main__":
    main()
