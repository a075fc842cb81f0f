# The fold of the rows into their factor: by cross-products where they keep
# the digits of a QR, by QR where the guard refuses them. Fits on the factor
# are checked against lm() on the rows.

# The fold of the weighted rows `a` given `chunk` rows at a time: its way
# ("cross" or "qr") and its factor (NULL where the cross-products were
# refused at the end).
fold_in_chunks <- function(a, chunk, root_w = NULL) {
  fold <- Tarvex:::new_fold(TRUE)
  for (start in seq(1, nrow(a), by = chunk)) {
    rows <- start:min(nrow(a), start + chunk - 1)
    fold <- Tarvex:::fold_chunk(fold, a[rows, , drop = FALSE], root_w[rows])
  }
  list(mode = fold$mode, part = Tarvex:::finish_fold(fold))
}

# The coefficients and residual sum of squares of the fit of the last column
# of the factor `r` on the others.
factor_lm <- function(r) {
  k <- ncol(r)
  q <- qr(r[, -k, drop = FALSE], tol = 0)
  list(coef = qr.coef(q, r[, k]), rss = sum(qr.resid(q, r[, k])^2))
}

expect_factor_fits_lm <- function(r, fit, label) {
  got <- factor_lm(r)
  expect_equal(unname(got$coef), unname(coef(fit)), tolerance = 1e-10,
               label = paste(label, "coefficients"))
  expect_equal(got$rss, deviance(fit), tolerance = 1e-10,
               label = paste(label, "residual sum of squares"))
}

fold_data <- function(n = 3000, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), far = 1e6 + rnorm(n), f = factor(sample(
    letters[1:4], n, replace = TRUE)), w = runif(n, 0.5, 2))
  d$x2 <- d$x1 + rnorm(n)
  d$y <- 2 * d$x1 - d$x2 + 0.5 * (d$far - 1e6) + as.integer(d$f) +
    rnorm(n)
  d
}

test_that("well-conditioned rows are folded by cross-products, as lm() fits them", {
  d <- fold_data()
  cases <- list(
    intercept = list(formula = y ~ x1 + x2 + far + f, weighted = FALSE),
    weighted = list(formula = y ~ x1 + x2 + far + f, weighted = TRUE),
    no_intercept = list(formula = y ~ 0 + x1 + x2 + far, weighted = FALSE),
    weighted_no_intercept = list(formula = y ~ 0 + x1 + x2 + far,
                                 weighted = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    root_w <- if (case$weighted) sqrt(d$w)
    a <- cbind(model.matrix(case$formula, d), y = d$y) * (root_w %||% 1)
    folded <- fold_in_chunks(a, 700, root_w)
    expect_identical(folded$mode, "cross", label = name)
    fit <- if (case$weighted) lm(case$formula, d, weights = w) else
      lm(case$formula, d)
    expect_equal(dim(folded$part$r), c(ncol(a), ncol(a)), label = name)
    expect_true(all(folded$part$r[lower.tri(folded$part$r)] == 0),
                label = name)
    expect_equal(crossprod(folded$part$r), crossprod(a), tolerance = 1e-12,
                 label = name)
    expect_factor_fits_lm(folded$part$r, fit, name)
  }
})

test_that("a selection from a chunked source on cross-products fits as lm()", {
  d <- fold_data()
  sel <- stepwise(y ~ x1 + x2 + far + f, chunk_function(d, 700),
                  weights = w, criterion = "AIC")
  fit <- lm(formula(sel), d, weights = w)
  expect_equal(coef(sel), coef(fit), tolerance = 1e-10)
  expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10)
  expect_equal(vcov(sel), vcov(fit), tolerance = 1e-9)
  expect_equal(AIC(sel), AIC(fit), tolerance = 1e-12)
})

# Rows whose cross-products would lose digits that a QR keeps: each must be
# folded by QR. On cross-products, the fits of the first two would miss
# lm()'s by 6e-8 (coefficients) and 4e-8 (residual sum of squares), and the
# exact fit would leave a residual sum of squares of eps times the
# response's; longley's Employed is fitted closely, and GNP has a variance
# inflation of 1788.
test_that("ill-conditioned rows are folded by QR, as lm() fits them", {
  set.seed(12)
  n <- 2000
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  near <- data.frame(x1 = x1, x2 = x2, x3 = x1 + x2 + 1e-4 * rnorm(n))
  near$y <- near$x1 + near$x3 + rnorm(n)
  tight <- data.frame(x1 = x1, x2 = x2, y = 1 + x1 - x2 + 1e-4 * rnorm(n))
  cases <- list(
    near_aliased = list(formula = y ~ x1 + x2 + x3, data = near),
    close_fit = list(formula = y ~ x1 + x2, data = tight),
    exact_fit = list(formula = y ~ x1 + x2,
                     data = transform(tight, y = 3 + x1 - 2 * x2)),
    longley = list(formula = Employed ~ .,
                   data = longley[rep(seq_len(nrow(longley)), 8), ])
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    mf <- model.frame(case$formula, case$data)
    y <- model.response(mf)
    a <- cbind(model.matrix(case$formula, mf), y)
    folded <- fold_in_chunks(a, 500)
    expect_identical(folded$mode, "qr", label = name)
    fit <- lm(case$formula, case$data)
    got <- factor_lm(folded$part$r)
    expect_equal(unname(got$coef), unname(coef(fit)), tolerance = 1e-9,
                 label = name)
    if (name == "exact_fit") {
      expect_lt(got$rss, 1e-24 * sum(y^2))
    } else {
      expect_equal(got$rss, deviance(fit), tolerance = 1e-10, label = name)
    }
  }
})

test_that("rows that turn ill-conditioned after the first chunk are read again by QR", {
  set.seed(13)
  first <- data.frame(x1 = rnorm(40, sd = 1e-3), x2 = rnorm(40, sd = 1e-3),
                      x3 = rnorm(40, sd = 1e-3))
  n <- 4000
  rest <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  rest$x3 <- rest$x1 + rest$x2 + 1e-9 * rnorm(n)
  d <- rbind(first, rest)
  d$y <- d$x1 - d$x3 + rnorm(nrow(d))
  a <- cbind(model.matrix(y ~ ., d), d$y)
  folded <- fold_in_chunks(a, 40)
  expect_identical(folded$mode, "cross")
  expect_null(folded$part)

  # The whole selection: the source is read once more, and fits as lm().
  passes <- 0
  chunks <- chunk_function(d, 40)
  counted <- function(reset = FALSE) {
    if (reset) passes <<- passes + 1
    chunks(reset)
  }
  sel <- stepwise(y ~ x1 + x2 + x3, counted, direction = "backward",
                  criterion = "AIC", k = 0)
  expect_identical(passes, 3)
  expect_identical(sel$selected, c("x1", "x2", "x3"))
  fit <- lm(y ~ x1 + x2 + x3, d)
  expect_equal(coef(sel), coef(fit), tolerance = 1e-9)
  expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10)
})

test_that("the first chunk's pilot means keep the digits of columns far from zero", {
  # Columns of mean 1e5 and spread 1: about their pilot means the
  # cross-products lose nothing, where about zero they would lose ten digits.
  # lm() on them loses digits to the intercept; on the same columns less
  # their means it keeps them, and gives the same slopes and residuals.
  set.seed(14)
  n <- 5000
  d <- data.frame(x1 = 1e5 + rnorm(n), x2 = -1e5 + rnorm(n))
  d$y <- d$x1 - d$x2 - 2e5 + rnorm(n)
  a <- cbind(model.matrix(y ~ ., d), d$y)
  folded <- fold_in_chunks(a, 1000)
  expect_identical(folded$mode, "cross")
  got <- factor_lm(folded$part$r)
  fit <- lm(y ~ I(x1 - 1e5) + I(x2 + 1e5), d)
  expect_equal(unname(got$coef[-1]), unname(coef(fit)[-1]), tolerance = 1e-10)
  expect_equal(got$rss, deviance(fit), tolerance = 1e-10)
})

test_that("chunks of numeric variables built without a model frame fit as lm()", {
  set.seed(15)
  n <- 1200
  d <- data.frame(y = rnorm(n), x1 = rnorm(n), x2 = rnorm(n),
                  count = sample(0:20, n, replace = TRUE),
                  w = runif(n, 0.5, 2))
  d$y <- d$y + d$x1 - 0.5 * d$count
  d$x1[c(7, 400)] <- NA
  d$y[c(9, 777)] <- NA
  d$w[c(5, 901)] <- 0
  keep <- rep(c(TRUE, TRUE, FALSE), length.out = n)
  fit_of <- function(...) {
    stepwise(y ~ x1 + x2 + count, d, weights = w, criterion = "AIC",
             refit = FALSE, start = ~ x1 + x2 + count, max_steps = 0, ...)
  }
  for (chunk_rows in c(100, 1200)) {
    sel <- fit_of(chunk_rows = chunk_rows)
    fit <- lm(y ~ x1 + x2 + count, d, weights = w)
    expect_equal(coef(sel), coef(fit), tolerance = 1e-10, label = chunk_rows)
    expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10,
                 label = chunk_rows)
    expect_identical(nobs(sel), nobs(fit))
    sub <- stepwise(y ~ x1 + x2 + count, d, weights = w, subset = keep,
                    criterion = "AIC", refit = FALSE, chunk_rows = chunk_rows,
                    start = ~ x1 + x2 + count, max_steps = 0)
    expect_equal(coef(sub), coef(lm(y ~ x1 + x2 + count, d, weights = w,
                                    subset = keep)), tolerance = 1e-10)
  }
  # An infinite value far from the first chunk is refused as in it.
  bad <- d
  bad$x2[1000] <- Inf
  expect_error(stepwise(y ~ x1 + x2 + count, bad, chunk_rows = 100),
               "design column `x2` has an infinite value in row 1000 of")
  bad <- d
  bad$y[1100] <- -Inf
  expect_error(stepwise(y ~ x1 + x2 + count, bad, chunk_rows = 100),
               "response `y` has an infinite value in row 1100 of")
})

test_that("the intercept and constant columns of a first chunk are told apart on all its rows", {
  # A column equal to 1 on every row but two, far apart: taken for the
  # intercept, it would stand for sqrt(w) in the centring of `far` about its
  # pilot mean, and the fold would fit another model. A column constant on
  # every row is centred to zero, one constant but for two rows only
  # shifted.
  set.seed(16)
  n <- 3000
  d <- data.frame(x1 = rnorm(n), far = 1e3 + rnorm(n), one = 1, three = 3,
                  w = runif(n, 0.5, 2))
  d$y <- 2 * d$x1 + d$far + rnorm(n)
  near <- transform(d, one = replace(one, c(2, n - 1), c(0.5, 2)),
                    three = replace(three, c(2, n - 1), c(2, 4)))
  cases <- list(
    near_one = list(formula = y ~ 0 + one + x1 + far, data = near),
    near_three = list(formula = y ~ 0 + three + x1 + far, data = near),
    constant_three = list(formula = y ~ 0 + three + x1 + far, data = d),
    near_one_intercept = list(formula = y ~ one + x1 + far, data = near)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (weighted in c(FALSE, TRUE)) {
      label <- paste(name, if (weighted) "weighted")
      root_w <- if (weighted) sqrt(case$data$w)
      a <- cbind(model.matrix(case$formula, case$data), y = case$data$y) *
        (root_w %||% 1)
      folded <- fold_in_chunks(a, n, root_w)
      expect_identical(folded$mode, "cross", label = label)
      fit <- if (weighted) lm(case$formula, case$data, weights = w) else
        lm(case$formula, case$data)
      expect_factor_fits_lm(folded$part$r, fit, label)
      # The whole data frame in one chunk, its rows built without the model
      # frame.
      sel <- if (weighted) {
        stepwise(case$formula, case$data, weights = w, criterion = "AIC",
                 refit = FALSE, start = case$formula, max_steps = 0)
      } else {
        stepwise(case$formula, case$data, criterion = "AIC", refit = FALSE,
                 start = case$formula, max_steps = 0)
      }
      expect_equal(coef(sel), coef(fit), tolerance = 1e-10, label = label)
      expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("a data frame of numeric variables in one chunk fits as lm() and refuses infinite values", {
  set.seed(17)
  n <- 1500
  d <- data.frame(x1 = rnorm(n), count = sample(0:9, n, replace = TRUE),
                  w = runif(n, 0.5, 2))
  d$y <- d$x1 - 0.3 * d$count + rnorm(n)
  # No used row among the first 80: the model matrix that checks the rows
  # is made of rows further on.
  d$x1[1:60] <- NA
  d$w[61:80] <- 0
  for (formula in list(y ~ x1 + count, y ~ 0 + x1 + count)) {
    sel <- stepwise(formula, d, weights = w, criterion = "AIC",
                    refit = FALSE, start = formula, max_steps = 0)
    fit <- lm(formula, d, weights = w)
    expect_equal(coef(sel), coef(fit), tolerance = 1e-10)
    expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10)
    expect_identical(nobs(sel), nobs(fit))
  }
  cases <- list(
    list(column = "x1", row = 90, message = "design column `x1`"),
    list(column = "x1", row = 1400, message = "design column `x1`"),
    list(column = "y", row = 95, message = "response `y`"),
    list(column = "y", row = 1450, message = "response `y`")
  )
  for (case in cases) {
    bad <- d
    bad[[case$column]][case$row] <- Inf
    for (chunk_rows in list(NULL, 400)) {
      expect_error(stepwise(y ~ x1 + count, bad, chunk_rows = chunk_rows),
                   paste0(case$message, " has an infinite value in row ",
                          case$row, " of"),
                   fixed = TRUE)
    }
  }
})
