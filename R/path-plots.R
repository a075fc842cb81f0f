# Pictures of the path: the criteria, the standardised coefficients and the
# prediction errors of its models, the chosen model marked; in base graphics,
# and as ggplot2 objects by autoplot().

path_plot_types <- c("criteria", "coefficients", "error")

check_path_plot <- function(x, type) {
  if (!is.character(type) || length(type) != 1 ||
      !type %in% path_plot_types) {
    stop("`y` must be one of ", quote_list(path_plot_types), ", not ",
         describe(type), ".", call. = FALSE)
  }
  if (is.null(x$path)) {
    stop("The selection has no path to plot.", call. = FALSE)
  }
  if (type == "error" && is.null(x$path$CV_PRESS) &&
      is.null(x$path$validation_ASE)) {
    stop("`plot(x, \"error\")` needs a selection made with `folds` or ",
         "`validation`.", call. = FALSE)
  }
  type
}

# The measures of the path as a long table: step, panel (the measure's
# name), value.
path_measures <- function(x, type) {
  path <- x$path
  if (type == "error") {
    n <- x$n_obs
    series <- list(`training ASE` = path$train_ASE,
                   `validation ASE` = path$validation_ASE,
                   `CV PRESS / n` = if (!is.null(path$CV_PRESS)) {
                     path$CV_PRESS / n
                   })
  } else {
    own <- if (x$criterion == "SL") {
      stats::setNames(list(-log10(path$value)), "-log10(p) of the step")
    } else {
      stats::setNames(list(path$value), x$criterion)
    }
    others <- setdiff(names(path), c("step", "action", "term", "value",
                                     "train_ASE", "chosen"))
    series <- c(own, path[others])
    names(series) <- sub("_", " ", names(series))
  }
  series <- Filter(function(v) !is.null(v) && any(is.finite(v)), series)
  do.call(rbind, lapply(names(series), function(name) {
    data.frame(step = path$step, panel = name, value = series[[name]],
               stringsAsFactors = FALSE)
  }))
}

# The standardised coefficients of the path as a long table.
path_coefficient_table <- function(x) {
  b <- x$path_coefficients
  if (!ncol(b)) stop("The path has no coefficient to plot.", call. = FALSE)
  data.frame(step = rep(x$path$step, ncol(b)),
             column = rep(colnames(b), each = nrow(b)),
             value = as.vector(b), stringsAsFactors = FALSE)
}

path_title <- function(x) {
  paste0(c(forward = "Forward selection", backward = "Backward elimination",
           both = "Stepwise selection")[[x$direction]], " by ",
         if (x$criterion == "SL") "significance level" else x$criterion,
         if (!is.null(x$choose)) paste0(", chosen by ", x$choose))
}

# The steps' labels for an axis: "start", then "+term" or "-term".
step_labels <- function(path) {
  c("start", paste0(ifelse(path$action[-1] == "enter", "+", "-"),
                    path$term[-1]))
}

# The axis of steps, labelled by the terms that entered or left.
step_axis <- function(path) {
  graphics::axis(1, at = path$step, labels = step_labels(path), las = 2,
                 cex.axis = 0.75)
}

plot_path <- function(x, type, ...) {
  type <- check_path_plot(x, type)
  chosen <- x$chosen_step %||% (nrow(x$path) - 1L)
  steps <- x$path$step
  old <- graphics::par(c("mar", "mfrow", "oma"))
  on.exit(graphics::par(old))
  graphics::par(mar = c(6.5, 4.5, 4, 1))
  if (type == "coefficients") {
    b <- x$path_coefficients
    if (!ncol(b)) stop("The path has no coefficient to plot.", call. = FALSE)
    colours <- grDevices::hcl.colors(ncol(b), "Dark 3")
    args <- utils::modifyList(list(
      type = "l", lty = 1, col = colours, xlab = "", xaxt = "n",
      ylab = "Standardised coefficient",
      main = paste0("Coefficients along the path\n", path_title(x))
    ), list(...))
    do.call(graphics::matplot, c(list(steps, b), args))
    step_axis(x$path)
    graphics::abline(v = chosen, lty = 2, col = "grey40")
    graphics::abline(h = 0, col = "grey80")
    last <- b[nrow(b), ]
    shown <- last != 0
    graphics::text(max(steps), last[shown], colnames(b)[shown], pos = 4,
                   cex = 0.7, xpd = TRUE, col = colours[shown])
    return(invisible(x))
  }
  long <- path_measures(x, type)
  panels <- unique(long$panel)
  if (type == "error") {
    colours <- c("#1b6ca8", "#c0392b", "#6c3483")[seq_along(panels)]
    wide <- sapply(panels, function(p) long$value[long$panel == p])
    args <- utils::modifyList(list(
      type = "b", pch = 1, lty = 1, col = colours, xlab = "", xaxt = "n",
      ylab = "Average squared error",
      main = paste0("Prediction error along the path\n", path_title(x))
    ), list(...))
    do.call(graphics::matplot, c(list(steps, wide), args))
    step_axis(x$path)
    graphics::abline(v = chosen, lty = 2, col = "grey40")
    graphics::legend("topright", legend = c(panels, "chosen model"),
                     col = c(colours, "grey40"), lty = c(rep(1, length(panels)),
                                                         2),
                     bty = "n", cex = 0.8)
    return(invisible(x))
  }
  # Side by side up to three panels, then in rows of two.
  k <- length(panels)
  graphics::par(mfrow = if (k <= 3) c(1, k) else c(ceiling(k / 2), 2),
                oma = c(0, 0, 2, 0))
  for (p in panels) {
    v <- long$value[long$panel == p]
    args <- utils::modifyList(list(
      type = "b", pch = ifelse(steps == chosen, 19, 1), xlab = "",
      xaxt = "n", ylab = "", main = p
    ), list(...))
    do.call(graphics::plot, c(list(steps, ifelse(is.finite(v), v, NA)), args))
    step_axis(x$path)
    graphics::abline(v = chosen, lty = 2, col = "grey40")
  }
  graphics::mtext(paste0("Criteria along the path: ", path_title(x)),
                  outer = TRUE, font = 2)
  invisible(x)
}

#' Pictures of a selection's path with ggplot2
#'
#' The same pictures as `plot(x, "criteria")`, `plot(x, "coefficients")` and
#' `plot(x, "error")` (see [plot.tarvex_selection()]), as a ggplot object:
#' one facet per criterion, a line per standardised coefficient, or a line
#' per error, with the chosen step marked by a dashed line.
#'
#' @param object A `"tarvex_selection"` from [stepwise()].
#' @param type `"criteria"`, `"coefficients"` or `"error"`.
#' @param ... Unused.
#' @return A ggplot object.
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' sel <- stepwise(mpg ~ ., mtcars, folds = 4, choose = "CV")
#' ggplot2::autoplot(sel, "coefficients")
#' @name autoplot.tarvex_selection
#' @exportS3Method ggplot2::autoplot
autoplot.tarvex_selection <- function(object, type = "criteria", ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("`autoplot()` needs the ggplot2 package.", call. = FALSE)
  }
  type <- check_path_plot(object, type)
  chosen <- object$chosen_step %||% (nrow(object$path) - 1L)
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  if (type == "coefficients") {
    long <- path_coefficient_table(object)
    g <- ggplot2::ggplot(long, aes(.data$step, .data$value,
                                   colour = .data$column)) +
      ggplot2::geom_line() +
      ggplot2::labs(y = "Standardised coefficient", colour = NULL,
                    title = "Coefficients along the path")
  } else {
    long <- path_measures(object, type)
    g <- if (type == "error") {
      ggplot2::ggplot(long, aes(.data$step, .data$value,
                                colour = .data$panel)) +
        ggplot2::geom_line() + ggplot2::geom_point() +
        ggplot2::labs(y = "Average squared error", colour = NULL,
                      title = "Prediction error along the path")
    } else {
      ggplot2::ggplot(long, aes(.data$step, .data$value)) +
        ggplot2::geom_line() + ggplot2::geom_point() +
        ggplot2::facet_wrap(~panel, scales = "free_y") +
        ggplot2::labs(y = NULL, title = "Criteria along the path")
    }
  }
  g + ggplot2::geom_vline(xintercept = chosen, linetype = 2,
                          colour = "grey40") +
    ggplot2::labs(x = "Step", subtitle = path_title(object))
}
