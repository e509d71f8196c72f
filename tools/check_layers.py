#!/usr/bin/python3
"""Checks that every include follows the package graph that the CMakeLists.txt files declare.

Run from anywhere; it reads the source tree only (no build needed) and exits 1 with one line per
offending include. Two rules:

1. Declared dependencies. A source file may include headers of its own package and of the targets
   its target declares (DEPS and PRIVATE_DEPS of vexmor_library/vexmor_test/vexmor_benchmark), and of
   what those export in turn through their own DEPS (CMake's PUBLIC propagation; PRIVATE_DEPS of a
   dependency do not reach its users). A header belongs to the target that compiles the source of the
   same name in its directory, else to the directory's main library. Library sources and headers are
   checked against the directory's libraries, test sources against their test target.

2. Layers: platform/ < pkg/ < services/. Code includes nothing from a higher layer, and declares no
   dependency on one. Library code in those layers includes nothing from test/, tools/ or bench/;
   test code (test targets and the *_testing/*test helper libraries) may use test/. test/, tools/ and
   bench/ themselves may include any layer (rule 1 still holds for them).

3. One HTTP client layer: libcurl's headers are included in platform/httpclient only; every other
   client, benchmark reference or test peer reaches HTTP through it.

Besides, the declared dependencies between our targets form no cycle.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOPS = ("platform", "pkg", "services", "deltorn", "test", "tools", "bench")
LAYER = {"platform": 0, "pkg": 1, "deltorn": 1, "services": 2}
SOURCE_EXT = (".cc", ".h", ".cpp", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CURL_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]curl/', re.M)
CURL_HOME = "platform/httpclient"
CALL = re.compile(r"\b(vexmor_library|vexmor_test|vexmor_benchmark|vexmor_api_client|vexmor_api_server|add_executable|"
                  r"add_library|target_link_libraries)\s*\(")
KEYWORDS = {"SOURCES", "HEADERS", "DEPS", "PRIVATE_DEPS", "NAME", "LABELS", "TIMEOUT", "SPEC", "NAMESPACE", "PREFIX",
            "MAX_BODY_BYTES",
            "PUBLIC", "PRIVATE", "INTERFACE", "STATIC"}


class Target:
    def __init__(self, name, directory, kind):
        self.name = name
        self.dir = directory  # repository-relative package directory
        self.kind = kind  # "library", "test" or "program"
        self.sources = set()  # file names relative to the package directory
        self.public = []
        self.private = []

    @property
    def is_test_code(self):
        return self.kind == "test" or self.name.endswith(("_testing", "test", "_test_util"))


def package_name(directory):
    return re.sub(r"^(pkg|services)/", "", directory).replace("/", "_")


def calls(text):
    """Yields (function, arguments) of the calls the checker understands, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in CALL.finditer(text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i - 1].split()


def sections(args):
    out, key = {}, None
    for a in args:
        if a in KEYWORDS:
            key = a
            out.setdefault(key, [])
        elif key:
            out[key].append(a)
    return out


def load_targets():
    targets, dirs = {}, []
    for top in TOPS:
        for d, subdirs, files in os.walk(os.path.join(ROOT, top)):
            subdirs[:] = sorted(s for s in subdirs if s not in ("node_modules", "build"))
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(d, ROOT)
            dirs.append(rel)
            with open(os.path.join(d, "CMakeLists.txt")) as f:
                text = f.read()
            for fn, args in calls(text):
                s = sections(args)
                if fn in ("vexmor_library", "vexmor_test", "vexmor_api_client", "vexmor_api_server"):
                    kind = "test" if fn == "vexmor_test" else "library"
                    name = s.get("NAME", [None])[0] or package_name(rel) + ("_test" if kind == "test" else "")
                    t = targets.setdefault(name, Target(name, rel, kind))
                    t.sources.update(s.get("SOURCES", []) + s.get("HEADERS", []))
                    if kind == "test":
                        t.private += s.get("DEPS", [])
                    else:
                        t.public += s.get("DEPS", []) + {"vexmor_api_client": ["api_apiruntime"],
                                                        "vexmor_api_server": ["api_apiserver"]}.get(fn, [])
                        t.private += s.get("PRIVATE_DEPS", [])
                elif fn == "vexmor_benchmark":
                    name = s["NAME"][0]
                    t = targets.setdefault(name, Target(name, rel, "test"))
                    t.sources.update(s.get("SOURCES", []))
                    t.private += s.get("DEPS", [])
                elif fn == "add_executable" and args:
                    t = targets.setdefault(args[0], Target(args[0], rel, "program"))
                    t.sources.update(a for a in args[1:] if a not in KEYWORDS)
                elif fn == "add_library" and args:
                    targets.setdefault(args[0], Target(args[0], rel, "library"))
                elif fn == "target_link_libraries" and args and args[0] in targets:
                    t, key = targets[args[0]], "PUBLIC"
                    for a in args[1:]:
                        if a in KEYWORDS:
                            key = a
                        elif key in ("PUBLIC", "INTERFACE"):
                            t.public.append(a)
                        else:
                            t.private.append(a)
    for t in targets.values():  # only our own targets matter here
        t.public = [d for d in t.public if d in targets]
        t.private = [d for d in t.private if d in targets]
    return targets, sorted(dirs, key=len, reverse=True)


def exported(targets, name, seen):
    if name in seen:
        return
    seen.add(name)
    for d in targets[name].public:
        exported(targets, d, seen)


def allowed(targets, t):
    out = {t.name}
    for d in t.public + t.private:
        exported(targets, d, out)
    return out


def package_of(path, dirs):
    for d in dirs:  # longest first
        if path.startswith(d + "/"):
            return d
    return None


def header_owner(targets_by_dir, directory, header):
    """The target a header of a package directory belongs to."""
    stem = os.path.splitext(os.path.basename(header))[0].removesuffix(".pb")
    rel_stem = os.path.join(os.path.dirname(os.path.relpath(header, directory)), stem)
    ts = sorted(targets_by_dir.get(directory, []), key=lambda t: t.kind == "test")
    for t in ts:
        if any(os.path.splitext(s)[0] == rel_stem for s in t.sources):
            return t
    libs = [t for t in ts if t.kind == "library"]
    for t in libs:
        if t.name == package_name(directory):
            return t
    return (libs or ts or [None])[0]


def layer_of(path):
    return path.split("/", 1)[0]


def main():
    targets, dirs = load_targets()
    by_dir = {}
    for t in targets.values():
        by_dir.setdefault(t.dir, []).append(t)
    problems = []

    for t in sorted(targets.values(), key=lambda t: t.name):
        top = layer_of(t.dir)
        for d in t.public + t.private:
            dtop = layer_of(targets[d].dir)
            if top in LAYER and dtop in LAYER and LAYER[dtop] > LAYER[top]:
                problems.append(f"{t.dir}/CMakeLists.txt: {t.name} depends on {d} of a higher layer ({dtop}/)")

    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            cycle = path[path.index(name):] + [name]
            problems.append(f"{targets[name].dir}/CMakeLists.txt: dependency cycle " + " -> ".join(cycle))
            return
        state[name] = "open"
        for d in targets[name].public + targets[name].private:
            visit(d, path + [name])
        state[name] = "done"

    for name in sorted(targets):
        visit(name, [])

    for d in dirs:
        own = by_dir.get(d, [])
        libs = [t for t in own if t.kind != "test"] or own
        lib_allowed = set().union(*(allowed(targets, t) for t in libs)) if libs else set()
        for base, subdirs, files in os.walk(os.path.join(ROOT, d)):
            rel_base = os.path.relpath(base, ROOT)
            if rel_base != d and package_of(rel_base + "/x", dirs) != d:
                subdirs[:] = []
                continue
            subdirs[:] = [s for s in subdirs if s not in ("node_modules", "build")]
            for f in sorted(files):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(rel_base, f)
                local = os.path.relpath(path, d)
                users = [t for t in own if local in t.sources] or libs
                ok = set().union(*(allowed(targets, t) for t in users)) if users else lib_allowed
                test_code = bool(users) and all(t.is_test_code for t in users)
                with open(os.path.join(ROOT, path), errors="replace") as fh:
                    text = fh.read()
                if d != CURL_HOME:
                    for m in CURL_INCLUDE.finditer(text):
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append(f"{path}:{line}: includes libcurl outside {CURL_HOME}/")
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    if inc.endswith(".pb.h") and layer_of(inc) not in TOPS:
                        inc = "pkg/" + inc  # protobuf headers are included relative to pkg/
                    if layer_of(inc) not in TOPS:
                        continue
                    where = f"{path}:{line}: includes {inc}"
                    top, itop = layer_of(path), layer_of(inc)
                    if top in LAYER:
                        if itop in LAYER and LAYER[itop] > LAYER[top]:
                            problems.append(f"{where}: {itop}/ is above {top}/")
                            continue
                        if itop not in LAYER and not (itop == "test" and test_code):
                            problems.append(f"{where}: {itop}/ is for tests and tools only")
                            continue
                    pkg = package_of(inc, dirs)
                    if pkg is None or pkg == d:
                        continue
                    owner = header_owner(by_dir, pkg, inc)
                    if owner is not None and owner.name not in ok:
                        who = ", ".join(sorted(t.name for t in users)) or d
                        problems.append(f"{where}: {owner.name} is not a declared dependency of {who}")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the declared package graph; see tools/check_layers.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
