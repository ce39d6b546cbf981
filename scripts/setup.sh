#!/bin/bash
# Installs everything the build needs on a Debian bookworm machine; idempotent.
# Debian packages first, then pjproject from the pjproject component of Debian's
# asterisk source package, built into a fixed prefix outside the repository.
set -euo pipefail

PJ_PREFIX=${TESSARY_PJ_PREFIX:-/opt/tessary/pjproject}
PJ_STAMP="$PJ_PREFIX/.tessary-stamp"
PJ_STAMP_TEXT="pjproject-from-asterisk-unstable recipe-1"
WORK=${TESSARY_DEPS_WORK:-/var/cache/tessary-deps}

# One setup at a time: concurrent builds would share pjproject's build folder.
if [ -z "${TESSARY_SETUP_LOCKED:-}" ]; then
  export TESSARY_SETUP_LOCKED=1
  exec flock /tmp/tessary-setup.lock bash "$0" "$@"
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

PACKAGES=(
  build-essential g++ cmake pkg-config ninja-build
  libboost-dev libboost-system-dev libboost-random-dev
  libsodium-dev libopus-dev libcurl4-openssl-dev libminiupnpc-dev libnatpmp-dev libexpat1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libasound2-dev libssl-dev uuid-dev libsrtp2-dev libsamplerate0-dev
  xz-utils dpkg-dev iproute2 ccache libsystemd-dev dbus-daemon
  libsqlite3-dev libpq-dev postgresql
  opus-tools libogg-dev
  libreadline-dev tmux
  libplplot-dev plplot-driver-cairo
  baresip-core
  nftables coturn miniupnpd-nftables
)

# Daemons that only the tests start, inside their own network namespaces.
TEST_DAEMONS=(coturn miniupnpd)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -qq
    # No daemon may start on installation: a policy that refuses every start while
    # apt runs, removed afterwards unless the machine had one of its own.
    local own_policy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      own_policy=1
      printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
      as_root chmod 755 /usr/sbin/policy-rc.d
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      { [ -n "$own_policy" ] && as_root rm -f /usr/sbin/policy-rc.d; exit 1; }
    [ -n "$own_policy" ] && as_root rm -f /usr/sbin/policy-rc.d
  fi
  keep_test_daemons_down
}

keep_test_daemons_down() {
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    for d in "${TEST_DAEMONS[@]}"; do as_root systemctl disable --now "$d" >/dev/null 2>&1 || true; done
  fi
}

# The first Debian archive URI that the machine's own apt sources use.
debian_mirror() {
  local uri
  uri=$( { grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}';
           grep -hE '^\s*deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
             sed -E 's/\[[^]]*\]//' | awk '{print $2}'; } |
         grep -E '/debian/?$' | head -n1)
  [ -n "$uri" ] || { echo "setup: no Debian mirror in the apt sources" >&2; exit 1; }
  echo "${uri%/}"
}

fetch_pjproject_tarball() {
  local apt_dir="$WORK/apt" mirror
  mirror=$(debian_mirror)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$WORK/src"
  cat > "$apt_dir/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror unstable main
SRC
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "APT::Sandbox::User=root")
  as_root apt-get "${opts[@]}" update -qq
  (cd "$WORK/src" && as_root apt-get "${opts[@]}" source --download-only -qq asterisk)
  ls "$WORK"/src/*orig-*pjproject*.tar.xz | head -n1
}

build_pjproject() {
  if [ -f "$PJ_STAMP" ] && [ "$(cat "$PJ_STAMP")" = "$PJ_STAMP_TEXT" ]; then return; fi
  as_root mkdir -p "$WORK"
  local tarball build="$WORK/build"
  tarball=$(fetch_pjproject_tarball)
  echo "setup: building pjproject from $(basename "$tarball")"
  as_root rm -rf "$build"; as_root mkdir -p "$build"
  as_root tar -xJf "$tarball" -C "$build"
  local src
  src=$(dirname "$(find "$build" -maxdepth 3 -name aconfigure -print -quit)")
  # The component tarball drops this backend's source but its makefile still lists it;
  # the backend is Windows-only, so an empty file lets the build go through.
  as_root touch "$src/pjmedia/src/pjmedia-audiodev/bdimad_dev.c"
  (cd "$src" && as_root ./configure --prefix="$PJ_PREFIX" --enable-shared --disable-video --disable-opus \
      --disable-libyuv --disable-libwebrtc --disable-ffmpeg --disable-v4l2 --disable-openh264 --disable-sdl \
      --disable-bcg729 --disable-gsm-codec --disable-ilbc-codec --disable-g7221-codec --disable-speex-codec \
      --disable-speex-aec --with-external-srtp --enable-libsamplerate --disable-upnp CFLAGS="-O2 -fPIC" >/dev/null \
   && as_root make dep >/dev/null && as_root make -j"$(nproc)" >/dev/null && as_root make install >/dev/null)
  echo "$PJ_STAMP_TEXT" | as_root tee "$PJ_STAMP" >/dev/null
  echo "setup: pjproject installed in $PJ_PREFIX"
}

# pjproject's shared libraries load each other by name: make the loader know their folder.
register_pjproject_libraries() {
  local conf=/etc/ld.so.conf.d/tessary-pjproject.conf
  if [ "$(cat "$conf" 2>/dev/null)" != "$PJ_PREFIX/lib" ]; then
    echo "$PJ_PREFIX/lib" | as_root tee "$conf" >/dev/null
    as_root ldconfig
  fi
}

install_packages
build_pjproject
register_pjproject_libraries
