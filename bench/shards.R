# Selecting on a sharded database, against one server, side by side in one
# run, on `n` rows of 20 numeric predictors and a 4-level factor
# (`y ~ . - id - shard`), every server on 127.0.0.1:
#   - PostgreSQL, one server without parallel query
#     (max_parallel_workers_per_gather = 0 on the server): reduce =
#     "database", and reduce = "rows"; the same server with 4 parallel
#     workers for the session;
#   - a PostgreSQL coordinator over 3 shard servers (postgres_fdw foreign
#     partitions, async_capable, enable_partitionwise_aggregate, the
#     partitions analysed): reduce = "database" with by = "shard"; and one
#     Tarvex worker per shard through connect(i) (with by = "shard"), the
#     shards with 4 parallel workers each;
#   - the same coordinator over the same 3 shard servers, each shard's rows
#     in `parts` tables, each a foreign partition through a foreign server
#     of its own: reduce = "database" with by = "part" (postgres_fdw reads a
#     partition through one cursor, never in parallel, and the partitions of
#     one foreign server one after another, on its one connection);
#   - the forms of the cross-product pass (see database_sums()) on the one
#     server and on DuckDB, on the sums alone;
#   - ClickHouse (a Distributed table over 3 local shards) against DuckDB on
#     the same rows, where clickhouse-server is installed.
# Every set-up must give the same selection; the times are the medians of
# `reps` runs. Run from the package root with Tarvex installed:
#   TARVEX_BENCH_ROWS=4e6 Rscript bench/shards.R
# Writes bench/results/shards.md (TARVEX_BENCH_OUT to write elsewhere).
suppressPackageStartupMessages({
  library(Tarvex)
  library(testthat)
})
for (f in c("helper-postgres.R", "helper-shards.R")) {
  source(file.path("tests/testthat", f))
}
n <- as.numeric(Sys.getenv("TARVEX_BENCH_ROWS", "4e6"))
reps <- as.integer(Sys.getenv("TARVEX_BENCH_REPS", "1"))
out <- Sys.getenv("TARVEX_BENCH_OUT", "bench/results/shards.md")
shards <- 3L
parts <- as.integer(Sys.getenv("TARVEX_BENCH_PARTS", "4"))
formula <- y ~ . - id - shard - part

# Each server's settings, set before the rows are loaded (fsync is off on
# every server the tests start). The one server's parallel query is off
# unless a session turns it on; the shards have theirs on, for the workers'
# own connections (postgres_fdw reads through cursors, which PostgreSQL never
# runs in parallel).
common <- c(shared_buffers = "1GB", work_mem = "64MB",
            max_worker_processes = "16", max_parallel_workers = "12")
settings <- list(
  one = c(common, shared_buffers = "2GB",
          max_parallel_workers_per_gather = "0"),
  coordinator = c(common, shared_buffers = "256MB"),
  shard = c(common, max_parallel_workers_per_gather = "4")
)
settings <- lapply(settings, function(s) s[!duplicated(names(s),
                                                      fromLast = TRUE)])

tune <- function(server, values) {
  con <- postgres_connector(server)()
  for (name in names(values)) {
    DBI::dbExecute(con, paste0("ALTER SYSTEM SET ", name, " = ",
                               DBI::dbQuoteString(con, values[[name]])))
  }
  DBI::dbDisconnect(con)
  ok <- run_as(server$user, file.path(server$bin, "pg_ctl"),
               c("-D", file.path(server$dir, "data"), "-w", "-m", "fast",
                 "restart"), file.path(server$dir, "setup.log"))
  stopifnot(ok)
}

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}

# The rows, made in R once and loaded from CSV files that DuckDB writes
# (COPY is much faster than sending the rows from R).
set.seed(1)
rows <- as.data.frame(matrix(rnorm(n * 20), n, 20,
                             dimnames = list(NULL, paste0("x", 1:20))))
rows$g <- sample(c("a", "b", "c", "d"), n, replace = TRUE)
rows$shard <- rep(seq_len(shards), length.out = n)
# Partition j of shard i is part (i - 1) * parts + j.
rows$part <- (rows$shard - 1L) * parts +
  rep(rep(seq_len(parts), each = shards), length.out = n)
rows$id <- seq_len(n)
rows$y <- rows$x1 - 0.5 * rows$x2 + 0.2 * rows$x3 + (rows$g == "b") +
  rnorm(n)
template <- rows[0, ]
files <- tempfile("tarvex-bench-", tmpdir = "/tmp")
dir.create(files, mode = "0755")
duck_path <- file.path(files, "t.duckdb")
duck <- DBI::dbConnect(duckdb::duckdb(duck_path))
DBI::dbWriteTable(duck, "t", rows)
rm(rows)
invisible(gc())
csv <- function(name, where = "") {
  path <- file.path(files, paste0(name, ".csv"))
  DBI::dbExecute(duck, paste0("COPY (SELECT * FROM t", where, ") TO '", path,
                              "' (HEADER, DELIMITER ',')"))
  Sys.chmod(path, "0644")
  path
}
copy_in <- function(con, path, table = "t") {
  DBI::dbExecute(con, paste0("COPY ", table, " FROM ",
                             DBI::dbQuoteString(con, path),
                             " WITH (FORMAT csv, HEADER)"))
  DBI::dbExecute(con, paste("VACUUM ANALYZE", table))
}

# PostgreSQL: one server, and a coordinator over the shards.
servers <- sharded_postgres(shards)
one <- postgres_start()
stopifnot(isTRUE(one$ok))
tune(one, settings$one)
tune(servers[[1L]], settings$coordinator)
for (s in servers[-1L]) tune(s, settings$shard)
connect_one <- postgres_connector(one)
con_one <- connect_one()
DBI::dbCreateTable(con_one, "t", template)
copy_in(con_one, csv("all"))
write_sharded(servers, "t", template)
for (i in seq_len(shards)) {
  con <- postgres_connector(servers[[i + 1L]])()
  copy_in(con, csv(paste0("shard", i), paste(" WHERE shard =", i)))
  DBI::dbDisconnect(con)
}
connect <- sharded_connector(servers)
coordinator <- connect(0)
# The partitions' sizes, now that the shards have their rows.
DBI::dbExecute(coordinator, "ANALYZE t")
# The shards' sessions of postgres_fdw without JIT, as the package's own
# sessions have it for the sums (see R/dialect.R): it can't set theirs.
for (i in seq_len(shards)) {
  DBI::dbExecute(coordinator, paste0("ALTER SERVER shard", i,
                                     " OPTIONS (ADD options '-c jit=off')"))
}
# Table `tp` of the coordinator: the same rows, shard i's in `parts` tables
# tp_k of its own, each a foreign partition through foreign server part_k.
columns <- paste(vapply(names(template), function(v) {
  paste(v, if (is.character(template[[v]])) "text" else if
        (is.integer(template[[v]])) "integer" else "double precision")
}, ""), collapse = ", ")
DBI::dbExecute(coordinator, paste0("CREATE TABLE tp (", columns,
                                   ") PARTITION BY LIST (part)"))
for (i in seq_len(shards)) {
  server <- servers[[i + 1L]]
  con <- postgres_connector(server)()
  for (k in (i - 1L) * parts + seq_len(parts)) {
    table <- paste0("tp_", k)
    DBI::dbExecute(con, paste0("CREATE TABLE ", table, " (", columns, ")"))
    copy_in(con, csv(table, paste(" WHERE part =", k)), table)
    DBI::dbExecute(coordinator, paste0(
      "CREATE SERVER part_", k, " FOREIGN DATA WRAPPER postgres_fdw ",
      "OPTIONS (host '127.0.0.1', port '", server$port, "', dbname ",
      "'postgres', async_capable 'true', options '-c jit=off')"))
    DBI::dbExecute(coordinator, paste0(
      "CREATE USER MAPPING FOR CURRENT_USER SERVER part_", k,
      " OPTIONS (user 'tarvex', password ",
      DBI::dbQuoteString(coordinator, server$password), ")"))
    DBI::dbExecute(coordinator, paste0(
      "CREATE FOREIGN TABLE ", table, " PARTITION OF tp FOR VALUES IN (", k,
      ") SERVER part_", k, " OPTIONS (table_name '", table, "')"))
  }
  DBI::dbDisconnect(con)
}
DBI::dbExecute(coordinator, "ANALYZE tp")
con_parallel <- connect_one()
DBI::dbExecute(con_parallel, "SET max_parallel_workers_per_gather = 4")
shown <- function(con, name) DBI::dbGetQuery(con, paste("SHOW", name))[[1]]
used <- function(con, names) {
  paste(vapply(names, function(x) paste0(x, " = ", shown(con, x)), ""),
        collapse = ", ")
}
report_settings <- c("max_parallel_workers_per_gather", "shared_buffers",
                     "work_mem", "jit", "enable_partitionwise_aggregate")
shard_con <- connect(1)
described <- c(
  one = used(con_one, report_settings),
  parallel = used(con_parallel, report_settings),
  version = DBI::dbGetQuery(con_one, "SHOW server_version")[[1]],
  coordinator = used(coordinator, report_settings),
  shard = used(shard_con, report_settings),
  fdw = paste(DBI::dbGetQuery(coordinator, paste(
    "SELECT array_to_string(srvoptions, ', ') FROM pg_foreign_server",
    "WHERE srvname = 'shard1'"))[[1]], "(shard1; the others alike)")
)
DBI::dbDisconnect(shard_con)

timed <- function(f) {
  times <- numeric(reps)
  load <- load_average()
  for (r in seq_len(reps)) {
    invisible(gc())
    times[r] <- system.time(value <- f())[["elapsed"]]
  }
  list(time = stats::median(times), value = value,
       load = c(load, load_average()))
}
results <- list()
record <- function(label, run) {
  message(label, ": ", signif(run$time, 3), " s (load ",
          paste(run$load, collapse = " to "), ")")
  results[[label]] <<- run
}
select_on <- function(con, ..., table = "t") {
  function() {
    stepwise(formula, con, table = table, reduce = "database",
             progress = FALSE, ...)
  }
}

record("PostgreSQL, one server, no parallel query",
       timed(select_on(con_one)))
record("PostgreSQL, one server, rows read into R", timed(function() {
  stepwise(formula, con_one, table = "t", reduce = "rows", progress = FALSE)
}))
record("PostgreSQL, one server, 4 parallel workers",
       timed(select_on(con_parallel)))
record("PostgreSQL, coordinator over 3 shards, by = \"shard\"",
       timed(select_on(coordinator, by = "shard")))
record(paste0("PostgreSQL, coordinator over 3 shards of ", parts,
              " partitions, by = \"part\""),
       timed(select_on(coordinator, by = "part", table = "tp")))
# The same two through shards whose sessions of postgres_fdw compile as the
# package's own sessions do (JIT where the server would optimise, never
# inlined; see R/dialect.R), instead of not at all.
fdw_options <- function(servers, options) {
  for (server in servers) {
    DBI::dbExecute(coordinator, paste0("ALTER SERVER ", server,
                                       " OPTIONS (SET options '", options,
                                       "')"))
  }
}
fdw_servers <- c(paste0("shard", seq_len(shards)),
                 paste0("part_", seq_len(shards * parts)))
fdw_options(fdw_servers, paste("-c jit_above_cost=500000",
                               "-c jit_inline_above_cost=-1"))
record(paste("PostgreSQL, coordinator over 3 shards, by = \"shard\",",
             "the shards' JIT optimised only"),
       timed(select_on(coordinator, by = "shard")))
record(paste0("PostgreSQL, coordinator over 3 shards of ", parts,
              " partitions, by = \"part\", the shards' JIT optimised only"),
       timed(select_on(coordinator, by = "part", table = "tp")))
fdw_options(fdw_servers, "-c jit=off")
record("PostgreSQL, one worker per shard, connect(i), by = \"shard\"",
       timed(select_on(coordinator, workers = shards,
                       connect = function(i) connect(i), by = "shard",
                       partition = as.list(rep("1 = 1", shards)))))

# The forms of the cross-product pass, on the sums alone.
forms <- function(con, engine, choices) {
  source <- Tarvex:::chunk_source(con, "t", 1L)
  Tarvex:::local_dialect(con)
  plan <- Tarvex:::database_plan(source, formula, NULL, NULL, globalenv(),
                                 NULL)
  for (form in choices) {
    record(paste0(engine, ", the sums alone, form \"", form, "\""),
           timed(function() {
             Tarvex:::database_sums(plan, source$query, table = source$table,
                                    form = form)$cross
           }))
  }
}
form_names <- c("once", "flat")
forms(con_one, "PostgreSQL one server", form_names)

# DuckDB on the same rows, and ClickHouse over 3 shards.
record("DuckDB, database sums", timed(select_on(duck)))
forms(duck, "DuckDB", form_names)
ch <- clickhouse_start(shards)
if (isTRUE(ch$ok)) {
  ch_con <- clickhouse_connector(ch)()
  DBI::dbExecute(ch_con, "SET max_threads = 4")
  write_clickhouse(ch, "t", template)
  client <- Sys.which("clickhouse-client")
  for (i in seq_len(shards)) {
    path <- file.path(files, paste0("shard", i, ".csv"))
    if (nzchar(client)) {
      status <- system2(client, c("--port", ch$port, "--query", shQuote(
        paste0("INSERT INTO shard", i, ".t FORMAT CSVWithNames"))),
        stdin = path)
      stopifnot(status == 0)
    } else {
      part <- DBI::dbGetQuery(duck, paste("SELECT * FROM t WHERE shard =", i))
      shard_ch <- clickhouse_connector(ch, paste0("shard", i))()
      DBI::dbWriteTable(shard_ch, "t", part, append = TRUE, row.names = FALSE)
      DBI::dbDisconnect(shard_ch)
    }
  }
  ch_threads <- DBI::dbGetQuery(ch_con, paste(
    "SELECT value FROM system.settings WHERE name = 'max_threads'"))[[1]]
  ch_version <- DBI::dbGetQuery(ch_con, "SELECT version()")[[1]]
  described[["clickhouse"]] <- paste0("version ", ch_version,
                                      ", max_threads = ", ch_threads,
                                      " (each shard's query alike)")
  record("ClickHouse, Distributed over 3 shards",
         timed(select_on(ch_con)))
  record("ClickHouse, Distributed over 3 shards, by = \"shard\"",
         timed(select_on(ch_con, by = "shard")))
} else {
  message("No ClickHouse: ", ch$reason)
}
described[["duckdb"]] <- paste0("threads = ", DBI::dbGetQuery(
  duck, "SELECT current_setting('threads')")[[1]])

selections <- Filter(function(r) inherits(r$value, "tarvex_fit") ||
                       inherits(r$value, "tarvex_selection"), results)
reference <- selections[[1L]]$value
same <- vapply(selections, function(r) {
  identical(r$value$selected, reference$selected) &&
    isTRUE(all.equal(coef(r$value), coef(reference), tolerance = 1e-9))
}, logical(1))
cross <- Filter(is.matrix, lapply(results, `[[`, "value"))
base <- results[["PostgreSQL, one server, no parallel query"]]$time
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"),
                           stdout = TRUE), error = function(e) "unknown")
lines <- c(
  "# Selections on a sharded database",
  "",
  paste0(format(n, big.mark = ",", scientific = FALSE), " rows, 20 numeric ",
         "predictors and a 4-level factor (`y ~ . - id - shard - part`); ",
         "medians ",
         "of ", reps, " run", if (reps > 1) "s", ", on one machine (",
         parallel::detectCores(), " cores, shared with other work), every ",
         "server on 127.0.0.1. Made by `bench/shards.R` at commit ", commit,
         "."),
  "",
  "| set-up | seconds | against one server without parallel query | load average before, after |",
  "|---|---|---|---|",
  vapply(names(results), function(label) {
    sprintf("| %s | %.2f | %.2f× | %.1f, %.1f |", label, results[[label]]$time,
            base / results[[label]]$time, results[[label]]$load[1],
            results[[label]]$load[2])
  }, character(1)),
  "",
  paste0("Every selection the same as the first, coefficients within 1e-9: ",
         all(same), ". The forms give the same cross-products to ",
         signif(max(vapply(cross, function(m) {
           max(abs(m - cross[[1L]]) / pmax(1, abs(cross[[1L]])))
         }, numeric(1))), 2), " (relative)."),
  "",
  paste0("Settings of each set-up (PostgreSQL ", described[["version"]],
         " servers made for the run, fsync off; the package's own sessions ",
         "compile the sums' queries only where the server would optimise ",
         "them, never inlined):"),
  "",
  paste0("- ", c("one server", "one server, parallel session",
                 "coordinator", "each shard", "postgres_fdw servers",
                 if (!is.null(described[["clickhouse"]])) "ClickHouse",
                 "DuckDB"), ": ",
         described[c("one", "parallel", "coordinator", "shard", "fdw",
                     if (!is.null(described[["clickhouse"]])) "clickhouse",
                     "duckdb")])
)
writeLines(lines, out)
cat(lines, sep = "\n")
DBI::dbDisconnect(duck, shutdown = TRUE)
unlink(files, recursive = TRUE)
