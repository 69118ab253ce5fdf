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
  exfatprogs exfat-fuse reiser4progs reiserfsprogs jfsutils ntfs-3g ntfs-3g-dev gfs2-utils sleuthkit partclone
  libfshfs-utils libfsntfs-utils fdisk fatresize time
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

ov_install_deps() {
  local missing lean sudo=""
  missing=$(ov_missing_packages "${OV_PACKAGES[@]}")
  lean=$(ov_missing_packages "${OV_LEAN_PACKAGES[@]}")
  [ -z "$missing$lean" ] && return 0
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing:" $missing $lean
  $sudo apt-get update -qq
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
  fi
  if [ -n "$lean" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $lean
  fi
}

ov_jobs() { nproc 2>/dev/null || echo 2; }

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
