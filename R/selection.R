# The selection loop. `ctx` is the prepared selection (see prepare_selection());
# `in_model` is a logical vector over its terms. The selection is a problem
# that never changes and a state value that each step replaces:
# `state <- step_once(problem, state)` until the state says it is done. What
# a step carries on to the next (the current model's columns, the
# candidates' residuals, the factor removals are scored from) is part of the
# state, `model` and `memo`.

run_selection <- function(ctx, direction, sle, sls, max_steps) {
  problem <- list(ctx = ctx, direction = direction, sle = sle, sls = sls,
                  max_steps = max_steps)
  state <- start_state(problem)
  if (direction == "forward" && past_pole(ctx, state$fit$rank)) {
    warning("The starting model is past the pole of \"", ctx$criterion,
            "\" (n - p - q - 1 <= 0) and has no value; a forward selection ",
            "can't remove terms to leave it.", call. = FALSE)
  }
  repeat {
    state <- step_once(problem, state)
    if (state$done) break
  }
  finish_selection(problem, state)
}

# The state before the first step: the starting model and its fit (the
# residual sum of squares or determinant and rank the history's tests are made
# from, and its criterion value, NA under "SL"), no history yet, and the phase
# the selection starts in: removals first for a backward selection, and for
# "both" when the start holds terms it may remove.
start_state <- function(problem) {
  ctx <- problem$ctx
  in_model <- seq_along(ctx$labels) %in% ctx$include
  if (problem$direction == "backward") in_model[] <- TRUE
  if (!is.null(ctx$start)) in_model <- seq_along(ctx$labels) %in% ctx$start
  model <- model_of(ctx, in_model)
  fit <- current_fit(ctx, in_model, model)
  removing <- problem$direction == "backward" ||
    (problem$direction == "both" &&
       any(in_model & !seq_along(in_model) %in% ctx$include))
  list(in_model = in_model,
       model = model,
       # The candidates' residuals off the model (see candidate_residuals())
       # and the factor removals are scored from (see removal_state()).
       memo = list(residuals = NULL, removal = NULL),
       value = if (ctx$criterion == "SL") NA_real_ else fit$value,
       fit = list(sse = fit$sse, rank = fit$rank),
       rows = list(),
       phase = if (removing) "remove" else "enter",
       entered = FALSE,
       last_removed = NA_integer_,
       just_removed = FALSE,
       # Removing terms never makes a column aliased: once the model has full
       # column rank, it is looked at again only after an entry.
       full_rank = FALSE,
       start_value = if (ctx$criterion == "SL") NULL else fit$value,
       stop_reason = "no term qualifies",
       done = FALSE)
}

# The state after the next step the selection takes, with the attempts that
# find nothing before it (a removal phase that ends, an aliasing check);
# `done` when there is no step to take.
step_once <- function(problem, state) {
  repeat {
    if (length(state$rows) >= problem$max_steps) {
      return(replace(state, "done", TRUE))
    }
    if (state$phase == "remove") {
      attempt <- removal_attempt(problem, state)
      state <- attempt$state
      if (!is.null(attempt$change)) {
        return(take_step(problem, state, attempt$change, "remove"))
      }
      # A backward selection only removes; "both" goes on to an entry.
      if (problem$direction == "backward") return(replace(state, "done", TRUE))
      state$phase <- "enter"
      next
    }
    ctx <- problem$ctx
    if (isTRUE(ctx$trace)) trace_step(ctx, state, TRUE)
    found <- best_entry(ctx, state, problem$sle)
    state$memo <- found$memo
    change <- found$change
    if (!entry_qualifies(problem, state, change)) {
      return(replace(state, "done", TRUE))
    }
    if (state$just_removed && identical(change$term, state$last_removed)) {
      state$stop_reason <- paste0("\"", ctx$labels[change$term], "\" would ",
                                  "re-enter right after its removal")
      return(replace(state, "done", TRUE))
    }
    return(take_step(problem, state, change, "enter"))
  }
}

# The removal the state's model would take next, or NULL; the state comes
# back with what the attempt learnt of the model's rank.
removal_attempt <- function(problem, state) {
  ctx <- problem$ctx
  change <- NULL
  if (!state$full_rank) {
    aliased <- aliased_columns(ctx, state$in_model, state$model)
    state$full_rank <- length(aliased) == 0
    change <- aliased_removal(ctx, state$in_model, aliased, state$value,
                              state$fit, state$model)
  }
  if (is.null(change)) {
    if (isTRUE(ctx$trace)) trace_step(ctx, state, FALSE)
    found <- next_removal(ctx, state)
    state$memo <- found$memo
    change <- found$change
    if (!removal_qualifies(problem, state, change)) change <- NULL
  }
  list(state = state, change = change)
}

# The state after the change `change` (an entry or a removal): its history
# row, the model after it and that model's fit and value.
take_step <- function(problem, state, change, action) {
  ctx <- problem$ctx
  entering <- action == "enter"
  after <- replace(state$in_model, change$term, entering)
  pair <- step_pair(ctx, change, action, state$fit, after)
  row <- history_row(ctx, change, action, length(state$rows) + 1L, pair,
                     state$in_model, after)
  if (!is.null(ctx$on_step)) ctx$on_step()
  state$rows <- c(state$rows, list(row))
  state$fit <- if (entering) pair$large else pair$small
  state$model <- model_of(ctx, after, state)
  state$in_model <- after
  state$value <- change$value
  if (entering) {
    state$full_rank <- FALSE
    state$just_removed <- FALSE
    state$entered <- TRUE
    # "both" looks for removals after each entry.
    if (problem$direction == "both") state$phase <- "remove"
  } else {
    state$last_removed <- change$term
    # Only a removal after an entry keeps that term from coming straight back.
    state$just_removed <- state$entered
  }
  state
}

# Whether the state's criterion value improves on `value`.
improves <- function(problem, state, value) {
  better_than(problem$ctx$criterion)(value, state$value)
}

# A model past the pole of "AICc" or "HQc" has no value: any removal that
# moves towards a defined value qualifies.
removal_qualifies <- function(problem, state, change) {
  !is.null(change) &&
    (isTRUE(change$pole) || identical(problem$ctx$run_on, "remove") ||
       isTRUE(if (problem$ctx$criterion == "SL") change$p > problem$sls else
         improves(problem, state, change$value)))
}

# A block whose p-value is 1 fits no better than the model without it.
entry_qualifies <- function(problem, state, change) {
  # With `stop`, it ends the path instead (see choose_on_path()).
  !is.null(change) &&
    (identical(problem$ctx$run_on, "enter") ||
       isTRUE(if (problem$ctx$criterion == "SL") {
         change$p <= problem$sle && change$p < 1
       } else {
         improves(problem, state, change$value)
       }))
}

# The selection's result from its last state: the model, the history, the
# starting value and why it stopped. The limit stopped the selection only if
# it had a step left to take.
finish_selection <- function(problem, state) {
  ctx <- problem$ctx
  direction <- problem$direction
  stop_reason <- state$stop_reason
  if (length(state$rows) >= problem$max_steps) {
    more <- (direction != "forward" &&
               removal_qualifies(problem, state,
                                 next_removal(ctx, state)$change)) ||
      (direction != "backward" &&
         entry_qualifies(problem, state,
                         best_entry(ctx, state, problem$sle)$change))
    if (more) stop_reason <- "`max_steps` reached"
  }
  history <- if (length(state$rows)) {
    history_frame(state$rows)
  } else {
    history_frame(list(history_row(ctx, NULL, character(0), integer(0))))
  }
  rownames(history) <- NULL
  list(in_model = state$in_model, history = history,
       start_value = state$start_value, stop_reason = stop_reason)
}

# Columns of the current model: the intercept, then its terms in formula order.
model_cols <- function(ctx, in_model, term_cols = ctx$term_cols) {
  c(ctx$intercept_col, unlist(term_cols[in_model], use.names = FALSE))
}

# The one rank rule of a selection. Every design column has unit length, so
# LINPACK's QR with `tol = tolerance`, which moves a column whose distance from
# the span of the columns it keeps before it is below `tolerance` to the end,
# keeps exactly the columns that add rank. Distances are the same on the rows
# of the data and on their triangular factor, so both engines decide alike.
rank_qr <- function(x, tolerance) qr(x, tol = tolerance, LAPACK = FALSE)

# Of the columns `cols`, in their order, those that add rank; with `qr`, also
# the QR (whose leading columns span the same space).
rank_columns <- function(ctx, cols, qr = FALSE) {
  if (length(cols) == 0) return(if (qr) list(cols = cols, qr = NULL) else cols)
  q <- rank_qr(ctx$xw[, cols, drop = FALSE], ctx$tolerance)
  kept <- cols[sort(q$pivot[seq_len(q$rank)])]
  if (qr) list(cols = kept, qr = q) else kept
}

# The columns of the model `in_model` that add rank, the design every fit of
# it uses, as lm() leaves out the columns it aliases; with `qr`, the model as
# model_of() gives it.
active_model_cols <- function(ctx, in_model, qr = FALSE) {
  model <- model_of(ctx, in_model)
  if (qr) model else model$cols
}

# The model `in_model` as the steps use it: its columns that add rank
# (`cols`), their QR (`qr`, NULL until model_qr() makes it) and `bound`, a
# lower bound on the distance of each column from the span of the columns
# before it (0 when the model has aliased columns). With `from`, the state of
# the step that led to it, it is found without a QR where the rule keeps
# every column (see changed_model()).
model_of <- function(ctx, in_model, from = NULL) {
  if (!is.null(from)) {
    model <- changed_model(ctx, in_model, from)
    if (!is.null(model)) return(model)
  }
  cols <- model_cols(ctx, in_model)
  model <- rank_columns(ctx, cols, qr = TRUE)
  model$bound <- if (length(model$cols) < length(cols)) 0 else
    min(abs(diag(model$qr$qr)), 1)
  model
}

# The model `in_model` when it is the model of the state `from` with one
# one-column term entered or with terms removed, where the rule keeps every
# column; NULL where that is not settled. A removal leaves each column no
# closer to the span of the columns before it. An entered column's distance d
# from the span of the last model's columns is known from the step's
# residuals, and a column after it in the model's order loses at most the
# factor d of its distance from the span of the columns before it (the
# volume they span is the same whichever of the two comes last).
changed_model <- function(ctx, in_model, from) {
  last <- from$model
  before <- from$in_model
  if (!(last$bound > 0)) return(NULL)
  term <- which(in_model & !before)
  if (length(term) == 0L) {
    return(list(cols = model_cols(ctx, in_model), qr = NULL,
                bound = last$bound))
  }
  if (length(term) != 1L || any(before & !in_model)) return(NULL)
  col <- ctx$term_cols[[term]]
  res <- from$memo$residuals
  if (length(col) != 1L || !identical(res$active, last$cols)) return(NULL)
  bound <- entered_bound(ctx, last$bound, residual_norm2(res, col))
  if (is.na(bound)) return(NULL)
  list(cols = model_cols(ctx, in_model), qr = NULL, bound = bound)
}

# The bound (see model_of()) of a model with full column rank `bound` after a
# column at the squared distance `norm2` from its span enters, where it keeps
# every column under the rule; NA where that is not settled (or `norm2` is
# not known). Twice the tolerance, so that rounding in the QR can't turn the
# rule.
entered_bound <- function(ctx, bound, norm2) {
  distance <- sqrt(norm2)
  distance[which(distance > 1)] <- 1
  bound <- bound * distance
  bound[!(bound >= 2 * ctx$tolerance)] <- NA_real_
  bound
}

# The QR of the model `model` (see model_of()), made where a step needs it.
model_qr <- function(ctx, model) {
  if (!is.null(model$qr) || !length(model$cols)) return(model$qr)
  rank_qr(ctx$xw[, model$cols, drop = FALSE], ctx$tolerance)
}

# The selection as a step from the state's model sees it, a value of its
# own beside the problem: each term of the model with its columns that add
# rank, each other term with those of its columns that would add rank to the
# model (`term_cols`, `widths`), the model (see model_of()) and, for an
# entry, the candidates' residuals off it (see candidate_residuals()). A term
# left with no column adds nothing: it is never offered.
step_view <- function(ctx, state, entering = TRUE) {
  in_model <- state$in_model
  model <- state$model
  term_cols <- ctx$term_cols
  if (!(model$bound > 0)) {
    for (t in which(in_model)) {
      term_cols[[t]] <- term_cols[[t]][term_cols[[t]] %in% model$cols]
    }
  }
  # A removal offers only terms of the model.
  out <- which(!in_model)
  residuals <- NULL
  if (entering) {
    adding <- adding_columns(ctx, model, term_cols[out],
                             state$memo$residuals)
    term_cols[out] <- adding$blocks
    residuals <- adding$residuals
    model <- adding$model
  } else {
    term_cols[out] <- list(integer(0))
  }
  list(term_cols = term_cols, widths = lengths(term_cols), model = model,
       residuals = residuals)
}

# For each element of `blocks` (column indices), the columns that add rank to
# the model `model` (see model_of()). One-column blocks take their distance
# from the span of the model from their residuals off it; wider blocks go
# through the rule with its columns. Also gives those residuals, for the
# scoring (see candidate_residuals(), which `last` is passed to), and the
# model, with its QR where they needed it.
adding_columns <- function(ctx, model, blocks, last = NULL) {
  res <- NULL
  if (length(blocks) == 0) {
    return(list(blocks = blocks, residuals = res, model = model))
  }
  active <- model$cols
  ones <- which(lengths(blocks) == 1L)
  if (length(ones)) {
    cols <- unlist(blocks[ones])
    res <- candidate_residuals(ctx, model, cols, last)
    model <- res$model
    far <- sqrt(residual_norm2(res, cols)) >= ctx$tolerance
    blocks[ones[!far]] <- list(integer(0))
  }
  for (k in which(lengths(blocks) > 1L)) {
    kept <- rank_columns(ctx, c(active, blocks[[k]]))
    blocks[[k]] <- intersect(blocks[[k]], kept)
  }
  list(blocks = blocks, residuals = res, model = model)
}

# The relative pivot threshold the compiled step is given. Rank is decided by
# the rule above before a design reaches it, and its full-pivoting LU measures
# pivots on the design's entries, whose scale falls with the square root of
# its rows: this threshold lies below anything the rule lets through, so the
# step only confirms it.
step_tolerance <- function(tolerance, rows) {
  tolerance / (10 * sqrt(max(rows, 1)))
}

# The current model's fit: the residual sum of squares (with several
# responses the determinant of the residual cross-product matrix) off its
# columns that add rank, its rank, and its criterion value (NA under "SL"),
# as the step scores a model with that fit. A model with as many columns as
# observations is past the pole of "AICc" and "HQc", and can't be scored by
# the others.
current_fit <- function(ctx, in_model, model = model_of(ctx, in_model)) {
  if (identical(ctx$criterion, "CV")) return(cv_fit(ctx, in_model))
  rank <- length(model$cols)
  if (rank >= ctx$n) {
    if (has_pole(ctx$criterion)) {
      return(list(value = Inf, sse = NA_real_, rank = rank))
    }
    warning("The starting model can't be scored: it has as many columns as ",
            "there are observations.", call. = FALSE)
    return(list(value = NA_real_, sse = NA_real_, rank = NA_integer_))
  }
  res <- if (rank > 0) qr.resid(model_qr(ctx, model), ctx$yw) else ctx$yw
  sse <- sse_of(crossprod(res))
  if (ctx$criterion == "SL") return(list(value = NA_real_, sse = sse,
                                         rank = rank))
  pic <- criterion_of(ctx, sse, rank)
  if (past_pole(ctx, rank)) return(list(value = Inf, sse = sse, rank = rank))
  # A value the step never takes (not a number, or beyond the best it starts
  # from) leaves the model without one.
  taken <- better_than(ctx$criterion)(pic, step_start(ctx$criterion, TRUE))
  if (!taken || !is.finite(pic)) {
    why <- if (!(sse > 0)) {
      paste0("its residual sum of squares is ", format(sse), " (an exact ",
             "fit, or a response too small for double precision's squares)")
    } else {
      "it leaves too few residual degrees of freedom"
    }
    warning("The starting model has no finite \"", ctx$criterion, "\" ",
            "value (", format(pic), "): ", why, ".", call. = FALSE)
  }
  if (!taken) return(list(value = NA_real_, sse = NA_real_,
                          rank = NA_integer_))
  list(value = criterion_value(ctx, list(PIC = pic, rank = rank)),
       sse = sse, rank = rank)
}

# Whether any term has lower-order parts (see marginal_terms()). Only
# interactions do, which the terms' orders tell without a look at the whole
# matrix each step.
has_marginal <- function(ctx) {
  order <- attr(ctx$terms, "order")
  if (length(order) == length(ctx$labels) && all(order == 1L)) return(FALSE)
  any(ctx$marginal)
}

addable_terms <- function(ctx, in_model) {
  out <- which(!in_model)
  if (!has_marginal(ctx)) return(out)
  # Every lower-order part of a term must be in the model before it enters.
  out[vapply(out, function(j) all(in_model[ctx$marginal[, j]]), logical(1))]
}

removable_terms <- function(ctx, in_model) {
  out <- which(in_model)
  if (length(ctx$include)) out <- out[!out %in% ctx$include]
  if (!has_marginal(ctx)) return(out)
  # A term leaves only after every term it is part of has left.
  out[vapply(out, function(i) !any(in_model[ctx$marginal[i, ]]), logical(1))]
}

as_change <- function(ctx, result, terms, criterion = ctx$criterion) {
  if (result$SEQ < 1L) return(NULL)
  list(term = terms[result$SEQ],
       value = criterion_value(ctx, result, criterion),
       sse = result$SSE, rank = result$rank, rank0 = result$rank0,
       p = if (criterion == "SL") sl_probability(result$PIC) else NA_real_)
}

# The criterion value of the model a step took. The step scores a criterion
# with a penalty per parameter at its default (see criterion_table); with
# another penalty `k` the value of the same fit moves with the rank alone.
# The candidates of one call all have the same rank, so the step picks among
# them as it would under `k`, and calls of other widths are compared by these
# values.
criterion_value <- function(ctx, result, criterion = ctx$criterion) {
  k <- ctx$k %||% 2
  penalty <- criterion_entry(criterion)$penalty
  if (is.null(penalty) || k == 2) return(result$PIC)
  penalty(result$PIC, k, result$rank, ctx$n_responses)
}

# Runs the tasks and keeps the best of their changes by the step's own rule,
# each scored under `criterion`.
best_of_tasks <- function(ctx, tasks, entering, criterion = ctx$criterion) {
  tasks <- lapply(tasks, replace, "criterion", list(criterion))
  results <- run_tasks(ctx, tasks)
  changes <- Map(function(result, task) {
    as_change(ctx, result, task$terms, criterion)
  }, results, tasks)
  list(best = pick_best(changes, criterion, entering),
       rank0 = results[[1]]$rank0, changes = changes)
}

# The entry the step would take from the state's model, as `change` (NULL
# for none), and the state's `memo` after it.
best_entry <- function(ctx, state, sle = 1) {
  view <- step_view(ctx, state)
  memo <- state$memo
  if (!is.null(view$residuals)) memo$residuals <- view$residuals
  in_model <- state$in_model
  terms <- addable_terms(ctx, in_model)
  terms <- terms[view$widths[terms] > 0]
  aliasing <- aliasing_entries(ctx, view, in_model, terms)
  plain <- if (length(aliasing)) setdiff(terms, names(aliasing)) else terms
  change <- if (length(plain)) entry_change(ctx, view, in_model, plain, sle)
  if (length(aliasing)) {
    change <- pick_best(list(change, aliasing_change(ctx, state, aliasing)),
                        ctx$criterion, TRUE)
  }
  list(change = change, memo = memo)
}

# The entries of `terms` that make a column of the model aliased, as a list
# of the columns that add rank to each model after (named by term). The
# candidates are scored on the model's columns followed by the term's; in
# formula order the term may come first, and then a model column after it
# can fall within `tolerance` of the span before it: lm() leaves that column
# out, and so does the model the step takes. A term after every term of the
# model, or one column far enough that no later column can fall that close
# (see changed_model()), can't.
aliasing_entries <- function(ctx, view, in_model, terms) {
  model <- view$model
  terms <- terms[terms < max(which(in_model), 0L)]
  res <- view$residuals
  blocks <- view$term_cols[terms]
  one <- lengths(blocks) == 1L
  if (any(one) && identical(res$active, model$cols)) {
    settled <- one
    settled[one] <- !is.na(entered_bound(ctx, model$bound,
                                         residual_norm2(res,
                                                        unlist(blocks[one]))))
    terms <- terms[!settled]
  }
  out <- list()
  for (t in terms) {
    kept <- rank_columns(ctx, model_cols(ctx, replace(in_model, t, TRUE)))
    if (!setequal(kept, c(model$cols, view$term_cols[[t]]))) {
      out[[as.character(t)]] <- kept
    }
  }
  out
}

# The best of the entries `aliasing` (see aliasing_entries()), each scored
# as the fit of the model after it on the columns that add rank to it, as
# lm(tol = tolerance) fits that model: its residual sum of squares
# (determinant) and rank, and under "SL" the test of it against the current
# model, made from the two fits as anova() makes it.
aliasing_change <- function(ctx, state, aliasing) {
  terms <- as.integer(names(aliasing))
  fits <- lapply(seq_along(terms), function(i) {
    after <- replace(state$in_model, terms[i], TRUE)
    kept <- aliasing[[i]]
    if (identical(ctx$criterion, "CV")) {
      term_cols <- lapply(ctx$term_cols, intersect, kept)
      return(list(value = cv_press(ctx, after, term_cols), sse = NA_real_,
                  rank = NA_integer_, e = NULL))
    }
    rank <- length(kept)
    if (rank >= ctx$n) {
      return(list(value = Inf, sse = NA_real_, rank = rank, e = NULL))
    }
    e <- crossprod(qr.resid(rank_qr(ctx$xw[, kept, drop = FALSE],
                                    ctx$tolerance), ctx$yw))
    sse <- sse_of(e)
    value <- if (ctx$criterion == "SL" || past_pole(ctx, rank)) Inf else
      criterion_value(ctx, list(PIC = criterion_of(ctx, sse, rank),
                                rank = rank))
    list(value = value, sse = sse, rank = rank, e = e)
  })
  field <- function(name) vapply(fits, `[[`, numeric(1), name)
  if (ctx$criterion == "SL") {
    # An entry that leaves the rank as it was has no test (anova()'s Df 0).
    tested <- field("rank") > state$fit$rank
    if (!any(tested)) return(NULL)
    terms <- terms[tested]
    fits <- fits[tested]
    scores <- list(small = rep(state$fit$sse, length(terms)),
                   large = field("sse"),
                   rank_small = rep(state$fit$rank, length(terms)),
                   rank_large = field("rank"))
    if (ctx$n_responses > 1 && ctx$test != "Wilks") {
      cols <- state$model$cols
      e0 <- crossprod(if (length(cols)) {
        qr.resid(model_qr(ctx, state$model), ctx$yw)
      } else {
        ctx$yw
      })
      scores$trace <- vapply(fits, function(f) sl_trace(ctx$test, e0, f$e),
                             numeric(1))
    }
    return(sl_change(ctx, terms, scores, entering = TRUE))
  }
  at <- best_index(field("value"), better_than(ctx$criterion),
                   step_start(ctx$criterion, FALSE))
  if (at == 0L) return(NULL)
  list(term = terms[at], value = fits[[at]]$value, sse = fits[[at]]$sse,
       rank = fits[[at]]$rank, rank0 = state$fit$rank, p = NA_real_)
}

# The entry the step takes among `terms`, on the step's view (see
# step_view()).
entry_change <- function(ctx, view, in_model, terms, sle) {
  if (identical(ctx$criterion, "CV")) {
    return(cv_change(ctx, view, in_model, terms))
  }
  if (factor_scoring_applies(ctx)) {
    return(factor_entry(ctx, view, in_model, terms))
  }
  cols <- view$model$cols
  tasks <- width_tasks(ctx, view, terms, function(chunk) {
    entry_task(view, cols, chunk)
  })
  scored <- best_of_tasks(ctx, tasks, entering = TRUE)
  best <- scored$best
  if (ctx$criterion != "SL") return(best)
  # The compiled step (the full engine, or the rows where they are too few
  # to reduce) takes an entry under "SL" only past the branch point of its
  # significance value. A width whose tasks took no term may still hold a
  # term whose p-value, above that width's bound, is below the best one taken
  # and below `sle`: such widths are scored by pairs, and the smallest
  # p-value of all wins.
  taken <- vapply(scored$changes, Negate(is.null), logical(1))
  widths <- vapply(tasks, `[[`, integer(1), "width")
  best_p <- if (is.null(best)) Inf else best$p
  for (w in setdiff(unique(view$widths[terms]), widths[taken])) {
    if (entry_boundary(ctx$n, scored$rank0, w) < min(best_p, sle)) {
      pair <- best_entry_by_pairs(ctx, view, terms[view$widths[terms] == w])
      best <- pick_best(list(best, pair), ctx$criterion, TRUE)
    }
  }
  best
}

# A forward step under "SL" takes only statistics beyond the point where the F
# tail value changes branch, whose p-values lie below this bound. Less
# significant terms are scored one pair of models at a time.
entry_boundary <- function(n, rank0, widths) {
  d2 <- n - rank0 - widths
  d1 <- widths[d2 > 0]
  d2 <- d2[d2 > 0]
  if (length(d1) == 0) return(Inf)
  min(stats::pf(d2 * (d1 + 2) / (d1 * (d2 + 2)), d1, d2, lower.tail = FALSE))
}

# Each pair of models scored as the removal of the term from the larger one.
best_entry_by_pairs <- function(ctx, view, terms) {
  keep <- view$model$cols
  tasks <- lapply(terms, function(term) {
    backward_layout(ctx, keep, term, view$widths[term], view$term_cols[term])
  })
  best <- best_of_tasks(ctx, tasks, entering = TRUE)$best
  # The step's candidate was the smaller model of the pair.
  if (!is.null(best)) best$pair <- TRUE
  best
}

# The removal the step takes from the state's model, scored under
# `criterion`, as `change` (NULL for none), and the state's `memo` after it.
best_removal <- function(ctx, state, criterion = ctx$criterion) {
  in_model <- state$in_model
  memo <- state$memo
  view <- step_view(ctx, state, entering = FALSE)
  terms <- removable_terms(ctx, in_model)
  terms <- terms[view$widths[terms] > 0]
  if (length(terms) == 0) return(list(change = NULL, memo = memo))
  if (identical(criterion, "CV")) {
    return(list(change = cv_change(ctx, view, in_model, terms), memo = memo))
  }
  raw <- model_cols(ctx, in_model)
  # With aliased columns a removal may change more than the term's own
  # columns, which the screen and the scoring from the model's factor do not
  # see: every term is fitted then.
  full_rank <- length(raw) == length(view$model$cols)
  if (factor_scoring_applies(ctx) && full_rank) {
    scored <- factor_removal(ctx, view, raw, terms, criterion, memo$removal)
    memo$removal <- scored$removal
    if (!scored$fallback) return(list(change = scored$best, memo = memo))
  }
  if (screening_applies(ctx, criterion) && full_rank) {
    terms <- screen_removals(ctx, view, shrink_data(ctx, raw), terms)
  }
  tasks <- removal_tasks(ctx, view, in_model, terms)
  list(change = best_of_tasks(ctx, tasks, entering = FALSE, criterion)$best,
       memo = memo)
}

# The removal the selection considers next from the state's model (see
# best_removal() for what it gives). Past the pole of "AICc" or "HQc" every
# removal that stays there scores alike (no value), so the removal is the one
# "AIC" prefers, and its value is the criterion's own for the smaller model.
next_removal <- function(ctx, state) {
  if (!past_pole(ctx, state$fit$rank)) return(best_removal(ctx, state))
  found <- best_removal(ctx, state, criterion = "AIC")
  if (is.null(found$change)) return(found)
  after <- replace(state$in_model, found$change$term, FALSE)
  found$change$value <- current_fit(ctx, after)$value
  found$change$pole <- TRUE
  found
}

# The tail probability behind a significance value: log10(p) on the side of
# large statistics (values <= 0), -log10(1 - p) on the side of small ones. The
# value 0.5 is the library's own result for F = 1 with equal degrees of
# freedom, whose p-value is 0.5.
sl_probability <- function(value) {
  if (is.na(value)) return(NA_real_)
  if (value == 0.5) return(0.5)
  if (value <= 0) 10^value else 1 - 10^(-value)
}

# The columns of the current model that add no rank by the rule: lm() would
# alias them (give them an NA coefficient) at the same tolerance. Empty when
# the model has full column rank.
aliased_columns <- function(ctx, in_model, model) {
  # A model with a positive bound keeps every column (see model_of()).
  if (isTRUE(model$bound > 0)) return(integer(0))
  setdiff(model_cols(ctx, in_model), model$cols)
}

# A removable term that adds nothing to the rank of the other terms: the
# step never offers it (its removal changes no fit). Of such terms the last
# in formula order goes first, as in stats::step().
aliased_removal <- function(ctx, in_model, aliased, current, fit, model) {
  if (length(aliased) == 0) return(NULL)
  terms <- removable_terms(ctx, in_model)
  # A term whose columns are all aliased adds no rank; nor does one whose
  # removal lets aliased columns of other terms take its place (drop1()'s
  # Df 0), which stats::step() removes first too.
  rank <- length(model$cols)
  redundant <- function(t) {
    all(ctx$term_cols[[t]] %in% aliased) ||
      length(rank_columns(ctx, setdiff(model_cols(ctx, in_model),
                                       ctx$term_cols[[t]]))) == rank
  }
  hit <- terms[vapply(terms, redundant, logical(1))]
  if (length(hit) == 0) return(NULL)
  list(term = max(hit), value = current, sse = fit$sse, rank = fit$rank,
       rank0 = fit$rank, p = NA_real_, aliased = TRUE)
}

# Responses that are linearly dependent (after the model without terms) make
# the residual cross-product matrix of every model singular: its determinant
# is 0 and no criterion or test can tell the models apart.
check_responses <- function(ctx) {
  if (ctx$n_responses < 2) return(invisible())
  y <- centred_responses(ctx)
  norms <- column_norms(y)
  q <- qr(y / rep(ifelse(norms > 0, norms, 1), each = nrow(y)),
          tol = ctx$tolerance)
  if (q$rank == ncol(y)) return(invisible())
  names <- response_columns(ctx)
  dependent <- names[q$pivot[-seq_len(q$rank)]]
  stop("The residual cross-product matrix of the responses is singular: ",
       quote_list(dependent), if (length(dependent) == 1) " is" else " are",
       " a linear combination of the other responses",
       if (ctx$has_intercept) " and the intercept", ". Every model would ",
       "have the determinant 0; select on linearly independent responses.",
       call. = FALSE)
}

# The names of the response columns: those of the matrix, else what the user
# wrote inside cbind(), else their positions.
response_columns <- function(ctx) {
  q <- ctx$n_responses
  names <- colnames(ctx$yw) %||% character(q)
  lhs <- ctx$formula[[2L]]
  written <- if (is.call(lhs) && identical(lhs[[1L]], as.name("cbind")) &&
                 length(lhs) == q + 1L) {
    vapply(as.list(lhs)[-1L], deparse1, character(1))
  } else {
    paste("column", seq_len(q))
  }
  ifelse(is.na(names) | names == "", written, names)
}
