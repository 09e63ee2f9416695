#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Quiet and fast when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git curl
  libboost1.81-dev libboost-context1.81-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libpcre2-dev libexpat1-dev libgeos-dev
  libopencv-dev libopencv-contrib-dev libstb-dev libpotrace-dev
  libzip-dev zlib1g-dev libcurl4-openssl-dev libssl-dev libsdl2-dev
  libarchive-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-jinja2 python3-ezdxf
  util-linux iproute2 ccache
  nginx-light
  chromium
  fonts-jetbrains-mono
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's Node.js and npm only where no npm is on PATH already
command -v npm >/dev/null || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO=sudo
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages pinned by package.json and its lock, again only when the lock changed.
cd "$(dirname "$0")/.."
stamp=node_modules/.installed-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "install-deps: npm ci" >&2
  npm ci --ignore-scripts --no-audit --no-fund >/dev/null
  echo "$want" > "$stamp"
fi
