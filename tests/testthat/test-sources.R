# Selections on chunked sources, a real SQLite database in a temporary file
# and chunk functions, against the same rows in a data frame.

set.seed(13)
wide <- as.data.frame(matrix(rnorm(600 * 25), 600, 25))
wide$y <- drop(as.matrix(wide[1:6]) %*% (6:1) / 3) + rnorm(600)
source_cases <- list(
  list("mtcars factors", mpg ~ ., transform(mtcars, cyl = factor(cyl),
                                            gear = factor(gear),
                                            am = as.character(am))),
  list("swiss", Fertility ~ ., swiss),
  list("UScrime", y ~ ., if (requireNamespace("MASS", quietly = TRUE)) MASS::UScrime),
  list("Boston", medv ~ ., if (requireNamespace("MASS", quietly = TRUE)) MASS::Boston),
  list("iris two responses", cbind(Sepal.Length, Sepal.Width) ~ ., iris),
  list("iris three responses",
       cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length + Species,
       iris),
  list("weights", Fertility ~ Agriculture + Examination + Education +
         Catholic, cbind(swiss, w = seq(0.2, 3, length.out = 47)),
       list(weights = quote(w))),
  list("include", mpg ~ ., mtcars, list(include = ~ drat)),
  list("missing values", mpg ~ ., replace(mtcars, cbind(c(3, 8, 20), c(4, 6, 2)),
                                          NA)),
  list("wide", y ~ ., wide)
)

test_that("a database table and chunk functions select as the data frame", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("MASS")
  con <- local_database()
  for (case in source_cases) {
    data <- case[[3]]
    extra <- if (length(case) > 3) case[[4]] else list()
    DBI::dbWriteTable(con, "rows", data, overwrite = TRUE)
    n <- nrow(data)
    for (criterion in c("AIC", "SL")) {
      reference <- do.call(stepwise, c(list(case[[2]], data,
                                            criterion = criterion), extra))
      sources <- list(
        database = list(data = con, table = "rows", chunk_rows = 9),
        query = list(data = con, table = DBI::SQL("SELECT * FROM rows"),
                     chunk_rows = n),
        # The largest chunk size below n that divides it (n itself for a
        # prime n: a single chunk).
        dividing = list(data = chunk_function(data, largest_divisor(n))),
        uneven = list(data = chunk_function(data, 7)),
        # A last chunk of one row.
        single_last = list(data = chunk_function(data, n - 1))
      )
      for (name in names(sources)) {
        sel <- do.call(stepwise, c(list(case[[2]]), sources[[name]],
                                   criterion = criterion, extra))
        label <- paste(case[[1]], criterion, name)
        expect_same_selection(sel, reference, label)
        expect_identical(sel$n_obs, reference$n_obs, label = label)
        expect_identical(sel$n_dropped, reference$n_dropped, label = label)
        expect_s3_class(sel, "tarvex_fit")
        expect_equal(coef(sel), coef(reference), tolerance = 1e-9,
                     label = label)
        expect_equal(vcov(sel), vcov(reference), tolerance = 1e-9,
                     label = label)
        expect_equal(sigma(sel), sigma(reference), tolerance = 1e-9,
                     label = label)
        if (!is.matrix(coef(reference))) {
          expect_equal(summary(sel)$r.squared, summary(reference)$r.squared,
                       tolerance = 1e-9, label = label)
        }
      }
    }
  }
  expect_no_pending_result(con)
})

test_that("a chunked selection prints its counts and keeps no rows", {
  skip_if_not_installed("RSQLite")
  data <- replace(mtcars, cbind(c(3, 8), c(4, 6)), NA)
  sel <- stepwise(mpg ~ ., chunk_function(data, 10))
  expect_output(print(sel), "Rows read: 32, used: 30, dropped for missing values: 2",
                fixed = TRUE)
  expect_output(print(summary(sel)), "Residual standard error")
  expect_error(residuals(sel), "chunked source")
  expect_identical(sel$n_read, 32L)
})

test_that("bad sources give errors that name the problem", {
  skip_if_not_installed("RSQLite")
  con <- local_database()
  DBI::dbWriteTable(con, "cars", transform(mtcars, cyl = as.character(cyl)))
  closed <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbDisconnect(closed)
  base <- transform(mtcars, cyl = as.character(cyl))
  with_new_level <- base
  with_new_level$cyl[30] <- "12"
  retyped <- base
  retyped$hp <- as.character(retyped$hp)
  chunked_badly <- function(make) {
    i <- 0
    function(reset = FALSE) {
      if (reset) {
        i <<- 0
        return(invisible(NULL))
      }
      i <<- i + 1
      make(i)
    }
  }
  cases <- list(
    list(list(data = con, table = DBI::SQL("SELECT * FROM nowhere")),
         "Can't read the rows of `table` from `data`: no such table"),
    list(list(data = closed, table = "cars"),
         "Can't read the rows of `table` from `data`"),
    list(list(data = con), "`table` must name a table"),
    list(list(data = con, table = "cars", levels = list(cyl = c("4", "6"))),
         "Chunk 1 of `data`: column \"cyl\" has the level \"8\""),
    list(list(data = chunk_function(with_new_level, 10),
              levels = list(cyl = c("4", "6", "8"))),
         "Chunk 3 of `data`: column \"cyl\" has the level \"12\""),
    list(list(data = chunked_badly(function(i) {
      if (i == 1) base[1:10, ] else if (i == 2) base[11:20, -4] else NULL
    })), "Chunk 2 of `data` has no column \"hp\""),
    list(list(data = chunked_badly(function(i) {
      if (i == 1) base[1:10, ] else if (i == 2) retyped[11:20, ] else NULL
    })), "column \"hp\" is categorical, but it was numeric in the first chunk"),
    list(list(data = chunked_badly(function(i) if (i == 1) base else "rows")),
         "`data` returned `\"rows\"` as chunk 2: a chunk function must return"),
    list(list(data = chunked_badly(function(i) base[0, ])),
         "`data` holds no rows"),
    list(list(data = con, table = DBI::SQL("SELECT * FROM cars WHERE mpg > 100")),
         "`data` holds no rows"),
    list(list(data = function() NULL), "must take an argument `reset`")
  )
  for (case in cases) {
    expect_error(do.call(stepwise, c(list(mpg ~ wt + hp + cyl), case[[1]])),
                 case[[2]], fixed = TRUE, label = case[[2]])
    expect_no_pending_result(con)
  }
  # The next call works.
  expect_s3_class(stepwise(mpg ~ wt + hp + cyl, con, table = "cars"),
                  "tarvex_selection")
})

test_that("the reduction split over workers selects as one process", {
  skip_on_os("windows")
  sel <- stepwise(y ~ ., wide)
  forked <- stepwise(y ~ ., wide, workers = 2, chunk_rows = 50)
  expect_same_selection(forked, sel, "forked")
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  expect_same_selection(stepwise(y ~ ., wide, workers = cluster, chunk_rows = 70),
                        sel, "cluster")
})

test_that("the printed counts account for the rows outside `subset`", {
  con <- database_backends$duckdb()
  # A missing `wt` on a row that `subset` keeps.
  cars <- replace(mtcars, cbind(5, 6), NA)
  DBI::dbWriteTable(con, "cars", cars)
  for (reduce in c("rows", "database")) {
    sel <- stepwise(mpg ~ wt + hp, con, table = "cars", reduce = reduce,
                    subset = hp > 100)
    expect_output(print(sel), paste0(
      "32, used: ", nobs(lm(mpg ~ wt + hp, cars, subset = hp > 100)),
      ", dropped for missing values: 1, outside `subset` or of weight 0: 9"),
      fixed = TRUE, label = reduce)
  }
})
