# Shared by the scripts: installing what is missing and building. Source it, do not run it.
set -euo pipefail

MFS_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MFS_DEBIAN_PACKAGES=(
  g++ cmake ninja-build pkg-config git curl ca-certificates
  libssh-dev libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  clang-format
  python3 python3-paramiko python3-pytest openssh-client openssh-server emacs-nox
  nodejs npm procps iproute2 util-linux time
  dpkg-dev man-db systemd strace
  clang-16 libclang-rt-16-dev
)
# The fuzz build's compiler: libFuzzer comes with clang; 16 is the first that compiles <expected>.
MFS_CLANGXX=clang++-16

mfs_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "need root (or sudo) to run: $*" >&2
    return 1
  fi
}

mfs_package_missing() {
  # Node.js and npm may come from elsewhere than Debian; a working command is enough.
  case "$1" in
    nodejs) command -v node >/dev/null 2>&1 && return 1 ;;
    npm) command -v npm >/dev/null 2>&1 && return 1 ;;
  esac
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" != "install ok installed" ]
}

mfs_install_debian_packages() {
  local missing=() package
  for package in "${MFS_DEBIAN_PACKAGES[@]}" "$@"; do
    if mfs_package_missing "$package"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing Debian packages: ${missing[*]}" >&2
  mfs_as_root apt-get update -qq
  mfs_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

mfs_install_ipfs_dev() {
  local dir="$MFS_ROOT/tools/ipfs-dev"
  local stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.mfs-installed-lock"; then
    return 0
  fi
  echo "installing the development IPFS daemon (npm ci)" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$dir/package-lock.json" "$dir/node_modules/.mfs-installed-lock"
}

mfs_install() {
  mfs_install_debian_packages "$@"
  mfs_install_ipfs_dev
}

# mfs_build <build dir> [cmake options...]
mfs_build() {
  local dir="$1"
  shift
  cmake -S "$MFS_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# mfs_ctest <build dir> [ctest options...]: ctest with every failure's output, its result lines
# as "N/M STATUS TIME NAME" instead of names padded with dots to the longest one, so that they
# fit a 100-column terminal.
mfs_ctest() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" --output-on-failure "$@" | awk '
    /^ +Start +[0-9]+: / { next }
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: [^ ]+ /) {
      split(substr($0, 1, RLENGTH), head, " ")
      rest = substr($0, RLENGTH + 1)
      sub(/^\.* */, "", rest)
      time = ""
      if (match(rest, / +[0-9.]+ sec$/)) {
        time = substr(rest, RSTART)
        rest = substr(rest, 1, RSTART - 1)
        sub(/^ +/, "", time)
        sub(/ sec$/, " s", time)
      }
      sub(/^\*+/, "", rest)
      printf "%7s %-8s %8s %s\n", head[1], rest, time, head[4]
      fflush()
      next
    }
    { print; fflush() }'
}
