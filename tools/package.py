#!/usr/bin/env python3
"""Writes an installable package for the voice client: a ZIP archive (deflate)
with package.ini at its root and the library in plugins/.

    package.py --library qem_voice.dll --platform win64 --out qem_voice.ts3_plugin -- INFO_COMMAND...

INFO_COMMAND prints the plug-in's identity as JSON (qem-devhost info --json
PLUGIN): package.ini takes its name, author, version and description from the
built library itself.

The Linux build's qem_voice.so is stripped and its debug information sits
beside it in qem_voice.so.debug; that file is not packed but copied beside the
package, for debugging what was shipped."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import zipfile

LIBRARY = {"win64": "qem_voice.dll", "linux_amd64": "qem_voice.so"}
DATE = (2024, 1, 1, 0, 0, 0)  # a fixed date: the same library gives the same archive


def fail(text):
    print("package: " + text, file=sys.stderr)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--platform", required=True, choices=sorted(LIBRARY))
    ap.add_argument("--out", required=True)
    ap.add_argument("info", nargs="+")
    a = ap.parse_args()
    name = LIBRARY[a.platform]
    if os.path.basename(a.library) != name:
        fail("%s is not %s, the library for %s" % (a.library, name, a.platform))
    try:
        ident = json.loads(subprocess.run(a.info, check=True, capture_output=True, timeout=300).stdout)
    except (OSError, subprocess.SubprocessError, ValueError) as e:
        fail("cannot read the plug-in's identity with %s: %s" % (" ".join(a.info), e))
    if ident.get("apiVersion") != 26:
        fail("the plug-in is for interface %r, not 26" % ident.get("apiVersion"))
    fields = [("Name", ident["name"]), ("Type", "Plugin"), ("Author", ident["author"]),
              ("Version", ident["version"]), ("Platforms", a.platform), ("Description", ident["description"])]
    for key, value in fields:
        if not value or not value.isascii() or "\n" in value or "\r" in value:
            fail("%s %r does not fit on one ASCII line of package.ini" % (key, value))
    ini = "".join("%s = %s\r\n" % kv for kv in fields).encode("ascii")
    with open(a.library, "rb") as f:
        lib = f.read()
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    tmp = a.out + ".part"
    with zipfile.ZipFile(tmp, "w") as z:
        for arcname, data in (("package.ini", ini), ("plugins/" + name, lib)):
            info = zipfile.ZipInfo(arcname, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 0  # plain attributes, as Windows tools write them
            z.writestr(info, data, compresslevel=9)
    os.replace(tmp, a.out)
    if a.platform == "linux_amd64":
        debug = a.library + ".debug"
        if not os.path.isfile(debug):
            fail("no debug file %s beside the library (the build splits it off)" % debug)
        shutil.copyfile(debug, os.path.join(os.path.dirname(os.path.abspath(a.out)), name + ".debug"))
    print("package: %s (%s, %s %s for %s)" % (a.out, "plugins/" + name, ident["name"], ident["version"], a.platform))


if __name__ == "__main__":
    main()
