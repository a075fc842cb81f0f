# Representative calls for valgrind: valid steps under every criterion and
# direction, and every error path of the compiled boundary.
library(Tarvex)
# The registered routine itself: the paths under test are the compiled ones,
# past the argument checks of step_routine().
step_routine <- function(...) .Call("_Tarvex_stepOne", ..., PACKAGE = "Tarvex")
y <- as.matrix(mtcars[c("mpg", "qsec")])
x <- as.matrix(mtcars[c("cyl", "disp", "hp", "wt", "drat")])
one <- cbind(1, mtcars$wt)
full <- cbind(1, x)
call_step <- function(backward, width, criterion, responses, design,
                      mv = "Pillai", forced = 0L) {
  step_routine(backward, width, nrow(responses), 2, 1e-7, mv, criterion, responses,
          x, design, forced, 100)
}
for (criterion in c("SL", "AIC", "AICc", "BIC", "CP", "HQ", "HQc", "Rsq",
                    "adjRsq", "SBC", "unknown")) {
  for (responses in list(y[, 1, drop = FALSE], y)) {
    for (mv in c("Pillai", "Hotelling", "Wilks", "none")) {
      call_step(FALSE, 1L, criterion, responses, one, mv)
      call_step(FALSE, 2L, criterion, responses, one, mv)
      call_step(TRUE, 1L, criterion, responses, full, mv)
      call_step(TRUE, 2L, criterion, responses, full, mv, 1L)
    }
  }
}
# Empty, rank-deficient and non-finite inputs.
invisible(step_routine(FALSE, 1L, 0L, 1, 1e-7, "", "AIC", matrix(0, 0, 1), matrix(0, 0, 2),
        matrix(0, 0, 1), 0L, 1))
invisible(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", y, x, matrix(0, 32, 0),
                  0L, 1))
invisible(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "SL", y[, 1, drop = FALSE],
                  cbind(x[, 1], x[, 1]), cbind(1, x[, 1]), 0L, 1))
bad <- y
bad[3, 1] <- NaN
invisible(step_routine(FALSE, 1L, 32L, 1, 1e-7, "Wilks", "SL", bad, x, one, 0L, 1))
invisible(step_routine(FALSE, 1L, 32L, 1, 2, "", "SL", y, x, one, 0L, 1))
# Every error path.
errors <- list(
  quote(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", y, 1:3, one, 0L, 1)),
  quote(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", matrix("a"), x, one, 0L, 1)),
  quote(step_routine(FALSE, "a", 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1)),
  quote(step_routine(FALSE, 1:2, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1)),
  quote(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", letters, y, x, one, 0L, 1)),
  quote(step_routine(FALSE, 0L, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1)),
  quote(step_routine(FALSE, 1L, 31L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1)),
  quote(step_routine(TRUE, 1L, 32L, 1, 1e-7, "", "AIC", y, x, one, -1L, 1))
)
for (e in errors) try(eval(e), silent = TRUE)
local({
  op <- options(warn = 2)
  on.exit(options(op))
  try(step_routine(FALSE, 1e10, 32L, 1, 1e-7, "", "AIC", y, x, one, 0L, 1),
      silent = TRUE)
  try(step_routine(FALSE, 1L, 32L, 1, 1e-7, "", "AIC", y, x * 1i, one, 0L, 1),
      silent = TRUE)
})
# Whole selections.
invisible(stepwise(mpg ~ wt + hp + qsec + factor(cyl), mtcars, criterion = "SL"))
invisible(stepwise(cbind(mpg, qsec) ~ wt + hp + disp, mtcars,
                   criterion = "AIC", direction = "backward"))
cat("valgrind calls done\n")
