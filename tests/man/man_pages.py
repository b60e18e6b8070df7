#!/usr/bin/env python3
"""Checks of the manual pages (man/*.3.scd).

  man_pages.py render  MAN_SOURCE_DIR RENDERED_DIR
      every page renders with scdoc and then through groff and man without a
      warning; every name on a NAME line has a page or a link page.
  man_pages.py synopsis MAN_SOURCE_DIR HEADER
      every declaration in a SYNOPSIS is the header's, word for word, and
      every function of the header is in some SYNOPSIS.
  man_pages.py examples MAN_SOURCE_DIR WORK_DIR CC CFLAGS INCLUDE_DIR LIB_DIR RPATH_LINK_DIR
      every program of an EXAMPLES section compiles and links against the
      built library (so a page that drifts from the header breaks the build).
"""
import os
import re
import subprocess
import sys
from pathlib import Path


def pages(source_dir):
    found = sorted(Path(source_dir).glob("*.3.scd"))
    if not found:
        sys.exit(f"no pages under {source_dir}")
    return found


def sections(text):
    """{title: body} of the '# TITLE' sections."""
    result, title, body = {}, None, []
    for line in text.splitlines():
        m = re.match(r"^# (.+)$", line)
        if m:
            if title is not None:
                result[title] = "\n".join(body)
            title, body = m.group(1).strip(), []
        elif title is not None:
            body.append(line)
    if title is not None:
        result[title] = "\n".join(body)
    return result


def literal_blocks(body):
    """The ``` blocks of a section, unescaped as scdoc does (backslash
    takes the next character literally)."""
    blocks = re.findall(r"^```\n(.*?)^```$", body, re.S | re.M)
    return [re.sub(r"\\(.)", r"\1", b) for b in blocks]


def names_of(text):
    name = sections(text)["NAME"].strip().replace("\n", " ")
    return [n.strip() for n in name.split(" - ", 1)[0].split(",")]


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True)


def undated(roff):
    """A rendered page from its title line on, without the day scdoc put
    in it: a build that ran before midnight is not stale after it."""
    body = roff.split(b"\n.TH", 1)[-1]
    return re.sub(rb'^( "[^"]*" "[^"]*") "[^"]*"', rb"\1", body, count=1)


def check_render(source_dir, rendered_dir):
    failures = []
    documented = set()
    for page in pages(source_dir):
        stem = page.name[: -len(".3.scd")]
        scd = page.read_bytes()
        r = run(["scdoc"], scd)
        if r.returncode != 0 or r.stderr:
            failures.append(f"{page.name}: scdoc: {r.stderr.decode(errors='replace')}")
            continue
        roff = r.stdout
        for width in ("80", "60"):
            env = dict(os.environ, MANWIDTH=width, LC_ALL="C.UTF-8")
            g = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=roff,
                               capture_output=True, env=env)
            if g.returncode != 0 or g.stderr:
                failures.append(f"{page.name}: groff at {width}: {g.stderr.decode()}")
            tmp = Path(rendered_dir) / f".check-{stem}.3"
            tmp.write_bytes(roff)
            m = subprocess.run(["man", "--warnings", "-l", "-Tutf8", str(tmp)],
                               capture_output=True, env=env)
            tmp.unlink()
            if m.returncode != 0 or m.stderr:
                failures.append(f"{page.name}: man at {width}: {m.stderr.decode()}")
        built = Path(rendered_dir) / f"{stem}.3"
        if not built.exists() or undated(built.read_bytes()) != undated(roff):
            failures.append(f"{page.name}: the build's {built} is missing or stale")
        for name in names_of(scd.decode()):
            documented.add(name)
            link = Path(rendered_dir) / f"{name}.3"
            if name == stem:
                continue
            if not link.exists() or link.read_text() != f".so man3/{stem}.3\n":
                failures.append(f"{page.name}: no link page {link} to man3/{stem}.3")
    return failures


def normalise(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"\s+", " ", text).strip()


def header_declarations(header):
    text = normalise(Path(header).read_text())
    functions = dict(
        (m.group(2), m.group(0))
        for m in re.finditer(r"\b(int|void) (\w+)\([^;{}]*\);", text))
    structs = dict(
        (m.group(1), m.group(0))
        for m in re.finditer(r"typedef struct (\w+) \{[^}]*\} \1;", text))
    return functions, structs


def check_synopsis(source_dir, header):
    functions, structs = header_declarations(header)
    failures, seen = [], set()
    for page in pages(source_dir):
        synopsis = sections(page.read_text()).get("SYNOPSIS")
        if synopsis is None:
            failures.append(f"{page.name}: no SYNOPSIS")
            continue
        code = normalise("\n".join(literal_blocks(synopsis)))
        if "#include <kovalog.h>" not in code:
            failures.append(f"{page.name}: SYNOPSIS without #include <kovalog.h>")
        if "-lkovalog" not in synopsis:
            failures.append(f"{page.name}: SYNOPSIS does not say to link with -lkovalog")
        for m in re.finditer(r"typedef struct (\w+) \{[^}]*\} \1;", code):
            if structs.get(m.group(1)) != m.group(0):
                failures.append(f"{page.name}: {m.group(1)} differs from the header:\n"
                                f"  page:   {m.group(0)}\n  header: {structs.get(m.group(1))}")
            seen.add(m.group(1))
        code = re.sub(r"typedef struct (\w+) \{[^}]*\} \1;", " ", code)
        for m in re.finditer(r"\b(int|void) (\w+)\([^;{}]*\);", code):
            if functions.get(m.group(2)) != m.group(0):
                failures.append(f"{page.name}: {m.group(2)} differs from the header:\n"
                                f"  page:   {m.group(0)}\n  header: {functions.get(m.group(2))}")
            seen.add(m.group(2))
    for name in sorted(set(functions) | set(structs)):
        if name not in seen:
            failures.append(f"{name} is in the header but in no SYNOPSIS")
    return failures


def check_examples(source_dir, work, cc, cflags, include_dir, lib_dir, rpath_link):
    failures, count = [], 0
    Path(work).mkdir(parents=True, exist_ok=True)
    for page in pages(source_dir):
        examples = sections(page.read_text()).get("EXAMPLES")
        if examples is None:
            failures.append(f"{page.name}: no EXAMPLES")
            continue
        programs = [b for b in literal_blocks(examples) if "int main(" in b]
        if not programs:
            failures.append(f"{page.name}: EXAMPLES holds no program")
        for i, program in enumerate(programs, 1):
            stem = f"{page.name[:-len('.3.scd')]}-{i}"
            source = Path(work) / f"{stem}.c"
            source.write_text(program)
            cmd = [cc, *cflags.split(), "-std=c99", "-D_DEFAULT_SOURCE", "-Wall",
                   "-Wextra", "-Werror", "-pedantic", "-I", include_dir, str(source),
                   "-o", str(Path(work) / stem), "-L", lib_dir, "-lkovalog",
                   f"-Wl,-rpath-link,{rpath_link}"]
            r = run(cmd)
            count += 1
            if r.returncode != 0:
                failures.append(f"{page.name} example {i}:\n{program}\n"
                                f"{' '.join(cmd)}\n{r.stderr.decode()}")
    print(f"{count} example programs compiled")
    return failures


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "render":
        failures = check_render(*args)
    elif mode == "synopsis":
        failures = check_synopsis(*args)
    elif mode == "examples":
        failures = check_examples(*args)
    else:
        sys.exit(f"unknown mode {mode}")
    for f in failures:
        print(f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
