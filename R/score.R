# Scoring a step from one factorization of the current model (the reduced
# engine): the candidates' residual cross-product matrices follow from the
# model's QR instead of a refit each. Under an information criterion or
# R-squared the step keeps the candidate the compiled step would keep, with
# its values to rounding; under "SL" each candidate's test follows from the
# same values (see sl_change()). Candidates where the update would lose
# accuracy are refitted by qr() on the columns of the model and the term.

# Where one-factorization scoring serves a step: on the reduced form. A
# removal from a model with aliased columns, which may let them take the
# term's place, is left to the refits of the compiled step (see
# best_removal()).
factor_scoring_applies <- function(ctx) {
  isTRUE(ctx$reduced)
}

# An update E - u u'/|r|^2 loses about |log10(1 - f)| digits, f the share of
# E that the candidate explains: a candidate that leaves less than this share
# of the residual, or lies this close to the span of the model (the sine of
# the angle, for unit columns), is refitted.
factor_guard <- 1e-4

# The best of candidates scored alike (one width), by the compiled step's rule:
# strictly better than the best so far, which starts at the step's initial
# value; the earliest of equal values stays, and a value that is not a number
# is never taken. `scores` is a list with `term`, `pic`, `sse`, `rank` for each
# candidate, in the order of the terms, scored under `criterion`.
best_scored <- function(ctx, scores, backward, rank0,
                        criterion = ctx$criterion) {
  at <- best_index(scores$pic, better_than(criterion),
                   step_start(criterion, backward))
  if (at == 0L) return(NULL)
  result <- list(PIC = scores$pic[at], SSE = scores$sse[at],
                 rank = scores$rank[at], rank0 = rank0, SEQ = at)
  as_change(ctx, result, scores$term, criterion)
}

# The determinant of each of the matrices E - u_i u_i' / d_i (u_i the rows of
# `u`), by the matrix determinant lemma; for one response, E - u^2 / d. Also
# the share of E each removes, for the accuracy guard.
updated_sse <- function(e, u, d) {
  if (length(e) == 1L) {
    share <- drop(u)^2 / (d * e[1L])
    return(list(sse = e[1L] - drop(u)^2 / d, share = share))
  }
  inverse <- inverse_or_null(e)
  if (is.null(inverse)) {
    # A residual matrix singular to rounding (a response fitted exactly):
    # no update keeps digits, and every candidate is refitted.
    return(list(sse = rep(NA_real_, nrow(u)), share = rep(1, nrow(u))))
  }
  share <- rowSums((u %*% inverse) * u) / d
  list(sse = det(e) * (1 - share), share = share)
}

# The inverse of the residual matrix `e`, or NULL where it is singular to
# rounding.
inverse_or_null <- function(e) {
  tryCatch(solve(e), error = function(err) NULL)
}

sse_of <- function(e) if (length(e) == 1L) e[1L] else det(e)

# The diagonal of the square matrix `m`, as diag() gives it without names.
diagonal <- function(m) m[seq.int(1L, by = nrow(m) + 1L, length.out = nrow(m))]

# The residual sum of squares (determinant) of the responses on the columns
# `cols` of `data`, refitted by qr().
refit_sse <- function(data, cols) {
  res <- if (length(cols)) {
    qr.resid(qr(data$xw[, cols, drop = FALSE], tol = 0), data$yw)
  } else {
    data$yw
  }
  sse_of(crossprod(res))
}

# Entries whose updates the candidates' residuals follow before they are
# computed anew from the model's QR.
residual_updates <- 64L

# What entries are scored from, for the design columns `cols` off the model
# `model` (see model_of()): a list with the model's columns `active`, the
# columns `cols`, the squared lengths `norm2` of their residuals r_j (see
# residual_norm2()), the products `num` of those residuals with the
# responses' residuals `ry` (r_j'ry, a row per column), `ry` itself, `yy` the
# responses' own squared lengths, the count of `updates` since the residuals
# were projected, and the model, with its QR where it was needed. `last` is
# this list for the previous step's model: when this model is that one with
# columns added, each added column's residual r, as a unit vector u, is taken
# off the others, and as u is orthogonal to the model, u'r_j = u'x_j:
# |r_j|^2 loses (u'x_j)^2, r_j'ry loses (u'x_j)(u'ry) and ry loses u u'ry. A
# step so costs one product of the design with u, O(rows) per candidate,
# instead of a projection on the whole model or an update of every
# candidate's residual. The residuals are kept
# as they were projected (`res0`, of the columns `cols0`) with the unit
# vectors `dirs` of the columns added since and their products with those
# columns (`along`, a column per vector): an added column's residual is its
# projected one less `dirs` times its row of `along`, taken once more off
# `dirs` for the digits that difference cancels. Columns left this close to
# the model's span lose digits to the cancellation, and are projected again
# from the QR.
candidate_residuals <- function(ctx, model, cols, last = NULL) {
  active <- model$cols
  off_model <- function(x, model) {
    if (length(active)) qr.resid(model$qr, x) else x
  }
  with_qr <- function(model) {
    model$qr <- model_qr(ctx, model)
    model
  }
  added <- active[!active %in% last$active]
  keep <- match(cols, last$cols)
  usable <- !is.null(last) && last$updates < residual_updates &&
    length(added) > 0 && all(last$active %in% active) &&
    !anyNA(keep) && all(added %in% last$cols)
  if (usable) {
    ry <- last$ry
    norm2 <- last$norm2
    num <- last$num
    dirs <- last$dirs
    along <- last$along
    for (a in added) {
      at <- match(a, last$cols0)
      r <- last$res0[, at]
      if (!is.null(dirs)) {
        r <- r - drop(dirs %*% along[at, ])
        r <- r - drop(dirs %*% crossprod(dirs, r))
      }
      norm <- sqrt(sum(r^2))
      if (!(norm >= residual_near)) {
        usable <- FALSE
        break
      }
      u <- r / norm
      uy <- crossprod(ry, u)
      ry <- ry - tcrossprod(u, uy)
      ux <- drop(crossprod(ctx$xw, u))
      uj <- ux[last$cols]
      norm2 <- norm2 - uj^2
      num <- num - tcrossprod(uj, uy)
      dirs <- cbind(dirs, u, deparse.level = 0)
      along <- cbind(along, ux[last$cols0], deparse.level = 0)
    }
  }
  if (!usable) {
    model <- with_qr(model)
    res <- off_model(ctx$xw[, cols, drop = FALSE], model)
    ry <- off_model(ctx$yw, model)
    return(list(active = active, cols = cols, norm2 = unname(colSums(res^2)),
                num = crossprod(res, ry), ry = ry, updates = 0L,
                res0 = res, cols0 = cols, dirs = NULL, along = NULL,
                yy = colSums(ctx$yw^2), model = model))
  }
  norm2 <- norm2[keep]
  num <- num[keep, , drop = FALSE]
  # The responses' residuals lose digits as a candidate's do, once the
  # model explains most of them.
  if (!all(colSums(ry^2) >= residual_near^2 * last$yy)) {
    model <- with_qr(model)
    ry <- off_model(ctx$yw, model)
    num <- crossprod(ctx$xw[, cols, drop = FALSE], ry)
  }
  near <- which(!(norm2 >= residual_near^2))
  if (length(near)) {
    model <- with_qr(model)
    res <- off_model(ctx$xw[, cols[near], drop = FALSE], model)
    norm2[near] <- colSums(res^2)
    num[near, ] <- crossprod(res, ry)
  }
  list(active = active, cols = cols, norm2 = unname(norm2), num = num,
       ry = ry, updates = last$updates + length(added), res0 = last$res0,
       cols0 = last$cols0, dirs = dirs, along = along, yy = last$yy,
       model = model)
}

# The squared lengths of the residuals of the columns `cols` in `residuals`
# (see candidate_residuals()), which the rank rule and the scores both read;
# NA for a column they don't hold.
residual_norm2 <- function(residuals, cols) {
  if (is.null(residuals)) return(rep(NA_real_, length(cols)))
  residuals$norm2[match(cols, residuals$cols)]
}

# The distance from the model's span below which a candidate's updated
# residual is projected again: an update loses about |log10(distance)| digits.
residual_near <- 1e-2

# The entry the step takes among `terms` (the step's view, see step_view()),
# scored from the QR of the current model.
factor_entry <- function(ctx, view, in_model, terms) {
  if (ctx$criterion == "SL") return(sl_entry(ctx, view, terms))
  scored <- entry_scores(ctx, view, terms)
  sse <- scored$sse
  rank0 <- scored$rank0
  widths <- view$widths[terms]
  best_of_widths(ctx, terms, widths, sse, rank0 + widths, FALSE, rank0)
}

# The best change of a step whose candidates `terms` (of widths `widths`)
# give models with residual sums of squares `sse` and ranks `rank`: the best
# of each width by the compiled step's rule (see best_scored()), then the
# best of those (see pick_best()).
best_of_widths <- function(ctx, terms, widths, sse, rank, backward, rank0,
                           criterion = ctx$criterion) {
  pic <- criterion_of(ctx, sse, rank, criterion)
  score <- function(at) {
    best_scored(ctx, list(term = terms[at], pic = pic[at], sse = sse[at],
                          rank = rank[at]), backward, rank0, criterion)
  }
  groups <- width_groups(widths)
  if (length(groups) == 1L) return(score(groups[[1L]]))
  pick_best(lapply(groups, score), criterion, !backward)
}

# The positions of candidates of widths `widths`, by width: one group, without
# a split(), when all have the same width.
width_groups <- function(widths) {
  if (all(widths == widths[1L])) return(list(seq_along(widths)))
  split(seq_along(widths), widths)
}

# The residual sum of squares (determinant) of the current model with each
# of `terms` added, on the step's view (see step_view()), its rank `rank0`,
# the model (`model`), the responses' residuals off it (`ry`) and its QR
# where it was needed; with workers, each scores a share of the candidates
# from the same residuals and QR, and the values are those of one process.
entry_scores <- function(ctx, view, terms) {
  model <- view$model
  rank0 <- length(model$cols)
  known <- view$residuals
  blocks <- view$term_cols[terms]
  # The model's QR is needed where a candidate's residuals are not known.
  all_known <- !is.null(known) && all(lengths(blocks) == 1L) &&
    all(unlist(blocks) %in% known$cols)
  qr <- if (rank0 > 0 && !all_known) model_qr(ctx, model)
  ry <- known$ry %||% (if (rank0 > 0) qr.resid(qr, ctx$yw) else ctx$yw)
  task <- list(kind = "entry_sse", qr = qr, active = model$cols,
               blocks = blocks, ry = ry, residuals = known)
  sse <- if (is.null(ctx$pool) || length(terms) < 2) {
    entry_sse(task, ctx)
  } else {
    tasks <- lapply(chunks(ctx, seq_along(terms)), function(i) {
      share <- blocks[i]
      replace(task, c("blocks", "residuals"),
              list(share, residuals_of(known, unlist(share))))
    })
    unlist(pool_apply(ctx$pool, tasks), use.names = FALSE)
  }
  list(sse = sse, rank0 = rank0, model = model, ry = ry, qr = qr)
}

# The share of the residuals `residuals` (see candidate_residuals()) of
# those of the columns `cols` they hold, for a worker.
residuals_of <- function(residuals, cols) {
  at <- match(cols, residuals$cols)
  at <- at[!is.na(at)]
  list(num = residuals$num[at, , drop = FALSE], cols = residuals$cols[at],
       norm2 = residuals$norm2[at])
}

# The entry under "SL": each candidate's test against the current model from
# the same values. With several responses, Pillai's and the Hotelling-Lawley
# test of a block of several columns need the block's residual cross-product
# matrix itself, which entry_sscp() gives.
sl_entry <- function(ctx, view, terms) {
  widths <- view$widths[terms]
  by_matrix <- (ctx$n_responses > 1 && ctx$test != "Wilks") & widths > 1L
  scored <- entry_scores(ctx, view, terms[!by_matrix])
  rank0 <- scored$rank0
  qr <- if (rank0 > 0 && any(by_matrix)) {
    scored$qr %||% model_qr(ctx, scored$model)
  }
  ry <- scored$ry
  e <- crossprod(ry)
  large <- numeric(length(terms))
  large[!by_matrix] <- scored$sse
  trace <- rep(NA_real_, length(terms))
  for (i in which(by_matrix)) {
    e_large <- entry_sscp(ctx, qr, scored$model$cols,
                          view$term_cols[[terms[i]]], ry, e)
    large[i] <- sse_of(e_large)
    trace[i] <- sl_trace(ctx$test, e, e_large)
  }
  sl_change(ctx, terms, list(small = rep(sse_of(e), length(terms)),
                             large = large, rank_small = rep(rank0,
                                                             length(terms)),
                             rank_large = rank0 + widths, trace = trace),
            entering = TRUE)
}

# The residual cross-product matrix of the current model (QR `qr`, NULL
# without columns; columns `active`) with the columns `block` added, `ry` the
# current residuals and `e` their cross-product; refitted by qr() under the
# guard of entry_sse().
entry_sscp <- function(ctx, qr, active, block, ry, e) {
  x <- ctx$xw[, block, drop = FALSE]
  if (!is.null(qr)) x <- qr.resid(qr, x)
  q <- qr(x, tol = 0)
  e_large <- if (min(abs(diag(q$qr))) >= factor_guard) {
    crossprod(qr.resid(q, ry))
  }
  if (is.null(e_large) || !(sse_of(e_large) >= factor_guard * sse_of(e))) {
    x <- ctx$xw[, c(active, block), drop = FALSE]
    e_large <- crossprod(qr.resid(qr(x, tol = 0), ctx$yw))
  }
  e_large
}

# The trace Pillai's test (tr(H E_small^-1)) or the Hotelling-Lawley test
# (tr(H E_large^-1)) takes, H = E_small - E_large; NA, no test, where that
# matrix is singular (a model that fits the responses exactly).
sl_trace <- function(test, e_small, e_large) {
  h <- e_small - e_large
  tryCatch(sum(diag(solve(if (test == "Pillai") e_small else e_large, h))),
           error = function(e) NA_real_)
}

# The residual sum of squares (determinant) of the current model with each
# block of columns `task$blocks` added, from the model's QR `task$qr` (NULL
# for a model without columns) on `data`, the weighted design and responses
# of the selection or a worker's copy: one-column blocks by the update of E,
# wider ones by the residual of the responses on the block's columns made
# orthogonal to the model; one-column blocks whose residuals
# `task$residuals` holds (see candidate_residuals()) from those. Each block's
# value depends on its own columns alone, so that any share of the blocks
# gives the same values.
entry_sse <- function(task, data) {
  off_model <- function(x) if (is.null(task$qr)) x else qr.resid(task$qr, x)
  known <- task$residuals
  ry <- task$ry %||% off_model(data$yw)
  e <- crossprod(ry)
  blocks <- task$blocks
  widths <- lengths(blocks)
  sse <- numeric(length(blocks))
  refit <- integer(0)
  ones <- which(widths == 1L)
  if (length(ones)) {
    wanted <- unlist(blocks[ones])
    at <- match(wanted, known$cols)
    hit <- !is.na(at)
    u <- matrix(0, length(wanted), ncol(ry))
    d <- numeric(length(wanted))
    if (any(hit)) {
      u[hit, ] <- known$num[at[hit], , drop = FALSE]
      d[hit] <- known$norm2[at[hit]]
    }
    if (!all(hit)) {
      res <- off_model(data$xw[, wanted[!hit], drop = FALSE])
      u[!hit, ] <- crossprod(res, ry)
      d[!hit] <- colSums(res^2)
    }
    up <- updated_sse(e, u, d)
    sse[ones] <- up$sse
    refit <- ones[sqrt(d) < factor_guard | !(1 - up$share >= factor_guard)]
  }
  for (i in which(widths > 1L)) {
    q <- qr(off_model(data$xw[, blocks[[i]], drop = FALSE]), tol = 0)
    if (min(abs(diag(q$qr))) < factor_guard) {
      refit <- c(refit, i)
      next
    }
    sse[i] <- sse_of(crossprod(qr.resid(q, ry)))
    if (!(sse[i] >= factor_guard * sse_of(e))) refit <- c(refit, i)
  }
  for (i in refit) sse[i] <- refit_sse(data, c(task$active, blocks[[i]]))
  sse
}

# The removal the step takes among `terms`, scored from the triangular factor
# of the model's columns and the responses: removing the block J of columns
# raises E by B_J' V_JJ^-1 B_J, B the coefficients and V = (X'X)^-1. NULL
# and `fallback` TRUE when the model is too close to rank deficient for it.
# The candidates are scored under `criterion`, on the step's view (see
# step_view()); `removal` is the factor (see removal_state(), which `raw` and
# `last` are passed to), for the next step.
factor_removal <- function(ctx, view, raw, terms, criterion = ctx$criterion,
                           last = NULL) {
  factor <- removal_state(ctx, raw, view$model$cols, last)
  if (is.null(factor)) return(list(fallback = TRUE, removal = NULL))
  if (criterion == "SL") {
    return(list(fallback = FALSE, removal = factor,
                best = sl_removal(ctx, view, factor, terms)))
  }
  k <- length(factor$cols)
  widths <- view$widths[terms]
  sse <- numeric(length(terms))
  for (at in width_groups(widths)) {
    sse[at] <- removal_sse(ctx, view, factor, terms[at])
  }
  list(fallback = FALSE, removal = factor,
       best = best_of_widths(ctx, terms, widths, sse, k - widths, TRUE, k,
                             criterion))
}

# The residual sum of squares (determinant) of the model without each of the
# terms `group`, all of one width, from its factor (see removal_state()).
removal_sse <- function(ctx, view, factor, group) {
  e <- factor$e
  if (view$widths[group[1L]] == 1L) {
    # E + b b' / v_jj, whose determinant is det(E) (1 + b' E^-1 b / v_jj).
    j <- match(unlist(view$term_cols[group]), factor$cols)
    b <- factor$beta[j, , drop = FALSE]
    v <- diagonal(factor$v)[j]
    if (ctx$n_responses == 1L) {
      e[1L] + drop(b)^2 / v
    } else {
      inverse <- inverse_or_null(e)
      if (is.null(inverse)) {
        return(vapply(seq_along(v), function(i) {
          det(e + crossprod(b[i, , drop = FALSE]) / v[i])
        }, numeric(1)))
      }
      det(e) * (1 + rowSums((b %*% inverse) * b) / v)
    }
  } else {
    vapply(group, function(t) sse_of(e + removal_gain(view, factor, t)),
           numeric(1))
  }
}

# What removing the term `t` adds to the residual cross-product matrix:
# B_J' V_JJ^-1 B_J.
removal_gain <- function(view, factor, t) {
  j <- match(view$term_cols[[t]], factor$cols)
  b <- factor$beta[j, , drop = FALSE]
  v <- factor$v[j, j, drop = FALSE]
  crossprod(b, solve(v, b))
}

# The removal under "SL": each candidate's test against the current model
# from the same factor. Pillai's and the Hotelling-Lawley test of a block of
# several columns with several responses take the matrix the removal adds.
sl_removal <- function(ctx, view, factor, terms) {
  k <- length(factor$cols)
  widths <- view$widths[terms]
  by_matrix <- (ctx$n_responses > 1 && ctx$test != "Wilks") & widths > 1L
  small <- numeric(length(terms))
  trace <- rep(NA_real_, length(terms))
  for (at in width_groups(widths)) {
    if (by_matrix[at[1L]]) {
      for (i in at) {
        e_small <- factor$e + removal_gain(view, factor, terms[i])
        small[i] <- sse_of(e_small)
        trace[i] <- sl_trace(ctx$test, e_small, factor$e)
      }
    } else {
      small[at] <- removal_sse(ctx, view, factor, terms[at])
    }
  }
  sl_change(ctx, terms, list(small = small,
                             large = rep(sse_of(factor$e), length(terms)),
                             rank_small = k - widths,
                             rank_large = rep(k, length(terms)),
                             trace = trace),
            entering = FALSE)
}

# Removals the model's V = (X'X)^-1, coefficients and E follow by downdates
# before they are computed anew from the factor, and the digits the downdates
# may have cancelled (see downdate_removal()) before that.
removal_downdates <- 64L
removal_digits <- 2

# V, the coefficients B and E of the model's columns `cols` (`v`, `beta`,
# `e`), or NULL when the model is too close to rank deficient to score from
# them; `raw` are the columns the data are shrunk to for a factorisation (see
# shrink_data()). `last` is the state of the previous step's model: a model that
# is that one less some columns takes each column j out by the downdate of a
# removal, V - V_.j V_j. / V_jj, B - V_.j B_j. / V_jj and E + B_j.' B_j. /
# V_jj, and one with a column added takes it in by the bordering of an entry
# (see border_removal()), each in O(k^2) instead of a factorisation. A
# downdate that takes most of the variance of another coefficient (a nearly
# collinear pair) loses digits to the cancellation: the state is then
# computed anew, as it is after `removal_downdates` updates or once they may
# have cancelled `removal_digits` digits.
removal_state <- function(ctx, raw, cols, last = NULL) {
  fresh <- is.null(last) || last$downdates >= removal_downdates ||
    last$lost >= removal_digits
  state <- NULL
  if (!fresh && all(cols %in% last$cols)) {
    state <- if (length(cols) == length(last$cols)) {
      last
    } else {
      downdate_removal(last, which(!last$cols %in% cols))
    }
  } else if (!fresh && all(last$cols %in% cols) &&
             length(cols) == length(last$cols) + 1L) {
    state <- border_removal(ctx, last, cols[!cols %in% last$cols])
  }
  if (!is.null(state)) {
    at <- match(cols, state$cols)
    if (!identical(at, seq_along(cols))) {
      state$v <- state$v[at, at, drop = FALSE]
      state$beta <- state$beta[at, , drop = FALSE]
      state$cols <- cols
    }
  } else {
    state <- fresh_removal_state(ctx, shrink_data(ctx, raw), cols)
  }
  state
}

# The state `state` (see removal_state()) with the column `a` added last:
# with w = V X'a its coefficients on the model's columns and d = |a - X w|^2
# the squared distance of a from their span, V gains the border
# [V + w w'/d, -w/d; -w'/d, 1/d], the coefficients of a are b = (a - X w)'Y/d
# (the others less w b) and E loses b'b d. A column this close to the span
# (d, for a unit column, the squared sine of the angle) is left to a
# factorisation; the digits 1/d may cost count with the downdates'.
border_removal <- function(ctx, state, a) {
  x <- ctx$xw[, state$cols, drop = FALSE]
  xa <- ctx$xw[, a]
  w <- state$v %*% crossprod(x, xa)
  r <- xa - x %*% w
  d <- sum(r^2)
  if (!(d >= factor_guard)) return(NULL)
  b <- crossprod(r, ctx$yw) / d
  e <- state$e - crossprod(b) * d
  # A column that explains nearly all of a response's residual leaves E as
  # the difference of two close numbers (at an exact fit, rounding noise of
  # either sign): E is then computed anew.
  if (!all(diagonal(e) >= factor_guard * diagonal(state$e))) return(NULL)
  v <- rbind(cbind(state$v + tcrossprod(w) / d, -w / d), c(-w / d, 1 / d))
  list(cols = c(state$cols, a), v = v,
       beta = rbind(state$beta - w %*% b, b),
       e = e,
       downdates = state$downdates + 1L, lost = state$lost - log10(d))
}

fresh_removal_state <- function(ctx, data, cols) {
  k <- length(cols)
  q <- ctx$n_responses
  r <- cbind(data$xw[, cols, drop = FALSE], data$yw)
  # Data shrunk to these columns (see shrink_data()) is their factor already.
  if (nrow(r) != k + q || any(r[lower.tri(r)] != 0)) {
    r <- qr.R(qr(r, tol = 0))
  }
  if (nrow(r) < k + q) return(NULL)
  rs <- r[seq_len(k), seq_len(k), drop = FALSE]
  if (any(abs(diag(rs)) < factor_guard)) return(NULL)
  inverse <- backsolve(rs, diag(k))
  tail <- r[k + seq_len(q), k + seq_len(q), drop = FALSE]
  list(cols = cols, v = tcrossprod(inverse),
       beta = inverse %*% r[seq_len(k), k + seq_len(q), drop = FALSE],
       e = crossprod(tail), downdates = 0L, lost = 0)
}

# The state `state` (see removal_state()) without the columns at `gone`, or
# NULL where a downdate would lose digits.
downdate_removal <- function(state, gone) {
  v <- state$v
  beta <- state$beta
  e <- state$e
  lost <- state$lost
  for (j in sort(gone, decreasing = TRUE)) {
    vj <- v[, j]
    vjj <- vj[j]
    # The share of each other coefficient's variance that goes with column
    # j: the downdate of its row of V cancels about -log10(1 - share)
    # digits.
    share <- vj^2 / (diag(v) * vjj)
    share[j] <- 0
    top <- max(share)
    if (!(vjj > 0) || !(top <= 1 - factor_guard)) return(NULL)
    lost <- lost - log10(1 - top)
    bj <- beta[j, , drop = FALSE]
    e <- e + crossprod(bj) / vjj
    beta <- beta[-j, , drop = FALSE] - (vj[-j] / vjj) %*% bj
    v <- v[-j, -j, drop = FALSE] - tcrossprod(vj[-j]) / vjj
  }
  list(cols = state$cols[-gone], v = v, beta = beta, e = e,
       downdates = state$downdates + length(gone), lost = lost)
}
