#!/usr/bin/env bash
# Corvane developer entry point on Debian 12.
#   scripts/dev.sh start   install what is missing, build, start the application
#   scripts/dev.sh test    install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${CORVANE_BUILD_DIR:-$ROOT/build}

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl tmux python3
  nlohmann-json3-dev libfmt-dev libssl-dev libicu-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth chromium nodejs npm python3-pil rustc
)

install_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    [ "$p" = ] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # node and npm may come from outside Debian's packages; keep what works.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  fi
  local wanted=()
  for p in "${missing[@]}"; do [ -n "$p" ] && wanted+=("$p"); done
  if [ ${#wanted[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${wanted[@]}"
  fi
  if [ -f "$ROOT/ui/tests/package-lock.json" ] && [ ! -d "$ROOT/ui/tests/node_modules" ]; then
    (cd "$ROOT/ui/tests" && npm ci --no-audit --no-fund --silent)
  fi
  if [ -f "$ROOT/kit/browser-layer/driver/package-lock.json" ] && [ ! -d "$ROOT/kit/browser-layer/driver/node_modules" ]; then
    (cd "$ROOT/kit/browser-layer/driver" && npm ci --no-audit --no-fund --silent)
  fi
}

build() {
  # Line tables only: backtraces keep file and line, and the build stays
  # small enough for a machine with little free disk.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build "$BUILD" --parallel "$(nproc)"
}

case "${1:-}" in
  start)
    install_packages
    build
    exec "$BUILD/desktop/corvane" "${@:2}"
    ;;
  test)
    install_packages
    build
    cd "$BUILD"
    ctest --output-on-failure --timeout 600 -j "$(nproc)"
    ;;
  *)
    echo "usage: scripts/dev.sh start|test" >&2
    exit 2
    ;;
esac
