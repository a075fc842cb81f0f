# The steps of a selection as stats::step() writes them: "+ wt", "- cyl".
steps_of <- function(selection) {
  h <- selection$history
  paste(ifelse(h$action == "enter", "+", "-"), h$term)
}

step_path <- function(fit, ...) {
  path <- stats::step(fit, trace = 0, ...)$anova$Step[-1]
  trimws(as.character(path))
}

# lm() with the data inlined in its call, so that step() and update() can
# refit it from anywhere.
lm_in <- function(formula, data) {
  eval(bquote(lm(.(formula), data = .(data))))
}

# Selection by F tests as a loop of add1() and drop1() calls would make it.
f_test_path <- function(formula, data, direction, sle, sls) {
  upper <- formula(terms(formula, data = data))
  fit <- if (direction == "backward") lm_in(upper, data) else
    lm_in(update(upper, . ~ 1), data)
  path <- character(0)
  remove_loop <- function() {
    repeat {
      dropped <- drop1(fit, test = "F")[-1, , drop = FALSE]
      if (nrow(dropped) == 0) return()
      worst <- which.max(dropped$`Pr(>F)`)
      if (dropped$`Pr(>F)`[worst] <= sls) return()
      term <- rownames(dropped)[worst]
      path <<- c(path, paste("-", term))
      fit <<- update(fit, as.formula(paste(". ~ . -", term)))
    }
  }
  if (direction == "backward") {
    remove_loop()
    return(path)
  }
  repeat {
    if (setequal(attr(terms(fit), "term.labels"), attr(terms(upper), "term.labels"))) break
    added <- add1(fit, upper, test = "F")[-1, , drop = FALSE]
    best <- which.min(added$`Pr(>F)`)
    if (added$`Pr(>F)`[best] > sle) break
    term <- rownames(added)[best]
    path <- c(path, paste("+", term))
    fit <- update(fit, as.formula(paste(". ~ . +", term)))
    if (direction == "both") remove_loop()
  }
  path
}

mtcars_factors <- transform(mtcars, cyl = factor(cyl), gear = factor(gear),
                            am = factor(am))

# Largest difference between two numeric vectors of one length, relative to
# the larger magnitude where that is above 1 (values near 0, such as an R^2
# of the model without terms, are compared absolutely).
max_relative <- function(a, b) {
  if (length(a) == 0) return(0)
  if (!identical(is.finite(a), is.finite(b))) return(Inf)
  keep <- is.finite(a)
  max(0, abs(a - b)[keep] / pmax(abs(a), abs(b), 1)[keep])
}

# Same path and values from two selections; `values` are the history's
# numeric columns.
expect_same_selection <- function(a, b, label, tolerance = 1e-9) {
  expect_identical(steps_of(a), steps_of(b), label = label)
  expect_identical(a$selected, b$selected, label = label)
  if (!identical(steps_of(a), steps_of(b))) return(invisible())
  columns <- c("value", "F", "df1", "df2", "p", "significance_value")
  for (column in intersect(columns, names(a$history))) {
    expect_lte(max_relative(a$history[[column]], b$history[[column]]),
               tolerance, label = paste(label, column))
  }
  if (!is.null(a$start_value)) {
    expect_lte(max_relative(a$start_value, b$start_value), tolerance,
               label = paste(label, "start"))
  }
}
