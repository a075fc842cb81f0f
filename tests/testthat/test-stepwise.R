test_that("AIC and SBC selections follow stats::step()", {
  cases <- list(
    mtcars = list(mpg ~ ., mtcars),
    swiss = list(Fertility ~ ., swiss),
    factors = list(mpg ~ wt + hp + qsec + cyl + gear + am + disp,
                   mtcars_factors),
    iris = list(Sepal.Length ~ ., iris),
    interactions = list(mpg ~ (wt + hp + cyl + gear)^2, mtcars_factors),
    no_intercept = list(mpg ~ 0 + wt + hp + qsec + drat, mtcars)
  )
  for (name in names(cases)) {
    f <- cases[[name]][[1]]
    data <- cases[[name]][[2]]
    full <- lm_in(f, data)
    empty <- lm_in(update(f, . ~ 1), data)
    if (!attr(terms(full), "intercept")) empty <- lm_in(update(f, . ~ 0), data)
    n <- nrow(data)
    for (k in c(2, log(n))) {
      criterion <- if (k == 2) "AIC" else "SBC"
      forward <- stepwise(f, data, direction = "forward",
                          criterion = criterion)
      expect_identical(
        steps_of(forward),
        step_path(empty, scope = list(lower = formula(empty),
                                      upper = formula(full)),
                  direction = "forward", k = k),
        label = paste(name, criterion, "forward")
      )
      backward <- stepwise(f, data, direction = "backward",
                           criterion = criterion)
      expect_identical(steps_of(backward),
                       step_path(full, direction = "backward", k = k),
                       label = paste(name, criterion, "backward"))
    }
  }
})

test_that("each value is the library's score of the model after the step", {
  sel <- stepwise(mpg ~ ., mtcars, direction = "forward", criterion = "AIC")
  fits <- Reduce(function(fit, term) update(fit, paste(". ~ . +", term)),
                 sel$history$term, lm(mpg ~ 1, mtcars), accumulate = TRUE)
  aic <- vapply(fits, function(fit) extractAIC(fit)[2], numeric(1)) + 32 + 2
  expect_equal(c(sel$start_value, sel$history$value), aic, tolerance = 1e-10)
  sbc <- stepwise(mpg ~ ., mtcars, direction = "backward", criterion = "SBC")
  expect_equal(sbc$start_value, extractAIC(lm(mpg ~ ., mtcars), k = log(32))[2],
               tolerance = 1e-10)
})

test_that("SL selections follow add1() and drop1() F tests", {
  cases <- list(
    list(mpg ~ ., mtcars, 0.15, 0.15),
    list(Fertility ~ ., swiss, 0.05, 0.05),
    list(mpg ~ wt + hp + qsec + cyl + gear + am + disp, mtcars_factors, 0.2,
         0.1),
    list(Sepal.Length ~ ., iris, 0.5, 0.5),
    list(mpg ~ ., mtcars, 0.9, 0.95)
  )
  for (case in cases) {
    for (direction in c("forward", "backward", "both")) {
      label <- paste(deparse(case[[1]]), direction)
      sel <- stepwise(case[[1]], case[[2]], direction = direction,
                      criterion = "SL", sle = case[[3]], sls = case[[4]])
      expect_identical(steps_of(sel),
                       f_test_path(case[[1]], case[[2]], direction,
                                   case[[3]], case[[4]]),
                       label = label)
    }
  }
})

test_that("SL history gives the F test of each step", {
  sel <- stepwise(mpg ~ wt + hp + qsec + cyl + gear, mtcars_factors,
                  direction = "forward", criterion = "SL", sle = 0.5)
  fit <- lm(mpg ~ 1, mtcars_factors)
  for (i in seq_len(nrow(sel$history))) {
    term <- sel$history$term[i]
    added <- add1(fit, mpg ~ wt + hp + qsec + cyl + gear, test = "F")[term, ]
    expect_equal(sel$history$F[i], added$`F value`, tolerance = 1e-10)
    expect_equal(sel$history$df1[i], added$Df)
    expect_equal(sel$history$df2[i], fit$df.residual - added$Df)
    expect_equal(sel$history$p[i], added$`Pr(>F)`, tolerance = 1e-8)
    expect_equal(sel$history$significance_value[i], log10(added$`Pr(>F)`),
                 tolerance = 1e-8)
    fit <- update(fit, paste(". ~ . +", term))
  }
})

test_that("multivariate SL selections follow anova.mlm() tests", {
  responses <- cbind(iris$Sepal.Length, iris$Sepal.Width)
  terms <- c("Petal.Length", "Petal.Width", "Species")
  for (test in c("Pillai", "Wilks", "Hotelling")) {
    r_test <- if (test == "Hotelling") "Hotelling-Lawley" else test
    sel <- stepwise(cbind(Sepal.Length, Sepal.Width) ~ Petal.Length +
                      Petal.Width + Species, iris, direction = "forward",
                    criterion = "SL", test = test, sle = 0.01)
    current <- character(0)
    for (i in seq_len(nrow(sel$history))) {
      fit0 <- lm(reformulate(c("1", current), "responses"), iris)
      p <- vapply(setdiff(terms, current), function(term) {
        fit1 <- lm(reformulate(c("1", current, term), "responses"), iris)
        anova(fit1, fit0, test = r_test)$`Pr(>F)`[2]
      }, numeric(1))
      expect_identical(sel$history$term[i], names(which.min(p)), label = test)
      table <- anova(lm(reformulate(c("1", current, sel$history$term[i]),
                                    "responses"), iris), fit0, test = r_test)
      expect_equal(sel$history$F[i], table$`approx F`[2], tolerance = 1e-10)
      expect_equal(sel$history$df2[i], table$`den Df`[2], tolerance = 1e-12)
      expect_equal(sel$history$p[i], table$`Pr(>F)`[2], tolerance = 1e-8)
      current <- c(current, sel$history$term[i])
    }
    expect_identical(sel$selected, terms[terms %in% current])
  }
})

test_that("the result refits, predicts and prints", {
  sel <- stepwise(mpg ~ ., mtcars, criterion = "AIC", direction = "backward")
  expect_s3_class(sel, "tarvex_selection")
  expect_identical(names(sel$history)[1:4], c("step", "action", "term", "value"))
  expect_identical(sel$selected, c("wt", "qsec", "am"))
  expect_s3_class(sel, "lm")
  expect_equal(coef(sel), coef(lm(mpg ~ wt + qsec + am, mtcars)))
  expect_equal(formula(sel), mpg ~ wt + qsec + am, ignore_attr = TRUE)
  expect_equal(predict(sel, mtcars[1:3, ]),
               predict(lm(mpg ~ wt + qsec + am, mtcars), mtcars[1:3, ]))
  expect_length(confint(sel), 8)
  expect_s3_class(anova(sel), "anova")
  expect_output(print(sel), "Selected: wt qsec am")
  expect_output(print(summary(sel)), "Residual standard error")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(sel, steps = TRUE))
  sl <- stepwise(mpg ~ ., mtcars, criterion = "SL")
  expect_identical(names(sl$history),
                   c("step", "action", "term", "F", "df1", "df2", "p",
                     "significance_value", "note"))
  expect_invisible(plot(sl, steps = TRUE))
  nothing <- stepwise(mpg ~ qsec, mtcars, criterion = "SL", sle = 1e-9,
                      direction = "forward")
  expect_identical(nrow(nothing$history), 0L)
  expect_identical(nothing$selected, character(0))
  expect_output(print(nothing), "No step was taken")
  expect_equal(coef(nothing), coef(lm(mpg ~ 1, mtcars)))
})

test_that("several responses select and refit as an mlm", {
  sel <- stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat, mtcars,
                  criterion = "AIC")
  expect_s3_class(sel, "mlm")
  expect_identical(colnames(coef(sel)), c("mpg", "qsec"))
  for (criterion in c("Rsq", "adjRsq", "BIC", "CP", "HQ", "HQc", "AICc")) {
    expect_no_error(stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat,
                             mtcars, criterion = criterion))
  }
})

test_that("forced terms stay and the intercept is never removed", {
  sel <- stepwise(mpg ~ ., mtcars, direction = "backward", criterion = "AIC",
                  include = c("cyl", "disp"))
  expect_true(all(c("cyl", "disp") %in% sel$selected))
  expect_false(any(sel$history$term %in% c("cyl", "disp")))
  expect_identical(
    steps_of(sel),
    step_path(lm_in(mpg ~ ., mtcars), direction = "backward",
              scope = list(lower = ~ cyl + disp, upper = mpg ~ .))
  )
  forward <- stepwise(mpg ~ ., mtcars, direction = "forward",
                      include = ~ drat, criterion = "SBC")
  expect_identical(forward$selected[forward$selected == "drat"], "drat")
  expect_true("(Intercept)" %in% names(coef(forward)))
  # Even a criterion that always prefers fewer columns keeps the intercept.
  expect_true("(Intercept)" %in% names(coef(
    stepwise(mpg ~ qsec, mtcars, direction = "backward", criterion = "CP")
  )))
})

test_that("weighted selections follow step() on the weighted fit", {
  w <- seq(0.5, 2, length.out = 32)
  data <- cbind(mtcars, w = w)
  sel <- stepwise(mpg ~ wt + hp + qsec + drat + disp, data, weights = w,
                  direction = "forward")
  expect_identical(
    steps_of(sel),
    step_path(eval(bquote(lm(mpg ~ 1, data = .(data), weights = w))),
              scope = mpg ~ wt + hp + qsec + drat + disp, direction = "forward")
  )
  expect_equal(coef(sel), coef(lm(formula(sel), data, weights = w)))
  zero <- replace(w, 1:3, 0)
  with_zero <- stepwise(mpg ~ wt + hp + qsec, cbind(mtcars, zero = zero),
                        weights = zero, criterion = "SL")
  without <- stepwise(mpg ~ wt + hp + qsec, mtcars[-(1:3), ],
                      weights = w[-(1:3)], criterion = "SL")
  expect_equal(with_zero$history, without$history)
  expect_identical(with_zero$n_obs, 29L)
})

test_that("rows with missing values are dropped once, up front", {
  data <- mtcars
  data$hp[c(2, 7)] <- NA
  data$carb[5] <- NA
  sel <- stepwise(mpg ~ wt + hp + qsec + carb, data, criterion = "AIC")
  expect_identical(sel$n_dropped, 3L)
  expect_identical(sel$n_obs, 29L)
  expect_output(print(sel), "3 rows with missing values dropped")
  complete <- na.omit(data[c("mpg", "wt", "hp", "qsec", "carb")])
  expect_identical(
    steps_of(sel),
    steps_of(stepwise(mpg ~ wt + hp + qsec + carb, complete, criterion = "AIC"))
  )
  expect_identical(nobs(sel), 29L)
  expect_equal(coef(sel), coef(lm(formula(sel), complete)))
})

test_that("selections end: max_steps and a term that re-enters", {
  sel <- stepwise(mpg ~ ., mtcars, direction = "forward", max_steps = 2)
  expect_identical(nrow(sel$history), 2L)
  expect_match(sel$stop_reason, "max_steps")
  cycle <- stepwise(mpg ~ wt + hp + qsec, mtcars, criterion = "SL",
                    sle = 0.5, sls = 0.01)
  expect_identical(steps_of(cycle), c("+ wt", "+ hp", "+ qsec", "- qsec"))
  expect_match(cycle$stop_reason, "re-enter")
  expect_identical(
    nrow(stepwise(mpg ~ ., mtcars, max_steps = 0)$history), 0L
  )
})

test_that("a term that adds no rank is never chosen", {
  data <- transform(mtcars, wt2 = 2 * wt + 1)
  sel <- stepwise(mpg ~ wt + wt2 + hp, data, criterion = "SL", sle = 1,
                  direction = "forward")
  expect_false(all(c("wt", "wt2") %in% sel$selected))
})

test_that("bad input gets an error that says what to change", {
  cases <- list(
    list(quote(stepwise("mpg", mtcars)), "`formula` must be a two-sided"),
    list(quote(stepwise(~ wt, mtcars)), "`formula` must be a two-sided"),
    list(quote(stepwise(mpg ~ wt, "mtcars")), "`data` must be a data frame"),
    list(quote(stepwise(mpg ~ nope, mtcars)), "object 'nope' not found"),
    list(quote(stepwise(Species ~ ., iris)),
         "The response `Species` must be numeric, not a factor"),
    list(quote(stepwise(mpg ~ ., transform(mtcars, mpg = as.character(mpg)))),
         "The response `mpg` must be numeric, not a character vector"),
    list(quote(stepwise(mpg ~ wt, mtcars, subset = c("Fiat 128", "a"))),
         "`subset` names rows that `data` does not have: \"a\""),
    list(quote(stepwise(mpg ~ wt, mtcars, table = "cars")),
         "`table` names a table or query of a database connection"),
    list(quote(stepwise(mpg ~ ., mtcars, direction = "fwd")),
         "`direction` must be one of \"both\", \"forward\", \"backward\""),
    list(quote(stepwise(mpg ~ ., mtcars, criterion = "aic")),
         "Did you mean \"AIC\"?"),
    list(quote(stepwise(mpg ~ ., mtcars, criterion = "Cp")),
         "`criterion` must be one of"),
    list(quote(stepwise(mpg ~ ., mtcars, test = "Roy")),
         "`test` must be one of \"Pillai\", \"Wilks\", \"Hotelling\""),
    list(quote(stepwise(mpg ~ ., mtcars, sle = 0)),
         "`sle` must be a single significance level in (0, 1], not `0`"),
    list(quote(stepwise(mpg ~ ., mtcars, sls = 1.5)), "`sls` must be"),
    list(quote(stepwise(mpg ~ ., mtcars, sle = c(0.1, 0.2))), "`sle` must be"),
    list(quote(stepwise(mpg ~ ., mtcars, include = "weight")),
         "`include` names \"weight\", which is not a term of `formula`"),
    list(quote(stepwise(mpg ~ ., mtcars, include = 3)),
         "`include` must be a character vector"),
    list(quote(stepwise(mpg ~ ., mtcars, weights = -cyl)),
         "`weights` must not be negative"),
    list(quote(stepwise(mpg ~ ., mtcars, tolerance = 1)),
         "`tolerance` must be a single number in [0, 1)"),
    list(quote(stepwise(mpg ~ ., mtcars, max_steps = 1.5)),
         "`max_steps` must be a single whole number"),
    list(quote(stepwise(mpg ~ ., mtcars[1:5, ], criterion = "CP")),
         "leaves no residual degrees of freedom"),
    list(quote(stepwise(cbind(mpg, 2 * mpg + 1) ~ wt + hp, mtcars,
                        criterion = "SL")),
         paste("residual cross-product matrix of the responses is singular:",
               "\"2 * mpg + 1\" is a linear combination")),
    list(quote(stepwise(cbind(mpg, qsec, mpg - qsec) ~ wt, mtcars)),
         "\"mpg - qsec\" is a linear combination")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("abbreviations name their choice as match.arg() takes them", {
  ref <- step(lm(mpg ~ wt + hp + qsec + drat, mtcars), trace = 0,
              direction = "backward")
  sel <- stepwise(mpg ~ wt + hp + qsec + drat, mtcars, direction = "back",
                  engine = "f")
  expect_identical(sel$direction, "backward")
  expect_identical(sel$engine, "full")
  expect_equal(coef(sel), coef(ref), tolerance = 1e-10)
  several <- stepwise(cbind(mpg, qsec) ~ wt + hp, mtcars, criterion = "SL",
                      test = "W")
  expect_identical(several$test, "Wilks")
  # Criteria differ by a letter ("AIC", "AICc"): only their full names.
  expect_error(stepwise(mpg ~ wt, mtcars, criterion = "adj"),
               "`criterion` must be one of", fixed = TRUE)
})
