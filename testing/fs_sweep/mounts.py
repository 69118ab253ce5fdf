"""Mounting an image on the host for the sweep: through a loop device
(ext2/3/4, XFS: the kernel's own drivers) or a FUSE driver (ntfs-3g,
exfat-fuse), each on a mount point of its own so that parallel workers
never share one."""
import contextlib
import os
import tempfile
import time

import core


class MountRefused(core.SweepError):
    pass


class HostUnavailable(MountRefused):
    """The mount never reached the kernel's driver (no loop device could be
    attached) or did not end in its time: nothing the kernel said of the
    volume. A judge that reads a refusal as the kernel's own verdict counts
    such a run as not judged."""


def loop_mount(image, fstype, options="", read_only=True, root=None):
    """`image` mounted through a loop device (read-only: the device too, so
    that the kernel never writes, not even a journal replay)."""
    def line(dev, point, opts):
        return ["mount", "-t", fstype] + (["-o", opts] if opts else []) + [dev, point]
    return _mounted(image, "sweep-mnt.", line, "mount -t " + fstype, options, read_only, root)


def fuse_mount(image, command, options="", read_only=True, root=None):
    """`image` mounted by a FUSE driver (`command` device point -o ...)
    through a loop device: a block device's FUSE mount (fuseblk) is
    written whole when umount returns, a plain file's is not."""
    def line(dev, point, opts):
        return [command, dev, point] + (["-o", opts] if opts else [])
    return _mounted(image, "sweep-fuse.", line, command, options, read_only, root)


@contextlib.contextmanager
def _mounted(image, prefix, line, what, options, read_only, root):
    """`image` attached to a loop device of its own and mounted on a mount
    point of its own by the command `line(device, point, options)`; both
    are undone at the end, whatever happens."""
    point = tempfile.mkdtemp(prefix=prefix, dir=root)
    dev = None
    try:
        dev = _attach(image, read_only)
        opts = ",".join(o for o in (["ro"] if read_only else []) + [options] if o)
        r = core.run(line(dev, point, opts), timeout=120)
        if r.timed_out:
            raise HostUnavailable("%s ran past 120s" % what)
        if r.rc != 0 or not os.path.ismount(point):
            raise MountRefused("%s: %s" % (what, core.last_lines(r.text, 2)))
        try:
            yield point
        finally:
            for attempt in range(20):
                if core.run(["umount", point], timeout=120).rc == 0:
                    break
                time.sleep(0.3)
    finally:
        if dev is not None:
            core.run(["losetup", "-d", dev], timeout=60)
        with contextlib.suppress(OSError):
            os.rmdir(point)


# Attempts at a loop device before the mount is given up (the machine's
# devices are shared; a test of the judges makes it 1).
ATTACH_ATTEMPTS = 20


def _attach(image, read_only):
    r = None
    for attempt in range(ATTACH_ATTEMPTS):
        args = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [image]
        r = core.run(args, timeout=60)
        if r.rc == 0:
            return r.out.strip()
        time.sleep(0.2 + attempt * 0.1)
    raise HostUnavailable("losetup: " + core.last_lines(r.text, 2))


def inventory(root, skip=("lost+found",)):
    """Every name under a mounted tree: {path: (inode number, kind)} with
    kind one of dir file symlink chr blk fifo sock; the root is ""."""
    import stat
    kinds = {stat.S_IFDIR: "dir", stat.S_IFREG: "file", stat.S_IFLNK: "symlink",
             stat.S_IFCHR: "chr", stat.S_IFBLK: "blk", stat.S_IFIFO: "fifo",
             stat.S_IFSOCK: "sock"}
    out = {"": (os.lstat(root).st_ino, "dir")}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in skip]
        for name in dirnames + filenames:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            st = os.lstat(os.path.join(dirpath, name))
            out[rel] = (st.st_ino, kinds.get(stat.S_IFMT(st.st_mode), "other"))
    return out
