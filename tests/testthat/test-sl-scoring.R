# "SL" steps scored from one factorization of the current model: each
# candidate's test must be the one add1(), drop1() and anova.mlm() make from
# refits, for terms of several columns, several responses, equal p-values and
# candidates close to the span of the model.

mv_test_names <- c(Pillai = "Pillai", Wilks = "Wilks",
                   Hotelling = "Hotelling-Lawley")

# Three responses; factors with more (f5: 4 df), as many (f4, no effect: 3
# df) and fewer (f3: 2 df) hypothesis degrees of freedom than responses, so
# that Pillai's and the Hotelling-Lawley traces of a block are not functions
# of Wilks' Lambda.
three_responses <- withr::with_seed(41, {
  n <- 90
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n),
                  f5 = factor(sample(letters[1:5], n, TRUE)),
                  f3 = factor(sample(c("p", "q", "r"), n, TRUE)),
                  f4 = factor(sample(c("k", "l", "m", "o"), n, TRUE)))
  e5 <- c(0, 0.8, -0.5, 0.3, 0.9)[d$f5]
  e3 <- c(0, 0.35, -0.3)[d$f3]
  d$y1 <- d$x1 + 0.3 * d$x2 + e5 + rnorm(n)
  d$y2 <- 0.5 * d$x1 + e3 + 0.2 * d$x3 + rnorm(n)
  d$y3 <- -0.4 * d$x2 + e5 - e3 + rnorm(n)
  d
})

test_that("several responses: each test of a step is anova.mlm()'s, for blocks of any width", {
  case <- list(formula = cbind(y1, y2, y3) ~ x1 + f5 + x2 + f4 + f3 + x3,
               data = three_responses)
  ref <- ref_rows(case)
  for (test in names(mv_test_names)) {
    for (direction in c("forward", "backward", "both")) {
      expected <- reference_loop(ref, direction, sle = 0.2, sls = 0.05,
                                 test = mv_test_names[[test]])
      label <- paste(test, direction)
      # The path takes a factor, so that a block's own trace is scored.
      expect_true(any(grepl("f", expected$steps$path)), label = label)
      for (engine in c("reduced", "full")) {
        sel <- ref_stepwise(case, direction = direction, criterion = "SL",
                            test = test, sle = 0.2, sls = 0.05,
                            engine = engine)
        expect_sl_agrees(sel, expected, paste(label, engine))
      }
    }
  }
})

test_that("several responses: the first step's test of a factor is anova.mlm()'s", {
  # One step from the empty model: the history's F, df and p of the chosen
  # term, checked directly against anova.mlm() of the pair.
  d <- three_responses
  base <- lm(cbind(y1, y2, y3) ~ 1, d)
  for (test in names(mv_test_names)) {
    sel <- stepwise(cbind(y1, y2, y3) ~ f5 + f4 + f3, d,
                    direction = "forward", criterion = "SL", test = test,
                    sle = 1, max_steps = 1)
    tables <- lapply(c(f5 = "f5", f4 = "f4", f3 = "f3"), function(term) {
      anova(update(base, paste(". ~ . +", term)), base,
            test = mv_test_names[[test]])[2, ]
    })
    p <- vapply(tables, function(t) t$`Pr(>F)`, numeric(1))
    best <- tables[[which.min(p)]]
    expect_identical(sel$history$term, names(p)[which.min(p)], label = test)
    expect_equal(sel$history$F, best$`approx F`, tolerance = 1e-9,
                 label = test)
    expect_equal(sel$history$df1, best$`num Df`, label = test)
    expect_equal(sel$history$df2, best$`den Df`, label = test)
    expect_equal(sel$history$p, best$`Pr(>F)`, tolerance = 1e-9,
                 label = test)
  }
})

test_that("of equal p-values the earliest term in formula order is taken", {
  # xc and gc are exact copies of x and g: add1() gives each pair the same
  # p-value, and the copy that comes first in the formula enters.
  for (seed in c(3, 8, 13)) {
    d <- withr::with_seed(seed, {
      n <- 60
      d <- data.frame(a = rnorm(n), x = rnorm(n),
                      g = factor(sample(letters[1:3], n, TRUE)))
      d$y <- d$x + as.numeric(d$g) + rnorm(n)
      d$y2 <- d$x - as.numeric(d$g) + rnorm(n)
      d
    })
    d$xc <- d$x
    d$gc <- d$g
    formulas <- list(y ~ a + xc + x + gc + g, y ~ a + x + xc + g + gc,
                     y ~ gc + a + x + g + xc)
    for (formula in formulas) {
      label <- paste(seed, deparse1(formula))
      case <- list(formula = formula, data = d)
      expected <- reference_loop(ref_rows(case), "forward", sle = 0.5)
      expect_true(nrow(expected$steps) >= 2, label = label)
      sel <- ref_stepwise(case, direction = "forward", criterion = "SL",
                          sle = 0.5)
      expect_sl_agrees(sel, expected, label)
    }
    # The same with two responses, under each test.
    case <- list(formula = cbind(y, y2) ~ a + xc + x + g + gc, data = d)
    ref <- ref_rows(case)
    for (test in names(mv_test_names)) {
      expected <- reference_loop(ref, "forward", sle = 0.5,
                                 test = mv_test_names[[test]])
      sel <- ref_stepwise(case, direction = "forward", criterion = "SL",
                          test = test, sle = 0.5)
      expect_sl_agrees(sel, expected, paste(seed, test))
    }
  }
})

test_that("candidates close to the span of the model are tested as refits give them", {
  # near1 lies 1e-5 from x1 (refitted by the guard at 1e-7, aliased at 1e-3
  # and 0.05), near2 about 0.01 from x2 (aliased at 0.05 only); z lies 1e-5
  # from a column of the factor g, whose block then loses accuracy.
  d <- withr::with_seed(17, {
    n <- 120
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n),
                    g = factor(sample(c("u", "v", "w"), n, TRUE)))
    d$near1 <- d$x1 + 1e-5 * rnorm(n)
    d$near2 <- d$x2 + 0.01 * rnorm(n)
    d$z <- (d$g == "v") + 1e-5 * rnorm(n)
    d$y <- d$x1 + d$x2 + 0.4 * d$x3 + 2e4 * (d$near1 - d$x1) +
      40 * (d$near2 - d$x2) + 0.5 * (d$g == "w") + rnorm(n)
    d$y2 <- d$x3 - d$x1 + 1e4 * (d$z - (d$g == "v")) + rnorm(n)
    d
  })
  one <- list(formula = y ~ x1 + near1 + x2 + near2 + x3 + z + g, data = d)
  two <- list(formula = cbind(y, y2) ~ x1 + near1 + x2 + near2 + x3 + z + g,
              data = d)
  for (tolerance in c(1e-7, 1e-3, 0.05)) {
    for (direction in c("forward", "backward", "both")) {
      label <- paste(tolerance, direction)
      expected <- reference_loop(ref_rows(one), direction, sle = 0.2,
                                 sls = 0.1, tol = tolerance)
      sel <- ref_stepwise(one, direction = direction, criterion = "SL",
                          sle = 0.2, sls = 0.1, tolerance = tolerance)
      expect_sl_agrees(sel, expected, label)
      for (test in c("Pillai", "Hotelling")) {
        expected <- reference_loop(ref_rows(two), direction, sle = 0.2,
                                   sls = 0.1, test = mv_test_names[[test]],
                                   tol = tolerance)
        sel <- ref_stepwise(two, direction = direction, criterion = "SL",
                            test = test, sle = 0.2, sls = 0.1,
                            tolerance = tolerance)
        expect_sl_agrees(sel, expected, paste(label, test))
      }
    }
  }
})

test_that("a backward selection from a model that fits several responses exactly gives the tests it can", {
  # Twelve rows and twelve columns: the first models leave no residual, the
  # residual matrix is singular and those steps have no test; the steps
  # after them test as anova.mlm() does.
  d <- withr::with_seed(1, {
    n <- 12
    d <- data.frame(matrix(rnorm(n * 11), n))
    d$y1 <- rnorm(n)
    d$y2 <- rnorm(n)
    d
  })
  for (test in names(mv_test_names)) {
    sel <- suppressWarnings(stepwise(cbind(y1, y2) ~ ., d,
                                     direction = "backward",
                                     criterion = "SL", test = test))
    h <- sel$history
    expect_true(nrow(h) >= 1, label = test)
    model <- paste0("X", 1:11)
    for (i in seq_len(nrow(h))) {
      after <- setdiff(model, h$term[i])
      if (is.finite(h$p[i])) {
        large <- lm(reformulate(model, "cbind(y1, y2)"), d)
        small <- lm(reformulate(c("1", after), "cbind(y1, y2)"), d)
        table <- anova(large, small, test = mv_test_names[[test]])[2, ]
        label <- paste(test, "step", i)
        expect_equal(h$F[i], table$`approx F`, tolerance = 1e-8,
                     label = label)
        expect_equal(h$p[i], table$`Pr(>F)`, tolerance = 1e-8, label = label)
      }
      model <- after
    }
  }
})

test_that("an entry that makes the fit exact leaves its terms the tests drop1() gives them", {
  # y is exactly 2 wt + 3 hp: once both are in, the residual is rounding
  # noise, and the removal test that "both" makes of each is huge, not a
  # difference of two close numbers.
  d <- mtcars
  d$y <- 2 * d$wt + 3 * d$hp
  d$y2 <- d$y + withr::with_seed(2, rnorm(nrow(d)))
  cases <- list(list(formula = y ~ wt + hp + qsec + drat, test = "Pillai"),
                list(formula = cbind(y, y2) ~ wt + hp + qsec + drat,
                     test = "Wilks"))
  for (case in cases) {
    sel <- suppressWarnings(stepwise(case$formula, d, criterion = "SL",
                                     test = case$test))
    label <- deparse(case$formula)
    expect_true(all(c("wt", "hp") %in% sel$selected), label = label)
    expect_true(all(sel$history$F >= 0, na.rm = TRUE), label = label)
  }
  fit <- lm(y ~ wt + hp, d)
  expect_true(all(suppressWarnings(drop1(fit, test = "F"))$`F value` > 1e20,
                  na.rm = TRUE))
})
