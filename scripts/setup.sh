#!/usr/bin/env bash
# Installs everything vorn_voice needs to build, run and test on Debian 12 (as root).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
PYTHON=${PYTHON:-python3}

# Debian packages from the bookworm release itself.
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nettle-dev libgnutls28-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libmsgpack-cxx-dev libasio-dev
  libcurl4-gnutls-dev libopus-dev libsamplerate0-dev libwebrtc-audio-processing-dev
  libkissfft-dev zlib1g-dev libarchive-dev libinih-dev
  espeak-ng
)
# Packages that must come from bookworm-backports (ngtcp2 1.x).
BACKPORT_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

BACKPORTS_FILE=/etc/apt/sources.list.d/vorn-bookworm-backports.sources

log() { printf '[setup] %s\n' "$*" >&2; }

# Writes a backports source entry that uses the same mirror and keyring as the
# machine's existing bookworm entry, so no host name is hard-coded here.
add_backports_source() {
  [ -f "$BACKPORTS_FILE" ] && return 0
  local uri="" keyring=""
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: pick the first one whose Suites list names "bookworm".
    read -r uri keyring < <(awk '
      BEGIN { RS=""; FS="\n" }
      {
        u=""; s=""; k="";
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/)      { sub(/^URIs:[ \t]*/, "", $i); split($i, a, /[ \t]+/); u=a[1] }
          if ($i ~ /^Suites:/)    { s=" " $i " " }
          if ($i ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", $i); k=$i }
        }
        if (u != "" && s ~ /[ \t]bookworm[ \t]/) { print u, (k == "" ? "-" : k); exit }
      }' "$f") || true
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ]; then
    # One-line format: "deb [options] URI bookworm components".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i ~ /:\/\//) { if ($(i+1) == "bookworm") { print $i; exit } } }' "$f")
      [ -n "$uri" ] && break
    done
    keyring=-
  fi
  if [ -z "$uri" ]; then
    log "no bookworm entry found in the apt sources; cannot add bookworm-backports"
    return 1
  fi
  {
    echo "Types: deb deb-src"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    [ "$keyring" != "-" ] && echo "Signed-By: $keyring"
  } > "$BACKPORTS_FILE"
  log "added bookworm-backports from the existing mirror entry"
  return 2
}

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

install_debian_packages() {
  local need_update=0 rc=0
  add_backports_source || rc=$?
  [ "$rc" = 1 ] && return 1
  [ "$rc" = 2 ] && need_update=1
  local missing missing_bp
  missing=$(missing_packages "${APT_PACKAGES[@]}")
  missing_bp=$(missing_packages "${BACKPORT_PACKAGES[@]}")
  if [ -z "$missing" ] && [ -z "$missing_bp" ]; then
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ "$need_update" = 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
     || ! apt-cache show libngtcp2-dev >/dev/null 2>&1; then
    log "apt-get update"
    apt-get update -qq
  fi
  if [ -n "$missing" ]; then
    log "installing: $(echo $missing)"
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
      apt-get update -qq
      # shellcheck disable=SC2086
      apt-get install -y -qq --no-install-recommends $missing >/dev/null
    }
  fi
  if [ -n "$missing_bp" ]; then
    log "installing from bookworm-backports: $(echo $missing_bp)"
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends -t bookworm-backports $missing_bp >/dev/null
  fi
}

install_python_packages() {
  local req="$top/scripts/requirements.txt"
  local stamp
  stamp="$("$PYTHON" -c 'import sys; print(sys.prefix)')/.vorn-requirements.sha256"
  local sum
  sum=$(sha256sum "$req" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ] && "$PYTHON" -c 'import pybind11, scikit_build_core, pytest, pytest_asyncio' 2>/dev/null; then
    return 0
  fi
  log "installing Python packages"
  "$PYTHON" -m pip install --disable-pip-version-check -q -r "$req"
  echo "$sum" > "$stamp"
}

install_debian_packages
install_python_packages
log "ready"
