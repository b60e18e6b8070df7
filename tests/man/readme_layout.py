#!/usr/bin/env python3
"""The README's layout of src/ is the tree's.

  readme_layout.py files README SRC
  readme_layout.py layers README SRC
  readme_layout.py one-way README SRC

files: every file under SRC (but its CMakeLists.txt and the version script)
is named in the README's table of src/'s files, as `folder/file` or as
`folder/stem.*` for a header with its source, and every file named there
exists.
layers: a folder includes only its own headers and those of the folders
that the README's "A over B over C" sentence puts below it.
one-way: no file includes, directly or through others, a header whose
own source includes it back: the includes between a header with its source
(`folder/stem.*`) and the others run one way.
"""
import pathlib
import re
import sys

NOT_SOURCES = {"CMakeLists.txt", "kovalog.map"}


def file_table(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.find("| File | What |")
    if start < 0:
        sys.exit(f"{readme}: no table of src/'s files")
    named = set()
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        named |= set(re.findall(r"`([a-z_]+/[a-z_0-9]+\.[a-z*]+)`", line.split("|")[1]))
    return text, named


def check_files(readme, src):
    _, named = file_table(readme)
    present = {str(p.relative_to(src)) for p in src.rglob("*")
               if p.is_file() and p.name not in NOT_SOURCES}
    covered = set()
    faults = []
    for name in sorted(named):
        matching = ({p for p in present if p.rsplit(".", 1)[0] == name[:-2]}
                    if name.endswith(".*") else {name} & present)
        if not matching:
            faults.append(f"named but absent: {name}")
        covered |= matching
    faults += [f"not named: {p}" for p in sorted(present - covered)]
    return faults


def check_layers(readme, src):
    text, _ = file_table(readme)
    sentence = re.search(r"\(((?:`[a-z]+/` over )+`[a-z]+/`)\)", text)
    if sentence is None:
        sys.exit(f"{readme}: no \"`a/` over `b/`\" sentence for src/")
    order = re.findall(r"`([a-z]+)/`", sentence.group(1))
    below = {folder: set(order[i:]) | {"platform"} for i, folder in enumerate(order)}
    faults = []
    for path in sorted(src.rglob("*.[ch]*")):
        folder = path.relative_to(src).parts[0]
        if folder not in below:
            if folder != "platform":
                faults.append(f"folder not in the order: {folder}/")
            continue
        for line in path.read_text(encoding="utf-8").splitlines():
            include = re.match(r'#include "([a-z]+)/', line)
            if include and include.group(1) not in below[folder]:
                faults.append(f"{path.relative_to(src)} includes {include.group(1)}/: {line}")
    return faults


def check_one_way(_readme, src):
    includes = {}
    for path in sorted(src.rglob("*.[ch]*")):
        stem = str(path.relative_to(src)).rsplit(".", 1)[0]
        targets = includes.setdefault(stem, set())
        for line in path.read_text(encoding="utf-8").splitlines():
            include = re.match(r'#include "([a-z]+/[a-z_0-9]+)\.h"', line)
            if include and include.group(1) != stem:
                targets.add(include.group(1))
    faults = []
    done, path = set(), []

    def visit(stem):
        if stem in path:
            cycle = path[path.index(stem):] + [stem]
            faults.append("includes run in a circle: " + " -> ".join(f"{s}.*" for s in cycle))
            return
        if stem in done:
            return
        path.append(stem)
        for target in sorted(includes.get(stem, ())):
            visit(target)
        path.pop()
        done.add(stem)

    for stem in sorted(includes):
        visit(stem)
    return faults


CHECKS = {"files": check_files, "layers": check_layers, "one-way": check_one_way}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CHECKS:
        print(__doc__.strip())
        return 2
    check = CHECKS[sys.argv[1]]
    faults = check(sys.argv[2], pathlib.Path(sys.argv[3]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
