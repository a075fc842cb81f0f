# One step of stepOne() against the C++ floor and add1()/drop1(), over a grid
# of sizes. Run from the package root: Rscript bench/one-step.R [quick|full]
# ("full" is the whole grid and takes hours; "quick" leaves out n = 1e5 but
# for a few points). Writes bench/results/one-step.{csv,md,png}.
source("bench/common.R")
grid_name <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(grid_name)) grid_name <- "quick"

points <- expand.grid(n = c(1e3, 1e4, 1e5), terms = c(5, 20, 100),
                      candidates = c(20, 100, 400), responses = c(1, 3),
                      direction = c("forward", "backward"),
                      stringsAsFactors = FALSE)
# A backward step removes terms of the current model: it offers at most as
# many candidates as there are terms.
points <- points[points$direction == "forward" | points$candidates <= points$terms, ]
if (grid_name == "quick") {
  large <- points$n == 1e5
  points <- points[!large | (points$terms <= 20 & points$candidates <= 100 &
                               points$responses == 1), ]
}
reps <- if (grid_name == "quick") 3 else 5

results <- lapply(seq_len(nrow(points)), function(i) {
  pt <- points[i, ]
  n <- pt$n
  d <- bench_data(n, pt$terms + (if (pt$direction == "forward") pt$candidates else 0),
                  pt$responses)
  y <- d$y
  forward <- pt$direction == "forward"
  model <- cbind(1, d$x[, seq_len(pt$terms), drop = FALSE])
  cand <- if (forward) d$x[, pt$terms + seq_len(pt$candidates), drop = FALSE] else
    matrix(0, 0, 0)
  n_forced <- if (forward) 0L else as.integer(pt$terms - pt$candidates)
  frame <- data.frame(y, d$x, check.names = FALSE)
  response <- if (pt$responses == 1) "y1" else
    paste0("cbind(", paste(colnames(y), collapse = ", "), ")")
  model_terms <- colnames(d$x)[seq_len(pt$terms)]
  fit <- lm(reformulate(model_terms, response), frame)
  fns <- list(
    stepOne = function() {
      stepOne(!forward, 1L, as.integer(n), 1, 1e-7, "Pillai", "AIC", y, cand,
              model, n_forced, 1)
    },
    floor = function() {
      floor_step(y, cand, model, 1L, 1e-7, !forward, n_forced)
    },
    stats = if (pt$responses > 1) {
      # add1() and drop1() have no method for several responses: the same
      # fits as a loop of lm.fit() calls.
      x_model <- stats::model.matrix(fit)
      if (forward) {
        function() for (j in seq_len(ncol(cand))) lm.fit(cbind(x_model, cand[, j]), y)
      } else {
        removable <- utils::tail(seq_len(ncol(x_model)), pt$candidates)
        function() for (j in removable) lm.fit(x_model[, -j, drop = FALSE], y)
      }
    } else if (forward) {
      scope <- reformulate(colnames(d$x), response)
      function() add1(fit, scope)
    } else {
      removable <- utils::tail(model_terms, pt$candidates)
      function() drop1(fit, removable)
    }
  )
  t <- time_side_by_side(fns, reps)
  row <- data.frame(pt, stepOne = t[["stepOne"]], floor = t[["floor"]],
                    stats = t[["stats"]])
  row$vs_floor <- row$stepOne / row$floor
  row$vs_stats <- row$stepOne / row$stats
  message(sprintf(
    "%s n=%g terms=%d cand=%d ny=%d: stepOne %.4f floor %.4f %s %.4f",
    pt$direction, n, pt$terms, pt$candidates, pt$responses, row$stepOne, row$floor,
    if (forward) "add1" else "drop1", row$stats))
  row
})
results <- do.call(rbind, results)
utils::write.csv(results, "bench/results/one-step.csv", row.names = FALSE)

fmt <- results
fmt$stats_fn <- ifelse(fmt$responses > 1, "lm.fit loop",
                       ifelse(fmt$direction == "forward", "add1", "drop1"))
for (col in c("stepOne", "floor", "stats")) {
  fmt[[col]] <- sprintf("%.4f", fmt[[col]])
}
for (col in c("vs_floor", "vs_stats")) {
  fmt[[col]] <- sprintf("%.2f", fmt[[col]])
}
lines <- c(
  paste("| direction | n | terms | candidates | responses | stepOne (s) | floor (s)",
        "| add1/drop1 (s) | stepOne / floor | stepOne / add1-drop1 |"),
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %g | %d | %d | %d | %s | %s | %s (%s) | %s | %s |",
          fmt$direction, fmt$n, fmt$terms, fmt$candidates, fmt$responses,
          fmt$stepOne, fmt$floor, fmt$stats, fmt$stats_fn,
          fmt$vs_floor, fmt$vs_stats)
)
header <- sprintf(
  paste(
    "Median of %d runs per point, side by side in one run (%s grid).",
    "The floor runs the step's work on Eigen's FullPivLU and",
    "ColPivHouseholderQR and nothing else."
  ),
  reps, grid_name
)
writeLines(c(header, "", lines), "bench/results/one-step.md")

grDevices::png("bench/results/one-step.png", width = 1000, height = 600)
graphics::par(mfrow = c(1, 2), mar = c(9, 4, 3, 1))
labels <- sprintf("%s n=%g t=%d c=%d y=%d", substr(results$direction, 1, 1),
                  results$n, results$terms, results$candidates, results$responses)
graphics::barplot(results$vs_floor, names.arg = labels, las = 2, cex.names = 0.6,
                  main = "stepOne() / C++ floor", ylim = c(0, max(1.2, results$vs_floor)))
graphics::abline(h = c(1, 1.05), lty = c(1, 2), col = c("black", "red"))
graphics::barplot(results$vs_stats, names.arg = labels, las = 2, cex.names = 0.6,
                  log = "y", main = "stepOne() / add1() or drop1() (log scale)")
graphics::abline(h = 1, col = "red")
invisible(grDevices::dev.off())
