#!/usr/bin/env python3
"""What a download left in a local folder, read with the independent
readers of testing/archive/volume_fixtures.py (the volumes) and
testing/online/packed_stream.py (the packed stream), for the randomized
sequence test of the transfer tool.

  local_archives.py DIR

prints one line per file of DIR, its name in hexadecimal (UTF-8 bytes):
  archive NAMEHEX SHA256(image) SHA256(journal)   a whole archive
  bad NAMEHEX REASON                              a .ybk file that is none
  file NAMEHEX                                    any other file
A name ending in ".ybk" (any letter case) is taken for an archive of that
name: a single volume, or the first of a set.
"""
import contextlib
import hashlib
import io
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "testing" / "archive"))
sys.path.insert(0, str(HERE.parent.parent / "testing" / "online"))
import packed_stream  # noqa: E402
import volume_fixtures  # noqa: E402


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def read_archive(directory, name, scratch):
    """(image sha, journal sha), or raises ValueError with the reason."""
    joined = Path(scratch) / "joined.bin"
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            volume_fixtures.check(directory, name, joined)
    except SystemExit:
        raise ValueError("volumes: " + said.getvalue().strip())
    except Exception as e:  # a short or garbled file trips the reader
        raise ValueError("volumes: " + repr(e))
    parts = Path(scratch) / "parts"
    packed_stream.parse(joined, parts)
    return sha256(parts / "image"), sha256(parts / "journal")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory = argv[1]
    names = sorted(os.listdir(os.fsencode(directory)))
    with tempfile.TemporaryDirectory() as scratch:
        for raw in names:
            hexname = raw.hex()
            if not raw.lower().endswith(b".ybk"):
                print("file", hexname)
                continue
            name = os.fsdecode(raw)
            try:
                image, journal = read_archive(directory, name, scratch)
                print("archive", hexname, image, journal)
            except Exception as e:
                print("bad", hexname, str(e).replace("\n", " ") or "unreadable")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
