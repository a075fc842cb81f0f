#' @keywords internal
"_PACKAGE"

## The compiled library fetches routines that Rcpp registers, so Rcpp must be
## loaded first; importing from it makes sure it is.
#' @useDynLib Tarvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats confint deviance fitted logLik model.frame model.matrix
#'   nobs predict residuals sigma vcov weights
NULL
