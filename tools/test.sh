#!/usr/bin/env bash
# Runs every test: the C++ core (CMake + GoogleTest), the R package (testthat)
# and the extended checks of tools/checks.sh (R CMD check --as-cran, sanitizers,
# valgrind, out of memory, leak loop). With --quick, only the two suites.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1
bash tools/deps.sh --tests || exit 1

status=0
cpp_line="ctest: 0 passed, 1 failed"
build=tests/cpp/build
echo "== C++ core tests"
if cmake -S tests/cpp -B "$build" >/dev/null && cmake --build "$build" -j "$(nproc)" >/dev/null; then
  (cd "$build" && ctest --output-on-failure) | tee "$build/ctest.out"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  cpp_line=$(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/p' "$build/ctest.out" |
    awk '{ printf "ctest: %d passed, %d failed\n", $1 - $2, $2 }')
  [ -n "$cpp_line" ] || { cpp_line="ctest: 0 passed, 1 failed"; status=1; }
else
  echo "The C++ tests did not build." >&2
  status=1
fi

echo "== R package tests"
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
if R CMD INSTALL --preclean --no-multiarch -l "$lib" . >"$lib/install.log" 2>&1; then
  Rscript tools/run-testthat.R "$lib" | tee "$lib/testthat.out"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  r_line=$(tail -n 1 "$lib/testthat.out")
else
  cat "$lib/install.log" >&2
  r_line="testthat: 0 passed, 1 failed, 0 skipped"
  status=1
fi

# The same suite on a build whose fits use Eigen's public FullPivLU and
# ColPivHouseholderQR, the path taken with an Eigen other than the one the
# package's own kernels are written for.
echo "== R package tests, public Eigen decompositions"
public="$lib/public"
mkdir -p "$public"
echo "CPPFLAGS += -DTARVEX_PUBLIC_DECOMPOSITIONS" >"$public/Makevars"
if R_MAKEVARS_USER="$public/Makevars" R CMD INSTALL --preclean --no-multiarch -l "$public" . \
  >"$public/install.log" 2>&1; then
  Rscript tools/run-testthat.R "$public" testthat-public | tee "$public/testthat.out"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  public_line=$(tail -n 1 "$public/testthat.out")
else
  cat "$public/install.log" >&2
  public_line="testthat-public: 0 passed, 1 failed, 0 skipped"
  status=1
fi

checks_line=""
if [ "$quick" = 0 ]; then
  echo "== Extended checks"
  bash tools/checks.sh | tee "$lib/checks.out"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  checks_line=$(tail -n 1 "$lib/checks.out")
fi

echo "== Summary"
echo "$cpp_line"
echo "$r_line"
echo "$public_line"
[ -n "$checks_line" ] && echo "$checks_line"
exit "$status"
