# Selections whose sums the database computes (`reduce = "database"`), on
# real databases: SQLite and DuckDB files in a temporary folder and a
# PostgreSQL server started for the suite (helper-postgres.R). Each is checked
# against the selection on the same rows read back into a data frame, and
# against lm() and step() on those rows.

# Opens a connection of each backend, closed when `env` ends.
database_backends <- list(
  sqlite = function(env = parent.frame()) {
    skip_if_not_installed("RSQLite")
    path <- withr::local_tempfile(fileext = ".sqlite", .local_envir = env)
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    withr::defer(DBI::dbDisconnect(con), envir = env)
    con
  },
  duckdb = function(env = parent.frame()) {
    skip_if_not_installed("duckdb")
    path <- withr::local_tempfile(fileext = ".duckdb", .local_envir = env)
    # Without a home of its own for extensions, duckdb says so on each start.
    drv <- if ("shared_home" %in% names(formals(duckdb::duckdb))) {
      duckdb::duckdb(path, shared_home = FALSE)
    } else {
      duckdb::duckdb(path)
    }
    con <- DBI::dbConnect(drv)
    withr::defer(DBI::dbDisconnect(con, shutdown = TRUE), envir = env)
    con
  },
  postgres = function(env = parent.frame()) {
    server <- postgres_server()
    con <- postgres_connector(server)()
    withr::defer(DBI::dbDisconnect(con), envir = env)
    con
  }
)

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

# Each case: a label, the formula, the data, other arguments of stepwise()
# and, optionally, the table (a query) to read.
database_cases <- list(
  list("numeric columns", Fertility ~ ., swiss),
  list("factor and character", mpg ~ ., cars),
  list("interaction and transformations",
       y ~ x1 * h + log(x2) + I(x3^2) + sqrt(x2) + exp(x3 / 4) + g, mixed),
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
      # Independently: step() on lm() fits of the complete rows.
      if (!grepl("cbind", deparse1(case[[2]]))) {
        weights <- args$weights
        used <- complete_rows(case[[2]], rows, as.character(weights))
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
           "The term `poly(hp, 2)` can't be computed in the database: `poly()`"),
      list(mpg ~ splines::ns(hp, 3) + wt,
           "The term `splines::ns(hp, 3)` can't be computed"),
      list(mpg ~ log(cyl) + wt,
           "column \"cyl\" is categorical, not numeric"),
      list(log(cyl) ~ wt, "The response `log(cyl)` can't be computed"),
      list(mpg ~ wt + nowhere, "`nowhere` is not a column of `table`")
    )
    for (case in cases) {
      expect_error(stepwise(case[[1]], con, table = "cars", reduce = "database"),
                   case[[2]], fixed = TRUE, label = case[[2]])
      expect_error(stepwise(case[[1]], con, table = "cars", reduce = "database"),
                   "reduce = \"rows\"", fixed = TRUE)
    }
    expect_error(stepwise(mpg ~ wt, con, table = "cars", reduce = "database",
                          weights = -wt), "`weights` must not be negative")
    expect_error(stepwise(mpg ~ wt, mtcars, reduce = "database"),
                 "needs a database connection as `data`")
  })
}
