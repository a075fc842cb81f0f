#!/usr/bin/env bash
# The gain of building for this machine: the package installed twice, with R's
# default flags and with -O3 -march=native (as a user's ~/.R/Makevars would set
# them), and one forward step timed in each. Run from the package root:
#   bash bench/build-flags.sh
# Writes bench/results/build-flags.md.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
default_flags=$(R CMD config CXXFLAGS)
mkdir -p "$work/default" "$work/native" bench/results
R CMD INSTALL --preclean -l "$work/default" . >/dev/null 2>&1
echo "CXXFLAGS = -O3 -march=native" >"$work/Makevars"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean -l "$work/native" . >/dev/null 2>&1
time_step='
suppressPackageStartupMessages(library(Tarvex))
set.seed(1)
n <- 10000
y <- matrix(rnorm(n))
design <- cbind(1, matrix(rnorm(n * 20), n))
candidates <- matrix(rnorm(n * 100), n)
times <- replicate(5, system.time(stepOne(FALSE, 1L, as.integer(n), 1, 1e-7, "",
  "AIC", y, candidates, design, 0L, 1))[["elapsed"]])
cat(median(times))'
default=$(R_LIBS="$work/default" Rscript -e "$time_step")
native=$(R_LIBS="$work/native" Rscript -e "$time_step")
gain=$(awk -v a="$default" -v b="$native" 'BEGIN { printf "%.2f", a / b }')
{
  echo "One forward step, n = 10,000, 20 terms, 100 candidates, median of 5 runs."
  echo
  echo "| build | CXXFLAGS | seconds |"
  echo "|---|---|---|"
  echo "| R's default | \`$default_flags\` | $default |"
  echo "| this machine | \`-O3 -march=native\` | $native |"
  echo
  echo "Gain: ${gain}x."
} >bench/results/build-flags.md
cat bench/results/build-flags.md
