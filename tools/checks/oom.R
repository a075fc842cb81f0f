# Run under an address-space limit (see checks.sh): calls whose matrices can't
# be allocated must give an R error, leave nothing behind, and the next normal
# call must work.
library(Tarvex)
# The registered routine itself: the paths under test are the compiled ones,
# past the argument checks of step_routine().
step_routine <- function(...) .Call("_Tarvex_stepOne", ..., PACKAGE = "Tarvex")

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}
small <- function() {
  step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", as.matrix(mtcars["mpg"]),
          as.matrix(mtcars[c("wt", "hp")]), matrix(1, 32, 1), 0L, 1)
}
reference <- small()
failures <- 0
fail <- function(...) {
  cat("FAIL:", ..., "\n")
  failures <<- failures + 1
}

# 1. The C++ side runs out: the design is converted, then its factorisation
#    can't be allocated.
n <- 1e5
design <- matrix(1, n, 1000)                  # 800 MB
responses <- matrix(rnorm(n), n, 1)
big_fit <- function() {
  step_routine(TRUE, 1L, as.integer(n), 1, 1e-7, "", "AIC", responses,
          matrix(0, 0, 0), design, 0L, 1)
}
# 2. R runs out while coercing an integer matrix, after the responses have
#    been copied into C++: R's error jumps over the C++ frames.
counts <- matrix(1L, n, 1500)                 # 600 MB, 1.2 GB as doubles
big_coercion <- function() {
  step_routine(FALSE, 1L, as.integer(n), 1, 1e-7, "", "AIC", design[, 1:300],
          counts, matrix(1, n, 1), 0L, 1)
}

for (case in list(list("C++ allocation", big_fit),
                  list("R coercion", big_coercion))) {
  first <- tryCatch(case[[2]](), error = function(e) e)
  if (!inherits(first, "error")) {
    fail(case[[1]], "did not run out of memory; lower the limit")
    next
  }
  before <- rss_mb()
  for (i in 1:10) {
    e <- tryCatch(case[[2]](), error = function(e) e)
    if (!inherits(e, "error")) fail(case[[1]], "succeeded on repeat", i)
  }
  growth <- rss_mb() - before
  cat(sprintf("%s: \"%s\"; memory growth over 10 more failures: %.1f MB\n",
              case[[1]], conditionMessage(first), growth))
  if (growth > 20) fail(case[[1]], "leaks", round(growth), "MB")
  if (!identical(small(), reference)) fail("a normal call after", case[[1]])
}
cat(if (failures == 0) "out-of-memory checks passed\n" else
  "out-of-memory checks FAILED\n")
quit(status = if (failures == 0) 0 else 1)
