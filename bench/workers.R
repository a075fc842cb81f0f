# Workers on the large points of the one-step grid: a single forward step of
# stepwise(), the model's terms held in by `include`, in one process, on 4
# forked workers and on a cluster of 4 local socket workers. The whole call is
# timed, the cluster's copy of the data included; so is the same call with
# `max_steps = 0`, whose difference from it is the time of the step itself.
# Run from the package root:
#   Rscript bench/workers.R        Writes bench/results/workers.{csv,md}.
source("bench/common.R")
points <- data.frame(n = c(1e4, 1e4, 1e5, 1e5, 1e5),
                     terms = c(20, 100, 20, 5, 20),
                     candidates = c(400, 400, 100, 100, 400))
reps <- 5
cluster <- parallel::makeCluster(4)
invisible(parallel::clusterEvalQ(cluster, library(Tarvex)))

rows <- lapply(seq_len(nrow(points)), function(i) {
  pt <- points[i, ]
  d <- bench_data(pt$n, pt$terms + pt$candidates)
  frame <- data.frame(y = d$y[, 1], d$x)
  upper <- reformulate(colnames(d$x), "y")
  held <- colnames(d$x)[seq_len(pt$terms)]
  call_of <- function(workers, steps) {
    function() stepwise(upper, frame, direction = "forward", criterion = "AIC",
                        include = held, max_steps = steps, workers = workers)
  }
  pools <- list(one = 1, forked = 4, cluster = cluster)
  runs <- c(lapply(pools, call_of, steps = 1),
            stats::setNames(lapply(pools, call_of, steps = 0),
                            paste0(names(pools), "_0")))
  results <- lapply(runs[names(pools)], function(f) f())
  same <- vapply(results[-1], function(r) identical(r$history, results$one$history),
                 logical(1))
  t <- time_side_by_side(runs, reps)
  row <- data.frame(n = pt$n, terms = pt$terms, candidates = pt$candidates,
                    one = t[["one"]], forked = t[["forked"]], cluster = t[["cluster"]],
                    one_step = t[["one"]] - t[["one_0"]],
                    forked_step = t[["forked"]] - t[["forked_0"]],
                    cluster_step = t[["cluster"]] - t[["cluster_0"]],
                    identical = all(same))
  message(sprintf("n=%g terms=%d cand=%d: one %.2f s, 4 forked %.2f s (%.2fx), ",
                  pt$n, pt$terms, pt$candidates, row$one, row$forked,
                  row$one / row$forked),
          sprintf("cluster %.2f s (%.2fx); the step alone: %.2fx forked, ",
                  row$cluster, row$one / row$cluster,
                  row$one_step / row$forked_step),
          sprintf("%.2fx cluster; identical: %s", row$one_step / row$cluster_step,
                  row$identical))
  row
})
parallel::stopCluster(cluster)
results <- do.call(rbind, rows)
utils::write.csv(results, "bench/results/workers.csv", row.names = FALSE)
writeLines(c(
  paste("One forward step of stepwise() at large points of the step grid, the",
        sprintf("model's terms held in by `include`; median of %d runs, side by", reps),
        "side. The whole call is timed, with the model frame, the score of the",
        "starting model, the start of the workers (the cluster's copy of the",
        "data included) and the final `lm()` fit; *the step alone* is the",
        "whole call less the same call with `max_steps = 0`."), "",
  paste("| n | terms | candidates | one process (s) | 4 forked (s) | speed-up",
        "| makeCluster(4) (s) | speed-up | the step alone: one process (s)",
        "| 4 forked | makeCluster(4) | identical history |"),
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %g | %d | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2fx | %.2fx | %s |",
          results$n, results$terms, results$candidates, results$one,
          results$forked, results$one / results$forked, results$cluster,
          results$one / results$cluster, results$one_step,
          results$one_step / results$forked_step,
          results$one_step / results$cluster_step, results$identical)
), "bench/results/workers.md")
