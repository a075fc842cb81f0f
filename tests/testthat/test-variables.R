# Variables as lm() takes them, on every source (a data frame, a chunk
# function, SQLite, DuckDB and PostgreSQL tables read in chunks and reduced by
# the database): names that need backticks, the levels of the rows used, and
# 64-bit integer columns. Each against lm() and step() on the same rows.

backends <- c("frame", "sqlite", "duckdb", "postgres")

# The rows a selection of `formula` uses: complete in every variable of the
# formula and the weights, within `subset`.
rows_used <- function(formula, data, weights = NULL, subset = NULL) {
  tt <- terms(formula, data = data)
  vars <- intersect(c(all.vars(tt), all.vars(weights)), names(data))
  keep <- if (is.null(subset)) TRUE else eval(subset, data)
  data[keep & complete.cases(data[vars]), , drop = FALSE]
}

# lm() of `formula` on `rows` with the data and weights in its call, so that
# step() and update() can refit it.
lm_on <- function(formula, rows, weights = NULL) {
  eval(bquote(lm(.(formula), data = .(rows), weights = .(weights))))
}

# A selection on every source of `backend` checked against lm() on the rows
# it used: a backward selection by AIC against step() on them (one response)
# or, with several, the final model against lm() of its terms; and its
# predictions on `new` rows.
expect_lm_selection <- function(backend, formula, data, args = list(),
                                new = NULL, label = "") {
  rows <- rows_used(formula, data, args$weights, args$subset)
  new <- new %||% rows[1:5, ]
  full <- lm_on(formula, rows, args$weights)
  several <- is.matrix(coef(full))
  sources <- backend_sources(backend, data)
  for (name in names(sources)) {
    what <- paste(label, backend, name)
    sel <- do.call(stepwise, c(list(formula), sources[[name]], args,
                               direction = "backward"))
    expect_identical(sel$n_obs, nobs(full), label = what)
    expect_identical(formula(sel)[[2L]], formula[[2L]], label = what)
    if (several) {
      reference <- lm_on(reformulate(c(sel$selected, "1"),
                                     response = formula[[2L]]),
                         rows, args$weights)
    } else {
      reference <- step(full, direction = "backward", trace = 0)
      expect_identical(steps_of(sel),
                       trimws(as.character(reference$anova$Step[-1])),
                       label = what)
    }
    expect_equal(coef(sel), coef(reference), tolerance = 1e-8, label = what)
    # (Both warn of their rank where a coefficient is NA.)
    expect_equal(suppressWarnings(predict(sel, new)),
                 suppressWarnings(predict(reference, new)), tolerance = 1e-8,
                 label = what)
  }
}

set.seed(24)
odd <- data.frame(y = rnorm(70), x1 = rnorm(70), x2 = rnorm(70),
                  x3 = runif(70, 1, 2),
                  g = sample(c("it's", "b\"c", "plain"), 70, replace = TRUE),
                  y2 = rnorm(70), w = runif(70, 0.5, 2))
odd$y <- with(odd, y + x1 - x2 / 2 + (g == "plain") + x1 * (g == "it's"))
odd$y2 <- with(odd, y2 + y / 3 + x2)
odd$x2[c(5, 40)] <- NA
names(odd) <- c("a-b", "my x", "1st", "q\"uote", "gr'p", "my y", "w t")

# Names lm() takes in backticks: an operator, a space, a leading digit and
# quotes, as response and terms, in transformations and interactions.
name_cases <- list(
  list("terms and transformations",
       `a-b` ~ `my x` + `1st` + log(`q"uote`) + `gr'p` + `my x`:`gr'p`),
  list("weights and subset",
       `a-b` ~ `my x` + `1st` + log(`q"uote`) + `gr'p`,
       list(weights = quote(`w t`), subset = quote(`1st` > -1.5))),
  list("the columns of the source", `a-b` ~ .),
  list("several responses",
       cbind(`a-b`, `my y`) ~ `my x` + `1st` + `q"uote` + `gr'p`)
)

for (backend in backends) {
  test_that(paste(backend, "takes names that need backticks, as lm()"), {
    for (case in name_cases) {
      args <- if (length(case) > 2) case[[3]] else list()
      expect_lm_selection(backend, case[[2]], odd, args, label = case[[1]])
    }
    # Each name as the response.
    for (name in c("my y", "1st", "q\"uote", "gr'p")) {
      data <- odd[c("a-b", "my x", "gr'p")]
      names(data)[1] <- name
      if (name == "gr'p") names(data)[3] <- "g"
      formula <- call("~", as.name(name),
                      call("+", quote(`my x`), as.name(names(data)[3])))
      expect_lm_selection(backend, eval(formula), data, label = name)
    }
  })
}

test_that("reserved words and dotted names are variables, as lm() takes them", {
  d <- odd[c("a-b", "my x", "1st", "q\"uote")]
  names(d) <- c("if", ".x", "TRUE", "x_1.b")
  expect_lm_selection("frame", `if` ~ .x + `TRUE` + x_1.b + .x:`TRUE`, d)
  expect_lm_selection("frame", `if` ~ ., d)
})

test_that("a response named as an expression is refitted as that name", {
  d <- odd[c("a-b", "my x")]
  d$a <- odd$`1st`
  d$b <- odd$`q"uote`
  sel <- stepwise(`a-b` ~ a + b + `my x`, d, criterion = "Rsq")
  expect_equal(coef(sel), coef(lm(`a-b` ~ a + b + `my x`, d)))
  expect_identical(deparse1(formula(sel)), "`a-b` ~ a + b + `my x`")
  fit <- stepwise(`a-b` ~ 0 + a + b, d, refit = FALSE, criterion = "Rsq")
  expect_identical(deparse1(formula(fit)), "`a-b` ~ a + b + 0")
})

# Levels that no used row has: every van of Cars93 lacks Luggage.room, and
# in `shifted` the baseline level "a" of g is only in rows missing z and the
# baseline "u" of h only in rows that `subset` leaves out.
cars93 <- if (requireNamespace("MASS", quietly = TRUE)) {
  local({
    d <- MASS::Cars93[c("Price", "MPG.city", "Horsepower", "Weight", "Type",
                        "Origin", "Luggage.room")]
    d$Type <- as.character(d$Type)
    d$Origin <- as.character(d$Origin)
    d
  })
}
set.seed(31)
shifted <- data.frame(x = rnorm(90), z = rnorm(90),
                      g = sample(c("a", "b", "c", "d"), 90, replace = TRUE),
                      h = sample(c("u", "v", "w"), 90, replace = TRUE),
                      w = runif(90, 0.5, 2), y2 = rnorm(90))
shifted$y <- with(shifted, x + (g == "b") - (g == "d") + (h == "w") * x +
                    rnorm(90))
shifted$z[shifted$g == "a"] <- NA
# A level whose only complete rows have weight 0: lm() keeps it (its
# coefficient is NA).
shifted$w[shifted$g == "c" & !is.na(shifted$z)] <- 0

level_cases <- list(
  list("Cars93, vans without luggage room",
       log(Price) ~ MPG.city + Horsepower + Weight + Type + Origin +
         Luggage.room, cars93, list(), cars93[cars93$Type != "Van", ][1:4, ]),
  list("baselines left out by missing values and subset",
       y ~ x + z + g + h + x:h, shifted, list(subset = quote(h != "u"))),
  list("a level only in rows of weight 0", y ~ x + z + g + h, shifted,
       list(weights = quote(w))),
  list("several responses", cbind(y, y2) ~ x + z + g + h, shifted,
       list(subset = quote(h != "u")))
)

for (backend in backends) {
  test_that(paste(backend, "keeps the levels of the rows used, as lm()"), {
    skip_if_not_installed("MASS")
    for (case in level_cases) {
      new <- if (length(case) > 4) case[[5]][complete.cases(case[[5]]), ]
      expect_lm_selection(backend, case[[2]], case[[3]], case[[4]], new = new,
                          label = case[[1]])
    }
    # Not a van: the model has no level for one, as lm() has none.
    van <- cars93[cars93$Type == "Van", ][1, ]
    formula <- log(Price) ~ MPG.city + Horsepower + Weight + Type + Origin +
      Luggage.room
    for (source in backend_sources(backend, cars93)) {
      sel <- do.call(stepwise, c(list(formula, criterion = "SL", sls = 1,
                                      direction = "backward"), source))
      expect_identical(sel$xlevels$Type,
                       c("Compact", "Large", "Midsize", "Small", "Sporty"))
      expect_false("TypeVan" %in% names(coef(sel)))
      expect_error(predict(sel, van), "factor Type has new levels? Van")
    }
    # Levels left for a factor, as lm() refuses them.
    source <- backend_sources(backend, shifted)[[1]]
    only_b <- quote(g %in% c("a", "b"))
    expect_error(do.call(stepwise, c(list(y ~ x + z + g, subset = only_b),
                                     source)),
                 "`g` has only the level \"b\" in the rows used")
  })
}

test_that("ordered factors and factors' own contrasts lose levels as lm()'s", {
  ordered_rows <- transform(shifted, g = factor(g, ordered = TRUE))
  own <- transform(shifted, g = factor(g))
  contrasts(own$g) <- contr.sum(4)
  for (data in list(ordered_rows, own)) {
    reference <- suppressWarnings(lm(y ~ x + z + g, data))
    for (source in backend_sources("frame", data)) {
      sel <- suppressWarnings(do.call(stepwise, c(
        list(y ~ x + z + g, criterion = "SL", sls = 1, direction = "backward"),
        source)))
      expect_equal(coef(sel), coef(reference), tolerance = 1e-9)
      expect_identical(sel$xlevels, reference$xlevels)
    }
  }
  expect_warning(stepwise(y ~ x + z + g, own),
                 "contrasts dropped from factor g due to missing levels")
})

# 64-bit integers: beyond 2^31, so that every backend gives them as
# integer64, as response, predictor and weights.
wide_integers <- if (requireNamespace("bit64", quietly = TRUE)) {
  local({
    set.seed(64)
    d <- data.frame(x = rnorm(60), g = sample(c("p", "q"), 60, replace = TRUE))
    big <- 3e9 + sample(1e6, 60)
    count <- sample(1:5, 60, replace = TRUE)
    d$y <- bit64::as.integer64(round(1000 * (d$x + big / 1e6 + rnorm(60))))
    d$big <- bit64::as.integer64(big)
    d$count <- bit64::as.integer64(count)
    d$big[7] <- NA
    d
  })
}

as_doubles <- function(data) {
  data[] <- lapply(data, function(x) {
    if (inherits(x, "integer64")) as.double(x) else x
  })
  data
}

for (backend in backends) {
  test_that(paste(backend, "uses 64-bit integer columns as doubles"), {
    skip_if_not_installed("bit64")
    doubles <- as_doubles(wide_integers)
    cases <- list(
      list(y ~ x + big + g + count, list()),
      list(y ~ x + big + g, list(weights = quote(count)))
    )
    for (case in cases) {
      rows <- rows_used(case[[1]], doubles, case[[2]]$weights)
      full <- lm_on(case[[1]], rows, case[[2]]$weights)
      for (name in names(sources <- backend_sources(backend, wide_integers))) {
        sel <- expect_silent(do.call(stepwise, c(
          list(case[[1]], criterion = "SL", sls = 1, direction = "backward"),
          sources[[name]], case[[2]])))
        expect_equal(coef(sel), coef(full), tolerance = 1e-8,
                     label = paste(backend, name, deparse1(case[[1]])))
        expect_equal(predict(sel, doubles[1:4, ]),
                     predict(full, doubles[1:4, ]), tolerance = 1e-8,
                     label = paste(backend, name))
      }
    }
    # 2^53 + 1 rounds to 2^53 as a double.
    beyond <- wide_integers
    beyond$big[3] <- bit64::as.integer64("9007199254740993")
    at_limit <- wide_integers
    at_limit$big[3] <- bit64::as.integer64("-9007199254740992")
    sources <- backend_sources(backend, beyond)
    if (backend != "frame") {
      # Once, whichever reduction "auto" takes.
      sources$auto <- modifyList(sources$rows, list(reduce = "auto"))
    }
    for (source in sources) {
      expect_warning(do.call(stepwise, c(list(y ~ x + big), source)),
                     "\"big\" of `data` has 64-bit integer values beyond 2^53",
                     fixed = TRUE)
    }
    for (source in backend_sources(backend, at_limit)) {
      expect_no_warning(do.call(stepwise, c(list(y ~ x + big), source)))
    }
  })
}

test_that("workers and partitions keep the levels of the rows used", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not_installed("RSQLite")
  set.seed(43)
  rows <- data.frame(x1 = rnorm(400), x2 = rnorm(400), x3 = runif(400),
                     g = sample(c("north", "south", "east", "west"), 400,
                                replace = TRUE))
  rows$y <- with(rows, x1 - x3 + (g == "east") + rnorm(400))
  # "west" only in rows missing x2.
  rows$x2[rows$g == "west"] <- NA
  formula <- y ~ x1 + x2 + x3 + g + x1:g
  reference <- lm(formula, rows)
  path <- withr::local_tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "parts", rows)
  connect <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  sources <- list(
    list(data = rows, workers = 2, chunk_rows = 50, refit = FALSE),
    list(data = con, table = "parts", workers = 2, connect = connect,
         partition = "x3", chunk_rows = 50, reduce = "rows"),
    list(data = con, table = "parts", workers = 2, connect = connect,
         partition = list("g = 'west'", "g <> 'west'"), reduce = "database")
  )
  for (source in sources) {
    sel <- do.call(stepwise, c(list(formula, criterion = "SL", sls = 1,
                                    direction = "backward"), source))
    expect_equal(coef(sel), coef(reference), tolerance = 1e-9)
    expect_identical(sel$xlevels, reference$xlevels)
  }
})

test_that("trace writes the response as the formula does", {
  trace <- capture.output(stepwise(`a-b` ~ `my x` + `gr'p`, odd, trace = TRUE))
  expect_true(any(startsWith(trace, "`a-b` ~ 1")))
})
