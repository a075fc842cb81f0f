#' Methods for stepwise selections
#'
#' A selection on a data frame is the final model fitted by [stats::lm()]
#' (an `"mlm"` with several responses) with the selection attached, so every
#' method for `lm` fits works on it as on that model; its `call` is the final
#' model's, so [update()] evaluates it again as for any `lm` fit (see "Value"
#' in [stepwise()]). These methods add the selection where it belongs:
#' `print()` shows the steps and then the model, `summary()` is the model's
#' summary whose print shows the steps first, and `plot()` draws lm's
#' diagnostic plots or, with `steps = TRUE`, the selection itself. A fit from
#' the triangular factor (see [tarvex_fit-methods]) has no diagnostic plots,
#' nor has an `"mlm"` (several responses): their `plot()` draws the steps.
#'
#' The plot of the steps is titled by the direction and the criterion. Under
#' `"SL"` it shows -log10 of each step's p-value, with the entry level `sle`
#' and the stay level `sls` as lines of their own colour and type (one line
#' where they are equal); a step whose -log10(p) is more than four times the
#' larger of the median and the levels' is drawn as a triangle above a break
#' at the top of the axis and labelled with its p-value, so that a first step
#' of p = 1e-87 does not squeeze the others onto the level lines. Under the
#' other criteria it shows the criterion's value after each step, from the
#' starting model's, the final model's point filled. A selection that took no
#' step has nothing to plot: `plot(steps = TRUE)` says so in a message and
#' draws nothing.
#'
#' The path of a selection has pictures of its own, `plot(x, "criteria")`,
#' `plot(x, "coefficients")` and `plot(x, "error")` (and the same as ggplot
#' objects from `ggplot2::autoplot(x, type)` where ggplot2 is installed): a
#' titled panel for each measure the path holds (the criterion's value, under
#' `"SL"` -log10 of each step's p-value; CV PRESS with `folds`, validation ASE
#' with `validation`, the `choose` or `stop` criterion), the standardised
#' coefficients of the first response along the path (a line per design
#' column, 0 before it enters), or the average squared errors of the training
#' rows beside the validation ASE and CV PRESS over the rows; the step of the
#' returned model (see `choose` in [stepwise()]) is marked by a dashed line.
#' `"error"` needs `folds` or `validation`.
#'
#' @param x,object A `"tarvex_selection"` from [stepwise()].
#' @param y `"criteria"`, `"coefficients"` or `"error"` for a picture of
#'   the path; any other value is the final model's `which`, as for
#'   [stats::plot.lm()].
#' @param steps `TRUE` to plot the selection's steps rather than the final
#'   model's diagnostics; by default where the final model has none (a fit
#'   from the factor, several responses).
#' @param ... Passed on to the method for the final model, or to
#'   [graphics::plot()] for the steps (`main`, `col` and the like take the
#'   place of the defaults).
#' @return `print()` and `plot()` return `x` invisibly; `summary()` the final
#'   model's summary, with the selection printed before it.
#' @name tarvex_selection-methods
#' @examples
#' sel <- stepwise(mpg ~ ., data = mtcars, criterion = "SBC")
#' print(sel)
#' coef(summary(sel))
#' plot(sel, steps = TRUE)
#' plot(sel, which = 1)
#' plot(sel, "criteria")
#' plot(sel, "coefficients")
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
plot.tarvex_selection <- function(x, y, ...,
                                  steps = inherits(x, c("tarvex_fit", "mlm"))) {
  if (!missing(y) && is.character(y)) {
    plot_path(x, y, ...)
    return(invisible(x))
  }
  if (!missing(y)) {
    # A second argument by position is lm's `which`, as before.
    return(plot.tarvex_selection(x, which = y, ..., steps = steps))
  }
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
                     "include", "engine", "reduce", "reduce_reason", "n_obs",
                     "n_dropped", "n_read",
                     "selection_call", "path", "path_coefficients",
                     "chosen_step", "choose", "stop", "folds",
                     "n_validation")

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
    read <- if (identical(x$reduce, "database")) "Rows in the database: " else
      "Rows read: "
    cat(read, x$n_read, ", used: ", x$n_obs, ", dropped for missing ",
        "values: ", x$n_dropped, sep = "")
    # The rest: outside `subset`, or of weight 0.
    rest <- x$n_read - x$n_obs - x$n_dropped
    if (rest > 0) cat(", outside `subset` or of weight 0: ", rest, sep = "")
  } else {
    cat(x$n_obs, " observations", sep = "")
  }
  if (is.null(x$n_read) && x$n_dropped > 0) {
    cat(" (", x$n_dropped, " ", if (x$n_dropped == 1) "row" else "rows",
        " with missing values dropped)", sep = "")
  }
  cat("\n")
  print_reduce(x)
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
  if (!is.null(x$n_validation)) {
    cat("Validation rows held out of the fits:", x$n_validation, "\n")
  }
  if (!is.null(x$choose)) {
    cat("Chosen by ", x$choose, ": the model after step ", x$chosen_step,
        "\n", sep = "")
  }
  cat("Selected:", if (length(x$selected)) x$selected else "(no terms)",
      "\n")
  invisible(x)
}

# Where the rows of a database were reduced, and why not in the database
# when `reduce = "auto"` read them.
print_reduce <- function(x) {
  if (identical(x$reduce, "database")) {
    cat("Reduced in the database: its sums, no row read here",
        "(reduce = \"database\")\n")
  } else if (identical(x$reduce, "rows")) {
    cat("Reduced here from the rows read (reduce = \"rows\")")
    if (!is.null(x$reduce_reason)) {
      cat(", not from the database's sums:", x$reduce_reason)
    }
    cat("\n")
  }
}

# The steps of a selection: under "SL" -log10(p) of each step's test beside
# the entry and stay levels, under the other criteria the value after each
# step from the start, the final model's point filled.
plot_steps <- function(x, ...) {
  h <- x$history
  if (nrow(h) == 0) {
    message("No step was taken (stopped: ", x$stop_reason, "); the ",
            "selection is its starting model and has no step to plot.")
    return(invisible(x))
  }
  labels <- paste0(ifelse(h$action == "enter", "+", "-"), h$term)
  main <- paste(
    c(forward = "Forward selection", backward = "Backward elimination",
      both = "Stepwise selection")[[x$direction]],
    "by", if (x$criterion == "SL") "significance level" else x$criterion
  )
  if (x$criterion == "SL") {
    plot_levels(x, h, labels, main, ...)
  } else {
    plot_values(x, h, labels, main, ...)
  }
  invisible(x)
}

# plot() with the defaults given here and the caller's arguments over them.
plot_with <- function(x, y, defaults, ...) {
  args <- utils::modifyList(defaults, list(...))
  do.call(graphics::plot, c(list(x, y), args))
}

# A legend in one row between the title and the plot, where it hides no
# point or line.
top_legend <- function(legend, ...) {
  graphics::legend("bottom", legend = legend, inset = c(0, 1), xpd = TRUE,
                   horiz = TRUE, bty = "n", cex = 0.8,
                   text.width = max(graphics::strwidth(paste0(legend, "mm"),
                                                       cex = 0.8)),
                   ...)
}

plot_values <- function(x, h, labels, main, ...) {
  start <- !is.null(x$start_value)
  values <- c(if (start) x$start_value, h$value)
  steps <- c(if (start) 0L, h$step)
  labels <- c(if (start) "start", labels)
  finite <- is.finite(values)
  ylim <- range(c(values[finite], if (!any(finite)) 0))
  # Room above the highest point for its label.
  ylim[2] <- ylim[2] + 0.08 * diff(ylim)
  plot_with(steps, ifelse(finite, values, NA), list(
    type = "b", pch = 1, xlab = "Step", ylab = x$criterion, xaxt = "n",
    main = main, ylim = ylim
  ), ...)
  graphics::axis(1, at = steps)
  graphics::text(steps[finite], values[finite], labels[finite], pos = 3,
                 cex = 0.8, xpd = TRUE)
  # The model returned: the last, or the one `choose` picked.
  last <- match(x$chosen_step %||% max(steps), steps)
  graphics::points(steps[last], values[last], pch = 19, cex = 1.4)
  top_legend(legend = "selected model", pch = 19)
}

# -log10(p) of each step. A first step far more significant than the rest
# (-log10(p) of 87 beside values near the levels) would squeeze them onto the
# level lines: values past four times the larger of the median and the
# levels are drawn in a band above a break at the top of the axis, as
# triangles labelled with their p.
plot_levels <- function(x, h, labels, main, ...) {
  values <- -log10(h$p)
  known <- !is.na(values)
  finite <- known & is.finite(values)
  levels <- c(entry = if (x$direction != "backward") x$sle,
              stay = if (x$direction != "forward") x$sls)
  heights <- -log10(levels)
  middle <- if (any(finite)) stats::median(values[finite]) else 0
  bound <- 4 * max(heights, middle)
  top <- max(heights, values[finite & values <= bound])
  clipped <- known & values > 1.1 * top
  if (!any(clipped)) top <- max(heights, values[finite])
  band <- 1.18 * top
  shown <- ifelse(clipped, band, values)
  ylim <- c(0, if (any(clipped)) 1.3 * top else 1.1 * top)
  plot_with(h$step, shown, list(
    type = "b", pch = ifelse(clipped, 17, 19), xlab = "Step",
    ylab = expression(-log[10](italic(p))), xaxt = "n", yaxt = "n",
    main = main, ylim = ylim, yaxs = "i"
  ), ...)
  graphics::axis(1, at = h$step)
  ticks <- pretty(c(0, top))
  graphics::axis(2, at = ticks[ticks <= 1.05 * top])
  graphics::text(h$step[known], shown[known], labels[known], pos = 3,
                 cex = 0.8, xpd = TRUE)
  if (!all(known)) {
    # A step with no test (an aliased term leaving): a cross on the axis.
    graphics::points(h$step[!known], rep(0, sum(!known)), pch = 4,
                     xpd = TRUE)
    graphics::text(h$step[!known], 0, paste(labels[!known], "(no test)"),
                   pos = 3, cex = 0.8, xpd = TRUE)
  }
  if (any(clipped)) {
    # The break: what lies above it is off the axis's scale.
    graphics::abline(h = 1.09 * top, col = "grey50", lty = 3)
    graphics::axis(2, at = band, labels = paste(">", format(top, digits = 2)),
                   las = 1, cex.axis = 0.8, tick = FALSE)
    p <- h$p[clipped]
    graphics::text(h$step[clipped], band,
                   ifelse(p > 0, paste0("p=", formatC(p, format = "e",
                                                      digits = 1)),
                          "p<1e-300"),
                   pos = 1, cex = 0.7, xpd = TRUE)
  }
  # One line where the entry and stay levels are equal.
  if (length(levels) == 2 && levels[[1]] == levels[[2]]) {
    levels <- c(`entry and stay` = levels[[1]])
  }
  what <- names(levels)
  colours <- c(entry = "#1b6ca8", stay = "#c0392b",
               `entry and stay` = "#6c3483")[what]
  types <- c(entry = 2, stay = 4, `entry and stay` = 2)[what]
  graphics::abline(h = -log10(levels), col = colours, lty = types, lwd = 1.5)
  legend <- paste0(what, " level ", c(entry = "sle", stay = "sls",
                                      `entry and stay` = "sle = sls")[what],
                   " = ", format(levels, digits = 3))
  pch <- rep(NA, length(levels))
  if (any(clipped)) {
    legend <- c(legend, "above the break (p shown)")
    colours <- c(colours, "black")
    types <- c(types, NA)
    pch <- c(pch, 17)
  }
  top_legend(legend = legend, col = colours, lty = types, pch = pch,
             lwd = 1.5)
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
