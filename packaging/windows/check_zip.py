#!/usr/bin/env python3
"""Checks the Windows ZIP as a user would get it.

    check_zip.py [--wine LOADER] [--zeromq] [--lsl] ZIP

Unpacks ZIP and checks that it holds one folder named after the ZIP with the
three programs, README.txt, LICENSE.txt, the example recording and the webcam
source's page folder webcam/ (its estimator and the estimator's licences
included) and nothing else (with --zeromq, for an engine built with ZeroMQ: also ZeroMQ's licence texts, in
CR LF and named in README.txt; with --lsl, for an engine built with liblsl:
liblsl's and its bundled libraries' licence texts the same way, and README.txt
naming the LSL source); that every DLL a program
imports is either beside it or one that Windows itself provides, so the
folder runs on a machine with nothing installed; that README.txt has CR LF
line ends throughout and no placeholder left. With --wine it also runs the
unpacked programs: gaze-engine.exe --help must describe the Windows
endpoint (TCP on 127.0.0.1), not the POSIX socket path.
Exit status 0 when all is well, 1 with one line per fault otherwise.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

PROGRAMS = ("gazerelay.exe", "gaze-engine.exe", "gazerelay-client.exe")
# With the example recording that README.txt offers to play again.
EXPECTED = set(PROGRAMS) | {"README.txt", "examples/synthetic-user.csv"}
# The project's own terms, always there.
OWN_LICENCE = "LICENSE.txt"
ZEROMQ_LICENCES = ("ZeroMQ-COPYING.LESSER.txt", "ZeroMQ-COPYING.txt")
LSL_LICENCES = ("liblsl-LICENSE.txt", "liblsl-Boost-LICENSE.txt", "liblsl-pugixml-LICENSE.txt",
                "liblsl-loguru-LICENSE.txt")
# gaze-engine.exe --source webcam serves this folder; what else it holds is
# the estimator's own business.
WEBCAM = "webcam/"
WEBCAM_EXPECTED = {WEBCAM + name for name in (
    "index.html", "page.js", "page.css", "webgazer/webgazer.js", "webgazer/LICENSE.md",
    "webgazer/COPYING.txt", "webgazer/mediapipe/face_mesh/LICENSE-Apache-2.0")}

# DLLs that every supported Windows has; anything else a program imports must
# travel in the ZIP.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "userenv.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll",
}
COMMANDS = ("E+", "E-", "G+", "G-", "H+", "H-", "P+", "P-", "X")


def imported_dlls(path):
    """The DLL names in a PE32+ file's import table, or raises ValueError."""
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise ValueError("not a Windows program (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    if machine != 0x8664:
        raise ValueError("not an x86-64 program (machine 0x%04x)" % machine)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    # Data directory 1 is the import table; PE32+ directories start at 112.
    import_rva = struct.unpack_from("<I", data, optional + 112 + 8)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        _, virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<8sIIII", data, table + 40 * i)
        spans.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("import table points outside the sections")

    names = []
    entry = offset(import_rva) if import_rva else None
    while entry is not None:
        name_rva = struct.unpack_from("<IIIII", data, entry)[3]
        if name_rva == 0:
            break
        at = offset(name_rva)
        names.append(data[at:data.index(b"\0", at)].decode("ascii"))
        entry += 20
    return names


def check_crlf(name, raw, faults):
    """Notepad before Windows 10 shows a file with bare LF as one line."""
    if b"\n" not in raw:
        faults.append(name + " has no lines")
        return False
    bare_lf = len(re.findall(rb"(?<!\r)\n", raw))
    bare_cr = len(re.findall(rb"\r(?!\n)", raw))
    if bare_lf or bare_cr:
        faults.append("%s: %d LF and %d CR without their CR LF partner" % (name, bare_lf, bare_cr))
    if not raw.endswith(b"\r\n"):
        faults.append(name + " does not end with CR LF")
    return True


def check_readme(raw, version, licences, lsl, faults):
    if not check_crlf("README.txt", raw, faults):
        return
    text = raw.decode("utf-8", "replace")
    leftover = re.findall(r"@[A-Za-z_]+@", text)
    if leftover:
        faults.append("README.txt keeps placeholders: " + " ".join(sorted(set(leftover))))
    if version not in text:
        faults.append("README.txt does not name version " + version)
    missing = [c for c in COMMANDS if not re.search(r"^\s+" + re.escape(c) + r"\s", text, re.M)]
    if missing:
        faults.append("README.txt does not list the commands " + " ".join(missing))
    unnamed = [n for n in licences if not re.search(r"^\s+" + re.escape(n) + r"\s", text, re.M)]
    if unnamed:
        faults.append("README.txt does not list " + " ".join(unnamed))
    if lsl and ("Lab Streaming Layer (LSL)" not in text or "--lsl-outlet" not in text):
        faults.append("README.txt does not say the engine reads and publishes LSL streams")


def run_under_wine(wine, folder, faults):
    def run(program, *args):
        result = subprocess.run([wine, os.path.join(folder, program), *args], cwd=folder,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        return result.returncode, result.stdout.decode("latin-1")

    status, text = run("gaze-engine.exe", "--help")
    if status != 0:
        faults.append("gaze-engine.exe --help exited %d" % status)
    endpoint = text.split("\nEndpoint:", 1)[1].split("\n\n", 1)[0] if "\nEndpoint:" in text else ""
    if "TCP" not in endpoint or "127.0.0.1:PORT" not in endpoint or "127.0.0.1:3492" not in endpoint:
        faults.append("gaze-engine.exe --help does not describe the loopback TCP endpoint:" +
                      endpoint.replace("\r", "").replace("\n", "\n    "))
    for posix_only in ("engine.sock", "XDG_RUNTIME_DIR", "Unix domain"):
        if posix_only in text:
            faults.append("gaze-engine.exe --help names the POSIX endpoint (%s)" % posix_only)

    status, text = run("gazerelay-client.exe", "--version")
    if status != 0 or not text.startswith("gazerelay-client "):
        faults.append("gazerelay-client.exe --version exited %d with %r" % (status, text[:80]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine", help="Wine's loader, to run the unpacked programs")
    parser.add_argument("--zeromq", action="store_true",
                        help="gaze-engine.exe carries ZeroMQ, so its licence must be there")
    parser.add_argument("--lsl", action="store_true",
                        help="gaze-engine.exe carries liblsl, so its licences must be there")
    parser.add_argument("zip")
    args = parser.parse_args()

    base = os.path.basename(args.zip)
    match = re.fullmatch(r"(gazerelay-(\d+\.\d+\.\d+)-windows-x64)\.zip", base)
    if not match:
        print("check_zip: %s is not named gazerelay-VERSION-windows-x64.zip" % base)
        return 1
    top, version = match.groups()

    licences = ((OWN_LICENCE,) + (ZEROMQ_LICENCES if args.zeromq else ()) +
                (LSL_LICENCES if args.lsl else ()))
    expected = EXPECTED | set(licences) | WEBCAM_EXPECTED
    faults = []
    with tempfile.TemporaryDirectory(prefix="check-zip-") as scratch:
        with zipfile.ZipFile(args.zip) as archive:
            bad = archive.testzip()
            if bad is not None:
                faults.append("damaged member " + bad)
            members = [n for n in archive.namelist() if not n.endswith("/")]
            archive.extractall(scratch)
        outside = [n for n in members if not n.startswith(top + "/")]
        if outside:
            faults.append("outside the folder %s/: %s" % (top, " ".join(outside)))
        folder = os.path.join(scratch, top)
        inside = {n[len(top) + 1:] for n in members if n.startswith(top + "/")}
        dlls = {n for n in inside if n.lower().endswith(".dll")}
        webcam = {n for n in inside if n.startswith(WEBCAM)}
        unexpected = inside - expected - dlls - webcam
        if unexpected:
            faults.append("unexpected files: " + " ".join(sorted(unexpected)))
        if expected - inside:
            faults.append("missing: " + " ".join(sorted(expected - inside)))

        present = {d.lower() for d in dlls}
        for program in PROGRAMS:
            path = os.path.join(folder, program)
            if not os.path.isfile(path):
                continue
            try:
                imports = imported_dlls(path)
            except (ValueError, struct.error) as error:
                faults.append("%s: %s" % (program, error))
                continue
            needed = [d for d in imports if d.lower() not in SYSTEM_DLLS and
                      not d.lower().startswith("api-ms-win-") and d.lower() not in present]
            if needed:
                faults.append("%s needs DLLs the ZIP lacks: %s" % (program, " ".join(needed)))

        readme = os.path.join(folder, "README.txt")
        if os.path.isfile(readme):
            check_readme(open(readme, "rb").read(), version, licences, args.lsl, faults)
        for licence in licences:
            path = os.path.join(folder, licence)
            if os.path.isfile(path):
                raw = open(path, "rb").read()
                if not raw.strip():
                    faults.append(licence + " is empty")
                else:
                    check_crlf(licence, raw, faults)

        if args.wine and not faults:
            run_under_wine(args.wine, folder, faults)

    for fault in faults:
        print("check_zip: " + fault)
    if faults:
        return 1
    print("check_zip: %s holds %s, the webcam page, README.txt, LICENSE.txt%s%s in CR LF%s" % (
        base, ", ".join(PROGRAMS), ", ZeroMQ's licence" if args.zeromq else "",
        ", liblsl's licences" if args.lsl else "",
        ", programs run under Wine" if args.wine else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
