# 64-bit integer columns (bit64's integer64, as RPostgres gives `bigint`):
# R's model code does not know the class and would read its bits as doubles,
# so they are used as doubles, which hold every integer up to 2^53 in
# magnitude exactly and round the others.

is_integer64 <- function(x) inherits(x, "integer64")

# The integer64 columns among `columns` of `data` (a data frame or list) as
# doubles; the names of those that had a value beyond 2^53 in magnitude are
# the attribute "beyond".
integer64_as_double <- function(data, columns = names(data)) {
  # .subset(): without the data frame method's dispatch; only the columns
  # with a class can be integer64, and most have none.
  classes <- lapply(.subset(data, columns), oldClass)
  classed <- which(lengths(classes) > 0L)
  wide <- columns[classed[vapply(classes[classed], function(cl) {
    "integer64" %in% cl
  }, logical(1))]]
  beyond <- character(0)
  for (v in wide) {
    if (beyond_doubles(data[[v]])) beyond <- c(beyond, v)
    data[[v]] <- integer64_doubles(data[[v]])
  }
  attr(data, "beyond") <- beyond
  data
}

# The value as doubles, without bit64's own warning of lost precision (the
# selection says which columns lost it, once).
integer64_doubles <- function(x) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop("A column of class integer64 needs the bit64 package.",
         call. = FALSE)
  }
  withCallingHandlers(as.double(x), warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Whether an integer64 vector has a value beyond 2^53 in magnitude, compared
# as 64-bit integers (as doubles, 2^53 + 1 rounds to 2^53).
beyond_doubles <- function(x) {
  if (!requireNamespace("bit64", quietly = TRUE)) return(FALSE)
  limit <- bit64::as.integer64(2^53)
  isTRUE(any(x > limit | x < -limit, na.rm = TRUE))
}

# Where 64-bit integer columns of the source had values that doubles round.
warn_beyond_doubles <- function(columns) {
  columns <- unique(columns)
  if (length(columns) == 0) return(invisible())
  warning("Column ", quote_list(columns), " of `data` ",
          if (length(columns) == 1) "has" else "have", " 64-bit integer ",
          "values beyond 2^53 in magnitude, used as double precision ",
          "numbers, which round them.", call. = FALSE)
}
