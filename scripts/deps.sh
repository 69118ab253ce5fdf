# Shared by the scripts: installs the Debian packages the build and the tests
# need, only when something is missing (a fresh Debian 12 machine, as root).
# Each package is here because the build or a test's peer tool needs it.
OV_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libicu-dev icu-devtools zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 coreutils openssl zip unzip libxml2-utils attr e2fsprogs dosfstools xfsprogs binutils
  tzdata ccache
  xorriso genisoimage udftools p7zip-full gdisk mtools
  exfatprogs exfat-fuse fuse2fs squashfuse squashfs-tools reiser4progs reiserfsprogs jfsutils ntfs-3g ntfs-3g-dev gfs2-utils sleuthkit partclone
  libfshfs-utils libfsntfs-utils fdisk fatresize time strace btrfs-progs hfsprogs libfuse3-dev erofs-utils
)
# Installed without the packages they recommend: the test guest that runs
# Debian's kernel for the file systems this machine's kernel lacks needs
# QEMU's emulator and a static busybox, not QEMU's desktop front end.
OV_LEAN_PACKAGES=(qemu-system-x86 busybox-static cpio)

ov_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# The package manager's own output (progress, and the service start-ups a
# container without systemd answers in red) goes to this log, not to the
# console: each step prints one line, and a failed step names the log and
# shows its end.
OV_INSTALL_LOG="build/install.log"

# Runs one install step quietly: `what` is its line on the console.
ov_install_step() {
  local what=$1
  shift
  echo "  $what"
  if ! "$@" >>"$OV_INSTALL_LOG" 2>&1; then
    echo "Installing failed at: $what. The package manager's output is in $OV_INSTALL_LOG; its end:" >&2
    tail -n 15 "$OV_INSTALL_LOG" >&2
    return 1
  fi
}

ov_install_deps() {
  local missing lean sudo=""
  missing=$(ov_missing_packages "${OV_PACKAGES[@]}")
  lean=$(ov_missing_packages "${OV_LEAN_PACKAGES[@]}")
  [ -z "$missing$lean" ] && return 0
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  mkdir -p "$(dirname "$OV_INSTALL_LOG")"
  : >"$OV_INSTALL_LOG"
  # A fresh machine may still be running its own first package updates: wait
  # for the package manager's lock instead of failing at once.
  local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0
             -o DPkg::Lock::Timeout=900)
  echo "Installing the packages the build and the tests need (log: $OV_INSTALL_LOG)"
  # hfsprogs (mkfs.hfsplus and fsck.hfsplus, the HFS Plus peer) is in
  # Debian's non-free section, which a fresh machine's sources leave out:
  # the machine's own Debian sources are taken again with that section.
  local own=/etc/apt/sources.list.d/debian.sources extra=/etc/apt/sources.list.d/ov-non-free.sources
  if [ -n "$(ov_missing_packages hfsprogs)" ] && [ ! -e "$extra" ] && [ -r "$own" ]; then
    sed -E 's/^Components:.*/Components: non-free/' "$own" | $sudo tee "$extra" >/dev/null
  fi
  ov_install_step "updating the package lists" "${apt[@]}" update
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    ov_install_step "installing $(wc -w <<<"$missing") packages: the compilers and libraries, the tests' peer tools" \
      "${apt[@]}" install $missing
  fi
  if [ -n "$lean" ]; then
    # shellcheck disable=SC2086
    ov_install_step "installing $(wc -w <<<"$lean") packages for the test guest: $(echo $lean)" \
      "${apt[@]}" install --no-install-recommends $lean
  fi
  echo "  done"
}

# Parallel jobs for builds and test runs: OV_JOBS when set (a machine shared
# with other work), otherwise every processor this process may use, and no
# more than its control group's CPU quota grants (a container may see every
# processor of its host while allowed the time of two: nproc does not tell).
ov_jobs() {
  if [ -n "${OV_JOBS:-}" ]; then echo "$OV_JOBS"; return; fi
  local n quota period
  n=$(nproc 2>/dev/null || echo 2)
  if [ -r /sys/fs/cgroup/cpu.max ]; then
    read -r quota period < /sys/fs/cgroup/cpu.max || true
  elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
    quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us 2>/dev/null)
    period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us 2>/dev/null)
  fi
  if [[ ${quota:-max} =~ ^[0-9]+$ && ${period:-0} =~ ^[0-9]+$ ]] && ((quota > 0 && period > 0)); then
    local granted=$(((quota + period - 1) / period))
    if ((granted < n)); then n=$granted; fi
  fi
  echo "$n"
}

# Compiler cache shared by every checkout on the machine: paths are taken
# relative to the checkout, so a fresh clone in another folder (as CI makes)
# reuses the objects a session built.
ov_ccache_env() {
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  # Preprocessor mode: the key covers the preprocessed text, in which __FILE__
  # is already mapped to its tree-relative name; direct mode leaves the path
  # maps out of its key and could hand back an object built with other names.
  export CCACHE_NODIRECT=1
  export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ov_ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/ov_ccache"
}
ov_cmake_launcher() {
  command -v ccache >/dev/null && echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
}
