# 100,000 calls that mix valid steps with every error path: R's object counts
# and the process's memory must stay flat.
library(Tarvex)
# The registered routine itself: the paths under test are the compiled ones,
# past the argument checks of step_routine().
step_routine <- function(...) .Call("_Tarvex_stepOne", ..., PACKAGE = "Tarvex")
y <- as.matrix(mtcars[c("mpg", "qsec")])
x <- as.matrix(mtcars[c("cyl", "disp", "hp", "wt")])
one <- cbind(1, mtcars$wt)
counts <- x
storage.mode(counts) <- "integer"
calls <- list(
  function() step_routine(FALSE, 1L, 32L, 1, 1e-7, "Pillai", "SL", y, x, one, 0L, 1),
  function() step_routine(TRUE, 1L, 32L, 1, 1e-7, "Wilks", "SL", y, x, cbind(one, x), 1L, 1),
  function() step_routine(FALSE, 2L, 32L, 1, 1e-7, "", "AIC", y[, 1, drop = FALSE], counts, one, 0L, 1),
  function() step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", y, 1:3, one, 0L, 1),
  function() step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", matrix("a"), x, one, 0L, 1),
  function() step_routine(FALSE, "a", 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1),
  function() step_routine(FALSE, 1:2, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1),
  function() step_routine(FALSE, 1L, 32L, 1, 1e-7, "", letters, y, x, one, 0L, 1),
  function() step_routine(FALSE, 0L, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1),
  function() step_routine(FALSE, 1L, 31L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1),
  function() {
    op <- options(warn = 2)
    on.exit(options(op))
    step_routine(FALSE, 1e10, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1)
  }
)
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}
run <- function(n) {
  for (i in seq_len(n)) {
    try(calls[[(i %% length(calls)) + 1L]](), silent = TRUE)
  }
}
objects <- function() {
  g <- gc()
  c(cells = g["Ncells", "used"], vectors = g["Vcells", "used"])
}
run(1e5) # warm-up: one-time lookups, R's caches and the heap reaching its size
# gc() first, so that R's heap growing between collections is not counted.
before <- objects()
before_rss <- rss_mb()
elapsed <- system.time(run(1e5))[["elapsed"]]
growth <- objects() - before
growth_rss <- rss_mb() - before_rss
cat(sprintf(
  "leak loop: 1e5 calls in %.1f s; memory growth %.2f MB; R cells %+d, vector cells %+d\n",
  elapsed, growth_rss, growth[[1]], growth[[2]]
))
ok <- growth_rss < 5 && all(abs(growth) < 1e4)
cat(if (ok) "leak loop passed\n" else "leak loop FAILED\n")
quit(status = if (ok) 0 else 1)
