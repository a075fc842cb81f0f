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

# Opens a connection of each backend, closed when `env` ends. Each gives a
# 64-bit integer column as bit64's integer64, as RPostgres and RSQLite do by
# default.
database_backends <- list(
  sqlite = function(env = parent.frame()) {
    skip_if_not_installed("RSQLite")
    path <- withr::local_tempfile(fileext = ".sqlite", .local_envir = env)
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    withr::defer(DBI::dbDisconnect(con), envir = env)
    con
  },
  duckdb = function(env = parent.frame()) {
    skip_if_not_installed("duckdb")
    path <- withr::local_tempfile(fileext = ".duckdb", .local_envir = env)
    # Without a home of its own for extensions, duckdb says so on each start.
    drv <- if ("shared_home" %in% names(formals(duckdb::duckdb))) {
      duckdb::duckdb(path, bigint = "integer64", shared_home = FALSE)
    } else {
      duckdb::duckdb(path, bigint = "integer64")
    }
    con <- DBI::dbConnect(drv)
    withr::defer(DBI::dbDisconnect(con, shutdown = TRUE), envir = env)
    con
  },
  postgres = function(env = parent.frame()) {
    server <- postgres_server()
    con <- postgres_connector(server)()
    withr::defer(DBI::dbDisconnect(con), envir = env)
    con
  }
)

# The sources of a selection on the rows `data` for `backend`: "frame" gives
# the data frame (its final model refitted by lm() and from the factor) and a
# chunk function; a database backend its table of those rows read in chunks
# and reduced by the database. Each is a list of arguments of stepwise().
backend_sources <- function(backend, data, env = parent.frame()) {
  if (backend == "frame") {
    return(list(frame = list(data = data),
                factor = list(data = data, refit = FALSE),
                chunks = list(data = chunk_function(data, 7))))
  }
  con <- database_backends[[backend]](env)
  DBI::dbWriteTable(con, "rows", data, overwrite = TRUE)
  list(rows = list(data = con, table = "rows", chunk_rows = 9,
                   reduce = "rows"),
       database = list(data = con, table = "rows", reduce = "database"))
}

# A table of the backend written once, with what the workers need to reach it:
# a read-only leader connection and `connect` for DuckDB, whose file takes
# several processes only when none writes.
partition_source <- function(backend, data, env = parent.frame()) {
  if (backend == "postgres") {
    connect <- postgres_connector(postgres_server())
    con <- connect()
    withr::defer(DBI::dbDisconnect(con), envir = env)
    DBI::dbWriteTable(con, "parts", data, overwrite = TRUE)
    return(list(con = con, connect = connect))
  }
  skip_if_not_installed(if (backend == "duckdb") "duckdb" else "RSQLite")
  path <- withr::local_tempfile(fileext = paste0(".", backend),
                                .local_envir = env)
  open <- if (backend == "duckdb") {
    function(read_only = TRUE) {
      DBI::dbConnect(duckdb::duckdb(path, read_only = read_only))
    }
  } else {
    function(read_only = TRUE) DBI::dbConnect(RSQLite::SQLite(), path)
  }
  writer <- open(read_only = FALSE)
  DBI::dbWriteTable(writer, "parts", data)
  DBI::dbDisconnect(writer, shutdown = TRUE)
  con <- open()
  withr::defer(DBI::dbDisconnect(con, shutdown = TRUE), envir = env)
  list(con = con, connect = function() open(), reopen = open)
}
