#' One step of a stepwise selection
#'
#' The compiled step that [stepwise()] calls: it fits the current model, fits
#' and scores every change of it by one block of columns, and reports the best
#' change. Arguments are converted by the compiled routine itself, so a value
#' of the wrong shape or type gives the conversion's own error.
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
#' @param backward `TRUE` to offer the removable blocks of `design` for
#'   removal, `FALSE` to offer the blocks of `candidates` for addition.
#' @param blockWidth Number of consecutive columns that make one block; at
#'   least 1.
#' @param nObs Number of observations. `responses`, `design` and, in a forward
#'   step, `candidates` have one row count m: `nObs` for the rows of the data,
#'   or fewer for a reduced form of them (see "Reduced form").
#' @param sigmaSq Error-variance estimate used by `"BIC"` and `"CP"`.
#' @param tolerance Relative pivot threshold for the numerical rank of every
#'   design.
#' @param mvTest Multivariate test used by `"SL"` with several responses:
#'   `"Pillai"`, `"Hotelling"` or `"Wilks"`.
#' @param criterion One of `"SL"`, `"Rsq"`, `"adjRsq"`, `"AIC"`, `"AICc"`,
#'   `"BIC"`, `"CP"`, `"HQ"`, `"HQc"` and `"SBC"`.
#' @param responses Numeric matrix of response columns.
#' @param candidates Numeric matrix of the columns offered for addition, in
#'   consecutive blocks of `blockWidth`; read only in a forward step.
#' @param design Numeric design matrix of the current model. Its first column
#'   (usually the intercept) is never removed.
#' @param nForced Number of blocks directly after the first column of `design`
#'   that a backward step never removes.
#' @param totalSS Total sum of squares used by `"Rsq"` and `"adjRsq"`.
#'
#' @return A list with elements `PIC` (the best score; under `"SL"` a base-10
#'   logarithmic transform of the test's tail probability, lower meaning more
#'   significant), `SEQ` (the 1-based number of the best candidate, or -1 when
#'   none was taken), `SSE` (the taken candidate's residual sum of squares, or
#'   the determinant of its residual cross-product matrix with several
#'   responses), `rank0` (the rank of `design`) and `rank` (the rank of the
#'   taken candidate's design). `SSE` and `rank` are `NA` when `SEQ` is -1.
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
  .Call(
    `_Tarvex_stepOne`, backward, blockWidth, nObs, sigmaSq, tolerance,
    mvTest, criterion, responses, candidates, design, nForced, totalSS
  )
}
