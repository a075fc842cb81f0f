# Chunked sources and the reduction on workers:
# - a generated SQLite table of 10^6 and 5 x 10^6 rows and 30 numeric columns
#   (built here in a temporary file, never stored): a forward selection against
#   a bare dbFetch() loop over the same chunks, and its peak memory, each in a
#   fresh process;
# - a data frame of 10^6 rows and 100 numeric columns: the reduction (the data
#   preparation of stepwise()) on 1 and on 4 forked workers, and the selection
#   on a cluster of 4 against one process.
# Run from the package root: Rscript bench/sources.R (about 10 minutes).
# Writes bench/results/sources.md.
source("bench/common-data.R")
suppressPackageStartupMessages(library(Tarvex))
for (p in c("DBI", "RSQLite")) {
  if (!requireNamespace(p, quietly = TRUE)) {
    system2("Rscript", c("tools/install-r-packages.R", p))
  }
}
dir.create("bench/results", showWarnings = FALSE)
lines <- c("# Chunked sources and the reduction on workers", "",
           sprintf("Measured %s; %s, %d cores.", format(Sys.Date()),
                   R.version.string, parallel::detectCores()), "")

# The table, written 10^5 rows at a time.
path <- tempfile(fileext = ".sqlite")
on.exit(unlink(path))
con <- DBI::dbConnect(RSQLite::SQLite(), path)
set.seed(1)
beta <- c(seq(2, 0.2, length.out = 10), rep(0, 20))
for (block in 1:50) {
  x <- matrix(rnorm(1e5 * 30), 1e5, 30, dimnames = list(NULL, paste0("x", 1:30)))
  rows <- data.frame(y = drop(x %*% beta) + rnorm(1e5, sd = 3), x)
  DBI::dbWriteTable(con, if (block <= 10) "rows1e6" else "rest", rows,
                    append = TRUE)
}
DBI::dbExecute(con, "CREATE TABLE rows5e6 AS SELECT * FROM rows1e6 UNION ALL SELECT * FROM rest")
DBI::dbExecute(con, "DROP TABLE rest")
DBI::dbDisconnect(con)

one_run <- '
args <- commandArgs(TRUE)
what <- args[1]; path <- args[2]; table <- args[3]
suppressPackageStartupMessages(library(Tarvex))
kb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
con <- DBI::dbConnect(RSQLite::SQLite(), path)
invisible(gc())
cat("5", file = "/proc/self/clear_refs")
before <- kb("VmRSS")
seconds <- system.time(if (what == "stepwise") {
  sel <- stepwise(y ~ ., con, table = table, direction = "forward",
                  chunk_rows = 50000, progress = FALSE)
} else {
  result <- DBI::dbSendQuery(con, paste("SELECT * FROM", table))
  while (!DBI::dbHasCompleted(result)) chunk <- DBI::dbFetch(result, n = 50000)
  DBI::dbClearResult(result)
})[["elapsed"]]
cat(sprintf("%.2f %.1f %.1f", seconds, (kb("VmHWM") - before) / 1024,
            kb("VmHWM") / 1024))
'
run <- function(what, table) {
  out <- system2("Rscript", c("-e", shQuote(one_run), what, path, table),
                 stdout = TRUE)
  as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
}
lines <- c(lines, "## A SQLite table of 30 numeric columns, chunks of 50,000 rows", "",
           "| rows | stepwise() (s) | dbFetch() loop (s) | ratio | stepwise(): peak resident (MB) | added during the call (MB) | dbFetch() loop: peak resident (MB) |",
           "|---|---|---|---|---|---|---|")
for (table in c("rows1e6", "rows5e6")) {
  # Alternating, twice each; the medians of the two.
  s1 <- run("stepwise", table)
  f1 <- run("fetch", table)
  s2 <- run("stepwise", table)
  f2 <- run("fetch", table)
  s <- c(mean(c(s1[1], s2[1])), max(s1[2], s2[2]), max(s1[3], s2[3]))
  f <- c(mean(c(f1[1], f2[1])), max(f1[2], f2[2]), max(f1[3], f2[3]))
  lines <- c(lines, sprintf("| %s | %.1f | %.1f | %.2f | %.0f | %.0f | %.0f |",
                            sub("rows", "", table), s[1], f[1], s[1] / f[1],
                            s[3], s[2], f[3]))
  message(table, ": stepwise ", s[1], " s ", s[2], " MB; fetch ", f[1], " s ",
          f[2], " MB")
}

# The reduction on workers.
frame <- bench_frame(1e6)
upper <- reformulate(paste0("x", 1:100), "y")
prep <- function(workers) {
  Tarvex:::prepare_selection(call("stepwise", data = quote(frame)), upper,
                             environment(), "reduced", NULL, workers)
}
times <- sapply(1:3, function(i) {
  c(one = system.time(prep(NULL))[["elapsed"]],
    four = system.time(prep(4))[["elapsed"]])
})
one <- stats::median(times["one", ])
four <- stats::median(times["four", ])
cluster <- parallel::makeCluster(4)
invisible(parallel::clusterEvalQ(cluster, library(Tarvex)))
single <- stepwise(upper, frame, direction = "forward")
on_cluster <- stepwise(upper, frame, direction = "forward", workers = cluster)
parallel::stopCluster(cluster)
lines <- c(lines, "", "## The reduction of a data frame of 10^6 rows and 100 columns", "",
           sprintf("- one process %.2f s, 4 forked workers %.2f s: %.2f times faster (median of 3);",
                   one, four, one / four),
           sprintf("- a cluster of 4 (`parallel::makeCluster(4)`) selects %s as one process (%d steps), the largest relative difference of the history's values %.1e.",
                   if (identical(single$history$term, on_cluster$history$term)) "the same terms in the same order" else "DIFFERENT TERMS",
                   nrow(single$history),
                   max(abs(single$history$value - on_cluster$history$value) /
                         abs(single$history$value))))
writeLines(lines, "bench/results/sources.md")
cat(lines, sep = "\n")
