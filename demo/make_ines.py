#!/usr/bin/env python3
"""Packs a 16 KiB program bank and a generated 8 KiB tile bank into an
iNES image: header, program bank, tile bank.

Usage: make_ines.py <program.bin> <out.nes> <variant>
The variant (a small number) changes the decorative tiles so that the
images' tile banks differ."""

import sys

# 5x7 glyphs for digits and capital letters, one string per row.
FONT = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11100", "10010", "10001", "10001", "10001", "10010", "11100"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
}


def glyph_tile(rows):
    """Two bit planes of an 8x8 tile: the glyph in plane 0, its shadow in plane 1."""
    plane0 = []
    for y in range(8):
        bits = rows[y] if y < 7 else "00000"
        plane0.append(int(bits, 2) << 2)
    plane1 = [((plane0[y - 1] >> 1) if y > 0 else 0) & ~plane0[y] & 0xFF for y in range(8)]
    return bytes(plane0 + plane1)


def pattern_tile(index, variant):
    """Decorative tiles: stripes, checkers, diagonals and blocks."""
    kind = (index + variant) % 6
    rows0, rows1 = [], []
    for y in range(8):
        if kind == 0:
            r0, r1 = 0xFF if y % 2 == 0 else 0x00, 0xAA
        elif kind == 1:
            r0, r1 = 0xAA if y % 2 == 0 else 0x55, 0x0F
        elif kind == 2:
            r0, r1 = (0x80 >> y) | (0x01 << y), 0xFF >> y
        elif kind == 3:
            r0, r1 = 0xF0 if y < 4 else 0x0F, 0x3C if 2 <= y < 6 else 0
        elif kind == 4:
            r0, r1 = (0x18 << (y % 3)) & 0xFF, 0x81
        else:
            r0, r1 = ((index * 37 + y * 11) ^ variant) & 0xFF, (index + y * 3) & 0xFF
        rows0.append(r0)
        rows1.append(r1)
    return bytes(rows0 + rows1)


def tile_bank(variant):
    tiles = bytearray()
    # tile $00: blank; tiles for the characters at their code points
    by_code = {ord(ch): glyph_tile(rows) for ch, rows in FONT.items()}
    for code in range(256):
        if code in by_code:
            tiles += by_code[code]
        elif 0x80 <= code < 0xC0:
            tiles += pattern_tile(code, variant)
        else:
            tiles += bytes(16)
    tiles += bytes(16 * 256)  # second pattern table left empty
    return bytes(tiles)


def main():
    program_path, out_path, variant = sys.argv[1], sys.argv[2], int(sys.argv[3])
    program = open(program_path, "rb").read()
    if len(program) != 16384:
        sys.exit(f"{program_path}: program bank is {len(program)} bytes, expected 16384")
    header = bytes([0x4E, 0x45, 0x53, 0x1A, 1, 1, 0, 0]) + bytes(8)
    with open(out_path, "wb") as f:
        f.write(header + program + tile_bank(variant))


if __name__ == "__main__":
    main()
