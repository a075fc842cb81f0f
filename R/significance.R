# The test of a nested pair of models under "SL" and its p-value, for the
# scoring of a step's candidates and for the history alike.

# The F statistic and degrees of freedom of the test of the larger model of a
# pair against the smaller, vectorised over candidates: `df_h` the difference
# of the ranks, `nu` the residual degrees of freedom of the larger model,
# `d_small` and `d_large` their residual sums of squares (determinants). One
# response (`q` 1): the partial F test of add1() and drop1(). Several: the
# multivariate test `test` as anova.mlm() makes it, Wilks' from the
# determinants, Pillai's and the Hotelling-Lawley trace from `trace`, the
# trace of H E_small^-1 or H E_large^-1 (H = E_small - E_large). Also the
# test's own statistic, and `worse` where the larger model fits no better by
# it: no evidence for its block, whose p-value is 1.
sl_test <- function(test, q, df_h, nu, d_small, d_large, trace = NULL) {
  if (q == 1) {
    return(list(F = ((d_small - d_large) / df_h) / (d_large / nu),
                df1 = df_h, df2 = nu, statistic = NULL,
                worse = d_large > d_small))
  }
  s <- pmin(df_h, q)
  m <- (abs(q - df_h) - 1) / 2
  n <- (nu - q - 1) / 2
  if (test == "Wilks") {
    g <- df_h^2 + q^2 - 5
    t <- ifelse(g > 0, sqrt(((q * df_h)^2 - 4) / pmax(g, 1)), 1)
    d2 <- (nu - (q - df_h + 1) / 2) * t - (q * df_h - 2) / 2
    lambda <- d_large / d_small
    l <- lambda^(1 / t)
    return(list(F = ((1 - l) * d2) / (l * q * df_h), df1 = q * df_h, df2 = d2,
                statistic = lambda, worse = lambda > 1))
  }
  if (test == "Pillai") {
    v <- trace
    list(F = (v * (2 * n + s + 1)) / ((s - v) * (2 * m + s + 1)),
         df1 = s * (2 * m + s + 1), df2 = s * (2 * n + s + 1), statistic = v,
         worse = v < 0)
  } else {
    u <- trace
    e <- 2 * (n * s + 1)
    list(F = (u * e) / (s * s * (2 * m + s + 1)), df1 = s * (2 * m + s + 1),
         df2 = e, statistic = u, worse = u < 0)
  }
}

# For a hypothesis of one degree of freedom both traces follow from Wilks'
# Lambda = det(E_large) / det(E_small): H has rank one, so Pillai's trace is
# 1 - Lambda and the Hotelling-Lawley trace 1 / Lambda - 1.
one_df_trace <- function(test, d_small, d_large) {
  lambda <- d_large / d_small
  if (test == "Pillai") 1 - lambda else 1 / lambda - 1
}

# The p-value of each test `tests` (see sl_test()) from R's F tail: 1 where
# the larger model fits no better, NA for a statistic that is not a number.
sl_p_value <- function(tests) {
  p <- stats::pf(tests$F, tests$df1, tests$df2, lower.tail = FALSE)
  p[tests$worse %in% TRUE] <- 1
  p
}

# The p-value of each test `tests` (see sl_test()) from R's F tail, with the
# logarithms of both tails, which keep their digits where p or 1 - p lies
# below the range of doubles; and the significance value the compiled step
# gives the same test: log10(p) on the side of large statistics, -log10(1 -
# p) on the side of small ones, the side chosen at the branch point of its
# incomplete beta function. A test with no value (a statistic that is not a
# number) gives NA throughout; one where the larger model fits no better
# gives p = 1.
sl_tail <- function(tests) {
  f <- tests$F
  df1 <- tests$df1
  df2 <- tests$df2
  log_upper <- stats::pf(f, df1, df2, lower.tail = FALSE, log.p = TRUE)
  log_lower <- stats::pf(f, df1, df2, log.p = TRUE)
  x <- df2 / (abs(f) * df1 + df2)
  a <- df2 / 2
  b <- df1 / 2
  value <- ifelse(x < (1 + a) / (a + b + 2), log_upper / log(10),
                  -log_lower / log(10))
  value[abs(x - 0.5) < 1e-30 & abs(a - b) < 1e-30] <- 0.5
  # The routine's value of a statistic of 0, whose p-value is 1.
  value[abs(x - 1) < 1e-30] <- 0
  worse <- tests$worse %in% TRUE
  log_upper[worse] <- 0
  log_lower[worse] <- -Inf
  value[worse] <- Inf
  none <- is.na(f) & !worse
  log_upper[none] <- NA_real_
  log_lower[none] <- NA_real_
  value[none] <- NA_real_
  list(p = sl_p_value(tests), log_upper = log_upper, log_lower = log_lower,
       value = value)
}

# The change under "SL" among candidates of a step, each a nested pair of
# models: for an entry the candidate is the larger model and the one with the
# smallest p-value is taken, for a removal the candidate is the smaller model
# and the one with the largest p-value is taken; of equal p-values the
# earliest term in term order. `scores` has, for each of `terms`, the
# residual sums of squares (determinants) `small` and `large`, the ranks
# `rank_small` and `rank_large`, and with several responses under Pillai's or
# the Hotelling-Lawley test the `trace` that test needs where the hypothesis
# has more than one degree of freedom. The change carries the test for the
# history. NULL when no candidate has a test.
sl_change <- function(ctx, terms, scores, entering) {
  q <- ctx$n_responses
  df_h <- scores$rank_large - scores$rank_small
  trace <- NULL
  if (q > 1 && ctx$test != "Wilks") {
    trace <- scores$trace %||% rep(NA_real_, length(terms))
    one <- df_h == 1
    trace[one] <- one_df_trace(ctx$test, scores$small[one],
                               scores$large[one])
  }
  tests <- sl_test(ctx$test, q, df_h, ctx$n - scores$rank_large,
                   scores$small, scores$large, trace)
  tail <- sl_tail(tests)
  # The larger model must have the larger rank for the test to mean anything.
  key <- if (entering) tail$log_upper else tail$log_lower
  key[!(df_h > 0)] <- NA_real_
  # The smallest log tail: the smallest p-value, or for a removal the largest.
  at <- best_index(key, better_than("SL", entering = TRUE))
  if (at == 0L) return(NULL)
  candidate <- if (entering) "large" else "small"
  list(term = terms[at], value = tail$value[at],
       sse = scores[[candidate]][at],
       rank = scores[[paste0("rank_", candidate)]][at],
       rank0 = scores[[paste0("rank_", if (entering) "small" else "large")]][at],
       p = tail$p[at],
       test = list(F = tests$F[at], df1 = tests$df1[at], df2 = tests$df2[at],
                   p = tail$p[at]))
}
