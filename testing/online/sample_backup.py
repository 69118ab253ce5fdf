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
      same sizes (another backup under the same name).
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import packed_stream  # noqa: E402


def main(argv):
    seed = 0
    for arg in [a for a in argv if a.startswith("--seed=")]:
        seed = int(arg[len("--seed="):])
        argv.remove(arg)
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    parts, volumes, base = Path(argv[1]), argv[2], argv[3]
    image = packed_stream.blob(7 + 2 * seed, int(argv[4]))
    journal = packed_stream.blob(8 + 2 * seed, int(argv[5]))
    parts.mkdir(parents=True, exist_ok=True)
    (parts / "image").write_bytes(image)
    (parts / "journal").write_bytes(journal)
    stream = packed_stream.stream(image, journal, b"",
                                  packed_stream.standard_trailer(len(journal), 0))
    (parts / "stream").write_bytes(stream)
    packed_stream.volumes(str(parts / "stream"), volumes, base, [int(n) for n in argv[6:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
