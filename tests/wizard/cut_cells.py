# SPDX-License-Identifier: GPL-3.0-or-later
"""Finds the cut texts of the result table in a screenshot of the main window.

Usage: cut_cells.py <screenshot>
The table's header is the lowest band of the header gradient's warm greys
(red equal to green, blue about 10 below), 200 pixels or more a row (40 in
its rows of titles); its
rows go down to where the table's white (or a selected row's saturated
colour) gives way to the window's grey. Each title starts a column, 5
pixels in from its left edge (the sort mark beside a title, less than 6
pixels high, is none). In each line of text, ink parted by more than 7
plain pixels is one text, and it belongs to the column its start lies in.
A text that does not fit its cell is drawn shortened, ending in "...":
three dots, each at most 3 pixels wide and high, in the lower half of the
line, close together.
Prints one line per column, left to right: where its title starts, the
number of its texts (the title's among them) and how many end in "...".
"""
import sys

from screenpixels import read_pixels

pixels = read_pixels(sys.argv[1])
width = max(x for x, _ in pixels) + 1
height = max(y for _, y in pixels) + 1


def warm_grey(colour):
    red, green, blue = colour
    return abs(red - green) <= 1 and 217 <= red <= 253 and 7 <= red - blue <= 13


def mode(colours):
    counts = {}
    for colour in colours:
        counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get)


def differs(a, b):
    return sum(abs(p - q) for p, q in zip(a, b)) > 150


# Each row's warm greys: how many, the first and the one after the last.
runs = {}
for y in range(height):
    xs = [x for x in range(width) if warm_grey(pixels[(x, y)])]
    runs[y] = (len(xs), xs[0], xs[-1] + 1) if xs else (0, 0, 0)
band = [y for y in range(height) if runs[y][0] >= 200]
if not band:
    sys.exit("no table header in the screenshot")
# The lowest such band, with its rows of titles, whose ink leaves fewer.
bottom = band[-1]
while bottom + 1 in runs and runs[bottom + 1][0] >= 40:
    bottom += 1
top = bottom
while top - 1 in runs and runs[top - 1][0] >= 40:
    top -= 1
left = min(runs[y][1] for y in range(top, bottom + 1))
right = max(runs[y][2] for y in range(top, bottom + 1))


def table_row(y):
    ground = mode(pixels[(x, y)] for x in range(left, right))
    return ground == (255, 255, 255) or max(ground) - min(ground) >= 60


end = bottom + 1
# (The header's lower line comes first.)
while end < min(height, bottom + 4) and not table_row(end):
    end += 1
while end < height and table_row(end):
    end += 1


def text_lines(y0, y1):
    """The lines of text between the rows: for each, its ink as {x: [y...]}."""
    found, current = [], None
    for y in range(y0, y1):
        row = [pixels[(x, y)] for x in range(left, right)]
        ground = mode(row)
        header = warm_grey(ground)
        ink = [left + i for i, colour in enumerate(row)
               if differs(colour, ground) and not (header and warm_grey(colour))]
        if ink:
            if current is None:
                current = {"top": y, "ink": {}}
                found.append(current)
            current["bottom"] = y
            for x in ink:
                current["ink"].setdefault(x, []).append(y)
        else:
            current = None
    return found


def texts(line):
    """The line's texts: runs of ink columns parted by more than 7 plain ones."""
    found = []
    for x in sorted(line["ink"]):
        if found and x - found[-1][-1] <= 8:
            found[-1].append(x)
        else:
            found.append([x])
    return found


def ink_height(line, text):
    ys = [y for x in text for y in line["ink"][x]]
    return max(ys) - min(ys) + 1


def ends_in_dots(line, text):
    glyphs = []
    for x in text:
        if glyphs and x == glyphs[-1][-1] + 1:
            glyphs[-1].append(x)
        else:
            glyphs.append([x])
    if len(glyphs) < 4:
        return False
    half = (line["top"] + line["bottom"]) / 2
    last = glyphs[-3:]
    for glyph in last:
        ys = [y for x in glyph for y in line["ink"][x]]
        if len(glyph) > 3 or max(ys) - min(ys) > 2 or min(ys) < half:
            return False
    return all(last[i + 1][0] - last[i][-1] <= 5 for i in range(2))


titles = [line for line in text_lines(top, bottom + 1) if line["bottom"] - line["top"] >= 5]
if len(titles) != 1:
    sys.exit(f"the header holds {len(titles)} lines of text")
heading = [text for text in texts(titles[0]) if ink_height(titles[0], text) >= 6]
starts = [text[0] - 5 for text in heading]
counts = [[1, int(ends_in_dots(titles[0], text))] for text in heading]
for line in text_lines(bottom + 1, end):
    if line["bottom"] - line["top"] < 4:
        continue
    for text in texts(line):
        column = max([i for i, start in enumerate(starts) if start <= text[0]], default=0)
        counts[column][0] += 1
        counts[column][1] += int(ends_in_dots(line, text))
for start, (found, cut) in zip(starts, counts):
    print(start, found, cut)
