#!/usr/bin/env python3
"""The closing table of a benchmark run.

    bench_table.py run LOG COMMAND...   runs one bench program, shows its output
                                        and appends it to LOG
    bench_table.py table TSV LOG        prints the table

The table holds every result that the bench programs gathered
(bench_support.h, one tab-separated line each in TSV) as one Markdown table
of figures against their targets, headed by the machine's core count. A
program that printed its own lines and gathered none has its lines that name
a target ("... (target >= 0.90: met)") listed under the table, as printed.
"""
import os
import subprocess
import sys

MARK = "== bench program: "


def run(log, command):
    with open(log, "a", encoding="utf-8") as f:
        f.write(MARK + os.path.basename(command[-1]) + "\n")
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for raw in process.stdout:
            line = raw.decode("utf-8", errors="replace")
            sys.stdout.write(line)
            sys.stdout.flush()
            f.write(line)
        return process.wait()


def short(program):
    program = program[:-4] if program.lower().endswith(".exe") else program
    return program.replace("brevik_bench_", "")


def printed_targets(log):
    """The lines of each program's output that name a target, by program."""
    lines = {}
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            program = None
            context = ""
            for line in f:
                line = line.rstrip("\r\n")
                if line.startswith(MARK):
                    program = short(line[len(MARK):])
                    context = ""
                    continue
                indented = line[:1].isspace()
                if program and "(target" in line and ("met" in line or "MISSED" in line):
                    # An indented line goes on from the line above it: name
                    # that line's first word with it.
                    lead = context.split()[0] + ": " if indented and context.split() else ""
                    lines.setdefault(program, []).append(lead + line.strip())
                if not indented:
                    context = line
    except FileNotFoundError:
        pass
    return lines


def table(path, log):
    rows = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            rows = [line.rstrip("\r\n").split("\t") for line in f if line.strip()]
    except FileNotFoundError:
        pass
    rows = [r for r in rows if len(r) >= 6]
    print()
    print(f"Benchmark run on {os.cpu_count()} cores. Figures are ratios: the library's time over its peer's")
    print("(lower is faster) unless the comparison is >=, where the figure is a speed (higher is faster).")
    print()
    print("| program | what | figure | target | |")
    print("|---|---|---|---|---|")
    missed = 0
    gathered = set()
    for program, what, figure, comparison, target, met, *times in rows:
        program = short(program)
        gathered.add(program)
        # The two times give the figure more digits than the printed one.
        if len(times) >= 2 and float(times[0]) > 0 and float(times[1]) > 0:
            library, peer = float(times[0]), float(times[1])
            figure = peer / library if comparison == ">=" else library / peer
        if met != "met":
            missed += 1
        print(f"| {program} | {what} | {float(figure):.3g}x | {comparison} {float(target):.3g}x | {met} |")
    print()
    print(f"{len(rows)} results, {missed} missed their target.")
    others = {p: l for p, l in printed_targets(log).items() if p not in gathered}
    for program, lines in sorted(others.items()):
        print()
        print(f"{program}, as it printed them:")
        for line in lines:
            print(f"    {line}")
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "run":
        return run(argv[2], argv[3:])
    if len(argv) == 4 and argv[1] == "table":
        return table(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
