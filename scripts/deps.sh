# Shared by the scripts: installs the Debian packages the build and the tests
# need, only when something is missing (a fresh Debian 12 machine, as root).
# Each package is here because the build or a test's peer tool needs it.
OV_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libicu-dev icu-devtools zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 coreutils openssl zip unzip libxml2-utils attr e2fsprogs binutils
  tzdata
)

ov_install_deps() {
  local missing=()
  for p in "${OV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

ov_jobs() { nproc 2>/dev/null || echo 2; }
