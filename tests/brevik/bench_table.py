#!/usr/bin/env python3
"""The closing table of a benchmark run: every result that the bench programs
gathered (bench_support.h, one tab-separated line each), as one Markdown
table of figures against their targets, headed by the machine's core count.

    bench_table.py bench-results.tsv
"""
import os
import sys


def main(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            rows = [line.rstrip("\r\n").split("\t") for line in f if line.strip()]
    except FileNotFoundError:
        print(f"bench_table.py: no results in {path}", file=sys.stderr)
        return 1
    rows = [r for r in rows if len(r) >= 6]
    print()
    print(f"Benchmark run on {os.cpu_count()} cores. Figures are ratios: the library's time over its peer's")
    print("(lower is faster) unless the comparison is >=, where the figure is a speed (higher is faster).")
    print()
    print("| program | what | figure | target | |")
    print("|---|---|---|---|---|")
    missed = 0
    for program, what, figure, comparison, target, met, *times in rows:
        program = program[:-4] if program.lower().endswith(".exe") else program
        program = program.replace("brevik_bench_", "")
        # The two times give the figure more digits than the printed one.
        if len(times) >= 2 and float(times[0]) > 0 and float(times[1]) > 0:
            library, peer = float(times[0]), float(times[1])
            figure = peer / library if comparison == ">=" else library / peer
        if met != "met":
            missed += 1
        print(f"| {program} | {what} | {float(figure):.3g}x | {comparison} {float(target):.3g}x | {met} |")
    print()
    print(f"{len(rows)} results, {missed} missed their target.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "bench-results.tsv"))
