# Small utilities: describing values in messages and checking arguments.

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  article <- if (grepl("^[aeiou]", typeof(x))) "an" else "a"
  if (is.matrix(x)) return(paste(article, typeof(x), "matrix"))
  if (length(x) == 1) return(paste0("`", deparse1(x), "`"))
  paste0(article, " ", typeof(x), " vector of length ", length(x))
}

quote_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# deparse1() of each expression of the list `exprs`: a name, which deparse1()
# gives without backticks, is its own string, which spares a wide formula
# deparse's cost for each variable.
deparse_each <- function(exprs) {
  out <- character(length(exprs))
  plain <- vapply(exprs, is.name, logical(1))
  out[plain] <- vapply(exprs[plain], as.character, character(1))
  out[!plain] <- vapply(exprs[!plain], deparse1, character(1))
  out
}

check_choice <- function(x, arg, choices, partial = FALSE) {
  if (identical(x, choices)) return(choices[1])
  # As match.arg() takes them: a unique abbreviation names its choice.
  if (partial && is.character(x) && length(x) == 1 && !is.na(x) &&
      nzchar(x) && !x %in% choices && !is.na(pmatch(x, choices))) {
    return(choices[pmatch(x, choices)])
  }
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    hint <- ""
    if (is.character(x) && length(x) == 1 && !is.na(x)) {
      near <- choices[tolower(choices) == tolower(x)]
      if (length(near)) hint <- paste0(" Did you mean \"", near[1], "\"?")
    }
    stop("`", arg, "` must be one of ", quote_list(choices), ", not ",
         describe(x), ".", hint, call. = FALSE)
  }
  x
}

check_number <- function(x, arg, lower = -Inf, upper = Inf,
                         upper_open = FALSE, whole = FALSE) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x >= lower &&
    (if (upper_open) x < upper else x <= upper) &&
    (!whole || x == round(x))
  if (!ok) {
    range <- if (is.finite(upper)) {
      paste0("in [", lower, ", ", upper, if (upper_open) ")" else "]")
    } else {
      paste("at least", lower)
    }
    stop("`", arg, "` must be a single ", if (whole) "whole " else "",
         "number ", range, ", not ", describe(x), ".", call. = FALSE)
  }
}

check_level <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x > 1) {
    stop("`", arg, "` must be a single significance level in (0, 1], not ",
         describe(x), ".", call. = FALSE)
  }
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# `x` in at most `n` consecutive parts of (nearly) equal length.
even_parts <- function(x, n) {
  n <- min(n, length(x))
  unname(split(x, ceiling(seq_along(x) * n / length(x))))
}

# A model formula built from language objects: the response (a name or a
# call), the term labels as terms() writes them (a name that is not
# syntactic in backticks), offset calls and the intercept. Names are never
# pasted back into text, where `a-b` would read as a difference and `my y`
# would not parse.
model_formula <- function(response, labels, offsets = list(),
                          intercept = TRUE, env = parent.frame()) {
  rhs <- c(lapply(labels, str2lang), offsets)
  if (!intercept) rhs <- c(rhs, list(0))
  if (length(rhs) == 0) rhs <- list(1)
  rhs <- Reduce(function(a, b) call("+", a, b), rhs)
  structure(call("~", response, rhs), class = "formula", .Environment = env)
}

# The Euclidean lengths of the columns of `x`. A column whose squares leave
# the double range (values below about 1e-154 or above 1e154) is divided by
# its largest value first, so that its length is neither 0 nor infinite.
column_norms <- function(x) {
  out <- sqrt(colSums(x^2))
  for (j in which(!(out > 1e-150 & out < 1e150))) {
    top <- max(abs(x[, j]))
    if (top > 0 && is.finite(top)) {
      out[[j]] <- top * sqrt(sum((x[, j] / top)^2))
    }
  }
  out
}
