#!/usr/bin/env python3
"""Golden test of a whole run on demo/roms.

Runs the ostrix binary on demo/roms into a temporary directory and compares the
console output (standard output and standard error as one stream) and every
file of the run directory with the copies stored next to this script:

  tests/golden/console.txt   the console output
  tests/golden/run/<file>    each file of the run directory, except:
  tests/golden/run/disasm_engine_tables.py
                             the generated tables of disasm_engine.py

The rest of disasm_engine.py is the viewer's fixed text: it must be the head
asset (src/output/assets/head.py) before the tables and every other asset
joined in name order after them, as the binary embeds them. That part is
checked against the asset files themselves, so an edit of a viewer asset needs
a rebuild, not a new golden copy.

Whatever changes from run to run is masked before storing and comparing:
durations, timestamps, the temporary output path, the banner's CPU/memory
line, the worker thread numbers of the operand progress lines (whose order
between threads is free, so a run of them is sorted) and the timing report's
time columns (its OTHER row appears only when wall time exceeds the tracked
time, so it is dropped).

  golden.py --check  BINARY   exit 0 on a match, 1 with a diff, 77 without demo/roms
  golden.py --update BINARY   rewrite the stored copies (refused, exit 1, when
                              disasm_engine.py does not frame its tables with
                              the current assets)
"""

import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INPUT = "demo/roms"  # relative, so that sample paths in the outputs do not depend on the checkout
SKIP = 77
ASSETS = os.path.join(SOURCE, "src", "output", "assets")
HEAD_ASSET = "head.py"
ENGINE = "disasm_engine.py"
ENGINE_TABLES = "disasm_engine_tables.py"

DURATION = re.compile(r"\d+\.\d+(?=s\b| seconds\b| min\b| ?ms\b)")
REMAINING = re.compile(r"~\d+s remaining")
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}")
STAMP = re.compile(r"output_\d{8}_\d{6}(_\d+)?")
BANNER_SYSTEM = re.compile(r"^  \|   CPU Cores: .*$", re.M)
OPERAND_PROGRESS = re.compile(r"^(    \[Operand\] Processing \d+/\d+) \(thread \d+\)$")
TIMING_ROW = re.compile(r" +-?\d+ +-?\d+\.\d\d$")


def mask_paths(text, out_dir):
    text = text.replace(out_dir, "<OUT>")
    text = STAMP.sub("output_<STAMP>", text)
    return TIMESTAMP.sub("<TIMESTAMP>", text)


def mask_console(text, out_dir):
    text = mask_paths(text, out_dir)
    text = BANNER_SYSTEM.sub("  |   CPU Cores: <MASKED>", text)
    text = DURATION.sub("#", text)
    text = REMAINING.sub("~#s remaining", text)
    lines, run = [], []
    for line in text.split("\n"):
        match = OPERAND_PROGRESS.match(line)
        if match:
            run.append(match.group(1) + " (thread #)")
            continue
        lines.extend(sorted(run))
        run = []
        lines.append(line)
    lines.extend(sorted(run))
    return "\n".join(lines)


def mask_timing_report(text, out_dir):
    lines = []
    for line in mask_paths(text, out_dir).split("\n"):
        if line.startswith("OTHER "):
            continue
        if TIMING_ROW.search(line) and len(line) >= 20:
            # Keep the row's layout: "%10.0f %8.2f" at the end of the line.
            line = line[:-20] + " %10s %8s" % ("#", "#")
        lines.append(line)
    return "\n".join(lines)


def asset_text(path):
    """An asset as the engine writes it: line ends as "\\n", ending in one."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")
    return text if not text or text.endswith("\n") else text + "\n"


def engine_frame(assets=ASSETS):
    """(head, tail): the viewer's fixed text before and after its tables."""
    names = sorted(n for n in os.listdir(assets) if n.endswith(".py"))
    head = asset_text(os.path.join(assets, HEAD_ASSET))
    tail = "".join(asset_text(os.path.join(assets, n)) for n in names if n != HEAD_ASSET)
    return head, tail


def split_engine(text, frame):
    """Returns (tables, problems): the text between the head and the tail of
    frame, and what keeps text from being framed by them (empty on a match)."""
    head, tail = frame
    problems = []
    start, end = 0, len(text)
    if text.startswith(head):
        start = len(head)
    else:
        problems.append(frame_diff("head asset " + HEAD_ASSET, head, text[:len(head)]))
    if text.endswith(tail) and end - len(tail) >= start:
        end -= len(tail)
    else:
        problems.append(frame_diff("assets after the tables", tail, text[max(start, end - len(tail)):]))
    return text[start:end], problems


def frame_diff(what, expected, actual):
    diff = list(difflib.unified_diff(expected.split("\n"), actual.split("\n"),
                                     "assets", "actual/" + ENGINE, lineterm="", n=2))
    lines = ["golden: %s does not hold the %s as in %s:" % (ENGINE, what, ASSETS)] + diff[:40]
    if len(diff) > 40:
        lines.append("... (%d more diff lines)" % (len(diff) - 40))
    return "\n".join(lines)


def run_once(binary):
    """Runs the binary; returns ({relative name: masked text}, problems), the
    problems being those of the fixed text around disasm_engine.py's tables."""
    tmp = tempfile.mkdtemp(prefix="ostrix_golden_")
    try:
        out_dir = os.path.join(tmp, "out")
        proc = subprocess.run([binary, "--input", INPUT, "--output", out_dir], cwd=SOURCE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
        console = proc.stdout.decode("utf-8", "replace") + "[exit code %d]\n" % proc.returncode
        result = {"console.txt": mask_console(console, out_dir)}
        problems = []
        runs = sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []
        if len(runs) == 1:
            run_dir = os.path.join(out_dir, runs[0])
            for name in sorted(os.listdir(run_dir)):
                with open(os.path.join(run_dir, name), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if name == "timing_report.txt":
                    text = mask_timing_report(text, out_dir)
                elif name == ENGINE:
                    text, problems = split_engine(text, engine_frame())
                    name = ENGINE_TABLES
                    text = mask_paths(text, out_dir)
                else:
                    text = mask_paths(text, out_dir)
                result["run/" + name] = text
        else:
            result["console.txt"] += "[%d run directories]\n" % len(runs)
        return result, problems
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def stored():
    result = {}
    path = os.path.join(HERE, "console.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            result["console.txt"] = f.read()
    run = os.path.join(HERE, "run")
    if os.path.isdir(run):
        for name in sorted(os.listdir(run)):
            with open(os.path.join(run, name), encoding="utf-8") as f:
                result["run/" + name] = f.read()
    return result


def update(actual):
    shutil.rmtree(os.path.join(HERE, "run"), ignore_errors=True)
    os.makedirs(os.path.join(HERE, "run"))
    for name, text in actual.items():
        with open(os.path.join(HERE, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    print("golden: stored %d files under %s" % (len(actual), HERE))


def check(actual, problems):
    expected = stored()
    if not expected:
        print("golden: no stored copies in %s; run scripts/update_golden.sh" % HERE)
        return 1
    failed = bool(problems)
    for problem in problems:
        print(problem)
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            print("golden: %s is missing from this run" % name)
            failed = True
        elif name not in expected:
            print("golden: %s is new in this run (not stored)" % name)
            failed = True
        elif actual[name] != expected[name]:
            failed = True
            diff = list(difflib.unified_diff(expected[name].split("\n"), actual[name].split("\n"),
                                             "stored/" + name, "actual/" + name, lineterm="", n=2))
            print("golden: %s differs:" % name)
            print("\n".join(diff[:80]))
            if len(diff) > 80:
                print("... (%d more diff lines)" % (len(diff) - 80))
    if failed:
        print("golden: MISMATCH. If the change is intended, run: bash scripts/update_golden.sh")
        return 1
    print("golden: %d files match" % len(actual))
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--update"):
        print(__doc__)
        return 2
    demo = os.path.join(SOURCE, INPUT)
    if not os.path.isdir(demo) or not os.listdir(demo):
        print("golden: %s is missing or empty; skipped" % demo)
        return SKIP
    actual, problems = run_once(os.path.abspath(sys.argv[2]))
    if sys.argv[1] == "--update":
        if problems:
            print("\n".join(problems))
            print("golden: nothing stored; rebuild the binary so that it embeds the current assets")
            return 1
        update(actual)
        return 0
    return check(actual, problems)


if __name__ == "__main__":
    sys.exit(main())
