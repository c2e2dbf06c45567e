#!/usr/bin/env python3
"""Copies a release archive with the last byte of one of its files changed,
everything else as it was: the archive check must catch it.

Usage: change-one-byte.py ARCHIVE OUTPUT NAME   (NAME as the archive names it)
"""

import sys
import zipfile


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    changed = False
    with zipfile.ZipFile(argv[1]) as src, zipfile.ZipFile(argv[2], "w") as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == argv[3] and data:
                data = data[:-1] + bytes([data[-1] ^ 1])
                changed = True
            dst.writestr(info, data)
    if not changed:
        sys.exit(f"{argv[1]} has no file {argv[3]} to change")


if __name__ == "__main__":
    main(sys.argv)
