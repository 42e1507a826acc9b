#!/usr/bin/env python3
"""Runs the client examples of docs/control-api.md, as written there,
against the Linux build of the service.

The examples are taken from the page itself, so the page and this test
cannot drift apart: every fenced block whose info string is `sh` (curl),
`python` or `js` (Node) under the "Examples" and "Who is listening"
headings runs with VELTRIN_CORE naming the staged sample core, and must end
with status 0 and print what the page says it prints.

    doc_examples_test.py --doc docs/control-api.md --service build/linux/veltrin-helper-service \
                         --core /var/lib/veltrin-tests-.../sample-core
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RUNNERS = {"sh": ["bash", "-eu"], "python": [sys.executable], "js": ["node"]}

# What the sample core's "lines:3" leaves in the logs reply, which every
# start-logs-stop example prints.
THREE_LINES = "line 1\n\nline 2\n\nline 3\n"


def fenced_blocks(markdown):
    """(heading, info string, code) of every fenced block, under the nearest
    ## heading."""
    blocks = []
    heading = ""
    lines = markdown.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            heading = line[3:].strip()
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            info = fence.group(1)
            code = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                code.append(lines[i])
                i += 1
            blocks.append((heading, info, "".join(code)))
        i += 1
    return blocks


def wait_for_port(deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", 47890), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doc", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--core", required=True)
    options = parser.parse_args()

    with open(options.doc, encoding="utf-8") as page:
        blocks = [b for b in fenced_blocks(page.read())
                  if b[1] in RUNNERS and b[0] in ("Examples", "Who is listening")]
    kinds = {info for _, info, _ in blocks}
    missing = set(RUNNERS) - kinds
    if missing:
        print(f"no example of kind {sorted(missing)} found in {options.doc}")
        return 1
    for tool in ("bash", "node", "curl"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed")
            return 1

    failures = 0
    service_log = tempfile.TemporaryFile()
    service = subprocess.Popen([options.service], stdout=subprocess.DEVNULL, stderr=service_log)
    try:
        if not wait_for_port(time.monotonic() + 10):
            print("the service did not listen on 127.0.0.1:47890")
            return 1
        environment = dict(os.environ, VELTRIN_CORE=options.core)
        for heading, info, code in blocks:
            first_line = code.strip().splitlines()[0]
            with tempfile.NamedTemporaryFile("w", suffix="." + info, delete=False) as script:
                script.write(code)
            try:
                run = subprocess.run(RUNNERS[info] + [script.name], env=environment, capture_output=True,
                                     text=True, timeout=60)
            finally:
                os.unlink(script.name)
            output = run.stdout
            expected = "the listener is the service" if heading == "Who is listening" else THREE_LINES
            ok = run.returncode == 0 and expected in output
            print(f"{'ok  ' if ok else 'FAIL'} {info:6} {heading}: {first_line}")
            if not ok:
                failures += 1
                print(f"  exit status {run.returncode}\n  stdout: {output!r}\n  stderr: {run.stderr!r}")
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
    if failures:
        service_log.seek(0)
        print("service's standard error:\n" + service_log.read().decode("utf-8", "replace"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
