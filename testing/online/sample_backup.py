#!/usr/bin/env python3
"""Makes a sample local backup archive for the end-to-end tests and the demo:
an image and a journal of pseudo-random bytes, joined into a packed online
stream and stored as a multi-volume archive, all with the independent
builders of testing/online/packed_stream.py and
testing/archive/volume_fixtures.py.

  sample_backup.py PARTSDIR VOLUMEDIR BASE IMAGE_BYTES JOURNAL_BYTES [SIZE...]
      writes PARTSDIR/image, PARTSDIR/journal and PARTSDIR/stream, and the
      archive BASE into VOLUMEDIR: volumes of these sizes, then one with the
      rest. --seed=N anywhere among the arguments makes other bytes of the
      same sizes (another backup under the same name). Everything is
      written piece by piece, so any size can be made (GiB archives for the
      benchmarks) in little memory.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import packed_stream  # noqa: E402


def tee(pieces, out):
    for piece in pieces:
        out.write(piece)
        yield piece


def main(argv):
    seed = 0
    for arg in [a for a in argv if a.startswith("--seed=")]:
        seed = int(arg[len("--seed="):])
        argv.remove(arg)
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    parts, volumes, base = Path(argv[1]), argv[2], argv[3]
    image_bytes, journal_bytes = int(argv[4]), int(argv[5])
    parts.mkdir(parents=True, exist_ok=True)
    # Written piece by piece, each part once into its own file and into the
    # stream, so archives of any size can be made.
    with open(parts / "image", "wb") as image, open(parts / "journal", "wb") as journal:
        packed_stream.write_stream(
            parts / "stream",
            tee(packed_stream.blob_pieces(7 + 2 * seed, image_bytes), image),
            tee(packed_stream.blob_pieces(8 + 2 * seed, journal_bytes), journal),
            b"", packed_stream.standard_trailer(journal_bytes, 0))
    packed_stream.volumes(str(parts / "stream"), volumes, base, [int(n) for n in argv[6:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
