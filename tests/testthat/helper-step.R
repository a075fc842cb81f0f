# A valid forward step on mtcars, with any argument replaced.
step_args <- function(...) {
  args <- list(
    backward = FALSE, blockWidth = 1L, nObs = 32L, sigmaSq = 1,
    tolerance = 1e-7, mvTest = "Pillai", criterion = "AIC",
    responses = as.matrix(mtcars["mpg"]),
    candidates = as.matrix(mtcars[c("cyl", "disp", "hp", "wt")]),
    design = matrix(1, 32, 1), nForced = 0L, totalSS = 1
  )
  replacement <- list(...)
  args[names(replacement)] <- replacement
  args
}

# The registered routine itself, past the argument checks of stepOne().
step_routine <- function(...) .Call("_Tarvex_stepOne", ..., PACKAGE = "Tarvex")

run_step <- function(...) do.call(step_routine, step_args(...))

# The criteria written out from their definitions, for fits made by lm().
reference_criterion <- function(S, nY, p, n, name, sigma_sq, total_ss) {
  switch(name,
    SBC = n * log(S / n) + p * log(n),
    AIC = n * log(S / n) + (2 * p * nY * n + (1 + nY) * nY) / n - 2 / n +
      n + 2,
    AICc = n * log(S / n) + n * (n + p) * nY / (n - p - nY - 1),
    HQ = n * log(S / n) + 2 * p * log(log(n)) * nY / n,
    HQc = n * log(S * S / n) + 2 * p * log(log(n)) * nY / (n - p - nY - 1),
    Rsq = 1 - S / total_ss,
    adjRsq = 1 - (n - 1) * (S / total_ss) / (n - p),
    BIC = {
      q <- sigma_sq * n / S
      n * log(S / n) + (2 * p + 4) * q - q * 2 * q
    },
    CP = 2 * p + S / sigma_sq - n
  )
}

# Residual sum of squares, or the determinant of the residual cross-products.
lm_sse <- function(fit) {
  r <- as.matrix(residuals(fit))
  if (ncol(r) == 1) sum(r^2) else det(crossprod(r))
}

# What one step should return, from an lm() fit of every candidate design.
reference_step <- function(y, design, candidates, width, criterion,
                           backward = FALSE, n_forced = 0L, sigma_sq = 1,
                           total_ss = 1) {
  fit_of <- function(x) lm(y ~ 0 + x)
  y <- as.matrix(y)
  n <- nrow(y)
  rank0 <- fit_of(design)$rank
  designs <- if (backward) {
    count <- (ncol(design) - 1) %/% width - n_forced
    lapply(seq_len(max(count, 0)), function(k) {
      first <- 1 + (n_forced + k - 1) * width
      design[, -(first + seq_len(width)), drop = FALSE]
    })
  } else {
    count <- ncol(candidates) %/% width
    lapply(seq_len(count), function(k) {
      cbind(design, candidates[, (k - 1) * width + seq_len(width), drop = FALSE])
    })
  }
  maximise <- criterion %in% c("Rsq", "adjRsq")
  best <- list(PIC = if (maximise) (if (backward) -1e10 else 0) else 1e10,
               SEQ = -1L, SSE = NA_real_, rank0 = rank0, rank = NA_integer_)
  for (k in seq_along(designs)) {
    fit <- fit_of(designs[[k]])
    if (fit$rank == rank0) next
    S <- lm_sse(fit)
    value <- reference_criterion(S, ncol(y), fit$rank, n, criterion, sigma_sq,
                                 total_ss)
    better <- if (maximise) value > best$PIC else value < best$PIC
    if (isTRUE(better)) {
      best[c("PIC", "SEQ", "SSE", "rank")] <- list(value, k, S, fit$rank)
    }
  }
  best
}

expect_step_equal <- function(actual, expected, label) {
  expect_identical(names(actual), c("PIC", "SEQ", "SSE", "rank0", "rank"))
  expect_identical(actual$SEQ, as.integer(expected$SEQ), label = label)
  expect_identical(actual$rank0, as.integer(expected$rank0), label = label)
  expect_identical(actual$rank, as.integer(expected$rank), label = label)
  expect_equal(actual$PIC, expected$PIC, tolerance = 1e-10, label = label)
  expect_equal(actual$SSE, expected$SSE, tolerance = 1e-10, label = label)
}

iris_numeric <- cbind(
  1, as.matrix(iris[c("Petal.Length", "Petal.Width")]),
  model.matrix(~ Species, iris)[, -1]
)
