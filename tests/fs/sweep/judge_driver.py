#!/usr/bin/env python3
"""Runs one judgement of the file-system sweep (testing/fs_sweep) over an
image with the programs the caller put first on PATH (a fake fsck.fat) and
the ov_fsproc it names (a fake one), so that a test can show what the judge
makes of a checker's report and a check's verdict without making a volume.

  judge_driver.py SWEEP_DIR FS checker IMAGE          the checker's verdicts
  judge_driver.py SWEEP_DIR FS healthy IMAGE FSPROC   the healthy volume's record
  judge_driver.py SWEEP_DIR FS damage IMAGE FSPROC    a damaged volume's record
  judge_driver.py SWEEP_DIR xfs4 guest-judge GUEST IMAGE...
      the XFS field sweep's judge of refusals by the guest's kernel, one
      boot of the stand-in GUEST (a program taking ov_guest's arguments)
      over the IMAGEs
  judge_driver.py SWEEP_DIR xfs5 host-judge IMAGE
      the same judge by the host's kernel (losetup as PATH has it)

Prints key=value lines: reports=, states=, result_reports= for `checker`;
findings= (comma-separated, empty for none) and skipped= for a record;
findingsN= and kernelN= for record N of a field sweep's judge.
"""
import os
import sys
import tempfile


def main():
    sweep, fs_name, what, image = sys.argv[1:5]
    sys.path.insert(0, sweep)
    sys.dont_write_bytecode = True
    import core
    import fs_sweep
    import judge

    if what in ("guest-judge", "host-judge"):
        return field_judge(what, sys.argv[4:])
    fs = fs_sweep.registry()[fs_name]
    if what == "checker":
        v = fs.checker(image)
        r = judge.result_checker(fs)(image)
        print("reports=%d" % v.reports)
        print("states=%s" % ",".join(v.states))
        print("result_reports=%d" % r.reports)
        return 0
    fsproc = core.FsProc(sys.argv[5])
    with tempfile.TemporaryDirectory() as work:
        scratch = core.Scratch(work, "judge")
        if what == "healthy":
            base = judge.Base(1, image, [])
            # No tree to read back: the writes the fake refuses never get there.
            base.manifest = ""
            rec = judge.healthy(fs, base, fsproc, scratch, [])
        else:
            base = judge.Base(1, image, [])
            base.filter = scratch.file("keep.bin")
            open(base.filter, "wb").close()
            # The damage is the image as given.
            fs.damage = lambda img, rng, b: judge.Damage("given", "image", "none", 0, 0)
            rec = judge.damaged(fs, base, 2, fsproc, scratch)
    print("findings=%s" % ",".join(w for w, _ in rec.findings))
    print("skipped=%s" % (rec.skipped or ""))
    return 0


def field_judge(what, args):
    """Records of refusals xfs_repair calls clean, one per image, judged by
    the guest's kernel (a stand-in guest) or the host's."""
    import shutil
    import core
    import guest
    import mounts
    import xfs_fields

    # The stand-in answers quickly or not at all: one attempt at a loop
    # device, and no attribute reader to build for the guest.
    mounts.ATTACH_ATTEMPTS = 1
    xfs_fields._xattr_reader = lambda work: ("", "not built for the stand-in")
    records = []
    with tempfile.TemporaryDirectory() as work:
        if what == "guest-judge":
            guest.GUEST = args[0]
            for n, image in enumerate(args[1:]):
                pending = os.path.join(work, "pending-%d.img" % n)
                shutil.copyfile(image, pending)
                records.append({"fs": "xfs4", "object": "sb0", "field": "f%d" % n,
                                "verb": "ones", "findings": ["REFUSAL-TO-JUDGE"],
                                "pending": pending})
            xfs_fields.judge_v4(records, work, lambda line: None, work)
        else:
            scratch = core.Scratch(work, "judge")
            rec = {"fs": "xfs5", "object": "sb0", "field": "f0", "verb": "ones",
                   "findings": []}
            xfs_fields.judge_on_host(rec, args[0], scratch)
            records.append(rec)
    for n, rec in enumerate(records):
        print("findings%d=%s" % (n, ",".join(rec["findings"])))
        print("kernel%d=%s" % (n, rec.get("kernel", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
