#' One step of a stepwise selection
#'
#' The compiled step that [stepwise()] calls: it fits the current model, fits
#' and scores every change of it by one block of columns, and reports the best
#' change. Its arguments are checked first: a value of the wrong type, length
#' or range is an error that names the argument.
#'
#' @section Reduced form:
#' Every score depends on the data only through the cross-products of the
#' columns of `design`, `candidates` and `responses`. Rows with the same
#' cross-products give the same step: the triangular factor R of the QR
#' decomposition of `cbind(design, candidates, responses)` (`qr.R()`), whose
#' columns then stand for those of the data, has as many rows as columns and
#' makes the step's cost independent of the number of observations. `nObs`
#' stays the number of observations; a matrix with more rows than `nObs`, or
#' row counts that differ, is an error. [stepwise()] steps on such a factor.
#'
#' @param backward `TRUE` (or 1) to offer the removable blocks of `design`
#'   for removal, `FALSE` (or 0) to offer the blocks of `candidates` for
#'   addition.
#' @param blockWidth Number of consecutive columns that make one block; at
#'   least 1.
#' @param nObs Number of observations. `responses`, `design` and, in a forward
#'   step, `candidates` have one row count m: `nObs` for the rows of the data,
#'   or fewer for a reduced form of them (see "Reduced form").
#' @param sigmaSq Error-variance estimate used by `"BIC"` and `"CP"`; a finite
#'   number.
#' @param tolerance Relative pivot threshold for the numerical rank of every
#'   design, in \[0, 1).
#' @param mvTest Multivariate test used by `"SL"` with several responses:
#'   `"Pillai"`, `"Hotelling"` or `"Wilks"`.
#' @param criterion One of `"SL"`, `"Rsq"`, `"adjRsq"`, `"AIC"`, `"AICc"`,
#'   `"BIC"`, `"CP"`, `"HQ"`, `"HQc"` and `"SBC"`.
#' @param responses Numeric matrix of response columns.
#' @param candidates Numeric matrix of the columns offered for addition, in
#'   consecutive blocks of `blockWidth`; read only in a forward step.
#' @param design Numeric design matrix of the current model. Its first column
#'   (usually the intercept) is never removed. The three matrices may be
#'   integer or logical too; they must hold no missing or infinite values.
#' @param nForced Number of blocks directly after the first column of `design`
#'   that a backward step never removes.
#' @param totalSS Total sum of squares used by `"Rsq"` and `"adjRsq"`; a finite
#'   number.
#'
#' @return A list with elements `PIC` (the best score; under `"SL"` a base-10
#'   logarithmic transform of the test's tail probability, lower meaning more
#'   significant), `SEQ` (the 1-based number of the best candidate, or -1 when
#'   none was taken), `SSE` (the taken candidate's residual sum of squares, or
#'   the determinant of its residual cross-product matrix with several
#'   responses), `rank0` (the rank of `design`) and `rank` (the rank of the
#'   taken candidate's design). `SSE` and `rank` are `NA` when `SEQ` is -1.
#'   Under `"SL"` a candidate whose larger model fits worse than its smaller
#'   one (possible at a loose `tolerance`) scores `Inf`, a tail probability of
#'   1: a forward step never takes it, a backward step takes it first.
#' @export
#' @examples
#' y <- as.matrix(mtcars["mpg"])
#' x0 <- matrix(1, nrow(mtcars), 1)
#' cand <- as.matrix(mtcars[c("cyl", "disp", "hp", "wt")])
#' # Which single predictor lowers AIC the most?
#' stepOne(FALSE, 1L, nrow(y), 1, 1e-7, "Pillai", "AIC", y, cand, x0, 0L, 0)
#'
#' # The same step on the triangular factor of the data: 6 rows, not 32.
#' r <- qr.R(qr(cbind(x0, cand, y)))
#' stepOne(FALSE, 1L, nrow(y), 1, 1e-7, "Pillai", "AIC", r[, 6, drop = FALSE],
#'         r[, 2:5], r[, 1, drop = FALSE], 0L, 0)
stepOne <- function(backward, blockWidth, nObs, sigmaSq, tolerance, mvTest,
                    criterion, responses, candidates, design, nForced,
                    totalSS) {
  check_step_flag(backward, "backward")
  int_max <- .Machine$integer.max
  check_number(blockWidth, "blockWidth", lower = 1, upper = int_max,
               whole = TRUE)
  check_number(nObs, "nObs", lower = 0, upper = int_max, whole = TRUE)
  check_step_finite(sigmaSq, "sigmaSq")
  check_number(tolerance, "tolerance", lower = 0, upper = 1,
               upper_open = TRUE)
  mvTest <- check_choice(mvTest, "mvTest", step_test_names)
  criterion <- check_choice(criterion, "criterion", tarvex_criteria)
  check_step_matrix(responses, "responses")
  check_step_matrix(candidates, "candidates")
  check_step_matrix(design, "design")
  check_number(nForced, "nForced", lower = 0, upper = int_max, whole = TRUE)
  check_step_finite(totalSS, "totalSS")
  step_one(as.logical(backward), as.integer(blockWidth), as.integer(nObs),
           sigmaSq, tolerance, mvTest, criterion, responses, candidates,
           design, as.integer(nForced), totalSS)
}

# The compiled step without the checks of stepOne(), for the selection loop,
# whose arguments are built by the package itself.
step_one <- function(backward, blockWidth, nObs, sigmaSq, tolerance, mvTest,
                     criterion, responses, candidates, design, nForced,
                     totalSS) {
  .Call(
    `_Tarvex_stepOne`, backward, blockWidth, nObs, sigmaSq, tolerance,
    mvTest, criterion, responses, candidates, design, nForced, totalSS
  )
}

step_test_names <- c("Pillai", "Hotelling", "Wilks")

check_step_flag <- function(x, arg) {
  ok <- (is.logical(x) || is.numeric(x)) && length(x) == 1 && !is.na(x) &&
    (is.logical(x) || x %in% c(0, 1))
  if (!ok) {
    stop("`", arg, "` must be `TRUE` or `FALSE` (or 1 or 0), not ",
         describe(x), ".", call. = FALSE)
  }
}

check_step_finite <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x)) {
    stop("`", arg, "` must be a single finite number, not ", describe(x), ".",
         call. = FALSE)
  }
}

check_step_matrix <- function(x, arg) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("`", arg, "` must be a numeric matrix, not ", describe(x), ".",
         call. = FALSE)
  }
  if (!all(is.finite(x))) {
    stop("`", arg, "` can't hold missing or infinite values.", call. = FALSE)
  }
}
