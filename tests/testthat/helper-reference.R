# References for whole selections, independent of the package: stats::step(),
# and loops of add1(), drop1() and anova() refits that follow the rules
# stepwise() documents. A case is a list with `formula`, `data` and optional
# `weights` and `subset`, as stepwise() takes them.

# The rows every model of a case is fitted on: the formula's variables on the
# complete rows of the subset, the weights as column `.w`, and the formula
# with its `.` written out.
ref_rows <- function(case) {
  formula <- formula(terms(case$formula, data = case$data))
  keep <- case$subset %||% rep(TRUE, nrow(case$data))
  keep <- if (is.logical(keep)) which(keep) else seq_len(nrow(case$data))[keep]
  rows <- case$data[keep, , drop = FALSE]
  weighted <- !is.null(case$weights)
  if (weighted) rows$.w <- case$weights[keep]
  vars <- c(all.vars(formula), if (weighted) ".w")
  complete <- stats::complete.cases(rows[vars])
  list(formula = formula, rows = rows[complete, vars, drop = FALSE],
       index = keep[complete], weighted = weighted, case = case,
       labels = attr(terms(formula), "term.labels"),
       include = case$include %||% character(0))
}

# The coefficients lm() gives the model with the terms `labels` on the rows
# of the case the selection uses. (Its terms are evaluated on the whole data
# first, as lm() evaluates them, which sets the basis of a poly() term.)
ref_coef <- function(ref, labels) {
  if (is.null(ref$case)) return(NULL)
  args <- list(ref_formula(ref, labels), data = ref$case$data,
               subset = ref$index)
  args$weights <- ref$case$weights
  coef(do.call(lm, args))
}

# lm() on the case's rows with the rows inlined in its call, so that step(),
# update(), add1() and drop1() refit it from anywhere; `tol` is lm()'s.
ref_lm <- function(ref, labels = ref$labels, tol = NULL) {
  formula <- ref_formula(ref, labels)
  call <- if (ref$weighted) {
    bquote(lm(.(formula), data = .(ref$rows), weights = .w))
  } else {
    bquote(lm(.(formula), data = .(ref$rows)))
  }
  call$tol <- tol
  eval(call)
}

# The model of the case with the terms `labels` only, kept in formula order.
ref_formula <- function(ref, labels) {
  rhs <- c(if (attr(terms(ref$formula), "intercept") == 0) "0",
           ref$labels[ref$labels %in% labels])
  if (length(rhs) == 0) rhs <- "1"
  stats::as.formula(paste(deparse1(ref$formula[[2]]), "~",
                          paste(rhs, collapse = " + ")),
                    env = environment(ref$formula))
}

# stepwise() on a case. Its data, weights and subset are reached by name from
# the formula's environment, where stepwise(), as lm(), looks for them, so
# that the call stays short.
ref_stepwise <- function(case, ...) {
  env <- new.env(parent = environment(case$formula) %||% globalenv())
  env$.case_data <- case$data
  env$.case_weights <- case$weights
  env$.case_subset <- case$subset
  formula <- case$formula
  environment(formula) <- env
  call <- as.call(c(quote(Tarvex::stepwise), formula, quote(.case_data),
                    weights = if (!is.null(case$weights)) quote(.case_weights),
                    subset = if (!is.null(case$subset)) quote(.case_subset),
                    include = if (!is.null(case$include)) list(case$include),
                    list(...)))
  eval(call, env)
}

# What step() does with criterion extractAIC(k = k) from the model with the
# `include` terms (forward) or the whole one (backward), never below them:
# its steps and criterion values after each step, and the coefficients of its
# final model (refitted by ref_coef(), which also names an interaction as the
# formula does, not by the order its variables entered in).
step_reference <- function(ref, direction, k) {
  start <- if (direction == "backward") ref$labels else ref$include
  result <- stats::step(ref_lm(ref, start),
                        scope = list(lower = ref_formula(ref, ref$include),
                                     upper = ref$formula),
                        direction = direction, k = k, trace = 0)
  path <- trimws(as.character(result$anova$Step[-1]))
  final <- Reduce(function(labels, change) {
    term <- substring(change, 3)
    if (startsWith(change, "+")) c(labels, term) else setdiff(labels, term)
  }, path, start)
  list(path = path, value = result$anova$AIC[-1], coef = ref_coef(ref, final))
}

# The removable terms of `fit` (not in `keep`) that add no rank to the other
# terms: removing one leaves the rank unchanged (drop1()'s Df of 0), last in
# formula order first, as step() takes them. Empty when `fit` has full rank.
aliased_terms <- function(ref, fit, current, keep, tol) {
  if (!anyNA(as.matrix(coef(fit)))) return(character(0))
  terms <- setdiff(rev(drop.scope(fit)), keep)
  terms[vapply(terms, function(term) {
    ref_lm(ref, setdiff(current, term), tol)$rank == fit$rank
  }, logical(1))]
}

# One step's candidates, as rows of term, value (the criterion after the
# change), F, df1, df2 and p. A candidate that leaves the rank unchanged is
# not offered. One response: add1() and drop1() with extractAIC(k = k), or,
# with a criterion `score` of the fit or lm()'s `tol`, a refit of each
# candidate and anova(); several responses: anova.mlm() of each nested pair
# with the test `test`.
ref_candidates <- function(ref, fit, current, entering, k, test, score, tol) {
  terms <- if (entering) add.scope(fit, terms(ref$formula)) else
    drop.scope(fit)
  out <- data.frame(term = character(0), value = numeric(0), F = numeric(0),
                    df1 = numeric(0), df2 = numeric(0), p = numeric(0))
  if (length(terms) == 0) return(out)
  if (is.null(test) && is.null(score) && is.null(tol)) {
    if (entering) {
      a <- add1(fit, ref$formula, test = "F", k = k)[-1, , drop = FALSE]
      df2 <- fit$df.residual - a$Df
    } else {
      a <- drop1(fit, test = "F", k = k)[-1, , drop = FALSE]
      df2 <- rep(fit$df.residual, nrow(a))
    }
    out <- data.frame(term = rownames(a), value = a$AIC, F = a$`F value`,
                      df1 = a$Df, df2 = df2, p = a$`Pr(>F)`)
    return(out[!is.na(out$df1) & out$df1 != 0, ])
  }
  for (term in terms) {
    other <- ref_lm(ref, if (entering) c(current, term) else
      setdiff(current, term), tol)
    if (other$rank == fit$rank) next
    pair <- if (entering) list(fit, other) else list(other, fit)
    table <- if (is.null(test)) {
      anova(pair[[1]], pair[[2]])
    } else {
      anova(pair[[1]], pair[[2]], test = test)
    }
    row <- if (is.null(test)) {
      data.frame(F = table$F[2], df1 = table$Df[2],
                 df2 = table$Res.Df[2], p = table$`Pr(>F)`[2])
    } else {
      data.frame(F = table$`approx F`[2], df1 = table$`num Df`[2],
                 df2 = table$`den Df`[2], p = table$`Pr(>F)`[2])
    }
    value <- if (!is.null(score)) score(other) else
      if (is.null(test)) extractAIC(other, k = k)[2] else NA_real_
    aic <- if (is.null(test)) extractAIC(other)[2] else NA_real_
    out <- rbind(out, cbind(data.frame(term = term, value = value), row,
                            aic = aic))
  }
  out
}

# A selection by stepwise()'s rules made of refits: under "SL" (neither `k`
# nor `score`) a term enters when its p-value is at most `sle` (and below 1:
# a block with p = 1 fits no better) and leaves when it exceeds `sls`;
# otherwise a change is made when it lowers the criterion, extractAIC(k = k)
# or `score(fit)`, strictly. A model whose score is Inf (past the pole of
# AICc or HQc) loses the term whose removal AIC prefers. The best candidate
# is the first of equal ones in formula order. A removable term that adds no
# rank to the others leaves first (the last such one). The `include` terms of
# the case are in every model. "both" starts as
# forward and after each entry removes what qualifies; a term that would
# re-enter right after its removal ends it. `test` names the anova.mlm() test
# of several responses, `tol` the rank tolerance of lm().
reference_loop <- function(ref, direction, k = NULL, sle = 0.15, sls = 0.15,
                           test = NULL, score = NULL, tol = NULL) {
  by_level <- is.null(k) && is.null(score)
  value_of <- function(fit) {
    if (by_level) NA else if (!is.null(score)) score(fit) else
      extractAIC(fit, k = k)[2]
  }
  current <- if (direction == "backward") ref$labels else ref$include
  fit <- ref_lm(ref, current, tol)
  value <- value_of(fit)
  max_steps <- 2 * length(ref$labels) + 1
  steps <- list()
  candidates <- function(entering) {
    ref_candidates(ref, fit, current, entering, k %||% 2, test, score, tol)
  }
  take <- function(action, change) {
    steps[[length(steps) + 1]] <<- cbind(action = action, change)
    current <<- if (action == "enter") c(current, change$term) else
      setdiff(current, change$term)
    fit <<- ref_lm(ref, current, tol)
    value <<- value_of(fit)
  }
  remove <- function() {
    aliased <- aliased_terms(ref, fit, current, ref$include, tol)
    if (length(aliased)) {
      take("remove", data.frame(term = aliased[1], value = value, F = NA,
                                df1 = NA, df2 = NA, p = NA))
      return(TRUE)
    }
    cands <- candidates(FALSE)
    cands <- cands[!cands$term %in% ref$include, , drop = FALSE]
    if (nrow(cands) == 0) return(FALSE)
    pole <- identical(value, Inf)
    best <- if (by_level) which.max(cands$p) else
      if (pole) which.min(cands$aic) else which.min(cands$value)
    ok <- pole ||
      if (by_level) cands$p[best] > sls else cands$value[best] < value
    if (!ok) return(FALSE)
    take("remove", cands[best, names(cands) != "aic"])
    TRUE
  }
  if (direction == "backward") {
    while (length(steps) < max_steps && remove()) NULL
  } else {
    just_removed <- FALSE
    last_removed <- NA
    repeat {
      if (length(steps) >= max_steps) break
      cands <- candidates(TRUE)
      if (nrow(cands) == 0) break
      best <- if (by_level) which.min(cands$p) else which.min(cands$value)
      ok <- if (by_level) cands$p[best] <= sle && cands$p[best] < 1 else
        cands$value[best] < value
      if (!ok || (just_removed && cands$term[best] == last_removed)) break
      take("enter", cands[best, names(cands) != "aic"])
      just_removed <- FALSE
      if (direction == "both") {
        while (length(steps) < max_steps && remove()) {
          just_removed <- TRUE
          last_removed <- steps[[length(steps)]]$term
        }
      }
    }
  }
  out <- do.call(rbind, steps)
  if (is.null(out)) {
    out <- data.frame(action = character(0), term = character(0),
                      value = numeric(0), F = numeric(0), df1 = numeric(0),
                      df2 = numeric(0), p = numeric(0))
  }
  out$path <- paste(ifelse(out$action == "enter", "+", "-"), out$term)
  rownames(out) <- NULL
  list(steps = out, selected = ref$labels[ref$labels %in% current],
       coef = ref_coef(ref, current))
}

# The coefficients of a selection equal the reference's, matched by name.
expect_same_coef <- function(sel, expected, label) {
  got <- as.matrix(coef(sel))
  expected <- as.matrix(expected)
  same <- identical(sort(rownames(got)), sort(rownames(expected)))
  expect_identical(sort(rownames(got)), sort(rownames(expected)),
                   label = paste(label, "coefficient names"))
  if (same) {
    expect_equal(got[rownames(expected), , drop = FALSE], expected,
                 tolerance = 1e-8, label = label)
  }
}

# A selection under "SL" took the reference loop's steps with its tests.
expect_sl_agrees <- function(sel, expected, label) {
  h <- sel$history
  expect_identical(steps_of(sel), expected$steps$path, label = label)
  if (!identical(steps_of(sel), expected$steps$path)) return(invisible())
  for (column in c("F", "df1", "df2", "p")) {
    # A step with no test (a term that adds no rank) has NA of either type.
    expect_equal(h[[column]], as.double(expected$steps[[column]]),
                 tolerance = 1e-8, label = paste(label, column))
  }
  expect_identical(sel$selected, expected$selected, label = label)
  expect_same_coef(sel, expected$coef, label)
}

# The criterion stepwise() reports minus extractAIC()'s: "AIC" adds n + 2 for
# one response, "SBC" is extractAIC(k = log(n)) itself.
criterion_offset <- function(criterion, n) if (criterion == "AIC") n + 2 else 0

# The engines a selection is checked in: the reduced one also with its rows
# reduced a few at a time, whose factors it then folds.
engine_settings <- list(
  reduced = list(engine = "reduced"),
  full = list(engine = "full"),
  chunked = list(engine = "reduced", chunk_rows = 16L)
)

# Each of the case's forward and backward AIC and SBC selections, in every
# engine setting, takes step()'s path with its criterion values to its
# coefficients; the reference loop takes the same path (a check of the loop
# itself) and "both" takes the loop's.
expect_step_agrees <- function(case, label, directions = c("forward",
                                                           "backward",
                                                           "both")) {
  ref <- ref_rows(case)
  n <- nrow(ref$rows)
  for (criterion in c("AIC", "SBC")) {
    k <- if (criterion == "AIC") 2 else log(n)
    for (direction in directions) {
      loop <- reference_loop(ref, direction, k = k)
      if (direction == "both") {
        expected <- list(path = loop$steps$path, value = loop$steps$value,
                         coef = loop$coef)
      } else {
        expected <- step_reference(ref, direction, k)
        expect_identical(loop$steps$path, expected$path,
                         label = paste(label, criterion, direction,
                                       "reference loop"))
      }
      for (how in names(engine_settings)) {
        what <- paste(label, criterion, direction, how)
        sel <- do.call(ref_stepwise, c(list(case, direction = direction,
                                            criterion = criterion),
                                       engine_settings[[how]]))
        expect_identical(steps_of(sel), expected$path, label = what)
        if (!identical(steps_of(sel), expected$path)) next
        expect_equal(sel$history$value - criterion_offset(criterion, n),
                     expected$value, tolerance = 1e-8, label = what)
        expect_same_coef(sel, expected$coef, what)
      }
    }
  }
}

# Each of the case's selections by "AIC" with the penalty `k` per parameter,
# in every engine setting: forward and backward take step(k = k)'s path, with
# each value extractAIC(k = k) + n + 2, to its coefficients; "both" takes the
# reference loop's. The starting model's value is extractAIC(k = k) + n + 2.
expect_penalty_agrees <- function(case, label, k) {
  ref <- ref_rows(case)
  n <- nrow(ref$rows)
  for (direction in c("forward", "backward", "both")) {
    loop <- reference_loop(ref, direction, k = k)
    expected <- if (direction == "both") {
      list(path = loop$steps$path, value = loop$steps$value, coef = loop$coef)
    } else {
      step_reference(ref, direction, k)
    }
    start <- if (direction == "backward") ref$labels else ref$include
    start_value <- extractAIC(ref_lm(ref, start), k = k)[2] + n + 2
    for (how in names(engine_settings)) {
      what <- paste(label, "k =", format(k), direction, how)
      sel <- do.call(ref_stepwise, c(list(case, direction = direction,
                                          criterion = "AIC", k = k),
                                     engine_settings[[how]]))
      expect_equal(sel$start_value, start_value, tolerance = 1e-8,
                   label = what)
      expect_identical(steps_of(sel), expected$path, label = what)
      if (!identical(steps_of(sel), expected$path)) next
      expect_equal(sel$history$value - n - 2, expected$value,
                   tolerance = 1e-8, label = what)
      expect_same_coef(sel, expected$coef, what)
    }
  }
}

# A random model for the seeded generator: numeric and factor columns (2 to
# 8 levels), a poly() term, two-way interactions, and optionally weights and
# missing values. The response depends on a few of the terms.
random_case <- function(seed) {
  withr::with_seed(seed, {
    n <- sample(60:140, 1)
    n_num <- sample(2:4, 1)
    n_fac <- sample(1:2, 1)
    data <- as.data.frame(matrix(rnorm(n * n_num), n, n_num,
                                 dimnames = list(NULL, paste0("x", 1:n_num))))
    for (j in seq_len(n_fac)) {
      levels <- sample(2:8, 1)
      data[[paste0("f", j)]] <- factor(sample(letters[1:levels], n,
                                              replace = TRUE))
    }
    num <- paste0("x", 1:n_num)
    fac <- paste0("f", seq_len(n_fac))
    poly_of <- sample(num, 1)
    pairs <- utils::combn(c(setdiff(num, poly_of), fac), 2)
    pairs <- pairs[, sample(ncol(pairs), min(ncol(pairs), sample(1:2, 1))),
                   drop = FALSE]
    inter <- apply(pairs, 2, paste, collapse = ":")
    labels <- c(setdiff(num, poly_of), paste0("poly(", poly_of, ", 2)"), fac,
                inter)
    x <- model.matrix(reformulate(labels), data)
    beta <- rnorm(ncol(x)) * rbinom(ncol(x), 1, 0.5) * 2
    data$y <- drop(x %*% beta) + rnorm(n, sd = 1.5)
    weights <- if (runif(1) < 0.5) runif(n, 0.3, 3)
    if (runif(1) < 0.5) {
      # Not in the poly() column, which lm() refuses missing values in.
      hit <- sample(setdiff(names(data), poly_of), 1)
      data[[hit]][sample(n, 4)] <- NA
    }
    list(formula = reformulate(labels, "y"), data = data, weights = weights)
  })
}

# A weighted case with several responses as an unweighted one (anova.mlm()
# refuses weights): every row of the responses and of the model matrix times
# the square root of its weight, each term's columns as one matrix variable
# T1, T2, ..., and the intercept as I0, in every model. The tests of nested
# models are the same. Terms with marginal terms are not supported.
unweighted_ref <- function(ref) {
  x <- model.matrix(ref$formula, ref$rows)
  root <- sqrt(ref$rows$.w)
  rows <- data.frame(I0 = root)
  rows$Y <- model.response(model.frame(ref$formula, ref$rows)) * root
  names <- paste0("T", seq_along(ref$labels))
  for (j in seq_along(names)) {
    rows[[names[j]]] <- x[, attr(x, "assign") == j, drop = FALSE] * root
  }
  formula <- reformulate(c("0", "I0", names), "Y")
  list(formula = formula, rows = rows, weighted = FALSE,
       labels = c("I0", names), include = "I0",
       relabel = stats::setNames(ref$labels, names))
}

# The rows of `data` as a chunked source: a function that returns `size`
# rows a call, NULL at the end, and starts over on `reset = TRUE`.
chunk_source <- function(data, size = 10) {
  at <- 0
  function(reset = FALSE) {
    if (reset) {
      at <<- 0
      return(NULL)
    }
    if (at >= nrow(data)) return(NULL)
    rows <- (at + 1):min(at + size, nrow(data))
    at <<- at + size
    data[rows, , drop = FALSE]
  }
}
