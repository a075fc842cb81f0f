# Time of a whole selection on 10,000 rows and 100 candidate columns, split
# into the time spent in the compiled step and the time spent in R around it.
# Run: Rscript bench/selection-overhead.R
library(Tarvex)

set.seed(1)
n <- 10000
p <- 100
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
beta <- c(seq(2, 0.1, length.out = 20), rep(0, p - 20))
data <- data.frame(y = drop(x %*% beta) + rnorm(n, sd = 3), x)

in_step <- 0
ns <- asNamespace("Tarvex")
original <- get("stepOne", ns)
timed <- function(...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit(in_step <<- in_step + proc.time()[["elapsed"]] - t0)
  original(...)
}
assignInNamespace("stepOne", timed, "Tarvex")

for (criterion in c("AIC", "SL")) {
  for (direction in c("forward", "backward")) {
    in_step <- 0
    total <- system.time(
      sel <- stepwise(y ~ ., data, criterion = criterion, direction = direction)
    )[["elapsed"]]
    cat(sprintf(
      "%-3s %-8s steps %3d  total %6.2f s  compiled step %6.2f s  R %5.2f s (%4.1f%%)\n",
      criterion, direction, nrow(sel$history), total, in_step, total - in_step,
      100 * (total - in_step) / total
    ))
  }
}
assignInNamespace("stepOne", original, "Tarvex")
