# Whole selections on 10,000 rows and 100 candidate columns (20 with effects):
# stepwise() against stats::step(), MASS::stepAIC() and leaps::regsubsets(),
# checking that they select the same terms, and stepwise() on 4 forked workers
# and on a cluster of 4 local socket workers. Run from the package root:
#   Rscript bench/selections.R
# Writes bench/results/selections.{csv,md}.
source("bench/common.R")
d <- bench_data(1e4, 100, effects = 20)
frame <- data.frame(y = d$y[, 1], d$x)
upper <- reformulate(colnames(d$x), "y")
labels_of <- function(fit) attr(stats::terms(fit), "term.labels")
rows <- list()
add <- function(direction, method, seconds, selected, reference, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    direction = direction, method = method, seconds = seconds,
    terms = length(selected), same_terms = setequal(selected, reference),
    note = note, stringsAsFactors = FALSE
  )
  message(sprintf("%-8s %-28s %8.2f s  %3d terms  same: %s %s", direction,
                  method, seconds, length(selected),
                  setequal(selected, reference), note))
}
# Median seconds of `reps` calls of `f`, and the value of the last call.
timed <- function(f, reps) {
  value <- NULL
  times <- vapply(seq_len(reps), function(i) {
    system.time(value <<- f())[["elapsed"]]
  }, numeric(1))
  list(seconds = stats::median(times), value = value)
}
cluster <- parallel::makeCluster(4)
invisible(parallel::clusterEvalQ(cluster, library(Tarvex)))

for (direction in c("forward", "backward")) {
  start <- if (direction == "forward") lm(y ~ 1, frame) else lm(upper, frame)
  # The forward runs are short enough to take the median of three.
  reps <- if (direction == "forward") 3 else 1
  r <- timed(function() stepwise(upper, frame, direction = direction,
                                 criterion = "AIC"), reps)
  t <- r$seconds
  sel <- r$value
  reference <- sel$selected
  add(direction, "Tarvex::stepwise", t, reference, reference,
      sprintf("%d steps", nrow(sel$history)))
  r <- timed(function() stepwise(upper, frame, direction = direction,
                                 criterion = "AIC", workers = 4), reps)
  t <- r$seconds
  sel4 <- r$value
  add(direction, "stepwise(workers = 4)", t, sel4$selected, reference,
      if (identical(sel4$history, sel$history)) "identical history" else
        "history equal to rounding")
  r <- timed(function() stepwise(upper, frame, direction = direction,
                                 criterion = "AIC", workers = cluster), reps)
  t <- r$seconds
  selc <- r$value
  add(direction, "stepwise(makeCluster(4))", t, selc$selected, reference,
      if (identical(selc$history, sel$history)) "identical history" else
        "history equal to rounding")
  r <- timed(function() stats::step(start, scope = upper, direction = direction,
                                    trace = 0), reps)
  t <- r$seconds
  st <- r$value
  add(direction, "stats::step", t, labels_of(st), reference)
  r <- timed(function() MASS::stepAIC(start, scope = upper, direction = direction,
                                      trace = 0), reps)
  t <- r$seconds
  ms <- r$value
  add(direction, "MASS::stepAIC", t, labels_of(ms), reference)
  method <- if (direction == "forward") "forward" else "backward"
  size <- length(reference)
  r <- timed(function() leaps::regsubsets(upper, frame, method = method,
                                          nvmax = 100), reps)
  t <- r$seconds
  rs <- r$value
  add(direction, "leaps::regsubsets", t, names(stats::coef(rs, size))[-1],
      reference, "its model of the same size")
}
# The first 20 entries alone, as one would stop a forward selection early.
r <- timed(function() stepwise(upper, frame, direction = "forward",
                               criterion = "AIC", max_steps = 20), 3)
reference <- r$value$selected
add("forward, 20 steps", "Tarvex::stepwise", r$seconds, reference, reference,
    sprintf("%d steps", nrow(r$value$history)))
start <- lm(y ~ 1, frame)
r <- timed(function() stats::step(start, scope = upper, direction = "forward",
                                  trace = 0, steps = 20), 3)
add("forward, 20 steps", "stats::step", r$seconds, labels_of(r$value), reference)
r <- timed(function() MASS::stepAIC(start, scope = upper, direction = "forward",
                                    trace = 0, steps = 20), 3)
add("forward, 20 steps", "MASS::stepAIC", r$seconds, labels_of(r$value), reference)
parallel::stopCluster(cluster)
results <- do.call(rbind, rows)
utils::write.csv(results, "bench/results/selections.csv", row.names = FALSE)
writeLines(c(
  paste("Whole selections by AIC, n = 10,000, 100 candidate columns; median of",
        "three runs forward, one run backward."), "",
  "| direction | method | seconds | terms | same terms as stepwise() | note |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %s | %.2f | %d | %s | %s |", results$direction, results$method,
          results$seconds, results$terms, results$same_terms, results$note)
), "bench/results/selections.md")
