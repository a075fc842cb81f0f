# Step tasks: one call of the compiled step described by column indices, run
# in this process or on the selection's workers.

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
# has been shrunk for it already. A task of kind "entry_sse" scores entries
# from the current model's QR instead (see entry_sse()).
run_task <- function(task, data, shrunk = FALSE) {
  if (identical(task$kind, "entry_sse")) return(entry_sse(task, data))
  if (!shrunk) data <- shrink_data(data, task$shrink)
  design <- design_columns(data, task$design_cols)
  step_one(task$backward, task$width, as.integer(data$n), data$sigma_sq,
           step_tolerance(data$tolerance, nrow(design)), data$test,
           task$criterion %||% data$criterion, data$yw,
           design_columns(data, task$candidate_cols), design, task$n_forced,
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
    data <- shrink_data(ctx, tasks[[1]]$shrink)
    return(lapply(tasks, run_task, data = data, shrunk = TRUE))
  }
  # A task carries the criterion it is scored under: a step may score under
  # another than the selection's (see next_removal()).
  tasks <- lapply(tasks, function(task) {
    if (is.null(task$criterion)) task$criterion <- ctx$criterion
    task
  })
  pool_apply(ctx$pool, tasks)
}

# One task per width of term (on the step's view, see step_view()) and per
# chunk of the terms of that width, made by `task_for(chunk)`; every chunk
# sees the same designs a single call would build.
width_tasks <- function(ctx, view, terms, task_for) {
  unlist(lapply(split(terms, view$widths[terms]), function(group) {
    lapply(chunks(ctx, group), task_for)
  }), recursive = FALSE)
}

# The task that offers the terms `terms`, all of one width on the step's view,
# for entry into the model with the columns `cols`.
entry_task <- function(view, cols, terms) {
  step_task(FALSE, view$widths[terms[1]], cols,
            unlist(view$term_cols[terms], use.names = FALSE), terms = terms)
}

# The task that offers the terms `terms`, all of one width, for removal from
# the model with the columns `cols`; on the reduced form it runs on the factor
# of those columns.
removal_task <- function(ctx, view, cols, terms, shrink = cols) {
  keep <- setdiff(cols, unlist(view$term_cols[terms]))
  task <- backward_layout(ctx, keep, terms, view$widths[terms[1]],
                          view$term_cols[terms])
  if (ctx$reduced) task$shrink <- shrink
  task
}

# The tasks that offer the terms `terms` for removal from the model
# `in_model`, on the step's view of it `view` (see step_view()), one task per
# term with `each`. Where the model has columns the rule aliases, removing a
# term may let some of them add rank again, as lm() would fit the smaller
# model: such a term gets a task of its own, whose design is the smaller model
# with the term's columns after it.
removal_tasks <- function(ctx, view, in_model, terms, each = FALSE) {
  cols <- view$model$cols
  raw <- model_cols(ctx, in_model)
  own <- list()
  if (length(raw) > length(cols)) {
    for (t in terms) {
      smaller <- rank_columns(ctx, setdiff(raw, ctx$term_cols[[t]]))
      if (!setequal(smaller, setdiff(cols, view$term_cols[[t]]))) {
        larger <- rank_columns(ctx, c(smaller, ctx$term_cols[[t]]))
        own[[as.character(t)]] <- list(smaller = smaller,
                                       block = setdiff(larger, smaller))
      }
    }
  }
  shared <- setdiff(terms, as.integer(names(own)))
  tasks <- if (each) {
    lapply(shared, function(t) removal_task(ctx, view, cols, t, raw))
  } else {
    width_tasks(ctx, view, shared, function(chunk) {
      removal_task(ctx, view, cols, chunk, raw)
    })
  }
  for (t in names(own)) {
    term <- as.integer(t)
    # A removal that leaves the rank unchanged is no candidate (see
    # aliased_removal()); in a task per term it has none.
    if (length(own[[t]]$block) == 0) {
      tasks <- c(tasks, list(NULL))
      next
    }
    task <- backward_layout(ctx, own[[t]]$smaller, term,
                            length(own[[t]]$block), own[[t]]$block)
    if (ctx$reduced) task$shrink <- raw
    tasks <- c(tasks, list(task))
  }
  if (each) {
    tasks[order(c(shared, as.integer(names(own))))]
  } else {
    Filter(Negate(is.null), tasks)
  }
}

# Splits terms into at most as many consecutive chunks as there are workers.
chunks <- function(ctx, terms) {
  even_parts(terms, if (is.null(ctx$pool)) 1L else ctx$pool$size)
}

# The columns of a backward design in which exactly the blocks of the terms
# `removable` (all of width `width`) are offered: a column that is never
# removed first, then `n_forced` blocks of the other columns, the removable
# blocks (`blocks`, the terms' columns unless given), and the rest of the
# other columns, too few to make a block.
backward_layout <- function(ctx, keep_cols, removable, width,
                            blocks = ctx$term_cols[removable]) {
  if (length(keep_cols) == 0) keep_cols <- ctx$zero_col
  first <- keep_cols[1]
  others <- keep_cols[-1]
  n_forced <- length(others) %/% width
  # The leading whole blocks, then what is left over (indexing by position:
  # `others[-lead]` would drop every column when `lead` is empty).
  lead <- seq_along(others) <= n_forced * width
  cols <- c(first, others[lead],
            unlist(blocks, use.names = FALSE), others[!lead])
  step_task(TRUE, width, cols, n_forced = n_forced, terms = removable)
}
