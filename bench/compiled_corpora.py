#!/usr/bin/env python3
"""Builds ROM corpora with truth tables from C programs compiled by SDCC.

Usage: python3 bench/compiled_corpora.py SRC_DIR OUT_DIR [TARGET ...]

Every *.c in SRC_DIR except sdcc_io.c is a program; sdcc_io.c, if present,
is linked into each. For each target T (all of TARGETS by default):
  OUT_DIR/T/build/P/   the objects, listings and map of program P
  OUT_DIR/T/build/lib/ listings of the library modules the programs link,
                       rebuilt from SDCC's library sources
  OUT_DIR/T/roms/P.bin the 64 KiB image of program P
  OUT_DIR/T/truth.json the opcodes of every listing, each library module
                       counted once per program that links it
"""

import collections
import glob
import json
import os
import re
import shutil
import subprocess
import sys

# How the listings of each target are read. Every instruction is classed as
# 'ret', 'call', 'jmp' (RET, CALL and JMP below, shared by all targets), 'jcc'
# or 'other':
#   jcc       mnemonics of conditional branches
#   jcc_re    a pattern matching further conditional branch mnemonics
#   cond_jmp  jumps that are conditional when written with a condition
#             operand ("jp z, x")
#   prefixes  opcodes that only select another opcode page (their class is
#             'other'); None guesses them from the listings: six or more
#             mnemonics and more than one length
# and how its programs and library are built:
#   asm       assembler of the library's .s/.asm modules
#   flags     extra compiler flags
#   srec      the linker writes Motorola S-records instead of Intel hex
Z80_LIKE = dict(jcc={'djnz'}, cond_jmp={'jp', 'jr', 'jrl'})
HC08_LIKE = dict(asm='sdas6808', srec=True, prefixes={0x9E},
                 jcc={'brset', 'brclr', 'cbeq', 'cbeqa', 'cbeqx', 'dbnz', 'dbnza', 'dbnzx'},
                 jcc_re=r'(?!bit|bih|bil)b..')   # beq, bcc, ... but not bit
TARGETS = {
    'sm83': dict(Z80_LIKE, asm='sdasgb', prefixes={0xCB}),
    'mcs51': dict(asm='sdas8051', flags=['--model-large'], prefixes=set(),
                  jcc={'jz', 'jnz', 'jc', 'jnc', 'jb', 'jnb', 'jbc', 'cjne', 'djnz'}),
    'stm8': dict(asm='sdasstm8', prefixes={0x72, 0x90, 0x91, 0x92},
                 jcc={'btjt', 'btjf'}, jcc_re=r'jr.*'),
    'hc08': HC08_LIKE,
    's08': HC08_LIKE,
    'r2k': dict(Z80_LIKE, asm='sdasrab', prefixes={0xCB, 0xDD, 0xED, 0xFD}),
    'tlcs90': dict(Z80_LIKE, asm='sdastlcs90', prefixes=None),
}
RET = {'ret', 'reti', 'retn', 'lret', 'rts', 'rti', 'retf', 'iret'}
CALL = {'call', 'lcall', 'acall', 'jsr', 'bsr', 'callr', 'callf', 'rst', 'swi'}
JMP = {'jp', 'jr', 'ljmp', 'sjmp', 'ajmp', 'jmp', 'bra', 'jra', 'jpf', 'ljp', 'jrl'}

# A listing line holding an instruction: address, bytes (with relocation
# marks), optional cycle count, source line number, mnemonic and operands.
LISTING_LINE = re.compile(r'^\s+([0-9A-F]{4,6}) ((?:[0-9A-F]{2}[ rRsSuUvVxX*]?)+)'
                          r'\s*(?:\[\s*\d+\])?\s+\d+\s+(\S+)\s*(.*)$')
LINKED = re.compile(r'(/\S+\.(?:lib|rel))\s*\[([^\]]*)\]')


def run(cmd, cwd):
    """Runs cmd in cwd; returns None on success, else its complaint."""
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode == 0:
        return None
    return ' '.join((r.stderr or r.stdout).split())[:200] or 'failed'


def build_program(cc, src_dir, prog, io, build, rom, srec):
    """Compiles and links one program and writes its image; None on success."""
    os.makedirs(build)
    objs = [prog + '.rel']
    steps = [cc + ['-I' + src_dir, '-c', os.path.join(src_dir, prog + '.c'),
                   '-o', prog + '.rel']]
    if io:
        steps.append(cc + ['-I' + src_dir, '-c', io, '-o', 'io.rel'])
        objs.append('io.rel')
    steps.append(cc + objs + ['-o', prog + '.ihx'])
    if srec:
        steps.append(['objcopy', '-I', 'srec', '-O', 'binary', prog + '.ihx', rom])
    else:
        steps.append(['makebin', '-s', '65536', '-p', prog + '.ihx', rom])
    return next(filter(None, (run(step, build) for step in steps)), None)


def linked_modules(map_file):
    """Names of the library modules (and startup objects) a map file links."""
    text = open(map_file, errors='replace').read()
    start = text.find('Files Linked')
    names = []
    for path, mods in LINKED.findall(text[start:text.find('User Base Address', start)]):
        name = os.path.basename(path) if path.endswith('.rel') else mods.strip()
        name = name[:-4] if name.endswith('.rel') else name
        if name and name not in names:
            names.append(name)
    return names


def build_library(t, cc, lib_src, weights, out):
    """Rebuilds the listing of every linked module; returns the skipped ones."""
    os.makedirs(out)
    skipped = {}
    for mod in sorted(weights):
        cands = [os.path.join(lib_src, t, mod + e) for e in ('.s', '.asm', '.c')]
        src = next(filter(os.path.exists, cands + [os.path.join(lib_src, mod + '.c')]), None)
        obj = os.path.join(out, mod + '.rel')
        if not src:
            err = 'no source'
        elif src.endswith('.c'):
            err = run(cc + ['--max-allocs-per-node', '25000', '-I' + lib_src,
                            '-c', src, '-o', obj], out)
        else:
            err = run([TARGETS[t]['asm'], '-plosgff', '-I' + os.path.dirname(src),
                       obj, src], out)
        if err or not os.path.exists(obj[:-4] + '.lst'):
            skipped[mod] = err or 'no listing'
    return skipped


def branch_class(cfg, mn, ops):
    if mn in RET:
        return 'ret'
    if mn in CALL:
        return 'call'
    if mn in cfg.get('cond_jmp', ()) and ',' in ops:
        return 'jcc'
    if mn in JMP:
        return 'jmp'
    if mn in cfg['jcc'] or ('jcc_re' in cfg and re.fullmatch(cfg['jcc_re'], mn)):
        return 'jcc'
    return 'other'


def truth_table(t, listings):
    """The truth table of weighted listings, and its instruction count."""
    cfg = TARGETS[t]
    lens, cf, mns = (collections.defaultdict(collections.Counter) for _ in range(3))
    total = 0
    for path, wt in listings:
        for line in open(path, errors='replace'):
            m = LISTING_LINE.match(line.rstrip('\n'))
            if not m or m.group(3).startswith('.') or m.group(3).endswith(':'):
                continue
            x = int(m.group(2)[:2], 16)
            mn = m.group(3).lower()
            lens[x][len(re.findall(r'[0-9A-F]{2}', m.group(2)))] += wt
            cf[x][branch_class(cfg, mn, m.group(4))] += wt
            mns[x][mn] += wt
            total += wt
    ops = []
    for x in sorted(lens):
        length = lens[x].most_common(1)[0][0]
        pre = (len(mns[x]) >= 6 and len(lens[x]) >= 2 if cfg['prefixes'] is None
               else x in cfg['prefixes'])
        op = {'hex': '0x%02X' % x, 'official': True,
              'mnemonic': mns[x].most_common(1)[0][0], 'length': length,
              'cf': 'other' if pre else cf[x].most_common(1)[0][0],
              'count': sum(lens[x].values())}
        alt = sorted(n for n in lens[x] if n != length)
        if alt:
            op['length_alt'] = alt
        if pre:
            op['prefix'] = '%02X' % x
        ops.append(op)
    return {'isa': t, 'cpu': t, 'opcodes': ops}, total


def build_target(t, src_dir, out, lib_src):
    cfg = TARGETS[t]
    cc = ['sdcc', '-m' + t] + cfg.get('flags', [])
    build, roms = os.path.join(out, t, 'build'), os.path.join(out, t, 'roms')
    for d in (build, roms):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(roms)
    io = os.path.join(src_dir, 'sdcc_io.c')
    if not os.path.exists(io):
        io = None
    progs = sorted(os.path.basename(p)[:-2] for p in glob.glob(os.path.join(src_dir, '*.c'))
                   if os.path.basename(p) != 'sdcc_io.c')
    built, weights = [], collections.Counter()
    for p in progs:
        d = os.path.join(build, p)
        err = build_program(cc, src_dir, p, io, d, os.path.join(roms, p + '.bin'),
                            cfg.get('srec'))
        if err:
            print(f'{t}: {p}: skipped: {err}', file=sys.stderr)
            continue
        built.append(d)
        weights.update(linked_modules(os.path.join(d, p + '.map')))
    lib = os.path.join(build, 'lib')
    skipped = build_library(t, cc, lib_src, weights, lib)
    for mod, err in skipped.items():
        print(f'{t}: module {mod}: skipped: {err}', file=sys.stderr)
    listings = [(f, 1) for d in built for f in sorted(glob.glob(os.path.join(d, '*.lst')))]
    listings += [(os.path.join(lib, m + '.lst'), weights[m])
                 for m in sorted(weights) if m not in skipped]
    table, total = truth_table(t, listings)
    with open(os.path.join(out, t, 'truth.json'), 'w') as f:
        json.dump(table, f, indent=0)
    print(f'{t}: {len(built)}/{len(progs)} programs, {len(weights) - len(skipped)} '
          f'modules ({len(skipped)} skipped), {len(table["opcodes"])} opcodes, '
          f'{total} instructions')


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.split('\n\n')[1])
    src_dir, out = (os.path.abspath(a) for a in sys.argv[1:3])
    targets = sys.argv[3:] or list(TARGETS)
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        sys.exit(f'unknown target {unknown[0]}; known: {" ".join(TARGETS)}')
    tools = ['sdcc', 'makebin']
    if any(TARGETS[t].get('srec') for t in targets):
        tools.append('objcopy')
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        print(f'{", ".join(missing)} not found: install the Debian package sdcc '
              '(and binutils for objcopy)', file=sys.stderr)
        sys.exit(1)
    sdcc_root = os.path.dirname(os.path.dirname(os.path.realpath(shutil.which('sdcc'))))
    lib_src = os.path.join(sdcc_root, 'share', 'sdcc', 'lib', 'src')
    for t in targets:
        build_target(t, src_dir, out, lib_src)


if __name__ == '__main__':
    main()
