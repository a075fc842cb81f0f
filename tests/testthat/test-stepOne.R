test_that("the library registers exactly one routine", {
  routines <- getDLLRegisteredRoutines("Tarvex")
  expect_identical(names(routines$.Call), "_Tarvex_stepOne")
  expect_identical(routines$.Call[[1]]$numParameters, 12L)
  for (table in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[table]], 0)
  }
  for (name in c("stepOne", "R_init_Tarvex", "_Tarvex_stepOne_impl")) {
    expect_error(.Call(name, PACKAGE = "Tarvex"), "not available", info = name)
  }
})

test_that("malformed arguments give the conversion's own message", {
  cases <- list(
    list(list(blockWidth = "a"),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(list(sigmaSq = list(1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(list(backward = mean),
         "Not compatible with requested type: [type=closure; target=logical]."),
    list(list(nObs = 1:2), "Expecting a single value: [extent=2]."),
    list(list(nForced = integer(0)), "Expecting a single value: [extent=0]."),
    list(list(backward = NULL), "Expecting a single value: [extent=0]."),
    # A wrong length is reported before a wrong type.
    list(list(tolerance = c("a", "b")), "Expecting a single value: [extent=2]."),
    list(list(criterion = c("AIC", "SBC")),
         "Expecting a single string value: [type=character; extent=2]."),
    list(list(mvTest = 1),
         "Expecting a single string value: [type=double; extent=1]."),
    list(list(mvTest = factor("Wilks")),
         "Expecting a single string value: [type=integer; extent=1]."),
    list(list(criterion = NA),
         "Expecting a single string value: [type=logical; extent=1]."),
    list(list(candidates = 1:3), "Not a matrix."),
    list(list(design = data.frame(a = 1:32)), "Not a matrix."),
    list(list(responses = array(1, c(32, 1, 1))), "Not a matrix."),
    list(list(responses = matrix("a", 32, 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    # Matrices are converted first, lowest position first.
    list(list(candidates = 1:3, backward = "x", criterion = 1), "Not a matrix."),
    list(list(responses = matrix(list(), 0, 0), design = 1), paste(
      "Not compatible with requested type: [type=list; target=double]."
    )),
    list(list(candidates = matrix("a"), design = 1:3),
         "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = "")
    expect_error(do.call(step_routine, do.call(step_args, case[[1]])), case[[2]],
                 fixed = TRUE, label = label)
  }
})

test_that("size errors name the argument, after every conversion", {
  expect_error(run_step(blockWidth = 0L), "`blockWidth` must be at least 1",
               fixed = TRUE)
  expect_error(run_step(nForced = -1L), "`nForced` must be at least 0")
  expect_error(run_step(nObs = -1L), "`nObs` must be at least 0")
  expect_error(run_step(nObs = 31L), "`responses` has 32 rows, but `nObs` is 31.",
               fixed = TRUE)
  expect_error(run_step(design = matrix(1, 9, 1)),
               "`design` has 9 rows, but `nObs` is 32.", fixed = TRUE)
  expect_error(run_step(candidates = matrix(1, 9, 2)),
               "`candidates` has 9 rows, but `nObs` is 32.", fixed = TRUE)
  expect_error(run_step(blockWidth = NA_integer_), "`blockWidth` must be at least")
  # A conversion failure still wins over a size error.
  expect_error(run_step(design = matrix(1, 9, 1), nObs = "x"),
               "Not compatible with requested type", fixed = TRUE)
  # Unread candidates are not checked.
  expect_silent(run_step(backward = TRUE, candidates = matrix(1, 9, 2),
                         design = cbind(1, mtcars$wt)))
  expect_silent(run_step(blockWidth = 3L, candidates = matrix(1, 9, 2)))
})

test_that("scalars and matrices of other types are coerced", {
  reference <- run_step()
  expect_identical(run_step(blockWidth = 1, nObs = 32, nForced = 0), reference)
  expect_identical(run_step(backward = 0), reference)
  expect_identical(run_step(sigmaSq = 1L, tolerance = TRUE * 1e-7), reference)
  cand <- as.matrix(mtcars[c("cyl", "disp", "hp", "wt")])
  storage.mode(cand) <- "integer" # disp and wt lose their fractions
  expect_identical(run_step(candidates = cand),
                   run_step(candidates = cand * 1.0))
  flags <- matrix(mtcars$am == 1, 32, 1)
  expect_identical(run_step(candidates = flags),
                   run_step(candidates = flags * 1.0))
  expect_identical(run_step(design = matrix(TRUE, 32, 1)), reference)
  expect_identical(run_step(backward = 1, design = cbind(1, mtcars$wt)),
                   run_step(backward = TRUE, design = cbind(1, mtcars$wt)))
})

test_that("empty matrices are accepted", {
  none <- run_step(candidates = matrix(0, 32, 0))
  expect_identical(none$SEQ, -1L)
  expect_identical(none$PIC, 1e10)
  expect_identical(none$rank0, 1L)
  # A design without columns is the model without regressors.
  from_nothing <- run_step(design = matrix(0, 32, 0))
  expect_identical(from_nothing$rank0, 0L)
  expect_identical(from_nothing$rank, 1L)
  empty <- run_step(nObs = 0L, responses = matrix(0, 0, 1),
                    candidates = matrix(0, 0, 2), design = matrix(0, 0, 1))
  expect_identical(empty$rank0, 0L)
  expect_identical(empty$SEQ, -1L)
  # Without response columns every determinant is 1.
  no_response <- run_step(responses = matrix(0, 32, 0), criterion = "Rsq",
                          backward = TRUE, design = cbind(1, mtcars$wt))
  expect_identical(no_response$SSE, 1)
  expect_identical(no_response$rank0, 2L)
})

test_that("a step without a taken candidate reports NA for its figures", {
  for (criterion in c("AIC", "Rsq", "SL")) {
    result <- run_step(criterion = criterion, candidates = matrix(0, 32, 0))
    expect_identical(result$SEQ, -1L)
    expect_identical(result$SSE, NA_real_)
    expect_identical(result$rank, NA_integer_)
  }
})

test_that("a valid call after failed ones gives the same result", {
  before <- run_step()
  for (i in 1:50) {
    try(run_step(candidates = 1:3), silent = TRUE)
    try(run_step(criterion = letters), silent = TRUE)
    try(run_step(design = matrix(1, 9, 1)), silent = TRUE)
  }
  expect_identical(run_step(), before)
})

test_that("a warning turned into an error during coercion unwinds cleanly", {
  before <- run_step()
  withr::local_options(warn = 2)
  expect_error(run_step(candidates = matrix(1i, 32, 1)), "imaginary")
  expect_error(run_step(blockWidth = 1e10), "NAs introduced")
  expect_identical(run_step(), before)
})

test_that("a step on the triangular factor of the data scores as on the data", {
  a <- cbind(1, as.matrix(mtcars[c("cyl", "disp", "hp", "wt", "qsec")]),
             mtcars$mpg, mtcars$qsec)
  r <- qr.R(qr(a))
  for (criterion in c("AIC", "SBC", "Rsq", "CP", "SL")) {
    for (backward in c(FALSE, TRUE)) {
      design <- if (backward) 1:6 else 1L
      data_step <- run_step(backward = backward, criterion = criterion,
                            design = a[, design, drop = FALSE],
                            candidates = a[, 2:6], sigmaSq = 6, totalSS = 1126)
      reduced <- run_step(backward = backward, criterion = criterion,
                          responses = r[, 7, drop = FALSE],
                          design = r[, design, drop = FALSE],
                          candidates = r[, 2:6], sigmaSq = 6, totalSS = 1126)
      label <- paste(criterion, backward)
      expect_identical(reduced[c("SEQ", "rank0", "rank")],
                       data_step[c("SEQ", "rank0", "rank")], label = label)
      expect_equal(reduced$PIC, data_step$PIC, tolerance = 1e-10, label = label)
      expect_equal(reduced$SSE, data_step$SSE, tolerance = 1e-10, label = label)
    }
  }
  # Several responses: the factor's response columns carry their cross-products.
  two <- run_step(responses = r[, 7:8], design = r[, 1, drop = FALSE],
                  candidates = r[, 2:5], criterion = "SL")
  expect_equal(two$PIC, run_step(responses = a[, 7:8], candidates = a[, 2:5],
                                 criterion = "SL")$PIC, tolerance = 1e-10)
})

test_that("a reduced form needs one row count, at most `nObs`", {
  r <- matrix(1, 6, 1)
  expect_error(run_step(responses = r, design = matrix(1, 7, 1),
                        candidates = matrix(1, 6, 2)),
               "`design` has 7 rows, but `responses` has 6.", fixed = TRUE)
  expect_error(run_step(responses = r, design = r, candidates = matrix(1, 5, 2)),
               "`candidates` has 5 rows, but `responses` has 6.", fixed = TRUE)
  expect_error(run_step(responses = r, design = matrix(1, 40, 1)),
               "`design` has 40 rows, but `nObs` is 32.", fixed = TRUE)
})

test_that("the library exports only its registration entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm) || .Platform$OS.type != "unix")
  library <- getLoadedDLLs()[["Tarvex"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(library)), stdout = TRUE)
  exported <- sub("^\\S+ [TDB] ", "", grep("^\\S+ [TDB] ", out, value = TRUE))
  # Weak (W) and unique (u) symbols are the C++ library's template copies.
  expect_setequal(exported, c("R_init_Tarvex", "_Tarvex_stepOne"))
})

test_that("stepOne() refuses bad arguments before the routine sees them", {
  cases <- list(
    list(list(criterion = "aic"), "`criterion` must be one of",
         "Did you mean \"AIC\"?"),
    list(list(criterion = "adjrsq"), "`criterion`", "Did you mean \"adjRsq\"?"),
    list(list(criterion = c("AIC", "SBC")), "`criterion`", "not a character"),
    list(list(criterion = NA), "`criterion`", "not `NA`"),
    list(list(mvTest = "wilks"), "`mvTest` must be one of",
         "Did you mean \"Wilks\"?"),
    list(list(mvTest = "Hotelling-Lawley"), "`mvTest`", "\"Pillai\""),
    list(list(mvTest = 1), "`mvTest`", "not `1`"),
    list(list(tolerance = -1), "`tolerance` must be a single number in [0, 1)",
         "not `-1`"),
    list(list(tolerance = NA_real_), "`tolerance`", "NA"),
    list(list(tolerance = Inf), "`tolerance`", "Inf"),
    list(list(tolerance = NaN), "`tolerance`", "NaN"),
    list(list(tolerance = 1), "`tolerance`", "not `1`"),
    list(list(tolerance = "1e-7"), "`tolerance`", "not `\"1e-7\"`"),
    list(list(backward = NA), "`backward` must be `TRUE` or `FALSE`", "`NA`"),
    list(list(backward = 2), "`backward`", "not `2`"),
    list(list(backward = c(TRUE, FALSE)), "`backward`", "length 2"),
    list(list(backward = "TRUE"), "`backward`", "\"TRUE\""),
    list(list(blockWidth = 1.5), "`blockWidth` must be a single whole number",
         "1.5"),
    list(list(blockWidth = 0L), "`blockWidth`", "not `0L`"),
    list(list(blockWidth = 1e10), "`blockWidth`", "1e+10"),
    list(list(blockWidth = NA_integer_), "`blockWidth`", "NA"),
    list(list(nObs = -1), "`nObs` must be a single whole number", "-1"),
    list(list(nObs = 32.5), "`nObs`", "32.5"),
    list(list(nForced = -1L), "`nForced` must be a single whole number", "-1L"),
    list(list(nForced = 0.5), "`nForced`", "0.5"),
    list(list(sigmaSq = NA_real_), "`sigmaSq` must be a single finite number",
         "NA"),
    list(list(sigmaSq = Inf), "`sigmaSq`", "Inf"),
    list(list(sigmaSq = "1"), "`sigmaSq`", "\"1\""),
    list(list(totalSS = numeric(0)), "`totalSS` must be a single finite number",
         "length 0"),
    list(list(totalSS = NULL), "`totalSS`", "NULL"),
    list(list(responses = matrix("a", 32, 1)),
         "`responses` must be a numeric matrix", "character matrix"),
    list(list(responses = mtcars["mpg"]), "`responses`", "data frame"),
    list(list(candidates = 1:32), "`candidates` must be a numeric matrix",
         "integer vector"),
    list(list(candidates = matrix(1i, 32, 1)), "`candidates`",
         "complex matrix"),
    list(list(design = matrix(c(1, NA), 32, 1)),
         "`design` can't hold missing or infinite values", ""),
    list(list(design = matrix(Inf, 32, 1)), "`design` can't hold", ""),
    # The checks come before the routine's own conversion of the matrices.
    list(list(criterion = "aic", candidates = 1:3), "`criterion`", "")
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = "")
    error <- tryCatch(do.call(stepOne, do.call(step_args, case[[1]])),
                      error = identity)
    expect_s3_class(error, "error")
    if (!inherits(error, "error")) next
    message <- conditionMessage(error)
    for (part in case[2:3]) {
      expect_true(grepl(part, message, fixed = TRUE),
                  label = paste(label, "->", message))
    }
    # An R error of the function itself, raised without a call.
    expect_null(conditionCall(error), label = label)
  }
})

test_that("stepOne() passes valid arguments on unchanged", {
  wt <- cbind(1, mtcars$wt, mtcars$hp)
  cases <- list(
    list(), list(backward = 1, design = wt), list(backward = 0),
    list(blockWidth = 2, nObs = 32, nForced = 0),
    list(criterion = "SL", mvTest = "Wilks",
         responses = as.matrix(mtcars[c("mpg", "qsec")])),
    list(tolerance = 0, sigmaSq = 6L, totalSS = 1126),
    list(candidates = matrix(mtcars$am == 1, 32, 1)),
    list(candidates = matrix(0, 32, 0))
  )
  for (case in cases) {
    args <- do.call(step_args, case)
    expect_identical(do.call(stepOne, args), do.call(step_routine, args),
                     label = paste(deparse(case), collapse = ""))
  }
})

test_that("a block that fits worse than the model without it is never significant", {
  # At a loose tolerance the larger design keeps z1 (ten times x's scale, close
  # to it) and drops x, so adding the block (z1, z2) raises the rank but fits
  # worse than x alone.
  set.seed(1)
  n <- 40
  x <- rnorm(n)
  y <- cbind(3 * x + rnorm(n, sd = 0.1), -2 * x + rnorm(n, sd = 0.1))
  z <- cbind(10 * (x + 0.05 * rnorm(n)), rnorm(n))
  noise <- matrix(rnorm(2 * n), n, 2)
  for (ny in 1:2) {
    yy <- y[, seq_len(ny), drop = FALSE]
    for (test in if (ny == 1) "Pillai" else c("Pillai", "Hotelling", "Wilks")) {
      label <- paste(ny, test)
      forward <- run_step(criterion = "SL", mvTest = test, tolerance = 0.05,
                          responses = yy, design = cbind(1, x), candidates = z,
                          blockWidth = 2L, nObs = n)
      expect_identical(forward$SEQ, -1L, label = label)
      # Backward: of the worse block and a block of noise, the worse block is
      # the least significant and leaves first.
      backward <- run_step(backward = TRUE, criterion = "SL", mvTest = test,
                           tolerance = 0.05, responses = yy,
                           design = cbind(1, z, noise, x), blockWidth = 2L,
                           nObs = n)
      expect_identical(backward$SEQ, 1L, label = label)
      expect_identical(backward$PIC, Inf, label = label)
      # The same pair at the default tolerance: the block is significant.
      exact <- run_step(criterion = "SL", mvTest = test, responses = yy,
                        design = cbind(1, x), candidates = z, blockWidth = 2L,
                        nObs = n)
      expect_identical(exact$SEQ, 1L, label = label)
    }
  }
  # The larger model does fit worse: it is lm()'s fit on 1 and z alone.
  larger <- run_step(criterion = "AIC", tolerance = 0.05, design = cbind(1, x),
                     responses = y[, 1, drop = FALSE], candidates = z,
                     blockWidth = 2L, nObs = n)
  rss <- function(x) sum(lm.fit(x, y[, 1])$residuals^2)
  expect_identical(larger$rank, 3L)
  expect_equal(larger$SSE, rss(cbind(1, z)), tolerance = 1e-8)
  expect_gt(larger$SSE, rss(cbind(1, x)))
})

test_that("a 400-column block on 8000 rows gets anova()'s F and R's tail", {
  # Both shapes of the beta integral are large (200 and 3799.5): its complete
  # beta function is far below the smallest double.
  set.seed(7)
  n <- 8000
  g <- factor(sample(sprintf("g%03d", 1:401), n, replace = TRUE))
  x <- rnorm(n)
  y <- x + rnorm(401, sd = 0.25)[g] + rnorm(n)
  block <- model.matrix(~g)[, -1]
  noise <- matrix(rnorm(n * 400), n, 400)
  smaller <- lm(y ~ x)
  reference <- anova(smaller, lm(y ~ x + g))
  f <- reference$F[2]
  df2 <- reference$Res.Df[2]
  log10_p <- pf(f, 400, df2, lower.tail = FALSE, log.p = TRUE) / log(10)
  expect_lt(log10_p, -20)

  step <- stepOne(FALSE, 400L, n, 1, 1e-7, "Pillai", "SL", cbind(y),
                  cbind(block, noise), cbind(1, x), 0L, 1)
  expect_identical(step$SEQ, 1L)
  expect_true(is.finite(step$PIC))
  expect_equal(step$PIC, log10_p, tolerance = 1e-6)
  rss0 <- sum(residuals(smaller)^2)
  step_f <- ((rss0 - step$SSE) / 400) / (step$SSE / (n - step$rank))
  expect_equal(step_f, f, tolerance = 1e-8)

  # Removing: the noise block goes first; the factor's value is R's tail too.
  removal <- stepOne(TRUE, 400L, n, 1, 1e-7, "Pillai", "SL", cbind(y),
                     matrix(0, n, 0), cbind(1, block, noise, x), 0L, 1)
  expect_identical(removal$SEQ, 2L)
  noise_f <- anova(lm(y ~ x + g), lm(y ~ x + g + noise))$F[2]
  # A statistic this small sits above the branch boundary (F > 1.0024), so
  # the value is still log10 of the upper tail.
  expect_gt(noise_f, 7198 * 402 / (400 * 7200))
  noise_tail <- pf(noise_f, 400, 7198, lower.tail = FALSE, log.p = TRUE)
  expect_equal(removal$PIC, noise_tail / log(10), tolerance = 1e-6)
})

test_that("a 700-level factor with a strong effect enters under \"SL\"", {
  set.seed(18)
  n <- 20000
  data <- data.frame(
    g = factor(sample(sprintf("g%03d", 1:700), n, replace = TRUE)),
    x = rnorm(n), noise = rnorm(n)
  )
  data$y <- data$x + rnorm(700, sd = 0.15)[data$g] + rnorm(n)
  sel <- stepwise(y ~ x + g + noise, data, criterion = "SL",
                  direction = "forward")
  expect_identical(sel$selected, c("x", "g"))
  entry <- sel$history[sel$history$term == "g", ]
  reference <- anova(lm(y ~ x, data), lm(y ~ x + g, data))
  expect_equal(entry$F, reference$F[2], tolerance = 1e-8)
  expect_identical(c(entry$df1, entry$df2), c(699, reference$Res.Df[2]))
  p <- pf(reference$F[2], 699, reference$Res.Df[2], lower.tail = FALSE)
  expect_lt(p, 1e-15)
  expect_equal(entry$p, p, tolerance = 1e-6)
})
