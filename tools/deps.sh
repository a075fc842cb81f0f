#!/usr/bin/env bash
# Installs what building and running Tarvex needs and the machine lacks.
# With --tests, also what the test suites need (CMake, GoogleTest, testthat,
# the database packages and a PostgreSQL server for the database tests);
# with --checks, also what the extended checks need (valgrind, LaTeX for the
# PDF manual of R CMD check, tidy, qpdf and checkbashisms for the configure
# script).
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
with_checks=0
[ "${1:-}" = "--tests" ] && with_tests=1
[ "${1:-}" = "--checks" ] && with_tests=1 && with_checks=1

# System packages, by the command or header that shows they are there.
missing=()
command -v Rscript >/dev/null 2>&1 || missing+=(r-base-core)
# R's headers are where R.home("include") says (on Debian not under R RHOME).
r_include=$(Rscript -e 'cat(R.home("include"))' 2>/dev/null || true)
[ -n "$r_include" ] && [ -f "$r_include/R.h" ] || missing+=(r-base-dev)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
if [ "$with_tests" = 1 ]; then
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  # A PostgreSQL server, which the database tests start and stop themselves;
  # RPostgres builds against libpq.
  ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || missing+=(postgresql)
  command -v pg_config >/dev/null 2>&1 || [ -f /usr/include/postgresql/libpq-fe.h ] ||
    missing+=(libpq-dev)
  # A ClickHouse server, which the sharded-database tests start themselves.
  command -v clickhouse-server >/dev/null 2>&1 || command -v clickhouse >/dev/null 2>&1 ||
    missing+=(clickhouse-server clickhouse-client)
fi
if [ "$with_checks" = 1 ]; then
  command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
  command -v pdflatex >/dev/null 2>&1 || missing+=(texlive-latex-base)
  kpsewhich fancyvrb.sty >/dev/null 2>&1 || missing+=(texlive-latex-recommended)
  kpsewhich ptmr8t.tfm >/dev/null 2>&1 || missing+=(texlive-fonts-recommended)
  command -v texi2dvi >/dev/null 2>&1 || missing+=(texinfo)
  command -v tidy >/dev/null 2>&1 || missing+=(tidy)
  command -v qpdf >/dev/null 2>&1 || missing+=(qpdf)
  command -v checkbashisms >/dev/null 2>&1 || missing+=(devscripts)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing system packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  else
    echo "Missing system packages: ${missing[*]}. Install them (as root: apt-get install ${missing[*]})." >&2
    exit 1
  fi
fi

# The R packages DESCRIPTION names: what the package needs, and with --tests
# also what its tests use (Suggests).
fields=(Imports LinkingTo)
[ "$with_tests" = 1 ] && fields+=(Suggests)
# One install at a time on a machine: a second run waits, then finds the
# packages there. Packages with large compiled parts (duckdb) build in
# parallel (see tools/install-r-packages.R).
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
lock=()
command -v flock >/dev/null 2>&1 && lock=(flock "${TMPDIR:-/tmp}/tarvex-r-packages.lock")
"${lock[@]}" Rscript tools/install-r-packages.R --description "${fields[@]}"
