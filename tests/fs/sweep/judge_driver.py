#!/usr/bin/env python3
"""Runs one judgement of the file-system sweep (testing/fs_sweep) over an
image with the programs the caller put first on PATH (a fake fsck.fat) and
the ov_fsproc it names (a fake one), so that a test can show what the judge
makes of a checker's report and a check's verdict without making a volume.

  judge_driver.py SWEEP_DIR FS checker IMAGE          the checker's verdicts
  judge_driver.py SWEEP_DIR FS healthy IMAGE FSPROC   the healthy volume's record
  judge_driver.py SWEEP_DIR FS damage IMAGE FSPROC    a damaged volume's record

Prints key=value lines: reports=, states=, result_reports= for `checker`;
findings= (comma-separated, empty for none) and skipped= for a record.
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


if __name__ == "__main__":
    sys.exit(main())
