# SPDX-License-Identifier: GPL-3.0-or-later
"""The pixels of a screenshot (or of a part of it), as ImageMagick reads them."""
import re
import subprocess


def read_pixels(shot, crop=None):
    """{(x, y): (red, green, blue)} of the screenshot, or of the part WxH+X+Y
    given (its points then counted from the part's corner)."""
    command = ["convert", shot] + (["-crop", crop, "+repage"] if crop else []) + ["-depth", "8", "txt:-"]
    listing = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    pixels = {}
    for line in listing.splitlines():
        match = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
        if match:
            x, y, red, green, blue = map(int, match.groups())
            pixels[(x, y)] = (red, green, blue)
    return pixels
