# The result stands for the model it selected, fitted on the rows selected on.

test_that("every model generic gives what it gives on the selected lm", {
  cases <- list(
    single = stepwise(mpg ~ ., mtcars, direction = "backward"),
    weighted = stepwise(mpg ~ wt + hp + qsec, cbind(mtcars, w = mtcars$drat),
                        weights = w),
    factors = stepwise(mpg ~ wt + factor(cyl) + hp, mtcars)
  )
  for (name in names(cases)) {
    sel <- cases[[name]]
    fit <- sel$model
    generics <- list(
      residuals = residuals, fitted = fitted, nobs = nobs, vcov = vcov,
      confint = confint, AIC = AIC, BIC = BIC, logLik = logLik,
      model.matrix = model.matrix, coef = coef,
      anova = function(m) as.data.frame(anova(m)),
      terms = function(m) formula(terms(m)), formula = formula,
      predict = function(m) predict(m, newdata = mtcars[c(1, 9, 30), ])
    )
    for (generic in names(generics)) {
      expect_equal(generics[[generic]](sel), generics[[generic]](fit),
                   label = paste(name, generic))
    }
  }
})

test_that("the final model is fitted on the rows and weights selected on", {
  set.seed(3)
  d <- data.frame(a = rnorm(50), b = rnorm(50), c = rnorm(50))
  d$y <- d$a + rnorm(50)
  # The data expression draws a new sample each time it is evaluated.
  sel <- stepwise(y ~ ., data = d[sample(50, 30), ])
  rows <- rownames(model.frame(sel$model))
  again <- stepwise(y ~ ., data = d[rows, ])
  expect_identical(again$history, sel$history)
  expect_equal(coef(sel), coef(lm(formula(sel), d[rows, ])))
  expect_identical(nobs(sel), 30L)
  # The call shows the user's own arguments, nothing internal.
  data <- mtcars
  data$hp[2] <- NA
  with_na <- stepwise(mpg ~ wt + hp + qsec, data)
  expect_identical(deparse1(with_na$model$call),
                   paste0("lm(formula = ", deparse1(formula(with_na)),
                          ", data = data)"))
})

test_that("the stop reason says what stopped the selection", {
  cases <- list(
    # The forward selection is complete after three steps.
    list(list(mpg ~ ., mtcars, max_steps = 3), "no term qualifies"),
    list(list(mpg ~ ., mtcars, max_steps = 2), "`max_steps` reached"),
    list(list(mpg ~ ., mtcars, max_steps = 0), "`max_steps` reached"),
    list(list(mpg ~ qsec, mtcars, max_steps = 0, criterion = "SL", sle = 1e-9),
         "no term qualifies"),
    list(list(mpg ~ ., mtcars, direction = "backward", max_steps = 7),
         "no term qualifies"),
    list(list(mpg ~ ., mtcars, direction = "backward", max_steps = 6),
         "`max_steps` reached")
  )
  for (case in cases) {
    sel <- do.call(stepwise, case[[1]])
    expect_identical(sel$stop_reason, case[[2]],
                     label = paste(deparse1(case[[1]][-2]), collapse = ""))
  }
})

test_that("history tests come from the step's fits; p always agrees with F", {
  set.seed(5)
  exact <- data.frame(x = rnorm(50), u = rnorm(50), v = rnorm(50),
                      w = rnorm(50))
  exact$y <- 2 * exact$x + 1
  expect_warning(
    sel <- stepwise(y ~ ., exact, criterion = "SL", sle = 1, sls = 1,
                    direction = "forward"),
    "essentially perfect fit"
  )
  expect_identical(sel$history$term[1], "x")
  cases <- list(
    sel,
    stepwise(mpg ~ ., mtcars, criterion = "SL", sle = 0.5, sls = 0.5),
    stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat + carb, mtcars,
             criterion = "SL", test = "Pillai", sle = 0.5),
    stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat + carb, mtcars,
             criterion = "SL", test = "Wilks", direction = "backward"),
    stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat + carb, mtcars,
             criterion = "SL", test = "Hotelling", direction = "both")
  )
  for (h in lapply(cases, `[[`, "history")) {
    expect_equal(h$p, pf(h$F, h$df1, h$df2, lower.tail = FALSE),
                 tolerance = 1e-12)
    # The step's own value is the log tail probability of the same F.
    small <- h$value <= 0 & h$value != 0.5
    expect_equal(10^h$value[small], h$p[small], tolerance = 1e-8)
  }
  # An entry whose F is below the branch point of the library's tail value:
  # scored as the removal from the larger model, with the same F and p.
  weak <- stepwise(mpg ~ qsec + drat + carb, mtcars, criterion = "SL",
                   sle = 1, direction = "forward")
  expect_equal(weak$history$F, vapply(seq_len(nrow(weak$history)), function(i) {
    terms <- weak$history$term
    small <- lm(reformulate(c("1", terms[seq_len(i - 1)]), "mpg"), mtcars)
    large <- update(small, paste(". ~ . +", terms[i]))
    anova(small, large)$F[2]
  }, numeric(1)), tolerance = 1e-10)
})

test_that("aliased terms leave a backward selection first, each with a line", {
  data <- transform(mtcars, wt_copy = wt, const = 1, sum_col = hp + qsec)
  cases <- list(
    list(mpg ~ wt + hp + qsec + wt_copy + drat, "wt_copy"),
    list(mpg ~ wt + hp + const + qsec, "const"),
    list(mpg ~ wt + hp + qsec + sum_col + drat, "sum_col")
  )
  for (case in cases) {
    for (criterion in c("AIC", "SL", "BIC")) {
      for (engine in c("reduced", "full")) {
        sel <- stepwise(case[[1]], data, criterion = criterion,
                        direction = "backward", engine = engine)
        label <- paste(deparse1(case[[1]]), criterion, engine)
        expect_identical(sel$history$term[1], case[[2]], label = label)
        expect_match(sel$history$note[1], "aliased", label = label)
        expect_false(anyNA(coef(sel)), label = label)
      }
    }
  }
  expect_output(print(stepwise(mpg ~ wt + hp + wt_copy, data,
                               direction = "backward")), "aliased")
})

test_that("subset, na.action and a logical response work as in lm()", {
  sel <- stepwise(mpg ~ ., mtcars, subset = cyl > 4)
  expect_identical(nobs(sel), 21L)
  expect_equal(coef(sel), coef(lm(formula(sel), mtcars, subset = cyl > 4)))
  expect_identical(steps_of(sel), steps_of(stepwise(mpg ~ ., mtcars[mtcars$cyl > 4, ])))
  expect_identical(nobs(stepwise(mpg ~ ., mtcars, subset = 1:20)), 20L)
  expect_identical(nobs(stepwise(mpg ~ ., mtcars,
                                 subset = rownames(mtcars)[3:30])), 28L)
  data <- mtcars
  data$hp[c(3, 9)] <- NA
  excluded <- stepwise(mpg ~ wt + hp + qsec, data, na.action = na.exclude)
  omitted <- stepwise(mpg ~ wt + hp + qsec, data, na.action = "na.omit")
  expect_identical(excluded$history, omitted$history)
  expect_length(residuals(excluded), 32)
  expect_true(all(is.na(residuals(excluded)[c(3, 9)])))
  expect_length(residuals(omitted), 30)
  expect_error(stepwise(mpg ~ wt + hp, data, na.action = na.fail),
               "`na.action` is `na.fail`, but 2 of the 32 rows have missing",
               fixed = TRUE)
  expect_error(stepwise(mpg ~ wt, mtcars, na.action = na.pass),
               "`na.action` must be `na.omit`, `na.exclude` or `na.fail`",
               fixed = TRUE)
  logical <- stepwise(am == 1 ~ wt + hp + qsec + drat, mtcars)
  numeric <- stepwise(am ~ wt + hp + qsec + drat, mtcars)
  expect_identical(steps_of(logical), steps_of(numeric))
  expect_equal(coef(logical), coef(lm(formula(logical), mtcars)),
               ignore_attr = TRUE)
})

test_that("more workers than R can run is an error that says so", {
  expect_error(stepwise(mpg ~ wt + hp, mtcars, workers = 100000),
               "more than the", fixed = TRUE)
})

test_that("a selection prints only the significance levels it uses", {
  expect_output(print(stepwise(mpg ~ ., mtcars, criterion = "SL",
                               direction = "backward")),
                "partial F test; stay 0.15)", fixed = TRUE)
  expect_output(print(stepwise(mpg ~ ., mtcars, criterion = "SL",
                               direction = "forward", sle = 0.1)),
                "partial F test; entry 0.1)", fixed = TRUE)
  expect_output(print(stepwise(mpg ~ ., mtcars, criterion = "SL")),
                "entry 0.15, stay 0.15)", fixed = TRUE)
})

test_that("broom's tidy(), glance() and augment() describe a selection", {
  skip_if_not_installed("broom")
  sel <- stepwise(mpg ~ ., mtcars, direction = "backward")
  expect_equal(as.data.frame(broom::tidy(sel)), sel$history)
  g <- broom::glance(sel)
  expect_identical(nrow(g), 1L)
  expect_identical(g$steps, nrow(sel$history))
  expect_equal(g$r.squared, summary(sel$model)$r.squared)
  expect_equal(g$final_value, sel$history$value[nrow(sel$history)])
  expect_equal(broom::augment(sel), broom::augment(sel$model))
})

test_that("the criteria relate to R's as the help page says", {
  fit <- lm(mpg ~ wt + hp + qsec, mtcars)
  n <- 32
  sel <- stepwise(mpg ~ wt + hp + qsec, mtcars, direction = "backward",
                  max_steps = 0)
  expect_equal(sel$start_value, AIC(fit) - n * log(2 * pi), tolerance = 1e-12)
  sbc <- stepwise(mpg ~ wt + hp + qsec, mtcars, direction = "backward",
                  criterion = "SBC", max_steps = 0)
  expect_equal(sbc$start_value, extractAIC(fit, k = log(n))[2],
               tolerance = 1e-12)
  expect_equal(sbc$start_value, BIC(fit) - n * log(2 * pi) - n - log(n),
               tolerance = 1e-12)
})

test_that("a starting model and trace work as step()'s", {
  upper <- lm_in(mpg ~ ., mtcars)
  start <- lm_in(mpg ~ wt + disp + carb, mtcars)
  for (direction in c("both", "backward", "forward")) {
    sel <- stepwise(mpg ~ ., mtcars, start = ~ wt + disp + carb,
                    direction = direction)
    expected <- step_path(start, direction = direction,
                          scope = list(lower = ~1, upper = formula(upper)))
    expect_identical(steps_of(sel), expected, label = direction)
  }
  lower <- stepwise(mpg ~ ., mtcars, start = ~ wt + disp + carb,
                    include = ~ disp, direction = "both")
  expect_true("disp" %in% lower$selected)
  expect_error(stepwise(mpg ~ (wt + hp)^2, mtcars, start = ~ wt:hp),
               "`start` holds \"wt:hp\" without its lower-order terms",
               fixed = TRUE)
  expect_error(stepwise(mpg ~ wt, mtcars, start = "nope"),
               "`start` names \"nope\"", fixed = TRUE)
  out <- capture.output(traced <- stepwise(mpg ~ wt + hp + qsec, mtcars,
                                           trace = TRUE, direction = "forward"))
  expect_identical(traced$history, stepwise(mpg ~ wt + hp + qsec, mtcars,
                                            direction = "forward")$history)
  # Each candidate with the AIC step() gives it, less its constant n + 2.
  added <- add1(lm(mpg ~ 1, mtcars), ~ wt + hp + qsec)
  first <- out[seq(grep("^mpg ~ 1 ", out)[1] + 2, length.out = 3)]
  values <- as.numeric(sub("^ \\+ (\\w+) +", "", first))
  names(values) <- sub("^ \\+ (\\w+) .*", "\\1", first)
  expect_equal(values[rownames(added)[-1]], added$AIC[-1] + 34,
               tolerance = 1e-5, ignore_attr = TRUE)
  expect_error(stepwise(mpg ~ wt, mtcars, trace = "yes"), "`trace` must be")
})
