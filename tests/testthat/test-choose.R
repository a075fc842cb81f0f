# Folds, validation rows, `choose` and `stop`, checked against loops of lm()
# fits on the same rows.

# Units far apart, a factor, weights, and a fold column.
choose_data <- function(n = 90, seed = 11) {
  set.seed(seed)
  d <- data.frame(
    big = rnorm(n) * 1e5,
    near = 1e4 + rnorm(n) * 1e-2,
    x3 = rnorm(n),
    x4 = rnorm(n),
    f = factor(sample(c("a", "b", "c"), n, TRUE)),
    w = runif(n, 0.2, 3)
  )
  d$y <- d$big / 1e5 + 40 * (d$near - 1e4) + 0.3 * d$x3 +
    c(a = 0, b = 1, c = -1)[as.character(d$f)] + rnorm(n)
  d$fold <- sample(rep(1:4, length.out = n))
  d
}

# The terms of each model of a selection's path, from its starting model.
path_terms <- function(sel, start = character(0)) {
  terms <- start
  out <- list(terms)
  for (i in seq_len(nrow(sel$history))) {
    h <- sel$history[i, ]
    terms <- if (h$action == "enter") c(terms, h$term) else
      setdiff(terms, h$term)
    out[[i + 1L]] <- terms
  }
  out
}

# Weighted squared prediction errors of lm() fits on `train` rows predicting
# `test` rows, from the model matrix of all rows: a column that the training
# rows alias (a factor level they lack) gets the coefficient NA, and
# predicts as 0, as predict.lm() does for a rank-deficient fit.
lm_prediction_sse <- function(d, terms, train, test, w = d$w) {
  x <- model.matrix(reformulate(if (length(terms)) terms else "1"), d)
  fit <- lm(d$y[train] ~ x[train, , drop = FALSE] - 1, weights = w[train])
  b <- coef(fit)
  b[is.na(b)] <- 0
  e <- d$y[test] - drop(x[test, , drop = FALSE] %*% b)
  sum(w[test] * e^2)
}

test_that("CV PRESS of every model on the path is that of a loop of lm() fits", {
  d <- choose_data()
  cases <- list(
    list(direction = "forward", criterion = "AIC"),
    list(direction = "backward", criterion = "SBC"),
    list(direction = "both", criterion = "SL")
  )
  for (case in cases) {
    sel <- stepwise(y ~ big + near + x3 + x4 + f, d, weights = w,
                    folds = "fold", direction = case$direction,
                    criterion = case$criterion)
    start <- if (case$direction == "backward") {
      c("big", "near", "x3", "x4", "f")
    } else {
      character(0)
    }
    expected <- vapply(path_terms(sel, start), function(terms) {
      sum(vapply(1:4, function(f) {
        lm_prediction_sse(d, terms, d$fold != f, d$fold == f)
      }, numeric(1)))
    }, numeric(1))
    expect_equal(sel$path$CV_PRESS, expected, tolerance = 1e-8,
                 info = case$direction)
    expect_equal(sel$history$CV_PRESS, expected[-1], tolerance = 1e-8)
  }
})

test_that("a level absent from a training fold predicts as lm()'s rank-deficient fit", {
  d <- choose_data(60)
  # Level "z" only in fold 1: the fit without fold 1 aliases its column.
  d$f <- factor(as.character(d$f), levels = c("a", "b", "c", "z"))
  d$f[d$fold == 1][1:3] <- "z"
  sel <- stepwise(y ~ x3 + f, d, weights = w, folds = "fold",
                  direction = "forward", stop = 2)
  expected <- vapply(path_terms(sel), function(terms) {
    sum(vapply(1:4, function(f) {
      lm_prediction_sse(d, terms, d$fold != f, d$fold == f)
    }, numeric(1)))
  }, numeric(1))
  expect_true("f" %in% sel$history$term)
  expect_equal(sel$path$CV_PRESS, expected, tolerance = 1e-8)
})

test_that("validation ASE is lm()'s on the held rows and the fit is on the others", {
  d <- choose_data(80)
  held <- seq_len(nrow(d)) %% 4 == 0
  for (weighted in c(FALSE, TRUE)) {
    wt <- if (weighted) d$w else rep(1, nrow(d))
    sel <- if (weighted) {
      stepwise(y ~ big + near + x3 + x4 + f, d, weights = w,
               validation = held, choose = "validation")
    } else {
      stepwise(y ~ big + near + x3 + x4 + f, d, validation = held,
               choose = "validation")
    }
    expected <- vapply(path_terms(sel), function(terms) {
      lm_prediction_sse(d, terms, !held, held, wt) / sum(wt[held])
    }, numeric(1))
    expect_equal(sel$path$validation_ASE, expected, tolerance = 1e-8)
    best <- which.min(expected)
    expect_equal(sel$chosen_step, best - 1L)
    expect_equal(sel$history$chosen, sel$history$step == best - 1L)
    terms <- path_terms(sel)[[best]]
    train <- d[!held, ]
    train$wt <- wt[!held]
    ref <- lm(reformulate(if (length(terms)) terms else "1", "y"), train,
              weights = wt)
    expect_equal(coef(sel)[names(coef(ref))], coef(ref), tolerance = 1e-8)
    expect_equal(nobs(sel), sum(!held))
    expect_equal(sel$n_validation, sum(held))
    # Its call refits the same training rows.
    expect_equal(coef(update(sel)), coef(sel))
  }
})

test_that("folds and validation columns read from a chunk function agree", {
  d <- choose_data(70)
  d$v <- as.integer(seq_len(nrow(d)) %% 5 == 0)
  reader <- chunk_function(d, 16)
  from_frame <- stepwise(y ~ big + near + x3 + x4 + f, d, weights = w,
                         folds = "fold", validation = "v",
                         direction = "forward", choose = "CV")
  from_chunks <- stepwise(y ~ big + near + x3 + x4 + f, reader, weights = w,
                          folds = "fold", validation = "v",
                          direction = "forward", choose = "CV")
  expect_equal(from_chunks$path$CV_PRESS, from_frame$path$CV_PRESS,
               tolerance = 1e-8)
  expect_equal(from_chunks$path$validation_ASE,
               from_frame$path$validation_ASE, tolerance = 1e-8)
  expect_equal(coef(from_chunks), coef(from_frame), tolerance = 1e-8)
  # CV on the training rows only: folds of the rows not held out.
  train <- d$v == 0
  expected <- vapply(path_terms(from_frame), function(terms) {
    sum(vapply(1:4, function(f) {
      lm_prediction_sse(d, terms, train & d$fold != f, train & d$fold == f)
    }, numeric(1)))
  }, numeric(1))
  expect_equal(from_frame$path$CV_PRESS, expected, tolerance = 1e-8)
  # The dot leaves the role columns out.
  dotted <- stepwise(y ~ . - w, d, weights = w, folds = "fold",
                     validation = "v")
  expect_false(any(c("fold", "v") %in% attr(terms(dotted), "term.labels")))
})

test_that("random folds and validation fractions repeat under set.seed()", {
  d <- choose_data(60)
  reader <- chunk_function(d, 13)
  draws <- list(
    frame_folds = function() stepwise(y ~ big + x3 + f, d, folds = 5)$path,
    chunk_folds = function() stepwise(y ~ big + x3 + f, reader, folds = 5)$path,
    frame_fraction = function() {
      stepwise(y ~ big + x3 + f, d, validation = 0.3)$path
    },
    chunk_fraction = function() {
      stepwise(y ~ big + x3 + f, reader, validation = 0.3)$path
    }
  )
  for (name in names(draws)) {
    set.seed(3)
    first <- draws[[name]]()
    after <- runif(1)
    set.seed(3)
    expect_identical(draws[[name]](), first, info = name)
    # The draw takes the same numbers from the generator each time.
    expect_identical(runif(1), after, info = name)
  }
  set.seed(3)
  sel <- stepwise(y ~ big + x3 + f, d, validation = 0.25)
  expect_equal(sel$n_validation, 15)
  expect_equal(nobs(sel), 45)
})

test_that("choose picks from the path as the history's values do", {
  d <- choose_data()
  n <- nrow(d)
  sel <- stepwise(y ~ big + near + x3 + x4 + f, d, criterion = "AIC",
                  direction = "forward", choose = "SBC", stop = 5)
  sbc <- vapply(path_terms(sel), function(terms) {
    extractAIC(lm(reformulate(if (length(terms)) terms else "1", "y"), d),
               k = log(n))[2]
  }, numeric(1))
  # The package's SBC is extractAIC(k = log(n)) (see the criteria's help).
  expect_equal(sel$path$SBC, sbc, tolerance = 1e-8)
  expect_equal(sel$chosen_step, which.min(sbc) - 1L)
  expect_setequal(sel$selected, path_terms(sel)[[which.min(sbc)]])
  expect_equal(sum(sel$history$chosen), as.integer(which.min(sbc) > 1))
  # The default is the last model, as without `choose`.
  plain <- stepwise(y ~ big + near + x3 + x4 + f, d, criterion = "AIC",
                    direction = "forward")
  expect_null(plain$history$chosen)
  expect_equal(plain$chosen_step, nrow(plain$history))
  # Maximised criteria pick the largest value.
  adj <- stepwise(y ~ big + near + x3 + x4 + f, d, direction = "forward",
                  choose = "adjRsq", stop = 5)
  r2 <- vapply(path_terms(adj), function(terms) {
    if (!length(terms)) return(0)
    summary(lm(reformulate(terms, "y"), d))$adj.r.squared
  }, numeric(1))
  expect_equal(adj$path$adjRsq, r2, tolerance = 1e-8)
  expect_equal(adj$chosen_step, which.max(r2) - 1L)
})

test_that("stop ends the path by a number of steps or where a criterion worsens", {
  d <- choose_data()
  n <- nrow(d)
  fml <- y ~ big + near + x3 + x4 + f
  whole <- stepwise(fml, d, direction = "forward", stop = 100)
  expect_equal(nrow(whole$history), 5)
  two <- stepwise(fml, d, direction = "forward", stop = 2)
  expect_equal(two$history[c("term", "value")],
               whole$history[1:2, c("term", "value")])
  expect_match(two$stop_reason, "stop")
  # Cut before the first step whose SBC is worse than the model before it.
  sbc <- vapply(path_terms(whole), function(terms) {
    extractAIC(lm(reformulate(if (length(terms)) terms else "1", "y"), d),
               k = log(n))[2]
  }, numeric(1))
  first_worse <- which(diff(sbc) > 0)[1]
  by_sbc <- stepwise(fml, d, direction = "forward", stop = "SBC")
  expect_equal(by_sbc$history$term, whole$history$term[seq_len(first_worse - 1)])
  expect_setequal(by_sbc$selected, path_terms(whole)[[first_worse]])
  # Significance levels no longer end the path: it runs to `stop`.
  sl <- stepwise(fml, d, criterion = "SL", sle = 1e-12,
                 direction = "forward", stop = 3)
  expect_equal(nrow(sl$history), 3)
  # Backward, by CV: the removals go on while CV PRESS does not worsen.
  back <- stepwise(fml, d, folds = "fold", direction = "backward",
                   stop = 100)
  by_cv <- stepwise(fml, d, folds = "fold", direction = "backward",
                    stop = "CV")
  cv <- back$path$CV_PRESS
  cut <- which(diff(cv) > 0)[1]
  kept <- if (is.na(cut)) nrow(back$history) else cut - 1
  expect_equal(by_cv$history$term, back$history$term[seq_len(kept)])
})

test_that("standardised coefficients are lm()'s on standardised columns", {
  d <- choose_data()
  sel <- stepwise(y ~ big + near + x3 + x4, d, direction = "forward")
  last <- sel$path_coefficients[nrow(sel$path_coefficients), ]
  z <- as.data.frame(scale(d[c("y", "big", "near", "x3", "x4")]))
  ref <- coef(lm(reformulate(sel$selected, "y"), z))[-1]
  expect_equal(unname(last[names(ref)]), unname(ref), tolerance = 1e-8)
  expect_true(all(last[setdiff(names(last), names(ref))] == 0))
})

test_that("a path that turns has lm()'s fits for each of its models", {
  set.seed(5)
  n <- 60
  d <- data.frame(x2 = rnorm(n), x3 = rnorm(n), x4 = rnorm(n), x5 = rnorm(n),
                  x6 = rnorm(n))
  # x1 enters first and leaves once x2 and x3 are in; x4 enters after that.
  d$x1 <- d$x2 + d$x3 + 0.5 * rnorm(n)
  d$y <- d$x2 + d$x3 + 0.3 * d$x4 + 0.3 * d$x5 + rnorm(n)
  sel <- stepwise(y ~ x1 + x2 + x3 + x4 + x5 + x6, d, direction = "both",
                  criterion = "SL", sle = 0.3, sls = 0.3)
  expect_identical(sel$history$action,
                   c(rep("enter", 4), "remove", "enter"))
  z <- as.data.frame(scale(d))
  models <- path_terms(sel)
  for (i in seq_along(models)) {
    terms <- models[[i]]
    fml <- reformulate(if (length(terms)) terms else "1", "y")
    expect_equal(sel$path$train_ASE[i], deviance(lm(fml, d)) / n,
                 tolerance = 1e-10, label = paste("step", i - 1))
    coefs <- sel$path_coefficients[i, ]
    ref <- coef(lm(fml, z))[-1]
    expect_equal(unname(coefs[names(ref)]), unname(ref), tolerance = 1e-8,
                 label = paste("step", i - 1))
    expect_true(all(coefs[setdiff(names(coefs), names(ref))] == 0))
  }
})

test_that("bad folds, validation, choose and stop are clear errors", {
  d <- choose_data(40)
  fml <- y ~ big + x3
  expect_error(stepwise(fml, d, folds = 1), "`folds`")
  expect_error(stepwise(fml, d, folds = "nope"), "column \"nope\"")
  expect_error(stepwise(fml, d, folds = list(1)), "`folds` must be")
  expect_error(stepwise(fml, d, validation = 1.5), "\\(0, 1\\)")
  expect_error(stepwise(fml, d, validation = c(TRUE, FALSE)), "one value")
  expect_error(stepwise(fml, d, validation = "x3"), "logical or 0/1")
  expect_error(stepwise(fml, d, validation = rep(TRUE, nrow(d))),
               "holds out every row")
  expect_error(stepwise(fml, d, choose = "CV"), "needs `folds`")
  expect_error(stepwise(fml, d, choose = "validation"), "needs `validation`")
  expect_error(stepwise(fml, d, choose = "SL"), "`choose` must be")
  expect_error(stepwise(fml, d, stop = -1), "`stop`")
  d$one <- 1L
  expect_error(stepwise(fml, d, folds = "one"), "one fold")
  d$na <- replace(d$fold, 3, NA)
  expect_error(stepwise(fml, d, folds = "na"), "missing value")
})

test_that("the pictures of the path draw to PNG", {
  d <- choose_data()
  sel <- stepwise(y ~ big + near + x3 + x4 + f, d, folds = "fold",
                  validation = d$x4 > 1, choose = "CV", stop = 6)
  sl <- stepwise(y ~ big + near + x3 + x4 + f, d, criterion = "SL")
  file <- withr::local_tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("criteria", "coefficients", "error")) {
    expect_no_error(plot(sel, type))
  }
  expect_no_error(plot(sl, "criteria"))
  expect_no_error(plot(sl, "coefficients"))
  expect_error(plot(sl, "error"), "`folds` or `validation`")
  expect_error(plot(sel, "nothing"), "`y` must be one of")
  # lm's diagnostic plots stay the default, `which` by position too.
  expect_no_error(plot(sel, 1))
  expect_no_error(plot(sel, steps = TRUE))
  skip_if_not_installed("ggplot2")
  for (type in c("criteria", "coefficients", "error")) {
    g <- ggplot2::autoplot(sel, type)
    expect_s3_class(g, "ggplot")
    expect_no_error(print(g))
  }
})

test_that("criterion = \"CV\" takes at each step the change a loop of lm() fits prefers", {
  d <- choose_data(70)
  candidates <- c("big", "near", "x3", "x4", "f")
  press <- function(terms) {
    sum(vapply(1:4, function(f) {
      lm_prediction_sse(d, terms, d$fold != f, d$fold == f)
    }, numeric(1)))
  }
  for (direction in c("forward", "backward")) {
    terms <- if (direction == "forward") character(0) else candidates
    current <- press(terms)
    expected <- character(0)
    repeat {
      options <- if (direction == "forward") {
        lapply(setdiff(candidates, terms), function(t) c(terms, t))
      } else {
        lapply(terms, function(t) setdiff(terms, t))
      }
      if (!length(options)) break
      values <- vapply(options, press, numeric(1))
      if (min(values) >= current) break
      changed <- if (direction == "forward") {
        setdiff(options[[which.min(values)]], terms)
      } else {
        setdiff(terms, options[[which.min(values)]])
      }
      expected <- c(expected, changed)
      terms <- options[[which.min(values)]]
      current <- min(values)
    }
    sel <- stepwise(y ~ big + near + x3 + x4 + f, d, weights = w,
                    folds = "fold", criterion = "CV", direction = direction)
    expect_equal(sel$history$term, expected, info = direction)
    expect_equal(sel$history$value, sel$history$CV_PRESS)
    expect_setequal(sel$selected, terms)
  }
  expect_error(stepwise(y ~ big + x3, d, criterion = "CV"), "needs `folds`")
})

for (backend in c("sqlite", "duckdb", "postgres")) {
  test_that(paste("fold and validation columns of a", backend,
                  "table give lm()'s errors, from its rows and its sums"), {
    d <- choose_data(60)
    d$f <- as.character(d$f)
    d$v <- seq_len(nrow(d)) %% 6 == 0
    fml <- y ~ big + near + x3 + x4 + f
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "rows", d, overwrite = TRUE)
    train <- !d$v
    for (reduce in c("rows", "database")) {
      sel <- stepwise(fml, con, table = "rows", weights = w, folds = "fold",
                      validation = "v", direction = "forward",
                      choose = "CV", chunk_rows = 17, reduce = reduce)
      expect_equal(sel$reduce, reduce)
      paths <- path_terms(sel)
      cv <- vapply(paths, function(terms) {
        sum(vapply(1:4, function(f) {
          lm_prediction_sse(d, terms, train & d$fold != f,
                            train & d$fold == f)
        }, numeric(1)))
      }, numeric(1))
      ase <- vapply(paths, function(terms) {
        lm_prediction_sse(d, terms, train, d$v) / sum(d$w[d$v])
      }, numeric(1))
      expect_equal(sel$path$CV_PRESS, cv, tolerance = 1e-8, info = reduce)
      expect_equal(sel$path$validation_ASE, ase, tolerance = 1e-8,
                   info = reduce)
      terms <- paths[[which.min(cv)]]
      ref <- lm(reformulate(terms, "y"), d[train, ], weights = w)
      expect_equal(coef(sel)[names(coef(ref))], coef(ref), tolerance = 1e-8)
      expect_equal(nobs(sel), sum(train))
    }
    expect_error(stepwise(fml, con, table = "rows", folds = 3,
                          reduce = "database"), "name a column")
    d$fold[5] <- NA
    DBI::dbWriteTable(con, "gaps", d, overwrite = TRUE)
    expect_error(stepwise(fml, con, table = "gaps", folds = "fold",
                          reduce = "database"), "missing value")
  })
}

# CV PRESS and validation ASE of a path by lm() fits on the frame `d`, with
# the validation rows `d$v` left out of every fold's fit.
lm_path_errors <- function(d, paths) {
  train <- !d$v
  folds <- sort(unique(d$fold))
  list(
    cv = vapply(paths, function(terms) {
      sum(vapply(folds, function(f) {
        lm_prediction_sse(d, terms, train & d$fold != f, train & d$fold == f)
      }, numeric(1)))
    }, numeric(1)),
    ase = vapply(paths, function(terms) {
      lm_prediction_sse(d, terms, train, d$v) / sum(d$w[d$v])
    }, numeric(1))
  )
}

test_that("a column constant within a fold of the database's sums is lm()'s", {
  # A level and a number present in one fold only: every other group's sums
  # of squares for them, moved to the group's own means, cancel to 0.
  set.seed(5)
  n <- 48
  d <- data.frame(x = rnorm(n), fold = rep(1:4, length.out = n),
                  w = runif(n, 0.5, 2))
  d$g <- ifelse(d$fold == 2 & seq_len(n) > 30, "rare",
                c("a", "b")[seq_len(n) %% 2 + 1])
  d$spike <- ifelse(d$fold == 3, rnorm(n), 0)
  d$v <- seq_len(n) %% 7 == 0
  d$y <- d$x + 3 * (d$g == "rare") + d$spike + rnorm(n)
  for (backend in c("sqlite", "duckdb")) {
    con <- database_backends[[backend]]()
    DBI::dbWriteTable(con, "flat", d, overwrite = TRUE)
    sel <- stepwise(y ~ x + g + spike, con, table = "flat", weights = w,
                    folds = "fold", validation = "v", direction = "forward",
                    stop = 3, choose = "CV", reduce = "database")
    ref <- lm_path_errors(d, path_terms(sel))
    expect_equal(sel$path$CV_PRESS, ref$cv, tolerance = 1e-8, info = backend)
    expect_equal(sel$path$validation_ASE, ref$ase, tolerance = 1e-8,
                 info = backend)
  }
})

test_that("folds and validation rows reduced by workers give lm()'s errors", {
  skip_on_os("windows")
  d <- choose_data(120)
  d$v <- seq_len(nrow(d)) %% 5 == 0
  fml <- y ~ big + near + x3 + x4 + f
  one <- stepwise(fml, d, weights = w, folds = "fold", validation = "v",
                  direction = "forward", choose = "CV", chunk_rows = 13)
  split <- stepwise(fml, d, weights = w, folds = "fold", validation = "v",
                    direction = "forward", choose = "CV", chunk_rows = 13,
                    workers = 2)
  ref <- lm_path_errors(d, path_terms(split))
  expect_equal(split$path$CV_PRESS, ref$cv, tolerance = 1e-8)
  expect_equal(split$path$validation_ASE, ref$ase, tolerance = 1e-8)
  expect_identical(split$history$term, one$history$term)
  expect_equal(coef(split), coef(one), tolerance = 1e-10)
})

for (backend in c("sqlite", "duckdb")) {
  test_that(paste("fold and validation columns with `partition` on", backend,
                  "give lm()'s errors and the path of one process"), {
    skip_on_os("windows")
    d <- choose_data(60)
    d$f <- as.character(d$f)
    d$v <- as.integer(seq_len(nrow(d)) %% 6 == 0)
    d$id <- seq_len(nrow(d))
    src <- partition_source(backend, d, env = environment())
    fml <- y ~ big + near + x3 + x4 + f
    d$v <- d$v == 1
    # Two shares by a column's range; shares that each hold whole folds; and
    # a share of validation rows only, with no training rows of its own.
    partitions <- list(range = "id", folds = list("fold <= 2", "fold > 2"),
                       held = list("v = 1", "v = 0"))
    for (reduce in c("rows", "database")) {
      alone <- stepwise(fml, src$con, table = "parts", weights = w,
                        folds = "fold", validation = "v",
                        direction = "forward", choose = "CV", reduce = reduce)
      for (name in names(partitions)) {
        label <- paste(reduce, name)
        sel <- stepwise(fml, src$con, table = "parts", weights = w,
                        folds = "fold", validation = "v",
                        direction = "forward", choose = "CV", reduce = reduce,
                        workers = 2, connect = src$connect,
                        partition = partitions[[name]])
        expect_equal(sel$reduce, reduce, label = label)
        ref <- lm_path_errors(d, path_terms(sel))
        expect_equal(sel$path$CV_PRESS, ref$cv, tolerance = 1e-8,
                     label = label)
        expect_equal(sel$path$validation_ASE, ref$ase, tolerance = 1e-8,
                     label = label)
        expect_identical(sel$history$term, alone$history$term, label = label)
        expect_identical(sel$chosen_step, alone$chosen_step, label = label)
        expect_equal(coef(sel), coef(alone), tolerance = 1e-8, label = label)
        expect_equal(nobs(sel), sum(!d$v), label = label)
      }
    }
    expect_error(stepwise(fml, src$con, table = "parts", folds = 3,
                          workers = 2, connect = src$connect,
                          partition = "id"), "`partition` needs `folds`")
    expect_error(stepwise(fml, src$con, table = "parts", validation = 0.2,
                          workers = 2, connect = src$connect,
                          partition = "id"), "`partition` needs `folds`")
  })
}
