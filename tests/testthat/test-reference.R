# Whole selections against references made with R's own refits: step(), and
# loops of add1(), drop1() and anova() (see helper-reference.R). Every case
# runs in both engines against the same reference.

skip_if_not_installed("MASS")

cars93 <- MASS::Cars93
boston <- transform(MASS::Boston, chas = factor(chas), rad = factor(rad))
birthwt <- transform(MASS::birthwt, race = factor(race), ftv = factor(ftv))
uscrime <- transform(MASS::UScrime, So = factor(So))
air <- transform(airquality, Month = factor(Month))

# Real selections whose terms take several columns: factors of 3 and more
# levels, ordered factors, poly(), interactions, a matrix term; weights, rows
# with missing values and a subset.
real_cases <- list(
  wider_term = list(formula = mpg ~ wt + factor(carb), data = mtcars),
  mixed = list(formula = mpg ~ wt + hp + qsec + factor(cyl) + ordered(gear) +
                 poly(disp, 2) + am, data = mtcars),
  interactions = list(formula = mpg ~ wt * factor(cyl) + hp * am + qsec,
                      data = mtcars),
  matrix_term = list(formula = mpg ~ qsec + cbind(disp, hp) + wt + drat,
                     data = mtcars),
  weighted = list(formula = mpg ~ wt + factor(carb) + hp + poly(disp, 2),
                  data = mtcars, weights = 100 / mtcars$disp),
  swiss = list(formula = Fertility ~ ., data = swiss),
  longley = list(formula = Employed ~ ., data = longley),
  airquality = list(formula = Ozone ~ Solar.R + Wind * Temp + Month,
                    data = air),
  iris = list(formula = Sepal.Length ~ Species * Petal.Width + Sepal.Width +
                Petal.Length, data = iris),
  cars93 = list(formula = Price ~ Type + AirBags + DriveTrain + Cylinders +
                  EngineSize + Horsepower + RPM + Weight + Origin +
                  Man.trans.avail + Luggage.room, data = cars93),
  boston = list(formula = medv ~ ., data = boston),
  uscrime = list(formula = y ~ ., data = uscrime),
  birthwt = list(formula = bwt ~ age * smoke + lwt + race + ptl + ht + ui +
                   ftv, data = birthwt),
  subset = list(formula = Price ~ Type + Horsepower + Weight + RPM +
                  EngineSize + DriveTrain + AirBags, data = cars93,
                subset = cars93$Origin == "USA"),
  no_intercept = list(formula = mpg ~ 0 + wt + hp + qsec + drat +
                        poly(disp, 2), data = mtcars),
  weighted_subset = list(formula = Price ~ Type + Horsepower + Weight + RPM +
                           EngineSize + DriveTrain, data = cars93,
                         weights = cars93$Passengers,
                         subset = cars93$Origin == "USA"),
  included = list(formula = mpg ~ wt + hp + qsec + factor(cyl) +
                   ordered(gear) + poly(disp, 2) + am, data = mtcars,
                 include = c("factor(cyl)", "qsec")),
  # lm() leaves out the rows whose subset value is NA.
  subset_na = list(formula = mpg ~ wt + hp + qsec + factor(carb) + drat,
                   data = mtcars, subset = replace(rep(TRUE, 32),
                                                   c(1, 9, 20),
                                                   c(NA, NA, FALSE)))
)

test_that("AIC and SBC selections take step()'s path to its model", {
  for (name in names(real_cases)) {
    expect_step_agrees(real_cases[[name]], name)
  }
})

# Entry and stay levels: equal, an entry level past the point (about 0.17)
# beyond which entries are scored a pair of models at a time, one far above
# the stay level (a term can enter and leave at once, and would re-enter),
# and both at 1, where every term that improves the fit at all enters
# (p <= 1) and none leaves (p > 1 never holds).
sl_cases <- list(
  list("wider_term", 0.05, 0.05), list("wider_term", 0.5, 0.3),
  list("mixed", 0.15, 0.15), list("mixed", 0.3, 0.2),
  list("interactions", 0.5, 0.1), list("weighted", 0.25, 0.25),
  list("airquality", 0.2, 0.2), list("cars93", 0.1, 0.1),
  list("cars93", 0.6, 0.4), list("boston", 0.05, 0.01),
  list("birthwt", 0.3, 0.3), list("subset", 0.2, 0.1),
  list("matrix_term", 1, 1), list("birthwt", 1, 1)
)

test_that("SL selections take the steps and tests of add1() and drop1()", {
  for (case in sl_cases) {
    ref <- ref_rows(real_cases[[case[[1]]]])
    for (direction in c("forward", "backward", "both")) {
      expected <- reference_loop(ref, direction, sle = case[[2]],
                                 sls = case[[3]])
      for (engine in c("reduced", "full")) {
        sel <- ref_stepwise(real_cases[[case[[1]]]], direction = direction,
                            criterion = "SL", sle = case[[2]],
                            sls = case[[3]], engine = engine)
        expect_sl_agrees(sel, expected, paste(case[[1]], case[[2]], case[[3]],
                                              direction, engine))
      }
    }
  }
})

# Several responses, with factors of 4 and more levels to leave the model
# (Type and Cylinders of Cars93 have 6, carb 6), at entry and stay levels
# given as pairs.
mv_cases <- list(
  wider_term = list(formula = cbind(mpg, qsec) ~ wt + factor(carb) + hp,
                    data = mtcars, levels = list(c(0.15, 0.15))),
  airquality = list(formula = cbind(Ozone, Temp) ~ Wind + Solar.R + Month,
                    data = air, levels = list(c(0.15, 0.15))),
  iris = list(formula = cbind(Sepal.Length, Sepal.Width) ~ Petal.Length *
                Species + Petal.Width, data = iris,
              levels = list(c(0.3, 0.1))),
  cars93 = list(formula = cbind(Price, MPG.city) ~ Type + Horsepower +
                  Weight + DriveTrain + Origin + Cylinders, data = cars93,
                levels = list(c(0.01, 0.001), c(0.3, 0.02)))
)

test_that("several responses take the steps and tests of anova.mlm()", {
  tests <- c(Pillai = "Pillai", Wilks = "Wilks", Hotelling = "Hotelling-Lawley")
  for (name in names(mv_cases)) {
    case <- mv_cases[[name]]
    ref <- ref_rows(case)
    for (levels in case$levels) {
      for (test in names(tests)) {
        for (direction in c("forward", "backward", "both")) {
          expected <- reference_loop(ref, direction, sle = levels[1],
                                     sls = levels[2], test = tests[[test]])
          for (engine in c("reduced", "full")) {
            sel <- ref_stepwise(case[c("formula", "data")],
                                direction = direction, criterion = "SL",
                                test = test, sle = levels[1],
                                sls = levels[2], engine = engine)
            expect_sl_agrees(sel, expected,
                             paste(name, levels[1], levels[2], test,
                                   direction, engine))
          }
        }
      }
    }
  }
})

test_that("a source read a chunk at a time takes the same selections", {
  for (name in c("wider_term", "mixed", "interactions", "airquality",
                 "iris")) {
    case <- real_cases[[name]]
    ref <- ref_rows(case)
    n <- nrow(ref$rows)
    for (direction in c("forward", "backward")) {
      for (criterion in c("AIC", "SBC")) {
        label <- paste(name, criterion, direction)
        expected <- step_reference(ref, direction,
                                   if (criterion == "AIC") 2 else log(n))
        sel <- stepwise(case$formula, chunk_source(case$data),
                        direction = direction, criterion = criterion,
                        progress = FALSE)
        expect_identical(steps_of(sel), expected$path, label = label)
        if (!identical(steps_of(sel), expected$path)) next
        expect_equal(sel$history$value - criterion_offset(criterion, n),
                     expected$value, tolerance = 1e-8, label = label)
        expect_same_coef(sel, expected$coef, label)
      }
    }
    for (direction in c("forward", "backward", "both")) {
      sel <- stepwise(case$formula, chunk_source(case$data),
                      direction = direction, criterion = "SL", sle = 0.3,
                      sls = 0.2, progress = FALSE)
      expect_sl_agrees(sel, reference_loop(ref, direction, sle = 0.3,
                                           sls = 0.2),
                       paste(name, "SL", direction))
    }
  }
})

test_that("weighted selections with several responses follow anova.mlm()", {
  cases <- list(
    cars93 = list(formula = cbind(Price, MPG.city) ~ Type + Horsepower +
                    Weight + DriveTrain + Origin + Cylinders, data = cars93,
                  weights = cars93$Passengers, levels = c(0.01, 0.001)),
    mtcars = list(formula = cbind(mpg, qsec) ~ wt + factor(carb) + hp + disp,
                  data = mtcars, weights = 1 / mtcars$wt,
                  levels = c(0.15, 0.15))
  )
  tests <- c(Pillai = "Pillai", Wilks = "Wilks", Hotelling = "Hotelling-Lawley")
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- ref_rows(case)
    flat <- unweighted_ref(ref)
    for (test in names(tests)) {
      for (direction in c("forward", "backward", "both")) {
        expected <- reference_loop(flat, direction, sle = case$levels[1],
                                   sls = case$levels[2], test = tests[[test]])
        steps <- expected$steps
        steps$path <- paste(substr(steps$path, 1, 1),
                            flat$relabel[steps$term])
        selected <- unname(flat$relabel[setdiff(expected$selected, "I0")])
        expected <- list(steps = steps, selected = selected,
                         coef = ref_coef(ref, selected))
        for (engine in c("reduced", "full")) {
          sel <- ref_stepwise(case[c("formula", "data", "weights")],
                              direction = direction, criterion = "SL",
                              test = test, sle = case$levels[1],
                              sls = case$levels[2], engine = engine)
          expect_sl_agrees(sel, expected,
                           paste(name, test, direction, engine))
        }
      }
    }
  }
})

test_that("random models take step()'s path", {
  for (seed in 1:12) {
    case <- random_case(seed)
    expect_step_agrees(case, paste("seed", seed, deparse1(case$formula)),
                       directions = c("forward", "backward"))
  }
})

# Data that is hard on a rank decision or on rounding. The exact fit's
# criterion values are rounding noise (the residual sum of squares is
# nearly 0), so only its steps and model are compared.
awkward <- local({
  far_units <- transform(mtcars, disp = disp * 1e8, wt = wt * 1e-6,
                         hp = hp * 1e4, qsec = qsec * 1e-3)
  aliased <- transform(mtcars, wt2 = 2 * wt + 1, cyl_copy = factor(cyl))
  exact <- withr::with_seed(2, data.frame(x1 = sample(9, 30, TRUE),
                                          x2 = sample(9, 30, TRUE),
                                          x3 = sample(9, 30, TRUE)))
  exact$y <- 1 + 2 * exact$x1 - 3 * exact$x2 + 4 * exact$x3
  many <- withr::with_seed(5, {
    n <- 300
    data.frame(g = factor(sample(sprintf("g%02d", 1:40), n, TRUE)),
               x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
  })
  many$y <- as.numeric(many$g) / 10 + many$x1 + 0.1 * many$x3 +
    withr::with_seed(6, rnorm(300))
  # Levels 6 and 8 of carb occur only in rows whose hp is missing.
  lost <- transform(mtcars, carb = factor(carb))
  lost$hp[lost$carb %in% c("6", "8")] <- NA
  list(
    far_units = list(formula = mpg ~ wt + hp + disp + qsec + factor(cyl) +
                       drat, data = far_units),
    aliased = list(formula = mpg ~ wt + hp + wt2 + factor(cyl) + cyl_copy +
                     qsec, data = aliased),
    exact = list(formula = y ~ x1 + x2 + x3, data = exact, exact = TRUE),
    many_levels = list(formula = y ~ x1 + g + x2 + x3, data = many),
    manufacturer = list(formula = Price ~ Manufacturer + Horsepower + Weight +
                          Type + EngineSize, data = cars93),
    lost_levels = list(formula = mpg ~ wt + hp + carb + qsec, data = lost)
  )
})

test_that("awkward data gets the references' selections", {
  for (name in names(awkward)) {
    case <- awkward[[name]]
    ref <- ref_rows(case)
    exact <- isTRUE(case$exact)
    for (direction in c("forward", "backward", "both")) {
      # (R's refits warn of the exact fit, as stepwise() does.)
      expected <- suppressWarnings(reference_loop(ref, direction, sle = 0.3,
                                                  sls = 0.3))
      if (direction != "both") {
        expected_ic <- suppressWarnings(step_reference(ref, direction, 2))
      } else {
        expected_ic <- suppressWarnings(reference_loop(ref, direction, k = 2))
        expected_ic$path <- expected_ic$steps$path
        expected_ic$value <- expected_ic$steps$value
      }
      for (engine in c("reduced", "full")) {
        label <- paste(name, direction, engine)
        sl <- suppressWarnings(ref_stepwise(
          case, direction = direction, criterion = "SL", sle = 0.3,
          sls = 0.3, engine = engine
        ))
        ic <- suppressWarnings(ref_stepwise(case, direction = direction,
                                            engine = engine))
        expect_identical(steps_of(ic), expected_ic$path, label = label)
        expect_same_coef(ic, expected_ic$coef, label)
        if (exact) {
          expect_identical(steps_of(sl), expected$steps$path, label = label)
          expect_same_coef(sl, expected$coef, label)
          next
        }
        expect_sl_agrees(sl, expected, label)
        if (identical(steps_of(ic), expected_ic$path)) {
          expect_equal(ic$history$value -
                         criterion_offset("AIC", nrow(ref$rows)),
                       expected_ic$value, tolerance = 1e-8, label = label)
        }
      }
    }
  }
})

# The corrected criteria of one response, Inf at and past their pole.
corrected <- list(
  AICc = function(fit) {
    n <- nobs(fit)
    p <- fit$rank
    if (n - p - 2 <= 0) Inf else
      n * log(deviance(fit) / n) + n * (n + p) / (n - p - 2)
  },
  HQc = function(fit) {
    n <- nobs(fit)
    p <- fit$rank
    if (n - p - 2 <= 0) Inf else
      n * log(deviance(fit)^2 / n) + 2 * p * log(log(n)) / (n - p - 2)
  }
)

test_that("AICc and HQc selections near their pole follow refits", {
  # 13 rows and 12 columns: the model with every term is past the pole, and
  # only the removal of the factor (2 columns) leaves it at once.
  pole <- withr::with_seed(13, {
    d <- data.frame(matrix(rnorm(13 * 9), 13), g = factor(rep(1:3, 5)[1:13]))
    d$y <- d$X1 - d$X2 + as.numeric(d$g) + rnorm(13)
    d
  })
  cases <- list(
    pole = list(formula = y ~ ., data = pole),
    wider_term = real_cases$wider_term,
    mixed = real_cases$mixed
  )
  for (name in names(cases)) {
    ref <- ref_rows(cases[[name]])
    for (criterion in names(corrected)) {
      for (direction in c("forward", "backward", "both")) {
        expected <- reference_loop(ref, direction,
                                   score = corrected[[criterion]])
        for (engine in c("reduced", "full")) {
          label <- paste(name, criterion, direction, engine)
          sel <- suppressWarnings(ref_stepwise(
            cases[[name]], direction = direction, criterion = criterion,
            engine = engine
          ))
          expect_identical(steps_of(sel), expected$steps$path, label = label)
          if (!identical(steps_of(sel), expected$steps$path)) next
          expect_equal(sel$history$value, expected$steps$value,
                       tolerance = 1e-8, label = label)
          expect_same_coef(sel, expected$coef, label)
        }
      }
    }
  }
})

test_that("every other criterion's selections follow refits", {
  # Each criterion written out from its definition (reference_criterion())
  # for lm()'s fit: Sawa's BIC and Mallows' CP with the error variance of the
  # model with every term, R-squared against the model without terms (the
  # maximised ones negated, so that the loop minimises them).
  for (name in c("wider_term", "weighted", "cars93")) {
    case <- real_cases[[name]]
    ref <- ref_rows(case)
    n <- nrow(ref$rows)
    full <- ref_lm(ref)
    sigma_sq <- deviance(full) / df.residual(full)
    total_ss <- deviance(ref_lm(ref, character(0)))
    for (criterion in c("BIC", "CP", "HQ", "Rsq", "adjRsq")) {
      sign <- if (criterion %in% c("Rsq", "adjRsq")) -1 else 1
      score <- function(fit) {
        sign * reference_criterion(deviance(fit), 1, fit$rank, n, criterion,
                                   sigma_sq, total_ss)
      }
      for (direction in c("forward", "backward", "both")) {
        expected <- reference_loop(ref, direction, score = score)
        for (engine in c("reduced", "full")) {
          label <- paste(name, criterion, direction, engine)
          sel <- ref_stepwise(case, direction = direction,
                              criterion = criterion, engine = engine)
          expect_identical(steps_of(sel), expected$steps$path, label = label)
          if (!identical(steps_of(sel), expected$steps$path)) next
          expect_equal(sel$history$value, sign * expected$steps$value,
                       tolerance = 1e-8, label = label)
          expect_same_coef(sel, expected$coef, label)
        }
      }
    }
  }
})

test_that("rank decisions at a tolerance are those of lm(tol =)", {
  # Columns close to the span of others: `near` within 1e-5 of x1 and the
  # intercept, `mid` within `angle` of x2 (aliased at 0.05, and at 1e-3 when
  # the angle is below it), and, in `screened`, four columns within about
  # 7e-4 of each other that explain much of y, so that the one-column
  # candidates ranked first are aliased at 1e-3.
  close_to <- function(angle) {
    withr::with_seed(11, {
      n <- 80
      d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n),
                      x4 = rnorm(n))
      d$near <- d$x1 + 1e-5 * rnorm(n)
      d$mid <- d$x2 + angle * rnorm(n)
      d$y <- d$x1 + d$x2 + 0.5 * d$x3 + 3e4 * (d$near - d$x1) +
        0.6 / angle * (d$mid - d$x2) + rnorm(n)
      d
    })
  }
  screened <- withr::with_seed(11, {
    n <- 80
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
    for (j in 1:4) d[[paste0("near", j)]] <- d$x1 + 5e-4 * rnorm(n)
    d$y <- 3 * d$x1 + 0.25 * d$x2 + 0.3 * d$x3 + 1e4 * (d$near1 - d$x1) +
      3e4 * (d$near2 + d$near3 + d$near4 - 3 * d$x1) + rnorm(n)
    d
  })
  cases <- list(
    clear = list(formula = y ~ x1 + x2 + near + mid + x3 + x4,
                 data = close_to(0.01)),
    threshold = list(formula = y ~ x1 + x2 + near + mid + x3 + x4,
                     data = close_to(0.002)),
    screened = list(formula = y ~ x1 + near1 + near2 + near3 + near4 + x2 +
                      x3, data = screened)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- ref_rows(case)
    for (tolerance in c(1e-7, 1e-3, 0.05)) {
      for (direction in c("forward", "backward", "both")) {
        sl <- reference_loop(ref, direction, sle = 0.2, sls = 0.2,
                             tol = tolerance)
        aic <- reference_loop(ref, direction, tol = tolerance,
                              score = function(fit) extractAIC(fit)[2])
        for (engine in c("reduced", "full")) {
          label <- paste(name, tolerance, direction, engine)
          sel <- ref_stepwise(case, direction = direction, criterion = "SL",
                              sle = 0.2, sls = 0.2, tolerance = tolerance,
                              engine = engine)
          expect_identical(steps_of(sel), sl$steps$path, label = label)
          said <- character(0)
          sel <- withCallingHandlers(
            ref_stepwise(case, direction = direction, tolerance = tolerance,
                         engine = engine),
            warning = function(w) {
              said <<- c(said, conditionMessage(w))
              invokeRestart("muffleWarning")
            }
          )
          expect_identical(said, character(0), label = label)
          expect_identical(steps_of(sel), aic$steps$path, label = label)
          if (identical(steps_of(sel), aic$steps$path)) {
            expect_equal(sel$history$value - criterion_offset("AIC", 80),
                         aic$steps$value, tolerance = 1e-8, label = label)
          }
        }
      }
    }
  }
})

test_that("the response on the right-hand side is dropped, as lm() drops it", {
  case <- list(formula = mpg ~ mpg + wt + hp + factor(cyl) + qsec,
               data = mtcars)
  ref <- ref_rows(list(formula = mpg ~ wt + hp + factor(cyl) + qsec,
                       data = mtcars))
  for (direction in c("forward", "backward")) {
    expected <- step_reference(ref, direction, 2)
    for (engine in c("reduced", "full")) {
      label <- paste(direction, engine)
      expect_warning(
        sel <- ref_stepwise(case, direction = direction, engine = engine),
        "the response appeared on the right-hand side and was dropped"
      )
      expect_identical(steps_of(sel), expected$path, label = label)
      expect_same_coef(sel, expected$coef, label)
    }
  }
})

test_that("an entry level past the branch point ranks every width by p", {
  # After Sex, Wr.Hnd and Exer, add1() gives Age p = 0.0997 (one column,
  # past the branch point of its test, about p = 0.087) and Clap p = 0.114
  # (two columns, before its branch point, about 0.142): Age enters first.
  case <- list(formula = Height ~ Sex + Wr.Hnd + NW.Hnd + W.Hnd + Fold +
                 Pulse + Clap + Exer + Smoke + Age, data = MASS::survey)
  ref <- ref_rows(case)
  for (direction in c("forward", "both")) {
    expected <- reference_loop(ref, direction, sle = 0.3, sls = 0.3)
    for (engine in c("reduced", "full")) {
      sel <- ref_stepwise(case, direction = direction, criterion = "SL",
                          sle = 0.3, sls = 0.3, engine = engine)
      expect_sl_agrees(sel, expected, paste(direction, engine))
    }
  }
})

test_that("a term that a later term makes redundant leaves first", {
  # Each division lies in one region, and each plant of CO2 has one Type and
  # one Treatment: lm() aliases columns of the later term, and removing the
  # earlier term changes no fit (drop1()'s Df 0), so step() removes it first.
  states <- data.frame(state.x77, region = state.region,
                       division = state.division)
  cases <- list(
    states = list(formula = Life.Exp ~ Murder + HS.Grad + region + division,
                  data = states),
    co2 = list(formula = uptake ~ Type * Treatment + poly(conc, 3) + Plant,
               data = as.data.frame(CO2))
  )
  for (name in names(cases)) {
    expect_step_agrees(cases[[name]], name)
    ref <- ref_rows(cases[[name]])
    expected <- reference_loop(ref, "backward", sle = 0.05, sls = 0.05)
    for (engine in c("reduced", "full")) {
      sel <- ref_stepwise(cases[[name]], direction = "backward",
                          criterion = "SL", sle = 0.05, sls = 0.05,
                          engine = engine)
      expect_sl_agrees(sel, expected, paste(name, engine))
    }
  }
})

test_that("random models past the branch point take add1()'s entries", {
  # Draws whose second entry is a narrow term with the smallest p-value past
  # its branch point, while a wider term's p-value lies before its own.
  for (draw in list(c(58, 0.5), c(118, 0.3), c(134, 0.3))) {
    case <- random_case(draw[1])
    ref <- ref_rows(case)
    for (direction in c("forward", "both")) {
      expected <- reference_loop(ref, direction, sle = draw[2], sls = draw[2])
      for (engine in c("reduced", "full")) {
        sel <- ref_stepwise(case, direction = direction, criterion = "SL",
                            sle = draw[2], sls = draw[2], engine = engine)
        expect_sl_agrees(sel, expected,
                         paste("seed", draw[1], deparse1(case$formula),
                               direction, engine))
      }
    }
  }
})

test_that("AIC with a penalty k takes step(k = )'s path to its model", {
  cases <- c(real_cases[c("mixed", "interactions", "weighted", "swiss",
                          "cars93", "boston", "subset_na", "included")],
             lapply(c(random = 3, random = 8), random_case))
  for (name in names(cases)) {
    n <- nrow(ref_rows(cases[[name]])$rows)
    for (k in c(3, log(n))) {
      expect_penalty_agrees(cases[[name]], name, k)
    }
  }
  # A penalty of log(n) selects as "SBC", whose values lack the n + 2.
  for (direction in c("forward", "backward", "both")) {
    sbc <- ref_stepwise(real_cases$boston, direction = direction,
                        criterion = "SBC")
    aic <- ref_stepwise(real_cases$boston, direction = direction,
                        k = log(nrow(MASS::Boston)))
    expect_identical(steps_of(aic), steps_of(sbc), label = direction)
    expect_equal(aic$history$value, sbc$history$value + 506 + 2,
                 tolerance = 1e-10, label = direction)
  }
})

test_that("several responses: k weighs each of the p q parameters", {
  # n ln(S/n) + k p q + (q (q + 1) - 2)/n + n + 2, S the determinant of the
  # residual cross-products of lm()'s fit, p its rank, q the responses.
  penalised <- function(k, n, q) {
    function(fit) {
      s <- det(crossprod(as.matrix(residuals(fit))))
      n * log(s / n) + k * fit$rank * q + (q * (q + 1) - 2) / n + n + 2
    }
  }
  cases <- list(mv_cases$wider_term, mv_cases$cars93,
                list(formula = cbind(Sepal.Length, Sepal.Width, Petal.Width) ~
                       Petal.Length * Species, data = iris))
  for (case in cases) {
    ref <- ref_rows(case)
    n <- nrow(ref$rows)
    q <- ncol(model.response(model.frame(ref$formula, ref$rows)))
    for (k in c(2, 3, log(n))) {
      score <- penalised(k, n, q)
      for (direction in c("forward", "backward", "both")) {
        expected <- reference_loop(ref, direction, score = score,
                                   test = "Pillai")
        start <- if (direction == "backward") ref$labels else character(0)
        for (engine in c("reduced", "full")) {
          label <- paste(deparse1(case$formula), k, direction, engine)
          sel <- ref_stepwise(case[c("formula", "data")],
                              direction = direction, k = k, engine = engine)
          expect_equal(sel$start_value, score(ref_lm(ref, start)),
                       tolerance = 1e-8, label = label)
          expect_identical(steps_of(sel), expected$steps$path, label = label)
          if (!identical(steps_of(sel), expected$steps$path)) next
          expect_equal(sel$history$value, expected$steps$value,
                       tolerance = 1e-8, label = label)
          expect_same_coef(sel, expected$coef, label)
        }
      }
    }
  }
})

test_that("k = 2 is the default, and k is checked", {
  for (direction in c("forward", "backward", "both")) {
    default <- stepwise(mpg ~ wt + hp + qsec + factor(cyl) + drat, mtcars,
                        direction = direction)
    two <- stepwise(mpg ~ wt + hp + qsec + factor(cyl) + drat, mtcars,
                    direction = direction, k = 2)
    expect_identical(two$history, default$history)
    expect_identical(two$start_value, default$start_value)
    expect_identical(two$k, 2)
  }
  if (.Platform$OS.type != "windows") {
    one <- stepwise(mpg ~ ., mtcars, k = log(32), direction = "both")
    # Two workers: CRAN's checks allow no more processes.
    two <- stepwise(mpg ~ ., mtcars, k = log(32), direction = "both",
                    workers = 2)
    expect_identical(steps_of(two), steps_of(one))
    expect_equal(two$history, one$history, tolerance = 1e-10)
  }
  for (criterion in c("SBC", "SL", "AICc", "Rsq")) {
    expect_error(stepwise(mpg ~ wt + hp, mtcars, criterion = criterion,
                          k = 2),
                 "`k` is the penalty per parameter of `criterion = \"AIC\"`",
                 fixed = TRUE, label = criterion)
  }
  for (k in list(-1, Inf, NA, NaN, "2", c(2, 3), NULL)) {
    expect_error(stepwise(mpg ~ wt + hp, mtcars, k = k),
                 "`k` must be a single finite number, at least 0",
                 fixed = TRUE, label = deparse1(k))
  }
  expect_null(stepwise(mpg ~ wt + hp, mtcars, criterion = "SBC")$k)
  expect_output(print(stepwise(mpg ~ wt + hp, mtcars, k = 3)),
                "by AIC (k = 3)", fixed = TRUE)
})
