# SPDX-License-Identifier: GPL-3.0-or-later
"""Finds a tool button of the main window in a screenshot of it.

Usage: toolbutton_at.py <screenshot> <n>
Prints "x y", the middle of the n-th button (from 1, left to right) in the
tool bar below the menu bar. The bar ends at the first line drawn across the
whole width; its buttons are runs of columns that hold something else than
the bar's own colour, a caption or a picture, and a run of 8 or more plain
columns parts two buttons. The search field at the right end is not reached.
"""
import sys

from screenpixels import read_pixels

shot, wanted = sys.argv[1], int(sys.argv[2])
top, height, width = 20, 100, 760
pixels, counts = read_pixels(shot, f"{width}x{height}+0+{top}"), {}
for colour in pixels.values():
    counts[colour] = counts.get(colour, 0) + 1
plain = max(counts, key=counts.get)


def drawn(x, y):
    return sum(abs(a - b) for a, b in zip(pixels.get((x, y), plain), plain)) > 60


edges = [y for y in range(4, height) if sum(drawn(x, y) for x in range(width)) > width * 0.8]
if not edges:
    sys.exit("no lower edge of the tool bar")
bottom = edges[0]
columns = []
for x in range(width):
    rows = [y for y in range(bottom) if drawn(x, y)]
    columns.append(rows if len(rows) >= 2 else [])

buttons, start, last, gap = [], None, 0, 0
for x, rows in enumerate(columns + [[]] * 8):
    if rows:
        if start is None:
            start = x
        gap, last = 0, x
    elif start is not None:
        gap += 1
        if gap >= 8:
            buttons.append((start, last))
            start = None
if wanted > len(buttons):
    sys.exit(f"only {len(buttons)} buttons: {buttons}")
left, right = buttons[wanted - 1]
ys = [y for x in range(left, right + 1) for y in columns[x]]
print((left + right) // 2, top + (min(ys) + max(ys)) // 2)
