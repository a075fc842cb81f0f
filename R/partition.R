# A database source reduced by workers, each reading its own share of the
# rows over its own connection (`connect`): connections can't be sent to
# another process. The shares come from `partition`, and this process folds
# what the workers return, as it folds the factors of a split data frame.

check_partition_args <- function(data, connect, partition) {
  if (is.null(connect) && is.null(partition)) return(FALSE)
  if (!inherits(data, "DBIConnection")) {
    stop("`connect` and `partition` need a database connection as `data`, ",
         "not ", describe(data), ".", call. = FALSE)
  }
  if (!is.function(connect)) {
    stop("`connect` must be a function that opens a new connection to the ",
         "database of `data`, such as `function() DBI::dbConnect(...)`, not ",
         describe(connect), ": each worker opens its own.", call. = FALSE)
  }
  column <- is.character(partition) && length(partition) == 1 &&
    !is.na(partition)
  conditions <- is.list(partition) && length(partition) > 0 &&
    all(vapply(partition, function(x) {
      is.character(x) && length(x) == 1 && !is.na(x) && nzchar(x)
    }, logical(1)))
  if (!column && !conditions) {
    stop("`partition` must name a numeric column of `table`, whose range is ",
         "split into one share per worker, or be a list of SQL conditions, ",
         "one per share; not ", describe(partition), ".", call. = FALSE)
  }
  TRUE
}

# The shares as SQL conditions on the rows of `query`. A column's range is
# split into equal intervals, the first open below and the last open above
# and holding the rows where the column is missing, so that every row is in
# exactly one share.
partition_shares <- function(con, query, partition, size, kinds) {
  if (is.list(partition)) {
    return(vapply(partition, as.character, character(1)))
  }
  if (!partition %in% names(kinds) || kinds[[partition]] != "numeric") {
    stop("`partition` must name a numeric column of `table`; \"", partition,
         "\" is ", if (partition %in% names(kinds)) {
           paste("a", kinds[[partition]], "column")
         } else "not a column", ".", call. = FALSE)
  }
  column <- as.character(DBI::dbQuoteIdentifier(con, partition))
  range <- DBI::dbGetQuery(con, paste0(
    "SELECT CAST(MIN(", column, ") AS DOUBLE PRECISION), CAST(MAX(", column,
    ") AS DOUBLE PRECISION) FROM (", query, ") AS ",
    DBI::dbQuoteIdentifier(con, "tarvex_rows")))
  low <- range[[1]][1]
  high <- range[[2]][1]
  if (is.na(low) || size == 1 || low == high) return("1 = 1")
  cuts <- sql_double(low + (high - low) * seq_len(size - 1L) / size)
  lower <- c(NA, cuts)
  upper <- c(cuts, NA)
  vapply(seq_len(size), function(i) {
    parts <- c(if (!is.na(lower[i])) paste(column, ">=", lower[i]),
               if (!is.na(upper[i])) paste(column, "<", upper[i]))
    condition <- paste(parts, collapse = " AND ")
    if (i == size) condition <- paste0("(", condition, ") OR ", column, " IS NULL")
    condition
  }, character(1))
}

# The prepared selection of a database source reduced share by share.
prepare_partitioned <- function(data, table, formula, weights, subset, env,
                                chunk_rows, levels, workers, connect,
                                partition, reduce, tolerance) {
  check_formula(formula)
  source <- chunk_source(data, table, chunk_rows %||% 50000L)
  size <- if (inherits(workers, "cluster")) length(workers) else workers %||% 1L
  if (reduce == "database") {
    plan <- database_plan(source, formula, weights, subset, env, levels)
    kinds <- plan$kinds
    spec <- list(plan = plan)
  } else {
    spec <- chunk_spec(source, formula, weights, subset, env, levels)
    kinds <- spec$all_kinds
  }
  shares <- partition_shares(source$con, source$query, partition, size, kinds)
  parts <- run_shares(workers, shares, source, connect, spec, reduce)
  counts <- Reduce(`+`, lapply(parts, `[[`, "counts"))
  if (is.list(partition)) check_coverage(source, counts)
  if (reduce == "database") {
    sums <- combine_sums(lapply(parts, `[[`, "sums"))
    return(database_context(plan, sums, tolerance))
  }
  if (counts[["read"]] == 0) stop("`data` holds no rows.", call. = FALSE)
  if (counts[["used"]] == 0) {
    stop("No observation is left to fit: ", counts[["missing"]], " of ",
         counts[["read"]], " rows read have missing values and the rest have ",
         "weight 0 or are outside `subset`.", call. = FALSE)
  }
  r <- NULL
  key <- ""
  layout <- NULL
  for (part in parts) {
    if (is.null(part$part$r)) next
    if (is.null(layout)) layout <- part$layout
    if (!identical(part$layout$names, layout$names)) {
      stop("The shares of `partition` give different model-matrix columns: ",
           quote_list(part$layout$names), " and ", quote_list(layout$names),
           ".", call. = FALSE)
    }
    r <- fold_rows(r, part$part$r)
    key <- paste(key, part$part$same)
  }
  r <- finish_reduction(list(r = r, same = match(key, key)))
  p <- length(layout$names)
  ctx <- selection_context(r[, seq_len(p), drop = FALSE],
                           r[, -seq_len(p), drop = FALSE], spec$tt,
                           layout$assign, TRUE, counts[["used"]], formula,
                           spec$response_name)
  c(ctx, list(n_all = counts[["read"]], n_dropped = counts[["missing"]]))
}

# What each worker needs to turn chunks of rows into the factor: the terms,
# the columns and their kinds, the levels of the categorical ones.
chunk_spec <- function(source, formula, weights, subset, env, levels) {
  template <- database_template(source)
  tt <- stats::terms(formula, data = template)
  names <- setdiff(unique(c(all.vars(tt), all.vars(weights),
                            all.vars(subset))), "")
  names <- intersect(names, names(template))
  all_kinds <- vapply(template, database_kind, character(1))
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)))) {
    stop("`levels` must be a named list of the levels of categorical ",
         "columns, not ", describe(levels), ".", call. = FALSE)
  }
  kinds <- all_kinds[names]
  levels <- source_levels(source, template, names[kinds == "categorical"],
                          levels)
  list(tt = tt, names = names, kinds = kinds, all_kinds = all_kinds,
       levels = levels, weights = weights, subset = subset, env = env,
       response_name = deparse1(formula[[2L]]))
}

# Runs every share on the workers: forked processes, a cluster's nodes, or
# this process alone; share i goes to worker (i - 1) %% size + 1.
run_shares <- function(workers, shares, source, connect, spec, reduce) {
  job <- function(i) {
    run_share(i, shares, source$query, source$chunk_rows, connect, spec,
              reduce)
  }
  if (inherits(workers, "cluster")) {
    parts <- parallel::clusterApply(workers, seq_along(shares), run_share,
                                    shares = shares, query = source$query,
                                    chunk_rows = source$chunk_rows,
                                    connect = connect, spec = spec,
                                    reduce = reduce)
    size <- length(workers)
  } else if (!is.null(workers) && length(shares) > 1) {
    size <- min(workers, length(shares))
    parts <- parallel::mclapply(seq_along(shares), job, mc.cores = size,
                                mc.preschedule = TRUE)
  } else {
    size <- 1L
    parts <- lapply(seq_along(shares), job)
  }
  for (i in seq_along(parts)) {
    part <- parts[[i]]
    failure <- if (inherits(part, "try-error")) {
      conditionMessage(attr(part, "condition"))
    } else {
      part$failure
    }
    if (!is.null(failure)) {
      stop("Worker ", (i - 1L) %% size + 1L, " failed on share ", i, " of ",
           "`partition` (", shares[[i]], "): ", failure, call. = FALSE)
    }
  }
  parts
}

# One share, in a worker: its own connection, closed however this ends; a
# failure is returned as its message, for the leader to name the share.
run_share <- function(i, shares, query, chunk_rows, connect, spec, reduce) {
  tryCatch({
    con <- tryCatch(connect(), error = function(e) {
      stop("`connect` could not open a connection: ", conditionMessage(e),
           call. = FALSE)
    })
    if (!inherits(con, "DBIConnection")) {
      stop("`connect` returned ", describe(con), ", not a DBI connection.",
           call. = FALSE)
    }
    on.exit(close_connection(con), add = TRUE)
    if (reduce == "database") {
      plan <- spec$plan
      plan$con <- con
      sums <- database_sums(plan, query, shares[[i]])
      list(sums = sums, counts = sums$counts[c("read", "used", "missing")])
    } else {
      share <- list(kind = "database", con = con, chunk_rows = chunk_rows,
                    query = paste0("SELECT * FROM (", query, ") AS ",
                                   DBI::dbQuoteIdentifier(con, "tarvex_rows"),
                                   " WHERE ", shares[[i]]))
      reduce_share_rows(share, spec)
    }
  }, error = function(e) list(failure = conditionMessage(e)))
}

close_connection <- function(con) {
  if (inherits(con, "duckdb_connection")) {
    DBI::dbDisconnect(con, shutdown = TRUE)
  } else {
    DBI::dbDisconnect(con)
  }
}

# The rows of one share folded into a factor, chunk by chunk, with the counts
# of rows read, used and dropped for missing values.
reduce_share_rows <- function(source, spec) {
  layout <- NULL
  part <- list(r = NULL, same = NULL)
  counts <- c(read = 0L, used = 0L, missing = 0L)
  each_chunk(source, function(chunk, i) {
    chunk <- conform_chunk(chunk, i, spec$names, spec$kinds, spec$levels)
    frame <- chunk_frame(spec$tt, chunk, spec$weights, spec$subset, spec$env, i)
    complete <- stats::complete.cases(frame)
    w <- stats::model.weights(frame)
    rows <- usable_rows(w, complete, paste0(" (chunk ", i, " of the share)"))
    if (length(rows)) {
      frame <- numeric_response(frame, spec$response_name)
      block <- weighted_rows(frame, spec$tt, rows, w)
      if (is.null(layout)) layout <<- block$x
      part <<- fold_block(part, block)
    }
    counts <<- counts + c(nrow(chunk), length(rows), sum(!complete))
    storage.mode(counts) <<- "integer"
  })
  list(part = part, counts = counts,
       layout = list(names = colnames(layout), assign = attr(layout, "assign")))
}

# Conditions of one's own must hold every row once: the rows the shares read
# are counted against those of the whole source.
check_coverage <- function(source, counts) {
  total <- DBI::dbGetQuery(source$con, paste0(
    "SELECT CAST(COUNT(*) AS DOUBLE PRECISION) FROM (", source$query, ") AS ",
    DBI::dbQuoteIdentifier(source$con, "tarvex_rows")))[[1]]
  if (!isTRUE(all.equal(as.numeric(total), as.numeric(counts[["read"]])))) {
    stop("The conditions of `partition` hold ", counts[["read"]], " rows in ",
         "all, but `table` has ", total, ": each row must meet exactly one ",
         "condition.", call. = FALSE)
  }
}
