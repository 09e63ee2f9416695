#!/bin/sh
# The sanitizer's runtime cannot start under some kernels' address randomisation: then it runs
# without randomisation, or the test is skipped (77) rather than failed for the machine.
bin=$1
if "$bin" --gtest_list_tests >/dev/null 2>&1; then exec "$bin"; fi
if setarch "$(uname -m)" -R "$bin" --gtest_list_tests >/dev/null 2>&1; then exec setarch "$(uname -m)" -R "$bin"; fi
echo "the thread sanitizer does not start on this machine" >&2
exit 77
