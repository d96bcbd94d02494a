#!/usr/bin/env bash
# Installs the Debian packages needed to build, run, test and benchmark Zuno系统.
# Idempotent: apt runs only when something is missing; a package that cannot be had fails loudly.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libtiff-dev libwebp-dev libheif-dev libexif-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libharfbuzz-dev libfreetype-dev
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libutf8proc-dev
  libqrencode-dev libcli11-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
  python3 python3-pil python3-numpy
  clang libclang-rt-14-dev
  fd-find
  xvfb xauth wrk librsvg2-bin libisal-dev libdeflate-dev
  nodejs fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == *"ok installed"* ]] || missing+=("$p")
done

# The browser tests' npm packages (playwright-core, pinned by tests/e2e/package-lock.json).
install_e2e_packages() {
  local e2e
  e2e="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/e2e"
  local stamp="$e2e/node_modules/.package-lock.json"
  if [[ -f "$stamp" && "$stamp" -nt "$e2e/package-lock.json" ]]; then
    echo "bootstrap: e2e npm packages present"
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "bootstrap: npm is missing (it comes with Node.js); the browser tests need it" >&2
    exit 1
  fi
  (cd "$e2e" && npm ci --no-audit --no-fund)
}

if ((${#missing[@]} == 0)); then
  echo "bootstrap: all ${#PACKAGES[@]} packages present"
  install_e2e_packages
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  echo "bootstrap: FAILED to install: ${missing[*]}" >&2
  exit 1
fi
for p in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != *"ok installed"* ]]; then
    echo "bootstrap: package $p is still missing after install" >&2
    exit 1
  fi
done
install_e2e_packages
echo "bootstrap: done"
