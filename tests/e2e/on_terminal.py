#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal of its own, the way a shell on a real
terminal runs it: the program leads the terminal's session, so that terminal
is its controlling terminal.

    on_terminal.py <program> [arguments...]

What the program writes to the terminal is copied to standard output.
SIGINT, SIGTERM and SIGHUP are passed on to the program. The exit status is
the program's (128 + the signal's number when a signal ended it).
"""
import os
import pty
import signal
import sys


def main():
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: os.kill(pid, received))
    out = sys.stdout.buffer
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:
            break  # EIO: the last holder of the terminal's other end closed it
        if not chunk:
            break
        out.write(chunk)
        out.flush()
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
