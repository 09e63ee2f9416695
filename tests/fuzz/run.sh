#!/usr/bin/env bash
# tests/fuzz/run.sh HARNESS SECONDS [libFuzzer options...]
# Builds the harness with clang, libFuzzer, ASan and UBSan in build-fuzz/ and fuzzes it for
# SECONDS, starting from its committed corpus. New inputs go to build-fuzz/corpus/HARNESS;
# a crash or time-out is written to build-fuzz/findings/HARNESS/ (add it to
# tests/fuzz/corpus/HARNESS once fixed). Harnesses: sheet_svg path_data dxf templates
# multipart settings_json fleet_queue part_split image_readers.
set -euo pipefail
cd "$(dirname "$0")/../.."
h=${1:?harness}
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
cmake --build "$dir" --target "fuzz_$h"
mkdir -p "$dir/corpus/$h" "$dir/findings/$h"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$dir/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -artifact_prefix="$dir/findings/$h/" "$@" \
  "$dir/corpus/$h" "tests/fuzz/corpus/$h"
