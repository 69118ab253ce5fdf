#!/usr/bin/env python3
"""fs_sweep: seeded sweeps of healthy and damaged volumes of every file
system with a native checker here, judged by that checker, ov_fsproc's
whole check and the requests that write.

  fs_sweep.py --fsproc PROGRAM [--fs NAMES] [--seeds FIRST-LAST | --count N]
              [--jobs N] [--work DIR] [--guest-cache DIR] [--keep-failing DIR]
              [--results FILE] [--ci [--expect FILE]] [--quiet]
  fs_sweep.py --summarize RESULTS...   the table of the result files of runs
  fs_sweep.py --fsproc PROGRAM --fields xfs5,xfs4 [--slice I/N] [--only REGEX]
              [--verbs V,...] [--redo] ... XFS field by field (see xfs_fields.py)
  fs_sweep.py --summarize-fields RESULTS...

For each file system (ext2 ext3 ext4 xfs4 xfs5 xfs5k jfs reiserfs fat12
fat16 fat32 exfat ntfs hfsplus; default all) and each seed, a damaged volume is made from
the healthy base volume of layout seed SEED // K (K per file system, so that
seeds share their base, made and judged once) and judged (see core.py).
Every result line is reproducible from (file system, seed): run the same
--fs and --seeds N-N. A line per volume is printed (findings marked FOUND=),
then a table per file system and, per kind of finding, one reproducing
seed. --ci runs the first few seeds of each file system and exits 1 on
any finding the list of open faults (ci_expected.txt, or --expect FILE)
does not name.

File systems (each a row of the table): ext2 ext3 ext4; xfs5 (version 5
written by this machine's kernel), xfs5k (version 5 of 1 to 4 GiB that
this machine's kernel filled with thousands of files, some removed, and
mounted for round after round of new files, most with a log small enough
to wrap twice; not in the CI entry: a base takes a minute to make), xfs4
and xfs5g (version 4, and version 5
with quotas or case-insensitive names, written by the test guest's kernel:
this machine's kernel mounts none of those); jfs; reiserfs; fat12 fat16
fat32; exfat; ntfs; hfsplus (mkfs.hfsplus's volumes and this system's own
format, written by the test guest's kernel). Base volumes of the guest's
file systems are made once per run, in shared boots, and damaged copies of them judged on the host.

Left out, with the reason:
  - timestamps' seconds (ext, XFS, JFS, ReiserFS): no checker here checks
    them; XFS nanoseconds are damaged (xfs_repair checks them);
  - NTFS damage beyond the boot sectors, the first records of $MFT and
    their $MFTMirr copies ($MFT, $MFTMirr, $LogFile, $Volume) and the
    records mounting needs ($AttrDef, $Bitmap, $UpCase): ntfsfix -n checks
    nothing else, so its silence over other records says nothing;
  - sockets and extended attributes on the guest's volumes (JFS, ReiserFS,
    xfs4, xfs5g): the guest's busybox makes neither; only the crowd of
    attributes some XFS layouts give one object (so that its attribute fork
    takes its node form) is set on the guest's XFS volumes, by xfs_db on the
    host, with values of the letter "v";
  - exFAT, FAT and NTFS owners, FAT and exFAT links and devices: the
    formats (or ntfs-3g without a user mapping) keep none;
  - ext4 with metadata checksums and XFS with timestamps past 2038 make up a
    few volumes only: the processors call them unsupported (counted apart,
    not as refusals), so damage to them says nothing;
  - mkfs.xfs 6.1's prototype files write version 5 symbolic links kept in
    a block with a wrong CRC: the kernel makes those links instead.
Checkers' quirks the judging follows: jfs_fsck -n exits 0 and ends
"Filesystem is clean." even when it names damage, so any line beyond its
phase and summary lines counts as a report; reiserfsck --check replays a
pending journal, so it runs on a copy; fsck.fat -n names states of a
volume the kernel mounts and reads whole (a dirty flag, a free-count hint, a
FAT32 backup boot sector unlike sector 0 outside the layout fields, a
boot-sector label unlike the root's) with exit 1 or 0 and some damage with
exit 0, so every line but those states counts as a report (fs_fat.py);
e2fsck -fn, xfs_repair -n, fsck.exfat -n and ntfsfix -n are judged by their
exit status.
"""
import argparse
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Other engineers run the sweep from this tree read-only: no byte-code there.
sys.dont_write_bytecode = True

import core  # noqa: E402
import guest  # noqa: E402
import judge  # noqa: E402

MODULES = ("fs_ext", "fs_xfs", "fs_jfs", "fs_reiserfs", "fs_fat", "fs_exfat", "fs_ntfs",
           "fs_hfsplus")

# Seeds the CI entry runs per file system: a base volume's worth.
CI_SEEDS = 4


def registry():
    out = {}
    for name in MODULES:
        try:
            mod = __import__(name)
        except ImportError:
            continue
        for fs in mod.modules():
            out[fs.name] = fs
    return out


def parse_seeds(text):
    first, _, last = text.partition("-")
    first = int(first)
    last = int(last) if last else first
    return list(range(first, last + 1))


# ---------------------------------------------------------------------------
# Workers (one process each; a module instance is made anew in each)

_STATE = {}


def _init(options):
    _STATE["options"] = options
    _STATE["fs"] = registry()
    _STATE["fsproc"] = core.FsProc(options["fsproc"])


def _base_task(task):
    """Makes (or takes) a base volume, judges it and damages it for each of
    its seeds; returns the records and the healthy copies still to be read
    back."""
    fs_name, base_seed, seeds, made = task
    options = _STATE["options"]
    fs = _STATE["fs"][fs_name]
    fsproc = _STATE["fsproc"]
    scratch = core.Scratch(options["work"], "%s-%d" % (fs_name, base_seed))
    pending = []
    records = []
    try:
        base = made
        if base is None:
            try:
                base = fs.make_base(base_seed, scratch)
            except Exception as e:  # the sweep could not make it: reported, not counted
                base = judge.Base(base_seed, "", [])
                base.error = "%s: %s" % (type(e).__name__, str(e)[:300])
        records.append(judge.healthy(fs, base, fsproc, scratch, pending))
        for seed in seeds:
            records.append(judge.damaged(fs, base, seed, fsproc, scratch,
                                         options.get("keep_failing")))
    finally:
        if not pending:
            scratch.close()
    return records, [(what, image) for _, what, image in pending], scratch.path


# ---------------------------------------------------------------------------

def groups_of(fs, seeds):
    """The seeds of each base volume: {base seed: [seeds]}."""
    k = fs.seeds_per_base
    groups = {}
    for s in seeds:
        groups.setdefault(s // k, []).append(s)
    return groups


def sweep(fss, names, seeds, made, pool, tally, results, printer, later):
    """Judges every base and damaged seed of the file systems `names`, their
    bases spread over the pool's workers; healthy records whose copies the
    guest reads back are left in `later`."""
    tasks = []
    for n in names:
        groups = groups_of(fss[n], seeds)
        tasks += [(n, b, groups[b], made.get(n, {}).get(b)) for b in sorted(groups)]
    # The slow file systems first, so that the workers end together.
    tasks.sort(key=lambda t: (-getattr(fss[t[0]], "cost", 1), t[0], t[1]))
    for records, pending, scratch in pool.imap_unordered(_base_task, tasks):
        healthy = records[0]
        if pending:
            later.append((fss[healthy.fs], healthy, pending, scratch))
        else:
            emit(healthy, tally, results, printer)
        for r in records[1:]:
            emit(r, tally, results, printer)


def emit(rec, tally, results, printer):
    tally.count(rec)
    printer(rec.line())
    results.append(rec)


def report_kinds(results):
    """Per kind of finding, how many and one seed that reproduces it."""
    kinds = {}
    for r in results:
        for what, detail in r.findings:
            if what in ("MISS", "SUCCESS-OVER-DAMAGE", "RAW-COPY-OVER-DAMAGE"):
                key = (r.fs, what, r.damage.kind if r.damage else "?", r.known or "")
            elif what in ("FALSE-REFUSAL", "CRASH", "REFUSAL-CHANGED-SOURCE"):
                key = (r.fs, what, detail.split(":")[0][:80], r.known or "")
            else:
                key = (r.fs, what, (r.damage.kind if r.damage else detail.split(":")[0])[:80],
                       r.known or "")
            entry = kinds.setdefault(key, [0, r.seed])
            entry[0] += 1
    lines = []
    for (fs, what, kind, known), (n, seed) in sorted(kinds.items()):
        lines.append("%-8s %-22s %-44s x%-4d seed=%d%s" % (fs, what, kind, n, seed,
                                                          "  [known: %s]" % known if known else ""))
    return "\n".join(lines)


class _Parsed:
    """A result line read back, with what the table and the kinds need."""

    class _Damage:
        def __init__(self, kind):
            self.kind = kind

    def __init__(self, line):
        import re
        fields = dict(re.findall(r'(\w+)=("[^"]*"|\S*)', line))
        fields = {k: v[1:-1] if v.startswith('"') else v for k, v in fields.items()}
        self.fs = fields["fs"]
        self.seed = int(fields["seed"])
        self.kind = fields["kind"]
        self.skipped = fields.get("skipped")
        self.known = fields.get("known")
        self.check = fields.get("check", "").split(":")[0] or None
        checker = fields.get("checker", "")
        self.checker = core.Verdict(checker.startswith("errors"), "", None) if checker else None
        self.damage = self._Damage(fields["damage"].split()[0]) if fields.get("damage") else None
        details = {}
        for part in fields.get("detail", "").split("; "):
            if ": " in part:
                k, v = part.split(": ", 1)
                details[k] = v
        self.findings = [(w, details.get(w, "")) for w in fields.get("FOUND", "").split(",") if w]


def summarize(paths):
    """The table and the kinds of findings of result files (--results) of
    one or more runs; a volume run twice counts once (its last line)."""
    latest = {}
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("fs="):
                    r = _Parsed(line)
                    latest[(r.fs, r.seed, r.kind)] = r
    tally = core.Tally()
    for r in latest.values():
        tally.count(r)
    print(tally.table())
    kinds = report_kinds(list(latest.values()))
    if kinds:
        print("\nFindings by kind (count, one reproducing seed):")
        print(kinds)
        print("\nFindings by structure (fields, count, one reproducing seed):")
        print(report_structures(list(latest.values())))
    return 0


def report_structures(results):
    """Misses and successes over damage grouped by the damaged structure
    (the kind's first part), with the fields seen: the faults to fix."""
    groups = {}
    for r in results:
        if not r.damage:
            continue
        for what, _ in r.findings:
            if what not in ("MISS", "SUCCESS-OVER-DAMAGE", "RAW-COPY-OVER-DAMAGE", "BAD-RESULT",
                            "REFUSAL-CHANGED-SOURCE", "CRASH"):
                continue
            structure, _, field = r.damage.kind.partition(".")
            key = (r.fs, what, structure, r.known or "")
            g = groups.setdefault(key, [0, r.seed, {}])
            g[0] += 1
            g[2][field] = g[2].get(field, 0) + 1
    out = []
    for (fs, what, structure, known), (n, seed, fields) in sorted(groups.items()):
        names = ", ".join("%s" % f for f, c in sorted(fields.items(), key=lambda x: -x[1]))
        out.append("%-8s %-22s %-18s x%-4d seed=%-5d %s%s" % (
            fs, what, structure, n, seed, names[:150], "  [known: %s]" % known if known else ""))
    return "\n".join(out)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--summarize":
        return summarize(sys.argv[2:])
    if len(sys.argv) > 2 and sys.argv[1] == "--summarize-fields":
        import xfs_fields
        return xfs_fields.summarize(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fsproc", required=True)
    ap.add_argument("--fs", default="all")
    ap.add_argument("--seeds")
    ap.add_argument("--count", type=int, default=8)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--work", default="/tmp/fs_sweep")
    ap.add_argument("--guest-cache", default="")
    ap.add_argument("--keep-failing", default="")
    ap.add_argument("--results", default="")
    ap.add_argument("--ci", action="store_true")
    ap.add_argument("--expect", default="")
    ap.add_argument("--quiet", action="store_true")
    # The field-by-field XFS mode (xfs_fields.py).
    ap.add_argument("--fields", default="")
    ap.add_argument("--slice", default="")
    ap.add_argument("--only", default="")
    ap.add_argument("--verbs", default="")
    ap.add_argument("--redo", action="store_true")
    args = ap.parse_args()
    if args.fields:
        import xfs_fields
        return xfs_fields.run(args, lambda line: print(line, flush=True))

    fss = registry()
    names = sorted(fss) if args.fs == "all" else args.fs.split(",")
    for n in names:
        if n not in fss:
            ap.error("unknown file system %s (known: %s)" % (n, " ".join(sorted(fss))))
    if args.ci:
        seeds = list(range(CI_SEEDS))
    elif args.seeds:
        seeds = parse_seeds(args.seeds)
    else:
        seeds = list(range(args.count))
    os.makedirs(args.work, exist_ok=True)
    options = {"fsproc": os.path.abspath(args.fsproc), "work": os.path.abspath(args.work),
               "guest_cache": os.path.abspath(args.guest_cache) if args.guest_cache else "",
               "keep_failing": os.path.abspath(args.keep_failing) if args.keep_failing else "",
               "jobs": args.jobs}
    # Some base volumes are this system's own format (HFS+).
    for fs in fss.values():
        fs.fsproc_program = options["fsproc"]
    out = open(args.results, "a") if args.results else None

    def printer(line, always=False):
        if out:
            out.write(line + "\n")
            out.flush()
        if always or not args.quiet or "FOUND=" in line or line.startswith("#"):
            print(line, flush=True)

    tally = core.Tally()
    results = []
    start = time.monotonic()
    ctx = multiprocessing.get_context("fork")
    # The guest writes the base volumes of every file system that needs it
    # in shared boots, and reads back their copies in shared boots at the end.
    wanted = [(fss[n], sorted(groups_of(fss[n], seeds))) for n in names if fss[n].uses_guest]
    made = {}
    if wanted:
        t = time.monotonic()
        made = guest.make_all(wanted, options, printer)
        printer("# guest: %d base volumes made in %s" % (
            sum(len(m) for m in made.values()), core.elapsed(t)))
    later = []
    printer("# %s: seeds %d-%d" % (",".join(names), seeds[0], seeds[-1]))
    with ctx.Pool(args.jobs, initializer=_init, initargs=(options,)) as pool:
        sweep(fss, names, seeds, made, pool, tally, results, printer, later)
    if later:
        t = time.monotonic()
        pending = []
        for fs, healthy, items, _ in later:
            for what, image in items:
                pending.append((fs, healthy, what, image, made[fs.name][healthy.seed]))
        guest.read_back_all(pending, options, printer)
        for fs, healthy, _, scratch in later:
            emit(healthy, tally, results, printer)
            core.run(["rm", "-rf", scratch])
        printer("# guest: %d copies read back in %s" % (len(pending), core.elapsed(t)))
    for fs, _ in wanted:
        fs.discard_bases(made.get(fs.name, {}))
    printer("# all done in %s" % core.elapsed(start))
    printer("", True)
    for line in tally.table().splitlines():
        printer(line, True)
    kinds = report_kinds(results)
    if kinds:
        printer("", True)
        printer("Findings by kind (count, one reproducing seed):", True)
        for line in kinds.splitlines():
            printer(line, True)
    if not args.ci:
        return 0
    return ci_verdict(results, args.expect or EXPECTED, printer)


EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ci_expected.txt")


def ci_verdict(results, expect_path, printer):
    """The CI entry's exit status: 0 when every finding is one the list of
    open faults names (a fault fixed elsewhere is reported, not failed, so
    that the list only shrinks), 1 on any other finding or on a volume the
    sweep could not make, 77 when nothing could run here (no guest, no
    loop device)."""
    expected = {}
    with open(expect_path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                fs, seed, what = line.split()[:3]
                expected[(fs, int(seed), what)] = False
    unavailable = ("the guest cannot run here", "MountRefused", "losetup")
    if results and all(r.skipped and any(u in r.skipped for u in unavailable) for r in results):
        printer("# nothing could run here: %s" % results[0].skipped, True)
        return 77
    bad = 0
    for r in results:
        if r.skipped:
            printer("NOT MADE: %s seed %d: %s" % (r.fs, r.seed, r.skipped), True)
            bad += 1
        for what, _ in r.findings:
            key = (r.fs, r.seed, what)
            if key in expected:
                expected[key] = True
            else:
                printer("UNEXPECTED: %s seed %d %s (%s)" % (
                    r.fs, r.seed, what, r.damage.kind if r.damage else r.kind), True)
                bad += 1
    ran = {(r.fs, r.seed) for r in results}
    for (fs, seed, what), seen in sorted(expected.items()):
        if not seen and (fs, seed) in ran:
            printer("NOW PASSES: %s %d %s: remove it from %s" % (
                fs, seed, what, os.path.basename(expect_path)), True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
