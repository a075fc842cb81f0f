# One data path: a data frame, a SQLite table, a query and chunk functions give
# the same selection, and the values of lm() and extractAIC() on its rows.

# Missing values in two candidates, a weight column, and columns that make a
# factor, a poly() basis, an interaction and an offset.
path_data <- local({
  d <- transform(mtcars, w = seq(0.5, 2, length.out = 32))
  d$qsec[c(5, 17)] <- NA
  d$drat[9] <- NA
  d
})
path_cases <- list(
  list("factor, poly(), interaction, offset, missing values",
       mpg ~ factor(cyl) + poly(hp, 2) + wt * am + qsec + drat +
         offset(log(disp) / 4),
       list()),
  list("the same with weights and subset",
       mpg ~ factor(cyl) + poly(hp, 2) + wt * am + qsec + drat +
         offset(log(disp) / 4),
       list(weights = quote(w), subset = quote(carb < 8))),
  list("backward by significance level, weights",
       mpg ~ factor(gear) + poly(disp, 2) + wt + qsec + hp:wt,
       list(weights = quote(w), criterion = "SL", direction = "backward"))
)

# The criterion value of each model along the path, as extractAIC() gives
# it for lm() on the same rows (the package's "AIC" is that plus n + 2).
lm_values <- function(sel, formula, data, args) {
  tt <- terms(formula)
  offsets <- vapply(as.list(attr(tt, "variables"))[-1][attr(tt, "offset")],
                    deparse1, character(1))
  labels <- attr(tt, "term.labels")
  in_model <- if (identical(sel$direction, "backward")) labels else character(0)
  values <- numeric(0)
  for (k in seq_len(nrow(sel$history))) {
    term <- sel$history$term[k]
    in_model <- if (sel$history$action[k] == "enter") c(in_model, term) else
      setdiff(in_model, term)
    model <- reformulate(c(labels[labels %in% in_model], offsets), "mpg")
    # The selection's rows: complete in every variable of `formula`; lm()
    # computes the poly() basis on all rows before it takes them.
    rows <- complete.cases(data[all.vars(formula)]) &
      (if (is.null(args$subset)) TRUE else eval(args$subset, data))
    fit <- eval(bquote(lm(.(model), data = data, weights = .(args$weights),
                          subset = .(rows))))
    values[k] <- extractAIC(fit)[2] + nobs(fit) + 2
  }
  list(values = values, last = fit)
}

test_that("every source gives the same selection, and lm()'s values", {
  skip_if_not_installed("RSQLite")
  con <- local_database()
  DBI::dbWriteTable(con, "rows", path_data)
  n <- nrow(path_data)
  for (case in path_cases) {
    args <- case[[3]]
    reference <- do.call(stepwise, c(list(case[[2]], path_data), args))
    sources <- list(
      frame_chunks = list(data = path_data, chunk_rows = 5),
      full_engine = list(data = path_data, engine = "full"),
      database = list(data = con, table = "rows", chunk_rows = 9),
      query = list(data = con, chunk_rows = n,
                   table = DBI::SQL("SELECT * FROM rows WHERE 1 = 1")),
      dividing = list(data = chunk_function(path_data, largest_divisor(n))),
      uneven = list(data = chunk_function(path_data, 7)),
      single_last = list(data = chunk_function(path_data, n - 1)),
      chunked_full = list(data = chunk_function(path_data, 10),
                          engine = "full")
    )
    for (name in names(sources)) {
      label <- paste(case[[1]], name)
      sel <- do.call(stepwise, c(list(case[[2]]), sources[[name]], args))
      expect_same_selection(sel, reference, label)
      expect_identical(sel$n_obs, reference$n_obs, label = label)
      expect_equal(coef(sel), coef(reference), tolerance = 1e-9,
                   label = label)
    }
    if (is.null(args$criterion)) {
      lm_side <- lm_values(reference, case[[2]], path_data, args)
      expect_lte(max_relative(reference$history$value, lm_side$values), 1e-9,
                 label = case[[1]])
      expect_equal(coef(reference), coef(lm_side$last), tolerance = 1e-9,
                   label = case[[1]])
    }
  }
  expect_no_pending_result(con)
})

test_that("a data frame's selection keeps the whole data's levels and bases", {
  # Chunks of 5 rows hold one or two of cyl's levels, and the poly() basis of
  # a chunk differs from that of the whole data.
  sel <- stepwise(mpg ~ factor(cyl) + poly(hp, 2) + wt, mtcars,
                  direction = "backward", chunk_rows = 5, criterion = "SL",
                  sls = 1)
  fit <- lm(mpg ~ factor(cyl) + poly(hp, 2) + wt, mtcars)
  expect_equal(coef(sel), coef(fit), tolerance = 1e-9)
  expect_identical(sel$xlevels, fit$xlevels)
  ctx <- prepare_selection(call("stepwise", data = quote(mtcars)),
                           mpg ~ factor(cyl) + poly(hp, 2) + wt + am,
                           environment(), chunk_rows = 5)
  expect_identical(ctx$xlevels, list(`factor(cyl)` = c("4", "6", "8")))
  expect_identical(ctx$contrasts, list(`factor(cyl)` = "contr.treatment"))
  new <- mtcars[c(3, 20, 31), ]
  expect_equal(
    predict(lm(mpg ~ factor(cyl) + poly(hp, 2) + wt + am, mtcars), new),
    drop(model.matrix(delete.response(ctx$terms), new,
                      xlev = ctx$xlevels) %*%
           coef(lm(mpg ~ factor(cyl) + poly(hp, 2) + wt + am, mtcars))),
    tolerance = 1e-9
  )
})

test_that("weights with subset, a subset with NA, the response on the right", {
  sel <- stepwise(mpg ~ wt + hp + qsec, mtcars, weights = cyl,
                  subset = am == 1, criterion = "SL", sls = 1,
                  direction = "backward")
  fit <- lm(mpg ~ wt + hp + qsec, mtcars, weights = cyl, subset = am == 1)
  expect_equal(coef(sel), coef(fit), tolerance = 1e-9)
  expect_equal(stepwise(mpg ~ wt + hp + qsec, mtcars, weights = cyl,
                        subset = am == 1)$n_obs, nobs(fit))

  keep <- c(NA, rep(TRUE, 31))
  sel <- stepwise(mpg ~ wt + hp, mtcars, subset = keep, sls = 1,
                  criterion = "SL", direction = "backward")
  expect_equal(coef(sel), coef(lm(mpg ~ wt + hp, mtcars[-1, ])),
               tolerance = 1e-9)
  expect_identical(sel$n_obs, 31L)

  expect_warning(
    sel <- stepwise(mpg ~ mpg + wt, mtcars),
    "the response appeared on the right-hand side and was dropped"
  )
  expect_identical(sel$selected, "wt")
  expect_equal(coef(sel), suppressWarnings(coef(lm(mpg ~ mpg + wt, mtcars))))
})

test_that("bad chunked sources: errors that say what and where", {
  skip_if_not_installed("RSQLite")
  con <- local_database()
  DBI::dbWriteTable(con, "cars", mtcars)
  DBI::dbWriteTable(con, "no_drat", transform(mtcars, drat = NA_real_))
  ignores_reset <- local({
    i <- 0
    function(reset = FALSE) {
      i <<- i + 1
      if (i > 4) NULL else mtcars[(i - 1) * 8 + 1:8, ]
    }
  })
  fails_on_third <- local({
    i <- 0
    function(reset = FALSE) {
      if (reset) {
        i <<- 0
        return(NULL)
      }
      i <<- i + 1
      if (i == 3) stop("the disk is gone")
      if (i > 4) NULL else mtcars[(i - 1) * 8 + 1:8, ]
    }
  })
  # SQLite raises its integer overflow when it reaches row 16, in chunk 2.
  overflows <- DBI::SQL(paste(
    "SELECT mpg, wt, CASE WHEN rowid > 15 THEN abs(-9223372036854775807 - 1)",
    "ELSE 1 END AS hp FROM cars"
  ))
  cases <- list(
    list(list(data = ignores_reset),
         "`data` gave another first chunk on a later pass"),
    list(list(data = fails_on_third),
         "The chunk function `data` failed on chunk 3: the disk is gone"),
    list(list(data = con, table = overflows, chunk_rows = 10,
              formula = mpg ~ wt + hp),
         "Can't read chunk 2 of the rows of `table` from `data`: integer overflow"),
    list(list(data = con, table = "no_drat"),
         "\"drat\" has only missing values"),
    list(list(data = mtcars[0, ]), "`data` has no rows to fit"),
    list(list(data = con, table = DBI::SQL("SELECT * FROM cars WHERE 0")),
         "`data` holds no rows"),
    list(list(data = mtcars, subset = quote(mpg > 100)),
         "`subset` leaves no row of `data` to fit"),
    list(list(data = transform(mtcars, drat = NA)),
         "No observation is left to fit: \"drat\" has only missing values"),
    list(list(data = replace(mtcars, cbind(1:32, rep(c(1, 5), 16)), NA)),
         "32 of 32 rows have missing values.")
  )
  for (case in cases) {
    args <- modifyList(list(formula = mpg ~ wt + hp + drat), case[[1]])
    expect_error(do.call(stepwise, args),
                 case[[2]], fixed = TRUE, label = case[[2]])
    expect_no_pending_result(con)
  }
  # With weights, zero weights are named as a cause; without, they are not.
  expect_error(stepwise(mpg ~ wt, transform(mtcars, w = 0), weights = w),
               "0 of 32 rows have missing values and the rest have weight 0")
})

test_that("chunked sources as a user writes them", {
  skip_if_not_installed("RSQLite")
  con <- local_database()
  cars <- transform(mtcars, cyl = as.character(cyl))
  cars$wt[1:12] <- NA
  reference <- stepwise(mpg ~ wt + hp + cyl, cars)
  # Columns without a declared type: a column with no value in the first
  # chunk takes the type of the first chunk that has one.
  DBI::dbExecute(con, "CREATE TABLE untyped (mpg, wt, hp, cyl)")
  DBI::dbWriteTable(con, "untyped", cars[c("mpg", "wt", "hp", "cyl")],
                    append = TRUE)
  DBI::dbExecute(con, "ATTACH ':memory:' AS other")
  DBI::dbWriteTable(con, DBI::Id(schema = "other", table = "cars"), cars)
  tables <- list(
    "untyped",
    DBI::SQL("SELECT * FROM untyped;"),
    DBI::SQL("SELECT * FROM untyped -- every row"),
    DBI::Id(schema = "other", table = "cars"),
    DBI::Id(table = "untyped")
  )
  for (table in tables) {
    sel <- suppressWarnings(  # RSQLite's notes on what follows the query
      stepwise(mpg ~ wt + hp + cyl, con, table = table, chunk_rows = 10)
    )
    expect_same_selection(sel, reference, format(table))
    expect_equal(coef(sel), coef(reference), tolerance = 1e-9)
    expect_no_pending_result(con)
  }
})

test_that("a failed worker is named and the pool is left stopped", {
  skip_on_cran()
  skip_on_os("windows")
  cluster <- parallel::makeCluster(2)
  pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
  # The second worker dies after it has the data, before the first step.
  suppressMessages(trace("run_selection", bquote(tools::pskill(.(pids[2]))),
                         print = FALSE, where = asNamespace("Tarvex")))
  expect_error(stepwise(mpg ~ ., mtcars, workers = cluster),
               "Worker 2 of `workers` stopped answering while scoring",
               fixed = TRUE)
  suppressMessages(untrace("run_selection", where = asNamespace("Tarvex")))
  for (node in cluster) try(close(node$con), silent = TRUE)
  expect_error(stepwise(mpg ~ ., mtcars, workers = cluster),
               "of `workers` stopped answering while starting the selection",
               fixed = TRUE)
  before <- nrow(showConnections())
  suppressMessages(trace("run_selection", quote(tools::pskill(unlist(
    parallel::clusterCall(ctx$pool$cluster[2], Sys.getpid)))),
    print = FALSE, where = asNamespace("Tarvex")))
  expect_error(stepwise(mpg ~ ., mtcars, workers = 2),
               "Worker 2 of `workers` stopped answering", fixed = TRUE)
  suppressMessages(untrace("run_selection", where = asNamespace("Tarvex")))
  expect_identical(nrow(showConnections()), before)
})

test_that("progress is shown when asked, never otherwise", {
  skip_if_not_installed("cli")
  withr::local_options(cli.progress_show_after = 0)
  expect_silent(stepwise(mpg ~ ., mtcars, progress = FALSE))
  shown <- capture.output(
    sel <- stepwise(mpg ~ ., chunk_function(mtcars, 10), progress = TRUE),
    type = "message"
  )
  expect_true(any(grepl("Reading rows", shown)))
  expect_error(stepwise(mpg ~ wt, mtcars, progress = NA),
               "`progress` must be `TRUE` or `FALSE`")
})

test_that("a data frame folded chunk by chunk gives lm()'s and step()'s values", {
  # A column far from zero (its digits would go in cross-products), weights,
  # chunks of 700 and 50 rows, a nearly collinear pair: the removals are
  # scored from downdates of the model kept across steps.
  set.seed(11)
  n <- 4000
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = 1e4 + rnorm(n),
                  f = factor(sample(letters[1:3], n, TRUE)),
                  w = runif(n, 0.5, 2))
  d$x4 <- d$x1 + 0.5 * rnorm(n)
  d$x5 <- d$x2 + 1e-3 * rnorm(n)
  d$y <- 2 * d$x1 - d$x3 + as.integer(d$f) + rnorm(n)
  cases <- list(
    list(y ~ x1 + x2 + x3 + x4 + f, list(chunk_rows = 700)),
    list(y ~ x1 + x2 + x3 + x4 + f, list(chunk_rows = 700, weights = quote(w))),
    list(y ~ x1 + x2 + x3 + x4 + f, list(chunk_rows = 50)),
    list(y ~ x1 + x2 + x3 + x4 + x5 + f, list(chunk_rows = 700))
  )
  for (case in cases) {
    args <- case[[2]]
    sel <- do.call(stepwise, c(list(case[[1]], d, direction = "backward",
                                    progress = FALSE), args))
    full <- eval(bquote(lm(.(case[[1]]), d, weights = .(args$weights))))
    expect_equal(sel$start_value, extractAIC(full)[2] + n + 2,
                 tolerance = 1e-10)
    ref <- step(full, trace = 0)
    expect_setequal(sel$selected, attr(terms(ref), "term.labels"))
    expect_equal(tail(sel$history$value, 1), extractAIC(ref)[2] + n + 2,
                 tolerance = 1e-10)
    expect_equal(coef(sel)[names(coef(ref))], coef(ref), tolerance = 1e-10)
  }
})
