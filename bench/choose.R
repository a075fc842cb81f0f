# The cost of choosing the model by 10-fold CV on the path: the selection
# with `folds = 10, choose = "CV"` beside the same selection without it, and
# a hand-written loop of lm() fits over the folds along the same path (what
# a user of step() would write). Run from the package root:
#   Rscript bench/choose.R [n] [p]   (default 1e6 rows, 100 columns)
# Writes bench/results/choose.md.
suppressPackageStartupMessages(library(Tarvex))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e6
p <- if (length(args) >= 2) args[2] else 100
k <- 10
set.seed(27)
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
d <- as.data.frame(x)
rm(x)
d$y <- as.vector(as.matrix(d[1:10]) %*% seq(1, 0.1, length.out = 10)) +
  rnorm(n, sd = 3)
d$fold <- sample(rep_len(seq_len(k), n))
fml <- reformulate(paste0("x", seq_len(p)), "y")

time <- function(expr) {
  gc()
  system.time(expr)[["elapsed"]]
}
rounds <- 3
plain <- cv <- numeric(rounds)
for (r in seq_len(rounds)) {
  # Side by side, each round in the other order.
  if (r %% 2) {
    plain[r] <- time(a <- stepwise(fml, d, direction = "forward",
                                   criterion = "SBC", progress = FALSE))
    cv[r] <- time(b <- stepwise(fml, d, direction = "forward",
                                criterion = "SBC", folds = "fold",
                                choose = "CV", progress = FALSE))
  } else {
    cv[r] <- time(b <- stepwise(fml, d, direction = "forward",
                                criterion = "SBC", folds = "fold",
                                choose = "CV", progress = FALSE))
    plain[r] <- time(a <- stepwise(fml, d, direction = "forward",
                                   criterion = "SBC", progress = FALSE))
  }
}
stopifnot(identical(a$history$term, b$history$term))

# The loop by hand: every model of the path fitted on each fold's training
# rows, its errors on the fold summed.
terms <- list(character(0))
for (t in b$history$term) terms[[length(terms) + 1L]] <- c(terms[[length(terms)]], t)
loop <- time(press <- vapply(terms, function(tm) {
  f <- reformulate(if (length(tm)) tm else "1", "y")
  sum(vapply(seq_len(k), function(j) {
    fit <- lm(f, d[d$fold != j, ])
    sum((d$y[d$fold == j] - predict(fit, d[d$fold == j, ]))^2)
  }, numeric(1)))
}, numeric(1)))
agree <- max(abs(press / b$path$CV_PRESS - 1))

lines <- c(
  sprintf("# 10-fold CV on the path: %g rows x %d columns, in memory", n, p),
  "",
  sprintf("Forward by SBC, %d steps; median of %d rounds side by side.",
          nrow(b$history), rounds),
  "",
  "| run | seconds | ratio |",
  "|---|---|---|",
  sprintf("| selection | %.2f | 1 |", stats::median(plain)),
  sprintf("| selection with `folds = 10, choose = \"CV\"` | %.2f | %.2f |",
          stats::median(cv), stats::median(cv) / stats::median(plain)),
  sprintf("| loop of lm() fits over the folds along the same path | %.2f | %.2f |",
          loop, loop / stats::median(plain)),
  "",
  sprintf("CV PRESS of the path against the loop's: largest relative difference %.1e.",
          agree)
)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
writeLines(lines, "bench/results/choose.md")
writeLines(lines)
