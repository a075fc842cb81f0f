#' @keywords internal
"_PACKAGE"

## The compiled library fetches routines that Rcpp registers, so Rcpp must be
## loaded first; importing from it makes sure it is.
#' @useDynLib Tarvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats add1 alias anova case.names confint cooks.distance
#'   deviance dfbeta dfbetas drop1 dummy.coef effects extractAIC family
#'   fitted hatvalues influence logLik model.frame model.matrix nobs predict
#'   proj residuals rstandard rstudent sigma simulate update variable.names
#'   vcov weights
NULL
