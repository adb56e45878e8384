#!/usr/bin/python3
"""Runs a recorder for a benchmark and reports what it cost once it has
ended, its stop and close included: user+system CPU seconds and peak RSS
(KiB) from the kernel's accounting of the finished child.

  measure.py OUT command [args...]

SIGTERM and SIGINT are passed on to the command; when it has ended, OUT
holds "cpu_seconds peak_kib exit_status" and measure.py exits with the
command's status.
"""
import os
import signal
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: measure.py OUT command [args...]")
    out, argv = sys.argv[1], sys.argv[2:]
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    while True:
        try:
            _, status, ru = os.wait4(pid, 0)
            break
        except InterruptedError:
            continue
    code = os.waitstatus_to_exitcode(status)
    with open(out + ".tmp", "w") as f:
        f.write(f"{ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {code}\n")
    os.replace(out + ".tmp", out)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
