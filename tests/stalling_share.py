#!/usr/bin/python3
"""A file system of one file that stops answering when told, as a network share or a USB stick does.

    stalling_share.py FILE MOUNTPOINT STATE_FILE

Serves FILE read-only as MOUNTPOINT/<its name>, every read straight from this process (direct
I/O: no page cache in between). STATE_FILE holds one word, looked at on every call (write it
elsewhere and rename it into place: a file read empty or half-written keeps the state before):
    answers   calls are served
    blocks    reads wait, unanswered in the kernel's eyes, until the word changes
    fails     reads fail with EIO
    hangs     every call waits (lookups and attributes too), as a share that has gone away
Runs in the foreground until unmounted or sent SIGTERM. Debian's python3-fusepy; as root,
libfuse mounts without fusermount.
"""
import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

POLL = 0.02


class StallingShare(Operations):
    STATES = ("answers", "blocks", "fails", "hangs")

    def __init__(self, path, state_file):
        self.path = os.path.realpath(path)
        self.name = os.path.basename(self.path)
        self.state_file = state_file
        self.state = "answers"

    def _state(self):
        try:
            with open(self.state_file) as f:
                word = f.read().strip()
        except OSError:
            word = ""
        if word in self.STATES:
            self.state = word
        return self.state

    def _wait(self, *waiting):
        while self._state() in waiting:
            time.sleep(POLL)

    def getattr(self, path, fh=None):
        self._wait("hangs")
        now = time.time()
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2, "st_atime": now, "st_mtime": now, "st_ctime": now}
        if path != "/" + self.name:
            raise FuseOSError(errno.ENOENT)
        st = os.stat(self.path)
        return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": st.st_size,
                "st_atime": st.st_atime, "st_mtime": st.st_mtime, "st_ctime": st.st_ctime}

    def readdir(self, path, fh):
        self._wait("hangs")
        return [".", "..", self.name]

    def open(self, path, flags):
        self._wait("hangs")
        if path != "/" + self.name:
            raise FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return 0

    def read(self, path, size, offset, fh):
        self._wait("blocks", "hangs")
        if self._state() == "fails":
            raise FuseOSError(errno.EIO)
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(size)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, mountpoint, state_file = sys.argv[1:]
    # No attribute or entry cache: a share that hangs hangs a stat() too.
    FUSE(StallingShare(path, state_file), mountpoint, foreground=True, ro=True, direct_io=True,
         attr_timeout=0, entry_timeout=0)


if __name__ == "__main__":
    main()
