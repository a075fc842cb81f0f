# Selecting on a sharded database, against one server, side by side in one
# run, on `n` rows of 20 numeric predictors and a 4-level factor:
#   - PostgreSQL, one server (made for the run, as the tests make theirs)
#     without parallel query: reduce = "database", and reduce = "rows";
#   - a PostgreSQL coordinator over 3 shard servers (postgres_fdw foreign
#     partitions, asynchronous, partitionwise aggregates): reduce =
#     "database" with by = "shard", and one worker per shard, connect(i);
#   - the two forms of the cross-product pass (centred columns computed once
#     per row in a subquery, or in full in every product) on the one server
#     and on DuckDB;
#   - ClickHouse (a Distributed table over 3 local shards) against DuckDB on
#     the same rows, where clickhouse-server is installed.
# Every set-up must give the same selection; the times are the medians of
# `reps` runs. Run from the package root with Tarvex installed:
#   TARVEX_BENCH_ROWS=4e6 Rscript bench/shards.R
# Writes bench/results/shards.md.
suppressPackageStartupMessages({
  library(Tarvex)
  library(testthat)
})
for (f in c("helper-postgres.R", "helper-shards.R")) {
  source(file.path("tests/testthat", f))
}
n <- as.numeric(Sys.getenv("TARVEX_BENCH_ROWS", "1e6"))
reps <- as.integer(Sys.getenv("TARVEX_BENCH_REPS", "3"))
shards <- 3L

set.seed(1)
rows <- as.data.frame(matrix(rnorm(n * 20), n, 20,
                             dimnames = list(NULL, paste0("x", 1:20))))
rows$g <- sample(c("a", "b", "c", "d"), n, replace = TRUE)
rows$shard <- rep(seq_len(shards), length.out = n)
rows$id <- seq_len(n)
rows$y <- rows$x1 - 0.5 * rows$x2 + 0.2 * rows$x3 + (rows$g == "b") +
  rnorm(n)
formula <- y ~ . - id - shard

timed <- function(f) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    gc()
    times[r] <- system.time(value <- f())[["elapsed"]]
  }
  list(time = stats::median(times), value = value)
}
results <- list()
record <- function(label, run) {
  message(label, ": ", signif(run$time, 3), " s")
  results[[label]] <<- run
}

# PostgreSQL: one server, and a coordinator over the shards.
servers <- sharded_postgres(shards)
one <- postgres_start()
stopifnot(isTRUE(one$ok))
connect_one <- postgres_connector(one)
con_one <- connect_one()
DBI::dbWriteTable(con_one, "t", rows, overwrite = TRUE)
DBI::dbExecute(con_one, "ANALYZE t")
DBI::dbExecute(con_one, "SET max_parallel_workers_per_gather = 0")
write_sharded(servers, "t", rows)
connect <- sharded_connector(servers)
coordinator <- connect(0)

record("PostgreSQL, one server, database sums", timed(function() {
  stepwise(formula, con_one, table = "t", reduce = "database",
           progress = FALSE)
}))
record("PostgreSQL, one server, rows read into R", timed(function() {
  stepwise(formula, con_one, table = "t", reduce = "rows", progress = FALSE)
}))
record("PostgreSQL, coordinator over 3 shards, by = \"shard\"",
       timed(function() {
         stepwise(formula, coordinator, table = "t", reduce = "database",
                  by = "shard", progress = FALSE)
       }))
record("PostgreSQL, one worker per shard, connect(i)", timed(function() {
  stepwise(formula, coordinator, table = "t", reduce = "database",
           workers = shards, connect = function(i) connect(i),
           partition = as.list(rep("1 = 1", shards)), progress = FALSE)
}))

# The two forms of the cross-product pass, on the sums alone.
forms <- function(con, engine) {
  source <- Tarvex:::chunk_source(con, "t", 1L)
  Tarvex:::local_dialect(con)
  plan <- Tarvex:::database_plan(source, formula, NULL, NULL, globalenv(),
                                 NULL)
  for (form in c("once", "flat")) {
    record(paste0(engine, ", both passes, form \"", form, "\""),
           timed(function() {
             Tarvex:::database_sums(plan, source$query, table = source$table,
                                    form = form)$cross
           }))
  }
}
forms(con_one, "PostgreSQL one server")

# DuckDB on the same rows, and ClickHouse over 3 shards.
if (requireNamespace("duckdb", quietly = TRUE)) {
  path <- tempfile(fileext = ".duckdb")
  duck <- DBI::dbConnect(duckdb::duckdb(path))
  DBI::dbWriteTable(duck, "t", rows)
  record("DuckDB, database sums", timed(function() {
    stepwise(formula, duck, table = "t", reduce = "database",
             progress = FALSE)
  }))
  forms(duck, "DuckDB")
}
ch <- clickhouse_start(shards)
if (isTRUE(ch$ok)) {
  write_clickhouse(ch, "t", rows)
  con_ch <- clickhouse_connector(ch)()
  DBI::dbExecute(con_ch, "SET max_threads = 4")
  record("ClickHouse, Distributed over 3 shards", timed(function() {
    stepwise(formula, con_ch, table = "t", reduce = "database",
             progress = FALSE)
  }))
  record("ClickHouse, Distributed over 3 shards, by = \"shard\"",
         timed(function() {
           stepwise(formula, con_ch, table = "t", reduce = "database",
                    by = "shard", progress = FALSE)
         }))
} else {
  message("No ClickHouse: ", ch$reason)
}

selections <- Filter(function(r) inherits(r$value, "tarvex_fit") ||
                       inherits(r$value, "tarvex_selection"), results)
reference <- selections[[1L]]$value
same <- vapply(selections, function(r) {
  identical(r$value$selected, reference$selected) &&
    isTRUE(all.equal(coef(r$value), coef(reference), tolerance = 1e-9))
}, logical(1))
cross <- Filter(is.matrix, lapply(results, `[[`, "value"))
base <- results[["PostgreSQL, one server, database sums"]]$time
lines <- c(
  "# Selections on a sharded database",
  "",
  paste0(format(n, big.mark = ","), " rows, 20 numeric predictors and a ",
         "4-level factor (`y ~ . - id - shard`); medians of ", reps,
         " runs, on one machine (", parallel::detectCores(), " cores), every ",
         "server on 127.0.0.1. Made by `bench/shards.R`."),
  "",
  "| set-up | seconds | against one server's sums |",
  "|---|---|---|",
  vapply(names(results), function(label) {
    sprintf("| %s | %.2f | %.2f× |", label, results[[label]]$time,
            base / results[[label]]$time)
  }, character(1)),
  "",
  paste0("Every selection the same as the first, coefficients within 1e-9: ",
         all(same), ". The two forms give the same cross-products to ",
         signif(max(vapply(cross, function(m) {
           max(abs(m - cross[[1L]]) / pmax(1, abs(cross[[1L]])))
         }, numeric(1))), 2), " (relative).")
)
writeLines(lines, "bench/results/shards.md")
cat(lines, sep = "\n")
