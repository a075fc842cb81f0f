# The cost of choosing the model by 10-fold CV on the path in DuckDB: the
# selection from the database's sums with `folds = "fold", choose = "CV"`
# beside the same selection without it, and a hand-written loop of lm() fits
# over the folds along the same path (the rows read into R once). Run from
# the package root: Rscript bench/choose-database.R [n] [p]
# (default 5e6 rows, 20 columns). Writes bench/results/choose-database.md.
suppressPackageStartupMessages(library(Tarvex))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 5e6
p <- if (length(args) >= 2) args[2] else 20
k <- 10
path <- tempfile(fileext = ".duckdb")
con <- DBI::dbConnect(duckdb::duckdb(path, shared_home = FALSE))
xs <- paste0("x", seq_len(p))
invisible(DBI::dbExecute(con, "SELECT setseed(0.27)"))
invisible(DBI::dbExecute(con, paste0(
  "CREATE TABLE rows AS SELECT ", paste0("random() * 2 - 1 AS ", xs, collapse = ", "),
  ", random() AS e, CAST(floor(random() * ", k, ") AS INTEGER) + 1 AS fold",
  " FROM range(", format(n, scientific = FALSE), ")")))
invisible(DBI::dbExecute(con, paste0(
  "CREATE TABLE big AS SELECT *, ",
  paste0(seq(1, 0.1, length.out = 10), " * ", xs[1:10], collapse = " + "),
  " + 3 * (e - 0.5) AS y FROM rows")))
fml <- reformulate(xs, "y")
time <- function(expr) system.time(expr)[["elapsed"]]
rounds <- 3
plain <- cv <- numeric(rounds)
for (r in seq_len(rounds)) {
  run_plain <- function() {
    plain[r] <<- time(a <<- stepwise(fml, con, table = "big",
                                     direction = "forward", criterion = "SBC",
                                     reduce = "database", progress = FALSE))
  }
  run_cv <- function() {
    cv[r] <<- time(b <<- stepwise(fml, con, table = "big",
                                  direction = "forward", criterion = "SBC",
                                  folds = "fold", choose = "CV",
                                  reduce = "database", progress = FALSE))
  }
  if (r %% 2) {
    run_plain(); run_cv()
  } else {
    run_cv(); run_plain()
  }
}
stopifnot(identical(a$history$term, b$history$term))
terms <- list(character(0))
for (t in b$history$term) terms[[length(terms) + 1L]] <- c(terms[[length(terms)]], t)
read <- time(d <- DBI::dbGetQuery(con, paste("SELECT y, fold,",
                                             paste(xs, collapse = ", "),
                                             "FROM big")))
loop <- time(press <- vapply(terms, function(tm) {
  f <- reformulate(if (length(tm)) tm else "1", "y")
  sum(vapply(seq_len(k), function(j) {
    fit <- lm(f, d[d$fold != j, ])
    sum((d$y[d$fold == j] - predict(fit, d[d$fold == j, ]))^2)
  }, numeric(1)))
}, numeric(1)))
agree <- max(abs(press / b$path$CV_PRESS - 1))
DBI::dbDisconnect(con, shutdown = TRUE)
unlink(path)
lines <- c(
  sprintf("# 10-fold CV on the path in DuckDB: %g rows x %d columns", n, p),
  "",
  sprintf("Forward by SBC from the database's sums, %d steps; median of %d rounds side by side.",
          nrow(b$history), rounds),
  "",
  "| run | seconds | ratio |",
  "|---|---|---|",
  sprintf("| selection | %.2f | 1 |", stats::median(plain)),
  sprintf("| selection with `folds = \"fold\", choose = \"CV\"` | %.2f | %.2f |",
          stats::median(cv), stats::median(cv) / stats::median(plain)),
  sprintf("| reading the rows into R, then a loop of lm() fits over the folds along the same path | %.2f + %.2f | %.2f |",
          read, loop, (read + loop) / stats::median(plain)),
  "",
  sprintf("CV PRESS of the path against the loop's: largest relative difference %.1e.",
          agree)
)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
writeLines(lines, "bench/results/choose-database.md")
writeLines(lines)
