#!/usr/bin/env python3
"""Builds the installable package of one library with tools/package.py and
opens it as the voice client's installer would: the layout, the fields of
package.ini, and an archive that any unzip tool reads (deflate only, ASCII
names, no directories or paths outside it). For the Linux build, the debug
file lies beside the package and not in it. With --check-artifact, the library
taken out of the package goes through that check (tests/check_artifact.sh:
exports, imports, the DLL's version resource, the .so stripped with its debug
link).

    test_package.py --library qem_voice.dll|qem_voice.so --out DIR [--check-artifact SCRIPT] -- INFO_COMMAND...
"""
import argparse
import json
import os
import re
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGER = os.path.join(HERE, "..", "..", "package.py")
# The plug-in's version, as the build takes it from project(VERSION).
with open(os.path.join(HERE, "..", "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(qem_voice VERSION ([0-9.]+)", f.read()).group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--check-artifact")
    ap.add_argument("info", nargs="+")
    a = ap.parse_args()
    windows = a.library.endswith(".dll")
    platform, lib_name = ("win64", "qem_voice.dll") if windows else ("linux_amd64", "qem_voice.so")
    out = os.path.join(a.out, "qem_voice.ts3_plugin" if windows else "qem_voice_linux_amd64.ts3_plugin")
    subprocess.run([sys.executable, PACKAGER, "--library", a.library, "--platform", platform, "--out", out,
                    "--"] + a.info, check=True, timeout=300)
    ident = json.loads(subprocess.run(a.info, check=True, capture_output=True, timeout=300).stdout)

    problems = []
    def check(cond, what):
        if not cond:
            problems.append(what)

    with zipfile.ZipFile(out) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        check(names == ["package.ini", "plugins/" + lib_name], "entries %r" % names)
        for i in infos:
            check(i.compress_type == zipfile.ZIP_DEFLATED, "%s is not deflated" % i.filename)
            check(i.filename.isascii() and not i.filename.startswith("/") and ".." not in i.filename.split("/"),
                  "name %r" % i.filename)
            check(not i.is_dir(), "a directory entry %r" % i.filename)
            check(i.flag_bits & 0x1 == 0, "%s is encrypted" % i.filename)
        check(z.testzip() is None, "a damaged entry")
        with open(a.library, "rb") as f:
            check(z.read("plugins/" + lib_name) == f.read(), "the library inside differs from the build's")
        raw = z.read("package.ini")
        packed = z.read("plugins/" + lib_name)
    debug_name = lib_name + ".debug"
    if not windows:
        check(os.path.isfile(os.path.join(a.out, debug_name)), "no %s beside the package" % debug_name)
    if a.check_artifact:
        # The packed library, with the debug file beside the package.
        unpacked = os.path.join(a.out, "unpacked")
        os.makedirs(unpacked, exist_ok=True)
        lib_path = os.path.join(unpacked, lib_name)
        with open(lib_path, "wb") as f:
            f.write(packed)
        cmd = ["bash", a.check_artifact, lib_path] + ([] if windows else [os.path.join(a.out, debug_name)])
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        sys.stdout.write(r.stdout)
        check(r.returncode == 0, "the packed library fails %s" % os.path.basename(a.check_artifact))
    check(raw.isascii(), "package.ini is not ASCII")
    fields = {}
    for line in raw.decode("ascii", "replace").splitlines():
        key, sep, value = line.partition(" = ")
        check(sep and key not in fields, "package.ini line %r" % line)
        fields[key] = value
    want = {"Name": "QEM Voice", "Type": "Plugin", "Author": "Kobaltwerk", "Version": VERSION,
            "Platforms": platform, "Description": ident["description"]}
    check(fields == want, "package.ini %r, want %r" % (fields, want))
    check(ident["name"] == "QEM Voice" and ident["author"] == "Kobaltwerk" and ident["version"] == VERSION,
          "the library's identity %r" % ident)
    for p in problems:
        print("FAILED:", p)
    print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
