#!/usr/bin/env bash
# ./build.sh run   - install what is missing, build, start the server
# ./build.sh test  - install what is missing, build, run every test
# ./build.sh build - install what is missing, build
set -euo pipefail
cd "$(dirname "$0")"
cmd=${1:-build}
shift || true
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# ccache, when present, lets several checkouts of the tree share compiled objects.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
case "$cmd" in
  run) exec "$BUILD_DIR/bin/tavolin-backend" "$@" ;;
  test)
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@" && exit 0
    status=$?
    bash scripts/failed-tests.sh "$BUILD_DIR"
    exit $status ;;
  build) ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
