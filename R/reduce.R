# Where the rows of a database are reduced: here, from the rows read a chunk
# at a time (`reduce = "rows"`), or in the database, from its aggregate
# sums (`reduce = "database"`). `reduce = "auto"` takes the database's sums
# where the engine aggregates fast and they can be trusted, and reads the
# rows everywhere else.

# SQLite evaluates the sums row by row in its bytecode interpreter, several
# times slower than reading the rows; the other engines scan and aggregate
# columns at the speed of their storage.
aggregates_fast <- function(con) sql_dialect(con)$aggregates_fast

# The prepared selection from the database's sums when `reduce = "auto"`
# should use them: a list with `ctx` (NULL where the rows are to be read) and
# `reason`, why not. Whatever the database path refuses (a term with no SQL
# form, an error of the engine, sums too ill-conditioned to keep the digits
# of the rows' reduction) falls back to the rows, which then give their own
# result or error: "auto" loses to the sums at most what their condition
# allows (see warn_conditioning()).
auto_database <- function(data, table, formula, weights, subset, env, levels,
                          tolerance, shares, engine, progress = FALSE,
                          groups = NULL, by = NULL) {
  if (!inherits(data, "DBIConnection")) {
    return(list(ctx = NULL, reason = NULL))
  }
  check_table_by(data, table, by)
  if (engine == "full") {
    return(list(ctx = NULL, reason = "the full engine refits on the rows"))
  }
  if (!aggregates_fast(data)) {
    return(list(ctx = NULL, reason = paste(sql_dialect(data)$name,
                                           "aggregates slower than it reads")))
  }
  tryCatch(
    list(ctx = prepare_database(data, table, formula, weights, subset, env,
                                levels, tolerance, shares, progress,
                                strict = TRUE, groups = groups, by = by),
         reason = NULL),
    error = function(e) {
      # The advice to use "rows" is what "auto" does now.
      reason <- sub(" *(Use )?`reduce = \"rows\"`.*$", "", conditionMessage(e))
      list(ctx = NULL, reason = sub("[.]$", "", reason))
    }
  )
}

# The sums are too ill-conditioned for the cross-product path: an error for
# `reduce = "auto"` to catch, where `reduce = "database"` warns.
ill_conditioned <- function(kappa) {
  stop(structure(
    class = c("tarvex_ill_conditioned", "error", "condition"),
    list(message = paste0("the centred cross-products have a condition ",
                          "number of about ", signif(kappa, 2)),
         call = NULL)
  ))
}
