# The reduced engine against the full-data one, and selections that do not
# depend on the units of the predictors.

mtcars_factors <- transform(mtcars, cyl = factor(cyl), gear = factor(gear),
                            am = factor(am))
uscrime <- if (requireNamespace("MASS", quietly = TRUE)) MASS::UScrime
boston <- if (requireNamespace("MASS", quietly = TRUE)) MASS::Boston
iris3 <- transform(iris, Species = factor(Species))
dup <- transform(mtcars, wt_copy = wt, sum_col = hp + qsec,
                 cyl = factor(cyl), gear = factor(gear))
weighted <- cbind(swiss, w = seq(0.2, 3, length.out = nrow(swiss)))
# Two factors whose interaction has a combination that never occurs.
sparse <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
sparse <- sparse[!(sparse$cyl == "8" & sparse$gear == "4") &
                   !(sparse$cyl == "4" & sparse$gear == "3"), ]

engine_cases <- list(
  list("mtcars factors", mpg ~ wt + hp + qsec + cyl + gear + am + disp,
       mtcars_factors),
  list("swiss", Fertility ~ ., swiss),
  list("UScrime", y ~ ., uscrime),
  list("Boston", medv ~ ., boston),
  list("iris two responses", cbind(Sepal.Length, Sepal.Width) ~
         Petal.Length + Petal.Width + Species, iris3),
  list("iris three responses", cbind(Sepal.Length, Sepal.Width, Petal.Width) ~
         Petal.Length + Species, iris3),
  list("weights", Fertility ~ ., weighted, list(weights = quote(w))),
  list("include", mpg ~ ., mtcars, list(include = ~ drat + carb)),
  list("wide blocks", mpg ~ poly(wt, 3) + poly(hp, 2) + cyl + gear + qsec,
       mtcars_factors),
  list("interactions", mpg ~ (wt + hp + cyl)^2, mtcars_factors),
  list("collinear and duplicated", mpg ~ wt + wt_copy + hp + qsec + sum_col +
         cyl + gear, dup),
  list("empty interaction cells", mpg ~ cyl * gear + wt, sparse),
  list("no intercept", mpg ~ 0 + wt + hp + qsec + drat, mtcars)
)

test_that("the reduced engine takes the full engine's path with its values", {
  skip_if_not_installed("MASS")
  for (case in engine_cases) {
    extra <- if (length(case) > 3) case[[4]] else list()
    criteria <- if (case[[1]] %in% c("mtcars factors", "iris two responses")) {
      tarvex_criteria
    } else {
      c("SL", "AIC", "BIC", "adjRsq")
    }
    for (criterion in criteria) {
      for (direction in c("forward", "backward", "both")) {
        args <- c(list(case[[2]], case[[3]], direction = direction,
                       criterion = criterion, sle = 0.2, sls = 0.2), extra)
        full <- do.call(stepwise, c(args, engine = "full"))
        # Chunks of 7 rows, which divide none of these data sets' row counts.
        reduced <- do.call(stepwise, c(args, chunk_rows = 7))
        label <- paste(case[[1]], criterion, direction)
        expect_true(reduced$n_obs == full$n_obs, label = label)
        expect_same_selection(reduced, full, label)
      }
    }
  }
})

test_that("the reduced engine steps on a factor no larger than the columns", {
  sel <- stepwise(mpg ~ ., mtcars, engine = "reduced")
  ctx <- prepare_selection(call("stepwise", data = quote(mtcars)), mpg ~ .,
                           environment(), "reduced")
  expect_true(ctx$reduced)
  expect_identical(dim(ctx$xw), c(12L, 11L))
  # Cross-products of the unit-scaled design and the responses are the data's.
  x <- model.matrix(mpg ~ ., mtcars)
  x <- sweep(x, 2, sqrt(colSums(x^2)), "/")
  expect_equal(crossprod(cbind(ctx$xw, ctx$yw)), crossprod(cbind(x, mtcars$mpg)),
               ignore_attr = TRUE, tolerance = 1e-12)
  # With no more rows than columns the rows are used as they are.
  small <- prepare_selection(call("stepwise", data = quote(mtcars[1:8, ])),
                             mpg ~ ., environment(), "reduced")
  expect_false(small$reduced)
  expect_identical(nrow(small$xw), 8L)
})

test_that("rescaling one predictor changes neither the path nor the values", {
  cases <- list(list(mpg ~ ., mtcars), list(Fertility ~ ., swiss),
                list(Employed ~ ., longley))
  for (case in cases) {
    data <- case[[2]]
    predictors <- setdiff(names(data), all.vars(case[[1]])[1])
    for (direction in c("forward", "backward", "both")) {
      for (engine in c("reduced", "full")) {
        reference <- stepwise(case[[1]], data, direction = direction,
                              engine = engine)
        for (column in predictors) {
          for (factor in c(1e-8, 1e-3, 1e3, 1e8)) {
            scaled <- data
            scaled[[column]] <- scaled[[column]] * factor
            label <- paste(deparse(case[[1]]), direction, engine, column, factor)
            expect_same_selection(
              stepwise(case[[1]], scaled, direction = direction, engine = engine),
              reference, label
            )
          }
        }
      }
    }
  }
  # Cubic inches to cubic millimetres, as a user might convert them.
  mt <- mtcars
  mt$disp <- mt$disp * 16387.064
  sel <- stepwise(mpg ~ ., mt)
  expect_false(is.na(sel$start_value))
  expect_identical(steps_of(sel), steps_of(stepwise(mpg ~ ., mtcars)))
})

test_that("longley's AIC paths are step()'s in both engines", {
  full <- lm_in(Employed ~ ., longley)
  empty <- lm_in(Employed ~ 1, longley)
  for (engine in c("reduced", "full")) {
    expect_identical(
      steps_of(stepwise(Employed ~ ., longley, direction = "backward",
                        engine = engine)),
      step_path(full, direction = "backward"), label = engine
    )
    expect_identical(
      steps_of(stepwise(Employed ~ ., longley, direction = "forward",
                        engine = engine)),
      step_path(empty, scope = formula(full), direction = "forward"),
      label = engine
    )
  }
})

test_that("a starting model that fits exactly still has a score", {
  data <- data.frame(x = 1:20, z = sin(1:20), u = cos(1:20))
  data$y <- 3 * data$x + 2
  for (engine in c("reduced", "full")) {
    sel <- suppressWarnings(stepwise(y ~ x + z + u, data, engine = engine,
                                     direction = "backward"))
    expect_false(is.na(sel$start_value), label = engine)
  }
})

test_that("infinite values are refused before any step, naming where", {
  data <- mtcars
  data$hp[4] <- Inf
  expect_error(stepwise(mpg ~ wt + hp, data),
               "The design column `hp` has an infinite value in row 4",
               fixed = TRUE)
  data <- mtcars
  data$mpg[2] <- -Inf
  expect_error(stepwise(mpg ~ wt + hp, data, engine = "full"),
               "The response `mpg` has an infinite value in row 2", fixed = TRUE)
  expect_error(stepwise(cbind(mpg, qsec) ~ wt + hp, data),
               "The response `mpg` has an infinite value in row 2", fixed = TRUE)
  expect_error(stepwise(mpg ~ wt + hp, mtcars, weights = replace(wt, 3, Inf)),
               "`weights` has an infinite value in row 3", fixed = TRUE)
  expect_error(stepwise(mpg ~ wt + offset(replace(hp, 5, Inf)), mtcars),
               "The offset has an infinite value in row 5", fixed = TRUE)
})

test_that("screened steps on wide data take the full engine's path", {
  set.seed(7)
  n <- 300
  x <- matrix(rnorm(n * 30), n, 30, dimnames = list(NULL, paste0("x", 1:30)))
  data <- data.frame(x)
  # A nearly aliased column, an exact duplicate and a column far larger than
  # the others.
  data$near <- data$x1 + 1e-5 * rnorm(n)
  data$copy <- data$x3
  data$big <- 1e9 * data$x4 + rnorm(n)
  data$y <- drop(x[, 1:8] %*% seq(1, 0.2, length.out = 8)) + rnorm(n)
  for (criterion in tarvex_criteria) {
    for (direction in c("forward", "backward", "both")) {
      args <- list(y ~ ., data, direction = direction, criterion = criterion,
                   sle = 0.3, sls = 0.3)
      # The near-aliased pair has a condition number near 1e5: a removal
      # that changes the fit little is scored from a difference of two close
      # sums of squares, which both engines round differently.
      expect_same_selection(do.call(stepwise, args),
                            do.call(stepwise, c(args, engine = "full")),
                            paste(criterion, direction), tolerance = 1e-7)
    }
  }
})

test_that("candidates an update would score inaccurately are refitted", {
  set.seed(11)
  n <- 60
  data <- data.frame(matrix(rnorm(n * 6), n, 6,
                            dimnames = list(NULL, paste0("x", 1:6))))
  # Columns within 1e-3 to 1e-6 of the span of others, a term of two such
  # columns, and a response that x1 and x2 fit to 1e-8 of its sum of squares:
  # the candidate that completes the fit leaves almost nothing of the
  # residual.
  data$near3 <- data$x2 + 1e-3 * rnorm(n)
  data$near5 <- data$x3 - data$x4 + 1e-5 * rnorm(n)
  data$near6 <- data$x1 + 1e-6 * rnorm(n)
  data$y <- 3 * data$x1 + data$x2 + 3e-4 * rnorm(n)
  data$y2 <- data$x5 - data$x2 + rnorm(n)
  formulas <- list(y ~ x1 + x2 + x3 + x4 + x5 + x6 + near3 + near5 + near6,
                   y ~ x1 + x2 + poly(x3, 2) + cbind(x4, near5) + near6,
                   cbind(y, y2) ~ x1 + x2 + x3 + x4 + x5 + near3 + near5)
  for (formula in formulas) {
    for (tolerance in c(1e-7, 1e-3, 0.05)) {
      for (criterion in c("AIC", "BIC", "HQc", "Rsq")) {
        for (direction in c("forward", "backward")) {
          args <- list(formula, data, direction = direction,
                       criterion = criterion, tolerance = tolerance)
          # Scored by the update alone, these values differ from the full
          # engine's by up to 5e-10; refitted where the update loses
          # accuracy, by less than 1e-12.
          expect_same_selection(
            do.call(stepwise, args),
            do.call(stepwise, c(args, engine = "full")),
            paste(deparse1(formula), tolerance, criterion, direction),
            tolerance = 1e-10
          )
        }
      }
    }
  }
})

test_that("a long forward path keeps lm()'s values through the updates", {
  skip_on_cran()
  set.seed(3)
  n <- 150
  p <- 90
  data <- data.frame(matrix(rnorm(n * p), n, p,
                            dimnames = list(NULL, paste0("x", 1:p))))
  # Columns that the entry of x1, and of x2 and x3, leave within 1e-3 and
  # 1e-4 of the model's span: their residuals are projected again.
  data$near1 <- data$x1 + 1e-3 * rnorm(n)
  data$near2 <- data$x2 - data$x3 + 1e-4 * rnorm(n)
  data$y <- drop(as.matrix(data[1:10]) %*% seq(2, 0.2, length.out = 10)) +
    rnorm(n)
  # More entries than the candidates' residuals follow by updates between
  # two projections.
  sel <- stepwise(y ~ ., data, direction = "forward", stop = 88)
  h <- sel$history
  expect_identical(nrow(h), 88L)
  expect_true(all(c("near1", "near2") %in% h$term))
  ref <- vapply(seq_len(nrow(h)), function(i) {
    extractAIC(lm(reformulate(h$term[seq_len(i)], "y"), data))[2]
  }, numeric(1))
  expect_equal(h$value, ref + criterion_offset("AIC", n), tolerance = 1e-10)
  skip_on_os("windows")
  two <- stepwise(y ~ ., data, direction = "forward", stop = 88, workers = 2)
  expect_identical(two$history, h)
})
