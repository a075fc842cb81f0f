# Printing a selection as it runs (`trace = TRUE`): before each step, the
# current model and what every candidate change would give, each scored by
# the step on its own (one call per candidate): its criterion value, or under
# "SL" its test as add1() and drop1() (one response) or anova.mlm() (several)
# print it.

trace_step <- function(ctx, state, entering) {
  in_model <- state$in_model
  current <- state$value
  fit <- state$fit
  view <- step_view(ctx, state, entering)
  terms <- if (entering) addable_terms(ctx, in_model) else
    removable_terms(ctx, in_model)
  by_level <- ctx$criterion == "SL"
  rhs <- c(if (ctx$has_intercept) "1" else "0", ctx$labels[in_model])
  # The response as a formula writes it: `a-b`, not a difference.
  response <- attr(ctx$terms, "variables")[[attr(ctx$terms, "response") + 1L]]
  cat("\n", deparse1(response, backtick = TRUE), " ~ ",
      paste(rhs, collapse = " + "), sep = "")
  if (!by_level) {
    cat("   ", ctx$criterion, " = ", format(current, digits = trace_digits()),
        sep = "")
  }
  cat("\n")
  if (length(terms) == 0) {
    cat("  no term to ", if (entering) "add" else "remove", "\n", sep = "")
    return(invisible())
  }
  rows <- trace_candidates(ctx, view, in_model, fit, terms, entering)
  change <- paste(if (entering) "+" else "-", ctx$labels[terms])
  table <- if (by_level) {
    trace_tests(ctx, rows, change, in_model, fit, entering)
  } else {
    trace_values(ctx, rows, change, entering)
  }
  print(table, row.names = FALSE, right = FALSE)
  invisible()
}

# For each of `terms`, what the step gives the model after its change: the
# value, the residual sum of squares (determinant) and rank of that model and
# the rank of the current one; `adds` is FALSE for a change that leaves the
# rank unchanged, which the step never offers. Under "SL" the step scores
# only statistics past the F tail's branch point (see entry_boundary()), so
# the fits are taken by "AIC", which takes every model. A candidate the step
# gives no value is fitted as a model of its own (see current_fit()).
trace_candidates <- function(ctx, view, in_model, fit, terms, entering) {
  # Terms that add no rank are not offered to the step.
  scored <- terms[view$widths[terms] > 0]
  tasks <- if (entering) {
    cols <- view$model$cols
    lapply(scored, function(term) entry_task(view, cols, term))
  } else {
    removal_tasks(ctx, view, in_model, scored, each = TRUE)
  }
  # A removal that leaves the rank unchanged has no task.
  offered <- !vapply(tasks, is.null, logical(1))
  by_level <- ctx$criterion == "SL"
  if (by_level) {
    tasks[offered] <- lapply(tasks[offered], replace, "criterion",
                             list("AIC"))
  }
  results <- if (any(offered)) run_tasks(ctx, tasks[offered]) else list()
  rows <- lapply(terms, function(term) list(adds = FALSE))
  at <- match(scored[offered], terms)
  # An entry that makes a model column aliased is the fit of the model after
  # it, as the step scores it (see aliasing_entries()).
  aliasing <- if (entering) {
    as.integer(names(aliasing_entries(ctx, view, in_model, scored)))
  }
  for (i in seq_along(at)) {
    r <- results[[i]]
    term <- terms[at[i]]
    if (term %in% aliasing) {
      row <- suppressWarnings(current_fit(ctx, replace(in_model, term, TRUE)))
      # Under "SL" one that leaves the rank unchanged has no test.
      adds <- !by_level || row$rank > r$rank0
      rows[[at[i]]] <- c(row, list(adds = adds, rank0 = r$rank0, term = term))
      next
    }
    row <- if (r$SEQ == 1L) {
      list(value = if (!by_level) criterion_value(ctx, r), sse = r$SSE,
           rank = r$rank)
    } else {
      model <- replace(in_model, term, entering)
      suppressWarnings(current_fit(ctx, model))
    }
    rows[[at[i]]] <- c(row, list(adds = TRUE, rank0 = r$rank0, term = term))
  }
  rows
}

# The candidates with their criterion values, best first; a change that adds
# no rank comes last.
trace_values <- function(ctx, rows, change, entering) {
  value <- vapply(rows, function(r) r$value %||% NA_real_, numeric(1))
  adds <- vapply(rows, `[[`, logical(1), "adds")
  order <- order(!adds, value, decreasing = c(FALSE, maximised(ctx$criterion)),
                 method = "radix", na.last = TRUE)
  shown <- format(value, digits = trace_digits())
  shown[is.na(value)] <- "(no value)"
  shown[!adds] <- "(adds no rank)"
  table <- data.frame(change = change, value = shown,
                      stringsAsFactors = FALSE)[order, ]
  names(table)[2] <- ctx$criterion
  table
}

# The candidates with the test of the nested pair each forms with the
# current model, the most significant first for an entry and the least for a
# removal; a change that adds no rank comes last.
trace_tests <- function(ctx, rows, change, in_model, fit, entering) {
  several <- ctx$n_responses > 1
  tests <- lapply(rows, function(r) {
    if (!r$adds) return(NULL)
    before <- list(sse = fit$sse, rank = r$rank0)
    candidate <- list(sse = r$sse, rank = r$rank)
    pair <- if (entering) list(small = before, large = candidate) else
      list(small = candidate, large = before)
    if (anyNA(c(pair$small$sse, pair$large$sse))) return(NULL)
    after <- replace(in_model, r$term, entering)
    test_statistic(ctx, pair, if (entering) in_model else after,
                   if (entering) after else in_model)
  })
  column <- function(name) {
    vapply(tests, function(t) as.double(t[[name]] %||% NA_real_), numeric(1))
  }
  p <- column("p")
  adds <- vapply(rows, `[[`, logical(1), "adds")
  order <- order(!adds, p, decreasing = c(FALSE, !entering), method = "radix",
                 na.last = TRUE)
  digits <- trace_digits()
  shown <- function(x) ifelse(is.na(x), "", format(x, digits = digits))
  # Df as add1() and drop1() give it: the change of rank.
  df <- vapply(rows, function(r) {
    if (r$adds) as.double(abs(r$rank - r$rank0)) else 0
  }, numeric(1))
  table <- data.frame(change = change, Df = format(df),
                      stringsAsFactors = FALSE)
  if (several) {
    name <- c(Pillai = "Pillai", Wilks = "Wilks",
              Hotelling = "Hotelling-Lawley")[[ctx$test]]
    table[[name]] <- shown(column("statistic"))
    table[["approx F"]] <- shown(column("F"))
    table[["num Df"]] <- shown(column("df1"))
    table[["den Df"]] <- shown(column("df2"))
  } else {
    table[["F value"]] <- shown(column("F"))
  }
  table[["Pr(>F)"]] <- shown(p)
  table[[3]][adds & is.na(p)] <- "(no test)"
  table[[3]][!adds] <- "(adds no rank)"
  table[order, ]
}

# Digits of the trace's numbers, as print() of add1() takes them from the
# session's `digits` option.
trace_digits <- function() max(getOption("digits") - 1L, 3L)
