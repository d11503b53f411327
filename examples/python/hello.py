#!/usr/bin/env python3
"""Hello on the panel: a frame, a title and a line of small text, with a full refresh.

Without a panel (a build on the virtual panel) the picture lands in epd-frames/.
"""
import datetime

import epd29

canvas = epd29.Canvas()  # 296 x 128, the panel seen landscape
canvas.rectangle(3, 3, 295, 127, width=2)
canvas.text(24, 20, "Hello, Python", font=24)
canvas.line(24, 50, 272, 50)
canvas.text(24, 62, "import epd29: the panel from Python", font=12)
canvas.circle(250, 100, 12, fill=epd29.SHAPE_FILLED)
canvas.time(24, 96, datetime.time(12, 34, 56), font=16)

with epd29.Panel() as panel:  # leaves the panel asleep, whatever happens inside
    panel.show(canvas)
