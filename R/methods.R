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
  cat(x$n_obs, " observations", sep = "")
  if (x$n_dropped > 0) {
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
  structure(list(selection = object, model = summary(object$model, ...)),
            class = "summary.tarvex_selection")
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
coef.tarvex_selection <- function(object, ...) stats::coef(object$model, ...)

#' @rdname tarvex_selection-methods
#' @export
formula.tarvex_selection <- function(x, ...) stats::formula(x$model)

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
  paste0("significance level (", if (is.null(x$test)) "partial F" else x$test,
         " test; entry ", x$sle, ", stay ", x$sls, ")")
}

format_history <- function(h) {
  out <- h
  numeric_cols <- vapply(out, is.double, logical(1))
  out[numeric_cols] <- lapply(out[numeric_cols], format, digits = 5)
  out
}
