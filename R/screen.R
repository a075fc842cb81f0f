# Screening for the reduced engine, for removals from a model too close to
# rank deficient to be scored from its factor (see factor_removal()): which
# candidates of a step can be the best one. With one response, every
# criterion but Sawa's BIC at small n ranks the candidates of a group of
# one-column terms (the same change of rank for each) by the change in the
# residual sum of squares alone, and one QR gives that change for every
# candidate at once. The step then fits and scores, from scratch, only the
# candidates that can win, so it takes the term the whole group would give
# it, with the same value to rounding; candidates close to aliased, whose
# change is computed least accurately, are always fitted.

# Candidates whose change lies within this fraction of the best are fitted, at
# least `screen_keep` of them; rounding in the changes is far below it.
screen_margin <- 1e-6
screen_keep <- 3L

# Below this distance from the span of the model (the sine of the angle, for
# unit columns) a candidate's change is not trusted to rank it: 1e-4 keeps the
# rounding in the change far below `screen_margin`, and ten times the rank
# tolerance keeps candidates the rule only just lets through.
near_span <- function(ctx) max(1e-4, 10 * ctx$tolerance)

screening_applies <- function(ctx, criterion = ctx$criterion) {
  # Ranks here are at most the columns.
  isTRUE(ctx$reduced) && ctx$n_responses == 1L &&
    ranks_by_sse(criterion, ctx$n, ncol(ctx$xw))
}

# The terms of `terms` worth fitting: every term wider than one column, and
# those one-column terms whose change `delta` (larger is better when
# `largest`) comes close to the best, or that are near-aliased (`near`).
screened <- function(view, terms, delta, near, largest) {
  ones <- terms[view$widths[terms] == 1L]
  score <- if (largest) delta else -delta
  clear <- which(!near)
  keep <- near
  if (length(clear)) {
    ranked <- clear[order(score[clear], decreasing = TRUE)]
    best <- score[ranked[1L]]
    close <- score[clear] >= best - screen_margin * max(abs(best), 1e-300)
    keep[clear[close]] <- TRUE
    keep[ranked[seq_len(min(screen_keep, length(ranked)))]] <- TRUE
  }
  sort(c(ones[keep], terms[view$widths[terms] != 1L]))
}

# Removals: the rise in the residual sum of squares when each one-column term
# leaves, beta_j^2 / [(X'X)^-1]_jj, from the triangular factor of the model's
# columns and the response. A model close to rank deficient is not screened.
screen_removals <- function(ctx, view, data, terms) {
  ones <- terms[view$widths[terms] == 1L]
  if (!screening_applies(ctx) || length(ones) <= screen_keep) return(terms)
  cols <- view$model$cols
  k <- length(cols)
  r <- qr.R(qr(cbind(data$xw[, cols, drop = FALSE], data$yw), tol = 0))
  if (nrow(r) < k + 1L) return(terms)
  rs <- r[seq_len(k), seq_len(k), drop = FALSE]
  # With unit columns |R_jj| is the sine of the angle between column j and the
  # span of the columns before it.
  if (any(abs(diag(rs)) < near_span(ctx))) return(terms)
  inverse <- backsolve(rs, diag(k))
  beta <- drop(inverse %*% r[seq_len(k), k + 1L])
  rise <- beta^2 / rowSums(inverse^2)
  at <- match(unlist(view$term_cols[ones]), cols)
  screened(view, terms, rise[at], rep(FALSE, length(ones)), largest = FALSE)
}
