#!/usr/bin/env python3
"""The README's list of test labels is the suite's.

  readme_labels.py README CTEST BUILD_DIR [MAY_BE_ABSENT...]

Compares the labels named in the README's "Labels select a part" sentence
with those `ctest --print-labels` gives for BUILD_DIR: every label of the
build is listed, and every label listed selects a test of the build, but
for MAY_BE_ABSENT (parts that this configuration or architecture leaves
out).
"""
import re
import subprocess
import sys


def readme_labels(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.find("Labels select a part:")
    if start < 0:
        sys.exit(f"{readme}: no \"Labels select a part:\" sentence")
    paragraph = text[start:].split("\n\n", 1)[0]
    # The sentence up to its closing parenthesis: `-L core`, then one word in
    # backquotes per further label.
    sentence = paragraph.split(")).", 1)[0]
    labels = set(re.findall(r"`ctest [^`]*-L ([a-z]+)`", sentence))
    labels |= set(re.findall(r"`([a-z]+)`", sentence))
    return labels


def ctest_labels(ctest, build_dir):
    out = subprocess.run([ctest, "--print-labels"], cwd=build_dir, capture_output=True,
                         text=True, check=True).stdout
    _, _, listing = out.partition("All Labels:")
    return {line.strip() for line in listing.splitlines() if line.strip()}


def main():
    if len(sys.argv) < 4 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2)
    readme, ctest, build_dir, optional = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4:])
    listed = readme_labels(readme)
    actual = ctest_labels(ctest, build_dir)
    expected = listed - optional
    failures = 0
    for label in sorted(actual - listed):
        print(f"label {label!r} selects tests but the README does not list it")
        failures += 1
    for label in sorted(expected - actual):
        print(f"the README lists label {label!r}, which selects no test")
        failures += 1
    print(f"README: {' '.join(sorted(listed))}")
    print(f"ctest:  {' '.join(sorted(actual))}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
