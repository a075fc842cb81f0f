# Every argument replaced in turn by a malformed value, then random mixtures of
# valid and malformed ones. The registered routine returns a well-formed
# result or an R error with a message; stepOne() returns a well-formed result
# or an R error that names an argument it was given wrong. A valid call
# afterwards is unchanged.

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

# NULL when the call of `fun` behaved, else a description of what went wrong.
# `named`: the arguments one of which an error must name, or NULL when any
# message will do.
try_step <- function(args, fun = step_routine, named = NULL) {
  outcome <- tryCatch(do.call(fun, args), error = function(e) e,
                      warning = function(w) suppressWarnings(
                        tryCatch(do.call(fun, args), error = function(e) e)
                      ))
  if (inherits(outcome, "error")) {
    message <- conditionMessage(outcome)
    if (!nzchar(message) || grepl("unknown reason", message)) {
      return(paste("unclear error:", message))
    }
    if (!is.null(named) &&
        !any(vapply(named, function(name) grepl(paste0("`", name, "`"),
                                                message, fixed = TRUE),
                    logical(1)))) {
      return(paste("error names none of", toString(named), ":", message))
    }
    return(NULL)
  }
  if (!well_formed(outcome)) return("malformed result")
  NULL
}

# The arguments an error of stepOne() may name when `changed` were given
# wrong: the routine's size checks compare the other matrices with `nObs`
# and with the rows of `responses`.
may_name <- function(changed) {
  c(changed,
    if (any(c("nObs", "responses") %in% changed)) c("design", "candidates"))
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
  reference <- do.call(step_routine, args)
  problems <- character(0)
  for (name in names(args)) {
    for (value in malformed_values(args$nObs)) {
      bad <- args
      bad[name] <- list(value)
      label <- paste(name, "=", deparse1(value), ":")
      problem <- try_step(bad)
      if (!is.null(problem)) {
        problems <- c(problems, paste(label, "routine:", problem))
      }
      problem <- try_step(bad, stepOne, may_name(name))
      if (!is.null(problem)) {
        problems <- c(problems, paste(label, "stepOne():", problem))
      }
    }
  }
  expect_identical(problems, character(0))
  expect_identical(do.call(step_routine, args), reference)
  expect_identical(do.call(stepOne, args), reference)
})

test_that("stepOne() accepts only the replacements that are valid values", {
  args <- small_args()
  label_of <- function(value) {
    if (is.matrix(value)) paste(typeof(value), paste(dim(value), collapse = "x"))
    else deparse1(value)
  }
  accepted <- character(0)
  for (name in names(args)) {
    for (value in malformed_values(args$nObs)) {
      bad <- args
      bad[name] <- list(value)
      ok <- tryCatch({
        do.call(stepOne, bad)
        TRUE
      }, error = function(e) FALSE)
      if (ok) accepted <- c(accepted, paste(name, "=", label_of(value)))
    }
  }
  # Whole numbers in range, the names of a criterion or test, finite numbers
  # where only BIC, CP, Rsq and adjRsq read them, and integer and logical
  # matrices of the right rows; a block wider than the candidates offers none.
  expect_setequal(accepted, c(
    "backward = 0L", "backward = TRUE", "blockWidth = 2147483647L",
    "nObs = 2147483647L", "sigmaSq = -1L", "sigmaSq = 0L", "sigmaSq = 1e+10",
    "sigmaSq = 2147483647L", "tolerance = 0L", "mvTest = \"Wilks\"",
    "criterion = \"SL\"", "criterion = \"Rsq\"", "responses = integer 6x2",
    "responses = logical 6x1", "candidates = double 3x0",
    "candidates = integer 6x2", "candidates = logical 6x1",
    "design = integer 6x2", "design = logical 6x1", "nForced = 0L",
    "nForced = 2147483647L", "totalSS = -1L", "totalSS = 0L",
    "totalSS = 1e+10", "totalSS = 2147483647L"
  ))
})

test_that("thousands of random mixtures of valid and malformed arguments", {
  args <- small_args()
  reference <- do.call(step_routine, args)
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
    changed <- names(args)[!mapply(identical, mixed, args)]
    problem <- try_step(mixed, stepOne, may_name(changed))
    if (!is.null(problem)) {
      problems <- c(problems, paste("mixture", i, "stepOne():", problem))
    }
  }
  expect_identical(problems, character(0))
  expect_identical(do.call(step_routine, args), reference)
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
    max_steps = list(NA, -1, 1.5, "a", c(1, 2)),
    k = list(NULL, NA, -1, Inf, "2", c(2, 3))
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
