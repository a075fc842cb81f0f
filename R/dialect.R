# What differs between the database engines that `reduce = "database"` and
# the partitioned workers write SQL for, in one table keyed by engine: the
# rest of the SQL is the same everywhere. An engine not listed is written
# for as PostgreSQL is (standard SQL). Adding an engine is adding an entry.
#
# Each entry:
# - `classes`: the DBI connection classes of the engine.
# - `double`: the type of double-precision numbers in a cast; `null`, a NULL
#   of that type.
# - `number`: a numeric column as a double, with NaN (which PostgreSQL,
#   DuckDB and ClickHouse columns can hold) as NULL, as R takes it.
# - `bare`: a numeric column as a double, for rows where it is known to be
#   neither NULL nor NaN.
# - `infinity`: the SQL of an infinity of sign `sign`, for comparisons.
# - `ln`, `abs`: the names of the natural logarithm and of the absolute
#   value (ClickHouse's function names are case-sensitive).
# - `logical`: a logical column as a double.
# - `math`: what a connection needs before the SQL may use logarithms,
#   powers, roots and exponentials (SQLite's math functions).
# - `integers64`: every integer column has 64 bits (whose values beyond 2^53
#   doubles round).
# - `typeless`: a column can have no declared type, and comes back from a
#   query with no rows as logical.
# - `aggregates_fast`: the engine's aggregates are faster than reading the
#   rows (see reduce = "auto").
# - `no_fork`: the namespace whose threads make forking this process unsafe
#   once it is loaded; the workers are new processes then.
# - `disconnect`: closes a worker's connection.
# - `max_query`: the longest query the engine takes, in characters
#   (ClickHouse's max_query_size); NULL for no limit.
# - `result`: a query's result as a data frame (an empty one with its row
#   names, which RClickhouse leaves out).
# - `once`: how the centred columns of the cross-products are computed once
#   per row, in a subquery: a column its select list adds (`fence`) and SQL
#   that ends it (`once`), which keep the engine from merging it into the
#   query above (PostgreSQL merges a plain subquery, and computes every
#   column again in every product); NULL to write every product in full.
#   On PostgreSQL the column is clock_timestamp(), which is volatile (a
#   subquery with a volatile column is not merged) and parallel safe, so
#   that parallel workers compute the columns and their sums: OFFSET 0 kept
#   the subquery apart too, but left every sum to the leader (on 4e6 rows
#   with 4 workers, the selection took 21.2 s, as long as with none).
#   `once_grouped`: whether that subquery still lets the engine push
#   grouped sums to its shards, or a function of the connection and the
#   rows' FROM clause that says so. PostgreSQL's foreign partitions don't
#   push them (postgres_fdw sends a shard no subquery), so rows that come
#   through a foreign (or custom) scan have their products written in full;
#   a table of the server's own, a shard's table read straight by a worker
#   among them, has them computed once (a selection on a shard of 1.3e6
#   rows with 4 parallel workers and `by`: 2.06 to 2.43 s, against 2.32 to
#   2.42 s with the products written in full).
# - `group_levels`: whether the cross-products group the rows by the levels
#   of the categorical variables whose columns depend on them alone, and
#   compute those columns' products from the others' sums (see
#   constant_columns()). On 4e6 rows with a factor of 4 levels, DuckDB's
#   selection took 0.69 to 0.76 s grouped against 0.83 to 0.90 s; on 1e6
#   rows over 3 ClickHouse shards, 3.4 to 3.6 s against 3.0 s without `by`
#   (3.5 against 4.2 to 4.4 s with it), and there the shards answer with a
#   row per group of `by`.
# - `session`: sets up the connection for the sums' queries, and returns
#   NULL or a function that restores it. PostgreSQL's JIT pays for a query
#   of hundreds of aggregates only where it also optimises the code, and
#   never with inlining: for the one scan of 20 columns and a 4-level
#   factor on one core, 14.3 to 14.9 s with optimisation against 21.6 to
#   23.3 s without JIT at 4e6 rows and 4.8 to 5.0 s against 5.7 to 5.9 s at
#   1e6, while compiling without optimisation cost more than it saved (0.71
#   to 0.77 s against 0.55 to 0.67 s at 1e5) and inlining on top took 19 to
#   21 s at 4e6. Compiling with optimisation takes about 1.8 s per process,
#   which the server's own cost threshold for it (jit_optimize_above_cost,
#   about 1e6 such rows by default) roughly matches: for the sums' queries
#   JIT starts at that threshold and never inlines. The settings changed
#   are restored after them: reset where the session had not set them
#   itself, and changed for the transaction alone inside a transaction
#   block.
sql_dialects <- list(
  SQLite = list(
    classes = "SQLiteConnection",
    number = function(column) paste0("CAST(", column, " AS DOUBLE PRECISION)"),
    bare = function(column) paste0("CAST(", column, " AS DOUBLE PRECISION)"),
    infinity = function(sign) if (sign > 0) "9e999" else "-9e999",
    ln = "LOG",
    math = function(con) RSQLite::initExtension(con, "math"),
    integers64 = TRUE,
    typeless = TRUE,
    aggregates_fast = FALSE
  ),
  DuckDB = list(
    classes = "duckdb_connection",
    no_fork = "duckdb",
    disconnect = function(con) DBI::dbDisconnect(con, shutdown = TRUE),
    once = "",
    once_grouped = TRUE
  ),
  PostgreSQL = list(
    classes = c("PqConnection", "PostgreSQLConnection"),
    once = "",
    fence = "clock_timestamp()",
    once_grouped = function(con, from) {
      plan <- DBI::dbGetQuery(con, paste("EXPLAIN SELECT * FROM", from))
      !any(grepl("Foreign Scan|Custom Scan", plan[[1L]]))
    },
    session = function(con) {
      names <- c("jit", "jit_above_cost", "jit_optimize_above_cost",
                 "jit_inline_above_cost")
      # No rows on a server without JIT (before PostgreSQL 11).
      settings <- DBI::dbGetQuery(con, paste0(
        "SELECT name, setting, source, now() AS at FROM pg_settings ",
        "WHERE name IN (", paste0("'", names, "'", collapse = ", "), ")"))
      at <- match(names, settings$name)
      old <- stats::setNames(settings$setting[at], names)
      source <- stats::setNames(settings$source[at], names)
      if (!identical(old[["jit"]], "on")) return(NULL)
      # Inside a transaction block (where two statements share the
      # transaction's now()), the settings change for the transaction only.
      local <- identical(DBI::dbGetQuery(con, "SELECT now() AS at")$at,
                         settings$at[1L])
      above <- as.numeric(old[["jit_above_cost"]])
      optimise <- as.numeric(old[["jit_optimize_above_cost"]])
      new <- if (is.na(above) || is.na(optimise) || above < 0 ||
                 optimise < 0) {
        c(jit = "off")
      } else {
        # The server's own text of the larger cost, not R's format() of it.
        c(jit_above_cost = if (optimise > above) {
          old[["jit_optimize_above_cost"]]
        } else {
          old[["jit_above_cost"]]
        }, jit_inline_above_cost = "-1")
      }
      set <- function(values) {
        DBI::dbGetQuery(con, paste0(
          "SELECT ", paste0("set_config('", names(values), "', ",
                            DBI::dbQuoteString(con, unname(values)), ", ",
                            if (local) "true" else "false", ")",
                            collapse = ", ")))
      }
      set(new)
      # A connection lost mid-query has its own error to give. A setting the
      # session had not set itself is reset, to its value and source.
      function() {
        tryCatch({
          reset <- !local & source[names(new)] != "session"
          if (any(!reset)) set(old[names(new)][!reset])
          for (name in names(new)[reset]) {
            DBI::dbExecute(con, paste("RESET", name))
          }
        }, error = function(e) NULL)
      }
    }
  ),
  ClickHouse = list(
    classes = "ClickhouseConnection",
    double = "Float64",
    null = "CAST(NULL AS Nullable(Float64))",
    # toFloat64() keeps a Nullable column's NULLs, which CAST refuses.
    number = function(column) {
      value <- paste0("toFloat64(", column, ")")
      paste0("(CASE WHEN isNaN(", value, ") THEN NULL ELSE ", value, " END)")
    },
    bare = function(column) paste0("toFloat64(", column, ")"),
    infinity = function(sign) {
      paste0("CAST('", if (sign > 0) "" else "-", "inf' AS Float64)")
    },
    ln = "ln",
    abs = "abs",
    max_query = 262144L,
    group_levels = FALSE,
    logical = function(column) paste0("toFloat64(", column, ")"),
    result = function(x) {
      if (is.null(attr(x, "row.names"))) {
        attr(x, "row.names") <- .set_row_names(length(x[[1L]] %||% NULL))
      }
      x
    }
  )
)

# What an entry leaves out is written as standard SQL.
sql_dialect_default <- list(
  name = "SQL",
  double = "DOUBLE PRECISION",
  null = "CAST(NULL AS DOUBLE PRECISION)",
  # A CASE, not NULLIF(): postgres_fdw sends no NULLIF() to a shard, and
  # computes every row here instead. (NaN equals NaN here.)
  number = function(column) {
    value <- paste0("CAST(", column, " AS DOUBLE PRECISION)")
    paste0("(CASE WHEN ", value, " <> CAST('NaN' AS DOUBLE PRECISION) THEN ",
           value, " END)")
  },
  bare = function(column) paste0("CAST(", column, " AS DOUBLE PRECISION)"),
  infinity = function(sign) {
    paste0("CAST('", if (sign > 0) "" else "-",
           "Infinity' AS DOUBLE PRECISION)")
  },
  ln = "LN",
  abs = "ABS",
  logical = function(column) {
    paste0("CAST(CAST(", column, " AS INTEGER) AS DOUBLE PRECISION)")
  },
  math = NULL,
  integers64 = FALSE,
  typeless = FALSE,
  aggregates_fast = TRUE,
  no_fork = NULL,
  disconnect = function(con) DBI::dbDisconnect(con),
  result = identity,
  max_query = NULL,
  once = NULL,
  fence = NULL,
  once_grouped = FALSE,
  group_levels = TRUE,
  session = NULL
)

# The dialect of connection `con`.
sql_dialect <- function(con) {
  for (name in names(sql_dialects)) {
    entry <- sql_dialects[[name]]
    if (inherits(con, entry$classes)) {
      out <- utils::modifyList(sql_dialect_default, entry)
      out$name <- name
      return(out)
    }
  }
  sql_dialect_default
}

# The dialect the SQL being written is for: set for the duration of the
# caller by local_dialect(), standard SQL otherwise. (The numbers of an
# expression are written deep inside its translation, far from the
# connection.)
dialect_state <- new.env(parent = emptyenv())

current_dialect <- function() dialect_state$current %||% sql_dialect_default

set_dialect <- function(dialect) dialect_state$current <- dialect

local_dialect <- function(con, envir = parent.frame()) {
  old <- dialect_state$current
  dialect_state$current <- sql_dialect(con)
  # The function itself in the call, so that it runs from any caller's frame.
  do.call(on.exit, list(substitute(RESTORE(OLD),
                                   list(RESTORE = set_dialect, OLD = old)),
                        add = TRUE),
          envir = envir)
  invisible(dialect_state$current)
}

# A query's result, as every engine's looks.
dialect_query <- function(con, sql) {
  sql_dialect(con)$result(DBI::dbGetQuery(con, sql))
}

# A process forked while some engine's threads hold its locks would wait on
# them for ever: with such an engine loaded, the workers are new processes.
forking_is_safe <- function() {
  blocking <- unlist(lapply(sql_dialects, `[[`, "no_fork"))
  !any(blocking %in% loadedNamespaces())
}

close_connection <- function(con) sql_dialect(con)$disconnect(con)
