# The significance value for one nested pair, from a backward step whose only
# removable block is `block` (a backward "SL" step takes any value it can).
sl_value <- function(y, smaller, block, test = "Pillai") {
  y <- as.matrix(y)
  block <- as.matrix(block)
  width <- ncol(block)
  stopifnot((ncol(smaller) - 1) %% width == 0)
  stepOne(TRUE, width, nrow(y), 1, 1e-7, test, "SL", y, matrix(0, 0, 0),
          cbind(smaller, block), (ncol(smaller) - 1) %/% width, 0)$PIC
}

# The same value from R's F tail, on the side of the branch the library uses:
# log10 of the upper tail for large statistics, minus log10 of the lower tail
# for small ones.
tail_value <- function(f, df1, df2) {
  if (f > df2 * (df1 + 2) / (df1 * (df2 + 2))) {
    pf(f, df1, df2, lower.tail = FALSE, log.p = TRUE) / log(10)
  } else {
    -pf(f, df1, df2, log.p = TRUE) / log(10)
  }
}

mv_tests <- c(Pillai = "Pillai", Wilks = "Wilks", Hotelling = "Hotelling-Lawley")

test_that("multivariate tests agree with anova.mlm()", {
  cases <- list(
    # responses, smaller design, block
    list(as.matrix(iris[1:2]), cbind(1, iris$Petal.Length),
         iris$Petal.Width),
    list(as.matrix(iris[1:2]), cbind(1, iris$Petal.Width, iris$Petal.Length),
         model.matrix(~Species, iris)[, -1]),
    list(as.matrix(iris[1:3]), matrix(1, 150, 1), iris$Petal.Width),
    list(as.matrix(mtcars[c("mpg", "qsec")]), cbind(1, mtcars$wt),
         mtcars$hp),
    list(as.matrix(mtcars[c("mpg", "qsec", "drat")]), matrix(1, 32, 1),
         as.matrix(mtcars[c("cyl", "disp")])),
    list(as.matrix(mtcars[c("mpg", "qsec")]), cbind(1, mtcars$wt),
         mtcars$gear)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    y <- case[[1]]
    smaller <- case[[2]]
    block <- as.matrix(case[[3]])
    small_fit <- lm(y ~ 0 + smaller)
    large_fit <- lm(y ~ 0 + cbind(smaller, block))
    for (test in names(mv_tests)) {
      table <- anova(large_fit, small_fit, test = mv_tests[[test]])
      f <- table$`approx F`[2]
      df1 <- table$`num Df`[2]
      df2 <- table$`den Df`[2]
      label <- paste("case", i, test)
      expect_equal(sl_value(y, smaller, block, test), tail_value(f, df1, df2),
                   tolerance = 1e-10, label = label)
    }
  }
})

test_that("the three multivariate tests coincide for one hypothesis df", {
  y <- as.matrix(iris[1:2])
  values <- vapply(names(mv_tests), function(test) {
    sl_value(y, cbind(1, iris$Petal.Length), iris$Petal.Width, test)
  }, numeric(1))
  expect_equal(values[["Wilks"]], values[["Pillai"]], tolerance = 1e-12)
  expect_equal(values[["Hotelling"]], values[["Pillai"]], tolerance = 1e-12)
})

test_that("one response: the partial F test of add1(), drop1() and anova()", {
  fit0 <- lm(mpg ~ wt, mtcars)
  scope <- c("cyl", "disp", "hp", "drat", "qsec", "vs", "am", "gear", "carb")
  added <- add1(fit0, scope, test = "F")[-1, ]
  cand <- as.matrix(mtcars[scope])
  design <- cbind(1, mtcars$wt)
  forward <- run_step(criterion = "SL", candidates = cand, design = design)
  best <- which.min(added$`Pr(>F)`)
  expect_identical(forward$SEQ, best)
  expect_equal(forward$PIC, log10(added$`Pr(>F)`[best]), tolerance = 1e-9)

  full <- lm(mpg ~ wt + hp + qsec + am + gear, mtcars)
  dropped <- drop1(full, test = "F")[-1, ]
  backward <- run_step(backward = TRUE, criterion = "SL",
                       design = model.matrix(full))
  worst <- which.max(dropped$`Pr(>F)`)
  expect_identical(backward$SEQ, worst)
  expect_equal(backward$PIC,
               tail_value(dropped$`F value`[worst], 1, full$df.residual),
               tolerance = 1e-9)

  # The same nested pair scores the same in both directions.
  for (v in seq_along(scope)) {
    one <- run_step(criterion = "SL", candidates = cand[, v, drop = FALSE],
                    design = design)
    both_ways <- sl_value(mtcars$mpg, design, cand[, v])
    if (one$SEQ == 1L) expect_identical(one$PIC, both_ways, label = scope[v])
    expect_equal(both_ways, tail_value(added$`F value`[v], 1, 29),
                 tolerance = 1e-9, label = scope[v])
  }

  # A block of two columns.
  smaller <- lm(mpg ~ wt + hp, mtcars)
  larger <- lm(mpg ~ wt + hp + gear + carb, mtcars)
  table <- anova(smaller, larger)
  expect_equal(
    sl_value(mtcars$mpg, model.matrix(smaller), mtcars[c("gear", "carb")]),
    tail_value(table$F[2], table$Df[2], table$Res.Df[2]), tolerance = 1e-9
  )
})

test_that("an exact linear predictor enters under SL", {
  y <- matrix(3 * mtcars$wt + 2, ncol = 1)
  cand <- as.matrix(mtcars[c("cyl", "disp", "wt", "hp")])
  result <- run_step(criterion = "SL", responses = y, candidates = cand)
  expect_identical(result$SEQ, 3L)
  expect_lt(result$PIC, -100)
  # ... and is the last block a backward step would remove.
  design <- cbind(1, cand)
  backward <- run_step(backward = TRUE, criterion = "SL", responses = y,
                       design = design)
  expect_false(identical(backward$SEQ, 3L))
})

test_that("test names: ignored for one response, exact for several", {
  one <- run_step(criterion = "SL", mvTest = "Pillai")
  expect_identical(run_step(criterion = "SL", mvTest = "no such test"), one)
  y <- as.matrix(mtcars[c("mpg", "qsec")])
  for (name in c("pillai", "Hotelling-Lawley", "wilks", "")) {
    result <- run_step(criterion = "SL", responses = y, mvTest = name)
    expect_identical(result$SEQ, -1L, label = name)
    expect_identical(result$PIC, 0, label = name)
  }
  expect_identical(run_step(criterion = "SL", responses = y)$SEQ, 4L)
})

test_that("responses with NaN end promptly and take nothing", {
  y <- as.matrix(mtcars["mpg"])
  y[5] <- NaN
  for (criterion in c("SL", "AIC", "Rsq")) {
    result <- run_step(criterion = criterion, responses = y)
    expect_identical(result$SEQ, -1L, label = criterion)
  }
  y2 <- cbind(y, mtcars$qsec)
  for (test in names(mv_tests)) {
    result <- run_step(criterion = "SL", responses = y2, mvTest = test)
    expect_identical(result$SEQ, -1L, label = test)
  }
})
