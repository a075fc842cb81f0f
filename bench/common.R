# Shared set-up of the benchmarks: packages, the compiled floor, timing.
local({
  missing <- c("MASS", "leaps")[!vapply(c("MASS", "leaps"), requireNamespace,
                                        logical(1), quietly = TRUE)]
  if (length(missing)) {
    system2("Rscript", c("tools/install-r-packages.R", missing))
  }
})
suppressPackageStartupMessages(library(Tarvex))
invisible(Rcpp::sourceCpp("bench/floor.cpp"))
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)

# Median elapsed seconds of each function over `reps` rounds; within a round
# the functions run one after another, so that drifts of the machine touch all,
# and each round starts with the next function, so that none always runs on
# the caches another has just filled.
time_side_by_side <- function(fns, reps) {
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(reps)) {
    order <- (seq_along(fns) + r - 2) %% length(fns) + 1
    for (name in names(fns)[order]) {
      times[r, name] <- system.time(fns[[name]]())[["elapsed"]]
    }
  }
  apply(times, 2, stats::median)
}

# Seeded data: `n` rows, `p` columns, the first `effects` of them with effects.
bench_data <- function(n, p, n_responses = 1, effects = 20, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(seq(2, 0.1, length.out = min(effects, p)), rep(0, max(p - effects, 0)))
  y <- x %*% matrix(beta, p, n_responses) +
    matrix(stats::rnorm(n * n_responses, sd = 3), n, n_responses)
  colnames(y) <- paste0("y", seq_len(n_responses))
  list(x = x, y = y)
}
