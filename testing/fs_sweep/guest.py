"""The test guest (testing/guest/ov_guest) for the sweep: the kernel drivers
this machine lacks write the base volumes of a layout and read copies back.
A boot costs much under software emulation, so each boot takes several
disks: base volumes are made a batch per boot, and every copy to be read
back waits for one boot that reads them all."""
import os
import re
import tempfile

import core
import layout as lay

GUEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "guest", "ov_guest")
DISKS_PER_BOOT = 12
DEVICES = "abcdefghijklmnopqrstuvwxyz"


class GuestUnavailable(core.SweepError):
    pass


def run(cache, script, disks, timeout=1800):
    with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as f:
        f.write(script)
        path = f.name
    try:
        args = [GUEST, "run", cache, "--timeout", str(timeout), "--mem", "1024"]
        for d in disks:
            args += ["--disk", d]
        r = core.run(args + [path], timeout=timeout + 300)
    finally:
        os.unlink(path)
    if r.rc == 77:
        raise GuestUnavailable("the guest cannot run here: " + core.last_lines(r.err, 1))
    return r


def sections(out):
    """The parts of a guest's output opened by "@@ N": {N: text}."""
    parts = {}
    current = None
    for line in out.splitlines():
        m = re.match(r"^@@ (\d+)$", line)
        if m:
            current = int(m.group(1))
            parts[current] = []
            continue
        if current is not None:
            parts[current].append(line)
    return {k: "\n".join(v) + "\n" for k, v in parts.items()}


def mount_line(fstype, device, options="", read_only=False, point="/mnt"):
    opts = ",".join(o for o in (["ro"] if read_only else []) + [options] if o)
    return "mount -t %s%s /dev/%s %s" % (fstype, " -o " + opts if opts else "", device, point)


def make_volumes(cache, jobs, printer=None, work=None):
    """Writes each job's layout on its image (already made by mkfs) through
    the guest's driver and reads it back after a fresh mount. `jobs` are
    dicts: image, fstype, options (mount), script (busybox lines run with
    the volume on $MP, /mnt unless the job leaves it mounted); a job with
    `leave_mounted` is synced and read back while still mounted on a folder
    of its own, and the guest powers off with it so, as a machine that goes
    off does (one with `left_mounted` the same on /mnt, where the next
    disk's mount lies over it); a job with
    `xattr_tool` may run /tmp/xattrs (guest_xattrs.c). Returns {index:
    (manifest text, error)}."""
    results = {}
    tool = ""
    if any(j.get("xattr_tool") for j in jobs):
        from xfs_fields import _xattr_reader
        tool, why = _xattr_reader(work or tempfile.gettempdir())
        if not tool and printer:
            printer("# no attribute tool for the guest: %s" % why)
    # Each fill runs in a subshell under set -e whose status is read after
    # it: written as `( ... ) || echo`, the subshell would be part of an
    # AND-OR list, where the shell ignores set -e, and a step that failed
    # part-way would leave a base volume short of its layout unnoticed.
    for start in range(0, len(jobs), DISKS_PER_BOOT):
        batch = jobs[start:start + DISKS_PER_BOOT]
        lines = [tool + lay.GUEST_MANIFEST, "set +e"]
        for i, job in enumerate(batch):
            dev = "vd" + DEVICES[i]
            if job.get("leave_mounted"):
                lines += [
                    "echo '@@ %d'" % (start + i),
                    "MP=/left/%d; mkdir -p $MP" % i,
                    "if %s; then" % mount_line(job["fstype"], dev, job.get("options", ""),
                                                point="$MP"),
                    "( set -e; %s ); rc=$?; [ $rc -eq 0 ] || echo \"FILL-FAILED rc=$rc\"" % job["script"].replace("\n", "\n  "),
                    "cd /; sync; manifest $MP",
                    "else echo MOUNT-FAILED; fi",
                ]
                continue
            lines += ["MP=/mnt"]
            if job.get("left_mounted"):
                # Written, synced and listed while mounted, and left so: the
                # guest powers off without unmounting it. The next disk's
                # mount lies over it on /mnt.
                lines += [
                    "echo '@@ %d'" % (start + i),
                    "if %s; then" % mount_line(job["fstype"], dev, job.get("options", "")),
                    "( set -e; %s ); rc=$?; [ $rc -eq 0 ] || echo \"FILL-FAILED rc=$rc\""
                    % job["script"].replace("\n", "\n  "),
                    "cd /; sync; manifest /mnt",
                    "else echo MOUNT-FAILED; fi",
                ]
                continue
            lines += [
                "echo '@@ %d'" % (start + i),
                "if %s; then" % mount_line(job["fstype"], dev, job.get("options", "")),
                "( set -e; %s ); rc=$?; [ $rc -eq 0 ] || echo \"FILL-FAILED rc=$rc\"" % job["script"].replace("\n", "\n  "),
                "cd /; sync; umount /mnt || echo UMOUNT-FAILED",
                "if %s; then manifest /mnt; cd /; umount /mnt; else echo REMOUNT-FAILED; fi"
                % mount_line(job["fstype"], dev, job.get("read_options", ""), read_only=True),
                "else echo MOUNT-FAILED; fi",
            ]
        r = run(cache, "\n".join(lines) + "\n", [j["image"] for j in batch])
        got = sections(r.out)
        for i in range(len(batch)):
            text = got.get(start + i)
            if text is None:
                results[start + i] = (None, "the guest stopped (status %s): %s"
                                      % (r.rc, core.last_lines(r.text, 2)))
            elif any(m in text for m in ("MOUNT-FAILED", "FILL-FAILED", "REMOUNT-FAILED",
                                         "UMOUNT-FAILED")):
                # What the failing command said comes just before the mark.
                mark = min(text.find(m) for m in ("MOUNT-FAILED", "FILL-FAILED", "REMOUNT-FAILED",
                                                  "UMOUNT-FAILED") if m in text)
                results[start + i] = (None, "guest: " + core.last_lines(text[:mark + 20], 3))
            else:
                results[start + i] = (text, None)
        if printer:
            printer("# guest boot made %d volumes" % len(batch))
    return results


def read_back(cache, disks, printer=None):
    """Reads each (image, fstype, options, writable) back through the
    guest's driver: {index: raw manifest text, or "MOUNT-REFUSED ...", or
    "MOUNTED-READ-ONLY ..." where a writable mount was asked for and the
    driver mounted it read-only}. A writable read-back is unmounted again,
    so that what the driver writes then is on the image."""
    results = {}
    for start in range(0, len(disks), DISKS_PER_BOOT):
        batch = disks[start:start + DISKS_PER_BOOT]
        lines = [lay.GUEST_MANIFEST, "set +e"]
        for i, (image, fstype, options, writable) in enumerate(batch):
            dev = "vd" + DEVICES[i]
            lines += ["echo '@@ %d'" % (start + i)]
            if writable:
                lines += ["if %s 2>/tmp/err; then "
                          "if grep ' /mnt ' /proc/mounts | grep -q ' ro[ ,]'; then "
                          "echo \"MOUNTED-READ-ONLY $(dmesg | tail -n 1)\"; fi; "
                          "manifest /mnt; cd /; umount /mnt; "
                          "else echo \"MOUNT-REFUSED $(cat /tmp/err)\"; fi"
                          % mount_line(fstype, dev, options)]
                continue
            lines += ["if %s 2>/tmp/err; then manifest /mnt; cd /; umount /mnt; "
                      "else echo \"MOUNT-REFUSED $(cat /tmp/err)\"; fi"
                      % mount_line(fstype, dev, options, read_only=True)]
        r = run(cache, "\n".join(lines) + "\n", [d[0] for d in batch])
        got = sections(r.out)
        for i in range(len(batch)):
            results[start + i] = got.get(start + i, "the guest stopped (status %s)\n" % r.rc)
        if printer:
            printer("# guest boot read back %d volumes" % len(batch))
    return results


def inventory(raw):
    """{path: (inode, kind)} of a guest manifest's raw lines, the root
    left out (its inode is the file system's root)."""
    kinds = {"directory": "dir", "regular file": "file", "regular empty file": "file",
             "character special file": "chr", "block special file": "blk", "fifo": "fifo",
             "socket": "sock", "symbolic link": "symlink"}
    out = {}
    for line in raw.splitlines():
        f = line.split("|")
        if len(f) >= 10 and not line.startswith("L|"):
            out[os.path.normpath(f[1])] = (int(f[9]), kinds.get(f[0], "other"))
    return out


def symlink_inventory(raw):
    return [os.path.normpath(l.split("|")[1]) for l in raw.splitlines() if l.startswith("L|")]


class GuestMade:
    """What a file-system module whose base volumes the guest writes has in
    common: `prepare_job(seed, folder)` makes the empty volume on the host
    and returns (Base, job) with the job's fill script; `make_all` then has
    the guest write the bases of every such file system of a run, a batch
    per boot, and `read_back_all` reads back the copies of the healthy
    ones in as few boots."""

    uses_guest = True
    fstype = None
    read_options = ""
    caps_owners = True
    # Copies are read back through a writable mount, which the driver must
    # give (not fall back to read-only), with these options.
    writable_readback = False
    write_options = ""

    def after_made(self, base):
        """What a module adds to a base once the guest wrote it."""

    def discard_bases(self, made):
        for base in made.values():
            if base.image and os.path.exists(base.image):
                os.unlink(base.image)


def make_all(wanted, options, printer):
    """Base volumes of every (module, seeds) in `wanted`, the guest writing
    them all in shared boots: {module name: {seed: Base}}."""
    bases, jobs, owners = {}, [], []
    for fs, seeds in wanted:
        folder = os.path.join(options["work"], "%s-bases" % fs.name)
        os.makedirs(folder, exist_ok=True)
        mine = bases.setdefault(fs.name, {})
        for s in seeds:
            try:
                base, job = fs.prepare_job(s, folder)
            except Exception as e:
                mine[s] = _failed(s, e)
                continue
            mine[s] = base
            job.setdefault("fstype", fs.fstype)
            job.setdefault("read_options", fs.read_options)
            jobs.append(job)
            owners.append((fs, base))
    if not jobs:
        return bases
    cache = options["guest_cache"]
    try:
        if not cache:
            raise GuestUnavailable("no guest cache given (--guest-cache)")
        made = make_volumes(cache, jobs, printer, options.get("work"))
    except GuestUnavailable as e:
        for _, base in owners:
            base.error = str(e)
        return bases
    for i, (fs, base) in enumerate(owners):
        raw, error = made[i]
        if error:
            base.error = error
            continue
        base.manifest = lay.parse_guest_manifest(raw, owners=fs.caps_owners)
        base.extra["objects"] = inventory(raw)
        fs.after_made(base)
    return bases


def read_back_all(pending, options, printer):
    """Reads back every (module, healthy record, what, image, base) in
    shared boots and records a finding where a copy's tree differs from its
    base's."""
    if not pending:
        return
    disks = [(image, fs.fstype, fs.write_options if fs.writable_readback else fs.read_options,
              fs.writable_readback) for fs, _, _, image, _ in pending]
    try:
        got = read_back(options["guest_cache"], disks, printer)
    except GuestUnavailable as e:
        for _, healthy, what, _, _ in pending:
            healthy.add("readback_%s" % what, "not read back: %s" % e)
        return
    for i, (fs, healthy, what, image, base) in enumerate(pending):
        raw = got.get(i, "")
        if raw.startswith(("MOUNT-REFUSED", "MOUNTED-READ-ONLY", "the guest stopped")):
            healthy.find("READBACK-DIFFERS", "%s: %s" % (what, raw.strip()[:200]))
            continue
        text = lay.parse_guest_manifest(raw, owners=fs.caps_owners)
        if text != base.manifest:
            healthy.find("READBACK-DIFFERS", "%s: %s" % (what, lay.first_difference(
                base.manifest, text)))
        # A label must hold through the driver's mount and unmount (a
        # journal replayed there must not write an older one back).
        undone = getattr(fs, "label_undone", None)
        if what == "label" and undone is not None:
            why = undone(image)
            if why:
                healthy.find("LABEL-UNDONE", why)


def _failed(seed, e):
    import judge
    base = judge.Base(seed, "", [])
    base.error = "%s: %s" % (type(e).__name__, str(e)[:300])
    return base
