# The final model of a selection as its triangular factor gives it, where no
# rows are held to refit it on (a chunked source, or `refit = FALSE`): every
# statistic of a least-squares fit follows from the cross-products the factor
# keeps, and predictions need only the terms, levels and contrasts.

# The fit of the terms `selected` from the factor, for the formula `final`.
factor_fit <- function(ctx, selected, final) {
  in_model <- ctx$labels %in% selected
  cols <- model_cols(ctx, in_model)
  y <- ctx$yw
  names <- colnames(ctx$xw)[cols]
  responses <- colnames(y)
  coefficients <- matrix(NA_real_, length(cols), ncol(y),
                         dimnames = list(names, responses))
  rank <- 0L
  unscaled <- matrix(NA_real_, length(cols), length(cols),
                     dimnames = list(names, names))
  resid <- y
  if (length(cols)) {
    x <- ctx$xw[, cols, drop = FALSE]
    q <- rank_qr(x, ctx$tolerance)
    rank <- q$rank
    kept <- q$pivot[seq_len(rank)]
    scale <- ctx$column_scale[cols]
    coefficients[kept, ] <- qr.coef(q, y)[kept, , drop = FALSE] * scale[kept]
    resid <- qr.resid(q, y)
    r_inv <- backsolve(qr.R(q)[seq_len(rank), seq_len(rank), drop = FALSE],
                       diag(rank))
    unscaled[kept, kept] <- tcrossprod(r_inv) * outer(scale[kept], scale[kept])
  }
  sscp <- crossprod(resid)
  dimnames(sscp) <- list(responses, responses)
  one <- ncol(y) == 1
  w <- ctx$weights
  variables <- formula_variables(final)
  list(
    coefficients = if (one) stats::setNames(coefficients[, 1], names) else
      coefficients,
    cov.unscaled = unscaled,
    sscp = sscp,
    rss = if (one) sscp[1, 1] else stats::setNames(diag(sscp), responses),
    tss = colSums(centred_responses(ctx)^2),
    rank = rank,
    df.residual = ctx$n - rank,
    nobs = ctx$n,
    has_intercept = ctx$has_intercept,
    weighted = !is.null(w) || isTRUE(ctx$weighted),
    sum_log_weights = if (!is.null(w) && !is.null(ctx$used_rows)) {
      sum(log(w[ctx$used_rows][w[ctx$used_rows] > 0]))
    } else {
      ctx$sum_log_weights %||% 0
    },
    formula = final,
    terms = final_terms(ctx$terms, final),
    xlevels = ctx$xlevels[intersect(names(ctx$xlevels), variables)],
    contrasts = ctx$contrasts[intersect(names(ctx$contrasts), variables)]
  )
}

# The variables of a formula as model.frame() names them: `factor(cyl)`.
formula_variables <- function(formula) {
  vapply(as.list(attr(stats::terms(formula), "variables"))[-1L], deparse1,
         character(1))
}

# The terms of the final formula with what the selection's terms know of its
# variables: how to rebuild them on new rows (`predvars`) and their classes.
final_terms <- function(tt, final) {
  out <- stats::terms(final)
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, character(1))
  kept <- vapply(as.list(attr(out, "variables"))[-1L], deparse1, character(1))
  at <- match(kept, vars)
  predvars <- attr(tt, "predvars")
  if (!is.null(predvars) && !anyNA(at)) {
    attr(out, "predvars") <- as.call(c(quote(list),
                                       as.list(predvars)[-1L][at]))
  }
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) {
    attr(out, "dataClasses") <- classes[intersect(kept, names(classes))]
  }
  out
}

several <- function(object) is.matrix(object$coefficients)

no_rows <- function(what) {
  stop("`", what, "()` needs the rows of the final model, and this fit keeps ",
       "none: it comes from the triangular factor of a selection on a ",
       "chunked source or with `refit = FALSE`. Predict on the rows instead ",
       "(`predict(fit, newdata = rows)`, and the response less that for the ",
       "residuals), or select on a data frame with `refit = TRUE` for the ",
       "`lm` fit itself.", call. = FALSE)
}

#' Methods for a fit from the triangular factor
#'
#' A selection on a chunked source (a database or a chunk function), or one
#' made with `refit = FALSE`, holds no rows to refit its final model on. It
#' returns a `"tarvex_fit"`: the final model as the triangular factor of the
#' selection gives it. [coef()], [vcov()], [confint()], [predict()] (on new
#' rows, with standard errors and intervals), [nobs()], [deviance()],
#' [df.residual()], [sigma()], [logLik()], [AIC()], [BIC()], [formula()],
#' [terms()] and [summary()] give what they give for the same model fitted by
#' [stats::lm()], to rounding. What needs the rows, [residuals()], [fitted()]
#' [model.frame()] and [weights()], is an error: predict on the rows instead.
#'
#' With several responses the coefficients are a matrix, a column per
#' response; [vcov()] and [confint()] name each coefficient
#' `"response:term"`, as R does for an `mlm` fit; [summary()] gives a summary
#' per response; `se.fit` and `interval` of [predict()], and [logLik()], are
#' errors, as for an `mlm` fit.
#'
#' @param object,x,formula A fit from [stepwise()] of class `"tarvex_fit"`.
#' @param newdata A data frame of the rows to predict, with the variables of
#'   the final model; categorical columns take the levels of the selection.
#' @param se.fit,interval,level,weights As for [stats::predict.lm()].
#' @param parm As for [stats::confint()].
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return As the same method gives for an `lm` fit.
#' @name tarvex_fit-methods
#' @examples
#' sel <- stepwise(mpg ~ wt + hp + qsec + factor(cyl), mtcars, refit = FALSE)
#' summary(sel)
#' predict(sel, newdata = mtcars[1:3, ], interval = "confidence")
#' confint(sel)
#' AIC(sel)
NULL

#' @rdname tarvex_fit-methods
#' @export
vcov.tarvex_fit <- function(object, ...) {
  if (!several(object)) return(object$cov.unscaled * sigma(object)^2)
  kronecker(object$sscp / object$df.residual, object$cov.unscaled,
            make.dimnames = TRUE)
}

#' @rdname tarvex_fit-methods
#' @export
confint.tarvex_fit <- function(object, parm, level = 0.95, ...) {
  cf <- object$coefficients
  cf <- stats::setNames(as.vector(cf), rownames(vcov(object)) %||% names(cf))
  if (missing(parm)) parm <- names(cf)
  if (is.numeric(parm)) parm <- names(cf)[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3),
               "%")
  se <- sqrt(diag(vcov(object)))[parm]
  ci <- cf[parm] + se %o% stats::qt(a, object$df.residual)
  dimnames(ci) <- list(parm, pct)
  ci
}

#' @rdname tarvex_fit-methods
#' @export
predict.tarvex_fit <- function(object, newdata, se.fit = FALSE,
                               interval = c("none", "confidence",
                                            "prediction"),
                               level = 0.95, weights = 1, ...) {
  if (missing(newdata) || is.null(newdata)) no_rows("predict")
  interval <- match.arg(interval)
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                           xlev = object$xlevels)
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  beta <- as.matrix(object$coefficients)
  absent <- setdiff(rownames(beta), colnames(x))
  if (length(absent)) {
    stop("`newdata` gives no model-matrix column ", quote_list(absent), ".",
         call. = FALSE)
  }
  x <- x[, rownames(beta), drop = FALSE]
  kept <- !is.na(beta[, 1])
  if (!all(kept)) {
    warning("prediction from a rank-deficient fit may be misleading",
            call. = FALSE)
  }
  fit <- x[, kept, drop = FALSE] %*% beta[kept, , drop = FALSE]
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) fit <- fit + offset
  if (several(object)) {
    if (se.fit || interval != "none") {
      stop("`se.fit` and `interval` are not available for several ",
           "responses, as for an `mlm` fit.", call. = FALSE)
    }
    return(fit)
  }
  fit <- drop(fit)
  if (!se.fit && interval == "none") return(fit)
  xk <- x[, kept, drop = FALSE]
  res_var <- sigma(object)^2
  ip <- rowSums((xk %*% object$cov.unscaled[kept, kept, drop = FALSE]) * xk) *
    res_var
  if (interval != "none") {
    if (interval == "prediction" && missing(weights) && object$weighted) {
      warning("Assuming constant prediction variance even though model fit ",
              "is weighted\n", call. = FALSE)
    }
    t <- stats::qt((1 - level) / 2, object$df.residual)
    half <- t * switch(interval, confidence = sqrt(ip),
                       prediction = sqrt(ip + res_var / weights))
    fit <- cbind(fit, fit + half %o% c(1, -1))
    colnames(fit) <- c("fit", "lwr", "upr")
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = sqrt(ip), df = object$df.residual,
       residual.scale = sqrt(res_var))
}

#' @rdname tarvex_fit-methods
#' @export
nobs.tarvex_fit <- function(object, ...) object$nobs

#' @rdname tarvex_fit-methods
#' @export
deviance.tarvex_fit <- function(object, ...) object$rss

#' @rdname tarvex_fit-methods
#' @export
sigma.tarvex_fit <- function(object, ...) sqrt(object$rss / object$df.residual)

#' @rdname tarvex_fit-methods
#' @export
logLik.tarvex_fit <- function(object, ...) {
  if (several(object)) {
    stop("`logLik()` is not available for several responses, as for an ",
         "`mlm` fit.", call. = FALSE)
  }
  n <- object$nobs
  value <- 0.5 * (object$sum_log_weights -
                    n * (log(2 * pi) + 1 - log(n) + log(object$rss)))
  structure(value, nall = n, nobs = n, df = object$rank + 1,
            class = "logLik")
}

#' @rdname tarvex_fit-methods
#' @export
residuals.tarvex_fit <- function(object, ...) no_rows("residuals")

#' @rdname tarvex_fit-methods
#' @export
anova.tarvex_fit <- function(object, ...) {
  stop("`anova()` is not available for a fit from the triangular factor (a ",
       "selection on a chunked source or with `refit = FALSE`): its steps ",
       "and their tests are in `$history`, and `summary()` gives the overall ",
       "F test. A selection on a data frame with `refit = TRUE` gives the ",
       "`lm` fit, whose `anova()` works.", call. = FALSE)
}

#' @rdname tarvex_fit-methods
#' @export
fitted.tarvex_fit <- function(object, ...) no_rows("fitted")

#' @rdname tarvex_fit-methods
#' @export
model.frame.tarvex_fit <- function(formula, ...) no_rows("model.frame")

#' @rdname tarvex_fit-methods
#' @export
weights.tarvex_fit <- function(object, ...) no_rows("weights")

#' @rdname tarvex_fit-methods
#' @export
model.matrix.tarvex_fit <- function(object, ...) no_rows("model.matrix")

#' @rdname tarvex_fit-methods
#' @export
summary.tarvex_fit <- function(object, ...) {
  if (!several(object)) return(fit_summary(object, 1L))
  responses <- colnames(object$coefficients)
  out <- lapply(seq_along(responses), function(j) fit_summary(object, j))
  names(out) <- paste("Response", responses)
  class(out) <- "listof"
  out
}

# The summary of response j, with the statistics summary.lm() gives.
fit_summary <- function(object, j) {
  beta <- as.matrix(object$coefficients)[, j]
  rss <- object$sscp[j, j]
  rdf <- object$df.residual
  sigma <- sqrt(rss / rdf)
  kept <- !is.na(beta)
  se <- sqrt(diag(object$cov.unscaled)[kept]) * sigma
  t <- beta[kept] / se
  table <- cbind(Estimate = beta[kept], `Std. Error` = se, `t value` = t,
                 `Pr(>|t|)` = 2 * stats::pt(abs(t), rdf, lower.tail = FALSE))
  p <- object$rank
  df_int <- if (object$has_intercept) 1L else 0L
  out <- list(
    formula = object$formula,
    coefficients = table,
    aliased = !kept,
    sigma = sigma,
    df = c(p, rdf, length(beta)),
    r.squared = 0,
    adj.r.squared = 0,
    cov.unscaled = object$cov.unscaled[kept, kept, drop = FALSE]
  )
  if (p != df_int) {
    mss <- object$tss[j] - rss
    out$r.squared <- unname(mss / (mss + rss))
    out$adj.r.squared <- 1 - (1 - out$r.squared) *
      ((object$nobs - df_int) / rdf)
    out$fstatistic <- c(value = unname((mss / (p - df_int)) / sigma^2),
                        numdf = p - df_int, dendf = rdf)
  }
  structure(out, class = "summary.tarvex_fit")
}

#' @export
print.summary.tarvex_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     ...) {
  cat("\nModel: ", deparse1(x$formula), "\n", sep = "")
  cat("(fitted from the selection's triangular factor; no rows kept)\n")
  cat("\nCoefficients:\n")
  if (any(x$aliased)) {
    cat("(", sum(x$aliased), " not defined because of singularities)\n",
        sep = "")
  }
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  cat("\nResidual standard error:", format(signif(x$sigma, digits)), "on",
      x$df[2L], "degrees of freedom\n")
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat("Multiple R-squared:  ", formatC(x$r.squared, digits = digits),
        ",\tAdjusted R-squared:  ", formatC(x$adj.r.squared, digits = digits),
        "\nF-statistic: ", formatC(f[1L], digits = digits), " on ", f[2L],
        " and ", f[3L], " DF,  p-value: ",
        format.pval(stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE),
                    digits = digits), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname tarvex_fit-methods
#' @export
print.tarvex_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                             ...) {
  cat("\nModel: ", deparse1(x$formula), "\n", sep = "")
  cat("(fitted from the selection's triangular factor; no rows kept)\n\n")
  if (length(x$coefficients)) {
    cat("Coefficients:\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                  quote = FALSE)
  } else {
    cat("No coefficients\n")
  }
  cat("\n")
  invisible(x)
}
