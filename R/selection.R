# The selection loop. `ctx` is the prepared selection (see prepare_selection());
# `in_model` is a logical vector over its terms.

run_selection <- function(ctx, direction, sle, sls, max_steps) {
  by_level <- ctx$criterion == "SL"
  in_model <- seq_along(ctx$labels) %in% ctx$include
  if (direction == "backward") in_model[] <- TRUE
  if (!is.null(ctx$start)) in_model <- seq_along(ctx$labels) %in% ctx$start
  # The current model's residual sum of squares (determinant) and rank, as
  # the step fitted it: the history's tests are made from these.
  fit <- current_fit(ctx, in_model)
  current <- if (by_level) NA_real_ else fit$value
  start_value <- if (by_level) NULL else current
  rows <- list()
  last_removed <- NA_integer_
  stop_reason <- "no term qualifies"

  record <- function(change, action) {
    after <- in_model
    after[change$term] <- action == "enter"
    pair <- step_pair(ctx, change, action, fit, after)
    rows[[length(rows) + 1L]] <<- history_row(ctx, change, action,
                                              length(rows) + 1L, pair,
                                              in_model, after)
    fit <<- if (action == "enter") pair$large else pair$small
  }
  better <- function(value) {
    if (maximised(ctx$criterion)) value > current else value < current
  }
  removal_qualifies <- function(change) {
    !is.null(change) &&
      isTRUE(if (by_level) change$p > sls else better(change$value))
  }
  entry_qualifies <- function(change) {
    !is.null(change) &&
      isTRUE(if (by_level) change$p <= sle else better(change$value))
  }
  try_removal <- function() {
    change <- aliased_removal(ctx, in_model, current, fit)
    if (is.null(change)) {
      if (isTRUE(ctx$trace)) trace_step(ctx, in_model, current, FALSE)
      change <- best_removal(ctx, in_model)
      if (!removal_qualifies(change)) return(FALSE)
    }
    record(change, "remove")
    in_model[change$term] <<- FALSE
    current <<- change$value
    last_removed <<- change$term
    TRUE
  }

  if (direction == "backward") {
    while (length(rows) < max_steps && try_removal()) NULL
  } else {
    just_removed <- FALSE
    if (direction == "both" &&
        any(in_model & !seq_along(in_model) %in% ctx$include)) {
      while (length(rows) < max_steps && try_removal()) NULL
    }
    repeat {
      if (length(rows) >= max_steps) break
      if (isTRUE(ctx$trace)) trace_step(ctx, in_model, current, TRUE)
      change <- best_entry(ctx, in_model, sle)
      if (!entry_qualifies(change)) break
      if (just_removed && identical(change$term, last_removed)) {
        stop_reason <- paste0("\"", ctx$labels[change$term], "\" would ",
                              "re-enter right after its removal")
        break
      }
      record(change, "enter")
      in_model[change$term] <- TRUE
      current <- change$value
      just_removed <- FALSE
      if (direction == "both") {
        while (length(rows) < max_steps && try_removal()) just_removed <- TRUE
      }
    }
  }
  # The limit stopped the selection only if it had a step left to take.
  if (length(rows) >= max_steps) {
    more <- (direction != "forward" &&
               removal_qualifies(best_removal(ctx, in_model))) ||
      (direction != "backward" &&
         entry_qualifies(best_entry(ctx, in_model, sle)))
    if (more) stop_reason <- "`max_steps` reached"
  }
  history <- if (length(rows)) {
    history_frame(rows)
  } else {
    history_frame(list(history_row(ctx, NULL, character(0), integer(0))))
  }
  rownames(history) <- NULL
  list(in_model = in_model, history = history, start_value = start_value,
       stop_reason = stop_reason)
}

# Columns of the current model: the intercept, then its terms in formula order.
model_cols <- function(ctx, in_model) {
  c(ctx$intercept_col, unlist(ctx$term_cols[in_model], use.names = FALSE))
}

# One call of the compiled step, described by the columns of the weighted
# design that make up its design and its candidates, so that a worker holding
# the data can run it from a few indices.
step_task <- function(backward, width, design_cols, candidate_cols = integer(0),
                      n_forced = 0L, terms = integer(0), criterion = NULL,
                      shrink = NULL) {
  list(backward = backward, width = as.integer(width),
       design_cols = design_cols, candidate_cols = candidate_cols,
       n_forced = as.integer(n_forced), terms = terms, criterion = criterion,
       shrink = shrink)
}

# What a step task reads of the prepared selection: all a worker is sent.
task_fields <- c("xw", "yw", "helpers", "n", "sigma_sq", "tolerance", "test",
                 "criterion", "total_ss")

# `data` holds the weighted design and responses and the step's settings: the
# prepared selection itself, or its copy on a worker. A task of a backward step
# on the reduced form first shrinks it to the model's columns, unless `data`
# has been shrunk for it already.
run_task <- function(task, data, shrunk = FALSE) {
  if (!shrunk) data <- shrink_data(data, task$shrink)
  stepOne(task$backward, task$width, as.integer(data$n), data$sigma_sq,
          data$tolerance, data$test, task$criterion %||% data$criterion,
          data$yw, design_columns(data, task$candidate_cols),
          design_columns(data, task$design_cols), task$n_forced,
          data$total_ss)
}

# Columns `cols` of the weighted design, where the indices just past its end
# stand for the helper columns (see prepare_selection()).
design_columns <- function(data, cols) {
  p <- ncol(data$xw)
  extra <- cols > p
  if (!any(extra)) return(data$xw[, cols, drop = FALSE])
  if (all(extra)) return(data$helpers[, cols - p, drop = FALSE])
  out <- data$xw[, replace(cols, extra, 1L), drop = FALSE]
  out[, extra] <- data$helpers[, cols[extra] - p]
  out
}

# Runs the tasks here or spread over the selection's workers; the results come
# back in the order of the tasks.
run_tasks <- function(ctx, tasks) {
  if (is.null(ctx$pool) || length(tasks) < 2) {
    # The tasks of one step share their shrunk data.
    data <- shrink_data(ctx, tasks[[1]]$shrink, ctx$shrink_cache)
    return(lapply(tasks, run_task, data = data, shrunk = TRUE))
  }
  parallel::clusterApplyLB(ctx$pool$cluster, tasks, worker_task,
                           key = ctx$pool$key)
}

# Splits terms into at most as many consecutive chunks as there are workers.
chunks <- function(ctx, terms) {
  n <- min(length(terms), if (is.null(ctx$pool)) 1L else ctx$pool$size)
  unname(split(terms, ceiling(seq_along(terms) * n / length(terms))))
}

# The columns of a backward design in which exactly the blocks of the terms
# `removable` (all of width `width`) are offered: a column that is never
# removed first, then `n_forced` blocks of the other columns, the removable
# blocks, and the rest of the other columns, too few to make a block.
backward_layout <- function(ctx, keep_cols, removable, width) {
  if (length(keep_cols) == 0) keep_cols <- ctx$zero_col
  first <- keep_cols[1]
  others <- keep_cols[-1]
  n_forced <- length(others) %/% width
  lead <- seq_len(n_forced * width)
  cols <- c(first, others[lead],
            unlist(ctx$term_cols[removable], use.names = FALSE),
            others[-lead])
  step_task(TRUE, width, cols, n_forced = n_forced, terms = removable)
}

# The current model as the library fits and scores it: a backward step whose
# only candidate removes an extra column from the current design, so that the
# candidate is the current model itself. The extra column is orthogonal to
# every column of the model, so it always raises the rank, even when the model
# fits the responses exactly. Gives the criterion value (NA under "SL"), the
# residual sum of squares (determinant) and the rank.
current_fit <- function(ctx, in_model) {
  cols <- model_cols(ctx, in_model)
  if (length(cols) == 0) cols <- ctx$zero_col
  x <- design_columns(ctx, cols)
  extra <- orthogonal_column(x)
  if (is.null(extra)) {
    warning("The starting model can't be scored: it has as many columns as ",
            "there are observations.", call. = FALSE)
    return(list(value = NA_real_, sse = NA_real_, rank = NA_integer_))
  }
  by_level <- ctx$criterion == "SL"
  # Under "SL" a criterion that takes any candidate gives the fit.
  criterion <- if (by_level) "AIC" else ctx$criterion
  result <- stepOne(TRUE, 1L, as.integer(ctx$n), ctx$sigma_sq, ctx$tolerance,
                    ctx$test, criterion, ctx$yw, x[, 0L, drop = FALSE],
                    cbind(x, extra), ncol(x) - 1L, ctx$total_ss)
  if (!by_level && (result$SEQ != 1L || !is.finite(result$PIC))) {
    warning("The starting model has no finite \"", ctx$criterion, "\" ",
            "value (", format(result$PIC), "): it leaves too few residual ",
            "degrees of freedom.", call. = FALSE)
  }
  taken <- result$SEQ == 1L
  list(value = if (taken && !by_level) result$PIC else NA_real_,
       sse = if (taken) result$SSE else NA_real_,
       rank = if (taken) result$rank else NA_integer_)
}

# A unit column orthogonal to the columns of `x`: the first column of the
# complete Q of its QR past the columns of `x`. NULL when `x` has no fewer
# columns than rows and spans them all.
orthogonal_column <- function(x) {
  q <- qr(x, tol = if (nrow(x) > ncol(x)) 0 else 1e-7)
  k <- if (nrow(x) > ncol(x)) ncol(x) else q$rank
  if (k >= nrow(x)) return(NULL)
  qr.qy(q, replace(numeric(nrow(x)), k + 1L, 1))
}

# The library's rule for combining the best candidates of several calls:
# strictly better wins, so the earliest of equal values stays.
pick_best <- function(changes, prefer) {
  changes <- Filter(Negate(is.null), changes)
  if (length(changes) == 0) return(NULL)
  changes <- changes[order(vapply(changes, `[[`, integer(1), "term"))]
  best <- changes[[1]]
  for (change in changes[-1]) {
    if (isTRUE(prefer(change, best))) best <- change
  }
  best
}

addable_terms <- function(ctx, in_model) {
  out <- which(!in_model)
  # Every lower-order part of a term must be in the model before it enters.
  out[vapply(out, function(j) all(in_model[ctx$marginal[, j]]), logical(1))]
}

removable_terms <- function(ctx, in_model) {
  out <- setdiff(which(in_model), ctx$include)
  # A term leaves only after every term it is part of has left.
  out[vapply(out, function(i) !any(in_model[ctx$marginal[i, ]]), logical(1))]
}

prefer_for <- function(ctx, entering) {
  if (ctx$criterion == "SL") {
    if (entering) function(a, b) a$p < b$p else function(a, b) a$p > b$p
  } else if (maximised(ctx$criterion)) {
    function(a, b) a$value > b$value
  } else {
    function(a, b) a$value < b$value
  }
}

as_change <- function(ctx, result, terms) {
  if (result$SEQ < 1L) return(NULL)
  list(term = terms[result$SEQ], value = result$PIC, sse = result$SSE,
       rank = result$rank, rank0 = result$rank0,
       p = if (ctx$criterion == "SL") sl_probability(result$PIC) else NA_real_)
}

# Runs the tasks and keeps the best of their changes by the step's own rule.
best_of_tasks <- function(ctx, tasks, entering) {
  results <- run_tasks(ctx, tasks)
  changes <- Map(function(result, task) as_change(ctx, result, task$terms),
                 results, tasks)
  list(best = pick_best(changes, prefer_for(ctx, entering)),
       rank0 = results[[1]]$rank0)
}

best_entry <- function(ctx, in_model, sle = 1) {
  terms <- addable_terms(ctx, in_model)
  if (length(terms) == 0) return(NULL)
  terms <- screen_entries(ctx, in_model, terms)
  design_cols <- model_cols(ctx, in_model)
  widths <- ctx$widths[terms]
  # One call per width of term and per chunk of terms; every chunk sees the
  # same designs a single call would build.
  tasks <- unlist(lapply(split(terms, widths), function(group) {
    lapply(chunks(ctx, group), function(chunk) {
      step_task(FALSE, ctx$widths[chunk[1]], design_cols,
                unlist(ctx$term_cols[chunk], use.names = FALSE), terms = chunk)
    })
  }), recursive = FALSE)
  scored <- best_of_tasks(ctx, tasks, entering = TRUE)
  best <- scored$best
  if (is.null(best) && ctx$criterion == "SL" &&
      sle > entry_boundary(ctx$n, scored$rank0, unique(widths))) {
    best <- best_entry_by_pairs(ctx, in_model, terms)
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
best_entry_by_pairs <- function(ctx, in_model, terms) {
  keep <- model_cols(ctx, in_model)
  tasks <- lapply(terms, function(term) {
    backward_layout(ctx, keep, term, ctx$widths[term])
  })
  best <- best_of_tasks(ctx, tasks, entering = TRUE)$best
  # The step's candidate was the smaller model of the pair.
  if (!is.null(best)) best$pair <- TRUE
  best
}

best_removal <- function(ctx, in_model) {
  terms <- removable_terms(ctx, in_model)
  if (length(terms) == 0) return(NULL)
  cols <- model_cols(ctx, in_model)
  if (screening_applies(ctx)) {
    data <- shrink_data(ctx, cols, ctx$shrink_cache)
    terms <- screen_removals(ctx, data, in_model, terms)
  }
  tasks <- unlist(lapply(split(terms, ctx$widths[terms]), function(group) {
    lapply(chunks(ctx, group), function(chunk) {
      keep <- setdiff(cols, unlist(ctx$term_cols[chunk]))
      task <- backward_layout(ctx, keep, chunk, ctx$widths[chunk[1]])
      if (ctx$reduced) task$shrink <- cols
      task
    })
  }), recursive = FALSE)
  best_of_tasks(ctx, tasks, entering = FALSE)$best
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

# A removable term that adds nothing to the rank of the other terms: the step
# never offers it (its removal changes no fit), and lm() would give it an NA
# coefficient. Of such terms the last in formula order goes first, as lm()
# aliases the later of two equal columns. The rank rule is lm()'s, at the
# selection's tolerance when that is larger; the columns have unit length, so
# its relative threshold means the same for each of them.
aliased_removal <- function(ctx, in_model, current, fit) {
  terms <- removable_terms(ctx, in_model)
  cols <- model_cols(ctx, in_model)
  if (length(terms) == 0 || length(cols) == 0) return(NULL)
  q <- qr(ctx$xw[, cols, drop = FALSE], tol = max(ctx$tolerance, 1e-7))
  if (q$rank == length(cols)) return(NULL)
  aliased <- cols[q$pivot[-seq_len(q$rank)]]
  hit <- terms[vapply(terms, function(t) all(ctx$term_cols[[t]] %in% aliased),
                      logical(1))]
  if (length(hit) == 0) return(NULL)
  list(term = max(hit), value = current, sse = fit$sse, rank = fit$rank,
       rank0 = fit$rank, p = NA_real_, aliased = TRUE)
}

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
    term = if (empty) character(0) else ctx$labels[change$term],
    value = if (empty) numeric(0) else change$value
  )
  if (ctx$criterion == "SL") {
    stats <- if (empty) {
      list(F = numeric(0), df1 = numeric(0), df2 = numeric(0), p = numeric(0))
    } else if (aliased) {
      list(F = NA_real_, df1 = NA_real_, df2 = NA_real_, p = NA_real_)
    } else {
      in_small <- if (action == "enter") before else after
      in_large <- if (action == "enter") after else before
      test <- test_statistic(ctx, pair, in_small, in_large)
      c(test, p = stats::pf(test$F, test$df1, test$df2, lower.tail = FALSE))
    }
    row <- c(row, lapply(stats, as.double))
  }
  row$note <- if (empty) {
    character(0)
  } else if (aliased) {
    "aliased: adds no rank to the other terms"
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
  as.data.frame(columns, stringsAsFactors = FALSE, optional = TRUE)
}

# The F statistic and degrees of freedom of a significance step, for the
# history: the test of the nested pair that the step compared, made as the
# step makes it, from the ranks and residual sums of squares (determinants)
# of its own fits. Pillai's and the Hotelling-Lawley traces need the residual
# cross-product matrices themselves: those are refitted here, on the columns
# of the two models.
test_statistic <- function(ctx, pair, in_small, in_large) {
  q <- pair$large$rank - pair$small$rank
  nu <- ctx$n - pair$large$rank
  d_small <- pair$small$sse
  d_large <- pair$large$sse
  p <- ctx$n_responses
  if (p == 1) {
    return(list(F = ((d_small - d_large) / q) / (d_large / nu), df1 = q,
                df2 = nu))
  }
  s <- min(q, p)
  m <- (abs(p - q) - 1) / 2
  n <- (nu - p - 1) / 2
  if (ctx$test == "Wilks") {
    g <- q^2 + p^2 - 5
    t <- if (g > 0) sqrt(((p * q)^2 - 4) / g) else 1
    d2 <- (nu - (p - q + 1) / 2) * t - (p * q - 2) / 2
    l <- (d_large / d_small)^(1 / t)
    return(list(F = ((1 - l) * d2) / (l * p * q), df1 = p * q, df2 = d2))
  }
  sscp <- function(m) {
    x <- ctx$xw[, model_cols(ctx, m), drop = FALSE]
    r <- if (ncol(x)) qr.resid(qr(x, tol = ctx$tolerance), ctx$yw) else ctx$yw
    crossprod(r)
  }
  e_small <- sscp(in_small)
  e_large <- sscp(in_large)
  h <- e_small - e_large
  if (ctx$test == "Pillai") {
    v <- sum(diag(h %*% solve(e_small)))
    list(F = (v * (2 * n + s + 1)) / ((s - v) * (2 * m + s + 1)),
         df1 = s * (2 * m + s + 1), df2 = s * (2 * n + s + 1))
  } else {
    u <- sum(diag(h %*% solve(e_large)))
    e <- 2 * (n * s + 1)
    list(F = (u * e) / (s * s * (2 * m + s + 1)), df1 = s * (2 * m + s + 1),
         df2 = e)
  }
}
