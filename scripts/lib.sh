# Shared by the scripts: installing what is missing and building. Source it, do not run it.
set -euo pipefail

MFS_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MFS_DEBIAN_PACKAGES=(
  g++ cmake ninja-build pkg-config git curl ca-certificates
  libssh-dev libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libgtest-dev libgmock-dev
  clang-format
  python3 python3-paramiko python3-pytest openssh-client openssh-server openssh-sftp-server emacs-nox
  sshfs rclone fio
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

# Kubo, the Go IPFS daemon, built from its module with the Go toolchain into tools/kubo/bin.
# `go install ...@v0.43.1` refuses the module: its go.mod replaces go-libp2p with a fork that the
# module proxy does not serve. So the module's source is fetched (go mod download), copied into
# tools/kubo/src, and built there with the replacement dropped and the QUIC modules that the
# released go-libp2p builds with (those of Kubo 0.43.0). Build and module caches stay in ~/go.
MFS_KUBO_MODULE=github.com/ipfs/kubo
MFS_KUBO_VERSION=v0.43.1
MFS_KUBO_EDITS=(-dropreplace=github.com/libp2p/go-libp2p
  -require=github.com/quic-go/quic-go@v0.60.0 -require=github.com/quic-go/webtransport-go@v0.11.1)
MFS_GO="${MFS_GO:-$(command -v go || echo /usr/local/go/bin/go)}"

mfs_install_kubo() {
  local dir="$MFS_ROOT/tools/kubo"
  local stamp="$MFS_KUBO_VERSION ${MFS_KUBO_EDITS[*]}"
  if [ -x "$dir/bin/ipfs" ] && [ "$(cat "$dir/bin/.mfs-built" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  if ! [ -x "$MFS_GO" ]; then
    echo "Kubo $MFS_KUBO_VERSION is built from its source with Go 1.26 or later, and there is no" \
      "\`go\` on PATH nor at /usr/local/go/bin/go: install Go's release (its tarball unpacked" \
      "into /usr/local, as Go's installation instructions say), or set MFS_GO to a go binary;" \
      "or use js-ipfs instead (MFS_DEV_DAEMON=js-ipfs scripts/run)" >&2
    return 1
  fi
  echo "building Kubo $MFS_KUBO_VERSION with $MFS_GO (a few minutes on 2 cores)" >&2
  local source
  source="$("$MFS_GO" mod download -json "$MFS_KUBO_MODULE@$MFS_KUBO_VERSION" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["Dir"])')"
  rm -rf "$dir/src" "$dir/bin"
  mkdir -p "$dir/bin"
  cp -r "$source" "$dir/src"
  chmod -R u+w "$dir/src"
  (cd "$dir/src" && "$MFS_GO" mod edit "${MFS_KUBO_EDITS[@]}" &&
    "$MFS_GO" build -mod=mod -trimpath -o "$dir/bin/ipfs" ./cmd/ipfs >&2)
  echo "$stamp" >"$dir/bin/.mfs-built"
}

mfs_install() {
  mfs_install_debian_packages "$@"
  mfs_install_ipfs_dev
  mfs_install_kubo
  mfs_install_emacs30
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

# Marks this script's run (MFS_RUN_MARK, which every process it starts inherits, and theirs), and
# at the script's end names and stops, by PID, any of them still running, which fails the run.
mfs_leave_nothing_running() {
  export MFS_RUN_MARK="${MFS_RUN_MARK:-$$-$(date +%s%N)}"
  MFS_RUN_NAME="$1"
  trap mfs_end_of_run EXIT
}

mfs_end_of_run() {
  local status=$?
  /usr/bin/python3 "$MFS_ROOT/tests/e2e/leftovers.py" "$MFS_RUN_NAME" || status=1
  exit "$status"
}

# The Debian mirror that this machine's own apt sources name (deb822 .sources files, or one-line
# .list files); with none, a message that says so and a failure.
mfs_debian_mirror() {
  local uri
  uri="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
  if [ -z "$uri" ]; then
    uri="$(awk '$1 ~ /^deb(-src)?$/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\/.*\/debian\/?$/) { print $i; exit } }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)"
  fi
  if [ -z "$uri" ]; then
    echo "this machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/) name no Debian" \
      "mirror: add one, or install the package another way, then run this again" >&2
    return 1
  fi
  echo "$uri"
}

# Emacs 30.1 (TRAMP 2.7.1) beside the system's Emacs 28: bookworm-backports' packages unpacked
# with dpkg -x into a folder of the scripts' own, never installed (that would replace Emacs 28).
# apt reads a private source list and keeps its lists in a private folder, so the machine's own
# apt sources and state stay as they are; the folder goes away once the packages are unpacked.
MFS_EMACS30_VERSION=30.1
MFS_EMACS30_DIR="${MFS_EMACS30_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/mfs-sshd/emacs-$MFS_EMACS30_VERSION}"
MFS_EMACS30_PACKAGES=(emacs-nox/bookworm-backports emacs-bin-common/bookworm-backports
  emacs-common/bookworm-backports libtree-sitter0/bookworm)

mfs_install_emacs30() {
  local dir="$MFS_EMACS30_DIR"
  [ -x "$dir/usr/bin/emacs-nox" ] && [ -f "$dir/.mfs-unpacked" ] && return 0
  echo "unpacking Emacs $MFS_EMACS30_VERSION from bookworm-backports into $dir" >&2
  local uri
  uri="$(mfs_debian_mirror)" || return 1
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/mfs-emacs30.XXXXXX")"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
  cat >"$work/sources.list" <<SOURCES
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm-backports main
SOURCES
  local apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root")
  local status=0
  (
    apt-get "${apt_options[@]}" update -qq >&2 &&
      cd "$work/debs" && apt-get "${apt_options[@]}" download "${MFS_EMACS30_PACKAGES[@]}" >&2
  ) || status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$dir.partial"
    mkdir -p "$dir.partial"
    local deb
    for deb in "$work"/debs/*.deb; do
      dpkg -x "$deb" "$dir.partial" || status=$?
    done
  fi
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    rm -rf "$dir.partial"
    echo "cannot fetch Emacs $MFS_EMACS30_VERSION from bookworm-backports" >&2
    return "$status"
  fi
  touch "$dir.partial/.mfs-unpacked"
  rm -rf "$dir"
  mv "$dir.partial" "$dir"
}

# TRAMP's own regression suite, test/lisp/net/tramp-tests.el, with the resources it reads, taken
# from Debian's emacs source packages for the two Emacs versions the tests run (the binary
# packages leave the tests out). apt fetches the orig tarball from a private deb-src list, as for
# Emacs 30 above, and checks it against the signed Sources index; only the suite's files are
# extracted, into a folder per version, and the tarball goes away.
MFS_TRAMP_SUITE_DIR="${MFS_TRAMP_SUITE_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/mfs-sshd/tramp-suite}"
MFS_TRAMP_SUITE_SOURCES=(28.2:emacs/bookworm 30.1:emacs/bookworm-backports)

mfs_fetch_tramp_suite() {
  local entry missing=()
  for entry in "${MFS_TRAMP_SUITE_SOURCES[@]}"; do
    [ -f "$MFS_TRAMP_SUITE_DIR/${entry%%:*}/.mfs-extracted" ] || missing+=("$entry")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "fetching TRAMP's test suite from Debian's emacs sources into $MFS_TRAMP_SUITE_DIR" >&2
  local uri
  uri="$(mfs_debian_mirror)" || return 1
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/mfs-tramp-suite.XXXXXX")"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  cat >"$work/sources.list" <<SOURCES
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm-backports main
SOURCES
  local apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root")
  local status=0 version source dir tarball
  apt-get "${apt_options[@]}" update -qq >&2 || status=$?
  for entry in "${missing[@]}"; do
    [ "$status" -eq 0 ] || break
    version="${entry%%:*}" source="${entry#*:}" dir="$MFS_TRAMP_SUITE_DIR/$version"
    rm -f "$work"/src/*
    (cd "$work/src" && apt-get "${apt_options[@]}" source --download-only --tar-only "$source" >&2) ||
      status=$?
    [ "$status" -eq 0 ] || break
    tarball=("$work"/src/emacs_"$version"*.orig.tar.*)
    rm -rf "$dir.partial"
    mkdir -p "$dir.partial"
    tar -xf "${tarball[0]}" -C "$dir.partial" --strip-components=1 --wildcards \
      '*/test/lisp/net/tramp-tests.el' '*/test/lisp/net/tramp-resources' 2>/dev/null ||
      tar -xf "${tarball[0]}" -C "$dir.partial" --strip-components=1 --wildcards \
        '*/test/lisp/net/tramp-tests.el' || status=$?
    [ "$status" -eq 0 ] || break
    touch "$dir.partial/.mfs-extracted"
    rm -rf "$dir"
    mv "$dir.partial" "$dir"
  done
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    rm -rf "$MFS_TRAMP_SUITE_DIR"/*.partial
    echo "cannot fetch TRAMP's test suite from Debian's emacs sources" >&2
    return "$status"
  fi
}
