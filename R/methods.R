#' Methods for stepwise selections
#'
#' A selection on a data frame is the final model fitted by [stats::lm()]
#' (an `"mlm"` with several responses) with the selection attached, so every
#' method for `lm` fits works on it as on that model. These methods add the
#' selection where it belongs: `print()` shows the steps and then the model,
#' `summary()` is the model's summary whose print shows the steps first, and
#' `plot()` draws lm's diagnostic plots or, with `steps = TRUE`, the
#' selection itself: under `"SL"` log10 of each step's p-value with the entry
#' and stay levels as lines, under the other criteria the criterion's value
#' after each step with the chosen model marked. A fit from the triangular
#' factor (see [tarvex_fit-methods]) has no diagnostic plots: its `plot()`
#' draws the steps.
#'
#' @param x,object A `"tarvex_selection"` from [stepwise()].
#' @param steps `TRUE` to plot the selection's steps rather than the final
#'   model's diagnostics.
#' @param ... Passed on to the method for the final model, or to
#'   [graphics::plot()] for the steps.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` the final
#'   model's summary, with the selection printed before it.
#' @name tarvex_selection-methods
#' @examples
#' sel <- stepwise(mpg ~ ., data = mtcars, criterion = "SBC")
#' print(sel)
#' coef(summary(sel))
#' plot(sel, steps = TRUE)
#' plot(sel, which = 1)
NULL

#' @rdname tarvex_selection-methods
#' @export
print.tarvex_selection <- function(x, ...) {
  print_steps(x)
  cat("\nFinal model:\n")
  NextMethod()
  invisible(x)
}

#' @rdname tarvex_selection-methods
#' @export
summary.tarvex_selection <- function(object, ...) {
  out <- NextMethod()
  attr(out, "selection") <- selection_parts(object)
  class(out) <- c("summary.tarvex_selection", class(out))
  out
}

#' @rdname tarvex_selection-methods
#' @export
print.summary.tarvex_selection <- function(x, ...) {
  print_steps(attr(x, "selection"))
  cat("\nFinal model:\n")
  attr(x, "selection") <- NULL
  class(x) <- setdiff(class(x), "summary.tarvex_selection")
  print(x, ...)
  invisible(x)
}

#' @rdname tarvex_selection-methods
#' @export
plot.tarvex_selection <- function(x, ..., steps = inherits(x, "tarvex_fit")) {
  if (!isTRUE(steps)) {
    graphics::plot(final_model(x), ...)
    return(invisible(x))
  }
  plot_steps(x, ...)
  invisible(x)
}

# The components a selection adds to its final model.
selection_names <- c("history", "selected", "stop_reason", "start_value",
                     "criterion", "direction", "test", "sle", "sls", "k",
                     "include", "engine", "n_obs", "n_dropped", "n_read",
                     "selection_call")

selection_parts <- function(x) unclass(x)[intersect(selection_names, names(x))]

# The final model alone, as lm() (or the factor) gave it.
final_model <- function(x) {
  x[intersect(selection_names, names(x))] <- NULL
  class(x) <- setdiff(class(x), "tarvex_selection")
  x
}

print_steps <- function(x) {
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

# Under "SL" log10(p) per step, with the levels of the direction; under the
# other criteria the value after each step from the start, the final model's
# point filled.
plot_steps <- function(x, ...) {
  h <- x$history
  by_level <- x$criterion == "SL"
  start <- !by_level && !is.null(x$start_value)
  values <- if (by_level) log10(h$p) else c(if (start) x$start_value, h$value)
  steps <- c(if (start) 0L, h$step)
  labels <- c(if (start) "start",
              paste0(ifelse(h$action == "enter", "+", "-"), h$term))
  if (length(values) == 0) {
    graphics::plot.new()
    graphics::title(main = "No step was taken")
    return(invisible(x))
  }
  finite <- is.finite(values)
  levels <- if (by_level) {
    c(entry = if (x$direction != "backward") log10(x$sle),
      stay = if (x$direction != "forward") log10(x$sls))
  }
  range <- range(c(values[finite], levels, if (!any(finite)) 0))
  graphics::plot(steps, ifelse(finite, values, NA), type = "b",
                 pch = if (by_level) 19 else 1, ylim = range,
                 xlab = "Step", ylab = if (by_level) "log10(p)" else
                   x$criterion, xaxt = "n", ...)
  graphics::axis(1, at = steps)
  graphics::text(steps[finite], values[finite], labels[finite], pos = 3,
                 cex = 0.8, xpd = TRUE)
  if (by_level) {
    lty <- c(entry = 2, stay = 3)[names(levels)]
    graphics::abline(h = levels, lty = lty)
    graphics::legend("bottomright", legend = paste(names(levels), 10^levels),
                     lty = lty, bty = "n", cex = 0.8)
  } else {
    last <- length(values)
    graphics::points(steps[last], values[last], pch = 19, cex = 1.4)
  }
  invisible(x)
}

describe_criterion <- function(x) {
  if (!is.null(x$k) && x$k != 2) {
    return(paste0(x$criterion, " (k = ", format(x$k, digits = 6), ")"))
  }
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

#' Tidy summaries of a selection (broom)
#'
#' Methods for the generics of the broom package, registered when it (or the
#' generics package) is loaded; neither is needed otherwise. `tidy()` gives
#' the final model's coefficient table as broom gives it for an `lm` fit
#' (`conf.int` and `conf.level` as there), a fit from the triangular factor
#' included; `glance()` one row of the final model's statistics, as broom's
#' for an `lm` fit, followed by the selection's `criterion`, `direction` and
#' number of `steps`; `augment()` what broom gives for the final `lm` fit
#' (selections on data frames only). The steps themselves are `x$history`.
#'
#' @param x A `"tarvex_selection"` from [stepwise()].
#' @param conf.int,conf.level As for broom's `tidy()` of an `lm` fit.
#' @param ... Passed on to broom's method for the final `lm` fit.
#' @return A tibble.
#' @name tarvex_selection-broom
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' sel <- stepwise(mpg ~ ., data = mtcars)
#' broom::tidy(sel, conf.int = TRUE)
#' broom::glance(sel)
#' head(broom::augment(sel))
#' sel$history
NULL

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::tidy
tidy.tarvex_selection <- function(x, conf.int = FALSE, conf.level = 0.95,
                                  ...) {
  need_broom("tidy")
  if (inherits(x, "tarvex_fit")) {
    return(tidy_fit(x, conf.int = conf.int, conf.level = conf.level))
  }
  generics::tidy(final_model(x), conf.int = conf.int, conf.level = conf.level,
                 ...)
}

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::glance
glance.tarvex_selection <- function(x, ...) {
  need_broom("glance")
  g <- if (inherits(x, "tarvex_fit")) {
    glance_fit(x)
  } else {
    generics::glance(final_model(x), ...)
  }
  g$criterion <- x$criterion
  g$direction <- x$direction
  g$steps <- nrow(x$history)
  g
}

#' @rdname tarvex_selection-broom
#' @exportS3Method generics::augment
augment.tarvex_selection <- function(x, ...) {
  need_broom("augment")
  if (inherits(x, "tarvex_fit")) no_rows("augment")
  generics::augment(final_model(x), ...)
}

need_broom <- function(what) {
  if (!requireNamespace("broom", quietly = TRUE)) {
    stop("`", what, "()` of a selection needs the broom package.",
         call. = FALSE)
  }
}

# broom's coefficient table of an lm fit, from the factor.
tidy_fit <- function(x, conf.int, conf.level) {
  s <- summary(x)
  one <- !several(x)
  tables <- if (one) list(s) else s
  responses <- if (one) NULL else colnames(x$coefficients)
  rows <- lapply(seq_along(tables), function(j) {
    beta <- as.matrix(x$coefficients)[, j]
    table <- tables[[j]]$coefficients
    out <- data.frame(term = names(beta), estimate = unname(beta),
                      std.error = NA_real_, statistic = NA_real_,
                      p.value = NA_real_, stringsAsFactors = FALSE)
    at <- match(rownames(table), out$term)
    out$std.error[at] <- table[, 2]
    out$statistic[at] <- table[, 3]
    out$p.value[at] <- table[, 4]
    if (!one) out <- cbind(response = responses[j], out)
    out
  })
  out <- do.call(rbind, rows)
  if (conf.int) {
    ci <- stats::confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  tibble::as_tibble(out)
}

# broom's one row of an lm fit's statistics, from the factor.
glance_fit <- function(x) {
  if (several(x)) {
    stop("`glance()` is not available for several responses, as for an ",
         "`mlm` fit.", call. = FALSE)
  }
  s <- summary(x)
  f <- s$fstatistic
  tibble::tibble(
    r.squared = s$r.squared, adj.r.squared = s$adj.r.squared,
    sigma = s$sigma,
    statistic = if (is.null(f)) NA_real_ else unname(f[1]),
    p.value = if (is.null(f)) NA_real_ else
      unname(stats::pf(f[1], f[2], f[3], lower.tail = FALSE)),
    df = if (is.null(f)) NA_real_ else unname(f[2]),
    logLik = as.numeric(stats::logLik(x)), AIC = stats::AIC(x),
    BIC = stats::BIC(x), deviance = stats::deviance(x),
    df.residual = x$df.residual, nobs = x$nobs
  )
}
