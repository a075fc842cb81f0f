# What `trace = TRUE` prints, read back and checked against add1(), drop1()
# and anova.mlm() on the model each block names.

# The blocks of a trace: the model line (its formula and, outside "SL", the
# criterion's value), and the candidates' table as character columns, cut at
# the positions of the header's names (the table is printed left-aligned).
read_trace <- function(lines, columns) {
  starts <- which(grepl("^\\S", lines))
  lapply(starts, function(at) {
    model <- sub("   \\S+ = .*$", "", lines[at])
    header <- lines[at + 1L]
    end <- at + 1L
    while (end < length(lines) && grepl("^ [+-] ", lines[end + 1L])) {
      end <- end + 1L
    }
    rows <- lines[seq_len(end - at - 1L) + at + 1L]
    if (startsWith(header, "  no term")) rows <- character(0)
    names <- c("change", columns)
    first <- vapply(names, function(name) {
      regexpr(name, header, fixed = TRUE)[[1]]
    }, integer(1))
    last <- c(first[-1] - 1L, 10000L)
    table <- as.data.frame(lapply(seq_along(names), function(j) {
      trimws(substring(rows, first[j], last[j]))
    }), col.names = names, check.names = FALSE, stringsAsFactors = FALSE)
    list(model = stats::as.formula(model),
         value = if (grepl(" = ", lines[at])) {
           as.numeric(sub("^.* = ", "", lines[at]))
         },
         entering = length(rows) > 0 && startsWith(rows[1], " +"),
         table = table)
  })
}

# The trace of a selection, printed with the digits read_trace() needs, each
# table on one line.
trace_of <- function(...) {
  withr::local_options(digits = 15, width = 1000)
  capture.output(sel <- do.call(stepwise, list(..., trace = TRUE)))
}

# Each traced candidate's F test is add1()'s (an entry) or drop1()'s (a
# removal) on the block's model, and one that adds no rank is add1()'s Df 0.
expect_trace_tests <- function(lines, data, upper, label, weights = NULL) {
  blocks <- read_trace(lines, c("Df", "F value", "Pr(>F)"))
  expect_gt(length(blocks), 1)
  for (b in blocks) {
    if (nrow(b$table) == 0) next
    fit <- do.call(lm, list(b$model, data = data, weights = weights))
    ref <- if (b$entering) add1(fit, upper, test = "F") else
      drop1(fit, test = "F")
    term <- substring(b$table$change, 3)
    what <- paste(label, deparse1(b$model), term)
    expect_identical(as.numeric(b$table$Df), ref[term, "Df"], label = what)
    real <- ref[term, "Df"] > 0
    expect_identical(b$table$`F value`[!real],
                     rep("(adds no rank)", sum(!real)), label = what[!real])
    expect_equal(as.numeric(b$table$`F value`[real]),
                 ref[term[real], "F value"], tolerance = 1e-8,
                 label = paste(label, deparse1(b$model), "F"))
    expect_equal(as.numeric(b$table$`Pr(>F)`[real]),
                 ref[term[real], "Pr(>F)"], tolerance = 1e-8,
                 label = paste(label, deparse1(b$model), "p"))
    # The most significant entry first, the least significant removal.
    p <- as.numeric(b$table$`Pr(>F)`[real])
    expect_identical(p, sort(p, decreasing = !b$entering), label = label)
  }
}

test_that("SL trace shows each candidate's F test as add1() and drop1()", {
  swiss_w <- 1 + swiss$Catholic / 50
  cases <- list(
    # qsec (p = 0.25) and drat (0.33) lie on the side of small statistics,
    # which the step itself never scores for an entry.
    list(mpg ~ wt + hp + qsec + drat, mtcars, NULL, 0.2, 0.2),
    list(mpg ~ wt + hp + qsec + factor(cyl) + poly(disp, 2) + am, mtcars,
         NULL, 0.5, 0.3),
    list(Fertility ~ ., swiss, swiss_w, 0.3, 0.1)
  )
  for (case in cases) {
    upper <- formula(terms(case[[1]], data = case[[2]]))
    for (direction in c("forward", "backward", "both")) {
      for (engine in c("reduced", "full")) {
        label <- paste(deparse1(case[[1]]), direction, engine)
        lines <- trace_of(case[[1]], case[[2]], weights = case[[3]],
                          criterion = "SL", sle = case[[4]], sls = case[[5]],
                          direction = direction, engine = engine)
        expect_false(any(grepl("adds no rank", lines)), label = label)
        expect_trace_tests(lines, case[[2]], upper, label, case[[3]])
      }
    }
  }
})

test_that("only a candidate that leaves the rank unchanged adds no rank", {
  d <- withr::with_seed(7, {
    d <- data.frame(x1 = rnorm(30), x2 = rnorm(30), noise = rnorm(30))
    d$x3 <- d$x1 - 2 * d$x2
    d$y <- d$x1 + d$x2 + rnorm(30)
    d
  })
  upper <- y ~ x1 + x2 + x3 + noise
  for (criterion in c("SL", "AIC")) {
    lines <- trace_of(upper, d, criterion = criterion, sle = 1,
                      direction = "forward")
    label <- paste(criterion, "forward")
    last <- lines[grep("^y ~ 1 \\+ x1 \\+ x2", lines)[1] + 0:3]
    # x3 adds nothing once x1 and x2 are in; noise, p near 1, is a real
    # candidate on the far side of the F tail's branch point.
    expect_match(last[grepl("\\+ x3", last)], "(adds no rank)", fixed = TRUE,
                 label = label)
    expect_false(grepl("adds no rank", last[grepl("\\+ noise", last)]),
                 label = label)
    if (criterion == "SL") {
      expect_trace_tests(lines, d, upper, label)
    }
  }
})

test_that("several responses: the trace gives anova.mlm()'s test", {
  tests <- c(Pillai = "Pillai", Wilks = "Wilks", Hotelling = "Hotelling-Lawley")
  formula <- cbind(mpg, qsec) ~ wt + hp + disp + factor(cyl)
  upper <- attr(terms(formula), "term.labels")
  for (test in names(tests)) {
    for (direction in c("forward", "backward")) {
      label <- paste(test, direction)
      lines <- trace_of(formula, mtcars, criterion = "SL", test = test,
                        sle = 0.5, sls = 0.01, direction = direction)
      columns <- c("Df", tests[[test]], "approx F", "num Df", "den Df",
                   "Pr(>F)")
      blocks <- read_trace(lines, columns)
      expect_gt(length(blocks), 1)
      for (b in blocks) {
        current <- attr(terms(b$model), "term.labels")
        for (i in seq_len(nrow(b$table))) {
          term <- substring(b$table$change[i], 3)
          other <- if (b$entering) c(current, term) else setdiff(current, term)
          other <- reformulate(c("1", other), formula[[2]])
          models <- list(lm(b$model, mtcars), lm(other, mtcars))
          if (!b$entering) models <- rev(models)
          ref <- anova(models[[1]], models[[2]], test = tests[[test]])
          shown <- as.numeric(unlist(b$table[i, columns]))
          # anova.mlm()'s Df is the change in residual df, add1()'s Df the
          # change in rank.
          expected <- c(abs(ref$Df[2]), ref[[tests[[test]]]][2],
                        ref$`approx F`[2], ref$`num Df`[2], ref$`den Df`[2],
                        ref$`Pr(>F)`[2])
          expect_equal(shown, expected, tolerance = 1e-8,
                       label = paste(label, deparse1(b$model), term))
        }
      }
    }
  }
})

test_that("a candidate the step gives no value is traced with its own", {
  # Every one-predictor model has a negative adjusted R-squared, which a
  # forward step never takes: the trace shows summary()'s value.
  d <- withr::with_seed(3, {
    d <- data.frame(y = rnorm(20), a = rnorm(20), b = rnorm(20))
    d$a <- resid(lm(a ~ y, d)) + 0.01 * d$y
    d$b <- resid(lm(b ~ y, d)) - 0.02 * d$y
    d
  })
  lines <- trace_of(y ~ a + b, d, criterion = "adjRsq", direction = "forward")
  table <- read_trace(lines, "adjRsq")[[1]]$table
  expected <- vapply(c("a", "b"), function(v) {
    summary(lm(reformulate(v, "y"), d))$adj.r.squared
  }, numeric(1))
  expect_true(all(expected < 0))
  expect_equal(as.numeric(table$adjRsq), unname(expected[substring(
    table$change, 3)]), tolerance = 1e-8)
})

test_that("the trace under AIC with k gives extractAIC(k = k) + n + 2", {
  for (k in c(2, 3, log(32))) {
    lines <- trace_of(mpg ~ wt + hp + qsec + factor(cyl), mtcars, k = k,
                      direction = "both")
    blocks <- read_trace(lines, "AIC")
    for (b in blocks) {
      fit <- lm(b$model, mtcars)
      label <- paste(k, deparse1(b$model))
      expect_equal(b$value, extractAIC(fit, k = k)[2] + 34, tolerance = 1e-8,
                   label = label)
      ref <- if (b$entering) {
        add1(fit, mpg ~ wt + hp + qsec + factor(cyl), k = k)
      } else {
        drop1(fit, k = k)
      }
      term <- substring(b$table$change, 3)
      expect_equal(as.numeric(b$table$AIC), ref[term, "AIC"] + 34,
                   tolerance = 1e-8, label = label)
    }
  }
})
