# Selections whose sums the database computes (`reduce = "database"`), on
# real databases: SQLite and DuckDB files in a temporary folder and a
# PostgreSQL server started for the suite (helper-postgres.R). Each is checked
# against the selection on the same rows read back into a data frame, and
# against lm() and step() on those rows.

set.seed(29)
mixed <- data.frame(
  y = rnorm(120), x1 = rnorm(120), x2 = runif(120, 1, 3), x3 = rnorm(120),
  g = sample(c("north", "south", "east"), 120, replace = TRUE),
  h = sample(c("a", "b"), 120, replace = TRUE),
  w = runif(120, 0.5, 2), z = rnorm(120), stringsAsFactors = FALSE
)
mixed$y <- with(mixed, 2 * x1 - log(x2) + (g == "south") * 1.5 +
                  x1 * (h == "b") + 0.3 * z + rnorm(120))
mixed$y2 <- with(mixed, y / 2 + x3 + rnorm(120))
with_missing <- mixed
with_missing$x1[c(4, 50)] <- NA
with_missing$g[c(7, 90)] <- NA
with_missing$w[11] <- NA
cars <- transform(mtcars, cyl = as.character(cyl), gear = as.character(gear))
# A number the formula finds in its environment, not in the table.
k <- 0.25

# Each case: a label, the formula, the data, other arguments of stepwise()
# and, optionally, the table (a query) to read.
database_cases <- list(
  list("numeric columns", Fertility ~ ., swiss),
  list("factor and character", mpg ~ ., cars),
  list("interaction and transformations",
       y ~ x1 * h + log(x2) + I(x3^2) + sqrt(x2) + exp(x3 * k) + g, mixed),
  list("weights", y ~ x1 + x2 + x3 + g + h, mixed, list(weights = quote(w))),
  list("missing values", y ~ x1 + x2 + x3 + g + h, with_missing,
       list(weights = quote(w))),
  list("offset", y ~ x1 + x3 + g + offset(0.3 * z), mixed),
  list("no intercept", y ~ 0 + g + x1 + h, mixed),
  list("query as table", mpg ~ wt + hp + cyl + qsec, cars, list(),
       DBI::SQL("SELECT * FROM rows WHERE hp > 70")),
  list("several responses", cbind(y, y2) ~ x1 + x2 + x3 + g + h, mixed),
  list("iris", cbind(Sepal.Length, Sepal.Width) ~ .,
       transform(iris, Species = as.character(Species)))
)

# The complete rows that a selection of `formula` on `rows` uses.
complete_rows <- function(formula, rows, weights) {
  vars <- all.vars(formula)
  vars <- if ("." %in% vars) names(rows) else c(vars, weights)
  rows[stats::complete.cases(rows[intersect(vars, names(rows))]), ]
}

for (backend in names(database_backends)) {
  test_that(paste(backend, "computes the selection of the rows in memory"), {
    con <- database_backends[[backend]]()
    for (case in database_cases) {
      args <- if (length(case) > 3) case[[4]] else list()
      table <- if (length(case) > 4) case[[5]] else "rows"
      DBI::dbWriteTable(con, "rows", case[[3]], overwrite = TRUE)
      rows <- if (inherits(table, "SQL")) DBI::dbGetQuery(con, table) else
        DBI::dbReadTable(con, "rows")
      for (criterion in c("AIC", "SL")) {
        label <- paste(backend, case[[1]], criterion)
        sel <- expect_silent(do.call(stepwise, c(
          list(case[[2]], con, table = table, reduce = "database",
               criterion = criterion), args)))
        reference <- do.call(stepwise, c(list(case[[2]], rows,
                                              criterion = criterion), args))
        expect_same_selection(sel, reference, label, tolerance = 1e-8)
        expect_identical(sel$n_obs, reference$n_obs, label = label)
        expect_identical(sel$n_dropped, reference$n_dropped, label = label)
        expect_equal(coef(sel), coef(reference), tolerance = 1e-8,
                     label = label)
      }
      weights <- args$weights
      used <- complete_rows(case[[2]], rows, as.character(weights))
      if (grepl("cbind", deparse1(case[[2]]))) {
        # Independently: the final model as lm() fits it on those rows.
        sel <- do.call(stepwise, c(list(case[[2]], con, table = table,
                                        reduce = "database"), args))
        final <- stats::reformulate(c(sel$selected, "1"),
                                    response = case[[2]][[2]])
        expect_equal(coef(sel), coef(lm(final, data = used)),
                     tolerance = 1e-8, label = paste(backend, case[[1]]))
      } else {
        # Independently: step() on lm() fits of the complete rows.
        fit <- eval(bquote(lm(.(case[[2]]), data = .(used),
                              weights = .(weights))))
        stepped <- stats::step(fit, direction = "backward", trace = 0)
        sel <- do.call(stepwise, c(list(case[[2]], con, table = table,
                                        reduce = "database",
                                        direction = "backward"), args))
        label <- paste(backend, case[[1]], "step()")
        expect_identical(steps_of(sel),
                         trimws(as.character(stepped$anova$Step[-1])),
                         label = label)
        n <- nrow(used)
        final <- if (nrow(sel$history)) utils::tail(sel$history$value, 1) else
          sel$start_value
        expect_equal(final, extractAIC(stepped)[[2]] + n + 2,
                     tolerance = 1e-8, label = label)
        expect_equal(coef(sel), coef(stepped), tolerance = 1e-8,
                     label = label)
        expect_equal(as.numeric(logLik(sel)), as.numeric(logLik(stepped)),
                     tolerance = 1e-8, label = label)
      }
    }
  })

  test_that(paste(backend, "takes the levels given and quotes every name"), {
    con <- database_backends[[backend]]()
    # Names that would end the query and run another if they were pasted in.
    hostile <- "x\"; DROP TABLE keep; --"
    table <- "rows'; DROP TABLE keep; --"
    data <- mixed[c("y", "x1", "x2", "g")]
    names(data)[2] <- hostile
    data$g <- c("it's; DROP TABLE keep; --", "b\"c", "plain")[
      match(data$g, c("north", "south", "east"))]
    DBI::dbWriteTable(con, "keep", data.frame(a = 1), overwrite = TRUE)
    DBI::dbWriteTable(con, table, data, overwrite = TRUE)
    order <- c("plain", "it's; DROP TABLE keep; --", "b\"c")
    sel <- stepwise(y ~ ., con, table = table, reduce = "database",
                    criterion = "SL", sle = 1, sls = 1,
                    levels = list(g = order))
    in_memory <- data
    in_memory$g <- factor(in_memory$g, order)
    reference <- stepwise(y ~ ., in_memory, criterion = "SL", sle = 1, sls = 1)
    expect_same_selection(sel, reference, backend, tolerance = 1e-8)
    expect_equal(coef(sel), coef(reference), tolerance = 1e-8)
    expect_true(DBI::dbExistsTable(con, "keep"))
    expect_true(DBI::dbExistsTable(con, table))
    expect_error(stepwise(y ~ ., con, table = table, reduce = "database",
                          levels = list(g = order[-2])),
                 "has the level \"it's; DROP TABLE keep; --\"", fixed = TRUE)
    expect_true(DBI::dbExistsTable(con, "keep"))
  })

  test_that(paste(backend, "warns where the cross-products lose the digits"), {
    con <- database_backends[[backend]]()
    set.seed(5)
    x1 <- rnorm(300)
    data <- data.frame(x1 = x1, x2 = x1 + 1e-6 * rnorm(300), x3 = rnorm(300))
    data$y <- data$x1 + data$x3 + rnorm(300)
    DBI::dbWriteTable(con, "close", data, overwrite = TRUE)
    expect_warning(stepwise(y ~ ., con, table = "close", reduce = "database"),
                   "condition number of about [0-9.e+]+: .*`reduce = \"rows\"`")
    expect_silent(stepwise(y ~ ., con, table = "close"))
  })

  test_that(paste(backend, "refuses what it can't compute, naming it"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "cars", cars, overwrite = TRUE)
    cases <- list(
      list(mpg ~ poly(hp, 2) + wt,
           "`poly(hp, 2)` can't be computed in the database: `poly()` has no"),
      list(mpg ~ splines::ns(hp, 3) + wt,
           "The term `splines::ns(hp, 3)` can't be computed"),
      list(mpg ~ log(cyl) + wt,
           "column \"cyl\" is categorical, not numeric"),
      list(log(cyl) ~ wt, "The response `log(cyl)` can't be computed"),
      list(mpg ~ wt + nowhere, "`nowhere` is not a column of `table`"),
      list(mpg ~ I((1 / wt)^hp), "its base or exponent can be infinite")
    )
    for (case in cases) {
      error <- expect_error(stepwise(case[[1]], con, table = "cars",
                                     reduce = "database"),
                            case[[2]], fixed = TRUE, label = case[[2]])
      expect_match(conditionMessage(error), "reduce = \"rows\"", fixed = TRUE)
    }
    expect_error(stepwise(mpg ~ wt + nowhere, con, table = "cars",
                          reduce = "database"),
                 "(its columns: \"mpg\", \"cyl\",", fixed = TRUE)
    # An empty table, or a categorical column with no value, has no level to
    # lay a factor out with.
    DBI::dbWriteTable(con, "none", cars[0, ], overwrite = TRUE)
    empty <- cars
    empty$cyl <- NA_character_
    DBI::dbWriteTable(con, "no_cyl", empty, overwrite = TRUE)
    expect_error(stepwise(mpg ~ wt + cyl, con, table = "none",
                          reduce = "database"), "`data` holds no rows.",
                 fixed = TRUE)
    expect_error(stepwise(mpg ~ wt + cyl, con, table = "no_cyl",
                          reduce = "database"),
                 "Column \"cyl\" of `data` has no value on any row",
                 fixed = TRUE)
    expect_error(stepwise(mpg ~ wt, con, table = "cars", reduce = "database",
                          weights = -wt), "`weights` must not be negative")
    expect_error(stepwise(mpg ~ wt, mtcars, reduce = "database"),
                 "needs a database connection as `data`")
  })
}

# Values R can't compute on some rows: zeros and negative numbers under
# log(), sqrt(), division and powers, a zero on a row whose `z` is missing.
set.seed(7)
domain <- data.frame(x = c(0, 0, -1, 2, runif(76, -1, 3)), z = rnorm(80),
                     u = runif(80))
domain$y <- 1 + domain$z - domain$u + 0.5 * domain$x + rnorm(80)
domain$z[1] <- NA
domain$x[10] <- NA
# NaN, which DuckDB keeps as such, is missing to R.
domain$u[5] <- NaN

# Each case: a label, the formula, other arguments of stepwise() and of lm(),
# and whether lm() fits it (FALSE: an infinite value on a row it would use).
domain_cases <- list(
  list("log of negatives", y ~ log(x + 0.25) + z + u, list(), TRUE),
  list("sqrt and fractional powers", y ~ sqrt(x) + I((x + 0.5)^1.5) + z,
       list(), TRUE),
  list("0/0 and -Inf * 0", y ~ I(0 / x) + I(log(x) * 0) + z, list(), TRUE),
  list("Inf - Inf and Inf * 0 in chains",
       y ~ I(u - 1 / x + 1 / (x + 0)) + I(z * (1 / x) * 0) + u, list(), TRUE),
  # exp(-1 / 0) is exp(-Inf), zero: those rows are used.
  list("an infinity R maps back", y ~ I(exp(-1 / x^2)) + z + u, list(), TRUE),
  list("response", sqrt(y) ~ z + u + x, list(), TRUE),
  list("offset", y ~ z + u + offset(log(x + 0.25)), list(), TRUE),
  # The zeros of x weigh nothing: their -Inf of log(x) never enters a fit.
  list("zero weights", y ~ log(x) + z, list(weights = quote(abs(x))), TRUE),
  list("infinite outside subset", y ~ log(x) + z + u,
       list(subset = quote(x != 0 | is.na(z))), TRUE),
  list("subset of a function", y ~ z + u,
       list(subset = quote(log(x) > -1 & sqrt(x) < 1.5)), TRUE),
  list("log(0)", y ~ log(x) + z, list(), FALSE),
  list("1/0", y ~ I(1 / x) + u, list(), FALSE),
  list("negative power of 0", y ~ I(x^-2) + u, list(), FALSE),
  list("exp overflow", y ~ exp(400 * x) + z, list(), FALSE),
  list("infinite response", log(x) ~ z + u, list(), FALSE),
  list("infinite weights", y ~ z + u, list(weights = quote(1 / abs(x))),
       FALSE)
)

for (backend in names(database_backends)) {
  test_that(paste(backend, "leaves out what R can't compute as lm() does"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "domain", domain, overwrite = TRUE)
    rows <- DBI::dbReadTable(con, "domain")
    for (case in domain_cases) {
      label <- paste(backend, case[[1]])
      run <- function(reduce) {
        suppressWarnings(do.call(stepwise, c(
          list(case[[2]], con, table = "domain", reduce = reduce,
               criterion = "SL", sle = 1, sls = 1), case[[3]])))
      }
      fit_lm <- function() {
        suppressWarnings(eval(as.call(c(list(quote(lm), case[[2]],
                                             data = rows), case[[3]]))))
      }
      if (!case[[4]]) {
        expect_error(fit_lm(), "NA/NaN/Inf", label = label)
        expect_error(run("rows"), "has an infinite value", label = label)
        expect_error(run("database"), "has an infinite value in [0-9]+ of",
                     label = label)
        next
      }
      sel <- expect_no_error(run("database"), message = label)
      reference <- run("rows")
      fit <- fit_lm()
      expect_identical(sel$n_obs, reference$n_obs, label = label)
      expect_identical(sel$n_dropped, reference$n_dropped, label = label)
      expect_identical(sel$n_obs, nobs(fit), label = label)
      expect_equal(coef(sel), coef(reference), tolerance = 1e-8,
                   label = label)
      expect_equal(coef(sel), coef(fit)[names(coef(sel))], tolerance = 1e-8,
                   label = label)
      # Columns lm() finds aliased (all zero here) are not selected.
      expect_setequal(names(coef(sel)), names(which(!is.na(coef(fit)))))
      if (is.null(case[[3]]$subset) && is.null(case[[3]]$weights)) {
        # Every row is either used or counted as dropped.
        expect_identical(sel$n_dropped, nrow(rows) - nobs(fit), label = label)
      }
    }
  })

  test_that(paste(backend, "says when `subset` leaves no row"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "cars", cars, overwrite = TRUE)
    sources <- list(
      list(data = cars),
      list(data = chunk_function(cars, 10)),
      list(data = con, table = "cars"),
      list(data = con, table = "cars", chunk_rows = 7),
      list(data = con, table = "cars", reduce = "database")
    )
    for (source in sources) {
      for (weights in list(NULL, quote(wt))) {
        label <- paste(backend, class(source$data)[1], source$reduce,
                       deparse1(weights))
        expect_error(do.call(stepwise, c(list(mpg ~ wt + hp + cyl,
                                              subset = quote(hp > 1000),
                                              weights = weights), source)),
                     "`subset` leaves no row of `data` to fit.", fixed = TRUE,
                     label = label)
      }
    }
    # Rows that `subset` keeps but that have missing values are named so.
    with_na <- transform(cars, wt = NA_real_)
    DBI::dbWriteTable(con, "no_wt", with_na, overwrite = TRUE)
    for (reduce in c("rows", "database")) {
      expect_error(stepwise(mpg ~ wt + hp, con, table = "no_wt",
                            reduce = reduce, subset = hp > 100),
                   "No observation is left to fit", label = reduce)
    }
  })

  test_that(paste(backend, "takes a query ending in `;` or a comment"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "cars", cars, overwrite = TRUE)
    plain <- "SELECT * FROM cars WHERE hp > 90"
    queries <- c(
      paste0(plain, ";"),
      paste0(plain, " -- the stronger cars"),
      paste0(plain, "; -- the stronger cars; all of them\n  "),
      paste0(plain, " ;\n;"),
      # A `;` or `--` in strings, names and comments is not the end.
      paste0("SELECT *, ';' AS s, '--' AS \"t;--\" FROM cars /* ; -- */ ",
             "WHERE hp > 90 AND cyl <> 'x;'")
    )
    reference_rows <- DBI::dbGetQuery(con, plain)
    fit <- lm(mpg ~ wt + hp + qsec + cyl, reference_rows)
    for (query in queries) {
      for (reduce in c("rows", "database")) {
        label <- paste(backend, reduce, query)
        sel <- stepwise(mpg ~ wt + hp + qsec + cyl, con,
                        table = DBI::SQL(query), reduce = reduce,
                        criterion = "SL", sle = 1, sls = 1)
        expect_identical(sel$n_obs, nrow(reference_rows), label = label)
        expect_equal(coef(sel), coef(fit)[names(coef(sel))],
                     tolerance = 1e-8, label = label)
      }
    }
  })

  test_that(paste(backend, "shows each query of the sums as it runs"), {
    skip_if_not_installed("cli")
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "cars", cars, overwrite = TRUE)
    withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
    shown <- character(0)
    withCallingHandlers(
      stepwise(mpg ~ wt + hp + cyl, con, table = "cars", reduce = "database",
               subset = hp > 90, progress = TRUE),
      message = function(m) {
        shown <<- c(shown, conditionMessage(m))
        invokeRestart("muffleMessage")
      }
    )
    # Columns: wt, hp, two of cyl, the response; 15 cross-products. Two
    # passes: the counts with the means, then the centred cross-products;
    # where the columns are computed once per row, the count of every row,
    # then the rest in one scan.
    expected <- c("column types and levels", if (backend == "sqlite") {
      c("counting rows, means of 5 columns (query 1/2)",
        "15 cross-products, 27 rows (query 2/2)")
    } else {
      c("counting rows, means of 5 columns (query 1/2)",
        "means and 15 cross-products (query 2/2)")
    })
    for (status in expected) {
      expect_true(any(grepl(status, shown, fixed = TRUE)), label = status)
    }
  })
}

set.seed(41)
parts <- data.frame(
  x1 = rnorm(2400), x2 = rnorm(2400), x3 = runif(2400), x4 = rnorm(2400),
  g = sample(c("north", "south", "east"), 2400, replace = TRUE),
  w = runif(2400, 0.5, 2), stringsAsFactors = FALSE
)
parts$y <- with(parts, x1 - 0.5 * x3 + (g == "east") + 0.05 * x4 + rnorm(2400))
parts$x2[c(3, 700)] <- NA
parts$g[1500] <- NA

for (backend in c("sqlite", "duckdb", "postgres")) {
  test_that(paste(backend, "partitions give the one-process selection"), {
    skip_on_os("windows")
    # Four workers: more processes than a CRAN check allows.
    skip_on_cran()
    source <- partition_source(backend, parts)
    con <- source$con
    formula <- y ~ x1 + x2 + x3 + x4 + g + x1:g
    conditions <- list("x3 < 0.25", "x3 >= 0.25 AND x3 < 0.5",
                       "x3 >= 0.5 AND x3 < 0.75", "x3 >= 0.75")
    by_group <- list("g = 'north'", "g = 'south'", "g = 'east' OR g IS NULL")
    for (reduce in c("rows", "database")) {
      reference <- stepwise(formula, con, table = "parts", weights = w,
                            reduce = reduce, criterion = "SL", chunk_rows = 300)
      cases <- list(
        list(workers = 2, partition = "x2"),
        list(workers = 4, partition = "x1"),
        list(workers = 2, partition = by_group),
        list(workers = 4, partition = conditions)
      )
      for (case in cases) {
        label <- paste(backend, reduce, case$workers, deparse1(case$partition))
        sel <- stepwise(formula, con, table = "parts", weights = w,
                        reduce = reduce, criterion = "SL", chunk_rows = 300,
                        workers = case$workers, connect = source$connect,
                        partition = case$partition)
        expect_same_selection(sel, reference, label, tolerance = 1e-8)
        expect_identical(sel$n_obs, reference$n_obs, label = label)
        expect_identical(sel$n_dropped, reference$n_dropped, label = label)
        expect_equal(coef(sel), coef(reference), tolerance = 1e-8,
                     label = label)
      }
    }
  })
}

test_that("socket workers have the session's attached packages for `connect`", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not_installed("duckdb")
  # With duckdb loaded the workers are socket processes: a `connect` that
  # calls dbConnect() as this session can (DBI attached) must run there too.
  source <- partition_source("duckdb", parts)
  withr::local_package("DBI")
  path <- DBI::dbGetInfo(source$con)$dbname
  connect <- function() dbConnect(duckdb::duckdb(path, read_only = TRUE))
  formula <- y ~ x1 + x2 + x3 + g
  reference <- stepwise(formula, source$con, table = "parts", reduce = "rows")
  sel <- stepwise(formula, source$con, table = "parts", reduce = "rows",
                  workers = 2, partition = "x3", connect = connect)
  expect_same_selection(sel, reference, "attached", tolerance = 1e-8)
})

# The server's connections from other processes than this one.
other_connections <- function(con) {
  DBI::dbGetQuery(con, paste(
    "SELECT COUNT(*) AS n FROM pg_stat_activity",
    "WHERE usename = 'tarvex' AND pid <> pg_backend_pid()"))$n
}

test_that("a failing share is an error naming it, and no connection stays", {
  skip_on_os("windows")
  connect <- postgres_connector(postgres_server())
  con <- connect()
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "parts", parts, overwrite = TRUE)
  before <- other_connections(con)
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  cases <- list(
    list(list("x1 < 0", "nowhere > 1"),
         "Worker 2 failed on share 2 of `partition` (nowhere > 1): ",
         connect),
    # Fails while reading: the share holds a level `levels` lacks.
    list(list("g = 'north'", "g <> 'north'"),
         "Worker 2 failed on share 2 of `partition` (g <> 'north'): ",
         connect, list(g = c("north", "south"))),
    list("x1", "Worker 1 failed on share 1 of `partition`",
         function() stop("no route to the database")),
    list(list("x1 < 0", "x1 < 1"),
         "but `table` has 2400: each row must meet exactly one condition",
         connect)
  )
  for (workers in list(2, cluster)) {
    for (case in cases) {
      expect_error(stepwise(y ~ x1 + g, con, table = "parts",
                            workers = workers, connect = case[[3]],
                            partition = case[[1]],
                            levels = if (length(case) > 3) case[[4]]),
                   case[[2]], fixed = TRUE)
      expect_identical(other_connections(con), before)
    }
  }
  expect_error(stepwise(y ~ x1, con, table = "parts", workers = 2,
                        connect = connect, partition = "g"),
               "`partition` must name a numeric column of `table`; \"g\" is ",
               fixed = TRUE)
  expect_error(stepwise(y ~ x1, con, table = "parts", workers = 2,
                        partition = "x1"), "`connect` must be a function")
  expect_error(stepwise(y ~ x1, parts, connect = connect, partition = "x1"),
               "need a database connection as `data`")
})

test_that("a DuckDB file is left free by the workers of a failed share", {
  skip_on_os("windows")
  source <- partition_source("duckdb", parts)
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  expect_error(stepwise(y ~ x1 + g, source$con, table = "parts",
                        workers = cluster, connect = source$connect,
                        partition = list("x1 < 0", "nowhere > 1")),
               "Worker 2 failed on share 2", fixed = TRUE)
  # A worker still holding the file would keep this process from writing it.
  DBI::dbDisconnect(source$con, shutdown = TRUE)
  writer <- source$reopen(read_only = FALSE)
  expect_true(DBI::dbExistsTable(writer, "parts"))
  DBI::dbDisconnect(writer, shutdown = TRUE)
})

for (backend in names(database_backends)) {
  test_that(paste(backend, "sums groups of `by` apart, and adds them exactly"), {
    con <- database_backends[[backend]]()
    # Groups of a categorical column with a missing value, of a number, and
    # the rows' shares of workers: each the selection of the rows in memory.
    rows <- parts
    rows$band <- round(rows$x3 * 3)
    DBI::dbWriteTable(con, "parts", rows, overwrite = TRUE)
    formula <- y ~ x1 + x2 + x3 + x4 + g + x1:g
    reference <- stepwise(formula, rows, weights = w, criterion = "SL",
                          subset = x4 > -2)
    fit <- lm(formula(reference),
              rows[stats::complete.cases(rows[all.vars(formula)]), ],
              weights = w, subset = x4 > -2)
    for (by in c("g", "band")) {
      sel <- stepwise(formula, con, table = "parts", weights = w,
                      criterion = "SL", subset = x4 > -2,
                      reduce = "database", by = by, progress = FALSE)
      expect_same_selection(sel, reference, paste(backend, by),
                            tolerance = 1e-9)
      expect_identical(sel$n_dropped, reference$n_dropped)
      expect_equal(coef(sel), coef(fit), tolerance = 1e-9)
    }
    for (reduce in c("database", "auto")) {
      expect_error(stepwise(formula, con, table = "parts", reduce = reduce,
                            by = "nowhere"),
                   "`by` must name a column of `table`; \"nowhere\" is not")
    }
    expect_error(stepwise(formula, con, table = "parts", by = 1),
                 "`by` must be the name of a column of `table`, as a string")
  })
}

# Columns far from 0 for their spread, near it, and with values whose squares
# leave the double range on some rows: grouped by `by`, the sums are written
# in full, and each column must still give lm()'s values.
set.seed(29)
spread <- data.frame(part = rep(1:3, 100), far = 1e6 + rnorm(300),
                     near = rnorm(300, 0.3), g = sample(c("a", "b"), 300, TRUE))
spread$y <- 2 + 0.5 * (spread$far - 1e6) - spread$near + (spread$g == "b") +
  rnorm(300)
tiny <- transform(spread, near = sample(c(-1, 1, 1e-170), 300, TRUE))
# More rows than the first ones whose means the cross-products are first
# taken about, and whose means are a little off (`settled`) or far off
# (`drifting`): each must still give lm()'s values.
set.seed(31)
settled <- data.frame(part = rep(1:3, 800),
                      far = 1e6 + rnorm(2400) + 0.5 * (seq_len(2400) > 1000),
                      near = rnorm(2400, 0.3),
                      g = sample(c("a", "b"), 2400, TRUE))
settled$y <- 2 + 0.5 * (settled$far - 1e6) - settled$near +
  (settled$g == "b") + rnorm(2400)
drifting <- transform(settled, far = far + 30 * (seq_len(2400) > 1000))

for (backend in names(database_backends)) {
  test_that(paste(backend, "sums columns far from and near 0 to lm()'s fit"), {
    con <- database_backends[[backend]]()
    for (name in c("spread", "tiny", "settled", "drifting")) {
      rows <- get(name)
      DBI::dbWriteTable(con, name, rows, overwrite = TRUE)
      fit <- lm(y ~ far + near + g, rows)
      for (by in list(NULL, "part")) {
        label <- paste(backend, name, by)
        sel <- stepwise(y ~ far + near + g, con, table = name, by = by,
                        reduce = "database", criterion = "SL", sle = 1,
                        sls = 1, progress = FALSE)
        expect_equal(coef(sel), coef(fit)[names(coef(sel))],
                     tolerance = 1e-9, label = label)
        expect_equal(deviance(sel), deviance(fit), tolerance = 1e-9,
                     label = label)
      }
    }
  })
}

# PostgreSQL compiles the sums' queries only where it also optimises them,
# and never inlines: each case is the session's JIT settings, and whether
# the sums are compiled under them. auto_explain logs each query's plan,
# with its JIT options where it was compiled.
test_that("PostgreSQL compiles the sums only where it optimises, then resets", {
  skip_on_cran()
  server <- postgres_server()
  con <- postgres_connector(server)()
  withr::defer(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "jit_rows", mixed, overwrite = TRUE)
  DBI::dbExecute(con, "LOAD 'auto_explain'")
  DBI::dbExecute(con, "SET auto_explain.log_min_duration = 0")
  log <- file.path(server$dir, "server.log")
  fit <- lm(y ~ x1 + x2 + g, mixed)
  cases <- list(
    list(c(jit = "on", jit_above_cost = "0", jit_optimize_above_cost = "0",
           jit_inline_above_cost = "0"), TRUE),
    list(c(jit = "on", jit_above_cost = "0",
           jit_optimize_above_cost = "1e+09", jit_inline_above_cost = "0"),
         FALSE),
    list(c(jit = "on", jit_above_cost = "0", jit_optimize_above_cost = "-1",
           jit_inline_above_cost = "0"), FALSE),
    list(c(jit = "off", jit_above_cost = "0", jit_optimize_above_cost = "0",
           jit_inline_above_cost = "0"), FALSE)
  )
  for (case in cases) {
    settings <- case[[1]]
    label <- paste(names(settings), settings, sep = " = ", collapse = ", ")
    for (name in names(settings)) {
      DBI::dbExecute(con, paste0("SET ", name, " = '", settings[[name]], "'"))
    }
    sel <- NULL
    plans <- logged_plans(log, function() {
      sel <<- stepwise(y ~ x1 + x2 + g, con, table = "jit_rows",
                       reduce = "database", criterion = "SL", sle = 1,
                       sls = 1, progress = FALSE)
    })
    sums <- grep("SUM(\"tarvex_", plans, fixed = TRUE, value = TRUE)
    expect_equal(coef(sel), coef(fit)[names(coef(sel))], tolerance = 1e-9,
                 label = label)
    expect_gte(length(sums), 1L)
    compiled <- grepl("Inlining false, Optimization true", sums, fixed = TRUE)
    expect_true(all(compiled == case[[2]]), label = label)
    expect_false(any(grepl("JIT:", sums[!compiled], fixed = TRUE)),
                 label = label)
    after <- unlist(DBI::dbGetQuery(con, paste0(
      "SELECT ", paste0("current_setting('", names(settings), "')",
                        collapse = ", "))))
    expect_equal(unname(after), unname(settings), label = label)
  }
  # Settings the session never set are left so (a reload still reaches
  # them), and a transaction's own are its alone.
  select <- function() {
    stepwise(y ~ x1 + x2 + g, con, table = "jit_rows", reduce = "database",
             progress = FALSE)
  }
  jit_names <- "('jit', 'jit_above_cost', 'jit_inline_above_cost')"
  DBI::dbExecute(con, "RESET ALL")
  select()
  sources <- DBI::dbGetQuery(con, paste(
    "SELECT source FROM pg_settings WHERE name IN", jit_names))$source
  expect_false(any(sources == "session"))
  DBI::dbBegin(con)
  DBI::dbExecute(con, "SET LOCAL jit_above_cost = 42")
  select()
  expect_identical(DBI::dbGetQuery(
    con, "SELECT current_setting('jit_above_cost') AS v")$v, "42")
  DBI::dbCommit(con)
  expect_false(identical(DBI::dbGetQuery(
    con, "SELECT current_setting('jit_above_cost') AS v")$v, "42"))
})

# Main effects and interactions of categorical variables alone (constant
# within each group of their levels, and summed per group), beside a
# numeric interaction, under sum-to-zero contrasts, weights and `subset`,
# with a level that needs quoting.
set.seed(5)
crossed <- data.frame(part = rep(1:4, 100), x = rnorm(400, 2),
                      g = sample(c("o'neil", "b", "c"), 400, TRUE),
                      h = sample(c("u", "v"), 400, TRUE),
                      w = runif(400, 0.5, 2), stringsAsFactors = FALSE)
crossed$y <- with(crossed, x + (g == "b") * (h == "u") + rnorm(400))

for (backend in names(database_backends)) {
  test_that(paste(backend, "sums the columns of factors alone as lm() has"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "crossed", crossed, overwrite = TRUE)
    withr::local_options(contrasts = c("contr.sum", "contr.poly"))
    formula <- y ~ x + g * h + x:h
    fit <- lm(formula, crossed, weights = w, subset = x > 0)
    for (by in list(NULL, "part")) {
      label <- paste(backend, by)
      sel <- stepwise(formula, con, table = "crossed", by = by, weights = w,
                      subset = x > 0, reduce = "database", criterion = "SL",
                      sle = 1, sls = 1, progress = FALSE)
      expect_equal(coef(sel), coef(fit)[names(coef(sel))], tolerance = 1e-10,
                   label = label)
      expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10,
                   label = label)
    }
  })
}

# Groups of `by` that no row is used from, or none at all, and groups whose
# keys differ beyond the 15 digits of as.character() (0.1 + 0.2 and 0.3):
# grouped or not, the same answer as lm() or the same error.
set.seed(11)
keyed <- data.frame(k = sample(c(0.1 + 0.2, 0.3, 1), 200, TRUE),
                    x = rnorm(200, 3), g = sample(c("a", "b"), 200, TRUE))
keyed$y <- keyed$x + (keyed$g == "b") + 3 * (keyed$k == 0.3) + rnorm(200)

for (backend in names(database_backends)) {
  test_that(paste(backend, "sums `by` groups with no rows, and close keys"), {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "keyed", keyed, overwrite = TRUE)
    DBI::dbWriteTable(con, "no_rows", keyed[0, ], overwrite = TRUE)
    DBI::dbWriteTable(con, "unused", transform(keyed, y = NA_real_),
                      overwrite = TRUE)
    fit <- lm(y ~ x + g, keyed)
    cases <- list(list("no_rows", "`data` holds no rows"),
                  list("unused", "No observation is left to fit"))
    for (f in c(y ~ x, y ~ x + g)) {
      for (by in list(NULL, "k")) {
        label <- paste(backend, deparse(f), by)
        for (case in cases) {
          expect_error(stepwise(f, con, table = case[[1]], by = by,
                                reduce = "database", progress = FALSE),
                       case[[2]], label = paste(label, case[[1]]))
        }
      }
    }
    sel <- stepwise(y ~ x + g, con, table = "keyed", by = "k",
                    reduce = "database", criterion = "SL", sle = 1, sls = 1,
                    progress = FALSE)
    expect_equal(coef(sel), coef(fit)[names(coef(sel))], tolerance = 1e-10)
    expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10)
  })
}

# A predictor at 1e-170 has squares below the double range, which the
# database's sums can't hold: an error naming it, and "auto" reads the rows.
# At 1e-90 they can, and no conditioning warning comes from the small scale.
set.seed(7)
scaled <- data.frame(x1 = rnorm(500), x2 = rnorm(500))
scaled$y <- 1 + 2 * scaled$x1 - scaled$x2 + rnorm(500)

for (backend in names(database_backends)) {
  test_that(paste(backend, "says when a column's squares underflow"), {
    con <- database_backends[[backend]]()
    for (s in c(1e-170, 1e-90)) {
      rows <- transform(scaled, x1 = s * x1)
      DBI::dbWriteTable(con, "scaled", rows, overwrite = TRUE)
      fit <- lm(y ~ x1 + x2, rows)
      run <- function(reduce) {
        stepwise(y ~ x1 + x2, con, table = "scaled", reduce = reduce,
                 progress = FALSE)
      }
      if (s < 1e-100) {
        expect_error(run("database"), paste0(
          "values too small for the database's sums|beyond double ",
          "precision's range"))
        sel <- run("auto")
        expect_identical(sel$reduce, "rows")
      } else {
        sel <- expect_no_warning(run("database"))
      }
      expect_equal(coef(sel), coef(fit), tolerance = 1e-10,
                   label = paste(backend, s))
    }
  })
}

test_that("`by` is checked whichever way the rows are reduced", {
  expect_error(stepwise(mpg ~ wt, mtcars, by = "cyl"),
               "`by` groups the sums of a database connection given as `data`",
               fixed = TRUE)
  con <- database_backends$duckdb()
  DBI::dbWriteTable(con, "cars", mtcars)
  expect_error(stepwise(mpg ~ wt, con, table = "cars", reduce = "rows",
                        by = "nowhere"),
               "`by` must name a column of `table`; \"nowhere\" is not one.",
               fixed = TRUE)
  sel <- stepwise(mpg ~ wt + hp, con, table = "cars", reduce = "rows",
                  by = "cyl")
  expect_equal(coef(sel), coef(lm(formula(sel), mtcars)), tolerance = 1e-10)
})

test_that("a `subset` that is no condition is refused as the rows refuse it", {
  con <- database_backends$duckdb()
  DBI::dbWriteTable(con, "cars", mtcars)
  for (subset in list(quote(hp), quote(1:20), quote(hp * 2))) {
    expect_error(do.call(stepwise, list(mpg ~ wt, con, table = "cars",
                                        reduce = "database", subset = subset)),
                 "`subset` must be a logical condition on the columns of",
                 fixed = TRUE, label = deparse1(subset))
  }
})
