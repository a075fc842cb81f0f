# Shared set-up of the benchmarks: packages, the compiled floor, timing.
local({
  missing <- c("MASS", "leaps")[!vapply(c("MASS", "leaps"), requireNamespace,
                                        logical(1), quietly = TRUE)]
  if (length(missing)) {
    system2("Rscript", c("tools/install-r-packages.R", missing))
  }
})
suppressPackageStartupMessages(library(Tarvex))
source("bench/common-data.R")
invisible(Rcpp::sourceCpp("bench/floor.cpp"))
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)

# Median elapsed seconds per call of each function over `reps` rounds; within a
# round the functions run one after another, so that drifts of the machine touch
# all, and each round starts with the next function, so that none always runs on
# the caches another has just filled. Calls shorter than `least` seconds are
# repeated within one timing, the same number of times for every function, so
# that the timer's resolution does not decide the ratio.
time_side_by_side <- function(fns, reps, least = 0.2) {
  first <- vapply(fns, function(f) system.time(f())[["elapsed"]], numeric(1))
  calls <- max(1, ceiling(least / max(min(first), 1e-3)))
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(reps)) {
    order <- (seq_along(fns) + r - 2) %% length(fns) + 1
    for (name in names(fns)[order]) {
      f <- fns[[name]]
      times[r, name] <- system.time(for (i in seq_len(calls)) f())[["elapsed"]] / calls
    }
  }
  apply(times, 2, stats::median)
}
