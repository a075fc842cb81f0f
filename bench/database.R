# Selecting where the data live, side by side in one run:
#   - an embedded DuckDB file of 5e6 rows and 20 numeric predictors:
#     reduce = "database" (the database's own sums) against reduce = "rows"
#     (every row read over the connection and reduced here);
#   - a PostgreSQL server (made for the run, as the tests make theirs) with
#     4e6 rows and 20 predictors: 4 partitioned workers, each reading its
#     share over its own connection, against one reader.
# Each selection runs in a fresh process, whose high-water mark (VmHWM) is
# the leader's peak memory; the times are the medians of `reps` rounds, the
# variants taking turns. Run from the package root with Tarvex installed:
#   Rscript bench/database.R        Writes bench/results/database.md.
suppressPackageStartupMessages(library(Tarvex))
source("tests/testthat/helper-postgres.R")
reps <- as.integer(Sys.getenv("TARVEX_BENCH_REPS", "3"))
# A smaller table for trying the script out (TARVEX_BENCH_SCALE=0.01).
scale <- as.numeric(Sys.getenv("TARVEX_BENCH_SCALE", "1"))
predictors <- 20

one_run <- '
args <- commandArgs(TRUE)
backend <- args[1]; mode <- args[2]; path <- args[3]
suppressPackageStartupMessages(library(Tarvex))
kb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
duckdb_driver <- function(...) {
  if ("shared_home" %in% names(formals(duckdb::duckdb))) {
    duckdb::duckdb(..., shared_home = FALSE)
  } else {
    duckdb::duckdb(...)
  }
}
formula <- reformulate(paste0("x", seq_len(as.integer(args[4]))), "y")
# PostgreSQL: host, port, user and password come from the PG* variables.
connect <- if (backend == "duckdb") {
  function() DBI::dbConnect(duckdb_driver(path, read_only = TRUE))
} else {
  function() DBI::dbConnect(RPostgres::Postgres(), dbname = "postgres",
                            timezone = "UTC", timezone_out = "UTC")
}
con <- connect()
seconds <- system.time(sel <- switch(
  mode,
  rows = stepwise(formula, con, table = "big", progress = FALSE),
  database = stepwise(formula, con, table = "big", reduce = "database"),
  workers = stepwise(formula, con, table = "big", progress = FALSE,
                     workers = 4, connect = connect, partition = "id")
))[["elapsed"]]
steps <- paste0(ifelse(sel$history$action == "enter", "+", "-"),
                sel$history$term, collapse = " ")
cat(sprintf("%.3f %.1f %.17g %s\\n", seconds, kb("VmHWM") / 1024,
            utils::tail(sel$history$value, 1), steps))
'

run_variant <- function(backend, mode, path = "") {
  out <- system2("Rscript", c("-e", shQuote(one_run), backend, mode,
                              shQuote(path), predictors), stdout = TRUE)
  last <- strsplit(utils::tail(out, 1), " ")[[1]]
  list(seconds = as.numeric(last[1]), peak_mb = as.numeric(last[2]),
       value = as.numeric(last[3]), steps = paste(last[-(1:3)], collapse = " "))
}

# Rounds in which the variants take turns, each starting with the next one.
side_by_side <- function(backend, modes, path = "") {
  runs <- list()
  for (r in seq_len(reps)) {
    order <- (seq_along(modes) + r - 2) %% length(modes) + 1
    for (mode in modes[order]) {
      runs[[mode]] <- c(runs[[mode]], list(run_variant(backend, mode, path)))
    }
  }
  lapply(runs, function(rs) {
    list(seconds = stats::median(vapply(rs, `[[`, numeric(1), "seconds")),
         peak_mb = max(vapply(rs, `[[`, numeric(1), "peak_mb")),
         value = rs[[1]]$value, steps = rs[[1]]$steps,
         all = vapply(rs, `[[`, numeric(1), "seconds"))
  })
}

# The table: uniform predictors, a response that depends on the first five,
# and a row number `id` to partition by; `rows` is the row source in SQL.
table_sql <- function(rows, id) {
  x <- paste0("x", seq_len(predictors))
  paste0("CREATE TABLE big AS SELECT id, ", paste(x, collapse = ", "),
         ", x1 + 0.5 * x2 - 0.25 * x3 + 0.1 * x4 + 0.05 * x5 + random() AS y",
         " FROM (SELECT ", id, " AS id, ",
         paste0("random() AS ", x, collapse = ", "), " FROM ", rows, ") AS t")
}

results <- list()

# DuckDB: the database's sums against reading the rows.
if (requireNamespace("duckdb", quietly = TRUE)) {
  path <- tempfile(fileext = ".duckdb")
  con <- DBI::dbConnect(duckdb::duckdb(path, shared_home = FALSE))
  DBI::dbExecute(con, "SELECT setseed(0.5)")
  rows <- sprintf("range(%d)", as.integer(5e6 * scale))
  DBI::dbExecute(con, table_sql(rows, "range"))
  DBI::dbDisconnect(con, shutdown = TRUE)
  results$duckdb <- side_by_side("duckdb", c("database", "rows"), path)
  unlink(path)
} else {
  message("duckdb is not installed: its part is skipped")
}

# PostgreSQL: 4 partitioned workers against one reader.
server <- postgres_start()
if (isTRUE(server$ok)) {
  con <- postgres_connector(server)()
  DBI::dbExecute(con, "SELECT setseed(0.5)")
  rows <- sprintf("generate_series(1, %d) AS s(n)", as.integer(4e6 * scale))
  DBI::dbExecute(con, table_sql(rows, "n"))
  DBI::dbExecute(con, "ANALYZE big")
  DBI::dbDisconnect(con)
  Sys.setenv(PGHOST = "127.0.0.1", PGPORT = server$port, PGUSER = "tarvex",
             PGPASSWORD = server$password)
  results$postgres <- side_by_side("postgres", c("workers", "rows"))
  Sys.unsetenv("PGPASSWORD")
  postgres_stop(server)
} else {
  message("No PostgreSQL server: ", server$reason)
}

count <- function(x) formatC(x, format = "d", big.mark = ",")
line <- function(label, r) {
  sprintf("| %s | %.2f | %s | %.0f |", label, r$seconds,
          paste(sprintf("%.2f", r$all), collapse = ", "), r$peak_mb)
}
out <- c(
  "# Selecting where the data live", "",
  paste0("Measured ", format(Sys.Date()), "; ", R.version.string, ", ",
         parallel::detectCores(), " cores (shared with other work), ",
         reps, " rounds, each selection in a fresh process; the time is that ",
         "of the `stepwise()` call (median), the peak is the leader's VmHWM ",
         "(largest of the rounds). AIC, direction \"both\", 20 uniform ",
         "predictors and a response that depends on five of them.")
)
# The speed-up of the run `fast` over `slow`, and whether both took the same
# steps to the same final value.
comparison <- function(fast_name, fast, slow_name, slow, target) {
  c(sprintf("%s %s %.1f times faster than %s (target: %s).", fast_name,
            if (grepl("workers", fast_name)) "are" else "is",
            slow$seconds / fast$seconds, slow_name, format(target)),
    sprintf("Same steps: %s (%s); final AIC relative difference %.1e.",
            identical(slow$steps, fast$steps), slow$steps,
            abs(slow$value - fast$value) / abs(slow$value)))
}
if (!is.null(results$duckdb)) {
  d <- results$duckdb
  out <- c(out, "", sprintf("## DuckDB file, %s rows", count(5e6 * scale)), "",
           "| reduce | seconds | rounds | peak (MB) |", "|---|---|---|---|",
           line("\"database\"", d$database), line("\"rows\"", d$rows), "",
           comparison("`reduce = \"database\"`", d$database,
                      "`reduce = \"rows\"`", d$rows, 5),
           "",
           paste("The embedded database runs inside the leader, so its peak",
                 "holds DuckDB's own memory: the columns it scans (about",
                 "0.9 GB for this table) and, for `\"rows\"`, the whole",
                 "result set, which DuckDB materialises before the first",
                 "`dbFetch()` (a bare fetch loop over this table peaks at",
                 "2.5 GB too); R's part of the rows path is one chunk of",
                 "50,000 rows. A database server keeps all of that on its",
                 "side (see below)."))
}
if (!is.null(results$postgres)) {
  p <- results$postgres
  out <- c(out, "",
           sprintf("## PostgreSQL on 127.0.0.1, %s rows", count(4e6 * scale)), "",
           "| reader | seconds | rounds | peak (MB) |", "|---|---|---|---|",
           line("4 partitioned workers (`partition = \"id\"`)", p$workers),
           line("one reader", p$rows), "",
           comparison("4 partitioned workers", p$workers, "one reader",
                      p$rows, 2.5),
           "",
           paste("Each worker reads a quarter of the rows (`id` in equal",
                 "intervals) in chunks of 50,000 over its own connection;",
                 "the leader only folds four triangular factors, so its peak",
                 "is that of an R session with the package and the",
                 "selection's factor."))
}
writeLines(out)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
writeLines(out, "bench/results/database.md")
