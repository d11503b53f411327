"""A dashboard with an icon and words in other languages, in TrueType text."""
import epd29

canvas = epd29.Canvas()
canvas.text_box(0, 0, 296, 60, ":wb_sunny: 21 °C", font="DejaVu Sans", valign="middle")
canvas.line(4, 60, 292, 60)
canvas.text_box(0, 62, 296, 66, "Grüße aus München\nOù est la forêt ? :directions_bus: 3 min",
                font="DejaVu Sans", size=18, margin=4)
with epd29.Panel() as panel:
    panel.show(canvas)
