#!/usr/bin/env python3
"""Finds what two test files of one program would silently share.

A folder's *_test.cc files are linked into one program. The linker refuses
two strong definitions of one name, but of several weak ones (inline
functions, members defined in a class, vtables, template instances) it
keeps one without a word: a fixture class, an inline helper or a case
struct that two files each define outside an anonymous namespace would then
run, or lay out, as the other file's. This check lists the global symbols
that two or more of the program's test objects define (nm) and reports
those whose demangled name holds a name that a test file of the program
declares, no header of the tree declares, and no C header of the system
declares as a type: such a name can only be a test file's own, visible to
the other files.

The test files are compiled a few to a translation unit (a group, which
includes them by their path under tests/): two files of one group that
defined one name would not compile, so the check compares the groups.

Run from the build tree (the objects' paths name their sources):
  check_test_symbols.py SOURCE_DIR OBJECT...     exit 1 on a finding
"""
import collections
import os
import re
import subprocess
import sys

BUILTIN = {
    "void", "bool", "char", "wchar_t", "char8_t", "char16_t", "char32_t", "short", "int", "long",
    "unsigned", "signed", "float", "double", "const", "volatile", "decltype", "auto", "true",
    "false", "nullptr", "anonymous", "namespace", "lambda", "operator", "std", "__int128",
}


def defined_symbols(objects):
    """{object: set of mangled names} of the objects' global definitions."""
    out = subprocess.run(["nm", "-A", "-g", "--defined-only", *objects], capture_output=True,
                         text=True, check=True).stdout
    symbols = collections.defaultdict(set)
    for line in out.splitlines():
        m = re.match(r"(.*\.o):[0-9a-f]* \S (.*)$", line)
        if m:
            symbols[m.group(1)].add(m.group(2))
    return symbols


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


DECLARED = re.compile(
    r"(?:\b(?:class|struct|union|enum|namespace|typedef|using|concept)\s+(?:class\s+|struct\s+)?"
    r"(?:[A-Za-z_]\w*\s+)*?([A-Za-z_]\w*)\s*(?=[:;{=<]|final\b)"
    r"|\b([A-Za-z_]\w*)\s*\(|\btypedef\b[^;]*?\b([A-Za-z_]\w*)\s*;)")


def declared_names(paths):
    """Names declared (types, functions, namespaces, aliases) in the files."""
    names = set()
    for path in paths:
        with open(path, errors="replace") as text:
            for m in DECLARED.finditer(text.read()):
                names.update(g for g in m.groups() if g)
    return names


def project_headers(source_dir):
    for top in ("src", "tests", "testing"):
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for f in files:
                if f.endswith((".h", ".hpp", ".inc")):
                    yield os.path.join(root, f)


def system_declares(name):
    """True when a C header of the system declares the type `name` (such as
    sg_io_hdr): the C++ libraries' own names are in their namespaces."""
    pattern = rf"\b(struct|union)\s+{name}\b|typedef\b[^;]*\b{name}\s*;"
    return subprocess.run(["grep", "-rqE", "--include=*.h", pattern, "/usr/include"]).returncode == 0


LIBRARY_SCOPES = {"std", "testing", "__gnu_cxx", "__cxxabiv1", "__sanitizer", "__asan"}
PREFIXES = ("typeinfo name for ", "typeinfo for ", "construction vtable for ", "vtable for ",
            "VTT for ", "guard variable for ", "non-virtual thunk to ", "virtual thunk to ",
            "covariant return thunk to ")


def loose_names(demangled):
    """Identifiers of a demangled name that no library scope qualifies."""
    for prefix in PREFIXES:
        if demangled.startswith(prefix):
            demangled = demangled[len(prefix):]
    demangled = re.sub(r"\[abi:\w+\]", "", demangled)
    names = set()
    chain = []    # the qualifiers of the identifier at hand
    stack = []    # the chains of the templates whose arguments are being read
    qualified = False
    for m in re.finditer(r"\d\w*|[A-Za-z_]\w*|::|.", demangled):
        token = m.group(0)
        if token == "::":
            qualified = True
            continue
        if token[0].isalpha() or token[0] == "_":
            if not qualified:
                chain = []
            if not (chain and chain[0] in LIBRARY_SCOPES):
                names.add(token)
            chain.append(token)
        elif token == "<":
            stack.append(chain)
            chain = []
        elif token == ">":
            chain = stack.pop() if stack else []
        elif token == "~":
            continue  # a destructor's name keeps the qualifier before it
        elif not token.isspace():
            chain = []
        qualified = False
    return {n for n in names if n not in BUILTIN and not n.startswith("_")}


def group_members(source_dir, obj):
    """The test files compiled into `obj`: its source, or the files its group
    includes; None (said on stderr) when they cannot be found."""
    # CMake names an object after its source: <dir>/CMakeFiles/<target>.dir/<file>.cc.o,
    # where <dir> is the folder in the source tree, or in the build tree for a group.
    obj = os.path.normpath(obj)
    folder = os.path.relpath(os.path.dirname(os.path.dirname(os.path.dirname(obj))))
    name = os.path.basename(obj)[:-2]
    if not name.startswith("test_group_"):
        paths = [os.path.join(source_dir, folder, name)]
    else:
        try:
            with open(os.path.join(folder, name)) as group:
                included = re.findall(r'^#include "(.*)"$', group.read(), re.M)
        except OSError as e:
            print(f"check_test_symbols.py: cannot read the group of {obj}: {e}", file=sys.stderr)
            return None
        paths = [os.path.join(source_dir, "tests", p) for p in included]
    for path in paths:
        if not os.path.exists(path):
            print(f"check_test_symbols.py: no source {path} for {obj}", file=sys.stderr)
            return None
    return paths


def main():
    source_dir, objects = sys.argv[1], sys.argv[2:]
    tests = [o for o in objects if re.search(r"(_test|test_group_\d+)\.cc\.o$", o)]
    owners = collections.defaultdict(list)
    for obj, symbols in defined_symbols(tests).items() if tests else ():
        for name in symbols:
            owners[name].append(obj)
    # DW.ref.* are the unwinder's shared references to one personality.
    shared = [n for n, objs in owners.items() if len(objs) > 1 and not n.startswith("DW.ref.")]
    readable = demangle(shared)
    in_headers = declared_names(project_headers(source_dir)) if shared else set()
    sources = []
    for obj in tests:
        group = group_members(source_dir, obj)
        if group is None:
            return 2
        sources += group
    in_tests = declared_names(sources)
    system = {}
    findings = []
    for name in sorted(shared):
        loose = []
        for word in sorted(loose_names(readable[name])):
            if word in in_headers or word not in in_tests:
                continue
            if word not in system:
                system[word] = system_declares(word)
            if not system[word]:
                loose.append(word)
        if loose:
            findings.append(f"{readable[name]}\n    names {', '.join(loose)}, declared in a test"
                            f" file, in\n    {', '.join(owners[name])}")
    if findings:
        print("Test files of one program share names they each define (give each its own"
              " anonymous namespace):", file=sys.stderr)
        for f in findings:
            print("  " + f, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
