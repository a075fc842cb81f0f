criteria <- c("SBC", "AIC", "AICc", "HQ", "HQc", "Rsq", "adjRsq", "BIC", "CP")

mt <- as.matrix(mtcars)
mt_x <- mt[, c("cyl", "disp", "hp", "drat", "wt", "qsec", "vs", "am", "gear",
               "carb")]
sw <- as.matrix(swiss)
sw_x <- sw[, -1]

# Each case: responses, design, candidates, block width, direction, protected
# blocks.
step_cases <- list(
  mtcars_forward = list(mt[, "mpg"], matrix(1, 32, 1), mt_x, 1L, FALSE, 0L),
  mtcars_forward_from_wt = list(mt[, "mpg"], cbind(1, mt[, "wt"]),
                                mt_x[, -5], 1L, FALSE, 0L),
  mtcars_forward_pairs = list(mt[, "mpg"], matrix(1, 32, 1), mt_x, 2L, FALSE,
                              0L),
  mtcars_backward = list(mt[, "mpg"], cbind(1, mt_x), NULL, 1L, TRUE, 0L),
  mtcars_backward_forced = list(mt[, "mpg"], cbind(1, mt_x), NULL, 1L, TRUE,
                                3L),
  mtcars_backward_pairs = list(mt[, "mpg"], cbind(1, mt_x), NULL, 2L, TRUE, 1L),
  swiss_forward = list(sw[, 1], matrix(1, 47, 1), sw_x, 1L, FALSE, 0L),
  swiss_backward = list(sw[, 1], cbind(1, sw_x), NULL, 1L, TRUE, 1L),
  iris2_forward = list(as.matrix(iris[1:2]), iris_numeric[, 1, drop = FALSE],
                       iris_numeric[, -1], 1L, FALSE, 0L),
  iris3_forward_pairs = list(as.matrix(iris[c(1, 2, 4)]),
                             iris_numeric[, 1, drop = FALSE],
                             cbind(iris_numeric[, c(2, 4, 5)],
                                   iris$Petal.Length^2), 2L, FALSE, 0L),
  iris2_backward = list(as.matrix(iris[1:2]), iris_numeric, NULL, 1L, TRUE, 0L),
  iris3_backward_species = list(as.matrix(iris[1:3]), iris_numeric[, c(1, 3:5)],
                                NULL, 2L, TRUE, 0L)
)

test_that("every information criterion matches lm() fits", {
  for (case_name in names(step_cases)) {
    case <- step_cases[[case_name]]
    y <- as.matrix(case[[1]])
    design <- case[[2]]
    candidates <- if (is.null(case[[3]])) matrix(0, nrow(y), 0) else case[[3]]
    full <- lm(y ~ 0 + cbind(design, candidates))
    sigma_sq <- lm_sse(full) / full$df.residual
    total_ss <- lm_sse(lm(y ~ 1))
    for (criterion in criteria) {
      label <- paste(case_name, criterion)
      actual <- stepOne(case[[5]], case[[4]], nrow(y), sigma_sq, 1e-7, "Pillai",
                        criterion, y, candidates, design, case[[6]], total_ss)
      expected <- reference_step(y, design, candidates, case[[4]], criterion,
                                 backward = case[[5]], n_forced = case[[6]],
                                 sigma_sq = sigma_sq, total_ss = total_ss)
      expect_step_equal(actual, expected, label)
    }
  }
})

test_that("SBC and AIC agree with extractAIC()", {
  n <- 32
  for (k in c(2, log(n))) {
    scores <- vapply(colnames(mt_x), function(v) {
      extractAIC(lm(mtcars$mpg ~ mtcars[[v]]), k = k)[2]
    }, numeric(1))
    criterion <- if (k == 2) "AIC" else "SBC"
    result <- run_step(criterion = criterion, candidates = mt_x)
    constant <- if (k == 2) n + 2 else 0
    expect_equal(result$PIC, min(scores) + constant, tolerance = 1e-12)
    expect_identical(result$SEQ, unname(which.min(scores)))
  }
})

test_that("a candidate that leaves the rank unchanged is never taken", {
  design <- cbind(1, mt[, c("wt", "hp")])
  copy <- 2 * mt[, "wt"] - mt[, "hp"] + 3
  candidates <- cbind(copy, mt[, "qsec"], mt[, "qsec"])
  for (criterion in c(criteria, "no such criterion")) {
    result <- run_step(criterion = criterion, candidates = candidates,
                       design = design, totalSS = 1e4, sigmaSq = 6)
    expect_identical(result$SEQ, 2L, label = criterion) # tie: the earlier copy
    expect_identical(result$rank, 4L)
  }
  # Removing a block that the remaining columns still span keeps the rank.
  redundant <- cbind(design, copy, mt[, "qsec"])
  result <- run_step(backward = TRUE, design = redundant, criterion = "AIC")
  fit <- lm(mtcars$mpg ~ 0 + redundant[, -5])
  expect_identical(result$rank0, 4L)
  expect_true(result$SEQ %in% c(1L, 2L, 3L, 4L))
  expect_equal(result$SSE, lm_sse(lm(mtcars$mpg ~ 0 + redundant[, -(result$SEQ + 1)])))
})

test_that("the indexing edge cases of a step hold", {
  y <- mt[, "mpg", drop = FALSE]
  # Seven candidate columns in blocks of three: the seventh is never offered,
  # even though it is the best single predictor.
  seven <- cbind(mt[, c("drat", "qsec", "gear", "carb", "am", "vs")], mt[, "wt"])
  result <- run_step(candidates = seven, blockWidth = 3L, criterion = "SBC")
  expected <- reference_step(y, matrix(1, 32, 1), seven[, 1:6], 3L, "SBC")
  expect_step_equal(result, expected, "seven columns")
  # Backward, blocks of two, one protected block, eight columns: candidates
  # remove columns 4-5 and 6-7 (1-based), never 1, 2, 3 or 8.
  design <- cbind(1, mt[, c("drat", "qsec", "wt", "hp", "disp", "cyl", "carb")])
  result <- run_step(backward = TRUE, blockWidth = 2L, nForced = 1L,
                     design = design, criterion = "AIC")
  removed <- list(c(4, 5), c(6, 7))
  sse <- vapply(removed, function(cols) {
    lm_sse(lm(mtcars$mpg ~ 0 + design[, -cols]))
  }, numeric(1))
  expect_equal(result$SSE, sse[result$SEQ], tolerance = 1e-10)
  expect_identical(result$rank, 6L)
  # Every block protected.
  none <- run_step(backward = TRUE, design = design, nForced = 7L)
  expect_identical(none$SEQ, -1L)
  expect_identical(none$rank0, 8L)
  expect_identical(none$PIC, 1e10)
})

test_that("maximised criteria start from 0 forward and -1e10 backward", {
  design <- cbind(1, mt_x[, 1:3])
  forward <- run_step(criterion = "Rsq", totalSS = 1e-3)
  expect_identical(forward$SEQ, -1L) # every R-squared is negative
  backward <- run_step(criterion = "adjRsq", backward = TRUE, design = design,
                       totalSS = 1e-3)
  expected <- reference_step(mtcars$mpg, design, NULL, 1L, "adjRsq",
                             backward = TRUE, total_ss = 1e-3)
  expect_step_equal(backward, expected, "backward adjRsq")
  expect_lt(backward$PIC, 0)
})

test_that("an unknown criterion takes the first scored candidate at 0", {
  result <- run_step(criterion = "aic")
  expect_identical(result$SEQ, 1L)
  expect_identical(result$PIC, 0)
})

test_that("AICc and HQc never choose or keep a model past their pole", {
  # n = 12 rows and 11 columns: n - p - q - 1 < 0 for the model with every
  # term, where the corrected penalties turn negative.
  set.seed(12)
  d <- data.frame(matrix(rnorm(12 * 10), 12))
  d$y <- d$X1 - d$X2 + rnorm(12)
  n <- nrow(d)
  value_of <- function(selected, criterion) {
    rhs <- if (length(selected)) paste(selected, collapse = " + ") else "1"
    fit <- lm(as.formula(paste("y ~", rhs)), d)
    reference_criterion(lm_sse(fit), 1, fit$rank, n, criterion, 1, 1)
  }
  for (criterion in c("AICc", "HQc")) {
    for (direction in c("backward", "both", "forward")) {
      label <- paste(criterion, direction)
      start <- if (direction == "forward") NULL else
        stats::reformulate(paste0("X", 1:10))
      sel <- suppressWarnings(
        stepwise(y ~ ., d, criterion = criterion, direction = direction,
                 start = start)
      )
      final <- lm(reformulate(c("1", sel$selected), "y"), d)
      expect_gt(n - final$rank - 2, 0, label = label)
      h <- sel$history
      past <- grepl("past the pole", h$note)
      if (direction != "forward") {
        expect_identical(sel$start_value, Inf, label = label)
        expect_true(past[1], label = label)
      }
      # Every value the history shows is the criterion of lm()'s fit of the
      # model after that step: Inf while still past the pole.
      models <- Reduce(function(m, k) {
        if (h$action[k] == "enter") c(m, h$term[k]) else setdiff(m, h$term[k])
      }, seq_len(nrow(h)), accumulate = TRUE,
      init = if (direction == "forward") character(0) else paste0("X", 1:10))
      expected <- vapply(models[-1], function(m) {
        fit <- lm(reformulate(c("1", m), "y"), d)
        if (n - fit$rank - 2 <= 0) Inf else value_of(m, criterion)
      }, numeric(1))
      expect_equal(h$value, expected, tolerance = 1e-9, label = label)
      # Once it has a value, the selection continues by the criterion.
      expect_false(any(past[-1] & !past[-length(past)]), label = label)
    }
  }
})

test_that("a path chosen by another criterion gets what that criterion needs", {
  # The selection runs by AIC, which needs neither the error variance nor
  # the total sum of squares; choosing by BIC, CP or Rsq must supply them.
  d <- mtcars[c("mpg", "wt", "hp", "qsec", "drat", "disp")]
  n <- nrow(d)
  full <- lm(mpg ~ ., d)
  s2 <- deviance(full) / df.residual(full)
  tss <- sum((d$mpg - mean(d$mpg))^2)
  by_fit <- list(
    BIC = function(rss, p) {
      m <- s2 * n / rss
      n * log(rss / n) + (2 * p + 4) * m - 2 * m^2
    },
    CP = function(rss, p) rss / s2 + 2 * p - n,
    Rsq = function(rss, p) 1 - rss / tss
  )
  for (name in names(by_fit)) {
    sel <- stepwise(mpg ~ ., d, direction = "forward", criterion = "AIC",
                    stop = 100, choose = name)
    models <- Reduce(function(m, term) c(m, term), sel$history$term,
                     accumulate = TRUE, init = character(0))
    expected <- vapply(models, function(m) {
      fit <- lm(reformulate(c("1", m), "mpg"), d)
      by_fit[[name]](deviance(fit), fit$rank)
    }, numeric(1))
    expect_equal(sel$path[[name]], unname(expected), tolerance = 1e-9,
                 label = name)
    best <- if (name == "Rsq") which.max(expected) else which.min(expected)
    expect_equal(sel$chosen_step, best - 1L, label = name)
  }
})
