#!/usr/bin/env python3
"""What a user of the checkout meets: scripts/run shows a failed build's output (and nothing of a
build that works), and a run of the program in the checkout leaves nothing that git would offer
to commit."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def check_run_script(scratch):
    # scripts/run in a tree of its own, with the installer a no-op, a cmake that fails (its compiler
    # errors on standard output, as ninja prints them) or works as told, and a program that says
    # what it was started with.
    tree = f"{scratch}/tree"
    executable(f"{tree}/scripts/run", open(f"{ROOT}/scripts/run").read())
    executable(f"{tree}/scripts/deps", "#!/bin/sh\nexit 0\n")
    executable(f"{tree}/build/release/quillon", '#!/bin/sh\necho "started: $*"\n')
    executable(
        f"{scratch}/bin/cmake",
        '#!/bin/sh\necho "cmake $*"\n'
        'if [ "$1" = --build ] && [ -n "$FAKE_BUILD_FAILS" ]; then\n'
        '  echo "main.cpp:12:3: error: expected \';\' before \'}\' token"\n  exit 1\nfi\nexit 0\n',
    )
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["PATH"] = f"{scratch}/bin:{env['PATH']}"
    cases = [
        # (what, build fails, arguments, status, standard output, words on standard error)
        ("a failed build", True, ["--demo"], 1, "", ["error: expected ';' before '}' token", "cmake --build"]),
        ("a build that works", False, ["--demo", "--no-browser"], 0, "started: --headless --demo --no-browser\n", []),
        ("headless asked already", False, ["--headless"], 0, "started: --headless\n", []),
    ]
    for what, fails, args, status, out, words in cases:
        case_env = dict(env)
        if fails:
            case_env["FAKE_BUILD_FAILS"] = "1"
        r = subprocess.run([f"{tree}/scripts/run", *args], env=case_env, capture_output=True, text=True, timeout=60)
        check(r.returncode == status, f"scripts/run, {what}: status {r.returncode}")
        check(r.stdout == out, f"scripts/run, {what}: output {r.stdout!r}")
        for w in words:
            check(w in r.stderr, f"scripts/run, {what}: says {w!r}")
        if not fails:
            check(r.stderr == "", f"scripts/run, {what}: the build says nothing ({r.stderr!r})")


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True, check=True).stdout


def run_once(repo, env):
    proc = subprocess.Popen([os.environ["QUILLON_BIN"], "--headless", "--demo", "--no-browser", "--workdir", repo],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    answered = False
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None and not answered:
            try:
                with urllib.request.urlopen("http://127.0.0.1:3000/", timeout=5) as r:
                    answered = r.status == 200
            except OSError:
                time.sleep(0.2)
        # The start writes its dump last; wait for it before stopping.
        while time.monotonic() < deadline and not os.path.exists(f"{repo}/lib.json"):
            time.sleep(0.2)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
    return answered


def check_ignored(scratch):
    # No tracked file of the checkout is ignored by the patterns.
    check(git(ROOT, "ls-files", "--cached", "--ignored", "--exclude-standard") == "",
          "no tracked file is ignored")

    # The program run in a clone of the checkout's ignore rules leaves nothing untracked.
    repo = f"{scratch}/repo"
    os.makedirs(repo)
    shutil.copy(f"{ROOT}/.gitignore", f"{repo}/.gitignore")
    git(repo, "init", "-q")
    git(repo, "add", ".gitignore")
    git(repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "ignore rules")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = f"{scratch}/home"
    # Two runs, as a user restarts: the second finds the first one's files (and log).
    for run in (1, 2):
        answered = run_once(repo, env)
        check(answered, f"the program ran in the folder (run {run})")
    left = sorted(os.listdir(repo))
    for name in ("log", "lib.json", "fws", ".demoFwKey", "build"):
        check(name in left, f"the run left {name}")
    untracked = git(repo, "status", "--porcelain", "--untracked-files=all")
    check(untracked == "", f"git sees nothing new after the run: {untracked!r}")


def main():
    scratch = tempfile.mkdtemp(prefix="quillon-checkout-")
    try:
        check_run_script(scratch)
        check_ignored(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
