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
    factor = factor_parts(ctx, cols),
    xlevels = ctx$xlevels[intersect(names(ctx$xlevels), variables)],
    contrasts = ctx$contrasts[intersect(names(ctx$contrasts), variables)]
  )
}

# What the methods that refit from the factor need (drop1(), add1(),
# kappa()): the factor of every candidate column, unit-scaled, with its
# responses and layout, `cols` being the final model's columns.
factor_parts <- function(ctx, cols) {
  x <- ctx$xw
  y <- ctx$yw
  p <- ncol(x)
  if (nrow(x) > p + ncol(y)) {
    # Rows themselves (the full engine): their triangular factor gives the
    # same least-squares fits in the room of the columns squared.
    q <- qr(cbind(x, y), LAPACK = FALSE, tol = 0)
    r <- qr.R(q)[, order(q$pivot), drop = FALSE]
    x <- r[, seq_len(p), drop = FALSE]
    y <- r[, -seq_len(p), drop = FALSE]
  }
  assign <- integer(p)
  for (k in seq_along(ctx$term_cols)) assign[ctx$term_cols[[k]]] <- k
  list(
    x = x, y = y, scale = ctx$column_scale, assign = assign,
    labels = ctx$labels, cols = cols, tolerance = ctx$tolerance,
    terms = ctx$terms, xlevels = ctx$xlevels,
    # The rows lm()'s model frame holds, those of weight 0 among them.
    n_rows = if (is.null(ctx$n_all)) ctx$n else ctx$n_all - ctx$n_dropped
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

no_rows <- function(what, instead = refit_hint()) {
  stop("`", what, "()` needs the rows of the final model, which a fit from ",
       "the triangular factor (a selection on a chunked source or with ",
       "`refit = FALSE`) does not keep. ", instead, call. = FALSE)
}

# What stands in for the fitted values and residuals without a refit.
predict_hint <- function() {
  paste0("Predict on the rows instead (`predict(sel, newdata = rows)`, and ",
         "the response less that for the residuals), or ",
         tolower_first(refit_hint()))
}

tolower_first <- function(x) paste0(tolower(substr(x, 1, 1)), substring(x, 2))

#' Methods for a fit from the triangular factor
#'
#' A selection on a chunked source (a database or a chunk function), or one
#' made with `refit = FALSE`, holds no rows to refit its final model on. It
#' returns a `"tarvex_fit"`: the final model as the triangular factor of the
#' selection gives it. [coef()], [vcov()], [confint()], [predict()] (on new
#' rows, with standard errors and intervals), [nobs()], [deviance()],
#' [df.residual()], [sigma()], [logLik()], [AIC()], [BIC()], [formula()],
#' [terms()] and [summary()] give what they give for the same model fitted by
#' [stats::lm()], to rounding.
#'
#' So do the methods that refit from the factor: [extractAIC()] (with its
#' `scale` and `k`), [drop1()] and [add1()] (their tables, with `scale`, `k`
#' and `test = "F"` or `"Chisq"`), [kappa()], [alias()], [variable.names()],
#' [labels()] and [family()]. The factor holds every candidate term of the
#' selection, so [add1()] adds those that its `scope` names (as for an lm
#' fit, `scope` is needed): a term beyond them, or one whose
#' model-matrix columns would differ from those it has in the selection's
#' formula (`wt:f` codes the factor `f` by contrasts beside `wt`, by an
#' indicator per level without it), is an error. [step()] works on the fit
#' only where it changes nothing: it refits each change through [update()].
#'
#' What needs the rows is an error that says so and how to refit on them:
#' [residuals()], [fitted()], [predict()] without `newdata`,
#' [model.frame()], [model.matrix()], [weights()], [update()], [qr()],
#' [hatvalues()], [influence()], [cooks.distance()], [rstandard()],
#' [rstudent()], [dfbeta()], [dfbetas()], [case.names()], [effects()],
#' [proj()], [dummy.coef()] and [simulate()]. Predict on the rows instead, or
#' fit [stats::lm()] on the rows the selection used (`lm(formula(sel),
#' data)`, with its weights), or select on a data frame with `refit = TRUE`,
#' whose result is the `lm` fit itself.
#'
#' With several responses the coefficients are a matrix, a column per
#' response; [vcov()] and [confint()] name each coefficient
#' `"response:term"`, as R does for an `mlm` fit; [summary()] gives a summary
#' per response; `se.fit` and `interval` of [predict()], and [logLik()], are
#' errors, as for an `mlm` fit, and so are [drop1()], [add1()] and
#' [extractAIC()] (R's method for an `mlm` fit sums the responses' residual
#' squares into one univariate AIC; the selection's criteria for several
#' responses are on the help page of [stepwise()]).
#'
#' @param object,x,formula,fit,z,model A fit from [stepwise()] of class
#'   `"tarvex_fit"`. For [add1()], `x` is lm's model matrix of the rows, which
#'   a fit from the factor does not take: leave it `NULL`.
#' @param newdata A data frame of the rows to predict, with the variables of
#'   the final model; categorical columns take the levels of the selection.
#' @param se.fit,interval,level,weights As for [stats::predict.lm()].
#' @param parm As for [stats::confint()].
#' @param scale,k As for [stats::extractAIC()], [stats::drop1()] and
#'   [stats::add1()].
#' @param scope,all.cols,test As for [stats::drop1()] and [stats::add1()].
#' @param complete,partial,partial.pattern As for [stats::alias()].
#' @param full As for [stats::variable.names()].
#' @param nsim,seed Unused: simulating needs the fitted values of the rows.
#' @param digits Significant digits to print.
#' @param ... Unused, but for [kappa()], passed on to its method for a QR
#'   decomposition (`exact`, `norm`).
#' @return As the same method gives for an `lm` fit.
#' @name tarvex_fit-methods
#' @examples
#' upper <- mpg ~ wt + hp + qsec + factor(cyl) + drat
#' sel <- stepwise(upper, mtcars, refit = FALSE)
#' summary(sel)
#' predict(sel, newdata = mtcars[1:3, ], interval = "confidence")
#' confint(sel)
#' AIC(sel)
#' extractAIC(sel, k = log(nobs(sel)))
#' drop1(sel, test = "F")
#' # The candidates the selection left out, as add1() of lm() gives them.
#' add1(sel, upper, test = "F")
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
  if (missing(newdata) || is.null(newdata)) {
    no_rows("predict", predict_hint())
  }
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
residuals.tarvex_fit <- function(object, ...) {
  no_rows("residuals", predict_hint())
}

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
fitted.tarvex_fit <- function(object, ...) {
  no_rows("fitted", predict_hint())
}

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

# Fits on the factor ------------------------------------------------------

# The factor a method refits on, for one response.
factor_of <- function(object, what) {
  if (several(object)) {
    stop("`", what, "()` is not available for a fit with several ",
         "responses, as for an `mlm` fit.", call. = FALSE)
  }
  object$factor %||% no_rows(what)
}

# Term labels compared as add1() compares them: `b:a` is `a:b`.
sorted_label <- function(labels) {
  vapply(strsplit(labels, ":", fixed = TRUE),
         function(parts) paste(sort(parts), collapse = ":"), character(1))
}

# The factor's columns of the terms `labels` (each a candidate).
factor_columns <- function(f, labels) {
  which(f$assign %in% match(sorted_label(labels), sorted_label(f$labels)))
}

# The rank and residual sum of squares of the least-squares fit of the
# response on the factor's columns `cols`, its rank decided as the final
# model's is.
factor_lsq <- function(f, cols) {
  if (!length(cols)) return(list(rank = 0L, rss = sum(f$y^2)))
  q <- rank_qr(f$x[, cols, drop = FALSE], f$tolerance)
  list(rank = q$rank, rss = sum(qr.resid(q, f$y)^2))
}

# How model.matrix() codes each term's categorical variables, by term: 1 by
# contrasts, 2 by an indicator per level (a factor whose marginal term is
# absent, and in a model without intercept the first factor of the first
# term that has one).
term_coding <- function(tt, classes) {
  fac <- attr(tt, "factors")
  if (!length(fac)) return(list())
  categorical <- c("factor", "ordered", "character", "logical")
  fac[!rownames(fac) %in% names(classes)[classes %in% categorical], ] <- 0L
  if (attr(tt, "intercept") == 0L && any(fac > 0)) {
    fac[which(fac > 0)[1L]] <- 2L
  }
  out <- lapply(seq_len(ncol(fac)), function(j) {
    codes <- fac[, j]
    codes <- codes[codes > 0]
    codes[order(names(codes))]
  })
  stats::setNames(out, sorted_label(colnames(fac)))
}

# Every term of `formula` must be a candidate of the selection with the
# columns it has in the factor: a term coded otherwise in `formula` than in
# the selection's formula (a factor whose marginal term is in one and not
# the other) has other columns, which need the rows.
check_factor_terms <- function(f, formula, what) {
  tt <- stats::terms(formula)
  labels <- attr(tt, "term.labels")
  absent <- labels[!sorted_label(labels) %in% sorted_label(f$labels)]
  if (length(absent)) {
    stop("`", what, "()` of a fit from the triangular factor can use only ",
         "the selection's candidate terms (", quote_list(f$labels), "), ",
         "not ", quote_list(absent), ". ", refit_hint(), call. = FALSE)
  }
  classes <- attr(f$terms, "dataClasses")
  if (is.null(classes)) {
    classes <- stats::setNames(rep("factor", length(f$xlevels)),
                               names(f$xlevels))
  }
  here <- term_coding(tt, classes)
  there <- term_coding(f$terms, classes)[names(here)]
  recoded <- labels[!mapply(identical, here, there)]
  if (length(recoded)) {
    recoded <- f$labels[match(sorted_label(recoded), sorted_label(f$labels))]
    stop("`", what, "()` needs model-matrix columns for ",
         quote_list(recoded), " that the selection's factor does not hold ",
         "(the term is coded by other indicators without its marginal ",
         "terms, or without the intercept). ", refit_hint(), call. = FALSE)
  }
  invisible(tt)
}

refit_hint <- function() {
  paste0("Refit the final model on the rows: `lm(formula(sel), data)` on ",
         "the rows the selection used, or `stepwise(..., refit = TRUE)` on ",
         "a data frame.")
}

# As add1() and drop1() of an lm fit warn on an essentially perfect fit.
check_exact_fit <- function(f, rss) {
  if (rss < 1e-10 * (sum(f$y^2) - rss)) {
    warning("attempting model selection on an essentially perfect fit is ",
            "nonsense", call. = FALSE)
  }
}

# The table of add1() and drop1() for an lm fit, from the ranks and residual
# sums of squares of the fits (the first the model's own).
term_table <- function(object, labels, ranks, rss, n, scale, k, test,
                       adding) {
  aic <- if (scale > 0) rss / scale - n + k * ranks else
    n * log(rss / n) + k * ranks
  df <- if (adding) ranks - ranks[1L] else ranks[1L] - ranks
  df[1L] <- NA
  change <- if (adding) rss[1L] - rss else rss - rss[1L]
  change[1L] <- NA
  out <- data.frame(Df = df, `Sum of Sq` = change, RSS = rss, AIC = aic,
                    row.names = labels, check.names = FALSE)
  if (scale > 0) names(out) <- c("Df", "Sum of Sq", "RSS", "Cp")
  rdf <- object$df.residual
  if (test == "Chisq") {
    dev <- if (scale > 0) change / scale else {
      d <- n * log(rss / n)
      if (adding) d[1L] - d else d - d[1L]
    }
    dev[1L] <- NA
    known <- !is.na(df)
    dev[known] <- stats::pchisq(dev[known], positive(df[known]),
                                lower.tail = FALSE)
    out[["Pr(>Chi)"]] <- dev
  } else if (test == "F") {
    mean_sq <- if (adding) (rss[1L] - change) / (rdf - df) else rss[1L] / rdf
    f <- (change / df) / mean_sq
    f[df < if (adding) .Machine$double.eps else 1e-4] <- NA
    p <- f
    known <- !is.na(f)
    p[known] <- stats::pf(f[known], positive(df[known]),
                          if (adding) rdf - df[known] else rdf,
                          lower.tail = FALSE)
    out[c("F value", "Pr(>F)")] <- list(f, p)
  }
  heading <- if (adding) "Single term additions" else "Single term deletions"
  structure(out, class = c("anova", "data.frame"),
            heading = c(heading, "\nModel:", deparse(stats::formula(object)),
                        if (scale > 0) paste("\nscale: ", format(scale),
                                             "\n")))
}

# No distribution has degrees of freedom of 0 or fewer.
positive <- function(df) replace(df, df <= 0, NA)

#' @rdname tarvex_fit-methods
#' @export
extractAIC.tarvex_fit <- function(fit, scale = 0, k = 2, ...) {
  f <- factor_of(fit, "extractAIC")
  n <- f$n_rows
  edf <- n - fit$df.residual
  dev <- if (scale > 0) fit$rss / scale - n else n * log(fit$rss / n)
  c(edf, dev + k * edf)
}

#' @rdname tarvex_fit-methods
#' @export
drop1.tarvex_fit <- function(object, scope, scale = 0, all.cols = TRUE,
                             test = c("none", "Chisq", "F"), k = 2, ...) {
  test <- match.arg(test)
  f <- factor_of(object, "drop1")
  check_factor_terms(f, object$formula, "drop1")
  check_exact_fit(f, object$rss)
  labels <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) {
      scope <- attr(stats::terms(stats::update.formula(object, scope)),
                    "term.labels")
    }
    if (!all(match(scope, labels, 0L) > 0L)) {
      stop("scope is not a subset of term labels", call. = FALSE)
    }
  }
  cols <- f$cols
  if (!all.cols) cols <- cols[!is.na(object$coefficients)]
  fits <- lapply(scope, function(term) {
    factor_lsq(f, setdiff(cols, factor_columns(f, term)))
  })
  term_table(object, c("<none>", scope),
             c(object$rank, vapply(fits, `[[`, numeric(1), "rank")),
             c(object$rss, vapply(fits, `[[`, numeric(1), "rss")),
             f$n_rows, scale, k, test, adding = FALSE)
}

#' @rdname tarvex_fit-methods
#' @export
add1.tarvex_fit <- function(object, scope, scale = 0,
                            test = c("none", "Chisq", "F"), x = NULL, k = 2,
                            ...) {
  test <- match.arg(test)
  f <- factor_of(object, "add1")
  if (!is.null(x)) {
    stop("`x` is a model matrix of the rows, which a fit from the ",
         "triangular factor does not use: `add1()` adds the selection's ",
         "candidate terms from the factor.", call. = FALSE)
  }
  if (missing(scope) || is.null(scope)) {
    stop("no terms in scope for adding to object: give `scope`, as for an ",
         "lm fit, naming candidate terms of the selection.", call. = FALSE)
  }
  if (!is.character(scope)) {
    scope <- stats::add.scope(object, stats::update.formula(object, scope))
  }
  if (!length(scope)) {
    stop("no terms in scope for adding to object", call. = FALSE)
  }
  wider <- stats::update.formula(
    object, str2lang(paste("~ . +", paste(scope, collapse = "+")))
  )
  check_factor_terms(f, wider, "add1")
  check_exact_fit(f, object$rss)
  intercept <- if (object$has_intercept) which(f$assign == 0L)
  base <- c(intercept, factor_columns(f, attr(object$terms, "term.labels")))
  fits <- lapply(c(list(base), lapply(scope, function(term) {
    sort(union(base, factor_columns(f, term)))
  })), function(cols) factor_lsq(f, cols))
  term_table(object, c("<none>", scope),
             vapply(fits, `[[`, numeric(1), "rank"),
             vapply(fits, `[[`, numeric(1), "rss"),
             f$n_rows, scale, k, test, adding = TRUE)
}

# The QR of the final model's columns of the factor in their own units: its R
# is that of the lm fit's QR, up to the signs of its rows.
factor_qr <- function(object, what) {
  f <- object$factor %||% no_rows(what)
  x <- f$x[, f$cols, drop = FALSE]
  x <- x / rep(f$scale[f$cols], each = nrow(x))
  colnames(x) <- rownames(as.matrix(object$coefficients))
  qr(x, tol = f$tolerance, LAPACK = FALSE)
}

#' @rdname tarvex_fit-methods
#' @export
kappa.tarvex_fit <- function(z, ...) kappa(factor_qr(z, "kappa"), ...)

#' @rdname tarvex_fit-methods
#' @export
alias.tarvex_fit <- function(object, complete = TRUE, partial = FALSE,
                             partial.pattern = FALSE, ...) {
  model <- object$terms
  attributes(model) <- NULL
  value <- list(Model = model)
  q <- factor_qr(object, "alias")
  r <- q$qr[seq_len(min(dim(q$qr))), , drop = FALSE]
  r[lower.tri(r)] <- 0
  rank <- object$rank
  if (complete && rank < ncol(r)) {
    # The aliased columns as combinations of the others.
    kept <- seq_len(rank)
    beta <- t(as.matrix(qr.coef(qr(r[kept, kept]),
                                r[kept, -kept, drop = FALSE])))
    beta[abs(beta) < 1e-6] <- 0
    if (!requireNamespace("MASS", quietly = TRUE)) {
      stop("`alias()` needs the MASS package, as for an `lm` fit.",
           call. = FALSE)
    }
    value$Complete <- MASS::fractions(beta)
  }
  if (partial) {
    kept <- !is.na(as.matrix(object$coefficients)[, 1])
    unscaled <- object$cov.unscaled[kept, kept, drop = FALSE]
    se <- sqrt(diag(unscaled))
    beta <- unscaled / outer(se, se)
    beta[row(beta) >= col(beta)] <- 0
    beta[abs(beta) < 1e-6] <- 0
    if (any(beta != 0)) {
      value$Partial <- if (partial.pattern) partial_pattern(beta) else beta
    }
  }
  class(value) <- "listof"
  value
}

# alias()'s pattern of partial correlations, as for an lm fit.
partial_pattern <- function(x) {
  z <- zapsmall(x) != 0
  if (any(z)) {
    xx <- abs(signif(x[z], 2))
    ll <- length(unique(xx))
    if (ll > 10L) xx <- cut(xx, 9L) else if (ll == 1L) x[] <- 1
    x[z] <- paste0(ifelse(x[z] > 0, " ", "-"), xx)
  }
  x[!z] <- ""
  labels <- colnames(x)
  colnames(x) <- if (length(labels)) {
    abbreviate(sub(".", "", labels, fixed = TRUE), 3L)
  } else {
    seq_len(ncol(x))
  }
  class(x) <- "mtable"
  x
}

#' @rdname tarvex_fit-methods
#' @export
variable.names.tarvex_fit <- function(object, full = FALSE, ...) {
  beta <- as.matrix(object$coefficients)
  kept <- !is.na(beta[, 1])
  # In the order of the lm fit's QR: aliased columns last.
  names <- c(rownames(beta)[kept], rownames(beta)[!kept])
  if (full) names else names[seq_len(object$rank)]
}

#' @rdname tarvex_fit-methods
#' @export
labels.tarvex_fit <- function(object, ...) {
  labels <- attr(object$terms, "term.labels")
  f <- object$factor
  if (is.null(f)) return(labels)
  kept <- f$cols[!is.na(as.matrix(object$coefficients)[, 1])]
  used <- f$labels[f$assign[kept]]
  labels[unique(match(sorted_label(used), sorted_label(labels)))]
}

#' @rdname tarvex_fit-methods
#' @export
family.tarvex_fit <- function(object, ...) stats::gaussian()

#' @rdname tarvex_fit-methods
#' @export
update.tarvex_fit <- function(object, ...) {
  no_rows("update", paste0(
    refit_hint(), " To run the selection again with other ",
    "settings, change and evaluate `sel$selection_call`."
  ))
}

#' @rdname tarvex_fit-methods
#' @export
qr.tarvex_fit <- function(x, ...) {
  no_rows("qr", paste("`kappa()` and `alias()` work from the factor.",
                      refit_hint()))
}

#' @rdname tarvex_fit-methods
#' @export
hatvalues.tarvex_fit <- function(model, ...) no_rows("hatvalues")

#' @rdname tarvex_fit-methods
#' @export
influence.tarvex_fit <- function(model, ...) no_rows("influence")

#' @rdname tarvex_fit-methods
#' @export
cooks.distance.tarvex_fit <- function(model, ...) no_rows("cooks.distance")

#' @rdname tarvex_fit-methods
#' @export
rstandard.tarvex_fit <- function(model, ...) no_rows("rstandard")

#' @rdname tarvex_fit-methods
#' @export
rstudent.tarvex_fit <- function(model, ...) no_rows("rstudent")

#' @rdname tarvex_fit-methods
#' @export
dfbeta.tarvex_fit <- function(model, ...) no_rows("dfbeta")

#' @rdname tarvex_fit-methods
#' @export
dfbetas.tarvex_fit <- function(model, ...) no_rows("dfbetas")

#' @rdname tarvex_fit-methods
#' @export
case.names.tarvex_fit <- function(object, ...) no_rows("case.names")

#' @rdname tarvex_fit-methods
#' @export
effects.tarvex_fit <- function(object, ...) no_rows("effects")

#' @rdname tarvex_fit-methods
#' @export
proj.tarvex_fit <- function(object, ...) no_rows("proj")

#' @rdname tarvex_fit-methods
#' @export
dummy.coef.tarvex_fit <- function(object, ...) no_rows("dummy.coef")

#' @rdname tarvex_fit-methods
#' @export
simulate.tarvex_fit <- function(object, nsim = 1, seed = NULL, ...) {
  no_rows("simulate")
}
