"""The field-by-field XFS sweep: one field of one metadata object changed at
a time, with its checksum recomputed, as xfs_db -x changes it with
`fuzz -d FIELD VERB`, over every field xfs_db prints of every kind of
metadata object of two base volumes, each judged by xfs_repair -n and the
kernel, then by `ov_fsproc check` and `copy`.

  fs_sweep.py --fsproc PROGRAM --fields xfs5,xfs4 [--jobs N] [--work DIR]
              [--results FILE] [--slice I/N] [--only REGEX] [--verbs V,...]
              [--guest-cache DIR] [--redo]
  fs_sweep.py --summarize-fields RESULTS...

Base volumes, made once per work folder and kept there (a later run takes
them again, so that a run can be resumed or sliced):
  xfs5: version 5 with reflink, reverse-map, free-inode B-trees and sparse
        inodes, written by this machine's kernel through a loop mount;
  xfs4: version 4 (no CRCs), written by the test guest's kernel (this
        machine's kernel has no version 4), the attributes then set by
        xfs_db on the host (the guest's busybox sets none).
Both hold every form of object: folders kept in the inode, in one block, in
leaf form, in node form with a free index and in a B-tree fork; files of
extents and of a B-tree fork; symbolic links in the inode and in a block;
a device, a FIFO; attribute forks kept in the inode, in a leaf block, in
node form with values in blocks of their own (on a file, a folder and a
link); shared extents (version 5); and enough extents and inodes for the
reverse-map B-tree's root to be a node.

Objects: the primary and a secondary superblock; AG 0's AGF, AGI and AGFL;
the roots of the free-space (by block and by count), inode, free-inode,
reverse-map and reference-count B-trees; every inode of the layout (core
and both forks); a B-tree fork's first child block (bmbt); every form of
folder block; every form of attribute block (leaf, node, value block with
its header); a link's remote block. Fields: every field xfs_db prints
there, arrays by their first, middle and last element. Verbs: zeroes,
ones, firstbit, middlebit, lastbit, add, sub, random.

Each run (object, field, verb) is a result line; a run whose field xfs_db
left as it was is counted as unchanged and judged no further. Counts:
runs, damaged (xfs_repair -n reports), misses (damaged and check clean),
copies with success over damage, false refusals (xfs_repair clean, the
kernel mounts the volume and reads every file, and check refuses; on
version 4 the guest's kernel judges with --guest-cache, a boot per twelve
volumes at the end, each kept in the work folder's v4-judge until then;
without it they are counted as refusals to judge; the guest also reads
every attribute value, then removes every attribute in its writable
mount, and the volume it wrote must still pass xfs_repair -n), refusals
the kernel agrees with (xfs_repair clean but the kernel will not read it,
or its own writes leave damage xfs_repair names), refusals not judged (the
guest's boot ended before the judge of a disk answered, or the host's
mount never reached the kernel: no loop device, a mount past its time; a
finding, never an agreement) and
bad results (a copy of an undamaged volume that xfs_repair refuses).
Every tool a run calls (xfs_db, xfs_repair, cp, the kernel's mount) is
bounded in time and output: a run whose tool was stopped ends with the
outcome "timeout" (and one whose own step failed with "sweep-error"),
counted apart; an ov_fsproc request past its time is a crash.
Resumable: a run whose line the results file already holds is not run
again; with --redo, a run whose latest line holds a finding (but a raw copy
of a volume check does not recognise) is run again.
"""
import hashlib
import json
import multiprocessing
import os
import re
import selectors
import signal
import subprocess
import sys
import time

import core
import mounts

VERBS = ("zeroes", "ones", "firstbit", "middlebit", "lastbit", "add", "sub", "random")
# The verbs whose runs copy a volume check refused.
COPY_VERBS = ("ones", "random")

# Fields no fuzz can damage alone: xfs_db recomputes the CRC after the
# change, and the log sequence numbers are swept by the seeded mode.
SKIP_FIELD = re.compile(r"(^|\.)crc$")


# ---------------------------------------------------------------------------
# Making the base volumes

def layout_script(v5):
    """The busybox shell lines that write the base layout on /mnt (version
    5 also sets attributes and shares extents, with the host's tools)."""
    # Files are made by one touch each batch (forks are slow in the guest).
    def touch(folder, stem, first, last):
        return ('set --; i=%d; while [ $i -le %d ]; do set -- "$@" %s/%s$i; i=$((i+1)); done; '
                'touch "$@"' % (first, last, folder, stem))
    lines = [
        "set -e", "cd /mnt",
        # Folders: in the inode, one block, leaf form, node form.
        "mkdir sf && touch sf/a sf/b",
        "mkdir blk", touch("blk", "file_", 1, 20),
        "mkdir leaf", touch("leaf", "entry_name_", 1, 300),
        "mkdir node", touch("node", "a_rather_long_entry_name_", 1, 1250),
        touch("node", "another_rather_long_entry_name_", 1, 1250),
        # A folder whose blocks are spread between a filler's, so that its
        # fork takes B-tree form; the fillers are then partly removed, so
        # that free space is in many pieces.
        "mkdir bigdir fill",
        "k=0; while [ $k -lt 60 ]; do %s; dd if=/dev/zero of=fill/f$k bs=4096 count=2 "
        "2>/dev/null; sync; k=$((k+1)); done" % touch("bigdir", "a_long_name_for_a_btree_folder_${k}_", 0, 39),
        "k=0; while [ $k -lt 60 ]; do rm fill/f$k; k=$((k+2)); done",
        # Files: one extent, and one of many (holes between its blocks).
        "dd if=/dev/urandom of=small bs=1000 count=5 2>/dev/null",
        "k=0; while [ $k -lt 300 ]; do dd if=/dev/urandom of=frag bs=4096 count=1 "
        "seek=$((k*2)) conv=notrunc 2>/dev/null; k=$((k+1)); done",
        # Links in the inode and in a block; a device; a FIFO.
        "ln -s small shortlink",
        "t=; k=0; while [ $k -lt 500 ]; do t=${t}x; k=$((k+1)); done; ln -s $t longlink",
        "mknod chr c 4 5", "mknod fifo p",
        # Free inodes among used ones (the free-inode B-tree's records).
        "mkdir many", touch("many", "f", 1, 400),
        "k=1; while [ $k -le 400 ]; do rm many/f$k; k=$((k+3)); done",
        "sync",
    ]
    return "\n".join(lines) + "\n"


# Attributes set after the layout: (path, [(name, value bytes)]). Small
# values first (xfs_db 6.1 crashes when an inode's first attribute is large).
ATTRS = [
    ("/small", [("one", 8), ("two", 12)]),                                # in the inode
    ("/blk", [("d%d" % i, 40) for i in range(30)]),                       # a folder's leaf
    ("/shortlink", [("l%d" % i, 40) for i in range(30)]),                 # a link's leaf
    ("/frag", [("r%d" % i, 30) for i in range(5)] + [("remote", 9000)]),  # leaf + value block
    ("/leaf", [("user_attribute_%d" % i, 60) for i in range(300)] +
     [("big_value_%d" % i, 9000) for i in range(3)]),                     # node form
]


def _set_attrs_db(image, inos):
    for path, attrs in ATTRS:
        cmds = ["inode %d" % inos[path]]
        cmds += ["attr_set -u -n -v %d %s" % (size, name) for name, size in attrs]
        r = db_run(image, cmds, write=True)
        if r.rc != 0:
            raise core.SweepError("xfs_db attr_set on %s: %s" % (path, core.last_lines(r.text, 2)))


def _inode_numbers(image):
    """{path: inode number} of the paths that get attributes."""
    out = {}
    for path, _ in ATTRS:
        m = re.search(r"current inode number is (\d+)", db_run(image, ["path %s" % path, "inode"]).out)
        if not m:
            raise core.SweepError("no inode for %s" % path)
        out[path] = int(m.group(1))
    return out


def make_v5(path, scratch):
    with open(path, "wb") as f:
        f.truncate(300 << 20)
    core.run(["mkfs.xfs", "-q", "-f", "-b", "size=4096", "-d", "agcount=2", "-m",
              "crc=1,reflink=1,rmapbt=1,finobt=1,inobtcount=1", "-i", "size=512,sparse=1",
              path], check=True)
    with mounts.loop_mount(path, "xfs", read_only=False, root=scratch) as m:
        core.run(["bash", "-c", layout_script(True).replace("cd /mnt", "cd '%s'" % m)],
                 check=True, timeout=1200)
        core.run(["cp", "--reflink=always", os.path.join(m, "frag"), os.path.join(m, "frag.clone")],
                 check=True)
        for p, attrs in ATTRS:
            for name, size in attrs:
                # Links take no user attributes: trusted ones, in the same fork.
                space = "trusted." if p.endswith("link") else "user."
                core.run(["setfattr", "-h", "-n", space + name, "-v", "v" * size, m + p],
                         check=True)
        core.run(["sync"])
    return path


def make_v4(path, guest_cache):
    import guest
    with open(path, "wb") as f:
        f.truncate(300 << 20)
    core.run(["mkfs.xfs", "-q", "-f", "-b", "size=4096", "-d", "agcount=2", "-m", "crc=0",
              "-n", "ftype=1", "-i", "size=256", path], check=True)
    if not guest_cache:
        raise core.SweepError("the version 4 base needs the guest (--guest-cache)")
    script = "mount -t xfs /dev/vda /mnt\n( %s ) || echo FILL-FAILED\ncd /; sync; umount /mnt\n" % (
        layout_script(False))
    r = guest.run(guest_cache, script, [path], timeout=3000)
    if r.rc != 0 or "FILL-FAILED" in r.out:
        raise core.SweepError("the guest did not write the version 4 base: %s" %
                              core.last_lines(r.text, 4))
    _set_attrs_db(path, _inode_numbers(path))
    return path


def base_volume(version, work, guest_cache):
    """The base volume of `version`, made once in `work` and judged healthy
    by xfs_repair -n."""
    path = os.path.join(work, "fields-base-xfs%d.img" % version)
    if not os.path.exists(path):
        tmp = path + ".making"
        scratch = core.Scratch(work, "fields-make")
        try:
            (make_v5(tmp, scratch.path) if version == 5 else make_v4(tmp, guest_cache))
            r = core.run(["xfs_repair", "-n", tmp])
            if r.rc != 0:
                raise core.SweepError("xfs_repair -n refuses the base made: %s" %
                                      core.last_lines(r.text, 3))
            os.rename(tmp, path)
        finally:
            scratch.close()
    return path


# ---------------------------------------------------------------------------
# Objects and fields

OBJECT_PATHS = ["/", "/sf", "/blk", "/leaf", "/node", "/bigdir", "/small", "/frag", "/shortlink",
                "/longlink", "/chr", "/fifo", "/many"]


# Every outside tool a run calls is bounded in time and in the text kept
# from it: a fuzzed folder field once kept xfs_db walking its entries (and
# printing them) for an hour. A tool stopped so ends its run with the
# outcome "timeout", not the sweep.
TOOL_SECONDS = 180
OUTPUT_CAP = 8 << 20


class TimedOut(core.SweepError):
    """A tool was stopped: past its time, or printing past OUTPUT_CAP."""


def bounded(args, timeout=TOOL_SECONDS):
    """core.Ran of `args`; raises TimedOut (the tool and its process group
    killed) once it runs past `timeout` seconds or prints more than
    OUTPUT_CAP bytes."""
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=core.tool_env(), start_new_session=True)
    deadline = time.monotonic() + timeout
    kept = {proc.stdout: [], proc.stderr: []}
    size = 0
    why = None
    with selectors.DefaultSelector() as sel:
        for stream in kept:
            sel.register(stream, selectors.EVENT_READ)
        while sel.get_map() and why is None:
            left = deadline - time.monotonic()
            if left <= 0:
                why = "ran past %ds" % timeout
                break
            for key, _ in sel.select(min(left, 1.0)):
                chunk = os.read(key.fd, 1 << 16)
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                kept[key.fileobj].append(chunk)
                size += len(chunk)
                if size > OUTPUT_CAP:
                    why = "printed past %d MiB" % (OUTPUT_CAP >> 20)
                    break
    if why is None:
        try:
            proc.wait(max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            why = "ran past %ds" % timeout
    if why is not None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    if why is not None:
        raise TimedOut("%s %s" % (os.path.basename(args[0]), why))
    return core.Ran(proc.returncode, b"".join(kept[proc.stdout]).decode("utf-8", "replace"),
                    b"".join(kept[proc.stderr]).decode("utf-8", "replace"))


def copy_image(src, dst):
    """A copy keeping holes, bounded as every tool of a run."""
    r = bounded(["cp", "--sparse=always", src, dst])
    if r.rc != 0:
        raise core.SweepError("cp %s: %s" % (src, core.last_lines(r.text, 2)))


def repair_verdict(image):
    """xfs_repair -n's verdict (fs_xfs.Xfs.checker), bounded."""
    import fs_xfs
    return fs_xfs.repair_verdict(bounded(["xfs_repair", "-n", image]))


def db_run(image, commands, write=False):
    args = ["xfs_db"] + (["-x"] if write else ["-r"])
    for c in commands:
        args += ["-c", c]
    return bounded(args + [image], timeout=120)


def _value(image, nav, field):
    out = db_run(image, nav + ["print %s" % field]).out
    m = re.search(r"^%s = (.*)$" % re.escape(field), out, re.M)
    return m.group(1).strip() if m else None


def objects(image, v5):
    """[(name, nav commands)] of every metadata object of the base."""
    out = [("sb0", ["sb 0"]), ("sb1", ["sb 1"]), ("agf", ["agf 0"]), ("agi", ["agi 0"]),
           ("agfl", ["agfl 0"]),
           ("bnobt", ["agf 0", "addr bnoroot"]), ("cntbt", ["agf 0", "addr cntroot"]),
           ("inobt", ["agi 0", "addr root"])]
    if v5:
        out += [("finobt", ["agi 0", "addr free_root"]), ("rmapbt", ["agf 0", "addr rmaproot"]),
                ("refcountbt", ["agf 0", "addr refcntroot"])]
    u = "u3" if v5 else "u"
    for path in OBJECT_PATHS:
        nav = ["path %s" % path] if path != "/" else ["sb 0", "addr rootino"]
        name = "inode" + (path if path != "/" else "/root")
        out.append((name, nav))
        core_fmt = _value(image, nav, "core.format")
        if core_fmt and core_fmt.startswith("3"):  # btree: the root's first child
            out.append(("bmbt" + path, nav + ["addr %s.bmbt.ptrs[1]" % u]))
        aformat = _value(image, nav, "core.aformat")
        if aformat and aformat.startswith("3"):
            out.append(("abmbt" + path, nav + ["addr a.bmbt.ptrs[1]"]))
    # Folder blocks of every form.
    out.append(("dir-block/blk", ["path /blk", "dblock 0"]))
    out.append(("dir-data/leaf", ["path /leaf", "dblock 0"]))
    out.append(("dir-leaf1/leaf", ["path /leaf", "dblock 8388608"]))
    out.append(("dir-data/node", ["path /node", "dblock 0"]))
    out.append(("dir-node/node", ["path /node", "dblock 8388608"]))
    leafn = _value(image, ["path /node", "dblock 8388608"], "nbtree[0].before")
    if leafn and leafn.isdigit():
        out.append(("dir-leafn/node", ["path /node", "dblock %s" % leafn]))
    out.append(("dir-free/node", ["path /node", "dblock 16777216"]))
    out.append(("dir-data/bigdir", ["path /bigdir", "dblock 0"]))
    # Attribute blocks of every form.
    out.append(("attr-leaf/blk", ["path /blk", "ablock 0"]))
    out.append(("attr-leaf/shortlink", ["path /shortlink", "ablock 0"]))
    out.append(("attr-leaf/frag", ["path /frag", "ablock 0"]))
    out.append(("attr-node/leaf", ["path /leaf", "ablock 0"]))
    child = _value(image, ["path /leaf", "ablock 0"], "btree[0].before")
    if child and child.isdigit():
        out.append(("attr-leaf/leaf", ["path /leaf", "ablock %s" % child]))
    if v5:  # version 4 value blocks have no header: nothing xfs_db prints
        text = db_run(image, ["path /frag", "ablock 0", "print"]).out
        m = re.search(r"valueblk = (0x[0-9a-f]+|\d+)", text)
        if m:
            out.append(("attr-remote/frag", ["path /frag", "ablock %d" % int(m.group(1), 0)]))
        out.append(("symlink-block/longlink", ["path /longlink", "dblock 0"]))
    return out


def _array_pick(indices):
    """The elements of an array swept: first, middle, last."""
    if not indices:
        return set()
    s = sorted(indices)
    return {s[0], s[len(s) // 2], s[-1]}


def fields(image, nav):
    """The fields xfs_db prints for an object, arrays by first, middle and
    last element."""
    import fs_xfs
    text = db_run(image, nav + ["print"]).out
    names = [n for n, _ in fs_xfs.parse_print(text)]
    groups = {}
    plain = []
    for n in names:
        m = re.match(r"^(.*?)\[(\d+)\](.*)$", n)
        if m:
            groups.setdefault((m.group(1), m.group(3)), set()).add(int(m.group(2)))
        else:
            plain.append(n)
    out = [n for n in plain if not SKIP_FIELD.search(n)]
    for (head, tail), idx in sorted(groups.items()):
        for i in sorted(_array_pick(idx)):
            n = "%s[%d]%s" % (head, i, tail)
            if not SKIP_FIELD.search(n):
                out.append(n)
    return out


# ---------------------------------------------------------------------------
# One run

def judge_run(task):
    """Every verb over one (volume, object, field): result dicts."""
    fs, base, obj, nav, field, verbs, fsproc_path, work, keep = task
    fsproc = core.FsProc(fsproc_path)
    results = []
    scratch = core.Scratch(work, "field")
    try:
        for verb in verbs:
            rec = {"fs": fs, "object": obj, "field": field, "verb": verb, "findings": []}
            try:
                _one(rec, base, nav, fsproc, repair_verdict, scratch, keep)
            except TimedOut as e:
                # What the run learned before the tool stopped stays in the
                # record; its findings are not judged without it.
                rec["outcome"] = "timeout"
                rec["note"] = str(e)
            except Exception as e:  # the sweep's own step failed: said, not counted
                rec["outcome"] = "sweep-error"
                rec["note"] = ("%s: %s" % (type(e).__name__, e))[:200]
            results.append(rec)
            for name in os.listdir(scratch.path):
                if name.endswith(".img"):
                    os.unlink(os.path.join(scratch.path, name))
    finally:
        scratch.close()
    return results


def _one(rec, base, nav, fsproc, checker, scratch, keep):
    """Fills `rec` for one run (its fs, object, field and verb)."""
    fs, field, verb = rec["fs"], rec["field"], rec["verb"]
    img = scratch.file("f.img")
    copy_image(base, img)
    r = db_run(img, nav + ["print %s" % field, "fuzz -d %s %s" % (field, verb),
                           "print %s" % field], write=True)
    vals = re.findall(r"^%s = (.*)$" % re.escape(field), r.out, re.M)
    if len(vals) < 2:
        rec["outcome"] = "not-fuzzed"
        rec["note"] = core.last_lines(r.text, 1)[:160]
        return
    rec["old"], rec["new"] = vals[0][:80], vals[-1][:80]
    if vals[0] == vals[-1]:
        rec["outcome"] = "unchanged"
        return
    v = checker(img)
    rec["repair"] = str(v)[:200]
    before = core.image_digest(img)
    c = fsproc("check", img)
    verdict = c.keys.get("verdict", "none")
    rec["check"] = "%s:%s" % (verdict, c.keys.get("message", ""))
    if c.crash:
        rec["findings"].append("CRASH:check " + c.crash)
    # The copy passes through the same whole check first: where check
    # refuses, one verb in four is enough to see that the copy refuses too.
    cp = None
    if verdict != "errors" or verb in COPY_VERBS:
        out = scratch.file("copy.img")
        cp = fsproc("copy", img, out)
        rec["copy"] = cp.said()
        if cp.crash:
            rec["findings"].append("CRASH:copy " + cp.crash)
    if core.image_digest(img) != before:
        rec["findings"].append("SOURCE-CHANGED")
    rec["outcome"] = "damaged" if v.reports else "harmless"
    if v.reports:
        if verdict == "clean":
            rec["findings"].append("MISS")
        if cp and cp.ok:
            # A volume check no longer recognises is copied as raw sectors.
            rec["findings"].append("RAW-COPY-OVER-DAMAGE" if verdict == "unrecognised" else
                                   "SUCCESS-OVER-DAMAGE")
    else:
        if cp and cp.ok:
            ov = checker(out)
            if ov.reports:
                rec["findings"].append("BAD-RESULT:" + ov.line[:100])
        if verdict == "unsupported":
            rec["findings"].append("UNSUPPORTED")
        elif verdict != "clean":
            # The kernel judges: a volume it mounts and reads whole is
            # healthy, and its refusal a false one.
            if fs == "xfs5":
                judge_on_host(rec, img, scratch)
            else:
                # Judged by the guest's kernel in one boot at the end: the
                # volume waits in the work folder.
                rec["findings"].append("REFUSAL-TO-JUDGE")
                pending = os.path.join(os.path.dirname(scratch.path), "v4-judge")
                os.makedirs(pending, exist_ok=True)
                copy_image(img, os.path.join(pending, key_of(rec).replace("/", "_") + ".img"))
                rec["pending"] = os.path.join(pending, key_of(rec).replace("/", "_") + ".img")
    if keep and any(not f.startswith("KERNEL-AGREES") for f in rec["findings"]):
        os.makedirs(keep, exist_ok=True)
        copy_image(img, os.path.join(keep, key_of(rec).replace("/", "_") + ".img"))


def judge_on_host(rec, img, scratch):
    """The host kernel's judgement of a refusal of `img` that xfs_repair
    calls clean: FALSE-REFUSAL where it mounts the volume and reads it
    whole, KERNEL-AGREES where it refuses; NOT-JUDGED where the volume
    never reached it (no loop device, a mount past its time), for that
    is no word of the kernel's."""
    mounted = scratch.file("kernel.img")
    copy_image(img, mounted)
    try:
        read = kernel_reads(mounted, scratch.path)
    except mounts.HostUnavailable as e:
        rec["kernel"] = "not judged: %s" % str(e)[:120]
        rec["findings"].append("NOT-JUDGED")
        return
    rec["kernel"] = read
    rec["findings"].append("FALSE-REFUSAL" if read == "reads" else "KERNEL-AGREES")


def kernel_reads(image, root):
    """"reads" when the kernel mounts `image` read-only and reads every
    file and folder, and then takes new files in a writable mount; else
    what it refused. `image` is a scratch copy: the writable mount
    changes it. Every volume of the sweep carries the base's UUID, which
    the kernel mounts once at a time: the workers' mounts take nouuid.
    Raises mounts.HostUnavailable where the kernel never got the volume
    (no loop device, a mount past its time): that is no refusal of its."""
    try:
        with mounts.loop_mount(image, "xfs", options="nouuid", root=root) as m:
            r = core.run(["bash", "-c", 'cd "$1" && find . -xdev -printf "" && '
                          'find . -xdev -type f -exec cat {} + >/dev/null && '
                          'find . -xdev -type l -exec readlink {} + >/dev/null && '
                          'find . -xdev -exec getfattr -h -d {} + >/dev/null', "_", m],
                         timeout=300)
            if r.timed_out:
                raise TimedOut("reading the kernel's mount ran past 300s")
            # getfattr names a value it cannot read and still exits 0.
            if r.rc != 0 or r.err.strip():
                return "read failed: " + core.last_lines(r.err, 1)[:120]
    except mounts.HostUnavailable:
        raise
    except mounts.MountRefused as e:
        return "mount refused: %s" % str(e)[:120]
    # A volume the kernel shuts down once it reads a block a read-only mount
    # never reads (an AGFL its verifier refuses, read when the free list
    # grows or shrinks) is not whole: files made and removed through a
    # writable mount of this scratch copy, enough of them (96 MiB in 4 MiB
    # pieces) for the free-space trees to take blocks from the free list.
    try:
        with mounts.loop_mount(image, "xfs", options="nouuid", read_only=False, root=root) as m:
            r = core.run(["bash", "-c", 'cd "$1" && for i in $(seq 1 24); do '
                          'mkdir -p sweep.$i && head -c 4194304 /dev/zero > sweep.$i/f || exit 1; '
                          'sync; done && rm -rf sweep.* && sync', "_", m], timeout=300)
            if r.timed_out:
                raise TimedOut("writing to the kernel's mount ran past 300s")
            if r.rc != 0:
                return "write failed: " + core.last_lines(r.err, 1)[:120]
    except mounts.HostUnavailable:
        raise
    except mounts.MountRefused as e:
        return "writable mount refused: %s" % str(e)[:120]
    return "reads"


# The guest's version of kernel_reads, for every volume of one boot: each
# disk mounted read-only and read whole (every attribute too, by the
# reader guest_xattrs.c where it could be built), then mounted writable and
# given 96 MiB of new files in 4 MiB pieces, which are removed again, and
# every attribute removed; the disk the guest wrote is then judged by
# xfs_repair -n on the host (judge_v4).
_GUEST_JUDGE = r"""
judge() {
  mount -t xfs -o ro "$1" /mnt 2>/tmp/err || { echo "mount refused: $(cat /tmp/err)"; return; }
  if ! ( cd /mnt && find . -xdev > /dev/null &&
         find . -xdev -type f | while read -r f; do cat "$f" > /dev/null || exit 1; done &&
         find . -xdev -type l | while read -r f; do readlink "$f" > /dev/null || exit 1; done &&
         { [ ! -x /tmp/xattrs ] || find . -xdev | xargs /tmp/xattrs; }
       ) 2>/tmp/err || [ -s /tmp/err ]; then
    echo "read failed: $(tail -n 1 /tmp/err)"; cd /; umount /mnt; return
  fi
  umount /mnt
  mount -t xfs "$1" /mnt 2>/tmp/err || { echo "writable mount refused: $(cat /tmp/err)"; return; }
  if ! ( cd /mnt && i=1 && while [ $i -le 24 ]; do
           mkdir -p sweep.$i && dd if=/dev/zero of=sweep.$i/f bs=1048576 count=4 2>/dev/null &&
           sync || exit 1; i=$((i+1)); done && rm -rf sweep.* && sync &&
         { [ ! -x /tmp/xattrs ] || find . -xdev | xargs /tmp/xattrs -x; } && sync ) 2>/tmp/err; then
    echo "write failed: $(tail -n 1 /tmp/err)"; cd /; umount /mnt; return
  fi
  umount /mnt && echo reads
}
set +e
"""


# The last words of _GUEST_JUDGE for a disk: anything else is no answer.
GUEST_ANSWERS = ("reads", "mount refused: ", "read failed: ", "writable mount refused: ",
                 "write failed: ")


def _xattr_reader(work):
    """Busybox lines that leave guest_xattrs.c, built statically here, in
    /tmp/xattrs; "" where it cannot be built (the judge then reads no
    attributes), with the reason."""
    import base64
    import lzma
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_xattrs.c")
    exe = os.path.join(work, "guest_xattrs")
    try:
        r = bounded(["gcc", "-static", "-Os", "-s", "-o", exe, src])
    except (OSError, TimedOut) as e:
        return "", str(e)
    if r.rc != 0:
        return "", core.last_lines(r.text, 2)
    with open(exe, "rb") as f:
        packed = lzma.compress(f.read(), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    return ("base64 -d > /tmp/xattrs.xz <<'XATTRS_END'\n%sXATTRS_END\n"
            "unxz /tmp/xattrs.xz && chmod +x /tmp/xattrs\n" %
            base64.encodebytes(packed).decode()), ""


def judge_v4(records, guest_cache, printer, work=None):
    """Judges the refusals of version 4 volumes xfs_repair calls clean by
    the guest's kernel (this machine's has no version 4), a boot per
    batch of disks: each record gains FALSE-REFUSAL or KERNEL-AGREES in
    place of REFUSAL-TO-JUDGE, or NOT-JUDGED where the boot ended before
    the judge of its disk answered; the volumes judged are removed."""
    import guest
    todo = [r for r in records if "REFUSAL-TO-JUDGE" in r["findings"] and
            os.path.exists(r.get("pending", ""))]
    reader = ""
    if todo:
        reader, why = _xattr_reader(work or os.path.dirname(os.path.dirname(todo[0]["pending"])))
        if not reader:
            printer("# the version 4 judge reads no attributes: %s" % why)
    for start in range(0, len(todo), guest.DISKS_PER_BOOT):
        batch = todo[start:start + guest.DISKS_PER_BOOT]
        lines = [reader + _GUEST_JUDGE]
        for i in range(len(batch)):
            lines += ["echo '@@ %d'" % i, "judge /dev/vd%s" % guest.DEVICES[i]]
        try:
            r = guest.run(guest_cache, "\n".join(lines) + "\n", [b["pending"] for b in batch],
                          timeout=1800)
            got = guest.sections(r.out)
        except guest.GuestUnavailable as e:
            printer("# the version 4 judge cannot run: %s" % e)
            return []
        for i, rec in enumerate(batch):
            lines = got.get(i, "").strip().splitlines()
            said = lines[-1] if lines else ""
            if not said.startswith(GUEST_ANSWERS):
                # The boot died (or was stopped) before the judge of this
                # disk said its last word: the kernel has not spoken, and
                # the refusal stays unjudged, a finding of its own.
                rec["kernel"] = ("not judged: the guest stopped (status %s)%s" % (
                    r.rc, ", its last line: " + said[:80] if said else ""))[:160]
                rec["findings"] = [f for f in rec["findings"] if f != "REFUSAL-TO-JUDGE"] + [
                    "NOT-JUDGED"]
                os.unlink(rec.pop("pending"))
                continue
            if said == "reads":
                # What the kernel's writes left: damage where they built
                # on what check refused (an attribute value on blocks of
                # its own tree is freed with the tree's block).
                try:
                    after = repair_verdict(rec["pending"])
                    if after.reports:
                        said = "writes leave damage: " + after.line
                except TimedOut as e:
                    said = "xfs_repair of the written volume: %s" % e
            rec["kernel"] = said[:160]
            rec["findings"] = [f for f in rec["findings"] if f != "REFUSAL-TO-JUDGE"] + [
                "FALSE-REFUSAL" if said == "reads" else "KERNEL-AGREES"]
            os.unlink(rec.pop("pending"))
        printer("# guest boot judged %d version 4 volumes" % len(batch))
    return todo


def key_of(rec):
    return "%s|%s|%s|%s" % (rec["fs"], rec["object"], rec["field"], rec["verb"])


# ---------------------------------------------------------------------------
# The run

def run(args, printer):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    verbs = args.verbs.split(",") if args.verbs else list(VERBS)
    done = set()
    if args.results and os.path.exists(args.results):
        with open(args.results) as f:
            for line in f:
                if line.startswith("{"):
                    rec = json.loads(line)
                    # --redo: a run whose latest line holds a finding, or
                    # whose tool was stopped or could not change the field
                    # (earlier sweeps wrote a stopped xfs_db so), is run
                    # again (after a fix, or a change of the judge).
                    if args.redo and ([f for f in rec["findings"] if not f.startswith(
                            ("RAW-COPY-OVER-DAMAGE", "UNSUPPORTED"))] or
                            rec["outcome"] in ("timeout", "sweep-error", "not-fuzzed")):
                        done.discard(key_of(rec))
                    else:
                        done.add(key_of(rec))
    tasks = []
    for fs in args.fields.split(","):
        version = {"xfs5": 5, "xfs4": 4}[fs]
        t = time.monotonic()
        base = base_volume(version, work, args.guest_cache)
        objs = objects(base, version == 5)
        listing = []
        for obj, nav in objs:
            for field in fields(base, nav):
                listing.append((obj, nav, field))
        printer("# %s: base %s, %d objects, %d fields (%s)" % (
            fs, base, len(objs), len(listing), core.elapsed(t)))
        for obj, nav, field in listing:
            if args.only and not re.search(args.only, "%s.%s" % (obj, field)):
                continue
            todo = [v for v in verbs if "%s|%s|%s|%s" % (fs, obj, field, v) not in done]
            if todo:
                tasks.append((fs, base, obj, nav, field, todo, os.path.abspath(args.fsproc),
                              work, args.keep_failing))
    if args.slice:
        i, n = (int(x) for x in args.slice.split("/"))
        tasks = [t for k, t in enumerate(tasks) if k % n == i]
    printer("# %d fields to run (%d runs)" % (len(tasks), sum(len(t[5]) for t in tasks)))
    out = open(args.results, "a") if args.results else None
    start = time.monotonic()
    ctx = multiprocessing.get_context("fork")
    n = 0
    judged = []
    with ctx.Pool(args.jobs) as pool:
        for recs in pool.imap_unordered(judge_run, tasks):
            for rec in recs:
                n += 1
                judged.append(rec)
                line = json.dumps(rec, sort_keys=True)
                if out:
                    out.write(line + "\n")
                    out.flush()
                if rec["findings"] and rec["findings"] != ["KERNEL-AGREES"] or not args.quiet:
                    printer("%s %s %s" % (key_of(rec), rec["outcome"],
                                          " ".join(rec["findings"]) or ""))
    printer("# %d runs in %s" % (n, core.elapsed(start)))
    if args.guest_cache:
        for rec in judge_v4(judged, os.path.abspath(args.guest_cache), printer, work):
            line = json.dumps(rec, sort_keys=True)
            if out:
                out.write(line + "\n")
                out.flush()
            printer("%s %s %s %s" % (key_of(rec), rec["outcome"], " ".join(rec["findings"]),
                                     rec["kernel"]))
    if args.results:
        summarize([args.results], printer)
    return 0


def summarize(paths, printer=print):
    latest = {}
    for p in paths:
        with open(p) as f:
            for line in f:
                if line.startswith("{"):
                    rec = json.loads(line)
                    latest[key_of(rec)] = rec
    table = {}
    kinds = {}
    for rec in latest.values():
        row = table.setdefault(rec["fs"], dict.fromkeys(
            ("runs", "unchanged", "damaged", "misses", "success_over_damage", "false_refusals",
             "kernel_agrees", "to_judge", "not_judged", "unsupported", "raw_copies", "bad_results",
             "crashes", "timeouts", "sweep_errors"), 0))
        row["runs"] += 1
        if rec["outcome"] in ("unchanged", "not-fuzzed"):
            row["unchanged"] += 1
        if rec["outcome"] in ("timeout", "sweep-error"):
            row[rec["outcome"].replace("-", "_") + "s"] += 1
            k = (rec["fs"], rec["outcome"].upper(), rec["object"],
                 re.sub(r"\[\d+\]", "[]", rec["field"]))
            kinds.setdefault(k, []).append(rec["verb"])
        if rec["outcome"] == "damaged":
            row["damaged"] += 1
        for f in rec["findings"]:
            col = {"MISS": "misses", "SUCCESS-OVER-DAMAGE": "success_over_damage",
                   "FALSE-REFUSAL": "false_refusals", "KERNEL-AGREES": "kernel_agrees",
                   "REFUSAL-TO-JUDGE": "to_judge", "NOT-JUDGED": "not_judged",
                   "UNSUPPORTED": "unsupported",
                   "RAW-COPY-OVER-DAMAGE": "raw_copies"}.get(f.split(":")[0])
            if f.startswith("BAD-RESULT"):
                col = "bad_results"
            if f.startswith("CRASH") or f == "SOURCE-CHANGED":
                col = "crashes"
            if col:
                row[col] += 1
            if col and col not in ("kernel_agrees", "unsupported", "raw_copies"):
                k = (rec["fs"], f.split(":")[0], rec["object"],
                     re.sub(r"\[\d+\]", "[]", rec["field"]))
                kinds.setdefault(k, []).append(rec["verb"])
    for fs, row in sorted(table.items()):
        printer("%s: %s" % (fs, " ".join("%s=%d" % kv for kv in row.items())))
    for k, v in sorted(kinds.items()):
        printer("  %-6s %-20s %-24s %-36s %s" % (k[0], k[1], k[2], k[3], ",".join(v)))
    return 0
