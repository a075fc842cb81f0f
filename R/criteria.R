# The criteria a selection scores models by, and the rules that rank
# candidates by them. Every property of a criterion is read from
# `criterion_table`; its formulas are documented in stepwise()'s help.
#
# Each entry has:
# - `value`: function(sse, n, p, q, s2, tss) of the model's residual sum of
#   squares (with several responses the determinant of the residual
#   cross-product matrix) `sse`, the observations `n`, its rank `p`, the
#   responses `q`, the error variance `s2` and the total sum of squares
#   `tss`; vectorised over `sse` and `p`. Scored as the compiled step scores
#   it ("AIC" with the penalty 2, see criterion_value()). NULL for the
#   criteria scored otherwise ("SL" by tests, "CV" by its folds).
# - `better`: "lower" or "higher" values win; "p-value" for "SL", where the
#   smallest p-value enters and the largest leaves.
# - `pole`: NULL, or function(n, p, q) TRUE where a model has no value (at
#   or past the pole); the value is then Inf.
# - `needs`: what the value is made from besides the model's own fit:
#   "sigma_sq" (the full model's mean square error, which needs more rows
#   than its rank, see error_variance()), "total_ss" (see total_ss()),
#   "folds".
# - `penalty`: NULL, or function(value, k, p, q) of the value at the
#   penalty 2 per parameter: the value under the penalty `k`.
# - `by_sse`: NULL when, for a fixed rank, the value always falls (or rises)
#   with the residual sum of squares; otherwise function(n, p) TRUE where it
#   does, `p` the largest rank met (screening relies on it, see screen.R).
# - `compiled`: whether the compiled step knows the criterion.
criterion_table <- list(
  SL = list(better = "p-value"),
  AIC = list(
    value = function(sse, n, p, q, s2, tss) {
      n * log(sse / n) + (2 * p * q * n + (1 + q) * q) / n - 2 / n + n + 2
    },
    # The penalty term is 2pq; k per parameter moves it by (k - 2)pq.
    penalty = function(value, k, p, q) value + (k - 2) * p * q
  ),
  AICc = list(
    value = function(sse, n, p, q, s2, tss) {
      n * log(sse / n) + n * (n + p) * q / (n - p - q - 1)
    },
    pole = function(n, p, q) !(n - p - q - 1 > 0)
  ),
  BIC = list(
    value = function(sse, n, p, q, s2, tss) {
      r <- s2 * n / sse
      n * log(sse / n) + (2 * p + 4) * r - r * 2 * r
    },
    needs = "sigma_sq",
    # Sawa's BIC falls with S at a fixed rank p only while (p + 2)^2 < 4n.
    by_sse = function(n, p) (p + 2)^2 < 4 * n
  ),
  CP = list(
    value = function(sse, n, p, q, s2, tss) 2 * p + sse / s2 - n,
    needs = "sigma_sq"
  ),
  HQ = list(
    value = function(sse, n, p, q, s2, tss) {
      n * log(sse / n) + 2 * p * log(log(n)) * q / n
    }
  ),
  HQc = list(
    value = function(sse, n, p, q, s2, tss) {
      n * log(sse * sse / n) + 2 * p * log(log(n)) * q / (n - p - q - 1)
    },
    pole = function(n, p, q) !(n - p - q - 1 > 0)
  ),
  Rsq = list(
    value = function(sse, n, p, q, s2, tss) 1 - sse / tss,
    better = "higher", needs = "total_ss"
  ),
  adjRsq = list(
    value = function(sse, n, p, q, s2, tss) 1 - (n - 1) * (sse / tss) / (n - p),
    better = "higher", needs = "total_ss"
  ),
  SBC = list(
    value = function(sse, n, p, q, s2, tss) n * log(sse / n) + p * log(n)
  ),
  CV = list(needs = "folds", compiled = FALSE)
)

# The table's entries with their defaults filled in once, so that a step
# reads a criterion's properties without building them again.
criterion_table <- lapply(criterion_table, function(entry) {
  utils::modifyList(list(value = NULL, better = "lower", pole = NULL,
                         needs = character(0), penalty = NULL,
                         by_sse = NULL, compiled = TRUE), entry)
})

# An entry of the table, its defaults filled in.
criterion_entry <- function(criterion) {
  entry <- criterion_table[[criterion]]
  if (is.null(entry)) stop("Unknown criterion \"", criterion, "\".")
  entry
}

# The criteria the compiled step knows, which stepOne() takes.
tarvex_criteria <- names(Filter(function(entry) entry$compiled,
                                criterion_table))

# Whether higher values of `criterion` are better; FALSE for names outside
# the table (the prediction measures of a path, lower is better).
maximised <- function(criterion) {
  entry <- criterion_table[[criterion]]
  !is.null(entry) && entry$better == "higher"
}

has_pole <- function(criterion) !is.null(criterion_entry(criterion)$pole)

# Whether `k` sets the criterion's penalty per parameter.
has_penalty <- function(criterion) {
  !is.null(criterion_entry(criterion)$penalty)
}

criterion_needs <- function(criterion, what) {
  what %in% criterion_entry(criterion)$needs
}

# The criterion of models with residual sums of squares (determinants) `sse`
# and ranks `p`, as the compiled step scores them.
criterion_of <- function(ctx, sse, p, criterion = ctx$criterion) {
  entry <- criterion_entry(criterion)
  if (is.null(entry$value)) return(rep(0, length(sse)))
  n <- ctx$n
  q <- ctx$n_responses
  value <- entry$value(sse, n, p, q, ctx$sigma_sq, ctx$total_ss)
  if (!is.null(entry$pole)) value[entry$pole(n, p, q)] <- Inf
  value
}

# Whether a model of rank `rank` lies at or past the pole of the selection's
# criterion, where it has no value.
past_pole <- function(ctx, rank) {
  pole <- criterion_entry(ctx$criterion)$pole
  !is.null(pole) && !is.na(rank) && pole(ctx$n, rank, ctx$n_responses)
}

# `ctx` with what its criterion needs besides the fits: the error variance
# (from `full`, the fit of the model with every term, see full_model_fit(),
# when given) and the total sum of squares, 1 where the criterion does not
# read them.
with_criterion_inputs <- function(ctx, full = NULL) {
  criterion <- ctx$criterion
  ctx$sigma_sq <- if (criterion_needs(criterion, "sigma_sq")) {
    error_variance(ctx, full %||% full_model_fit(ctx))
  } else {
    1
  }
  ctx$total_ss <- if (criterion_needs(criterion, "total_ss")) {
    total_ss(ctx)
  } else {
    1
  }
  ctx
}

# Whether, at ranks up to `p`, the candidates of one rank rank by their
# residual sums of squares alone.
ranks_by_sse <- function(criterion, n, p) {
  by_sse <- criterion_entry(criterion)$by_sse
  is.null(by_sse) || isTRUE(by_sse(n, p))
}

# The rules that pick among candidates.

# Whether `a` is strictly better than `b` under `criterion`, for values of
# the criterion or, under "SL", p-values (smaller for an entry, larger for a
# removal), element by element. A value that is not a number is never better.
better_than <- function(criterion, entering = TRUE) {
  if (higher_wins(criterion, entering)) {
    function(a, b) as.vector(is_true(a > b))
  } else {
    function(a, b) as.vector(is_true(a < b))
  }
}

# TRUE where `x` is TRUE, FALSE where it is FALSE or NA: `x %in% TRUE`
# without its match().
is_true <- function(x) x & !is.na(x)

higher_wins <- function(criterion, entering = TRUE) {
  better <- criterion_entry(criterion)$better
  if (better == "p-value") !entering else better == "higher"
}

# The value the compiled step's search starts from: a candidate must beat
# it to be taken.
step_start <- function(criterion, backward) {
  if (maximised(criterion)) (if (backward) -1e10 else 0) else 1e10
}

# The position of the best of the numbers `values` by `better(a, b)` (see
# better_than()): strictly better wins, so the earliest of equal values
# stays, and a value that is not a number is never taken. With `start`, a
# value must beat it; 0 when none is taken.
best_index <- function(values, better, start = NULL) {
  values <- as.double(values)
  taken <- if (is.null(start)) !is.na(values) else better(values, start)
  if (!any(taken)) return(0L)
  values[!taken] <- NA
  # The first of the extreme values: which.max() and which.min() keep it.
  if (better(1, 0)) which.max(values) else which.min(values)
}

# The best of the changes `changes` (NULL for none) of a step, in term order.
pick_best <- function(changes, criterion, entering) {
  changes <- Filter(Negate(is.null), changes)
  if (length(changes) == 0) return(NULL)
  changes <- changes[order(vapply(changes, `[[`, integer(1), "term"))]
  key <- if (criterion == "SL") "p" else "value"
  values <- vapply(changes, function(change) {
    as.double(change[[key]] %||% NA_real_)
  }, numeric(1))
  at <- best_index(values, better_than(criterion, entering))
  if (at == 0L) NULL else changes[[at]]
}
