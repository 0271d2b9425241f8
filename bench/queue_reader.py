"""Reads a device queue as a player does, inside the device sandbox.

Usage (inside, with Debian's /usr/bin/python3): queue_reader.py PROJ [COUNT]
Waits on the System V queue ftok("/tmp", PROJ) and prints one line per text
as it arrives: the wall-clock time of its arrival and the text. Ends after
COUNT texts (by default it runs until killed). Reading at once keeps the
queue (32 texts of the default size) from filling.
"""

import sys
import time

import sysv_ipc


def main():
    proj = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else None
    queue = sysv_ipc.MessageQueue(sysv_ipc.ftok("/tmp", proj, silence_warning=True), sysv_ipc.IPC_CREAT, 0o666)
    print("ready", flush=True)
    seen = 0
    while count is None or seen < count:
        text, _ = queue.receive()
        print("%.6f %s" % (time.time(), text.split(b"\0", 1)[0].decode(errors="replace")), flush=True)
        seen += 1


if __name__ == "__main__":
    main()
