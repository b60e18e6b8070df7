#!/usr/bin/env python3
"""Joins the benchmark summaries, the instruction counts and the
thread-scaling figures of each architecture into the tables of
docs/performance.md.

usage: report.py ARCH=SUMMARY_TSV,INSTRUCTIONS_TSV,SCALING_TSV ...
"""
import sys


def read(path):
    rows = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            rows.setdefault(fields[0], []).append(fields[1:])
    return rows


def number(text, digits=0):
    if text == "":
        return ""
    value = float(text)
    return f"{value:,.{digits}f}" if digits else f"{value:,.0f}"


def table(arch, summary, instructions):
    counts = {r[0]: r[1:] for r in instructions.get("instructions", [])}
    memory = {r[0]: r[1:] for r in summary.get("memory", [])}
    print(f"\n### {arch}\n")
    print("| road | floor ns | mended floor ns | library ns | ratio | ratio to mended "
          "| paced floor ns | paced library ns | paced ratio | paced ratio to mended "
          "| instructions (floor) | stack bytes | heap blocks |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in summary.get("time", []):
        name, floor, lib, ratio, pfloor, plib, pratio = row[:7]
        mended, mratio, _, pmratio = (row[7:] + ["", "", "", ""])[:4]
        ins = counts.get(name, ["", ""])
        stack, heap = memory.get(name, ["", ""])
        print(f"| {name} | {number(floor)} | {number(mended)} | {number(lib)} | {number(ratio, 3)} "
              f"| {number(mratio, 3)} | {number(pfloor)} | {number(plib)} | {number(pratio, 3)} "
              f"| {number(pmratio, 3)} | {number(ins[0]) if ins[0] else ''} "
              f"({number(ins[1]) if ins[1] else ''}) | {number(stack)} | {heap} |")
    for load_stack, live, blocks in summary.get("table", []):
        print(f"\nLevel table: loaded by the first filtered call with {number(load_stack)} bytes "
              f"of stack; {live} bytes in {blocks} heap blocks stay resident.")
    if summary.get("devlog", [["1"]])[0][0] != "1":
        print("\nNo private /dev/log here: glibc syslog() was not measured, only its equivalent.")


def scaling_table(arch, scaling):
    rows = scaling.get("scaling", [])
    crews = list(dict.fromkeys(r[1] for r in rows))
    roads = list(dict.fromkeys(r[0] for r in rows))
    cells = {(r[0], r[1]): r[2:] for r in rows}
    print(f"\n### {arch}: threads and processes\n")
    print("Events per second, library / floor; below each ratio the floor's and the "
          "library's thousands of events per second.\n")
    print("| road | " + " | ".join(crews) + " |")
    print("|---|" + "---:|" * len(crews))
    for road in roads:
        ratios, rates = [], []
        for crew in crews:
            floor, library, ratio = cells[(road, crew)]
            ratios.append(number(ratio, 2))
            rates.append(f"{float(floor) / 1000:.0f} / {float(library) / 1000:.0f}")
        print(f"| {road} | " + " | ".join(ratios) + " |")
        print("| (floor / library k/s) | " + " | ".join(rates) + " |")


def main():
    for argument in sys.argv[1:]:
        arch, files = argument.split("=", 1)
        summary_path, instructions_path, scaling_path = files.split(",")
        table(arch, read(summary_path), read(instructions_path))
        scaling_table(arch, read(scaling_path))


if __name__ == "__main__":
    main()
