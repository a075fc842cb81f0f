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
  if (!is.function(connect) || length(formals(connect)) > 1) {
    stop("`connect` must be a function that opens a new connection to the ",
         "database of `data`, such as `function() DBI::dbConnect(...)`, or ",
         "`function(i)` for share i's, not ", describe(connect),
         ": each worker opens its own.", call. = FALSE)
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
  local_dialect(con)
  double <- sql_dialect(con)$double
  column <- as.character(DBI::dbQuoteIdentifier(con, partition))
  range <- dialect_query(con, paste0(
    "SELECT CAST(MIN(", column, ") AS ", double, "), CAST(MAX(", column,
    ") AS ", double, ") FROM (", query, ") AS ",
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
    if (i == size) {
      condition <- paste0("(", condition, ") OR ", column, " IS NULL")
    }
    condition
  }, character(1))
}

# The reduction of a database source share by share (`shares`: the workers,
# `connect` and `partition`), as reduce_source() returns it for one source:
# each worker reduces its share with the selection's `reading`, and
# the factors are folded here as those of a split data frame are.
reduce_partitioned <- function(source, reading, shares) {
  workers <- shares$workers
  size <- if (inherits(workers, "cluster")) length(workers) else workers %||% 1L
  kinds <- vapply(database_template(source), database_kind, character(1))
  conditions <- partition_shares(source$con, source$query, shares$partition,
                                 size, kinds)
  parts <- run_shares(workers, conditions, source, shares$connect, reading,
                      "rows")
  counts <- Reduce(`+`, lapply(parts, `[[`, "counts"))
  storage.mode(counts) <- "integer"
  if (is.list(shares$partition)) check_coverage(source, counts)
  r <- NULL
  key <- ""
  layout <- NULL
  present <- NULL
  n_responses <- NA_integer_
  for (part in parts) {
    if (!is.null(part$present)) {
      present <- if (is.null(present)) part$present else present + part$present
    }
    if (is.null(part$layout)) next
    if (is.null(layout)) {
      layout <- part$layout
      n_responses <- part$n_responses
    }
    if (!identical(part$layout$names, layout$names)) {
      stop("The shares of `partition` give different model-matrix columns: ",
           quote_list(part$layout$names), " and ", quote_list(layout$names),
           ".", call. = FALSE)
    }
    # A share whose rows are all held out has no training factor.
    if (!is.null(part$part$r)) r <- fold_rows(r, part$part$r)
    key <- paste(key, part$part$same)
  }
  # No more rows than columns: the rows themselves, which each share kept.
  rows <- lapply(parts, `[[`, "rows")
  list(part = list(r = r, same = match(key, key)),
       rows = if (counts[["used"]] <= length(layout$names)) {
         do.call(rbind, rows)
       },
       layout = layout, n_responses = n_responses, counts = counts,
       complete = NULL, present = present,
       log_weights = sum(vapply(parts, function(part) {
         part$log_weights %||% 0
       }, numeric(1))),
       beyond = unique(unlist(lapply(parts, `[[`, "beyond"))),
       level_counts = Reduce(add_level_counts,
                             lapply(parts, `[[`, "level_counts")),
       groups = combine_groups(lapply(parts, `[[`, "groups")))
}

# Runs every share on the workers: forked processes, a cluster's nodes, or
# this process alone; share i goes to worker (i - 1) %% size + 1.
run_shares <- function(workers, shares, source, connect, reading, reduce) {
  job <- function(i) {
    run_share(i, shares, source$query, source$chunk_rows, connect, reading,
              reduce, source$table)
  }
  if (inherits(workers, "cluster")) {
    parts <- parallel::clusterApply(workers, seq_along(shares), run_share,
                                    shares = shares, query = source$query,
                                    chunk_rows = source$chunk_rows,
                                    connect = connect, reading = reading,
                                    reduce = reduce, table = source$table)
    size <- length(workers)
  } else if (!is.null(workers) && length(shares) > 1) {
    size <- min(workers, length(shares))
    if (forking_is_safe()) {
      parts <- parallel::mclapply(seq_along(shares), job, mc.cores = size,
                                  mc.preschedule = TRUE)
    } else {
      cluster <- socket_workers(size, connect)
      on.exit(parallel::stopCluster(cluster), add = TRUE)
      parts <- parallel::clusterApply(cluster, seq_along(shares), run_share,
                                      shares = shares, query = source$query,
                                      chunk_rows = source$chunk_rows,
                                      connect = connect, reading = reading,
                                      reduce = reduce, table = source$table)
    }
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

# Local socket workers that run this process's libraries and build of Tarvex
# (see join_workers()), with the packages this session has attached (as a
# forked worker would have them, so that a `connect` written for this
# session runs there) and, for a `connect` written at top level, the global
# variables it uses.
socket_workers <- function(size, connect) {
  cluster <- parallel::makePSOCKcluster(size)
  ok <- FALSE
  on.exit(if (!ok) parallel::stopCluster(cluster))
  join_workers(cluster)
  parallel::clusterCall(cluster, attach_packages, rev(.packages()))
  env <- environment(connect)
  if (identical(env, globalenv())) {
    used <- intersect(all.names(body(connect)), ls(env, all.names = TRUE))
    if (length(used)) parallel::clusterExport(cluster, used, envir = env)
  }
  ok <- TRUE
  cluster
}

# One share, in a worker: its own connection, closed however this ends; a
# failure is returned as its message, for the leader to name the share. A
# `connect` that takes an argument is given the share's number, so that
# share i can be read from where it lives (shard i of a sharded database).
run_share <- function(i, shares, query, chunk_rows, connect, reading, reduce,
                      table = NULL) {
  tryCatch({
    con <- tryCatch(if (length(formals(connect))) connect(i) else connect(),
                    error = function(e) {
      stop("`connect` could not open a connection: ", conditionMessage(e),
           call. = FALSE)
    })
    if (!inherits(con, "DBIConnection")) {
      stop("`connect` returned ", describe(con), ", not a DBI connection.",
           call. = FALSE)
    }
    on.exit(close_connection(con), add = TRUE)
    if (reduce == "database") {
      plan <- reading$plan
      plan$con <- con
      sums <- database_sums(plan, query, shares[[i]], table = table)
      list(sums = sums, counts = sums$counts[c("read", "used", "missing")])
    } else {
      share <- chunk_source(con, DBI::SQL(paste0(
        "SELECT * FROM (", query, ") AS ",
        DBI::dbQuoteIdentifier(con, "tarvex_rows"), " WHERE ", shares[[i]])),
        chunk_rows)
      reduce_source(share, reading)
    }
  }, error = function(e) list(failure = conditionMessage(e)))
}

# Conditions of one's own must hold every row once: the rows the shares read
# are counted against those of the whole source.
check_coverage <- function(source, counts, by = NULL) {
  # Grouped by `by`, which a coordinator sends to its shards.
  total <- sum(dialect_query(source$con, paste0(
    "SELECT CAST(COUNT(*) AS ", sql_dialect(source$con)$double, ") FROM (",
    source$query, ") AS ", DBI::dbQuoteIdentifier(source$con, "tarvex_rows"),
    group_by_sql(source$con, NULL, by)))[[1]])
  if (!isTRUE(all.equal(as.numeric(total), as.numeric(counts[["read"]])))) {
    stop("The conditions of `partition` hold ", counts[["read"]], " rows in ",
         "all, but `table` has ", total, ": each row must meet exactly one ",
         "condition.", call. = FALSE)
  }
}
