#' Methods for stepwise selections
#'
#' `print()` shows the steps and the selected terms, `summary()` adds the
#' summary of the final model, `coef()` and `formula()` are those of the final
#' model, and `plot()` draws the criterion value after each step.
#'
#' @param x,object A `"tarvex_selection"` from [stepwise()].
#' @param ... Passed on to the method of the final `lm` model (`summary()`,
#'   `coef()`), or to [graphics::plot()].
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.tarvex_selection"`; `coef()` and `formula()` those of
#'   `x$model`.
#' @name tarvex_selection-methods
#' @examples
#' sel <- stepwise(mpg ~ ., data = mtcars, criterion = "SBC")
#' print(sel)
#' formula(sel)
#' plot(sel)
NULL

#' @rdname tarvex_selection-methods
#' @export
print.tarvex_selection <- function(x, ...) {
  cat("Stepwise selection (", x$direction, ") by ", describe_criterion(x),
      "\n", sep = "")
  if (!is.null(x$n_read)) {
    cat("Rows read: ", x$n_read, ", used: ", x$n_obs, ", dropped for missing ",
        "values: ", x$n_dropped, sep = "")
  } else {
    cat(x$n_obs, " observations", sep = "")
  }
  if (is.null(x$n_read) && x$n_dropped > 0) {
    cat(" (", x$n_dropped, " ", if (x$n_dropped == 1) "row" else "rows",
        " with missing values dropped)", sep = "")
  }
  cat("\n")
  if (length(x$include)) cat("Always included:", x$include, "\n")
  if (!is.null(x$start_value)) {
    cat("Starting value:", format(x$start_value, digits = 6), "\n")
  }
  cat("\n")
  if (nrow(x$history) == 0) {
    cat("No step was taken.\n")
  } else {
    print(format_history(x$history), row.names = FALSE)
  }
  cat("\nStopped:", x$stop_reason, "\n")
  cat("Selected:", if (length(x$selected)) x$selected else "(no terms)",
      "\n")
  invisible(x)
}

#' @rdname tarvex_selection-methods
#' @export
summary.tarvex_selection <- function(object, ...) {
  model <- if (is.null(object$model)) {
    factor_summary(object$fit)
  } else {
    summary(object$model, ...)
  }
  structure(list(selection = object, model = model),
            class = "summary.tarvex_selection")
}

# The coefficient table of a selection on a chunked source, from its factor.
factor_summary <- function(fit) {
  if (is.null(fit$vcov)) {
    return(list(coefficients = fit$coefficients, sigma = fit$sigma,
                r.squared = fit$r.squared))
  }
  se <- sqrt(diag(fit$vcov))
  t <- fit$coefficients / se
  table <- cbind(Estimate = fit$coefficients, `Std. Error` = se,
                 `t value` = t,
                 `Pr(>|t|)` = 2 * stats::pt(abs(t), fit$df.residual,
                                            lower.tail = FALSE))
  structure(list(coefficients = table, sigma = fit$sigma,
                 r.squared = fit$r.squared, df = fit$df.residual),
            class = "tarvex_factor_summary")
}

#' @export
print.tarvex_factor_summary <- function(x, ...) {
  stats::printCoefmat(x$coefficients, ...)
  cat("\nResidual standard error: ", format(signif(x$sigma, 4)), " on ",
      x$df, " degrees of freedom\nMultiple R-squared: ",
      format(signif(x$r.squared, 4)), "\n", sep = "")
  invisible(x)
}

# The final lm fit, which a selection on a chunked source does not have.
final_model <- function(object) {
  if (is.null(object$model)) {
    stop("This needs the final model's rows: a selection on a chunked source ",
         "keeps only what the reduced factor gives (`coef()`, `vcov()`, ",
         "`summary()`; see `$fit`).", call. = FALSE)
  }
  object$model
}

#' @rdname tarvex_selection-methods
#' @export
print.summary.tarvex_selection <- function(x, ...) {
  print(x$selection)
  cat("\nFinal model:\n")
  print(x$model, ...)
  invisible(x)
}

#' @rdname tarvex_selection-methods
#' @export
coef.tarvex_selection <- function(object, ...) {
  if (is.null(object$model)) return(object$fit$coefficients)
  stats::coef(object$model, ...)
}

#' @rdname tarvex_selection-methods
#' @export
formula.tarvex_selection <- function(x, ...) stats::formula(final_model(x))

#' @rdname tarvex_selection-methods
#' @export
plot.tarvex_selection <- function(x, ...) {
  h <- x$history
  values <- c(if (!is.null(x$start_value)) x$start_value, h$value)
  steps <- c(if (!is.null(x$start_value)) 0L, h$step)
  labels <- c(if (!is.null(x$start_value)) "start",
              paste0(ifelse(h$action == "enter", "+", "-"), h$term))
  if (length(values) == 0) {
    graphics::plot.new()
    graphics::title(main = "No step was taken")
    return(invisible(x))
  }
  finite <- is.finite(values)
  graphics::plot(steps, ifelse(finite, values, NA), type = "b", pch = 19,
                 xlab = "Step", ylab = describe_criterion(x),
                 xaxt = "n", ...)
  graphics::axis(1, at = steps)
  graphics::text(steps[finite], values[finite], labels[finite], pos = 3,
                 cex = 0.8, xpd = TRUE)
  invisible(x)
}

describe_criterion <- function(x) {
  if (x$criterion != "SL") return(x$criterion)
  # Only the levels the direction uses.
  levels <- c(if (x$direction != "backward") paste("entry", x$sle),
              if (x$direction != "forward") paste("stay", x$sls))
  paste0("significance level (", if (is.null(x$test)) "partial F" else x$test,
         " test; ", paste(levels, collapse = ", "), ")")
}

format_history <- function(h) {
  out <- h
  if (all(out$note == "")) out$note <- NULL
  numeric_cols <- vapply(out, is.double, logical(1))
  out[numeric_cols] <- lapply(out[numeric_cols], format, digits = 5)
  out
}

#' Model methods for stepwise selections
#'
#' A selection stands for the model it selected: these generics give what
#' they give on the final `lm` fit, `x$model`.
#'
#' @param object,x A `"tarvex_selection"` from [stepwise()].
#' @param ... Passed on to the method for `x$model`.
#' @return What the generic returns for `object$model`.
#' @name tarvex_selection-model
#' @examples
#' sel <- stepwise(mpg ~ ., data = mtcars, criterion = "AIC")
#' head(residuals(sel))
#' predict(sel, newdata = mtcars[1:3, ])
#' confint(sel)
#' AIC(sel)
#' anova(sel)
NULL

#' @rdname tarvex_selection-model
#' @export
residuals.tarvex_selection <- function(object, ...) {
  stats::residuals(final_model(object), ...)
}

#' @rdname tarvex_selection-model
#' @export
fitted.tarvex_selection <- function(object, ...) stats::fitted(final_model(object), ...)

#' @rdname tarvex_selection-model
#' @export
predict.tarvex_selection <- function(object, ...) stats::predict(final_model(object), ...)

#' @rdname tarvex_selection-model
#' @export
nobs.tarvex_selection <- function(object, ...) stats::nobs(final_model(object), ...)

#' @rdname tarvex_selection-model
#' @export
vcov.tarvex_selection <- function(object, ...) {
  if (is.null(object$model)) return(object$fit$vcov)
  stats::vcov(object$model, ...)
}

#' @rdname tarvex_selection-model
#' @param parm,level As for [stats::confint()].
#' @export
confint.tarvex_selection <- function(object, parm, level = 0.95, ...) {
  stats::confint(final_model(object), parm, level, ...)
}

#' @rdname tarvex_selection-model
#' @export
logLik.tarvex_selection <- function(object, ...) stats::logLik(final_model(object), ...)

#' @rdname tarvex_selection-model
#' @export
anova.tarvex_selection <- function(object, ...) stats::anova(final_model(object), ...)

#' @rdname tarvex_selection-model
#' @export
model.matrix.tarvex_selection <- function(object, ...) {
  stats::model.matrix(final_model(object), ...)
}

#' @rdname tarvex_selection-model
#' @export
terms.tarvex_selection <- function(x, ...) stats::terms(final_model(x), ...)

#' Tidy summaries of a selection (broom)
#'
#' Methods for the generics of the broom package, registered when it (or the
#' generics package) is loaded; neither is needed otherwise. `tidy()` gives
#' the history, one row per step; `glance()` one row describing the whole
#' selection and its final model; `augment()` what `broom::augment()` gives
#' for the final `lm` fit.
#'
#' @param x A `"tarvex_selection"` from [stepwise()].
#' @param ... Passed on to `broom::augment()` (`augment()`); unused otherwise.
#' @return A tibble (a data frame where the tibble package is not installed).
#' @name tarvex_selection-broom
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' sel <- stepwise(mpg ~ ., data = mtcars)
#' broom::tidy(sel)
#' broom::glance(sel)
#' head(broom::augment(sel))
NULL

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::tidy
tidy.tarvex_selection <- function(x, ...) as_tibble_if_available(x$history)

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::glance
glance.tarvex_selection <- function(x, ...) {
  h <- x$history
  fit <- if (is.null(x$model)) x$fit else summary(x$model)
  single <- length(fit$sigma) == 1
  as_tibble_if_available(data.frame(
    criterion = x$criterion, direction = x$direction,
    steps = nrow(h), terms = length(x$selected),
    start_value = x$start_value %||% NA_real_,
    final_value = if (nrow(h)) h$value[nrow(h)] else x$start_value %||% NA_real_,
    stop_reason = x$stop_reason,
    r.squared = if (single) fit$r.squared else NA_real_,
    adj.r.squared = if (single) fit$adj.r.squared %||% NA_real_ else NA_real_,
    sigma = if (single) fit$sigma else NA_real_,
    nobs = x$n_obs, n_dropped = x$n_dropped,
    stringsAsFactors = FALSE
  ))
}

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::augment
augment.tarvex_selection <- function(x, ...) {
  if (!requireNamespace("broom", quietly = TRUE)) {
    stop("`augment()` of a selection needs the broom package.", call. = FALSE)
  }
  broom::augment(final_model(x), ...)
}

as_tibble_if_available <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
