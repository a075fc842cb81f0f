# Where a database's rows are reduced: `reduce = "auto"` against the choice
# it should make on each engine, its fallbacks to the rows, and DuckDB's rows
# read in chunks. Every final model is checked against lm() on the same rows,
# read back from the database.

# A connection of each engine, closed when `env` ends.
open_engine <- function(engine, env = parent.frame()) {
  if (engine == "postgres") {
    con <- postgres_connector(postgres_server())()
    withr::defer(DBI::dbDisconnect(con), envir = env)
    return(con)
  }
  skip_if_not_installed(if (engine == "duckdb") "duckdb" else "RSQLite")
  path <- withr::local_tempfile(fileext = paste0(".", engine),
                                .local_envir = env)
  con <- if (engine == "duckdb") {
    DBI::dbConnect(duckdb::duckdb(path, shared_home = FALSE))
  } else {
    DBI::dbConnect(RSQLite::SQLite(), path)
  }
  withr::defer(DBI::dbDisconnect(con, shutdown = TRUE), envir = env)
  con
}

# The final model of `sel` as lm() fits it on `rows`, the rows of the table,
# less those with a missing value in a variable of the selection's formula.
expect_lm_fit <- function(sel, rows, label, tolerance = 1e-8) {
  formula <- sel$selection_call$formula
  vars <- all.vars(formula)
  vars <- if ("." %in% vars) names(rows) else intersect(vars, names(rows))
  rows <- rows[stats::complete.cases(rows[vars]), ]
  final <- stats::reformulate(c(sel$selected, "1"), response = formula[[2L]])
  fit <- lm(final, data = rows)
  expect_equal(coef(sel), coef(fit), tolerance = tolerance, label = label)
  expect_identical(sel$n_obs, nobs(fit), label = label)
}

set.seed(83)
autos <- data.frame(
  x1 = rnorm(400), x2 = runif(400, 1, 4), x3 = rnorm(400), x4 = rnorm(400),
  g = sample(c("north", "south", "east"), 400, replace = TRUE),
  stringsAsFactors = FALSE
)
autos$y <- with(autos, x1 - log(x2) + (g == "east") + 0.1 * x4 + rnorm(400))
autos$x3[c(5, 77, 300)] <- NA
autos$g[c(12, 250)] <- NA

test_that("auto sums in the database on DuckDB and PostgreSQL, not SQLite", {
  chosen <- c(sqlite = "rows", duckdb = "database", postgres = "database")
  for (engine in names(chosen)) {
    con <- open_engine(engine)
    DBI::dbWriteTable(con, "autos", autos, overwrite = TRUE)
    rows <- DBI::dbReadTable(con, "autos")
    for (criterion in c("AIC", "SL")) {
      label <- paste(engine, criterion)
      sel <- expect_silent(stepwise(y ~ x1 + log(x2) + x3 + x4 + g, con,
                                    table = "autos", criterion = criterion))
      expect_identical(sel$reduce, chosen[[engine]], label = label)
      expect_lm_fit(sel, rows, label)
      expect_identical(sel$n_dropped, 5L, label = label)
      shown <- paste(utils::capture.output(print(sel)), collapse = "\n")
      expect_match(shown, if (chosen[[engine]] == "database") {
        "Reduced in the database: its sums, no row read here"
      } else {
        "Reduced here from the rows read (reduce = \"rows\")"
      }, fixed = TRUE, label = label)
    }
    # SQLite is a choice of speed, not a refusal: it has its reason.
    if (engine == "sqlite") {
      expect_match(sel$reduce_reason, "SQLite aggregates slower", fixed = TRUE)
    } else {
      expect_null(sel$reduce_reason)
    }
    # The explicit choices are kept, and say so.
    for (reduce in c("rows", "database")) {
      sel <- stepwise(y ~ x1 + x2 + g, con, table = "autos", reduce = reduce)
      expect_identical(sel$reduce, reduce, label = paste(engine, reduce))
      expect_null(sel$reduce_reason)
      expect_lm_fit(sel, rows, paste(engine, reduce))
    }
  }
  # Other sources have no database to reduce in.
  sel <- stepwise(mpg ~ wt + hp, mtcars)
  expect_null(sel$reduce)
  expect_identical(stepwise(mpg ~ wt + hp, mtcars, reduce = "rows")$selected,
                   sel$selected)
  expect_error(stepwise(mpg ~ wt, mtcars, reduce = "base"),
               "`reduce` must be one of \"auto\", \"rows\", \"database\"",
               fixed = TRUE)
})

test_that("auto reads the rows where the database's sums can't serve", {
  for (engine in c("duckdb", "postgres")) {
    con <- open_engine(engine)
    cars <- transform(mtcars, cyl = as.character(cyl),
                      carb = as.character(carb))
    DBI::dbWriteTable(con, "cars", cars, overwrite = TRUE)
    rows <- DBI::dbReadTable(con, "cars")
    # Each case: the call's own arguments, what the reason must name and the
    # rows lm() fits.
    cases <- list(
      # 18 columns (the intercept apart) and the response: 171 sums.
      list(list(mpg ~ cyl * carb), "171 sums, more than 30 for each of its 3",
           rows),
      list(list(mpg ~ poly(hp, 2) + wt + cyl), "`poly(hp, 2)`", rows),
      list(list(mpg ~ splines::ns(disp, 3) + wt), "`splines::ns(disp, 3)`",
           rows),
      list(list(mpg ~ hp + wt + qsec, subset = quote(substr(cyl, 1, 1) != "4")),
           "`subset`", rows[rows$cyl != "4", ]),
      list(list(mpg ~ hp + wt + cyl, engine = "full"), "full engine", rows)
    )
    for (case in cases) {
      label <- paste(engine, case[[2]])
      sel <- expect_silent(do.call(stepwise, c(case[[1]], list(
        data = con, table = "cars"))))
      expect_identical(sel$reduce, "rows", label = label)
      expect_match(sel$reduce_reason, case[[2]], fixed = TRUE, label = label)
      expect_lm_fit(sel, case[[3]], label)
      shown <- paste(utils::capture.output(print(sel)), collapse = " ")
      expect_match(shown, "not from the database's sums:", fixed = TRUE,
                   label = label)
    }
  }
})

test_that("auto reads the rows where the sums lose the digits", {
  set.seed(5)
  x1 <- rnorm(300)
  close <- data.frame(x1 = x1, x2 = x1 + 1e-6 * rnorm(300), x3 = rnorm(300))
  # The difference of the two columns carries a signal: both stay.
  close$y <- close$x1 + 1e6 * (close$x2 - close$x1) + close$x3 + rnorm(300)
  for (engine in c("duckdb", "postgres")) {
    con <- open_engine(engine)
    DBI::dbWriteTable(con, "close", close, overwrite = TRUE)
    rows <- DBI::dbReadTable(con, "close")
    expect_warning(stepwise(y ~ ., con, table = "close", reduce = "database",
                            direction = "backward"),
                   "condition number of about", label = engine)
    sel <- expect_silent(stepwise(y ~ ., con, table = "close",
                                  direction = "backward"))
    expect_identical(sel$reduce, "rows", label = engine)
    expect_match(sel$reduce_reason, "condition number of about [0-9.e+]+$",
                 label = engine)
    # Both nearly collinear columns stay, and their coefficients are lm()'s
    # to the digits the rows' reduction keeps.
    expect_setequal(sel$selected, c("x1", "x2", "x3"))
    expect_lm_fit(sel, rows, engine, tolerance = 1e-6)
  }
})

test_that("auto on values the database can't compute gives lm()'s fit", {
  # log() of a negative value: NaN for R, an error for PostgreSQL.
  set.seed(12)
  signs <- data.frame(x1 = rnorm(200), x2 = rnorm(200), x3 = runif(200))
  signs$y <- with(signs, x2 + x3 + rnorm(200))
  for (engine in c("duckdb", "postgres")) {
    con <- open_engine(engine)
    DBI::dbWriteTable(con, "signs", signs, overwrite = TRUE)
    rows <- DBI::dbReadTable(con, "signs")
    sel <- suppressWarnings(stepwise(y ~ log(x1) + x2 + x3, con,
                                     table = "signs", criterion = "SL",
                                     sle = 1, sls = 1))
    fit <- suppressWarnings(lm(y ~ log(x1) + x2 + x3, rows))
    expect_equal(coef(sel), coef(fit), tolerance = 1e-8, label = engine)
    expect_identical(sel$n_obs, nobs(fit), label = engine)
  }
})

test_that("DuckDB's rows read in chunks give lm()'s fit", {
  con <- open_engine("duckdb")
  DBI::dbExecute(con,
                 "CREATE TYPE season AS ENUM ('winter', 'spring', 'summer')")
  DBI::dbWriteTable(con, "autos", autos)
  # An ENUM (a factor whose levels are in the type's order, not sorted) and a
  # BIGINT column, as the database holds them.
  DBI::dbExecute(con, paste(
    "CREATE TABLE typed AS SELECT *, CAST(round(x4 * 10) AS BIGINT) AS n,",
    "CAST(CASE WHEN x1 < -0.5 THEN 'winter' WHEN x1 < 0.5 THEN 'summer'",
    "ELSE 'spring' END AS season) AS s FROM autos"))
  rows <- DBI::dbReadTable(con, "typed")
  expect_identical(levels(rows$s), c("winter", "spring", "summer"))
  formula <- y ~ x1 + log(x2) + x3 + g + n + s + x1:g
  whole <- stepwise(formula, con, table = "typed", reduce = "rows",
                    criterion = "SL", sle = 1, sls = 1, chunk_rows = 1000)
  for (chunk_rows in c(1, 7, 64, 399)) {
    label <- paste(chunk_rows, "rows a chunk")
    sel <- stepwise(formula, con, table = "typed", reduce = "rows",
                    criterion = "SL", sle = 1, sls = 1, chunk_rows = chunk_rows)
    fit <- lm(formula, rows)
    expect_equal(coef(sel), coef(fit), tolerance = 1e-8, label = label)
    expect_identical(sel$n_obs, nobs(fit), label = label)
    expect_identical(sel$n_read, 400L, label = label)
    expect_identical(sel$n_dropped, 5L, label = label)
    expect_identical(sel$xlevels$s, levels(rows$s), label = label)
    new <- rows[stats::complete.cases(rows), ][1:20, ]
    expect_equal(predict(sel, new), predict(fit, new), tolerance = 1e-8,
                 label = label)
    expect_same_selection(sel, whole, label)
  }
  # A query, stopped early by a first chunk read alone, and read again: no
  # result stays open on the connection.
  query <- DBI::SQL("SELECT * FROM typed WHERE x2 > 2")
  sel <- stepwise(y ~ x1 + s + g, con, table = query, reduce = "rows",
                  chunk_rows = 50)
  expect_lm_fit(sel, DBI::dbGetQuery(con, query), "query")
  expect_identical(DBI::dbGetQuery(con, "SELECT 1 AS one")$one, 1L)
})

test_that("a DuckDB file read by rows is free for a writer once closed", {
  skip_if_not_installed("duckdb")
  path <- withr::local_tempfile(fileext = ".duckdb")
  writer <- DBI::dbConnect(duckdb::duckdb(path, shared_home = FALSE))
  DBI::dbWriteTable(writer, "autos", autos)
  DBI::dbDisconnect(writer, shutdown = TRUE)
  con <- DBI::dbConnect(duckdb::duckdb(path, read_only = TRUE,
                                       shared_home = FALSE))
  sel <- stepwise(y ~ x1 + x2 + g, con, table = "autos", reduce = "rows",
                  chunk_rows = 30)
  DBI::dbDisconnect(con, shutdown = TRUE)
  # Another process can take the file's write lock only if nothing here
  # still holds the database open.
  script <- sprintf(paste0(
    "con <- DBI::dbConnect(duckdb::duckdb(%s, shared_home = FALSE)); ",
    "DBI::dbExecute(con, 'CREATE TABLE written AS SELECT 1 AS a'); ",
    "DBI::dbDisconnect(con, shutdown = TRUE); cat('written')"),
    deparse(path))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("-e", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE))
  expect_true(any(grepl("written", out)), label = paste(out, collapse = "\n"))
})
