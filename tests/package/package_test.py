#!/usr/bin/env python3
"""The Debian package as a user gets it: built by scripts/package, checked by lintian and the
desktop's validators, unpacked into a scratch root and started from there."""

import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP_ID = "com.tarvo.quillon"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
DOC = "usr/share/doc/quillon/"

# Every file the package may hold (folders apart): the install rules' whole output.
EXPECTED_FILES = sorted(
    [
        "usr/bin/quillon",
        f"usr/share/applications/{APP_ID}.desktop",
        f"usr/share/metainfo/{APP_ID}.metainfo.xml",
        "usr/share/man/man1/quillon.1.gz",
        DOC + "LICENSE",
        DOC + "THIRD-PARTY-NOTICES.txt",
        DOC + "copyright",
        DOC + "changelog.Debian.gz",
    ]
    + [f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
)

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    crc = struct.unpack(">I", head[29:33])[0]
    if zlib.crc32(head[12:29]) != crc:
        return None
    return struct.unpack(">II", head[16:24])


def build_package():
    out = run(os.path.join(ROOT, "scripts/package"))
    if out.returncode != 0:
        print(out.stdout, out.stderr)
        sys.exit("scripts/package failed")
    return out.stdout.strip().splitlines()[-1]


def check_package(deb):
    lint = run("lintian", "--fail-on", "error", deb)
    print(lint.stdout, end="")
    check(lint.returncode == 0 and not re.search(r"^E: ", lint.stdout, re.M), "lintian finds no error")

    fields = {k: run("dpkg-deb", "-f", deb, k).stdout.strip() for k in ("Package", "Version", "Depends")}
    check(fields["Package"] == "quillon", "the package is named quillon")
    # dpkg-shlibdeps found the libraries the program loads, the window's and the zip's among them.
    for lib in ("libqt6widgets6", "libzip4", "libssl3", "libcurl4", "libc6"):
        check(re.search(rf"(^|, ){lib}\b", fields["Depends"]) is not None, f"Depends names {lib}")

    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    files = sorted(line.split()[-1].removeprefix("./") for line in listing if not line.startswith("d"))
    check(files == EXPECTED_FILES, "the package holds exactly the installed files")
    if files != EXPECTED_FILES:
        print("  extra:", sorted(set(files) - set(EXPECTED_FILES)))
        print("  missing:", sorted(set(EXPECTED_FILES) - set(files)))
    for line in listing:
        mode, owner, path = line.split()[0], line.split()[1], line.split()[-1]
        want = "-rwxr-xr-x" if path.endswith("/bin/quillon") else ("drwxr-xr-x" if mode[0] == "d" else "-rw-r--r--")
        check(mode == want and owner == "root/root", f"{path} is {want} root/root")
    return fields["Version"]


def check_unpacked(root, version):
    desktop = f"{root}/usr/share/applications/{APP_ID}.desktop"
    out = run("desktop-file-validate", desktop)
    check(out.returncode == 0 and out.stdout == "", "desktop-file-validate passes " + out.stdout)
    entry = dict(line.split("=", 1) for line in open(desktop).read().splitlines() if "=" in line)
    check(entry.get("Exec", "").split()[0] == "quillon", "the desktop entry starts the installed program")
    check(entry.get("Icon") == APP_ID, "the desktop entry names the icon by the application's ID")

    meta = f"{root}/usr/share/metainfo/{APP_ID}.metainfo.xml"
    out = run("appstreamcli", "validate", "--no-net", meta)
    check(out.returncode == 0, "appstreamcli validate passes " + out.stdout)
    text = open(meta).read()
    check(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>" in text, "the metainfo launches the entry")
    check(f'<release version="{version.split("-")[0]}"' in text, "the metainfo's release is the package's version")

    for s in ICON_SIZES:
        path = f"{root}/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png"
        check(png_size(path) == (s, s), f"the {s} px icon is a {s} x {s} PNG")

    # The manual: renders without a warning, and documents every flag that --help lists.
    man = run("man", "--warnings", "-l", "-Tutf8", f"{root}/usr/share/man/man1/quillon.1.gz",
              env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
    check(man.returncode == 0 and man.stderr == "", "the manual renders without warnings " + man.stderr)
    page = re.sub(r".\x08", "", man.stdout).replace("\u2010", "-")
    for section in ("OPTIONS", "WORKING FOLDER", "FILES", "ENVIRONMENT", "EXIT STATUS"):
        check(re.search(rf"^{section}$", page, re.M) is not None, f"the manual has {section}")
    help_text = run(f"{root}/usr/bin/quillon", "--help").stdout
    flags = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text))
    check(len(flags) >= 6, "--help lists the flags")
    for flag in sorted(flags):
        check(re.search(rf"(?<![\w-]){re.escape(flag)}(?![\w-])", page) is not None, f"the manual documents {flag}")
    for word in ("XDG_DATA_HOME", ".local/share/quillon", "QUILLON_FW_SERVER", "QUILLON_FW_KEY", "log.1", ".quillon.lock"):
        check(word in page, f"the manual mentions {word}")

    # The notices name every library the program loads, and the page's packages.
    notices = open(f"{root}/{DOC}THIRD-PARTY-NOTICES.txt").read()
    listed = set()
    for line in notices.splitlines():
        if line.startswith("Files: "):
            listed.update(x.strip() for x in line[7:].split(","))
    dyn = run("readelf", "-d", f"{root}/usr/bin/quillon").stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dyn)
    check(len(needed) > 5, "the program loads shared libraries")
    for lib in needed:
        check(lib in listed, f"the notices list {lib}")
    for package in ("react", "react-dom", "@mui/material", "@emotion/react"):
        check(re.search(rf"^{re.escape(package)} \d", notices, re.M) is not None, f"the notices list {package}")
    check("MIT License" in open(f"{root}/{DOC}LICENSE").read(), "LICENSE is the MIT licence")

    # The changelog's last entry and the manual's header are this version's.
    with gzip.open(f"{root}/{DOC}changelog.Debian.gz", "rt") as f:
        check(f.readline().startswith(f"quillon ({version}) "), "the changelog's last entry is the package's version")
    check(f"quillon {version.split('-')[0]}" in page.splitlines()[-1], "the manual's footer names the version")
    return notices


def get(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


def check_running(root, version, notices, scratch):
    program = f"{root}/usr/bin/quillon"
    out = run(program, "--version")
    check(out.returncode == 0 and out.stdout.strip() == f"quillon {version.split('-')[0]}",
          "--version prints the package's version: " + out.stdout.strip())

    home = f"{scratch}/home"
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
    env["HOME"] = home
    log = open(f"{scratch}/out.txt", "w")
    proc = subprocess.Popen([program, "--headless", "--demo", "--no-browser"], cwd=scratch, env=env,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        index = None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                index = get("http://127.0.0.1:3000/")
                break
            except OSError:
                time.sleep(0.2)
        check(index is not None and index[0] == 200 and "<title>Quillon</title>" in index[2], "the page answers")
        if index is None:
            print(open(f"{scratch}/out.txt").read())
            return
        status, ctype, body = get("http://127.0.0.1:3000/about.json")
        about = json.loads(body)
        check(status == 200 and ctype.startswith("application/json"), "the About route answers with JSON")
        check(about.get("version") == version.split("-")[0], "the About route gives the version")
        check(about.get("notices") == notices, "the About route gives the installed notices")
        check(about.get("license") == open(f"{root}/{DOC}LICENSE").read(), "the About route gives the licence")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        log.close()


def main():
    deb = build_package()
    print("package:", deb)
    version = check_package(deb)
    scratch = tempfile.mkdtemp(prefix="quillon-package-")
    try:
        root = f"{scratch}/root"
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        notices = check_unpacked(root, version)
        check_running(root, version, notices, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
