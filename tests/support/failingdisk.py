#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A disk that fails as a real one does, made by the kernel rather than by a
# mock: a FUSE file server that serves one image file read-only as
# MOUNT/disk.img, failing the chosen byte ranges with EIO. Used directly, or
# through `losetup -r MOUNT/disk.img` as a failing block device; killing the
# server makes the file (and the loop device's reads) vanish.
#
#   failingdisk.py IMAGE MOUNT [--bad FROM-TO ...] [--once] [--slow MS]
#                  [--slow-area FROM-TO ...] [--count FILE]
#
#   --bad FROM-TO        bytes FROM..TO-1 fail with EIO (decimal or 0x hex; repeatable)
#   --once               each bad range fails on its first read only (a flaky sector)
#   --slow MS            every read waits MS milliseconds first
#   --slow-area FROM-TO  only reads that touch these bytes wait (repeatable)
#   --count FILE         FILE holds the number of reads served so far
#
# The server runs in the foreground until unmounted (fusermount -u MOUNT) or
# killed; it prints "ready" on standard output once the mount answers.
import argparse
import errno
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

NAME = "disk.img"


def parse_range(text):
    start, _, end = text.partition("-")
    first, last = int(start, 0), int(end, 0)
    if last <= first:
        raise argparse.ArgumentTypeError(f"empty range {text}")
    return first, last


class FailingImage(Operations):
    def __init__(self, image, bad, once, slow_ms, slow_areas, count_file):
        self.fd = os.open(image, os.O_RDONLY)
        self.slow_areas = slow_areas
        self.reads = 0
        self.count_fd = os.open(count_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if count_file else -1
        self.size = os.fstat(self.fd).st_size
        self.bad = bad
        self.once = once
        self.failed = set()
        self.slow = slow_ms / 1000.0
        # Not "lock": that name is a FUSE operation of Operations.
        self.guard = threading.Lock()

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o555, st_nlink=2, st_size=0,
                        st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/" + NAME:
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.size,
                        st_ctime=now, st_mtime=now, st_atime=now)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path != "/":
            raise FuseOSError(errno.ENOTDIR)
        return [".", "..", NAME]

    def open(self, path, flags):
        if path != "/" + NAME:
            raise FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return 0

    def read(self, path, size, offset, fh):
        end = offset + size
        if self.slow and (not self.slow_areas or
                          any(first < end and offset < last for first, last in self.slow_areas)):
            time.sleep(self.slow)
        with self.guard:
            self.reads += 1
            if self.count_fd >= 0:
                os.pwrite(self.count_fd, b"%20d\n" % self.reads, 0)
            for index, (first, last) in enumerate(self.bad):
                if first < end and offset < last:
                    if self.once and index in self.failed:
                        continue
                    self.failed.add(index)
                    raise FuseOSError(errno.EIO)
        return os.pread(self.fd, size, offset)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("mount")
    parser.add_argument("--bad", type=parse_range, action="append", default=[])
    parser.add_argument("--once", action="store_true")
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--slow-area", type=parse_range, action="append", default=[])
    parser.add_argument("--count", default="")
    args = parser.parse_args()

    def announce():
        # The mount answers once getattr of the file works through the kernel.
        for _ in range(500):
            try:
                os.stat(os.path.join(args.mount, NAME))
                print("ready", flush=True)
                return
            except OSError:
                time.sleep(0.01)
        print("not ready", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    # direct_io: every read reaches the server, so a failed range fails each
    # time it is read instead of being served from the page cache.
    FUSE(FailingImage(args.image, args.bad, args.once, args.slow, args.slow_area, args.count), args.mount,
         foreground=True, ro=True, nothreads=False, direct_io=True,
         allow_other=os.getuid() == 0)


if __name__ == "__main__":
    sys.exit(main())
