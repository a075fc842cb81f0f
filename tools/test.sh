#!/usr/bin/env bash
# Runs every test: the C++ core (CMake + GoogleTest), the R package (testthat),
# the installer of R packages (tools/checks/installer.sh) and the extended
# checks of tools/checks.sh (R CMD check --as-cran, sanitizers, valgrind, out
# of memory, leak loop). With --quick, only the suites and the installer.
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

lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
# r_suite DIR LABEL [MAKEVARS]: installs the package into DIR (built with the
# extra make variables MAKEVARS, if any) and runs the testthat suite on it;
# its summary line is left in DIR/summary.
r_suite() {
  local dir=$1 label=$2 makevars=${3:-}
  mkdir -p "$dir"
  printf '%s\n' "$makevars" >"$dir/Makevars"
  if R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --preclean --no-multiarch -l "$dir" . \
    >"$dir/install.log" 2>&1; then
    Rscript tools/run-testthat.R "$dir" "$label" >"$dir/testthat.out" 2>&1 ||
      echo failed >"$dir/failed"
    tail -n 1 "$dir/testthat.out" >"$dir/summary"
    # The build itself must be clean: a compiler warning fails the run.
    if grep -q 'warning:' "$dir/install.log"; then
      grep -B 3 -A 3 'warning:' "$dir/install.log" >"$dir/warnings"
      echo "$label: the install printed compiler warnings" >>"$dir/summary"
      echo failed >"$dir/failed"
    fi
  else
    cp "$dir/install.log" "$dir/warnings"
    echo "$label: 0 passed, 1 failed, 0 skipped" >"$dir/summary"
    echo failed >"$dir/failed"
  fi
}
# show_suite DIR: what r_suite left there, and its status.
show_suite() {
  cat "$1/testthat.out" 2>/dev/null
  [ -f "$1/warnings" ] && cat "$1/warnings" >&2
  [ -f "$1/failed" ] && status=1
  return 0
}

# Built with the warnings CRAN's checks turn on; the install must print none.
echo "== R package tests"
r_suite "$lib/default" testthat "CXXFLAGS += -Wall -pedantic"
show_suite "$lib/default"

# The installer of R packages, on a library whose old dependency would have
# been loaded before its upgrade (offline, with local fake packages).
echo "== Installer check"
installer_line="installer: 1 passed, 0 failed"
bash tools/checks/installer.sh || { installer_line="installer: 0 passed, 1 failed"; status=1; }

checks_line=""
if [ "$quick" = 0 ]; then
  echo "== Extended checks"
  bash tools/checks.sh | tee "$lib/checks.out"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  checks_line=$(tail -n 1 "$lib/checks.out")
fi

echo "== Summary"
echo "$cpp_line"
cat "$lib/default/summary"
echo "$installer_line"
[ -n "$checks_line" ] && echo "$checks_line"
exit "$status"
