# The history of a selection: its rows, and the tests of significance steps
# made from the fits the step itself made.

# The smaller and larger model of a step, each with the residual sum of
# squares (determinant) and rank the step fitted it with. `fit` is the model
# before the step, `after` the terms after it.
step_pair <- function(ctx, change, action, fit, after) {
  candidate <- list(sse = change$sse, rank = change$rank)
  if (action == "remove") {
    return(list(small = candidate, large = list(sse = fit$sse,
                                                rank = change$rank0)))
  }
  if (isTRUE(change$pair)) {
    # Scored as the removal of the term from the larger model, whose sum of
    # squares that step did not report.
    large <- current_fit(ctx, after)
    return(list(small = candidate,
                large = list(sse = large$sse, rank = change$rank0)))
  }
  list(small = list(sse = fit$sse, rank = change$rank0), large = candidate)
}

# One row of the history, as a list of its columns' values; history_frame()
# binds the rows into the history's data frame. With no change, the empty
# row that gives a history with no step its columns.
history_row <- function(ctx, change, action, step, pair = NULL,
                        before = NULL, after = NULL) {
  empty <- is.null(change)
  aliased <- isTRUE(change$aliased)
  row <- list(
    step = as.integer(step), action = action,
    term = if (empty) character(0) else ctx$labels[change$term]
  )
  value <- if (empty) numeric(0) else change$value
  if (ctx$criterion != "SL") {
    row$value <- value
  } else {
    stats <- if (empty) {
      list(F = numeric(0), df1 = numeric(0), df2 = numeric(0), p = numeric(0))
    } else if (aliased) {
      list(F = NA_real_, df1 = NA_real_, df2 = NA_real_, p = NA_real_)
    } else if (!is.null(change$test)) {
      # The test the step scored the change by.
      change$test[c("F", "df1", "df2", "p")]
    } else {
      in_small <- if (action == "enter") before else after
      in_large <- if (action == "enter") after else before
      test_statistic(ctx, pair, in_small, in_large)[c("F", "df1", "df2",
                                                       "p")]
    }
    row <- c(row, lapply(stats, as.double))
    # The step's own measure: log10(p) for large statistics, -log10(1 - p)
    # for small ones; the selection ranks and stops by it.
    row$significance_value <- as.double(value)
  }
  row$note <- if (empty) {
    character(0)
  } else if (aliased) {
    "aliased: adds no rank to the other terms"
  } else if (isTRUE(change$pole)) {
    paste0("past the pole of ", ctx$criterion, ": removed to reach a value")
  } else {
    ""
  }
  row
}

# The history's data frame from its rows, column by column.
history_frame <- function(rows) {
  columns <- lapply(stats::setNames(nm = names(rows[[1]])), function(name) {
    unlist(lapply(rows, `[[`, name), use.names = FALSE)
  })
  # as.data.frame(columns, optional = TRUE) gives the same, at some cost.
  structure(columns, class = "data.frame",
            row.names = .set_row_names(length(columns[[1L]])))
}

# The F statistic, degrees of freedom and p-value of a significance step, for
# the history and the trace (with several responses also the test's own
# statistic, as anova.mlm() gives it): the test of the nested pair that the
# step compared, made as the step makes it, from the ranks and residual sums
# of squares (determinants) of its own fits. Pillai's and the
# Hotelling-Lawley traces need the residual cross-product matrices
# themselves: those are refitted here, on the columns of the two models.
test_statistic <- function(ctx, pair, in_small, in_large) {
  q <- pair$large$rank - pair$small$rank
  nu <- ctx$n - pair$large$rank
  d_small <- pair$small$sse
  d_large <- pair$large$sse
  p <- ctx$n_responses
  test <- if (p == 1) {
    sl_test(NULL, 1, q, nu, d_small, d_large)
  } else if (ctx$test == "Wilks") {
    sl_test("Wilks", p, q, nu, d_small, d_large)
  } else {
    sscp <- function(m) {
      x <- ctx$xw[, active_model_cols(ctx, m), drop = FALSE]
      r <- if (ncol(x)) qr.resid(rank_qr(x, ctx$tolerance), ctx$yw) else ctx$yw
      crossprod(r)
    }
    trace <- sl_trace(ctx$test, sscp(in_small), sscp(in_large))
    sl_test(ctx$test, p, q, nu, d_small, d_large, trace)
  }
  c(test[c("F", "df1", "df2", "statistic")], p = sl_p_value(test))
}
