# Rank at a loose tolerance: a column whose distance from the span of the
# others (all scaled to unit length) is below `tolerance` adds no rank. lm()'s
# own QR applies the same test with `tol`, column by column relative to each
# column's norm, so a loop of lm(tol = tolerance) fits is the reference.

near_aliased_data <- function(seed) {
  set.seed(seed)
  n <- 200
  x <- matrix(rnorm(n * 12), n)
  # Columns 7 to 11 are columns 1 to 5 plus noise of sizes on both sides of
  # the tolerances tried.
  for (j in 1:5) x[, j + 6] <- x[, j] + rnorm(n, sd = 10^runif(1, -4, -0.5))
  d <- data.frame(x)
  d$y <- drop(x %*% rnorm(12)) + rnorm(n)
  d
}

# x1, x2 and x3 = x1 + 0.01 z3, x2 = z3 + 0.05 z2: in formula order x3's
# distance from the span of x1 and x2 is about 5e-4, so that the entry of x2
# aliases x3 at a tolerance of 1e-3; with `x4`, a column of its own.
entry_aliasing_data <- function(n, x4 = FALSE) {
  set.seed(3)
  x1 <- rnorm(n)
  z2 <- rnorm(n)
  z3 <- rnorm(n)
  d <- data.frame(x1 = x1, x2 = z3 + 0.05 * z2, x3 = x1 + 0.01 * z3)
  if (x4) d$x4 <- rnorm(n)
  d$y <- d$x1 + d$x2 + 3 * z2 + 30 * z3 + (if (x4) 0.3 * d$x4 else 0) +
    rnorm(n)
  d
}

# AIC path of a selection made from lm(tol = tolerance) fits, by the package's
# rules: a term that adds no rank is never entered; terms all of whose columns
# lm() aliases leave first, the last in formula order first; otherwise the
# best change while it lowers AIC.
lm_tol_path <- function(d, direction, tolerance) {
  terms <- setdiff(names(d), "y")
  fit_of <- function(model) {
    rhs <- if (length(model)) paste(model, collapse = " + ") else "1"
    lm(as.formula(paste("y ~", rhs)), d, tol = tolerance)
  }
  aic <- function(fit) extractAIC(fit)[2]
  model <- if (direction == "forward") character(0) else terms
  path <- character(0)
  repeat {
    fit <- fit_of(model)
    if (direction == "backward") {
      aliased <- names(which(is.na(coef(fit))))
      if (length(aliased)) {
        term <- tail(intersect(model, aliased), 1)
        model <- setdiff(model, term)
        path <- c(path, paste("-", term))
        next
      }
      options <- setdiff(model, character(0))
      values <- vapply(options, function(t) aic(fit_of(setdiff(model, t))),
                       numeric(1))
      if (!length(values) || min(values) >= aic(fit)) break
      term <- options[which.min(values)]
      model <- setdiff(model, term)
      path <- c(path, paste("-", term))
    } else {
      options <- setdiff(terms, model)
      fits <- lapply(options, function(t) fit_of(c(model, t)))
      raises <- vapply(fits, function(f) f$rank > fit$rank, logical(1))
      values <- vapply(fits, aic, numeric(1))
      values[!raises] <- Inf
      if (!length(values) || min(values) >= aic(fit)) break
      term <- options[which.min(values)]
      model <- c(model, term)
      path <- c(path, paste("+", term))
    }
  }
  path
}

test_that("rank follows `tolerance` in both engines, as lm(tol =) decides it", {
  for (seed in c(2, 3, 5, 6, 7)) {
    d <- near_aliased_data(seed)
    for (tolerance in c(1e-3, 0.05)) {
      for (direction in c("forward", "backward")) {
        expected <- lm_tol_path(d, direction, tolerance)
        for (engine in c("reduced", "full")) {
          sel <- suppressWarnings(stepwise(y ~ ., d, direction = direction,
                                           tolerance = tolerance,
                                           engine = engine))
          expect_identical(steps_of(sel), expected,
                           label = paste(seed, tolerance, direction, engine))
        }
      }
    }
  }
})

test_that("a removal that lets an aliased column add rank again is scored as lm() fits it", {
  # cyl:gear has two aliased columns, which depend on hp:cyl: without hp:cyl
  # one of them adds rank again, so that removal takes one degree of freedom
  # (drop1()'s Df), not two.
  d <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
  full <- lm(mpg ~ (wt + hp + cyl + gear)^2, d)
  dropped <- drop1(full, k = 2)
  sel <- stepwise(mpg ~ (wt + hp + cyl + gear)^2, d, direction = "backward",
                  max_steps = 1)
  best <- which.min(dropped$AIC[-1]) + 1L
  expect_identical(sel$history$term, rownames(dropped)[best])
  expect_equal(sel$history$value,
               dropped$AIC[best] + nrow(d) + 2, tolerance = 1e-9)
})

test_that("a column entered before a nearly aliased one in formula order can alias it", {
  # x3 lies within about 0.01 of x1, and x2 within 0.05 of the span of x1 and
  # x3, both above the tolerance 1e-3; but in formula order x3 comes after x2,
  # and its distance from the span of x1 and x2 is about 5e-4: lm(tol = 1e-3)
  # aliases it once x2 is in. An entry far from the model may keep the rank
  # without a QR; this one must not.
  n <- 200
  d <- entry_aliasing_data(n)
  expect_false(anyNA(coef(lm(y ~ x1 + x3, d, tol = 1e-3))))
  aliased <- names(which(is.na(coef(lm(y ~ x1 + x2 + x3, d, tol = 1e-3)))))
  expect_identical(aliased, "x3")
  for (engine in c("reduced", "full")) {
    sel <- stepwise(y ~ x1 + x2 + x3, d, start = ~ x1 + x3,
                    direction = "both", tolerance = 1e-3, engine = engine)
    expect_identical(sel$history$term, c("x2", "x3"), label = engine)
    expect_match(sel$history$note[2], "^aliased", label = engine)
  }
})

test_that("each step's value, RSS and df are those of lm(tol =) of the model after it, at every tolerance", {
  # The fixture above with a column of its own: at 1e-7 nothing is aliased,
  # at 1e-3 the entry of x2 aliases x3 (which comes after it), at 0.05 x3 is
  # aliased from the start.
  n <- 200
  d <- entry_aliasing_data(n, x4 = TRUE)
  terms <- c("x1", "x2", "x3", "x4")
  fit_of <- function(model, tolerance) {
    rhs <- paste(c("1", terms[terms %in% model]), collapse = " + ")
    lm(as.formula(paste("y ~", rhs)), d, tol = tolerance)
  }
  # Each criterion as a function of the lm() fit.
  references <- list(
    AIC = function(f) extractAIC(f)[2] + n + 2,
    SBC = function(f) extractAIC(f, k = log(n))[2],
    AICc = function(f) {
      p <- f$rank
      extractAIC(f, k = 0)[2] + n * (n + p) / (n - p - 2)
    }
  )
  cases <- expand.grid(tolerance = c(1e-7, 1e-3, 0.05),
                       criterion = c(names(references), "SL"),
                       setting = names(engine_settings),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    what <- paste(case$tolerance, case$criterion, case$setting)
    args <- c(list(y ~ x1 + x2 + x3 + x4, d, start = ~ x1 + x3,
                   direction = "both", tolerance = case$tolerance,
                   criterion = case$criterion),
              if (case$criterion == "SL") list(sle = 0.5, sls = 0.5),
              engine_settings[[case$setting]])
    sel <- do.call(stepwise, args)
    h <- sel$history
    expect_gt(nrow(h), 0)
    model <- c("x1", "x3")
    for (s in seq_len(nrow(h))) {
      before <- fit_of(model, case$tolerance)
      model <- if (h$action[s] == "enter") c(model, h$term[s]) else
        setdiff(model, h$term[s])
      after <- fit_of(model, case$tolerance)
      label <- paste(what, "step", s)
      if (case$criterion == "SL") {
        if (grepl("^aliased", h$note[s])) {
          expect_identical(deviance(after), deviance(before), label = label)
          next
        }
        pair <- if (h$action[s] == "enter") list(before, after) else
          list(after, before)
        a <- anova(pair[[1]], pair[[2]])
        expect_equal(c(h$F[s], h$df1[s], h$df2[s], h$p[s]),
                     c(a$F[2], a$Df[2], a$Res.Df[2], a$`Pr(>F)`[2]),
                     tolerance = 1e-8, label = label)
      } else {
        expect_equal(h$value[s], references[[case$criterion]](after),
                     tolerance = 1e-8, label = label)
      }
    }
    final <- fit_of(model, case$tolerance)
    expect_equal(deviance(sel), deviance(final), tolerance = 1e-8,
                 label = what)
    expect_identical(sel$df.residual, final$df.residual, label = what)
  }
})

test_that("with nothing near its tolerance, the near-aliased fixture takes step()'s path and values", {
  n <- 200
  d <- entry_aliasing_data(n, x4 = TRUE)
  ref <- stats::step(lm(y ~ x1 + x3, d), trace = 0,
                     scope = list(lower = ~ 1, upper = ~ x1 + x2 + x3 + x4))
  for (setting in names(engine_settings)) {
    sel <- do.call(stepwise, c(list(y ~ x1 + x2 + x3 + x4, d,
                                    start = ~ x1 + x3, direction = "both"),
                               engine_settings[[setting]]))
    expect_identical(steps_of(sel), as.character(ref$anova$Step[-1]),
                     label = setting)
    expect_equal(sel$history$value - n - 2, ref$anova$AIC[-1],
                 tolerance = 1e-8, label = setting)
  }
})

test_that("the trace shows an entry that aliases a model column at the value the step takes", {
  n <- 200
  d <- entry_aliasing_data(n)
  expected <- extractAIC(lm(y ~ x1 + x2 + x3, d, tol = 1e-3))[2] + n + 2
  for (engine in c("reduced", "full")) {
    out <- capture.output(sel <- stepwise(y ~ x1 + x2 + x3, d,
                                          start = ~ x1 + x3,
                                          direction = "both",
                                          tolerance = 1e-3, engine = engine,
                                          trace = TRUE))
    line <- grep("^ *\\+ x2", out, value = TRUE)[1]
    expect_equal(as.numeric(sub("^ *\\+ x2 +", "", line)), expected,
                 tolerance = 1e-5, label = engine)
    expect_equal(sel$history$value[1], expected, tolerance = 1e-9,
                 label = engine)
  }
})

test_that("predictors whose squares leave the double range select as step() does", {
  set.seed(7)
  base <- data.frame(x1 = rnorm(500), x2 = rnorm(500), x3 = rnorm(500))
  base$y <- 1 + 2 * base$x1 - base$x2 + rnorm(500)
  for (s in c(1e-170, 1e155)) {
    d <- transform(base, x1 = s * x1)
    for (direction in c("forward", "backward")) {
      start <- if (direction == "forward") y ~ 1 else y ~ x1 + x2 + x3
      ref <- step(lm(start, d), y ~ x1 + x2 + x3, direction = direction,
                  trace = 0)
      fit <- lm(formula(ref), d)
      for (engine in c("reduced", "full")) {
        label <- paste(s, direction, engine)
        sel <- stepwise(y ~ x1 + x2 + x3, d, direction = direction,
                        engine = engine)
        expect_setequal(sel$selected, attr(terms(ref), "term.labels"))
        expect_equal(coef(sel), coef(fit)[names(coef(sel))],
                     tolerance = 1e-10, label = label)
        expect_equal(deviance(sel), deviance(fit), tolerance = 1e-10,
                     label = label)
      }
    }
  }
})

test_that("a response whose squares underflow says why it has no AIC", {
  set.seed(7)
  d <- data.frame(x1 = rnorm(50), x2 = rnorm(50))
  d$y <- 1e-170 * (1 + rnorm(50))
  expect_warning(stepwise(y ~ x1 + x2, d, direction = "forward"),
                 "its residual sum of squares is 0 (an exact fit",
                 fixed = TRUE)
})
