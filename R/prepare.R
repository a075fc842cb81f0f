# Data preparation for a selection: the rows of the source, a chunk at a
# time, turned into weighted model-matrix rows and responses (every design
# column later scaled to unit length) and, for the reduced engine, folded into
# their triangular factor in place of the rows.

# Builds the prepared selection (`ctx`) that the selection loop reads, from a
# data frame or a chunked source alike.
prepare_selection <- function(frame_call, formula, env, engine = "reduced",
                              chunk_rows = NULL, workers = NULL, table = NULL,
                              levels = NULL, progress = FALSE,
                              shares = NULL, groups = NULL) {
  check_formula(formula)
  data <- if (!is.null(frame_call$data)) eval(frame_call$data, env)
  chunked <- is_chunked_source(data)
  input <- if (chunked) {
    open_chunked(data, table, formula, frame_call$weights, frame_call$subset,
                 chunk_rows, levels)
  } else {
    open_frame(data, formula, frame_call$weights, frame_call$subset, env,
               chunk_rows)
  }
  reading <- input$reading
  # Folds and validation rows (see R/choose.R): each row's group, read with it.
  reading$groups <- groups
  source <- input$source
  bar <- start_progress(progress)
  on.exit(finish_progress(bar))
  split <- !chunked && !is.null(workers) && engine == "reduced" &&
    length(source$rows) > source$chunk_rows
  if (!chunked && is.null(chunk_rows) && engine == "reduced" &&
      is.null(groups) && length(source$rows) > source$chunk_rows &&
      !is.null(plain_layout(reading))) {
    # Rows built without the model frame cost little a chunk: smaller chunks
    # keep them and their transpose in the cache.
    source$chunk_rows <- plain_chunk_rows(length(all.vars(reading$terms)))
  }
  if (!is.null(shares) && engine == "full") {
    stop("`engine = \"full\"` refits on the rows, which the workers of ",
         "`partition` reduce where they read them.", call. = FALSE)
  }
  reduce <- function(reading) {
    if (!is.null(shares)) {
      # A database source read share by share, each by a worker of its own.
      reduce_partitioned(source, reading, shares)
    } else if (split) {
      reduce_on_workers(workers, source, reading)
    } else {
      reduce_source(source, reading, keep_rows = engine == "full", bar = bar)
    }
  }
  red <- reduce(reading)
  check_rows_left(red, reading, input)
  warn_beyond_doubles(c(input$beyond, red$beyond))
  # The levels are those of the rows used, as lm() drops the others: found
  # before the reduction (of the whole data, or of the source's distinct
  # values), they are narrowed to those the used rows have, and the columns
  # of the others left out; where that can't be done on the reduction, the
  # rows are reduced again with the fewer levels.
  dropped <- levels_in_use(reading$xlevels, red$level_counts)
  if (length(dropped)) {
    reading <- narrow_levels(reading, dropped)
    red <- drop_level_columns(red, reading, names(dropped)) %||%
      reduce(reading)
  }
  layout <- red$layout
  p <- length(layout$assign)
  n_responses <- red$n_responses
  n <- red$counts[["used"]]
  reduced <- engine == "reduced" && n > p + n_responses
  a <- if (reduced) finish_reduction(red$part) else red$rows
  tt <- reading$terms
  attr(tt, "dataClasses") <- layout$classes
  ctx <- selection_context(a[, seq_len(p), drop = FALSE],
                           a[, p + seq_len(n_responses), drop = FALSE], tt,
                           layout$assign, reduced, n, formula,
                           reading$response_name)
  ctx$xlevels <- reading$xlevels
  ctx$contrasts <- layout$contrasts
  ctx$n_all <- red$counts[["read"]]
  ctx$n_dropped <- red$counts[["missing"]]
  ctx$weighted <- !is.null(frame_call$weights)
  ctx$sum_log_weights <- red$log_weights
  ctx$groups <- finish_groups(red$groups, p, ctx$column_scale)
  if (!chunked) {
    complete <- red$complete
    # Validation rows are left out of the selection and of the final fit.
    held <- held_frame_rows(groups, input$frame_rows %||% seq_along(complete))
    # What the final lm() is fitted on: the data and weights as evaluated
    # here, so that it sees exactly the rows the selection saw.
    ctx <- c(ctx, list(
      complete = complete,
      data = input$data,
      weights = input$weights,
      frame_rows = input$frame_rows,
      used_rows = (input$frame_rows %||% seq_along(complete))[complete &
                                                                  !held],
      held = if (any(held)) held
    ))
  }
  ctx
}

# The source and what reading it takes (`reading`) for a data frame (or a list
# or environment of variables, or none: the formula's environment). Weights
# and `subset` are evaluated once, on the whole data, as lm() evaluates them;
# so are the variables whose value depends on every row (their levels, the
# basis of poly()).
open_frame <- function(data, formula, weights, subset, env, chunk_rows) {
  if (!is.null(data) && !is.data.frame(data) && !is.list(data) &&
      !is.environment(data)) {
    stop("`data` must be a data frame, not ", describe(data), ".",
         call. = FALSE)
  }
  fenv <- environment(formula) %||% env
  tt <- tryCatch(stats::terms(formula, data = data), error = function(e) {
    stop("Can't build the model frame of `formula`: ", conditionMessage(e),
         call. = FALSE)
  })
  tt <- drop_response_terms(tt)
  beyond <- NULL
  if (is.list(data)) {
    # As doubles in the data too, which the final lm() is fitted on.
    data <- integer64_as_double(data, intersect(
      c(all.vars(tt), all.vars(weights), all.vars(subset)), names(data)))
    beyond <- attr(data, "beyond")
    attr(data, "beyond") <- NULL
  }
  columns <- integer64_as_double(frame_columns(tt, data, fenv))
  beyond <- c(beyond, attr(columns, "beyond"))
  attr(columns, "beyond") <- NULL
  n <- if (is.data.frame(data)) nrow(data) else NROW(columns[[1L]])
  whole <- structure(columns, class = "data.frame",
                     row.names = c(NA_integer_, -n))
  w <- NULL
  if (!is.null(weights)) {
    w <- eval(weights, data, fenv)
    if (!is.null(w) && (!is.numeric(w) || length(w) != n)) {
      stop("`weights` must be a numeric vector with one value per row of ",
           "`data` (", n, "), not ", describe(w), ".", call. = FALSE)
    }
  }
  frame_rows <- NULL
  if (!is.null(subset)) {
    frame_rows <- subset_rows(eval(subset, data, fenv), n, data)
  }
  info <- variable_info(tt, whole, frame_rows, fenv, computed = NULL)
  chunk_rows <- chunk_rows %||% default_chunk_rows(length(columns), n)
  list(
    source = frame_source(columns, frame_rows %||% seq_len(n), w, chunk_rows),
    reading = selection_reading(info, chunked = FALSE),
    weights = w,
    frame_rows = frame_rows,
    data = data,
    beyond = beyond
  )
}

# The variables of `tt` as a list of columns: those of `data`, and those of
# the formula's environment with a value per row; other names are left for
# the model frame to find (constants) or to report (names found nowhere).
frame_columns <- function(tt, data, env) {
  names <- all.vars(tt)
  if (is.data.frame(data)) {
    n <- nrow(data)
    columns <- as.list(data)[intersect(names, names(data))]
    names <- setdiff(names, names(data))
    lookup <- NULL
  } else {
    n <- NROW(tryCatch(eval(attr(tt, "variables")[[2L]], data, env),
                       error = function(e) NULL))
    columns <- list()
    lookup <- data
  }
  for (v in names) {
    value <- tryCatch(eval(as.name(v), lookup, env), error = function(e) {
      stop("Can't build the model frame of `formula`: ", conditionMessage(e),
           call. = FALSE)
    })
    if (!is.null(value) && !is.function(value) && NROW(value) == n &&
        (is.atomic(value) || is.factor(value))) {
      columns[[v]] <- value
    }
  }
  columns
}

# The rows of the data that `subset` (evaluated) keeps: a logical vector
# (a missing value leaves the row out, as lm() leaves it), row numbers or row
# names.
subset_rows <- function(keep, n, data) {
  if (is.character(keep) && is.data.frame(data)) {
    unknown <- setdiff(keep, rownames(data))
    if (length(unknown)) {
      stop("`subset` names rows that `data` does not have: ",
           quote_list(utils::head(unknown, 3)),
           if (length(unknown) > 3) ", ...", ".", call. = FALSE)
    }
    keep <- match(keep, rownames(data))
  }
  if (is.logical(keep)) keep <- keep & !is.na(keep)
  rows <- tryCatch(seq_len(n)[keep], error = function(e) NULL)
  if (is.null(rows) || anyNA(rows) || !(is.logical(keep) || is.numeric(keep))) {
    stop("`subset` must select rows of `data` (", n, "), as a ",
         "logical, a vector of row numbers or of row names; not ",
         describe(keep), ".", call. = FALSE)
  }
  rows
}

# As lm() (model.matrix()) does, a term with the response in it is dropped
# from the right-hand side, with its warning.
drop_response_terms <- function(tt) {
  factors <- attr(tt, "factors")
  response <- attr(tt, "response")
  if (response == 0L || length(factors) == 0L) return(tt)
  hit <- which(factors[response, ] > 0)
  if (length(hit) == 0L) return(tt)
  warning("the response appeared on the right-hand side and was dropped",
          call. = FALSE)
  variables <- as.list(attr(tt, "variables"))[-1L]
  stats::terms(model_formula(variables[[response]],
                             attr(tt, "term.labels")[-hit],
                             variables[attr(tt, "offset")],
                             attr(tt, "intercept") == 1L, environment(tt)))
}

# For each variable of `tt`, what its value on the whole data fixes: the
# levels of a categorical one (those that occur in the rows `rows`, all rows
# when NULL, as model.frame()'s drop.unused.levels leaves them) and the call
# that rebuilds the same columns on any rows (`predvars`). `whole` holds the
# data's columns; only the variables in `computed` are evaluated on it unless
# `computed` is NULL (every call). `known` gives levels already found.
variable_info <- function(tt, whole, rows, env, computed = NULL,
                          known = list()) {
  variables <- as.list(attr(tt, "variables"))[-1L]
  names <- deparse_each(variables)
  predvars <- attr(tt, "variables")
  xlev <- list()
  contrasts <- list()
  for (k in seq_along(variables)) {
    v <- variables[[k]]
    if (is.name(v) && !is.null(known[[names[k]]])) {
      xlev[[names[k]]] <- known[[names[k]]]
      next
    }
    if (is.call(v) && !is.null(computed) &&
        !any(vapply(computed, identical, logical(1), v))) {
      next
    }
    if (is.null(whole)) next
    value <- if (is.name(v)) {
      .subset2(whole, names[k])
    } else {
      tryCatch(eval(v, whole, env), error = function(e) {
        stop("Can't build the model frame of `formula`: ",
             conditionMessage(e), call. = FALSE)
      })
    }
    if (is.null(value)) next
    if (is.call(v)) predvars[[k + 1L]] <- stats::makepredictcall(value, v)
    if (is.factor(value) || is.character(value)) {
      xlev[[names[k]]] <- used_levels(value, rows)
      if (!is.null(attr(value, "contrasts"))) {
        contrasts[[names[k]]] <- attr(value, "contrasts")
      }
    }
  }
  attr(tt, "predvars") <- predvars
  response <- attr(tt, "response")
  list(terms = tt, xlev = xlev, contrasts = if (length(contrasts)) contrasts,
       xlevels = xlev[setdiff(names(xlev), names[response])])
}

used_levels <- function(x, rows) {
  if (!is.null(rows)) x <- x[rows]
  if (is.factor(x)) {
    lv <- levels(x)
    return(lv[tabulate(x, length(lv)) > 0])
  }
  levels(factor(x))
}

# The levels that the used rows of a selection have, where they are fewer
# than `levels` (a named list; `counts` gives the used rows of each level):
# as lm() drops the levels that no row of its model frame has. A factor left
# with one level can't be coded, as in lm().
levels_in_use <- function(levels, counts) {
  out <- list()
  for (v in names(counts)) {
    used <- levels[[v]][counts[[v]] > 0]
    # With no row used, the error is that no row is left.
    if (length(used) == length(levels[[v]]) || length(used) == 0) next
    if (length(used) < 2) {
      stop("`", v, "` has only the level ", quote_list(used), " in the rows ",
           "used, and a factor needs two or more levels, as in lm().",
           call. = FALSE)
    }
    out[[v]] <- used
  }
  out
}

# The reading with the levels `dropped` (the levels in use of some variables)
# in place of those it had; the levels left out are known to be in no used
# row (see apply_levels()). As lm() does, a factor's own contrasts, made for
# all its levels, give way to the default ones, with lm()'s warning.
narrow_levels <- function(reading, dropped) {
  for (v in names(dropped)) {
    reading$left_out[[v]] <- setdiff(reading$xlev[[v]], dropped[[v]])
    reading$xlev[[v]] <- dropped[[v]]
    reading$xlevels[[v]] <- dropped[[v]]
    if (!is.null(reading$contrasts[[v]])) {
      warning(sprintf("contrasts dropped from factor %s due to missing levels",
                      v), call. = FALSE)
      reading$contrasts[[v]] <- NULL
      if (length(reading$contrasts) == 0) reading$contrasts <- NULL
    }
  }
  reading
}

# The reduction `red` without the columns of levels that no used row has.
# Under treatment contrasts (the default for unordered factors) the model
# matrix of fewer levels has a subset of the columns of the model matrix of
# all levels, equal to them on the used rows: the factor of those columns is
# the factor of A's columns less the others. Checked on a used row; NULL
# where the columns are not such a subset (other contrasts).
drop_level_columns <- function(red, reading, changed) {
  layout <- red$layout
  row <- layout$row
  if (is.null(row) || !all(vapply(changed, function(v) {
    identical(layout$contrasts[[v]], "contr.treatment")
  }, logical(1)))) {
    return(NULL)
  }
  tt <- reading$terms
  matrix_of <- function(frame) {
    tryCatch(stats::model.matrix(tt, frame, contrasts.arg = reading$contrasts),
             error = function(e) NULL)
  }
  old <- matrix_of(row)
  new <- matrix_of(apply_levels(row, reading$xlev[changed]))
  if (is.null(old) || is.null(new)) return(NULL)
  p <- length(layout$assign)
  keep <- match(paste(attr(new, "assign"), colnames(new)),
                paste(layout$assign, layout$names[seq_len(p)]))
  if (anyNA(keep) || !identical(as.vector(old[, keep, drop = FALSE]),
                                as.vector(new))) {
    return(NULL)
  }
  cols <- c(keep, p + seq_len(red$n_responses))
  if (!is.null(red$part$r)) {
    red$part <- list(r = fold_rows(NULL, red$part$r[, cols, drop = FALSE]),
                     same = red$part$same[cols])
  }
  if (!is.null(red$rows)) red$rows <- red$rows[, cols, drop = FALSE]
  red$groups <- select_group_columns(red$groups, cols)
  layout$names <- layout$names[cols]
  layout$assign <- attr(new, "assign")
  layout$contrasts <- attr(new, "contrasts")
  red$layout <- layout
  red
}

# What reading any source's chunks takes besides the rows themselves.
selection_reading <- function(info, chunked, weights = NULL, subset = NULL,
                           env = NULL, scan = NULL) {
  tt <- info$terms
  list(terms = tt, xlev = info$xlev, xlevels = info$xlevels,
       contrasts = info$contrasts, chunked = chunked,
       weights = weights, subset = subset, env = env %||% environment(tt),
       names = scan$names, kinds = scan$kinds, levels = scan$levels,
       response_name = deparse1(attr(tt, "variables")[[attr(tt, "response") +
                                                          1L]]))
}

# The source and the reading of a chunked source (a database, a chunk
# function): the first chunk names the columns; levels and whole-data
# variables come from the source before the rows are reduced (see
# scan_source()); weights and `subset` are evaluated chunk by chunk.
open_chunked <- function(data, table, formula, weights, subset, chunk_rows,
                         levels) {
  source <- chunk_source(data, table, chunk_rows %||% 50000L)
  scan <- scan_source(source, formula, weights, subset, levels)
  tt <- drop_response_terms(scan$terms)
  info <- variable_info(tt, scan$whole, NULL, environment(formula),
                        computed = scan$computed, known = scan$levels)
  list(source = source,
       reading = selection_reading(info, chunked = TRUE, weights = weights,
                             subset = subset, env = environment(formula),
                             scan = scan))
}

# The reduction of one source, given its reading (`reading`: the terms with
# their predvars, the levels): the triangular factor of its weighted
# model-matrix rows and responses (`part`, see fold_rows()), the rows
# themselves where `keep_rows` (or while they are no more than the columns),
# the layout of the columns and the counts of rows read, used and missing.
reduce_source <- function(source, reading, keep_rows = FALSE, bar = NULL,
                          cross = !keep_rows && source$kind != "list") {
  part <- list(r = NULL, same = NULL)
  fold <- new_fold(cross)
  rows <- list()
  few <- TRUE # the rows used so far are no more than the columns
  layout <- NULL
  counts <- c(read = 0L, used = 0L, missing = 0L, kept = 0L)
  complete <- list()
  n_responses <- NA_integer_
  log_weights <- 0
  beyond <- character(0)
  level_counts <- NULL
  groups <- NULL
  # Rows built without the model frame where they agree with the model
  # matrix's (see plain_layout()), for the fold alone.
  plain <- if (!keep_rows && is.null(reading$groups)) plain_layout(reading)
  plain_ok <- FALSE
  each_chunk(source, function(chunk, i) {
    got <- chunk_block(reading, chunk, i, layout = is.null(layout),
                       plain = if (plain_ok && !few) plain,
                       verify = if (is.null(layout)) plain)
    if (isTRUE(got$plain)) plain_ok <<- TRUE
    log_weights <<- log_weights + got$log_weights
    beyond <<- union(beyond, got$beyond)
    level_counts <<- add_level_counts(level_counts, got$level_counts)
    counts <<- counts + c(got$read, got$used, got$missing, got$kept)
    storage.mode(counts) <<- "integer"
    if (!reading$chunked) complete[[i]] <<- got$complete
    update_progress(bar, got$read)
    if (!is.null(got$at)) {
      if (is.null(layout)) {
        layout <<- got$layout
        n_responses <<- nrow(got$at) - length(layout$assign)
      }
      # Rows come plain only once there are more of them than columns.
      few <<- FALSE
      fold <<- fold_plain(fold, got, layout$names, reading$response_name)
      return(NULL)
    }
    a <- got$a
    if (is.null(a)) return(NULL)
    if (is.null(layout)) {
      layout <<- got$layout
      n_responses <<- ncol(a) - length(layout$assign)
    } else if (!identical(colnames(a), layout$names)) {
      stop("Chunk ", i, " of `data` gives the model-matrix columns ",
           quote_list(colnames(a)), " where the first gave ",
           quote_list(layout$names), ".", call. = FALSE)
    }
    by_folds <- !is.null(got$fold)
    if (by_folds || !is.null(got$held)) {
      # Each fold's own factor; validation rows leave the selection's rows.
      groups <<- fold_group_rows(groups, a, got$fold, got$held, got$w)
      if (!is.null(got$held) && any(got$held)) {
        a <- a[!got$held, , drop = FALSE]
        counts[["used"]] <<- counts[["used"]] - sum(got$held)
        if (!is.null(got$w)) {
          log_weights <<- log_weights - sum(log(got$w[got$held]))
        }
        if (!is.null(got$root_w)) got$root_w <- got$root_w[!got$held]
        if (nrow(a) == 0) return(NULL)
      }
    }
    root_w <- got$root_w
    rm(got)
    if (keep_rows || few) {
      rows[[length(rows) + 1L]] <<- a
      few <<- counts[["used"]] <= ncol(a)
      if (!few && !keep_rows) rows <<- list()
    }
    if (by_folds && !keep_rows) {
      # Rows in folds are folded once, into their fold's factor; the
      # factor of all of them is made from those at the end.
      part$same <<- identical_columns(a, part$same)
    } else if (!keep_rows) {
      fold <<- fold_chunk(fold, a, root_w)
    }
    NULL
  })
  if (!keep_rows && length(groups$folds)) {
    part$r <- fold_rows(NULL, do.call(rbind, lapply(groups$folds, `[[`, "r")))
  } else if (!keep_rows) {
    part <- finish_fold(fold)
    # Cross-products too ill-conditioned for the factor: the rows again, by QR.
    if (is.null(part)) {
      return(reduce_source(source, reading, bar = bar, cross = FALSE))
    }
  }
  list(part = part,
       rows = if (length(rows)) do.call(rbind, rows),
       layout = layout, n_responses = n_responses, counts = counts,
       complete = if (!reading$chunked) unlist(complete, use.names = FALSE),
       log_weights = log_weights, beyond = beyond,
       level_counts = level_counts, groups = groups)
}

# The fold with the rows of a chunk built by plain_block(): infinite values
# are refused as the model matrix's rows refuse them, checked before a fold
# by QR, and where the cross-products' diagonal shows them.
fold_plain <- function(fold, got, names, response_name) {
  rows <- function() {
    a <- t(got$at)
    colnames(a) <- names
    k <- ncol(a)
    check_finite(a[, -k, drop = FALSE], matrix(a[, k]), got$ids, NULL,
                 response_name)
    a
  }
  if (fold$mode == "qr") return(fold_chunk(fold, rows(), got$root_w))
  # The rows themselves are made (and checked) only if the fold turns to QR
  # on this chunk, its first.
  fold <- fold_chunk(fold, rows(), got$root_w, at = got$at, names = names)
  if (fold$mode == "cross" && !is.finite(sum(diag(fold$cross$g)))) rows()
  fold
}

add_level_counts <- function(a, b) {
  if (is.null(a)) b else if (is.null(b)) a else Map(`+`, a, b)
}

# One chunk read: its model frame with the selection's levels and bases, and
# the weighted model-matrix rows and responses (`a`) of its usable rows.
chunk_block <- function(reading, chunk, i, present = FALSE, layout = TRUE,
                        plain = NULL, verify = NULL) {
  data <- chunk$data
  ids <- chunk$ids
  read <- nrow(data)
  grouped <- chunk_groups(reading$groups, chunk, i)
  where <- if (reading$chunked) paste0(" (chunk ", i, " of `data`)") else ""
  beyond <- NULL
  if (reading$chunked) {
    data <- conform_chunk(data, i, reading$names, reading$kinds, reading$levels)
    beyond <- attr(data, "beyond")
  }
  w <- chunk$w
  if (!is.null(reading$subset)) {
    keep <- chunk_value(reading$subset, data, reading$env, i, "subset")
    if (!is.logical(keep) || length(keep) != nrow(data)) {
      stop("`subset` must be a logical condition on the columns of `data`, ",
           "one value a row; on chunk ", i, " it gives ", describe(keep), ".",
           call. = FALSE)
    }
    keep <- keep & !is.na(keep)
    data <- data[keep, , drop = FALSE]
    ids <- ids[keep]
    grouped <- lapply(grouped, `[`, keep)
  }
  if (!is.null(reading$weights)) {
    w <- chunk_value(reading$weights, data, reading$env, i, "weights")
    if (!is.null(w) && (!is.numeric(w) || length(w) != nrow(data))) {
      stop("`weights` must be numeric, one value a row; on chunk ", i,
           " it gives ", describe(w), ".", call. = FALSE)
    }
  }
  if (!is.null(plain)) {
    out <- plain_block(plain, data, w, ids, where)
    if (!is.null(out)) {
      return(c(out, list(read = read, beyond = beyond,
                         fold = grouped$fold[out$rows],
                         held = grouped$held[out$rows])))
    }
  }
  fast <- if (!is.null(verify)) plain_block(verify, data, w, ids, where)
  if (!is.null(fast) && fast$used > 0 && fast$used > nrow(fast$at)) {
    # The layout from the model frame of the rows up to the `verify_rows`-th
    # used one, whose rows those built without it must be to the bit: each
    # row is made alike by both, and these rows show which columns are made.
    head <- seq_len(fast$rows[min(fast$used, verify_rows)])
    model <- model_block(reading, rows_of(data, head), w[head], ids[head], i,
                         where)
    if (plain_agrees(fast, model)) {
      return(c(fast, list(read = read, beyond = beyond, plain = TRUE,
                          layout = model$layout)))
    }
    fast <- NULL
  }
  out <- model_block(reading, data, w, ids, i, where, present, layout,
                     grouped)
  out$read <- read
  out$beyond <- beyond
  if (!is.null(verify) && !is.null(out$a)) {
    out$plain <- !is.null(fast) && plain_agrees(fast, out)
  }
  out
}

# Used rows of a first chunk whose model matrix checks the rows built
# without it (see chunk_block()).
verify_rows <- 50L

# Whether the rows built without the model frame (`fast`, of a chunk) begin
# with the rows `model` built through it (of the chunk's first rows, or of
# all), to the bit.
plain_agrees <- function(fast, model) {
  if (is.null(model$a)) return(FALSE)
  read <- length(model$complete)
  used <- length(model$rows)
  ones <- rep(1, used)
  identical(fast$complete[seq_len(read)], model$complete) &&
    sum(fast$rows <= read) == used &&
    identical(fast$rows[seq_len(used)], model$rows) &&
    identical(if (is.null(fast$root_w)) ones else fast$root_w[seq_len(used)],
              model$root_w %||% ones) &&
    identical(t(fast$at[, seq_len(used), drop = FALSE]), unname(model$a))
}

# The chunk `data` (its weights `w`, its rows `ids` of the source) through
# its model frame: what chunk_block() says of its rows, the weighted
# model-matrix rows and responses `a` of the used ones (`rows`) and, where
# `layout`, their columns' layout.
model_block <- function(reading, data, w, ids, i, where, present = FALSE,
                        layout = TRUE, grouped = NULL) {
  frame <- tryCatch(
    stats::model.frame(reading$terms, data, na.action = stats::na.pass),
    error = function(e) {
      what <- if (reading$chunked) {
        paste0("chunk ", i, " of `data`")
      } else {
        "`formula`"
      }
      stop("Can't build the model frame of ", what, ": ", conditionMessage(e),
           call. = FALSE)
    }
  )
  rm(data)
  if (!is.null(w)) frame[["(weights)"]] <- w
  # Checked before a character response would become a factor below.
  frame <- numeric_response(frame, reading$response_name)
  frame <- apply_levels(frame, reading$xlev, if (reading$chunked) i,
                        reading$left_out)
  complete <- stats::complete.cases(frame)
  rows <- usable_rows(w, complete, where, ids)
  # The complete rows of each level (those of weight 0 too, as lm() keeps
  # their levels).
  level_counts <- lapply(intersect(names(reading$xlevels), names(frame)),
                         function(nm) {
    tabulate(frame[[nm]][complete], length(levels(frame[[nm]])))
  })
  names(level_counts) <- intersect(names(reading$xlevels), names(frame))
  out <- list(used = length(rows), missing = sum(!complete),
              kept = nrow(frame), complete = complete, rows = rows,
              frame = if (present) frame,
              level_counts = level_counts,
              # For the log-likelihood of a fit from the factor.
              log_weights = if (!is.null(w)) sum(log(w[rows])) else 0,
              fold = grouped$fold[rows], held = grouped$held[rows],
              w = if (length(grouped)) w[rows])
  if (length(rows) && !present) {
    frame <- numeric_response(frame, reading$response_name)
    block <- tryCatch(
      weighted_rows(frame, reading$terms, rows, w, ids, reading$contrasts),
      error = function(e) {
        if (!reading$chunked) stop(e)
        stop("Chunk ", i, " of `data`: ", conditionMessage(e), call. = FALSE)
      }
    )
    out$a <- cbind(block$x, block$y)
    out$root_w <- block$root_w
    if (layout) out$layout <- list(names = colnames(out$a),
                       assign = attr(block$x, "assign"),
                       contrasts = attr(block$x, "contrasts"),
                       classes = frame_classes(frame),
                       # A used row, to lay the columns out anew with fewer
                       # levels (see drop_level_columns()).
                       row = frame[rows[1L], , drop = FALSE])
  }
  out
}

# How the weighted rows of a chunk can be built without its model frame and
# matrix: where every variable is a plain name and every term one variable,
# with no offset and no categorical variable, the rows are the variables'
# values side by side (after the intercept's 1) and the response's. NULL
# where the model frame is needed. Which columns hold numbers is checked on
# each chunk, and the first rows of the first chunk against the model
# matrix's (see chunk_block()).
plain_layout <- function(reading) {
  tt <- reading$terms
  if (length(reading$xlev) || !is.null(attr(tt, "offset")) ||
      attr(tt, "response") != 1L) {
    return(NULL)
  }
  variables <- as.list(attr(tt, "variables"))[-1L]
  if (!all(vapply(variables, is.name, logical(1))) ||
      !identical(as.list(attr(tt, "predvars"))[-1L], variables)) {
    return(NULL)
  }
  factors <- attr(tt, "factors")
  # The variable of each term (a term of one variable has one nonzero entry
  # in its column), in term order.
  used <- factors != 0
  if (length(factors) && any(colSums(used) != 1L)) return(NULL)
  terms <- if (length(factors)) row(factors)[used] else integer(0)
  if (anyDuplicated(terms) || 1L %in% terms) return(NULL)
  names <- vapply(variables, as.character, character(1))
  list(response = names[1L], predictors = names[terms],
       intercept = attr(tt, "intercept") == 1L)
}

# stats::.MFclass() of each variable of the model frame `frame`, as
# model.frame() records them; a plain numeric vector (most variables of a
# wide frame) is "numeric" without a call each.
frame_classes <- function(frame) {
  types <- vapply(frame, typeof, character(1))
  plain <- (types == "double" | types == "integer") &
    lengths(lapply(frame, attributes)) == 0L
  out <- rep("numeric", length(frame))
  if (!all(plain)) {
    out[!plain] <- vapply(.subset(frame, !plain), stats::.MFclass,
                          character(1))
  }
  names(out) <- names(frame)
  out
}

# The weighted rows of the chunk `data` as plain_layout() builds them,
# transposed (`at`, a column per row), with what chunk_block() says of the
# rows; NULL where a variable is not a plain numeric vector of the data.
plain_block <- function(plain, data, w, ids, where) {
  n <- .row_names_info(data, 2L)
  columns <- .subset(data, c(plain$predictors, plain$response))
  numeric <- vapply(columns, function(x) {
    (is.double(x) || is.integer(x)) && is.null(attributes(x)) &&
      length(x) == n
  }, logical(1))
  if (length(numeric) < length(plain$predictors) + 1L || !all(numeric)) {
    return(NULL)
  }
  values <- c(columns, if (!is.null(w)) list(w))
  # anyNA() alone, without a logical vector a column, where nothing is missing.
  complete <- if (any(vapply(values, anyNA, logical(1)))) {
    do.call(stats::complete.cases, unname(values))
  } else {
    rep(TRUE, n)
  }
  rows <- usable_rows(w, complete, where, ids)
  used <- length(rows)
  level_counts <- list()
  names(level_counts) <- character(0)
  out <- list(used = used, missing = sum(!complete), kept = n,
              complete = complete, frame = NULL, level_counts = level_counts,
              log_weights = if (!is.null(w)) sum(log(w[rows])) else 0,
              w = NULL, rows = rows, ids = ids[rows])
  if (used == 0) return(out)
  if (used < length(complete)) columns <- lapply(columns, `[`, rows)
  if (plain$intercept) columns <- c(list(rep(1, used)), columns)
  at <- do.call(rbind, unname(columns))
  storage.mode(at) <- "double"
  if (!is.null(w)) {
    root_w <- sqrt(w[rows])
    if (any(root_w != 1)) {
      at <- at * rep(root_w, each = nrow(at))
      out$root_w <- root_w
    }
  }
  out$at <- at
  out
}

chunk_value <- function(expr, data, env, i, arg) {
  tryCatch(eval(expr, data, env), error = function(e) {
    stop("Can't evaluate `", arg, "` on chunk ", i, " of `data`: ",
         conditionMessage(e), call. = FALSE)
  })
}

# The categorical variables of a chunk's frame as factors with the levels of
# the whole data, so that every chunk gives the columns the whole data gives.
apply_levels <- function(frame, xlev, i = NULL, left_out = NULL) {
  for (nm in intersect(names(xlev), names(frame))) {
    x <- frame[[nm]]
    lv <- xlev[[nm]]
    codes <- if (is.factor(x)) {
      match(levels(x), lv)[as.integer(x)]
    } else {
      match(as.character(x), lv)
    }
    # Levels left out for having no used row are missing: only rows left out
    # have them.
    new <- is.na(codes) & !is.na(x)
    if (any(new) && !is.null(left_out[[nm]])) {
      new[new] <- !as.character(x[new]) %in% left_out[[nm]]
    }
    if (any(new)) {
      stop(if (!is.null(i)) paste0("Chunk ", i, " of `data`: "), "\"", nm,
           "\" has the level ", quote_list(as.character(x[new][1L])),
           ", which is not among its levels ", quote_list(lv), ".",
           call. = FALSE)
    }
    frame[[nm]] <- structure(codes, levels = lv,
                             class = if (is.ordered(x)) c("ordered", "factor")
                             else "factor")
  }
  frame
}

# The variables of the model frame that have no value in any row read: a
# second pass, made only to say why no row is left.
empty_variables <- function(source, reading) {
  present <- NULL
  each_chunk(source, function(chunk, i) {
    frame <- chunk_block(reading, chunk, i, present = TRUE)$frame
    here <- vapply(frame, function(x) {
      if (length(dim(x)) == 2L) sum(rowSums(is.na(x)) < ncol(x)) else
        sum(!is.na(x))
    }, numeric(1))
    present <<- if (is.null(present)) here else present + here
    NULL
  })
  names(present)[present == 0]
}

# With no row left to fit, the error says why: a variable with no value, a
# subset or a source with no rows, missing values, zero weights.
check_rows_left <- function(red, reading, input) {
  counts <- red$counts
  if (counts[["used"]] > 0) return(invisible())
  # `kept`: the rows of `subset` among those read.
  if (counts[["read"]] == 0 || (!is.null(reading$subset) &&
                                  counts[["kept"]] == 0)) {
    stop(if (!is.null(input$frame_rows) || !is.null(reading$subset)) {
      "`subset` leaves no row of `data` to fit."
    } else {
      "`data` has no rows to fit."
    }, call. = FALSE)
  }
  empty <- empty_variables(input$source, reading)
  if (length(empty)) {
    stop("No observation is left to fit: ", quote_list(empty[1L]),
         " has only missing values", if (counts[["read"]] > 1) {
           paste0(" in all ", counts[["read"]], " rows")
         }, ".", call. = FALSE)
  }
  if (isTRUE(red$groups$held$n > 0)) {
    stop("`validation` holds out every row that could be fitted: no row is ",
         "left to fit the path on.", call. = FALSE)
  }
  weighted <- !is.null(input$weights) || !is.null(reading$weights)
  stop("No observation is left to fit: ", counts[["missing"]], " of ",
       counts[["read"]], " rows have missing values",
       if (weighted) " and the rest have weight 0", ".", call. = FALSE)
}

# The prepared selection from the weighted columns `x` and `y` (rows of the
# data or a reduced form of them) with the layout `assign` of the terms `tt`.
selection_context <- function(x, y, tt, assign, reduced, n, formula,
                              response_name) {
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  # Unit columns leave every residual cross-product, and so every score,
  # unchanged, and make the relative pivot threshold of a rank decision act
  # column by column instead of relative to the largest column of the design.
  norms <- column_norms(x)
  scale <- ifelse(norms > 0 & is.finite(norms), 1 / norms, 1)
  x <- x * rep(scale, each = nrow(x))
  list(
    yw = y,
    xw = x,
    # A zero column, addressed as the column just past the end of `xw` (see
    # design_columns()), that stands in for a column that is never removed.
    helpers = matrix(0, nrow(x), 1L),
    zero_col = ncol(x) + 1L,
    reduced = reduced,
    column_scale = scale,
    intercept_col = if (intercept) which(assign == 0L) else integer(0),
    term_cols = unname(split(seq_along(assign),
                             factor(assign, levels = seq_along(labels)))),
    widths = tabulate(assign[assign > 0], length(labels)),
    labels = labels,
    marginal = marginal_terms(tt, labels),
    has_intercept = intercept,
    n = as.integer(n),
    n_responses = ncol(y),
    response_name = response_name,
    terms = tt,
    formula = formula
  )
}

check_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a two-sided formula, such as `y ~ x1 + x2`.",
         call. = FALSE)
  }
}

# The frame with its response checked: numeric, or logical taken as 0 and 1,
# as lm() takes it.
numeric_response <- function(frame, response_name) {
  if (is.logical(frame[[1L]])) storage.mode(frame[[1L]]) <- "double"
  if (!is.numeric(frame[[1L]])) {
    stop("The response `", response_name, "` must be numeric, not ",
         describe(frame[[1L]]), ".", call. = FALSE)
  }
  frame
}

# The rows that enter the fits: complete, and of positive weight. `where` names
# the rows' chunk in messages, `ids` the rows' numbers in the source.
usable_rows <- function(w, complete, where = "", ids = seq_along(complete)) {
  if (is.null(w)) return(which(complete))
  if (any(w[complete] < 0)) {
    stop("`weights` must not be negative", where, ".", call. = FALSE)
  }
  rows <- which(complete & w > 0)
  if (any(is.infinite(w[rows]))) {
    stop("`weights` has an infinite value in row ",
         ids[rows[is.infinite(w[rows])][1L]], " of the data", where, ".",
         call. = FALSE)
  }
  rows
}

# marginal[i, j]: term i is a lower-order part of term j, its variables a
# proper subset of those of j; only interactions have such parts.
marginal_terms <- function(tt, labels) {
  if (length(labels) == 0) return(matrix(FALSE, 0, 0))
  inside <- attr(tt, "factors")[, labels, drop = FALSE] > 0
  size <- colSums(inside)
  m <- matrix(FALSE, length(labels), length(labels),
              dimnames = list(labels, labels))
  for (j in which(size > 1)) {
    m[, j] <- size < size[j] &
      colSums(inside[inside[, j], , drop = FALSE]) == size
  }
  m
}

# The weighted model-matrix rows and responses of the rows `rows` of the model
# frame `mf` (whose rows are `ids` of the source): each row multiplied by the
# square root of its weight, the offset taken off the responses.
weighted_rows <- function(mf, tt, rows, w, ids = seq_len(nrow(mf)),
                          contrasts = NULL) {
  part <- if (length(rows) == nrow(mf)) mf else mf[rows, , drop = FALSE]
  x <- stats::model.matrix(tt, part, contrasts.arg = contrasts)
  # The response without the row names model.response() would give it, with
  # the names of its columns.
  y <- part[[1L]]
  y <- if (is.matrix(y)) {
    matrix(y, nrow(y), dimnames = list(NULL, colnames(y)))
  } else {
    matrix(as.vector(y))
  }
  offset <- stats::model.offset(part)
  if (!is.null(offset)) y <- y - offset
  check_finite(x, y, ids[rows], offset, names(part)[1L])
  root_w <- NULL
  if (!is.null(w)) {
    root_w <- sqrt(w[rows])
    if (any(root_w != 1)) {
      x <- x * root_w
      y <- y * root_w
    } else {
      root_w <- NULL
    }
  }
  list(x = x, y = y, root_w = root_w)
}

# Infinite values would turn every fit into NaN: they are refused up front,
# naming the column and the row of the frame.
check_finite <- function(x, y, rows, offset, response) {
  # One pass without a copy for the usual case of nothing infinite.
  if (is.finite(max(x, y)) && is.finite(min(x, y))) return(invisible())
  bad <- function(m) which(colSums(!is.finite(m)) > 0)
  where <- function(m, j) rows[which(!is.finite(m[, j]))[1L]]
  if (length(j <- bad(y))) {
    what <- if (!is.null(offset) && any(!is.finite(offset))) {
      "The offset"
    } else {
      paste0("The response `", colnames(y)[j[1L]] %||% response, "`")
    }
    stop(what, " has an infinite value in row ", where(y, j[1L]),
         " of the data, which lm() can't fit; `subset` can leave it out.",
         call. = FALSE)
  }
  if (length(j <- bad(x))) {
    stop("The design column `", colnames(x)[j[1L]], "` has an infinite value ",
         "in row ", where(x, j[1L]), " of the data, which lm() can't fit; ",
         "`subset` can leave it out.", call. = FALSE)
  }
}

# Data of up to `frame_chunk_entries` entries is read as one chunk: its few
# copies stay small, and splitting would only add the cost of each chunk.
# Larger data is read in chunks of that many entries: each chunk's model frame,
# model matrix and fold have a fixed cost that smaller chunks pay more often,
# and larger ones gain nothing more while their copies grow.
frame_chunk_entries <- 1e6

# Chunks of a data frame whose rows are built without the model frame (see
# plain_layout()): half a million entries, which cost little a chunk and
# keep the chunk and its transpose in the cache.
plain_chunk_entries <- 5e5

plain_chunk_rows <- function(p) {
  as.integer(max(1000, plain_chunk_entries / (p + 1)))
}

default_chunk_rows <- function(p, n = Inf) {
  if (n * (p + 1) <= frame_chunk_entries) return(max(1L, as.integer(n)))
  as.integer(max(1000, frame_chunk_entries / (p + 1)))
}

# The data of a backward step reduced once more, to the current model's
# columns `cols` and the responses: removals only shrink the design, so the
# triangular factor of those columns, with fewer rows, gives every candidate
# the same fit. The other columns are never read and are left at zero.
shrink_data <- function(data, cols) {
  if (is.null(cols)) return(data)
  q <- ncol(data$yw)
  if (length(cols) + q >= nrow(data$xw)) return(data)
  r <- fold_rows(NULL, cbind(data$xw[, cols, drop = FALSE], data$yw))
  x <- matrix(0, nrow(r), ncol(data$xw))
  x[, cols] <- r[, seq_along(cols)]
  data$xw <- x
  data$yw <- r[, length(cols) + seq_len(q), drop = FALSE]
  data$helpers <- matrix(0, nrow(r), ncol(data$helpers))
  data
}

# The model with every term: its rank and the responses' residuals off it.
# The reduced design is triangular already: where each diagonal entry of its
# unit columns is clear of the rank rule's `tolerance`, the rule keeps every
# column and the residuals are the responses' rows past the columns, exactly
# what the QR of the triangle gives (its reflections only flip signs).
full_model_fit <- function(ctx) {
  x <- ctx$xw
  k <- ncol(x)
  if (isTRUE(ctx$reduced) && k > 0 && nrow(x) > k &&
      all(abs(diag(x)) >= 2 * ctx$tolerance) && all(x[lower.tri(x)] == 0)) {
    resid <- ctx$yw
    resid[seq_len(k), ] <- 0
    return(list(rank = k, resid = resid))
  }
  q <- qr(x, tol = ctx$tolerance)
  list(rank = q$rank, resid = qr.resid(q, ctx$yw))
}

# The full model's mean square error (the determinant of its residual
# covariance matrix with several responses); `full` is its fit (see
# full_model_fit()).
error_variance <- function(ctx, full) {
  df <- ctx$n - full$rank
  if (df <= 0) {
    stop("`criterion` \"", ctx$criterion, "\" needs an error-variance ",
         "estimate, but the model with every term leaves no residual degrees ",
         "of freedom.", call. = FALSE)
  }
  det(crossprod(full$resid)) / df^ctx$n_responses
}

# The responses less their fit by the model without terms: their (weighted)
# means when the model has an intercept.
centred_responses <- function(ctx) {
  y <- ctx$yw
  if (!ctx$has_intercept) return(y)
  root_w <- ctx$xw[, ctx$intercept_col]
  centred <- y - root_w %o% (colSums(y * root_w) / sum(root_w^2))
  dim(centred) <- dim(y)
  centred
}

# The residual sum of squares (or cross-product determinant) of the model
# without terms.
total_ss <- function(ctx) det(crossprod(centred_responses(ctx)))

# stats::step()'s warning, on the model with every term (`full`, its fit, see
# full_model_fit()): a residual sum of squares below 1e-10 of the fitted sum
# of squares leaves every criterion and test to rounding.
warn_perfect_fit <- function(ctx, full) {
  if (ncol(ctx$xw) == 0) return(invisible())
  rss <- sum(full$resid^2)
  if (rss < 1e-10 * (sum(ctx$yw^2) - rss)) {
    warning("attempting model selection on an essentially perfect fit is ",
            "nonsense", call. = FALSE)
  }
}
