#!/usr/bin/env bash
# The extended checks: R CMD check --as-cran, the R and C++ suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, valgrind, out-of-memory
# behaviour and a leak loop. Each can be run alone: tools/checks.sh NAME...
# (cran, sanitizers, valgrind, oom, leaks). Exits non-zero on any finding.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --checks || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
report() { # name status
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "-- $1: passed"
  else failed=$((failed + 1)); echo "-- $1: FAILED"; fi
}
# The package's source tarball, built once. Every check installs from it, never
# from the working tree: an install of a directory compiles in its src/, so two
# checks side by side would remove or overwrite each other's object files.
tarball() {
  if [ ! -f "$work/tarball/done" ]; then
    mkdir -p "$work/tarball"
    local here=$PWD
    (cd "$work/tarball" && R CMD build "$here" >build.log 2>&1) ||
      { cat "$work/tarball/build.log"; return 1; }
    touch "$work/tarball/done"
  fi
  ls "$work"/tarball/Tarvex_*.tar.gz
}
# A plain optimised build of the package, for the checks that need one.
plain_lib() {
  if [ ! -d "$work/plain/Tarvex" ]; then
    mkdir -p "$work/plain"
    local source
    source=$(tarball) || return 1
    R CMD INSTALL --no-multiarch -l "$work/plain" "$source" >"$work/plain.log" 2>&1 ||
      { cat "$work/plain.log"; return 1; }
  fi
  echo "$work/plain"
}

check_cran() {
  echo "== R CMD check --as-cran"
  local source
  source=$(tarball) || return 1
  mkdir -p "$work/cran" && cd "$work/cran" || return 1
  # This R builds with -g, whose debug information alone would make the
  # installed library 16 MB; the check builds without it. The PDF manual uses
  # the fonts of a basic TeX installation.
  echo "CXXFLAGS = $(R CMD config CXXFLAGS | sed -E 's/(^| )-g( |$)/ /')" >Makevars
  R_MAKEVARS_USER="$PWD/Makevars" R_RD4PDF="times,hyper" _R_CHECK_SYSTEM_CLOCK_=0 \
    R CMD check --as-cran "$source" >check.log 2>&1
  local status=$?
  grep -E '^\* checking.*(NOTE|WARNING|ERROR)' -A 8 check.log
  tail -n 4 check.log
  # Only the notes a first submission always gets are accepted.
  grep -E '^\* checking.*\.\.\. (NOTE|WARNING|ERROR)' check.log |
    grep -qv 'CRAN incoming feasibility' && status=1
  cd "$OLDPWD" || return 1
  return "$status"
}

check_sanitizers() {
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  local lib="$work/sanitized"
  mkdir -p "$lib"
  cat >"$lib/Makevars" <<MAKEVARS
CXXFLAGS = -g -O1 $flags
CPPFLAGS += -DTARVEX_CHECKED_EIGEN
LDFLAGS += $flags
MAKEVARS
  local source
  source=$(tarball) || return 1
  R_MAKEVARS_USER="$lib/Makevars" R CMD INSTALL --no-test-load -l "$lib" "$source" \
    >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; return 1; }
  local status=0
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=print_stacktrace=1 Rscript tools/run-testthat.R "$lib" >"$lib/r.log" 2>&1 || status=1
  tail -n 2 "$lib/r.log"
  local build="$work/cpp-sanitized"
  cmake -S tests/cpp -B "$build" -DTARVEX_EXTRA_FLAGS="$flags -DTARVEX_CHECKED_EIGEN" >/dev/null &&
    cmake --build "$build" -j "$(nproc)" >/dev/null || return 1
  (cd "$build" && ctest --output-on-failure) >"$build/ctest.log" 2>&1 || status=1
  tail -n 3 "$build/ctest.log"
  if grep -E 'runtime error|AddressSanitizer|LeakSanitizer' "$lib/r.log" "$build/ctest.log"; then
    status=1
  fi
  return "$status"
}

check_valgrind() {
  echo "== valgrind"
  local lib
  lib=$(plain_lib) || return 1
  bash tools/checks/valgrind.sh "$lib" | grep -v '^\[\|^\$\|^ *$' | tail -n 5
  return "${PIPESTATUS[0]}"
}

check_oom() {
  echo "== Out of memory under ulimit -v"
  local lib
  lib=$(plain_lib) || return 1
  (ulimit -v 2600000 && OPENBLAS_NUM_THREADS=1 R_LIBS="$lib" Rscript tools/checks/oom.R)
}

check_leaks() {
  echo "== Leak loop"
  local lib
  lib=$(plain_lib) || return 1
  R_LIBS="$lib" Rscript tools/checks/leak-loop.R
}

names=("$@")
[ "${#names[@]}" -gt 0 ] || names=(cran sanitizers valgrind oom leaks)
# run_check NAME: runs one check, its output and status left in $work/NAME.*
run_check() {
  local status
  case "$1" in
    cran) check_cran ;;
    sanitizers) check_sanitizers ;;
    valgrind) check_valgrind ;;
    oom) check_oom ;;
    leaks) check_leaks ;;
    *) echo "unknown check: $1" >&2; false ;;
  esac >"$work/$1.out" 2>&1
  status=$?
  echo "$status" >"$work/$1.status"
}
label() {
  case "$1" in
    cran) echo "R CMD check --as-cran" ;; oom) echo "out of memory" ;;
    leaks) echo "leak loop" ;; *) echo "$1" ;;
  esac
}
# The checks are independent: with cores to spare they run side by side, each
# on its own build, and their outputs are shown one after another. The tarball
# and the plain build they share are made first.
if [ "$(nproc)" -ge 4 ] && [ "${#names[@]}" -gt 1 ]; then
  plain_lib >/dev/null || exit 1
  for name in "${names[@]}"; do run_check "$name" & done
  wait
else
  for name in "${names[@]}"; do run_check "$name"; done
fi
for name in "${names[@]}"; do
  cat "$work/$name.out"
  report "$(label "$name")" "$(cat "$work/$name.status")"
done
echo "checks: $passed passed, $failed failed"
[ "$failed" = 0 ]
