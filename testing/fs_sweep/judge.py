"""The requests the sweep runs over a volume and how it judges them: a
healthy base volume (the native checker passes it, `check` must too, and
its copies must pass the checker and read back the same tree) and a damaged
copy of one (what the checker says, what `check` says, and what each
writing request does with it). See core.py for the rules."""
import os
import time
import traceback

import core


class Base:
    """A healthy volume a file-system module made from a layout seed."""

    def __init__(self, seed, image, notes, **extra):
        self.seed = seed
        self.image = image
        self.notes = notes
        self.manifest = None   # the tree read back from it (guest volumes: when made)
        self.filter = None     # the file a list --filter-out wrote (empty: no listing)
        self.listed = False    # whether `filter` came from a listing
        self.error = None      # why it could not be made
        self.extra = extra     # what the module's damage needs (paths to objects...)


def distinct_objects(base, kinds=None):
    """The objects of a base volume, one path per inode (a big folder of
    hard links would otherwise stand for one inode thousands of times):
    [(path, inode, kind)]."""
    seen = {}
    for path, (ino, kind) in sorted(base.extra.get("objects", {}).items()):
        if (kinds is None or kind in kinds) and ino not in seen:
            seen[ino] = (path, ino, kind)
    return list(seen.values())


class Damage:
    """One change to a volume: `kind` groups the changes of one field of
    one structure across seeds; old and new are the field's values."""

    def __init__(self, kind, where, field, old, new, note=""):
        self.kind = kind
        self.where = where
        self.field = field
        self.old = old
        self.new = new
        self.note = note

    def __str__(self):
        fmt = lambda v: hex(v) if isinstance(v, int) and v > 9 else str(v)
        text = "%s %s %s: %s -> %s" % (self.kind, self.where, self.field, fmt(self.old),
                                       fmt(self.new))
        return text + (" (%s)" % self.note if self.note else "")


# Requests that write, each (name, how the output is found).
WRITES = ("copy", "inplace", "label", "filtered", "fixup")


def _crash(rec, name, r):
    if r.crash:
        rec.find("CRASH", "%s %s" % (name, r.crash))
        return True
    return False


def prepare_base(fs, base, fsproc, scratch):
    """The filter of a listing of the healthy volume, for the filtered copy
    and the fix-up; empty where listing is not offered."""
    path = scratch.file("keep-%d.bin" % base.seed)
    if fs.listing:
        r = fsproc("list", base.image, "--filter-out", path)
        if r.ok and os.path.exists(path):
            base.filter = path
            base.listed = True
            return None
    else:
        r = None
    # No listing: the fix-up runs without a filter (an empty one).
    open(path, "wb").close()
    base.filter = path
    base.listed = False
    return r


def healthy(fs, base, fsproc, scratch, pending):
    """Judges a healthy base volume. Copies whose tree is read back later
    (in the guest) are appended to `pending` as (record, what, image)."""
    rec = core.Record(fs.name, base.seed, "healthy")
    rec.add("layout", " ".join(base.notes))
    if base.error:
        rec.skipped = base.error
        return rec
    start = time.monotonic()
    try:
        _healthy(fs, base, fsproc, scratch, pending, rec)
    except core.SweepError as e:
        rec.skipped = "sweep: %s" % e
    except Exception:
        rec.skipped = "sweep fault: " + traceback.format_exc().strip().splitlines()[-1]
        rec.add("trace", traceback.format_exc()[-600:])
    rec.add("secs", "%.1f" % (time.monotonic() - start))
    return rec


def _healthy(fs, base, fsproc, scratch, pending, rec):
    v = fs.checker(base.image)
    rec.checker = v
    rec.add("checker", str(v))
    if v.reports:
        rec.skipped = "the checker refuses the volume made: " + v.line
        # Damage to it would be judged against damage already there.
        base.error = rec.skipped
        return
    c = fsproc("check", base.image)
    _crash(rec, "check", c)
    verdict = c.keys.get("verdict", "none")
    rec.check = verdict
    rec.add("check", "%s:%s" % (verdict, c.keys.get("message", "")))
    if verdict == "unsupported":
        rec.find("UNSUPPORTED", c.keys.get("message", ""))
    elif verdict != "clean":
        # Any other verdict refuses a healthy volume: "errors", and as much
        # "unrecognised" (the detection no longer knows it) or none at all.
        rec.find("FALSE-REFUSAL", "%s: %s" % (verdict, c.keys.get("message", "")))
        rec.known = fs.known_refusal(base, c.keys.get("message", ""))
    listed = prepare_base(fs, base, fsproc, scratch)
    if listed is not None and not _crash(rec, "list", listed) and verdict == "clean":
        rec.find("WRITE-REFUSED", "list --filter-out: " + listed.said())
    if base.manifest is None and not fs.uses_guest:
        base.manifest = fs.read_back(base.image)
    outputs = []
    dst = scratch.file("healthy-copy-%d.img" % base.seed)
    outputs.append(("copy", fsproc("copy", base.image, dst), dst))
    ip = scratch.file("healthy-inplace-%d.img" % base.seed)
    core.copy_image(base.image, ip)
    outputs.append(("inplace", fsproc("copy", ip, ip), ip))
    if base.listed:
        flt = scratch.file("healthy-filtered-%d.img" % base.seed)
        outputs.append(("filtered", fsproc("copy", base.image, flt, "--keep", base.filter), flt))
    lb = scratch.file("healthy-label-%d.img" % base.seed)
    core.copy_image(base.image, lb)
    outputs.append(("label", fsproc("label", lb, fs.new_label), lb))
    said = []
    for name, r, out in outputs:
        said.append("%s=%s" % (name, r.said()))
        if _crash(rec, name, r):
            continue
        if not r.ok:
            # A file system without a label of its own refuses a new one,
            # and a FAT root with no free slot (the request does not grow it).
            offered = not (name == "label" and
                           (r.keys.get("message", "").startswith("Cannot set volume label") or
                            getattr(fs, "label_refused_by_design", lambda *_: False)(
                                base.image, r.keys.get("message"))))
            if verdict == "clean" and offered:
                rec.find("WRITE-REFUSED", "%s: %s" % (name, r.said()))
            continue
        ov = judge_result(fs, out)
        if ov.reports:
            rec.find("BAD-WRITE", "%s: the checker says %s" % (name, ov))
            continue
        if name == "label":
            # Where a mount may undo a label (a journal that logs the
            # superblock), the guest's driver mounts it and the label is
            # read again (guest.read_back_all).
            if fs.uses_guest and getattr(fs, "label_undone", None) is not None:
                pending.append((rec, name, out))
            continue
        if fs.uses_guest:
            pending.append((rec, name, out))
        else:
            got = fs.read_back(out)
            if got != base.manifest:
                rec.find("READBACK-DIFFERS", "%s: %s" % (name, fs_diff(base.manifest, got)))
    rec.add("writes", " ".join(said))


def result_checker(fs):
    """The checker's verdict on a volume this system wrote: a module may
    hold such volumes to more than a healthy source (FAT: no state a write
    mends, such as a backup boot sector unlike sector 0)."""
    return getattr(fs, "result_checker", fs.checker)


def judge_result(fs, image, source=None):
    """The checker's verdict on what a request wrote, with the rules the
    kernel holds a written volume to beyond the checker's (a module's
    `kernel_refuses`: the reason the driver would refuse to mount it).
    A request that only edits its volume in place (a label, the fix-up) is
    not held to them where its `source` already broke them."""
    v = result_checker(fs)(image)
    refuses = getattr(fs, "kernel_refuses", None)
    if source is not None and refuses is not None and refuses(source):
        refuses = None
    if not v.reports and refuses is not None:
        why = refuses(image)
        if why:
            return core.Verdict(True, "the kernel would refuse it: " + why, v.rc)
    return v


def _internal(rec, name, r):
    """A request that ends with the internal error the framework keeps
    for a processor's own broken invariants, where the volume is at fault."""
    if r.result == "0x70001":
        rec.find("INTERNAL-ERROR", "%s: %s" % (name, r.said()))


def fs_diff(a, b):
    from layout import first_difference
    return first_difference(a, b)


def damaged(fs, base, seed, fsproc, scratch, keep_dir=None):
    """Damages a copy of `base` from `seed` and judges every request."""
    rec = core.Record(fs.name, seed, "damage")
    rec.add("base", base.seed)
    if base.error:
        rec.skipped = "base not made: " + base.error
        return rec
    img = scratch.file("damaged-%d.img" % seed)
    start = time.monotonic()
    try:
        _damaged(fs, base, seed, fsproc, scratch, rec, img)
    except core.SweepError as e:
        rec.skipped = "sweep: %s" % e
    except Exception:
        rec.skipped = "sweep fault: " + traceback.format_exc().strip().splitlines()[-1]
        rec.add("trace", traceback.format_exc()[-600:])
    rec.add("secs", "%.1f" % (time.monotonic() - start))
    if keep_dir and rec.findings and os.path.exists(img):
        os.makedirs(keep_dir, exist_ok=True)
        core.copy_image(img, os.path.join(keep_dir, "%s-%d.img" % (fs.name, seed)))
        if base.listed:
            core.copy_image(base.filter, os.path.join(keep_dir, "%s-%d.keep" % (fs.name, seed)))
    for name in os.listdir(scratch.path):
        if name.startswith(("damaged-%d" % seed, "w-%d-" % seed)):
            os.unlink(scratch.file(name))
    return rec


def _damaged(fs, base, seed, fsproc, scratch, rec, img):
    core.copy_image(base.image, img)
    rng = core.rng_for(fs.name, seed, "damage")
    d = fs.damage(img, rng, base)
    rec.damage = d
    rec.add("damage", str(d))
    v = fs.checker(img)
    rec.checker = v
    rec.add("checker", str(v))
    before = core.image_digest(img)
    c = fsproc("check", img)
    _crash(rec, "check", c)
    verdict = c.keys.get("verdict", "none")
    rec.check = verdict
    rec.add("check", "%s:%s" % (verdict, c.keys.get("message", "")))
    if v.reports and verdict == "clean":
        rec.find("MISS", d.kind)
    _internal(rec, "check", c)
    # The states a module's bases may carry themselves (a driver's leak the
    # check takes) say nothing of the damage: where the checker names only
    # those, it passed the damage over, as it does on a base without states.
    new_states = set(v.states)
    if new_states and getattr(fs, "base_carries_states", False):
        if "base_states" not in base.extra:
            base.extra["base_states"] = fs.checker(base.image).states
        new_states -= set(base.extra["base_states"])
    if not v.reports and new_states and verdict not in ("clean", "unsupported"):
        # The checker names only states of a volume the kernel mounts and
        # reads whole: refusing it is refusing a healthy volume.
        rec.find("STATE-REFUSED", "%s: %s" % (verdict, c.keys.get("message", "")))
    said = []
    reported_success = []
    for name in WRITES:
        if name == "filtered" and not base.listed:
            continue
        out, r, in_place = _write(fs, base, name, img, seed, fsproc, scratch)
        said.append("%s=%s" % (name, r.said()))
        if _crash(rec, name, r):
            continue
        _internal(rec, name, r)
        if r.ok:
            if v.reports and name == "fixup":
                # The fix-up after a filtered restore cannot check the
                # volume whole (what the filter left out was never
                # restored): it checks what the kept files need and
                # rewrites the maps and counts. Its success is true when
                # the checker passes what it left.
                if judge_result(fs, out, img).reports:
                    reported_success.append(name)
            elif v.reports:
                reported_success.append(name)
            else:
                ov = judge_result(fs, out, img if name in ("label", "fixup") else None)
                if ov.reports:
                    rec.find("BAD-RESULT", "%s: the checker says %s" % (name, ov))
        else:
            if in_place and core.image_digest(out) != before:
                rec.find("REFUSAL-CHANGED-SOURCE", name)
            if not in_place and os.path.exists(out):
                rec.find("REFUSAL-CHANGED-SOURCE", "%s left its new file" % name)
    if reported_success:
        # A volume the detection no longer recognises is copied as raw
        # sectors: a finding of its own kind.
        raw = verdict == "unrecognised" and set(reported_success) <= {"copy", "inplace"}
        rec.find("RAW-COPY-OVER-DAMAGE" if raw else "SUCCESS-OVER-DAMAGE",
                 ",".join(reported_success))
    if core.image_digest(img) != before:
        rec.find("REFUSAL-CHANGED-SOURCE", "a request changed the image it only reads")
    rec.add("writes", " ".join(said))
    _mended_by_replay(fs, base, seed, fsproc, scratch, rec, img)
    if rec.findings:
        rec.known = fs.known_damage(d, rec)


def _mended_by_replay(fs, base, seed, fsproc, scratch, rec, img):
    """A miss whose damage the replay of a volume's log lays a committed
    image over: where the module can show that the damaged volume, its
    log replayed, is the base replayed byte for byte (and that one passes
    its checker), the check and the copies judged the volume as its log
    leaves it, and nothing of the damage reaches a result. Counted apart."""
    names = {w for w, _ in rec.findings}
    if "MISS" not in names or not names <= {"MISS", "SUCCESS-OVER-DAMAGE"}:
        return
    mended = getattr(fs, "mended_by_replay", None)
    why = mended(base, img, seed, fsproc, scratch) if mended else None
    if why:
        rec.findings = []
        rec.mended = True
        rec.add("mended_by_replay", why)


def _write(fs, base, name, img, seed, fsproc, scratch):
    """Runs one writing request over the damaged image `img`: its output,
    the run, and whether it writes a copy of the image in place."""
    out = scratch.file("w-%d-%s.img" % (seed, name))
    if name == "copy":
        return out, fsproc("copy", img, out), False
    if name == "filtered":
        return out, fsproc("copy", img, out, "--keep", base.filter), False
    core.copy_image(img, out)
    if name == "inplace":
        return out, fsproc("copy", out, out), True
    if name == "label":
        return out, fsproc("label", out, fs.new_label), True
    return out, fsproc("fixup", out, "--keep", base.filter), True
