# Every argument replaced in turn by a malformed value, then random mixtures of
# valid and malformed ones: each call returns a well-formed result or an R
# error with a message, and a valid call afterwards is unchanged.

malformed_values <- function(n_rows) {
  list(
    NULL, NA, NA_integer_, NA_real_, NA_character_, integer(0), numeric(0),
    c(1, 2), "a", c("AIC", "SL"), list(1), factor("a"), data.frame(a = 1),
    matrix(0, 0, 3), matrix(0, 3, 0), matrix(1L, n_rows, 2),
    matrix(TRUE, n_rows, 1), matrix("a", n_rows, 1),
    matrix(c(NaN, Inf, -Inf, 1), n_rows, 2), matrix(1, n_rows + 1, 2),
    matrix(1, n_rows - 1, 1), array(1, c(n_rows, 1, 1)), 1i, as.raw(1),
    mean, new.env(), -1L, 0L, 1e10, .Machine$integer.max, NaN, Inf, -Inf,
    1:3, TRUE, "Wilks", "SL", "Rsq"
  )
}

well_formed <- function(result) {
  is.list(result) &&
    identical(names(result), c("PIC", "SEQ", "SSE", "rank0", "rank")) &&
    all(lengths(result) == 1) &&
    is.double(result$PIC) && is.integer(result$SEQ) &&
    is.double(result$SSE) && is.integer(result$rank0) &&
    is.integer(result$rank) &&
    (result$SEQ >= 1L || identical(result$SEQ, -1L))
}

# NULL when the call behaved, else a description of what went wrong.
try_step <- function(args) {
  outcome <- tryCatch(do.call(stepOne, args), error = function(e) e,
                      warning = function(w) suppressWarnings(
                        tryCatch(do.call(stepOne, args), error = function(e) e)
                      ))
  if (inherits(outcome, "error")) {
    message <- conditionMessage(outcome)
    if (!nzchar(message) || grepl("unknown reason", message)) {
      return(paste("unclear error:", message))
    }
    return(NULL)
  }
  if (!well_formed(outcome)) return("malformed result")
  NULL
}

small_args <- function(seed_rows = 6L) {
  set.seed(11)
  n <- seed_rows
  list(
    backward = FALSE, blockWidth = 1L, nObs = n, sigmaSq = 1,
    tolerance = 1e-7, mvTest = "Pillai", criterion = "SL",
    responses = matrix(rnorm(2 * n), n, 2),
    candidates = matrix(rnorm(3 * n), n, 3),
    design = cbind(1, rnorm(n)), nForced = 0L, totalSS = 10
  )
}

test_that("each argument replaced by a malformed value", {
  args <- small_args()
  reference <- do.call(stepOne, args)
  problems <- character(0)
  for (name in names(args)) {
    for (value in malformed_values(args$nObs)) {
      bad <- args
      bad[name] <- list(value)
      problem <- try_step(bad)
      if (!is.null(problem)) {
        problems <- c(problems, paste(name, "=", deparse1(value), ":", problem))
      }
    }
  }
  expect_identical(problems, character(0))
  expect_identical(do.call(stepOne, args), reference)
})

test_that("thousands of random mixtures of valid and malformed arguments", {
  args <- small_args()
  reference <- do.call(stepOne, args)
  values <- malformed_values(args$nObs)
  set.seed(20261222)
  problems <- character(0)
  for (i in seq_len(3000)) {
    mixed <- args
    for (name in names(args)) {
      if (runif(1) < 0.3) mixed[name] <- list(values[[sample(length(values), 1)]])
    }
    if (runif(1) < 0.5) {
      mixed$criterion <- sample(c(tarvex_criteria, "aic", ""), 1)
      mixed$backward <- runif(1) < 0.5
      mixed$blockWidth <- sample(1:4, 1)
      mixed$nForced <- sample(0:2, 1)
    }
    problem <- try_step(mixed)
    if (!is.null(problem)) problems <- c(problems, paste("mixture", i, problem))
  }
  expect_identical(problems, character(0))
  expect_identical(do.call(stepOne, args), reference)
})

test_that("malformed arguments of stepwise() give errors that name them", {
  good <- list(formula = mpg ~ wt + hp + qsec, data = mtcars)
  options <- list(
    formula = list(NULL, "mpg ~ wt", ~wt, 1, mpg ~ nope),
    data = list(NULL, "mtcars", 1:3, list(mpg = 1:3)),
    direction = list(NULL, NA, c("forward", "x"), 1, "Forward"),
    criterion = list(NULL, NA, "sl", 1, c("SL", "AIC"), character(0)),
    test = list(NULL, NA, "wilks", 2),
    sle = list(NULL, NA, 0, -1, 2, "0.1", c(0.1, 0.2), NaN),
    sls = list(NA, 0, 1.5, TRUE),
    include = list(NA, 1, "nope", list("wt"), factor("wt")),
    weights = list("a", -1, rep(-1, 32), 1:3, rep(NA, 32)),
    tolerance = list(NULL, NA, -1, 1, "a", c(0, 1)),
    max_steps = list(NA, -1, 1.5, "a", c(1, 2))
  )
  unclear <- character(0)
  for (name in names(options)) {
    for (value in options[[name]]) {
      args <- good
      args[name] <- list(value)
      outcome <- tryCatch(suppressWarnings(do.call(stepwise, args)),
                          error = function(e) e)
      if (inherits(outcome, "tarvex_selection")) next
      message <- conditionMessage(outcome)
      names_an_argument <- grepl("`", message, fixed = TRUE) ||
        grepl("not found|must", message)
      if (!names_an_argument) {
        unclear <- c(unclear, paste(name, "=", deparse1(value), "->", message))
      }
    }
  }
  expect_identical(unclear, character(0))
})
