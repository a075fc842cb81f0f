# Seeded benchmark data, without the rest of common.R (for fresh processes).
# Seeded data: `n` rows, `p` columns, the first `effects` of them with effects.
bench_data <- function(n, p, n_responses = 1, effects = 20, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(seq(2, 0.1, length.out = min(effects, p)), rep(0, max(p - effects, 0)))
  y <- x %*% matrix(beta, p, n_responses) +
    matrix(stats::rnorm(n * n_responses, sd = 3), n, n_responses)
  colnames(y) <- paste0("y", seq_len(n_responses))
  list(x = x, y = y)
}

# A data frame of `n` rows: the response `y` and 100 candidates x1..x100, the
# rows of bench_data(n, 100) (to rounding in `y`), built a column at a time so
# that no garbage of its making is left for a measured call to reuse.
bench_frame <- function(n, p = 100, effects = 20) {
  set.seed(1)
  frame <- data.frame(y = numeric(n))
  for (j in seq_len(p)) frame[[paste0("x", j)]] <- stats::rnorm(n)
  beta <- seq(2, 0.1, length.out = min(effects, p))
  y <- stats::rnorm(n, sd = 3)
  for (j in seq_along(beta)) y <- y + beta[j] * frame[[j + 1L]]
  frame$y <- y
  frame
}

# The selection stepwise(upper, frame) prepares, by AIC with its defaults, for
# timing or measuring the preparation and the steps apart.
prepared_selection <- function(frame, upper) {
  ctx <- Tarvex:::prepare_selection(call("stepwise", data = quote(frame)),
                                    upper, environment(), "reduced")
  ctx$criterion <- "AIC"
  ctx$test <- "Pillai"
  ctx$tolerance <- 1e-7
  ctx$include <- integer(0)
  ctx$sigma_sq <- 1
  ctx$total_ss <- 1
  ctx$na_action <- "na.omit"
  ctx
}
