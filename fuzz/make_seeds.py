#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the demo programs.

usage: make_seeds.py DEMO_ROM_DIR OUT_DIR

OUT_DIR/sample_fuzz/ gets, per demo program, small images of its code in each
container the loader recognises (iNES, Game Boy, Genesis) and raw.
OUT_DIR/pipeline_fuzz/ and OUT_DIR/evidence_fuzz/ get inputs of one to four
such images in the layout fuzz_input.h describes.
Only the project's own demo programs are used.
"""
import json
import os
import sys

# Must match kSeparator in fuzz_input.h.
SEPARATOR = b"\xf0OSTRIX\xf1"
CODE_BYTES = 1024


def program_code(image):
    """The start of an iNES image's program ROM and its three vectors."""
    banks = image[4] or 1
    prg = image[16:16 + banks * 16384]
    body = prg[:-6].rstrip(b"\xff").rstrip(b"\x00")
    return body[:CODE_BYTES], prg[-6:]


def containers(code, vectors):
    ines = bytes([0x4E, 0x45, 0x53, 0x1A, 1]) + bytes(11) + code + vectors
    gameboy = bytearray(0x150)
    gameboy[0x104:0x10A] = bytes([0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D])
    genesis = bytearray(0x200)
    genesis[0x100:0x104] = b"SEGA"
    return {
        "ines": ines,
        "gameboy": bytes(gameboy) + code,
        "genesis": bytes(genesis) + code,
        "raw": code + vectors,
    }


def write_truth_seeds(out_dir):
    """Small truth tables of a made-up instruction set, one per shape of
    entry the parser reads (lengths with alternatives, each flow class, an
    unofficial entry)."""
    flows = ["other", "call", "ret", "jmp", "jcc"]
    entries = []
    for i, byte in enumerate(range(0, 256, 23)):
        entry = {"hex": "0x%02X" % byte, "official": i % 5 != 4, "mnemonic": "op%d" % i,
                 "length": 1 + i % 4, "cf": flows[i % len(flows)]}
        if i % 3 == 0:
            entry["length_alt"] = [2 + i % 3]
        entries.append(entry)
    for count in (1, 3, len(entries)):
        table = {"isa": "made-up", "cpu": "none", "official_count": count, "opcodes": entries[:count]}
        with open(os.path.join(out_dir, "truth_%d.json" % count), "w") as f:
            json.dump(table, f)


def main():
    demo_dir, out_dir = sys.argv[1], sys.argv[2]
    sample_dir = os.path.join(out_dir, "sample_fuzz")
    pipeline_dir = os.path.join(out_dir, "pipeline_fuzz")
    evidence_dir = os.path.join(out_dir, "evidence_fuzz")
    truth_dir = os.path.join(out_dir, "truth_table_fuzz")
    os.makedirs(sample_dir, exist_ok=True)
    os.makedirs(pipeline_dir, exist_ok=True)
    os.makedirs(evidence_dir, exist_ok=True)
    os.makedirs(truth_dir, exist_ok=True)
    write_truth_seeds(truth_dir)
    images = []
    for name in sorted(os.listdir(demo_dir)):
        if not name.endswith(".nes"):
            continue
        with open(os.path.join(demo_dir, name), "rb") as f:
            code, vectors = program_code(f.read())
        stem = name[:-4]
        for kind, data in containers(code, vectors).items():
            with open(os.path.join(sample_dir, "%s_%s" % (stem, kind)), "wb") as f:
                f.write(data)
        images.append((stem, code[:512] + vectors))
    # First byte: low two bits give the file count less one, the rest pick
    # the extensions (see pipeline_fuzz.cpp).
    for i, (stem, image) in enumerate(images):
        count = 1 + i % 4
        parts = [image] + [images[(i + k) % len(images)][1] for k in range(1, count)]
        data = bytes([(count - 1) | (i << 2) & 0xFC]) + SEPARATOR.join(parts)
        for target_dir in (pipeline_dir, evidence_dir):
            with open(os.path.join(target_dir, "%s_x%d" % (stem, count)), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
