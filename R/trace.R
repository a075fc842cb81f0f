# Printing a selection as it runs (`trace = TRUE`): before each step, the
# current model and the value every candidate change would give, each scored
# by the step on its own (one call per candidate).

trace_step <- function(ctx, in_model, current, entering) {
  ctx <- step_view(ctx, in_model, entering)
  terms <- if (entering) addable_terms(ctx, in_model) else
    removable_terms(ctx, in_model)
  cols <- model_cols(ctx, in_model)
  # Terms that add no rank are not offered to the step.
  scored <- terms[ctx$widths[terms] > 0]
  tasks <- if (entering) {
    lapply(scored, function(term) entry_task(ctx, cols, term))
  } else {
    removal_tasks(ctx, in_model, scored, each = TRUE)
  }
  # A removal that leaves the rank unchanged has no task.
  offered <- !vapply(tasks, is.null, logical(1))
  results <- if (any(offered)) run_tasks(ctx, tasks[offered]) else list()
  value <- rep(NA_real_, length(terms))
  value[terms %in% scored[offered]] <- vapply(results, function(r) {
    if (r$SEQ == 1L) r$PIC else NA_real_
  }, numeric(1))
  by_level <- ctx$criterion == "SL"
  shown <- if (by_level) vapply(value, sl_probability, numeric(1)) else value
  rhs <- c(if (ctx$has_intercept) "1" else "0", ctx$labels[in_model])
  cat("\n", ctx$response_name, " ~ ", paste(rhs, collapse = " + "), sep = "")
  if (!by_level) cat("   ", ctx$criterion, " = ", format(current, digits = 6),
                     sep = "")
  cat("\n")
  if (length(terms) == 0) {
    cat("  no term to ", if (entering) "add" else "remove", "\n", sep = "")
    return(invisible())
  }
  # Best first, by the step's own order; candidates the step skips (no change
  # of rank) or cannot score come last.
  decreasing <- if (by_level) !entering else maximised(ctx$criterion)
  order <- order(shown, decreasing = decreasing, na.last = TRUE)
  table <- data.frame(
    change = paste(if (entering) "+" else "-", ctx$labels[terms])[order],
    value = format(shown[order], digits = 6),
    stringsAsFactors = FALSE
  )
  names(table)[2] <- if (by_level) "p" else ctx$criterion
  table[[2]][is.na(shown[order])] <- "(adds no rank)"
  print(table, row.names = FALSE, right = FALSE)
  invisible()
}
