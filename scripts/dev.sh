#!/usr/bin/env bash
# Corvane developer entry point on Debian 12.
#   scripts/dev.sh start   install what is missing, build, start the application
#   scripts/dev.sh test    install what is missing, build with the
#                          sanitizers, run every test there
#   scripts/dev.sh bench   install what is missing, build Release, run every benchmark
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${CORVANE_BUILD_DIR:-$ROOT/build}
SANITIZED=${CORVANE_SANITIZED_BUILD_DIR:-$ROOT/build-asan}

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git curl tmux python3
  nlohmann-json3-dev libfmt-dev libssl-dev libicu-dev libbrotli-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth chromium nodejs npm python3-pil rustc
)

install_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    [ -n "$p" ] || continue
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
    # The package manager speaks only when it fails.
    local log
    log=$(mktemp)
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
           $sudo apt-get install -y -qq "${wanted[@]}"; } >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    rm -f "$log"
  fi
  if [ -f "$ROOT/ui/tests/package-lock.json" ] && [ ! -d "$ROOT/ui/tests/node_modules" ]; then
    (cd "$ROOT/ui/tests" && npm ci --no-audit --no-fund --silent)
  fi
  if [ -f "$ROOT/kit/browser-layer/driver/package-lock.json" ] && [ ! -d "$ROOT/kit/browser-layer/driver/node_modules" ]; then
    (cd "$ROOT/kit/browser-layer/driver" && npm ci --no-audit --no-fund --silent)
  fi
}

# CI keeps the builds free of warnings: there a warning fails the build.
werror() { if [ -n "${CI:-}" ]; then echo ON; else echo OFF; fi; }
# CI starts from a fresh machine, where ccache only adds its own work to
# every compile (about 7 % here); elsewhere it keeps rebuilds short.
cache_args=()
if [ -n "${CI:-}" ]; then cache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=); fi

# The application and what it starts, without the test programs.
build() {
  # Line tables only: backtraces keep file and line, and the build stays
  # small enough for a machine with little free disk.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCORVANE_CPP_TESTS=OFF \
        -DCORVANE_WARNINGS_AS_ERRORS="$(werror)" "${cache_args[@]}" >/dev/null
  cmake --build "$BUILD" --parallel "$(nproc)"
}

# The application, every test program and what they run, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (CORVANE_SANITIZE): an
# invalid access or an undefined operation fails the test that meets it,
# page and window tests included. -O1 keeps the build and the runs short;
# one build for every test keeps a two-core machine's run short too.
build_sanitized() {
  cmake -S "$ROOT" -B "$SANITIZED" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCORVANE_SANITIZE=ON \
        -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WARNINGS_AS_ERRORS="$(werror)" "${cache_args[@]}" >/dev/null
  cmake --build "$SANITIZED" --parallel "$(nproc)"
}

# One build's suite; the time each step took goes to the log.
run_tests() {
  local dir=$1 start=$SECONDS status=0
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$(nproc)") || status=$?
  echo "== tests in $(basename "$dir"): $((SECONDS - start)) s"
  return $status
}

# Every benchmark program of a Release build, then the ratios named by the
# "// ratio: BM_A / BM_B" lines of the benchmark sources.
bench() {
  local rel=${CORVANE_BENCH_BUILD_DIR:-$ROOT/build-rel}
  cmake -S "$ROOT" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  local programs=()
  for src in "$ROOT"/bench/*_bench.cpp; do programs+=("$(basename "$src" .cpp)"); done
  # The program and the client double that some benchmarks start.
  cmake --build "$rel" --parallel "$(nproc)" --target "${programs[@]}" corvane corvane_interactive_double
  local results
  results=$(mktemp -d)
  local failed=0
  for p in "${programs[@]}"; do
    echo "== $p"
    # From the build folder: some benchmarks find their doubles from there.
    (cd "$rel" && "./bench/$p" --benchmark_out="$results/$p.json" \
        --benchmark_out_format=json) || failed=1
  done
  python3 - "$results" "$ROOT/bench" <<'PY'
import json, pathlib, re, sys
results, sources = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
# The run options Google Benchmark appends to a name; ratio lines name a
# benchmark without them ("BM_LaneStatus/100", not ".../real_time").
option = re.compile(r"(real_time|manual_time|process_time|(min_time|min_warmup_time|iterations|repeats|threads):.*)$")
def plain(name):
    return "/".join(part for part in name.split("/") if not option.fullmatch(part))
# Per program, each benchmark under its full name and, for a ratio line that
# leaves the arguments out, under its first part.
times = {}
for f in results.glob("*.json"):
    try:
        data = json.loads(f.read_text())
    except ValueError:
        continue
    own = times.setdefault(f.stem, {})
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") == "iteration" and "real_time" in b:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            name = plain(b.get("run_name", b["name"]))
            own.setdefault(name, b["real_time"] * scale)
            own.setdefault(name.split("/")[0], b["real_time"] * scale)
# A name is looked up in the ratio line's own program first: several
# programs measure a baseline of the same name.
def measured(program, name):
    for p in [program] + sorted(times):
        if name in times.get(p, {}):
            return times[p][name]
    return None
pairs = []
for src in sorted(sources.glob("*_bench.cpp")):
    for m in re.finditer(r"^// ratio: *(\S+) +/ +(\S+)(?: *<= *([0-9.]+))?", src.read_text(), re.M):
        pairs.append((src.stem, *m.groups()))
if pairs:
    print("== ratios (real time)")
for program, a, b, goal in pairs:
    ta, tb = measured(program, a), measured(program, b)
    if ta is not None and tb:
        r = ta / tb
        note = f"  (goal <= {goal}{', met' if r <= float(goal) else ', NOT met'})" if goal else ""
        print(f"{a} / {b} = {r:.2f}{note}")
    else:
        print(f"{a} / {b}: not measured")
PY
  rm -rf "$results"
  return $failed
}

case "${1:-}" in
  start)
    install_packages
    build
    exec "$BUILD/desktop/corvane" "${@:2}"
    ;;
  test)
    install_packages
    start=$SECONDS
    build_sanitized
    echo "== sanitized build: $((SECONDS - start)) s"
    run_tests "$SANITIZED"
    ;;
  bench)
    install_packages
    bench
    ;;
  *)
    echo "usage: scripts/dev.sh start|test|bench" >&2
    exit 2
    ;;
esac
