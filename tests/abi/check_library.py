#!/usr/bin/env python3
"""Checks the built library as a host would load it: its soname, that it
needs nothing but libc and the two platform libraries, that it exports
exactly the functions of the public header, and that it runs no static
constructor of its own."""
import re
import subprocess
import sys

HEADER, LIBRARY = sys.argv[1], sys.argv[2]
failures = []


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def header_functions():
    text = open(HEADER).read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    # A declaration: return type, name, '(' ... ');' at file scope.
    return set(re.findall(r"^\s*(?:int|void)\s+\**(\w+)\s*\(", text, flags=re.M))


def exported_symbols():
    symbols = set()
    for line in run("nm", "-D", "--defined-only", LIBRARY).splitlines():
        parts = line.split()
        kind, name = parts[-2], parts[-1].split("@")[0]
        if kind == "A":  # the version node itself
            continue
        symbols.add((kind, name))
    return symbols


declared = header_functions()
exported = exported_symbols()
exported_names = {name for _, name in exported}
if not declared:
    failures.append("no function found in the header")
for name in sorted(declared - exported_names):
    failures.append(f"declared but not exported: {name}")
for kind, name in sorted(exported):
    if name not in declared:
        failures.append(f"exported but not in the header: {name} ({kind})")
    elif kind != "T":
        failures.append(f"exported as {kind}, not as a function: {name}")

dynamic = run("readelf", "-d", LIBRARY)
needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
allowed = {"libc.so.6", "libkovacore.so.7", "libkovasdk.so.7"}
for library in sorted(needed - allowed):
    failures.append(f"needs {library} at run time")
soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.+?)\]", dynamic)
if soname != ["libkovalog.so.1"]:
    failures.append(f"soname is {soname}")

# Static TLS would make a late dlopen fail once the loader's spare block is
# used up (after a few reloads, say).
if re.search(r"\(FLAGS\).*STATIC_TLS", dynamic):
    failures.append("the library uses static TLS")

# crtbegin's frame_dummy is the one entry a constructor-free library has.
pointer = 8 if "ELF64" in run("readelf", "-h", LIBRARY) else 4
for match in re.finditer(r"\.init_array\s+\S+\s+\S+\s+\S+\s+(\S+)", run("readelf", "-SW", LIBRARY)):
    if int(match.group(1), 16) > pointer:
        failures.append("the library has static constructors")

for failure in failures:
    print("FAIL:", failure)
print(f"{len(declared)} functions declared, {len(exported_names)} exported, needs {sorted(needed)}")
sys.exit(1 if failures else 0)
