# The result stands for the model it selected, fitted on the rows selected on.

# What a method gives, or the message of its error: a method that fails on
# the lm fit must fail alike on the selection.
outcome <- function(method, model) {
  tryCatch(suppressWarnings(method(model)),
           error = function(e) paste("error:", conditionMessage(e)))
}

test_that("a selection is its final lm: every method gives what lm()'s gives", {
  with_na <- mtcars
  with_na$wt[c(3, 9)] <- NA
  cases <- list(
    weighted = list(
      stepwise(mpg ~ wt + hp + qsec + factor(cyl), mtcars, weights = drat),
      function(f) eval(bquote(lm(.(f), mtcars, weights = drat)))
    ),
    responses = list(
      stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat, mtcars),
      function(f) eval(bquote(lm(.(f), mtcars)))
    ),
    excluded = list(
      stepwise(mpg ~ wt + hp + qsec, with_na, na.action = na.exclude),
      function(f) eval(bquote(lm(.(f), with_na, na.action = na.exclude)))
    )
  )
  new_rows <- mtcars[c(1, 9, 30), ]
  methods <- list(
    coef = coef, residuals = residuals, fitted = fitted, nobs = nobs,
    sigma = sigma, deviance = deviance, df.residual = df.residual,
    weights = weights, model.frame = model.frame, case.names = case.names,
    model.matrix = model.matrix, hatvalues = hatvalues,
    rstandard = rstandard, rstudent = rstudent,
    cooks.distance = cooks.distance,
    influence.measures = function(m) influence.measures(m)$infmat,
    extractAIC = extractAIC, vcov = vcov, confint = confint,
    logLik = logLik, AIC = AIC, BIC = BIC,
    drop1 = function(m) drop1(m, test = "F"),
    add1 = function(m) add1(m, ~ . + am + gear, test = "F"),
    anova = anova,
    anova_two = function(m) anova(update(m, . ~ . - hp), m),
    predict = function(m) predict(m, new_rows, interval = "prediction"),
    predict_se = function(m) predict(m, new_rows, se.fit = TRUE),
    summary_coef = function(m) coef(summary(m)),
    r.squared = function(m) summary(m)$r.squared,
    formula = function(m) formula(terms(m)),
    update = function(m) coef(update(m))
  )
  for (name in names(cases)) {
    sel <- cases[[name]][[1]]
    fit <- cases[[name]][[2]](formula(sel))
    expect_s3_class(sel, class(fit), exact = FALSE)
    expect_identical(class(sel), c("tarvex_selection", class(fit)))
    for (method in names(methods)) {
      expect_equal(outcome(methods[[method]], sel),
                   outcome(methods[[method]], fit),
                   label = paste(name, method))
    }
  }
  # Two selections, and a selection beside an lm fit.
  small <- stepwise(mpg ~ wt + hp, mtcars, include = ~ wt + hp)
  large <- stepwise(mpg ~ wt + hp + qsec + am, mtcars, direction = "backward")
  expect_equal(anova(small, large),
               anova(lm(mpg ~ wt + hp, mtcars), lm(formula(large), mtcars)))
  expect_equal(anova(small, lm(mpg ~ wt * hp, mtcars)),
               anova(lm(mpg ~ wt + hp, mtcars), lm(mpg ~ wt * hp, mtcars)))
  # The diagnostics are lm's; the steps have their own plot.
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(large, which = 1:2))
  expect_invisible(plot(large, steps = TRUE))
  # lm() has no diagnostic plots for several responses: the steps are drawn.
  several <- stepwise(cbind(mpg, qsec) ~ wt + hp + disp, mtcars)
  expect_error(plot(lm(cbind(mpg, qsec) ~ wt, mtcars)), "not implemented")
  expect_invisible(plot(several))
})

test_that("the final model's call refits it on the rows selected on", {
  set.seed(3)
  d <- data.frame(a = rnorm(50), b = rnorm(50), c = rnorm(50))
  d$y <- d$a + rnorm(50)
  # The data expression draws a new sample each time it is evaluated.
  sel <- stepwise(y ~ ., data = d[sample(50, 30), ])
  rows <- rownames(model.frame(sel))
  again <- stepwise(y ~ ., data = d[rows, ])
  expect_identical(again$history, sel$history)
  expect_equal(coef(sel), coef(lm(formula(sel), d[rows, ])))
  expect_identical(nobs(sel), 30L)
  # As for any lm fit, update() evaluates the call again: another sample.
  set.seed(4)
  fit <- lm(formula(sel), data = d[sample(50, 30), ])
  set.seed(8)
  redrawn <- update(sel)
  set.seed(8)
  expect_equal(coef(redrawn), coef(update(fit)))
  expect_false(identical(rownames(model.frame(redrawn)), rows))
  expect_identical(deparse1(sel$call$data), "d[sample(50, 30), ]")
  # A missing value in a term that was not selected: the call's subset names
  # the rows used, with the user's weights and subset.
  data <- mtcars
  data$drat[c(1, 3, 20)] <- NA
  cases <- list(
    list(),
    list(weights = quote(cyl)),
    list(subset = quote(gear > 3)),
    list(weights = quote(cyl), subset = quote(gear > 3),
         na.action = quote(na.exclude))
  )
  for (case in cases) {
    call <- as.call(c(quote(stepwise), quote(mpg ~ wt + qsec + drat),
                      quote(data), criterion = "SBC",
                      direction = "backward", case))
    sel <- eval(call)
    label <- deparse1(call)
    expect_false("drat" %in% sel$selected, label = label)
    refit <- update(sel)
    expect_identical(coef(refit), coef(sel), label = label)
    expect_identical(nobs(refit), nobs(sel), label = label)
    expect_identical(deviance(refit), deviance(sel), label = label)
    # add1() refits through the call: drat on the same rows.
    complete <- data[!is.na(data$drat), ]
    direct <- eval(as.call(c(quote(lm), formula(sel), quote(complete),
                             case[names(case) != "na.action"])))
    expect_equal(add1(sel, ~ . + drat, test = "F"),
                 add1(direct, ~ . + drat, test = "F"), label = label)
  }
  expect_equal(eval(sel$call$subset, data),
                   which(data$gear > 3 & !is.na(data$drat)))
  first <- stepwise(mpg ~ wt + qsec + drat, data, criterion = "SBC",
                    direction = "backward")
  expect_identical(deparse1(first$call),
                   paste0("lm(formula = ", deparse1(formula(first)),
                          ", data = data, subset = c(2, 4:19, 21:32))"))
  # With nothing left out, the call is the user's own.
  plain <- stepwise(mpg ~ wt + qsec, data, subset = gear > 3)
  expect_identical(deparse1(plain$call),
                   paste0("lm(formula = ", deparse1(formula(plain)),
                          ", data = data, subset = gear > 3)"))
  # The selection's own call runs it again with other settings.
  rerun <- sel$selection_call
  rerun$criterion <- "AIC"
  expect_identical(eval(rerun)$criterion, "AIC")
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

test_that("broom's tidy(), glance() and augment() are the final lm's", {
  skip_if_not_installed("broom")
  sel <- stepwise(mpg ~ wt + hp + qsec + factor(cyl), mtcars,
                  direction = "backward")
  fit <- lm(formula(sel), mtcars)
  expect_identical(broom::tidy(sel), broom::tidy(fit))
  expect_identical(broom::tidy(sel, conf.int = TRUE, conf.level = 0.9),
                   broom::tidy(fit, conf.int = TRUE, conf.level = 0.9))
  g <- broom::glance(sel)
  expect_identical(g[names(broom::glance(fit))], broom::glance(fit))
  expect_identical(g$criterion, "AIC")
  expect_identical(g$direction, "backward")
  expect_identical(g$steps, nrow(sel$history))
  expect_identical(broom::augment(sel), broom::augment(fit))
  responses <- stepwise(cbind(mpg, qsec) ~ wt + hp + disp, mtcars)
  expect_identical(broom::tidy(responses),
                   broom::tidy(lm(formula(responses), mtcars)))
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

test_that("the starting value is lm()'s fit of the start, without aliased columns", {
  d <- mtcars
  d$s <- d$wt + d$hp / 100
  fit <- lm(mpg ~ wt + hp + s + qsec, d)
  expect_true(is.na(coef(fit)[["s"]]))
  cases <- list(
    list(criterion = "AIC", k = 2, expected = extractAIC(fit)[2] + 34),
    list(criterion = "AIC", k = 3, expected = extractAIC(fit, k = 3)[2] + 34),
    list(criterion = "SBC", expected = extractAIC(fit, k = log(32))[2])
  )
  for (case in cases) {
    for (engine in c("reduced", "full")) {
      sel <- do.call(stepwise, c(
        list(mpg ~ wt + hp + s + qsec, d, direction = "backward",
             engine = engine, max_steps = 0),
        case[setdiff(names(case), "expected")]
      ))
      expect_equal(sel$start_value, case$expected, tolerance = 1e-10,
                   label = paste(case$criterion, case$k %||% "", engine))
    }
  }
})

test_that("a start with as many columns as rows has no value", {
  few <- mtcars[1:5, ]
  start <- function(criterion) {
    warnings <- character(0)
    sel <- withCallingHandlers(
      stepwise(mpg ~ wt + hp + qsec + drat, few, direction = "backward",
               criterion = criterion, engine = "full", max_steps = 0),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    )
    list(value = sel$start_value, warnings = warnings)
  }
  aic <- start("AIC")
  expect_identical(aic$value, NA_real_)
  expect_match(aic$warnings, "essentially perfect fit", all = FALSE)
  expect_match(aic$warnings, "can't be scored", all = FALSE)
  # Past the pole instead, which a backward selection can leave: no warning
  # but lm()'s of the perfect fit.
  aicc <- start("AICc")
  expect_identical(aicc$value, Inf)
  expect_length(aicc$warnings, 1)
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

test_that("a fit from the factor gives what lm() gives on the same rows", {
  skip_if_not_installed("RSQLite")
  data <- transform(mtcars, cyl = factor(cyl), gear = as.character(gear),
                    w = drat)
  data$hp[5] <- NA
  complete <- data[-5, ]
  path <- withr::local_tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  withr::defer(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "cars", data)
  formula <- mpg ~ wt + hp + cyl + gear + qsec + am
  new_rows <- data[c(1, 5, 9, 20, 30), ]
  cases <- list(
    database = stepwise(formula, con, table = "cars", weights = w,
                        chunk_rows = 7, progress = FALSE, include = ~ gear),
    no_refit = stepwise(update(formula, . ~ . + factor(carb)), data,
                        weights = w, refit = FALSE, include = ~ factor(carb)),
    unweighted = stepwise(formula, con, table = "cars", chunk_rows = 10,
                          direction = "backward", progress = FALSE)
  )
  methods <- list(
    coef = coef, vcov = vcov, confint = confint,
    confint_90 = function(m) confint(m, c("wt", "(Intercept)"), level = 0.9),
    predict = function(m) predict(m, new_rows),
    predict_se = function(m) predict(m, new_rows, se.fit = TRUE),
    confidence = function(m) predict(m, new_rows, interval = "confidence"),
    prediction = function(m) predict(m, new_rows, interval = "prediction",
                                     level = 0.9),
    nobs = nobs, deviance = deviance, df.residual = df.residual,
    sigma = sigma, logLik = logLik, AIC = AIC, BIC = BIC,
    formula = function(m) deparse1(formula(m)),
    terms = function(m) deparse1(formula(terms(m))),
    summary_coef = function(m) coef(summary(m)),
    summary = function(m) {
      unlist(summary(m)[c("r.squared", "adj.r.squared", "sigma",
                          "fstatistic", "df")])
    },
    extractAIC = extractAIC,
    extractAIC_scaled = function(m) extractAIC(m, scale = 4, k = log(31)),
    drop1 = drop1,
    drop1_F = function(m) drop1(m, test = "F"),
    drop1_Chisq = function(m) drop1(m, ~ wt + gear, test = "Chisq", k = 3),
    drop1_Cp = function(m) drop1(m, scale = 5, test = "Chisq"),
    drop1_scope = function(m) drop1(m, "cyl", test = "F"),
    add1_F = function(m) add1(m, upper, test = "F"),
    add1_Chisq = function(m) add1(m, upper, test = "Chisq", k = 4),
    add1_Cp = function(m) add1(m, ~ . + cyl + gear, scale = 5, test = "F"),
    kappa = kappa,
    kappa_exact = function(m) kappa(m, exact = TRUE),
    variable.names = variable.names,
    variable.names_full = function(m) variable.names(m, full = TRUE),
    labels = labels,
    family = family,
    alias = function(m) alias(m, partial = TRUE)
  )
  # The candidates, which add1() can add from the factor.
  uppers <- list(database = formula, unweighted = formula,
                 no_refit = update(formula, . ~ . + factor(carb)))
  for (name in names(cases)) {
    sel <- cases[[name]]
    upper <- uppers[[name]]
    expect_identical(class(sel), c("tarvex_selection", "tarvex_fit"))
    case_weights <- if (name != "unweighted") complete$w
    fit <- lm(formula(sel), complete, weights = case_weights)
    for (method in names(methods)) {
      expect_equal(outcome(methods[[method]], sel),
                   outcome(methods[[method]], fit), tolerance = 1e-8,
                   label = paste(name, method))
    }
    if (requireNamespace("broom", quietly = TRUE)) {
      expect_equal(broom::tidy(sel, conf.int = TRUE),
                   broom::tidy(fit, conf.int = TRUE), tolerance = 1e-8)
      expect_equal(broom::glance(sel)[names(broom::glance(fit))],
                   broom::glance(fit), tolerance = 1e-8, ignore_attr = TRUE)
    }
    for (method in list(residuals, fitted, model.frame, weights)) {
      expect_error(method(sel), "needs the rows of the final model")
    }
    expect_error(anova(sel), "`anova()` is not available for a fit from",
                 fixed = TRUE)
    expect_output(print(sel), "Coefficients")
    expect_output(print(summary(sel)), "Adjusted R-squared")
  }
  several <- stepwise(cbind(mpg, qsec) ~ wt + hp + cyl + gear, con,
                      table = "cars", chunk_rows = 9, progress = FALSE)
  fit <- lm(formula(several), complete)
  expect_equal(coef(several), coef(fit), tolerance = 1e-8)
  expect_equal(vcov(several), vcov(fit), tolerance = 1e-8)
  expect_equal(sigma(several), sigma(fit), tolerance = 1e-8)
  expect_equal(deviance(several), deviance(fit), tolerance = 1e-8)
  expect_equal(predict(several, new_rows), predict(fit, new_rows),
               tolerance = 1e-8)
  expect_equal(lapply(summary(several), coef), lapply(summary(fit), coef),
               tolerance = 1e-8)
  expect_error(predict(several, new_rows, se.fit = TRUE), "several responses")
  if (requireNamespace("broom", quietly = TRUE)) {
    expect_equal(broom::tidy(several, conf.int = TRUE),
                 broom::tidy(fit, conf.int = TRUE), tolerance = 1e-8)
  }
  # A level the selection never saw.
  expect_error(predict(cases$database, transform(new_rows, gear = "9")),
               "new level")
})

test_that("a fit from the factor refits from it what it can, as lm() does", {
  outcome_equal <- function(sel, fit, methods, label) {
    for (method in names(methods)) {
      expect_equal(outcome(methods[[method]], sel),
                   outcome(methods[[method]], fit), tolerance = 1e-8,
                   label = paste(label, method))
    }
  }
  data <- transform(mtcars, cyl = factor(cyl), wt2 = 2 * wt, lw = wt > 3,
                    w = rep(c(0, 1, 2, 1), 8))
  upper <- mpg ~ wt + wt2 + hp + cyl + qsec + lw + cyl:hp
  methods <- list(
    coef = coef, deviance = deviance, nobs = nobs,
    extractAIC = extractAIC,
    extractAIC_k = function(m) extractAIC(m, k = log(nobs(m))),
    extractAIC_scaled = function(m) extractAIC(m, scale = 6),
    drop1_F = function(m) drop1(m, test = "F"),
    drop1_Chisq = function(m) drop1(m, test = "Chisq"),
    drop1_cols = function(m) drop1(m, all.cols = FALSE, test = "F"),
    add1_F = function(m) add1(m, upper, test = "F"),
    add1_Chisq = function(m) add1(m, upper, test = "Chisq"),
    add1_Cp = function(m) add1(m, ~ . + hp + lw, scale = 6, test = "Chisq"),
    variable.names = variable.names,
    variable.names_full = function(m) variable.names(m, full = TRUE),
    labels = labels,
    alias = function(m) alias(m, partial = TRUE, partial.pattern = TRUE)
  )
  cases <- list(
    # An aliased column kept by `include`: NA coefficient, Df 0, aliasing.
    aliased = list(
      stepwise(upper, data, include = ~ wt + wt2, refit = FALSE),
      lm_on = function(f) lm(f, data)
    ),
    # Weights of 0 count in lm()'s n for extractAIC(), add1() and drop1(),
    # not in nobs(); a subset and the full engine's factor of the rows.
    zero_weights = list(
      stepwise(upper, data, weights = w, subset = gear > 3, refit = FALSE,
               engine = "full", direction = "backward"),
      lm_on = function(f) lm(f, data, weights = w, subset = gear > 3)
    ),
    interaction = list(
      stepwise(upper, data, start = ~ hp + cyl + cyl:hp, max_steps = 0,
               refit = FALSE),
      lm_on = function(f) lm(f, data)
    ),
    intercept_only = list(
      stepwise(upper, data, direction = "forward", max_steps = 0,
               refit = FALSE),
      lm_on = function(f) lm(f, data)
    )
  )
  for (name in names(cases)) {
    sel <- cases[[name]][[1]]
    fit <- cases[[name]]$lm_on(formula(sel))
    outcome_equal(sel, fit, methods, name)
  }
  expect_true(anyNA(coef(cases$aliased[[1]])))
  expect_identical(nobs(cases$zero_weights[[1]]),
                   sum(data$w[data$gear > 3] > 0))
  # Several responses: what R gives for an mlm, or a clear error.
  several <- stepwise(cbind(mpg, qsec) ~ wt + hp + cyl, data, refit = FALSE)
  fit <- lm(formula(several), data)
  outcome_equal(several, fit, list(
    kappa = kappa, variable.names = variable.names, labels = labels,
    alias = alias
  ), "several")
  for (method in list(extractAIC, drop1, function(m) add1(m, ~ . + hp))) {
    expect_error(method(several), "not available for a fit with several")
  }
})

test_that("what needs the rows says so, and how to get them", {
  sel <- stepwise(mpg ~ wt + hp + qsec, mtcars, refit = FALSE)
  needs_rows <- list(
    hatvalues = hatvalues, influence = influence,
    cooks.distance = cooks.distance, rstandard = rstandard,
    rstudent = rstudent, dfbeta = dfbeta, dfbetas = dfbetas, qr = qr,
    update = update, case.names = case.names, effects = effects, proj = proj,
    dummy.coef = dummy.coef, simulate = simulate, model.matrix = model.matrix,
    residuals = residuals, fitted = fitted, model.frame = model.frame,
    weights = weights, predict = predict
  )
  for (name in names(needs_rows)) {
    expect_error(needs_rows[[name]](sel),
                 paste0("`", name, "()` needs the rows of the final model"),
                 fixed = TRUE, label = name)
    expect_error(needs_rows[[name]](sel), "refit = TRUE", fixed = TRUE,
                 label = name)
  }
  expect_error(update(sel), "sel$selection_call", fixed = TRUE)
  # step() refits each change through update(), and so names it.
  start <- stepwise(mpg ~ ., mtcars, direction = "backward", max_steps = 0,
                    refit = FALSE)
  expect_error(step(start, trace = 0), "`update()` needs the rows",
               fixed = TRUE)
  # add1() adds only the selection's candidates, with their own columns:
  # wt:cyl takes contrasts of cyl beside wt, an indicator per level without.
  expect_error(add1(sel, ~ . + drat), "not \"drat\"", fixed = TRUE)
  data <- transform(mtcars, cyl = factor(cyl))
  upper <- mpg ~ wt + cyl + wt:cyl
  with_wt <- stepwise(upper, data, start = ~ wt, max_steps = 0,
                      refit = FALSE)
  expect_equal(add1(with_wt, "wt:cyl", test = "F"),
               add1(lm(mpg ~ wt, data), "wt:cyl", test = "F"),
               tolerance = 1e-8)
  with_cyl <- stepwise(upper, data, start = ~ cyl, max_steps = 0,
                       refit = FALSE)
  expect_identical(add1(lm(mpg ~ cyl, data), "wt:cyl")$Df[2], 3)
  expect_error(add1(with_cyl, "wt:cyl"),
               "needs model-matrix columns for \"wt:cyl\"", fixed = TRUE)
  expect_error(add1(with_cyl, ~ . + wt, x = diag(2)), "`x`", fixed = TRUE)
})

test_that("plot(steps = TRUE) draws every kind of selection; no step says so", {
  set.seed(11)
  strong <- data.frame(matrix(rnorm(600 * 5), 600))
  strong$y <- 4 * strong$X1 + 0.15 * strong$X2 + rnorm(600)
  aliased <- transform(mtcars, wt2 = 2 * wt)
  cases <- list(
    # A first step of p far below the others', drawn above the axis's break.
    huge = stepwise(y ~ ., strong, criterion = "SL", direction = "forward"),
    equal_levels = stepwise(mpg ~ ., mtcars, criterion = "SL", sle = 0.5,
                            sls = 0.5),
    levels = stepwise(mpg ~ ., mtcars, criterion = "SL", sle = 0.3,
                      sls = 0.15),
    # An aliased term leaves first, with no test.
    backward = stepwise(mpg ~ wt + wt2 + hp + qsec, aliased, criterion = "SL",
                        direction = "backward", sls = 0.1),
    several = stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat, mtcars,
                       criterion = "SL", test = "Wilks"),
    aic = stepwise(mpg ~ ., mtcars),
    from_factor = stepwise(mpg ~ ., mtcars, criterion = "adjRsq",
                           refit = FALSE)
  )
  expect_lt(cases$huge$history$p[1], 1e-100)
  expect_true(is.na(cases$backward$history$p[1]))
  for (name in names(cases)) {
    path <- withr::local_tempfile(fileext = ".png")
    grDevices::png(path, width = 640, height = 480)
    if (name == "from_factor") {
      expect_invisible(plot(cases[[name]]))
    } else {
      expect_invisible(plot(cases[[name]], steps = TRUE, main = name))
    }
    grDevices::dev.off()
    expect_gt(file.size(path), 3000, label = name)
  }
  none <- stepwise(mpg ~ qsec, mtcars, criterion = "SL", sle = 1e-9)
  expect_identical(nrow(none$history), 0L)
  pdf(NULL)
  on.exit(dev.off())
  expect_message(plot(none, steps = TRUE),
                 "No step was taken (stopped: no term qualifies)",
                 fixed = TRUE)
  expect_message(plot(stepwise(mpg ~ wt, mtcars, max_steps = 0,
                               refit = FALSE)),
                 "no step to plot", fixed = TRUE)
})
