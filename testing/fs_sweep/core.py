"""The shared core of the file-system sweep: running tools and ov_fsproc,
judging a healthy volume and a damaged one, and counting what was found.

A file-system module (fs_*.py) makes volumes, runs its native checker,
reads a volume's tree back through a tool that is not ours and damages one
metadata field from a seed; this module runs the same requests over every
file system and judges them alike:

  healthy volume: the native checker must pass it (else the volume is not
    counted as made); `check` must call it clean (else a false refusal);
    a copy to a new file and a copy onto itself must succeed and leave a
    volume the checker passes that reads back the same tree.
  damaged volume: the checker's verdict, then `check`, then the writing
    requests (copy to a new file, copy onto itself, label, the filtered copy
    with the filter `list --filter-out` wrote on the healthy volume, fix-up).
    A miss: the checker reports the damage and `check` calls it clean. A
    success over damage: a write ends result=0x0 while the checker reports
    the damage. A refusal must leave the source's bytes as they were (and a
    refused copy to a new file must leave no file). A success over damage
    the checker does not report must leave an output the checker passes.
    A request that ends with the internal error (0x70001) over a damaged
    volume is a finding of its own: damage is reported as damage.
  written volume: judged by the checker and, where a module names them
    (`kernel_refuses`), by the rules the kernel's driver holds it to at
    mount beyond the checker's.
  any request: an exit other than 0/1/2, a time-out or a sanitizer report is
    a crash.
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

SBIN_PATH = "/usr/sbin:/sbin:/usr/bin:/bin"
FSPROC_TIMEOUT = 300
TOOL_TIMEOUT = 300
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ERROR: UndefinedBehaviorSanitizer", "AddressSanitizer:DEADLYSIGNAL")


def tool_env():
    env = dict(os.environ)
    env["PATH"] = env.get("PATH", "") + ":" + SBIN_PATH
    env["LC_ALL"] = "C"
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


class Ran:
    """What a command did: its exit status (None after a time-out), output
    and error text."""

    def __init__(self, rc, out, err, timed_out=False):
        self.rc = rc
        self.out = out
        self.err = err
        self.timed_out = timed_out

    @property
    def text(self):
        return self.out + self.err


def run(args, timeout=TOOL_TIMEOUT, input_bytes=None, cwd=None, check=False):
    """Runs `args` (a list, never a shell line of outside text); on a
    time-out the whole process group is killed."""
    proc = subprocess.Popen(args, stdin=subprocess.PIPE if input_bytes is not None else
                            subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=tool_env(), cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(input_bytes, timeout=timeout)
        ran = Ran(proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        ran = Ran(None, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), True)
    if check and ran.rc != 0:
        raise SweepError("%s failed (%s): %s" % (" ".join(args[:3]), ran.rc,
                                                  last_lines(ran.text, 4)))
    return ran


def sh(line, timeout=TOOL_TIMEOUT, check=False):
    """A shell line of the sweep's own fixed text (paths it made itself)."""
    return run(["bash", "-c", line], timeout=timeout, check=check)


def last_lines(text, count):
    lines = [l for l in text.strip().splitlines() if l.strip()]
    return " | ".join(lines[-count:])


class SweepError(Exception):
    """The sweep itself could not do a step (a tool failed to make a volume):
    reported, never counted against the processors."""


def q(text):
    """One value of a result line, quoted when it holds blanks; control
    characters (a checker may print a damaged name's bytes) as \\xHH."""
    text = str(text).replace("\n", " | ")
    text = "".join(c if c >= " " and c != "\x7f" else "\\x%02X" % ord(c) for c in text)
    return '"%s"' % text.replace('"', "'") if (" " in text or not text) else text


# ---------------------------------------------------------------------------
# Seeds

def rng_for(fs, seed, purpose):
    """The random source of one step of (file system, seed): the same for
    every run, whatever else ran before."""
    return random.Random("%s:%d:%s" % (fs, seed, purpose))


def boundary_value(rng, old, bits, signed=False):
    """A new value for a field of `bits` bits now holding `old`: a boundary
    (0, 1, all ones, the top bit, one off the old value, double, half) or a
    random value; never `old` itself."""
    top = (1 << bits) - 1
    choices = [0, 1, top, top - 1, 1 << (bits - 1), (old + 1) & top, (old - 1) & top,
               (old * 2) & top, old // 2, old ^ (1 << rng.randrange(bits)),
               rng.randrange(top + 1), rng.randrange(min(top, 4096) + 1)]
    for _ in range(20):
        value = rng.choice(choices)
        if value != old:
            return value
    return (old + 1) & top


# ---------------------------------------------------------------------------
# Image bytes

CHUNK = 1 << 20


def weighted(rng, pairs):
    """One key of `pairs` ((key, weight), ...), drawn by weight."""
    total = sum(w for _, w in pairs)
    x = rng.uniform(0, total)
    for k, w in pairs:
        x -= w
        if x <= 0:
            return k
    return pairs[-1][0]


def image_digest(path):
    """A digest of an image's bytes that skips zero chunks (holes read as
    zeros), so that a sparse image is read fast and two images with equal
    bytes have equal digests however their holes lie."""
    digest = hashlib.sha256()
    zero = bytes(CHUNK)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        fd = f.fileno()
        offset = 0
        while offset < size:
            try:
                data_at = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:
                break
            start = data_at - data_at % CHUNK
            f.seek(start)
            chunk = f.read(CHUNK)
            if chunk != zero[:len(chunk)]:
                digest.update(start.to_bytes(8, "little"))
                digest.update(chunk)
            offset = start + CHUNK
    digest.update(size.to_bytes(8, "little"))
    return digest.hexdigest()


def copy_image(src, dst):
    """A copy keeping holes."""
    run(["cp", "--sparse=always", src, dst], check=True)


def read_at(path, offset, count):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(count)
    if len(data) != count:
        raise SweepError("short read at %d of %s" % (offset, path))
    return data


def write_at(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def le(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def be(data, at, width):
    return int.from_bytes(data[at:at + width], "big")


def put_le(buf, at, width, value):
    buf[at:at + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")


def put_be(buf, at, width, value):
    buf[at:at + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


# ---------------------------------------------------------------------------
# Checksums the formats carry (written from their published definitions)

def _crc_table(poly):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C = _crc_table(0x82F63B78)


def crc32c_raw(crc, data):
    """CRC-32C (Castagnoli) updated over `data` without the initial and
    final inversions, as ext4 and XFS chain it."""
    table = _CRC32C
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def crc32c(data, seed=0xFFFFFFFF):
    """The standard CRC-32C: initial value ~0, final inversion."""
    return crc32c_raw(seed, data) ^ 0xFFFFFFFF


# ---------------------------------------------------------------------------
# The native checker's verdict and ov_fsproc's

class Verdict:
    """A checker's verdict: `reports` True when it names damage (or cannot
    check the volume at all), with the line that says so; `states` the
    kinds of state it named on a volume it does not call damaged (a dirty
    flag, a free-count hint ...), which the kernel mounts and reads whole."""

    def __init__(self, reports, line, rc, states=()):
        self.reports = reports
        self.line = line
        self.rc = rc
        self.states = list(states)

    def __str__(self):
        said = "errors" if self.reports else "states" if self.states else "clean"
        return "%s(rc=%s: %s)" % (said, self.rc, self.line)


class FsProcRun:
    def __init__(self, args, ran):
        self.args = args
        self.ran = ran
        self.keys = {}
        for line in ran.out.splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                self.keys.setdefault(key, value)
        self.crash = self._crash()

    def _crash(self):
        if self.ran.timed_out:
            return "timed out"
        if self.ran.rc not in (0, 1, 2):
            return "exit %s" % self.ran.rc
        for mark in SANITIZER_MARKS:
            if mark in self.ran.err:
                at = self.ran.err.find(mark)
                return "sanitizer: " + self.ran.err[at:at + 200].split("\n")[0]
        return None

    @property
    def result(self):
        return self.keys.get("result", "none")

    @property
    def ok(self):
        return self.ran.rc == 0 and self.result == "0x0"

    def said(self):
        if self.crash:
            return "CRASH(%s)" % self.crash
        return "%s:%s" % (self.result, self.keys.get("message", ""))


class FsProc:
    def __init__(self, program):
        self.program = program

    def __call__(self, *args, timeout=FSPROC_TIMEOUT):
        ran = run([self.program] + [str(a) for a in args], timeout=timeout)
        return FsProcRun(args, ran)


# ---------------------------------------------------------------------------
# What a run found

class Record:
    """One volume's outcome: printed as one line, tallied in the table."""

    def __init__(self, fs, seed, kind):
        self.fs = fs
        self.seed = seed
        self.kind = kind  # "healthy" or "damage"
        self.fields = []
        self.findings = []  # (finding, detail)
        self.damage = None
        self.checker = None
        self.check = None
        self.known = None
        self.skipped = None
        self.mended = False  # damage the log's replay overwrites whole

    def add(self, key, value):
        self.fields.append((key, value))

    def find(self, what, detail=""):
        self.findings.append((what, detail))

    def line(self):
        parts = ["fs=%s" % self.fs, "seed=%d" % self.seed, "kind=%s" % self.kind]
        parts += ["%s=%s" % (k, q(v)) for k, v in self.fields]
        if self.skipped:
            parts.append("skipped=%s" % q(self.skipped))
        if self.findings:
            found = ",".join(w for w, _ in self.findings)
            parts.append("FOUND=%s" % found)
            if self.known:
                parts.append("known=%s" % q(self.known))
            details = "; ".join("%s: %s" % (w, d) for w, d in self.findings if d)
            if details:
                parts.append("detail=%s" % q(details))
        return " ".join(parts)

    def to_json(self):
        return {"fs": self.fs, "seed": self.seed, "kind": self.kind, "fields": self.fields,
                "findings": self.findings, "known": self.known, "skipped": self.skipped,
                "damage_kind": self.damage.kind if self.damage else None,
                "checker_reports": self.checker.reports if self.checker else None,
                "check": self.check}


# The columns of the summary table, in order.
COLUMNS = [
    ("healthy", "healthy volumes made"),
    ("false_refusals", "healthy refused by check"),
    ("unsupported", "healthy called unsupported"),
    ("healthy_bad_writes", "healthy writes failed or judged bad"),
    ("damaged", "damaged volumes"),
    ("reported", "damage the checker reports"),
    ("misses", "misses (checker reports, check clean)"),
    ("states_refused", "damage the checker calls only a state, refused by check"),
    ("success_over_damage", "volumes written with result=0x0 over reported damage"),
    ("mended_by_replay", "reported damage the log's replay overwrites (replayed = base replayed)"),
    ("raw_copies", "copied as raw sectors over reported damage (check: unrecognised)"),
    ("bad_results", "successes the checker refuses"),
    ("refusals_changed", "refusals that changed the source"),
    ("internal_errors", "damage reported as an internal error (0x70001)"),
    ("crashes", "crashes/time-outs/sanitizer"),
    ("skipped", "not made (tool or sweep)"),
]


class Tally:
    def __init__(self):
        self.counts = {}
        self.known = {}

    def add(self, fs, column, known=None, n=1):
        row = self.counts.setdefault(fs, {c: 0 for c, _ in COLUMNS})
        row[column] += n
        if known and column in ("false_refusals", "misses", "states_refused",
                                "success_over_damage"):
            k = self.known.setdefault(fs, {})
            k[column] = k.get(column, 0) + n

    def count(self, record):
        fs = record.fs
        if record.skipped:
            self.add(fs, "skipped")
            return
        names = {w for w, _ in record.findings}
        if record.kind == "healthy":
            self.add(fs, "healthy")
            if "FALSE-REFUSAL" in names:
                self.add(fs, "false_refusals", record.known)
            if "UNSUPPORTED" in names:
                self.add(fs, "unsupported")
            if names & {"BAD-WRITE", "WRITE-REFUSED", "READBACK-DIFFERS", "LABEL-UNDONE"}:
                self.add(fs, "healthy_bad_writes")
        else:
            self.add(fs, "damaged")
            if record.checker is not None and record.checker.reports:
                self.add(fs, "reported")
            if "MISS" in names:
                self.add(fs, "misses", record.known)
            if "STATE-REFUSED" in names:
                self.add(fs, "states_refused", record.known)
            if "SUCCESS-OVER-DAMAGE" in names:
                self.add(fs, "success_over_damage", record.known)
            if "RAW-COPY-OVER-DAMAGE" in names:
                self.add(fs, "raw_copies")
            if "BAD-RESULT" in names:
                self.add(fs, "bad_results")
            if getattr(record, "mended", False):
                self.add(fs, "mended_by_replay")
        if "REFUSAL-CHANGED-SOURCE" in names:
            self.add(fs, "refusals_changed")
        if "INTERNAL-ERROR" in names:
            self.add(fs, "internal_errors")
        if "CRASH" in names:
            self.add(fs, "crashes")

    def table(self):
        heads = ["fs"] + [c for c, _ in COLUMNS]
        rows = []
        for fs in sorted(self.counts):
            row = self.counts[fs]
            cells = [fs]
            for c, _ in COLUMNS:
                known = self.known.get(fs, {}).get(c, 0)
                cells.append("%d" % row[c] + (" (%d known)" % known if known else ""))
            rows.append(cells)
        widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
                  for i, h in enumerate(heads)]
        out = ["  ".join(h.ljust(widths[i]) for i, h in enumerate(heads))]
        for r in rows:
            out.append("  ".join(c.ljust(widths[i]) for i, c in enumerate(r)))
        out.append("")
        out += ["%s: %s" % (c, d) for c, d in COLUMNS]
        return "\n".join(out)


# ---------------------------------------------------------------------------
# Scratch space

class Scratch:
    """A folder of the run's work area, removed with what it holds."""

    def __init__(self, root, name):
        os.makedirs(root, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + ".", dir=root)

    def file(self, name):
        return os.path.join(self.path, name)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def elapsed(start):
    return "%.1fs" % (time.monotonic() - start)
