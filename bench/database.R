# Selecting where the data live, side by side in one run:
#   - an embedded DuckDB file of 3e6 rows and 20 numeric predictors:
#     reduce = "database" (the database's own sums) against reduce = "rows"
#     (every row read over the connection and reduced here) and "auto"; the
#     peak memory of "rows" beside the table's size in memory, the peak of
#     reading it whole, a bare dbSendQuery()/dbFetch() loop and one aggregate
#     scan of every column;
#   - a SQLite file of 5e5 rows of the same shape: the three choices;
#   - a PostgreSQL server (made for the run, as the tests make theirs) with
#     3e6 rows: the three choices, and 4 partitioned workers, each reading
#     its share over its own connection, against one reader.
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
# "limited": DuckDB with its buffer pool held to 128 MB.
limited <- mode == "limited"
connect <- switch(
  backend,
  duckdb = function() {
    config <- if (limited) list(memory_limit = "128MB") else list()
    DBI::dbConnect(duckdb_driver(path, read_only = TRUE, config = config))
  },
  sqlite = function() DBI::dbConnect(RSQLite::SQLite(), path),
  postgres = function() {
    DBI::dbConnect(RPostgres::Postgres(), dbname = "postgres",
                   timezone = "UTC", timezone_out = "UTC")
  }
)
con <- connect()
extra <- "-"
sel <- NULL
columns <- DBI::dbQuoteIdentifier(con, DBI::dbListFields(con, "big"))
seconds <- system.time(switch(
  mode,
  rows = , database = , auto = {
    sel <- stepwise(formula, con, table = "big", progress = FALSE,
                    reduce = mode)
  },
  limited = {
    sel <- stepwise(formula, con, table = "big", progress = FALSE,
                    reduce = "rows")
  },
  workers = {
    sel <- stepwise(formula, con, table = "big", progress = FALSE,
                    reduce = "rows", workers = 4, connect = connect,
                    partition = "id")
  },
  # What reading the rows costs without the selection: a bare fetch loop
  # (DuckDB materialises the whole result before its first fetch), the
  # table read whole (its size as a data frame is `extra`), and one
  # aggregate over every column (the buffers the engine itself keeps).
  fetch = {
    result <- DBI::dbSendQuery(con, "SELECT * FROM big")
    while (!DBI::dbHasCompleted(result)) {
      chunk <- DBI::dbFetch(result, n = 50000)
    }
    DBI::dbClearResult(result)
  },
  whole = {
    whole <- DBI::dbReadTable(con, "big")
    extra <- sprintf("%.1f", as.numeric(utils::object.size(whole)) / 2^20)
  },
  scan = DBI::dbGetQuery(con, paste0(
    "SELECT ", paste0("SUM(", columns, ")", collapse = ", "), " FROM big"))
))[["elapsed"]]
if (!is.null(sel)) {
  extra <- paste(sel$reduce, paste0(ifelse(sel$history$action == "enter",
                                           "+", "-"),
                                    sel$history$term, collapse = " "))
}
value <- if (is.null(sel)) NA else utils::tail(sel$history$value, 1)
cat(sprintf("%.3f %.1f %.17g %s\\n", seconds, kb("VmHWM") / 1024, value,
            extra))
'

run_variant <- function(backend, mode, path = "") {
  out <- system2("Rscript", c("-e", shQuote(one_run), backend, mode,
                              shQuote(path), predictors), stdout = TRUE)
  last <- strsplit(utils::tail(out, 1), " ")[[1]]
  list(seconds = as.numeric(last[1]), peak_mb = as.numeric(last[2]),
       value = suppressWarnings(as.numeric(last[3])), reduce = last[4],
       steps = paste(last[-(1:4)], collapse = " "))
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
         value = rs[[1]]$value, reduce = rs[[1]]$reduce, steps = rs[[1]]$steps,
         all = vapply(rs, `[[`, numeric(1), "seconds"))
  })
}

# The table: uniform predictors, a response that depends on the first five,
# and a row number `id` to partition by; `rows` is the row source in SQL and
# `uniform` the engine's uniform random number in [0, 1).
table_sql <- function(rows, id, uniform = "random()") {
  x <- paste0("x", seq_len(predictors))
  paste0("CREATE TABLE big AS SELECT id, ", paste(x, collapse = ", "),
         ", x1 + 0.5 * x2 - 0.25 * x3 + 0.1 * x4 + 0.05 * x5 + ", uniform,
         " AS y FROM (SELECT ", id, " AS id, ",
         paste0(uniform, " AS ", x, collapse = ", "), " FROM ", rows,
         ") AS t")
}

choices <- c("database", "rows", "auto")
results <- list()

# DuckDB: the database's sums against reading the rows, and what reading
# the rows holds in memory.
if (requireNamespace("duckdb", quietly = TRUE)) {
  path <- tempfile(fileext = ".duckdb")
  con <- DBI::dbConnect(duckdb::duckdb(path, shared_home = FALSE))
  DBI::dbExecute(con, "SELECT setseed(0.5)")
  rows <- sprintf("range(%d)", as.integer(3e6 * scale))
  DBI::dbExecute(con, table_sql(rows, "range"))
  DBI::dbDisconnect(con, shutdown = TRUE)
  results$duckdb <- side_by_side("duckdb", c(choices, "limited", "fetch",
                                             "whole", "scan"), path)
  unlink(path)
} else {
  message("duckdb is not installed: its part is skipped")
}

# SQLite: the same choices on a smaller file (its sums are the slow path).
if (requireNamespace("RSQLite", quietly = TRUE)) {
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  rows <- sprintf(paste("(WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL",
                        "SELECT n + 1 FROM s WHERE n < %d) SELECT n FROM s)"),
                  as.integer(5e5 * scale))
  # random() is a 64-bit integer: scaled to [0, 1).
  DBI::dbExecute(con, table_sql(rows, "n",
                                "(random() / 18446744073709551616.0 + 0.5)"))
  DBI::dbDisconnect(con)
  results$sqlite <- side_by_side("sqlite", choices, path)
  unlink(path)
} else {
  message("RSQLite is not installed: its part is skipped")
}

# PostgreSQL: the choices, and 4 partitioned workers against one reader.
server <- postgres_start()
if (isTRUE(server$ok)) {
  con <- postgres_connector(server)()
  DBI::dbExecute(con, "SELECT setseed(0.5)")
  rows <- sprintf("generate_series(1, %d) AS s(n)", as.integer(3e6 * scale))
  DBI::dbExecute(con, table_sql(rows, "n"))
  DBI::dbExecute(con, "ANALYZE big")
  DBI::dbDisconnect(con)
  Sys.setenv(PGHOST = "127.0.0.1", PGPORT = server$port, PGUSER = "tarvex",
             PGPASSWORD = server$password)
  results$postgres <- side_by_side("postgres", c(choices, "workers"))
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
# The three choices side by side, and what "auto" chose against the faster
# of the other two.
choice_table <- function(r) {
  faster <- if (r$database$seconds < r$rows$seconds) "database" else "rows"
  c("| reduce | used | seconds | rounds | peak (MB) |", "|---|---|---|---|---|",
    vapply(choices, function(m) {
      sub("^\\| [^|]+\\|", sprintf("| \"%s\" | \"%s\" |", m, r[[m]]$reduce),
          line(m, r[[m]]))
    }, character(1)), "",
    sprintf(paste("`reduce = \"auto\"` used \"%s\"; the faster path is",
                  "\"%s\" (%.2f s against %.2f s): %s."),
            r$auto$reduce, faster, min(r$database$seconds, r$rows$seconds),
            max(r$database$seconds, r$rows$seconds),
            if (identical(r$auto$reduce, faster)) "the faster path" else
              "NOT the faster path"),
    sprintf("Same steps for all three: %s.",
            length(unique(vapply(r[choices], `[[`, "", "steps"))) == 1))
}
if (!is.null(results$duckdb)) {
  d <- results$duckdb
  size <- as.numeric(d$whole$reduce)
  memory <- d[c("rows", "limited", "database", "whole", "fetch", "scan")]
  out <- c(out, "", sprintf("## DuckDB file, %s rows", count(3e6 * scale)), "",
           choice_table(d), "",
           comparison("`reduce = \"database\"`", d$database,
                      "`reduce = \"rows\"`", d$rows, 5),
           "", "What reading the rows holds in memory:", "",
           "| read | seconds | peak (MB) | peak / table's size |",
           "|---|---|---|---|",
           sprintf(paste("| the table as a data frame (`object.size()`) |",
                         "| %.0f | 1 |"), size),
           sprintf("| %s | %.2f | %.0f | %.2f |", c(
             "`reduce = \"rows\"` (DuckDB's streaming Arrow result)",
             "`reduce = \"rows\"`, DuckDB's `memory_limit` set to 128 MB",
             "`reduce = \"database\"`",
             "the table read whole (`dbReadTable()`)",
             "a bare `dbSendQuery()`/`dbFetch()` loop, 50,000 rows a fetch",
             "one aggregate over every column"),
             vapply(memory, `[[`, 0, "seconds"),
             vapply(memory, `[[`, 0, "peak_mb"),
             vapply(memory, `[[`, 0, "peak_mb") / size), "",
           sprintf(paste(
             "`reduce = \"rows\"` peaks at %.2f times the peak of reading",
             "the table whole (target: below 0.5) and %.2f times the table's",
             "size as a data frame. Above one aggregate scan of the file,",
             "which is what the engine itself keeps of it (its buffer pool",
             "holds the blocks it read, up to its `memory_limit`), reading",
             "the rows adds %.0f MB, %.2f times the table's size."),
             d$rows$peak_mb / d$whole$peak_mb, d$rows$peak_mb / size,
             d$rows$peak_mb - d$scan$peak_mb,
             (d$rows$peak_mb - d$scan$peak_mb) / size))
}
if (!is.null(results$sqlite)) {
  out <- c(out, "", sprintf("## SQLite file, %s rows", count(5e5 * scale)), "",
           choice_table(results$sqlite))
}
if (!is.null(results$postgres)) {
  p <- results$postgres
  out <- c(out, "",
           sprintf("## PostgreSQL on 127.0.0.1, %s rows", count(3e6 * scale)),
           "",
           choice_table(p), "",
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
