#!/usr/bin/env bash
# tests/fuzz/run.sh HARNESS SECONDS [libFuzzer options...]
# Builds the harness with clang, libFuzzer, ASan and UBSan in build-fuzz/ and fuzzes it for
# SECONDS, starting from its committed corpus. New inputs go to build-fuzz/corpus/HARNESS;
# a crash or time-out is written to build-fuzz/findings/HARNESS/ (add it to the harness's
# corpus once fixed). Harnesses: every tv_fuzz_harness line of tests/fuzz/CMakeLists.txt;
# `run.sh list` prints them.
set -euo pipefail
cd "$(dirname "$0")/../.."
h=${1:?harness}
if [ "$h" = list ]; then
  sed -n 's/^tv_fuzz_harness(\([a-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt
  exit 0
fi
secs=${2:-60}
shift 2 || shift $#
dir=${FUZZ_BUILD_DIR:-build-fuzz}
# clang 14 cannot emit function-type checks in coroutines ("difference across sections").
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-8}" --target "fuzz_$h"
corpus=tests/fuzz/corpus/$h
[ -d "tests/fuzz/$h/corpus" ] && corpus=tests/fuzz/$h/corpus
# Time per input: the mesh readers must stay near linear on inputs that unpack or repeat
# into large meshes, so a slow one is a finding.
timeout=10
case "$h" in mesh_*) timeout=5 ;; esac
mkdir -p "$dir/corpus/$h" "$dir/findings/$h"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$dir/fuzz/fuzz_$h" -max_total_time="$secs" -timeout="$timeout" -rss_limit_mb=2048 \
  -max_len=65536 -artifact_prefix="$dir/findings/$h/" "$@" \
  "$dir/corpus/$h" "$corpus"
