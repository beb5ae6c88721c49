#!/usr/bin/env python3
"""Runs a transfer of tavmsctl with its progress bar on a real pseudo-terminal
and checks what the terminal received and would show.

Usage: progress_terminal.py [--shrink-to COLUMNS | --interrupt] [--fills]
                            [--no-redraw-count] COLUMNS -- COMMAND...

The terminal starts COLUMNS wide; with --shrink-to it is made narrower (the
kernel tells the program by SIGWINCH) once the bar has been drawn a few
times; with --interrupt, Ctrl-C is typed then instead. Checked:
- every state of the bar's line, as a terminal shows it, is whole fields
  of the bar's format and narrower than the window it was drawn for;
- with --fills, every line with a bar is as wide as the window allows
  (one column short of it), so the bar grows with the window;
- with --interrupt, the program exits with status 130 and its message
  stands alone on its line, nothing of the bar left before it;
- no escape sequence reaches the screen as text (an ESC that starts no
  well-formed sequence, or a literal "[K");
- unless --no-redraw-count (a Windows console under Wine draws the screen
  its own way), the bar was drawn at most REDRAWS_PER_SECOND times a
  second of the transfer, plus the first and the last draw. The bound is a
  count against the time the transfer took, so a slow machine only makes
  it easier to meet.
Prints the figures, and exits 1 with the reasons when a check fails.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import struct
import sys
import termios
import time

REDRAWS_PER_SECOND = 5
DRAWS_BEFORE_SHRINK = 3

SIZE = r"\d+(\.\d)? (B|KiB|MiB|GiB)"
BAR_LINE = re.compile(
    r"(backup|restore)"
    r"( \[[#-]+\])?"
    rf"( {SIZE})?"
    rf"( / {SIZE})?"
    rf"(  {SIZE}/s)?"
    r"(  (\d+:\d\d left|--:-- left|\d+\.\d s))?")
CSI = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]")


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def run(command, columns, shrink_to, interrupt):
    """The bytes the terminal received, the time taken, the exit status and
    the offset in the bytes from which the narrower width holds."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    set_columns(fd, columns)
    start = time.monotonic()
    received = b""
    shrunk_at = None
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 60)
            chunk = os.read(fd, 65536) if ready else b""
        except OSError:  # the program ended and the terminal closed
            chunk = b""
        if not chunk:
            break
        received += chunk
        if (shrink_to or interrupt) and shrunk_at is None and \
                redraws(received) >= DRAWS_BEFORE_SHRINK:
            if interrupt:
                os.write(fd, b"\x03")
            else:
                set_columns(fd, shrink_to)
            shrunk_at = len(received)
    _, status = os.waitpid(pid, 0)
    seconds = time.monotonic() - start
    os.close(fd)
    return received, seconds, os.waitstatus_to_exitcode(status), shrunk_at


def redraws(received):
    # A carriage return that no newline follows starts a redraw of the bar;
    # the terminal turns each newline into "\r\n".
    return len(re.findall(rb"\r(?!\n)", received))


class Screen:
    """What a terminal shows, enough of it for the bar: printing characters,
    carriage return, newline, and the escapes that erase in the line and
    move the cursor along it. Each carriage return or newline records the
    line it leaves, with the offset in the bytes where that happened."""

    def __init__(self):
        self.line, self.column, self.states = [], 0, []

    def record(self, offset):
        self.states.append((offset, "".join(self.line).rstrip()))

    def feed(self, received):
        at = 0
        while at < len(received):
            sequence = CSI.match(received, at)
            if sequence:
                self.escape(sequence.group())
                at = sequence.end()
                continue
            byte = received[at]
            if byte in (0x0D, 0x0A):
                self.record(at)
                self.column = 0
                if byte == 0x0A:
                    self.line = []
            elif byte >= 0x20:
                self.put(chr(byte))
            at += 1
        self.record(len(received))

    def put(self, char):
        self.line += [" "] * (self.column + 1 - len(self.line))
        self.line[self.column] = char
        self.column += 1

    def escape(self, sequence):
        final, parameter = chr(sequence[-1]), sequence[2:-1].decode()
        count = int(parameter) if parameter.isdigit() else 1
        if final == "K" and parameter in ("", "0"):
            del self.line[self.column:]
        elif final == "C":
            self.column += count
        elif final == "D":
            self.column = max(0, self.column - count)
        elif final == "G":
            self.column = count - 1


def interrupt_message(states):
    messages = [line for _, line in states if "interrupted" in line]
    if not messages:
        return ["no message after the interrupt"]
    if not messages[-1].startswith("tavmsctl: "):
        return [f"the message shares its line: {messages[-1]!r}"]
    return []


def check(received, seconds, shrunk_at, args):
    columns, shrink_to = args.columns, args.shrink_to
    problems = []
    if b"\x1b" in CSI.sub(b"", received):
        problems.append("an ESC that starts no escape sequence reaches the screen")
    if b"[K" in CSI.sub(b"", received):
        problems.append("a literal [K reaches the screen")
    screen = Screen()
    screen.feed(received)
    # A line drawn just before the shrink may still arrive after it.
    narrow_from = None
    if shrunk_at is not None:
        later = [offset for offset, _ in screen.states if offset > shrunk_at]
        narrow_from = later[1] if len(later) > 1 else None
    bar_states = 0
    for offset, line in screen.states:
        # The terminal echoes the interrupt where the cursor is.
        line = line[:-2] if line.endswith("^C") else line
        if not line.startswith(("backup", "restore")):
            continue
        bar_states += 1
        narrowed = shrink_to and narrow_from is not None and offset >= narrow_from
        width = shrink_to if narrowed else columns
        if not BAR_LINE.fullmatch(line):
            problems.append(f"a field is cut or out of place: {line!r}")
        if len(line) >= width:
            problems.append(f"{len(line)} characters in {width} columns: {line!r}")
        elif args.fills and "[" in line and len(line) != width - 1:
            problems.append(f"the bar leaves room in {width} columns: {line!r}")
    if bar_states == 0:
        problems.append("the bar was never drawn")
    if args.interrupt:
        problems += interrupt_message(screen.states)
    if not args.no_redraw_count:
        bound = int(seconds * REDRAWS_PER_SECOND) + 2
        if redraws(received) > bound:
            problems.append(f"{redraws(received)} redraws in {seconds:.2f} s (at most {bound})")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shrink-to", type=int, default=0)
    parser.add_argument("--interrupt", action="store_true")
    parser.add_argument("--fills", action="store_true")
    parser.add_argument("--no-redraw-count", action="store_true")
    parser.add_argument("columns", type=int)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    received, seconds, status, shrunk_at = run(command, args.columns, args.shrink_to,
                                               args.interrupt)
    print(f"{args.columns} columns{f' then {args.shrink_to}' if args.shrink_to else ''}"
          f"{' then Ctrl-C' if args.interrupt else ''}: "
          f"exit {status}, {seconds:.2f} s, {redraws(received)} redraws, "
          f"{len(received)} bytes")
    expected = 130 if args.interrupt else 0
    problems = [] if status == expected else [f"exit status {status}"]
    problems += check(received, seconds, shrunk_at, args)
    for problem in problems[:5]:
        print("  " + problem)
    if len(problems) > 5:
        print(f"  and {len(problems) - 5} more")
    if problems:
        print("  received: " + repr(received[:3000]))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
