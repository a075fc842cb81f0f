# Chunked sources for the tests: chunk functions over a data frame and a
# SQLite database in a temporary file.

# A chunk function over the rows of `df`, `size` rows a chunk.
chunk_function <- function(df, size) {
  next_row <- 1
  function(reset = FALSE) {
    if (reset) {
      next_row <<- 1
      return(invisible(NULL))
    }
    if (next_row > nrow(df)) return(NULL)
    rows <- next_row:min(nrow(df), next_row + size - 1)
    next_row <<- next_row + size
    df[rows, , drop = FALSE]
  }
}

largest_divisor <- function(n) {
  divisors <- Filter(function(k) n %% k == 0, seq_len(n - 1)[-1])
  if (length(divisors)) max(divisors) else n
}

local_database <- function(env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".sqlite", .local_envir = env)
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  withr::defer(DBI::dbDisconnect(con), envir = env)
  con
}

# A connection with no result set left pending: a new query then runs without
# RSQLite's warning about closing one.
expect_no_pending_result <- function(con) {
  expect_silent(DBI::dbGetQuery(con, "SELECT 1"))
}
