#!/usr/bin/env python3
"""A photograph on the panel with a clock over it, updated by partial refreshes.

    photo.py PICTURE [--steps N] [--interval SECONDS]

The picture goes through the same pipeline as `epd render` (filled, cropped to the centre),
then a caption bar with the time of day is drawn over it and shown without the full-screen
flash, once a step. Without a panel (a build on the virtual panel) the frames land in
epd-frames/.
"""
import argparse
import datetime
import time

import epd29


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("picture", help="a PNG, JPEG, BMP, GIF or PNM file")
    parser.add_argument("--steps", type=int, default=5, help="partial updates (5)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between them (1)")
    args = parser.parse_args()

    photo = epd29.render(args.picture, fit="cover")
    with epd29.Panel() as panel:
        panel.show(photo, refresh="partial")  # the first partial is a full refresh: the base
        for _ in range(args.steps):
            time.sleep(args.interval)
            frame = photo.copy()
            frame.clear_window(0, 100, 296, 128)  # a white bar: rows 100 to 127
            frame.line(1, 101, 296, 101)  # dots of size 1 land one up and left: row 100
            frame.time(8, 104, datetime.datetime.now(), font=20)
            panel.show(frame, refresh="partial")  # only the caption changes


if __name__ == "__main__":
    main()
