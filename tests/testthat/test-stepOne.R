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
    expect_error(do.call(stepOne, do.call(step_args, case[[1]])), case[[2]],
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
