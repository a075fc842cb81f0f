# Selections on sharded databases that the tests build (helper-shards.R): a
# PostgreSQL coordinator over two shard servers through postgres_fdw foreign
# partitions, and a ClickHouse Distributed table over local shards. Each is
# checked against the selection of the same rows in memory and lm(); the
# coordinator's plans (auto_explain, in its log) against the aggregates
# running on the shards.

set.seed(53)
sharded_rows <- data.frame(
  id = seq_len(1200L), shard = rep(1:2, each = 600L),
  x1 = rnorm(1200), x2 = runif(1200, 1, 3), x3 = rnorm(1200),
  x4 = rnorm(1200), g = sample(c("north", "south", "east"), 1200, TRUE),
  w = runif(1200, 0.5, 2), stringsAsFactors = FALSE
)
sharded_rows$y <- with(sharded_rows, x1 - log(x2) + (g == "east") +
                         0.05 * x4 + 0.4 * shard + rnorm(1200))
sharded_rows$x3[c(5, 900)] <- NA
sharded_rows$g[700] <- NA
sharded_formula <- y ~ x1 + log(x2) + x3 + x4 + g + x1:g

# The selection of the rows in memory and lm() of its final terms: what the
# sharded selection `sel` must give.
expect_sharded_selection <- function(sel, label, weighted = TRUE) {
  # The rows the selection uses: complete in every variable of the formula,
  # not only in those of the final terms that lm() is given.
  reference <- if (weighted) {
    stepwise(sharded_formula, sharded_rows, weights = w, criterion = "SL",
             subset = x1 > -2)
  } else {
    stepwise(sharded_formula, sharded_rows, criterion = "SL",
             subset = x1 > -2)
  }
  rows <- sharded_rows[stats::complete.cases(
    sharded_rows[all.vars(sharded_formula)]), ]
  expect_same_selection(sel, reference, label, tolerance = 1e-9)
  expect_identical(sel$n_obs, reference$n_obs, label = label)
  expect_identical(sel$n_dropped, reference$n_dropped, label = label)
  fit <- if (weighted) {
    lm(formula(reference), rows, weights = w, subset = x1 > -2)
  } else {
    lm(formula(reference), rows, subset = x1 > -2)
  }
  expect_equal(coef(sel), coef(fit), tolerance = 1e-9, label = label)
}

# The connections to the server of `con` from other sessions than its own.
open_connections <- function(con) {
  DBI::dbGetQuery(con, paste(
    "SELECT COUNT(*) AS n FROM pg_stat_activity",
    "WHERE usename = 'tarvex' AND pid <> pg_backend_pid()"))$n
}

# A coordinator over two shards that hold `sharded_rows` as `table`, its
# session's plans logged by auto_explain with what each shard was sent:
# `con`, `connect` (see sharded_connector()) and `plans_of(f)`, the plans of
# the queries f() runs (not those of EXPLAIN statements, which run nothing
# on the shards). The connection closes when `env` ends.
explained_coordinator <- function(table, env = parent.frame()) {
  servers <- sharded_postgres(2L)
  connect <- sharded_connector(servers)
  write_sharded(servers, table, sharded_rows)
  con <- connect(0)
  withr::defer(DBI::dbDisconnect(con), envir = env)
  DBI::dbExecute(con, "LOAD 'auto_explain'")
  DBI::dbExecute(con, "SET auto_explain.log_min_duration = 0")
  DBI::dbExecute(con, "SET auto_explain.log_verbose = on")
  log <- file.path(servers[[1L]]$dir, "server.log")
  plans_of <- function(f) {
    plans <- logged_plans(log, f)
    explained <- grepl("Query Text: EXPLAIN ", plans, fixed = TRUE)
    paste(plans[!explained], collapse = "LOG:  duration: ")
  }
  list(con = con, connect = connect, plans_of = plans_of)
}

test_that("a sharded PostgreSQL sums each shard's rows on the shard", {
  skip_on_os("windows")
  skip_on_cran()
  coordinator <- explained_coordinator("sales")
  con <- coordinator$con
  connect <- coordinator$connect
  sel <- NULL
  plans <- coordinator$plans_of(function() {
    sel <<- stepwise(sharded_formula, con, table = "sales", weights = w,
                     subset = x1 > -2, criterion = "SL", reduce = "database",
                     by = "shard", progress = FALSE)
  })
  expect_identical(sel$reduce, "database")
  expect_sharded_selection(sel, "coordinator, by shard")
  # Both passes: each shard's partition a foreign scan of its aggregate,
  # the shards asked at once, and no row brought back to be summed here.
  sums <- regmatches(plans, gregexpr(
    "Relations: Aggregate on \\(public\\.sales_[12] ", plans))[[1]]
  expect_setequal(sub(".*(sales_[12]) $", "\\1", sums),
                  c("sales_1", "sales_2"))
  expect_gte(length(sums), 4L)
  expect_match(plans, "Async Foreign Scan", fixed = TRUE)
  expect_match(plans, "Remote SQL: SELECT shard, sum(", fixed = TRUE)
  expect_no_match(plans, "Partial Aggregate", fixed = TRUE)

  # Without `by`, the same sums through the coordinator.
  sel <- stepwise(sharded_formula, con, table = "sales", weights = w,
                  subset = x1 > -2, criterion = "SL", reduce = "database",
                  progress = FALSE)
  expect_sharded_selection(sel, "coordinator")
  # One worker on each shard, which connect(i) opens for share i.
  for (reduce in c("database", "rows")) {
    sel <- stepwise(sharded_formula, con, table = "sales", weights = w,
                    subset = x1 > -2, criterion = "SL", reduce = reduce,
                    workers = 2, connect = function(i) connect(i),
                    partition = list("1 = 1", "1 = 1"), progress = FALSE)
    expect_sharded_selection(sel, paste("a worker per shard,", reduce))
  }
})

test_that("with `by`, the leader's own queries run on the shards too", {
  skip_on_os("windows")
  skip_on_cran()
  coordinator <- explained_coordinator("leader")
  con <- coordinator$con
  connect <- coordinator$connect
  plans_of <- coordinator$plans_of
  # The levels of `g`, and the count of every row against the shares'
  # (one worker on each shard): each shard groups its own rows, and no
  # shard is sent a query without an aggregate (its rows brought here).
  cases <- list(
    list(label = "the levels", args = list()),
    list(label = "the given levels",
         args = list(levels = list(g = c("east", "north", "south")))),
    list(label = "the count of the shares",
         args = list(workers = 2, connect = function(i) connect(i),
                     partition = list("1 = 1", "1 = 1")))
  )
  for (case in cases) {
    plans <- plans_of(function() {
      sel <- do.call(stepwise, c(list(sharded_formula, con, table = "leader",
                                      weights = quote(w),
                                      subset = quote(x1 > -2),
                                      criterion = "SL", reduce = "database",
                                      by = "shard", progress = FALSE),
                                 case$args))
      expect_sharded_selection(sel, case$label)
    })
    remote <- regmatches(plans, gregexpr("Remote SQL: [^\n]*", plans))[[1]]
    expect_gte(length(remote), 2L)
    expect_true(all(grepl("GROUP BY", remote, fixed = TRUE)),
                label = paste(case$label, "every remote query grouped"))
    expect_no_match(plans, "Partial", fixed = TRUE)
  }
  # A level the rows have and `levels` doesn't, found on the shards.
  expect_error(
    stepwise(sharded_formula, con, table = "leader", reduce = "database",
             by = "shard", levels = list(g = c("east", "north")),
             progress = FALSE),
    "has the level \"south\", which is not among its levels", fixed = TRUE)
})

test_that("a shard that stops mid-query is an error naming it", {
  skip_on_os("windows")
  skip_on_cran()
  servers <- sharded_postgres(2L)
  connect <- sharded_connector(servers)
  # Shard 2's rows come 4 ms apart, and it is stopped while a worker sums
  # them. The leader reads shard 1, which answers at once.
  rows <- sharded_rows[c(1:40, 601:1200), ]
  write_sharded(servers, "slow", rows, slow = 2L)
  con <- connect(1)
  on.exit(DBI::dbDisconnect(con))
  before <- open_connections(con)
  server <- servers[[3L]]
  stop_command <- postgres_stop_command(server)
  run_later(paste(stop_command, "> /dev/null 2>&1"), 1.5)
  expect_error(
    stepwise(sharded_formula, con, table = "slow", reduce = "database",
             workers = 2, connect = function(i) connect(i),
             partition = list("1 = 1", "1 = 1"),
             levels = list(g = c("east", "north", "south")),
             progress = FALSE),
    "Worker 2 failed on share 2 of `partition` (1 = 1): ", fixed = TRUE)
  expect_identical(open_connections(con), before)
  # The coordinator names the shard it can't reach.
  coordinator <- connect(0)
  on.exit(DBI::dbDisconnect(coordinator), add = TRUE)
  expect_error(
    stepwise(sharded_formula, coordinator, table = "slow",
             reduce = "database", by = "shard", progress = FALSE),
    "\"shard2\"", fixed = TRUE)
})

test_that("ClickHouse sums a Distributed table on its shards", {
  skip_on_os("windows")
  skip_on_cran()
  server <- clickhouse_server()
  rows <- transform(sharded_rows, shard = rep(1:3, 400))
  write_clickhouse(server, "sales", rows)
  con <- clickhouse_connector(server)()
  on.exit(DBI::dbDisconnect(con))
  for (by in list(NULL, "shard")) {
    sel <- stepwise(sharded_formula, con, table = "sales", weights = w,
                    subset = x1 > -2, criterion = "SL", reduce = "database",
                    by = by, progress = FALSE)
    expect_identical(sel$reduce, "database")
    expect_sharded_selection(sel, paste("ClickHouse", deparse1(by)))
  }
  # What the shards were sent: sums, each answered by a row per group.
  DBI::dbExecute(con, "SYSTEM FLUSH LOGS")
  sent <- DBI::dbGetQuery(con, paste(
    "SELECT query, result_rows FROM system.query_log",
    "WHERE is_initial_query = 0 AND lower(query) LIKE '%sum(%'"))
  expect_gt(nrow(sent), 0L)
  expect_true(all(sent$result_rows <= 1), label = "rows per shard")
})

# More columns than rows: the sums' factor has no more rows than the rows
# used, as the compiled step requires of a reduced form, whatever rank
# rounding gives the cross-products (which can exceed the rows' on engines
# that sum in another order). The trace scores every candidate by the
# compiled step, on the full factor.
test_that("the sums of fewer rows than columns select as the rows do", {
  skip_on_os("windows")
  skip_on_cran()
  set.seed(71)
  wide <- as.data.frame(matrix(rnorm(30 * 40), 30, 40,
                               dimnames = list(NULL, paste0("x", 1:40))))
  wide$g <- sample(c("a", "b", "c"), 30, TRUE)
  wide$y <- wide$x1 - wide$x2 + (wide$g == "b") + rnorm(30, sd = 0.5)
  wide$shard <- rep(1:3, 10)
  formula <- y ~ . - shard
  # The model of every term fits the rows exactly, as the selections say.
  perfect <- function(x) {
    withCallingHandlers(x, warning = function(w) {
      if (grepl("essentially perfect fit", conditionMessage(w))) {
        invokeRestart("muffleWarning")
      }
    })
  }
  env <- environment()
  connections <- list(
    duckdb = function() database_backends$duckdb(env),
    clickhouse = function() {
      server <- clickhouse_server()
      write_clickhouse(server, "wide", wide)
      con <- clickhouse_connector(server)()
      withr::defer(DBI::dbDisconnect(con), envir = env)
      con
    }
  )
  for (engine in names(connections)) {
    con <- tryCatch(connections[[engine]](), skip = function(e) NULL)
    if (is.null(con)) next
    if (engine != "clickhouse") DBI::dbWriteTable(con, "wide", wide)
    for (direction in c("forward", "both")) {
      label <- paste(engine, direction)
      reference <- perfect(stepwise(formula, wide, criterion = "SL",
                                    direction = direction))
      traced <- NULL
      output <- capture.output(traced <- perfect(stepwise(
        formula, con, table = "wide", criterion = "SL", direction = direction,
        reduce = "database", trace = TRUE, progress = FALSE)))
      expect_identical(traced$reduce, "database")
      expect_same_selection(traced, reference, label, tolerance = 1e-8)
      models <- function(lines) grep("^y ~", lines, value = TRUE)
      expect_identical(models(output), models(capture.output(perfect(
        stepwise(formula, wide, criterion = "SL", direction = direction,
                 trace = TRUE)))), label = label)
      fit <- lm(formula(reference), wide)
      expect_equal(coef(traced), coef(fit), tolerance = 1e-8, label = label)
    }
  }
})
