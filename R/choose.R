# Choosing the model on the path by its predictions: folds and validation
# rows, reduced in the same pass as the selection's rows, one triangular
# factor per group; `choose` and `stop` applied to the models of the path.
#
# A fold's factor R_f has R_f'R_f = A_f'A_f for the fold's weighted rows
# A_f = [X_f, y_f], so a model's squared prediction errors on the fold are
# ||R_f[, x] b - R_f[, y]||^2 for any coefficients b, and the model fitted
# without the fold is the least-squares fit on the factor of the other folds'
# factors stacked. Both are QR computations on small matrices: no
# cross-product squares the design's condition number, and no row is read
# again.

# What the rows' groups come from, checked: a list with, for a data frame,
# each data row's fold (`fold_values`) and whether it is held out
# (`held_values`); for a chunked source, the column to read each from or the
# random draw to make chunk by chunk (`k`, `fraction`, with a `seed` drawn
# here, so that set.seed() before the call repeats it). NULL when neither is
# given.
group_plan <- function(folds, validation, data, chunked) {
  if (is.null(folds) && is.null(validation)) return(NULL)
  roles <- list()
  n <- if (!chunked) {
    if (!is.data.frame(data)) {
      stop("`folds` and `validation` need `data` to be a data frame or a ",
           "chunked source, not ", describe(data), ".", call. = FALSE)
    }
    nrow(data)
  }
  if (!is.null(folds)) {
    if (is.numeric(folds) && length(folds) == 1 && !is.na(folds)) {
      check_number(folds, "folds", lower = 2, whole = TRUE)
      if (!chunked && folds > n) {
        stop("`folds` must be at most the number of rows of `data` (", n,
             "), not ", folds, ".", call. = FALSE)
      }
      if (chunked) {
        roles$k <- as.integer(folds)
      } else {
        roles$fold_values <- sample(rep_len(seq_len(folds), n))
      }
    } else if (is.character(folds) && length(folds) == 1 && !is.na(folds)) {
      if (chunked) {
        roles$fold_column <- folds
      } else {
        roles$fold_values <- group_column(data, folds, "folds")
      }
    } else {
      stop("`folds` must be a number of folds (at least 2) or the name of ",
           "a column of `data` holding each row's fold, not ",
           describe(folds), ".", call. = FALSE)
    }
  }
  if (!is.null(validation)) {
    if (is.numeric(validation) && length(validation) == 1) {
      if (is.na(validation) || validation <= 0 || validation >= 1) {
        stop("`validation` as a fraction of the rows must lie in (0, 1), ",
             "not ", format(validation), ".", call. = FALSE)
      }
      if (chunked) {
        roles$fraction <- validation
      } else {
        roles$held_values <- seq_len(n) %in%
          sample.int(n, round(validation * n))
      }
    } else if (is.character(validation) && length(validation) == 1 &&
                 !is.na(validation)) {
      if (chunked) {
        roles$held_column <- validation
      } else {
        roles$held_values <- held_column(data, validation)
      }
    } else if (is.logical(validation) && !chunked) {
      if (length(validation) != n || anyNA(validation)) {
        stop("`validation` as a logical vector must have one value, TRUE ",
             "or FALSE, for each of the ", n, " rows of `data`.",
             call. = FALSE)
      }
      roles$held_values <- validation
    } else {
      stop("`validation` must be ",
           if (!chunked) "a logical vector with one value per row of `data`, ",
           "the name of a logical or 0/1 column of `data`, or a fraction in ",
           "(0, 1), not ", describe(validation), ".", call. = FALSE)
    }
  }
  if (!is.null(roles$k) || !is.null(roles$fraction)) {
    roles$seed <- sample.int(.Machine$integer.max - 1e6, 1L)
  }
  roles
}

# The column `name` of a chunk or of the data, with no missing value.
group_column <- function(data, name, arg, i = NULL) {
  where <- if (is.null(i)) "`data`" else paste0("chunk ", i, " of `data`")
  if (!name %in% names(data)) {
    stop("`", arg, "` names the column \"", name, "\", which ", where,
         " does not have.", call. = FALSE)
  }
  x <- data[[name]]
  if (anyNA(x)) {
    stop("`", arg, "` names the column \"", name, "\", which has a missing ",
         "value in ", where, ": every row needs its ",
         if (arg == "folds") "fold." else "role.", call. = FALSE)
  }
  x
}

held_column <- function(data, name, i = NULL) {
  x <- group_column(data, name, "validation", i)
  if (is.numeric(x) && all(x %in% c(0, 1))) x <- x == 1
  if (!is.logical(x)) {
    stop("`validation` names the column \"", name, "\", which must be ",
         "logical or 0/1, not ", describe(x), ".", call. = FALSE)
  }
  x
}

# The groups of the rows of one chunk (before `subset`): `fold` and `held`,
# each NULL where not asked for.
chunk_groups <- function(roles, chunk, i) {
  if (is.null(roles)) return(NULL)
  ids <- chunk$ids
  m <- length(ids)
  out <- list()
  if (!is.null(roles$fold_values)) {
    out$fold <- roles$fold_values[ids]
  } else if (!is.null(roles$fold_column)) {
    out$fold <- group_column(chunk$data, roles$fold_column, "folds", i)
  } else if (!is.null(roles$k)) {
    # The round-robin labels of the rows' numbers, shuffled within the chunk:
    # folds of equal size over the rows read, the same on every pass.
    out$fold <- with_seed(roles$seed + ids[1L] %% 1e6, {
      (ids[sample.int(m)] - 1) %% roles$k + 1
    })
  }
  if (!is.null(roles$held_values)) {
    out$held <- roles$held_values[ids]
  } else if (!is.null(roles$held_column)) {
    out$held <- held_column(chunk$data, roles$held_column, i)
  } else if (!is.null(roles$fraction)) {
    out$held <- with_seed(roles$seed + ids[1L] %% 1e6, {
      stats::runif(m) < roles$fraction
    })
  }
  out
}

# `code` evaluated with the generator seeded by `seed`, the caller's state
# of the generator left as it was.
with_seed <- function(seed, code) {
  env <- globalenv()
  old <- if (exists(".Random.seed", env, inherits = FALSE)) {
    get(".Random.seed", env)
  }
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", old, envir = env)
  })
  set.seed(seed)
  code
}

# The weighted rows `a` of a chunk folded into their groups' factors: the
# validation rows (`held`) into one, the others into their fold's; the
# count and weight of the training rows kept for their average error.
fold_group_rows <- function(groups, a, fold, held, w) {
  add <- function(g, rows) {
    if (!any(rows)) return(g)
    b <- a[rows, , drop = FALSE]
    list(r = fold_rows(g$r, b), n = (g$n %||% 0) + nrow(b),
         sw = (g$sw %||% 0) + if (is.null(w)) nrow(b) else sum(w[rows]))
  }
  train <- if (is.null(held)) rep(TRUE, nrow(a)) else !held
  if (!is.null(held)) groups$held <- add(groups$held, held)
  groups$train_n <- (groups$train_n %||% 0) + sum(train)
  groups$train_sw <- (groups$train_sw %||% 0) +
    if (is.null(w)) sum(train) else sum(w[train])
  if (!is.null(fold)) {
    key <- as.character(fold)
    for (f in unique(key[train])) {
      groups$folds[[f]] <- add(groups$folds[[f]], train & key == f)
    }
  }
  groups
}

# The groups of several shares of the rows as one: each fold's (and the
# validation rows') factors stacked and folded again, their counts added.
combine_groups <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  join <- function(a, b) {
    if (is.null(a)) return(b)
    if (is.null(b)) return(a)
    list(r = fold_rows(a$r, b$r), n = a$n + b$n, sw = a$sw + b$sw)
  }
  Reduce(function(out, g) {
    out$held <- join(out$held, g$held)
    out$train_n <- (out$train_n %||% 0) + (g$train_n %||% 0)
    out$train_sw <- (out$train_sw %||% 0) + (g$train_sw %||% 0)
    for (f in names(g$folds)) out$folds[[f]] <- join(out$folds[[f]], g$folds[[f]])
    out
  }, parts, list())
}

# The groups' factors with only the columns `cols`, in that order.
select_group_columns <- function(groups, cols) {
  pick <- function(g) {
    g$r <- fold_rows(NULL, g$r[, cols, drop = FALSE])
    g
  }
  if (!is.null(groups$held)) groups$held <- pick(groups$held)
  groups$folds <- lapply(groups$folds, pick)
  groups
}

# The groups' factors with the design columns scaled as the selection's, and
# each fold's training factor: that of every other fold's rows.
finish_groups <- function(groups, p, scale) {
  if (is.null(groups)) return(NULL)
  rescale <- function(g) {
    g$r[, seq_len(p)] <- g$r[, seq_len(p), drop = FALSE] *
      rep(scale, each = nrow(g$r))
    g
  }
  if (!is.null(groups$held)) groups$held <- rescale(groups$held)
  if (length(groups$folds)) {
    if (length(groups$folds) < 2) {
      stop("`folds` puts every row used in one fold: cross-validation needs ",
           "two or more.", call. = FALSE)
    }
    groups$folds <- lapply(groups$folds[order(names(groups$folds))], rescale)
    for (f in seq_along(groups$folds)) {
      others <- lapply(groups$folds[-f], `[[`, "r")
      groups$folds[[f]]$train <- fold_rows(NULL, do.call(rbind, others))
    }
  }
  groups$p <- p
  groups
}

# Whether each of the data frame's rows `frame_rows` is held out.
held_frame_rows <- function(roles, frame_rows) {
  if (is.null(roles$held_values)) return(rep(FALSE, length(frame_rows)))
  roles$held_values[frame_rows]
}

# The squared prediction errors, summed over the responses, on the rows
# whose factor is `test`, of the least-squares fit of the columns `cols` on
# the rows whose factor is `fit` (both with the responses after the first
# `p` columns). An aliased column of the fit gets the coefficient NA, as in
# lm(), and predicts as 0, as predict.lm() does for a rank-deficient fit.
prediction_sse <- function(fit, test, cols, p, tolerance) {
  y <- p + seq_len(ncol(fit) - p)
  e <- test[, y, drop = FALSE]
  if (length(cols)) {
    q <- rank_qr(fit[, cols, drop = FALSE], tolerance)
    b <- qr.coef(q, fit[, y, drop = FALSE])
    b[is.na(b)] <- 0
    e <- test[, cols, drop = FALSE] %*% b - e
  }
  sum(e^2)
}

# CV PRESS of the model `in_model`: over the folds, the squared errors of
# the fit without the fold on the fold's rows.
cv_press <- function(ctx, in_model, term_cols = ctx$term_cols) {
  g <- ctx$groups
  cols <- model_cols(ctx, in_model, term_cols)
  sum(vapply(g$folds, function(f) {
    prediction_sse(f$train, f$r, cols, g$p, ctx$tolerance)
  }, numeric(1)))
}

# The validation rows' average squared error (weighted as the fit) of the
# model `in_model` fitted on the selection's rows.
validation_ase <- function(ctx, in_model) {
  g <- ctx$groups
  cols <- model_cols(ctx, in_model)
  prediction_sse(cbind(ctx$xw, ctx$yw), g$held$r, cols, g$p,
                 ctx$tolerance) / g$held$sw
}

# The names `choose` and `stop` take besides the criteria.
prediction_measures <- c("CV", "validation")

check_path_choice <- function(x, arg, numbers = FALSE) {
  if (is.null(x)) return(NULL)
  if (numbers && is.numeric(x)) {
    check_number(x, arg, lower = 0, whole = TRUE)
    return(as.integer(x))
  }
  known <- c(setdiff(tarvex_criteria, "SL"), prediction_measures)
  if (!is.character(x) || length(x) != 1 || !x %in% known) {
    stop("`", arg, "` must be ", if (numbers) "a number of steps or ",
         "one of ", quote_list(known), ", not ", describe(x), ".",
         call. = FALSE)
  }
  x
}

# The measure `name` needs its rows: CV its folds, validation its rows.
check_measure_rows <- function(name, arg, groups) {
  if (identical(name, "CV") && !length(groups$folds)) {
    stop("`", arg, " = \"CV\"` needs `folds`.", call. = FALSE)
  }
  if (identical(name, "validation") && is.null(groups$held)) {
    stop("`", arg, " = \"validation\"` needs `validation` rows",
         if (!is.null(groups) && !is.null(groups$train_n)) " (none was held out)",
         ".", call. = FALSE)
  }
}

# The models of the path, from the starting model through each step of the
# history: a logical vector over the terms for each.
path_models <- function(ctx, history, direction) {
  in_model <- seq_along(ctx$labels) %in% ctx$include
  if (direction == "backward") in_model[] <- TRUE
  if (!is.null(ctx$start)) in_model <- seq_along(ctx$labels) %in% ctx$start
  models <- list(in_model)
  for (i in seq_len(nrow(history))) {
    in_model[match(history$term[i], ctx$labels)] <- history$action[i] == "enter"
    models[[i + 1L]] <- in_model
  }
  models
}

# The selection context scoring by `criterion`, with what that criterion
# needs (the error variance, the total sum of squares).
criterion_context <- function(ctx, criterion) {
  if (identical(ctx$criterion, criterion)) return(ctx)
  ctx$criterion <- criterion
  if (!has_penalty(criterion)) ctx$k <- 2
  with_criterion_inputs(ctx)
}

# The value of the measure `name` for each model of the path.
path_values <- function(ctx, models, name) {
  f <- switch(name,
    CV = function(m) cv_press(ctx, m),
    validation = function(m) validation_ase(ctx, m),
    {
      scored <- criterion_context(ctx, name)
      function(m) current_fit(scored, m)$value
    }
  )
  vapply(models, f, numeric(1))
}

lower_is_better <- function(name) !maximised(name)

# The path's measures, the stop applied and the model chosen: `run` (from
# run_selection()) with its history cut where `stop` ends the path, the
# model chosen by `choose` as `in_model`, the path (a data frame of its
# models from the start, with every measure) and the chosen step.
choose_on_path <- function(ctx, run, direction, choose, stop) {
  history <- run$history
  models <- path_models(ctx, history, direction)
  measures <- list()
  if (length(ctx$groups$folds)) measures$CV_PRESS <- path_values(ctx, models,
                                                                  "CV")
  if (!is.null(ctx$groups$held)) {
    measures$validation_ASE <- path_values(ctx, models, "validation")
  }
  value_of <- function(name) {
    if (name == "CV") return(measures$CV_PRESS)
    if (name == "validation") return(measures$validation_ASE)
    if (name == ctx$criterion) return(c(run$start_value, history$value))
    if (is.null(measures[[name]])) measures[[name]] <<- path_values(ctx,
                                                                    models,
                                                                    name)
    measures[[name]]
  }
  if (is.character(stop)) {
    v <- value_of(stop)
    worse <- if (lower_is_better(stop)) v[-1] > v[-length(v)] else
      v[-1] < v[-length(v)]
    cut <- which(worse %in% TRUE)
    if (length(cut)) {
      keep <- cut[1] - 1L
      run$stop_reason <- paste0("\"", stop, "\" gets worse at step ", cut[1])
      history <- history[seq_len(keep), , drop = FALSE]
      models <- models[seq_len(keep + 1L)]
      measures <- lapply(measures, `[`, seq_len(keep + 1L))
    }
  } else if (is.numeric(stop) && nrow(history) >= stop) {
    run$stop_reason <- paste0("`stop` reached (", stop, " steps)")
  }
  chosen <- length(models)
  if (!is.null(choose)) {
    v <- value_of(choose)
    v[!is.finite(v)] <- NA
    if (any(!is.na(v))) {
      chosen <- if (lower_is_better(choose)) which.min(v) else which.max(v)
    }
  }
  steps <- seq_along(models) - 1L
  path <- list(step = steps,
               action = c("start", history$action),
               term = c("", history$term))
  path$value <- if (ctx$criterion == "SL") {
    c(NA_real_, history$p)
  } else {
    c(run$start_value %||% NA_real_, history$value)
  }
  fits <- path_fits(ctx, models)
  path$train_ASE <- fits$sse / (ctx$groups$train_sw %||% ctx$n)
  for (name in names(measures)) path[[name]] <- measures[[name]]
  path$chosen <- steps == chosen - 1L
  # The columns as data.frame() would bind them, without its checks.
  path <- structure(path, class = "data.frame",
                    row.names = .set_row_names(length(steps)))
  for (name in names(measures)) {
    history[[name]] <- measures[[name]][-1L]
  }
  if (!is.null(choose)) history$chosen <- history$step == chosen - 1L
  run$history <- history
  run$in_model <- models[[chosen]]
  run$path <- path
  run$chosen_step <- chosen - 1L
  run$path_coefficients <- path_coefficients(ctx, models, fits)
  run
}

# The fits of the path's models on the selection's own rows: each model's
# residual sum of squares (over the responses, `sse`) and the first
# response's coefficients (`coef`, a row per column of `cols`, a column per
# model, 0 for a column out of the model and NA for one it aliases). The path
# is fitted by stretches that go one way (see path_stretches()), whose models
# are nested, each by nested_fits().
path_fits <- function(ctx, models) {
  sets <- lapply(models, function(m) model_cols(ctx, m))
  stretches <- split(seq_along(sets), path_stretches(lengths(sets)))
  fits <- lapply(stretches, function(at) nested_fits(ctx, sets[at]))
  cols <- unique(unlist(lapply(fits, `[[`, "cols")))
  sse <- numeric(length(sets))
  coef <- matrix(0, length(cols), length(sets))
  for (i in seq_along(fits)) {
    at <- stretches[[i]]
    sse[at] <- fits[[i]]$sse
    coef[match(fits[[i]]$cols, cols), at] <- fits[[i]]$coef
  }
  list(sse = sse, cols = cols, coef = coef)
}

# The stretch of each model of a path whose models have `sizes` columns: a
# new one starts where a step goes the other way from the steps before it in
# its stretch (an entry after removals, a removal after entries), so that a
# forward or a backward path is one stretch and a path of "both" a few.
path_stretches <- function(sizes) {
  stretch <- rep(1L, length(sizes))
  current <- 1L
  way <- 0
  for (i in seq_along(sizes)[-1L]) {
    step <- sign(sizes[i] - sizes[i - 1L])
    if (way != 0 && step != way) {
      current <- current + 1L
      way <- 0
    } else {
      way <- step
    }
    stretch[i] <- current
  }
  stretch
}

# path_fits() for the models `sets` (their columns). When they are nested
# (each model's columns hold those of every smaller one) and their largest
# design has full rank by the rule, each model's columns are the leading
# columns of one QR, and its fit comes from the leading block; otherwise each
# model is fitted by the rule, its aliased columns predicting as 0 (see
# prediction_sse()).
nested_fits <- function(ctx, sets) {
  sizes <- lengths(sets)
  order_cols <- integer(0)
  nested <- TRUE
  for (i in order(sizes)) {
    nested <- nested && all(order_cols %in% sets[[i]])
    order_cols <- c(order_cols, sets[[i]][!sets[[i]] %in% order_cols])
  }
  y <- ctx$yw
  k <- length(order_cols)
  q <- if (nested && k) rank_qr(ctx$xw[, order_cols, drop = FALSE],
                                ctx$tolerance)
  if (!k || is.null(q) || q$rank < k) return(fits_one_by_one(ctx, sets))
  qty <- qr.qty(q, y)
  # A model of the first j columns leaves the responses' coordinates past j.
  past <- c(rev(cumsum(rev(unname(rowSums(qty^2))))), 0)
  # The leading block of R^-1 is the inverse of R's leading block: the first
  # response's coefficients in the model of the first j columns are the sums
  # of R^-1 times its coordinates up to column j (0 past row j).
  inverse <- backsolve(qr.R(q), diag(k))
  upto <- t(apply(inverse * rep(qty[seq_len(k), 1L], each = k), 1L, cumsum))
  list(sse = past[sizes + 1L], cols = order_cols,
       coef = cbind(0, upto)[, sizes + 1L, drop = FALSE])
}

# nested_fits() for models that are not nested, one QR each.
fits_one_by_one <- function(ctx, sets) {
  cols <- sort(unique(unlist(sets)))
  y <- ctx$yw
  coef <- matrix(0, length(cols), length(sets))
  sse <- numeric(length(sets))
  for (i in seq_along(sets)) {
    x <- ctx$xw[, sets[[i]], drop = FALSE]
    if (!ncol(x)) {
      sse[i] <- sum(y^2)
      next
    }
    b <- qr.coef(rank_qr(x, ctx$tolerance), y)
    coef[match(sets[[i]], cols), i] <- b[, 1L]
    b[is.na(b)] <- 0
    sse[i] <- sum((x %*% b - y)^2)
  }
  list(sse = sse, cols = cols, coef = coef)
}

# Standardised coefficients of the first response for each model of the
# path (a row per model, a column per design column but the intercept; 0 for
# a column out of the model): each coefficient times its column's standard
# deviation over the response's, weighted as the fit, about the means when
# the model has an intercept.
path_coefficients <- function(ctx, models, fits = path_fits(ctx, models)) {
  p <- ncol(ctx$xw)
  a <- cbind(ctx$xw, ctx$yw[, 1L])
  # Sums of squares about the weighted means from the residuals off the
  # intercept column: no cancellation of the raw sums of squares.
  if (ctx$has_intercept) {
    c0 <- ctx$intercept_col
    a <- qr.resid(qr(a[, c0, drop = FALSE]), a)
    sw <- 1 / ctx$column_scale[c0]^2
  } else {
    sw <- ctx$n
  }
  spread <- sqrt(colSums(a^2) / sw) / c(ctx$column_scale, 1)
  others <- setdiff(seq_len(p), ctx$intercept_col)
  out <- matrix(0, length(models), length(others),
                dimnames = list(step = seq_along(models) - 1L,
                                colnames(ctx$xw)[others]))
  cols <- fits$cols
  keep <- cols %in% others
  b <- fits$coef[keep, , drop = FALSE] * ctx$column_scale[cols[keep]]
  out[, match(cols[keep], others)] <- t(b * spread[cols[keep]] /
                                          spread[p + 1L])
  out
}

# `y ~ .` with the columns naming the folds or the validation rows left out
# of the dot: they are roles of the rows, not predictors.
without_group_columns <- function(formula, folds, validation) {
  names <- c(if (is.character(folds)) folds,
             if (is.character(validation)) validation)
  if (!length(names) || !"." %in% all.vars(formula[[3L]])) return(formula)
  rhs <- formula[[3L]]
  for (name in names) rhs <- call("-", rhs, as.name(name))
  formula[[3L]] <- rhs
  formula
}

# Under `criterion = "CV"`, the current model as the steps see it: its CV
# PRESS, with the training sum of squares and rank.
cv_fit <- function(ctx, in_model) {
  cols <- active_model_cols(ctx, in_model)
  a <- cbind(ctx$xw, ctx$yw)
  list(value = cv_press(ctx, in_model),
       sse = prediction_sse(a, a, cols, ncol(ctx$xw), ctx$tolerance),
       rank = length(cols))
}

# Under `criterion = "CV"`, the change of one of `terms` (an entry for a
# term out of the model, a removal for one in it) with the lowest CV PRESS;
# the first in formula order of equal values.
cv_change <- function(ctx, view, in_model, terms) {
  values <- vapply(terms, function(t) {
    cv_press(ctx, replace(in_model, t, !in_model[t]), view$term_cols)
  }, numeric(1))
  best <- best_index(values, better_than("CV"))
  if (best == 0L) return(NULL)
  list(term = terms[best], value = values[best], sse = NA_real_,
       rank = NA_integer_, rank0 = NA_integer_, p = NA_real_)
}
