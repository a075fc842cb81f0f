# Where the rows of a selection come from. Every source is read a chunk of
# rows at a time: a data frame, a database through DBI (a table or a query),
# or a function that returns one data frame after another; they differ only in
# how the next chunk is read (each_chunk()). A chunk is a list: `data` (a data
# frame), `w` (the weights of its rows where they were evaluated on the whole
# data, else NULL) and `ids` (the numbers of its rows in the source).

is_chunked_source <- function(data) {
  is.function(data) || inherits(data, "DBIConnection")
}

# The rows `rows` of the columns `columns` (a list of the data's variables,
# each a vector or a matrix with a row per row of the data) with the weights
# `w` of every row of the data (or NULL).
frame_source <- function(columns, rows, w, chunk_rows) {
  list(kind = "frame", columns = columns, rows = rows, w = w,
       chunk_rows = chunk_rows, state = new.env(parent = emptyenv()))
}

# A chunked source as a list: `kind` ("database" or "function") and what
# reading it takes.
chunk_source <- function(data, table, chunk_rows) {
  state <- new.env(parent = emptyenv())
  if (is.function(data)) {
    if (!"reset" %in% names(formals(data))) {
      stop("A function as `data` must take an argument `reset`: ",
           "`function(reset = FALSE)`, returning the next chunk of rows as a ",
           "data frame and NULL at the end, and starting over when `reset` ",
           "is TRUE.", call. = FALSE)
    }
    return(list(kind = "function", read = data, chunk_rows = chunk_rows,
                state = state))
  }
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("A database connection as `data` needs the DBI package.",
         call. = FALSE)
  }
  name <- NULL
  if (inherits(table, "SQL")) {
    query <- subquery_text(as.character(table))
  } else if (inherits(table, "Id") ||
               (is.character(table) && length(table) == 1 && !is.na(table))) {
    # A name, quoted as the database quotes identifiers: never part of the SQL.
    name <- tryCatch(DBI::dbQuoteIdentifier(data, table), error = function(e) {
      stop("Can't read the rows of `table` from `data`: ",
           conditionMessage(e), call. = FALSE)
    })
    query <- paste("SELECT * FROM", name)
  } else {
    stop("`table` must name a table of the database (a string or ",
         "`DBI::Id()`), or be a query given as `DBI::SQL(\"SELECT ...\")`, ",
         "not ", describe(table), ".", call. = FALSE)
  }
  list(kind = "database", con = data, query = query, table = name,
       chunk_rows = chunk_rows, state = state)
}

# Calls `fun(chunk, i)` for chunk i = 1, 2, ... of the source, at most `most`
# chunks, or until `fun` returns TRUE; returns the number of chunks. A
# database's result set is cleared however this ends. Every pass that reads
# the whole source must read the rows the first pass read.
each_chunk <- function(source, fun, most = Inf) {
  read <- switch(source$kind,
    frame = frame_reader(source),
    list = list_reader(source),
    `function` = function_reader(source),
    database = database_reader(source)
  )
  on.exit(read(close = TRUE))
  i <- 0L
  rows <- 0
  made <- 0
  repeat {
    if (i >= most) break
    chunk <- read()
    if (is.null(chunk)) break
    i <- i + 1L
    if (i == 1L) check_first_chunk(source, chunk$data)
    rows <- rows + nrow(chunk$data)
    chunk$ids <- chunk$ids %||% (rows - nrow(chunk$data) + seq_len(nrow(chunk$data)))
    stop_here <- isTRUE(fun(chunk, i))
    # Nothing holds the chunk now. R alone would collect it only once the
    # garbage has grown in proportion to everything alive, the data included;
    # collected once `collect_entries` entries have been read since the last
    # collection, what the chunks made never piles up beyond a few of them,
    # and the collections stay rare (each frees the pages the next chunks
    # must fault in again).
    made <- made + length(chunk$data) * nrow(chunk$data)
    rm(chunk)
    if (made >= collect_entries) {
      invisible(gc(full = FALSE))
      made <- 0
    }
    if (stop_here) return(i)
  }
  if (i == 0L) check_first_chunk(source, NULL)
  if (i < most) check_same_rows(source, rows)
  i
}

# Entries of the data read between two collections of garbage in
# each_chunk(): two million, 16 MB of numeric columns, two chunks of a data
# frame by default (see default_chunk_rows()).
collect_entries <- 2e6

# Every pass over a chunk function starts over, so its first chunk is the
# first chunk of the first pass.
check_first_chunk <- function(source, first) {
  if (source$kind != "function") return(invisible())
  if (!exists("first", envir = source$state, inherits = FALSE)) {
    source$state$first <- first
  } else if (!identical(first, source$state$first)) {
    stop("`data` gave another first chunk on a later pass over its rows: a ",
         "chunk function must start over from its first chunk when called ",
         "with `reset = TRUE`.", call. = FALSE)
  }
}

# A source whose passes read different rows would give a selection on rows
# that no pass read: every whole pass reads as many rows as the first.
check_same_rows <- function(source, rows) {
  state <- source$state
  if (is.null(state$rows)) {
    state$rows <- rows
  } else if (rows != state$rows) {
    stop("`data` gave ", rows, " rows on a later pass where the first pass ",
         "read ", state$rows, if (source$kind == "function") {
           ": a chunk function must start over when called with `reset = TRUE`"
         } else {
           ": the rows changed while they were read"
         }, ".", call. = FALSE)
  }
}

frame_reader <- function(source) {
  starts <- seq(1L, length.out = ceiling(length(source$rows) /
                                           source$chunk_rows),
                by = source$chunk_rows)
  k <- 0L
  function(close = FALSE) {
    if (close || k >= length(starts)) return(NULL)
    k <<- k + 1L
    ids <- source$rows[starts[k]:min(length(source$rows),
                                     starts[k] + source$chunk_rows - 1L)]
    list(data = rows_of(source$columns, ids),
         w = if (!is.null(source$w)) source$w[ids], ids = ids)
  }
}

# A data frame of the rows `ids` of the variables `columns`: the indexing of
# each column alone, without the row names `[.data.frame` would expand.
rows_of <- function(columns, ids) {
  out <- lapply(columns, function(col) {
    if (length(dim(col)) == 2L) col[ids, , drop = FALSE] else col[ids]
  })
  structure(out, class = "data.frame", row.names = c(NA_integer_, -length(ids)))
}

# Chunks already read (a worker's share of the rows), each let go once read.
list_reader <- function(source) {
  chunks <- source$chunks
  source$chunks <- NULL
  k <- 0L
  function(close = FALSE) {
    if (close || k >= length(chunks)) return(NULL)
    k <<- k + 1L
    chunk <- chunks[[k]]
    chunks[k] <<- list(NULL)
    chunk
  }
}

function_reader <- function(source) {
  tryCatch(source$read(reset = TRUE), error = function(e) {
    stop("The chunk function `data` failed when called with `reset = TRUE`: ",
         conditionMessage(e), call. = FALSE)
  })
  i <- 0L
  function(close = FALSE) {
    if (close) return(NULL)
    i <<- i + 1L
    chunk <- tryCatch(source$read(), error = function(e) {
      stop("The chunk function `data` failed on chunk ", i, ": ",
           conditionMessage(e), call. = FALSE)
    })
    if (is.null(chunk)) return(NULL)
    if (!is.data.frame(chunk)) {
      stop("`data` returned ", describe(chunk), " as chunk ", i, ": a chunk ",
           "function must return a data frame, or NULL at the end.",
           call. = FALSE)
    }
    list(data = chunk)
  }
}

database_reader <- function(source) {
  if (streams_batches(source$con)) return(batch_reader(source))
  result <- tryCatch(DBI::dbSendQuery(source$con, source$query),
                     error = function(e) {
                       stop("Can't read the rows of `table` from `data`: ",
                            conditionMessage(e), call. = FALSE)
                     })
  i <- 0L
  done <- FALSE
  function(close = FALSE) {
    if (close) {
      if (!is.null(result)) try(DBI::dbClearResult(result), silent = TRUE)
      result <<- NULL
      return(NULL)
    }
    if (done) return(NULL)
    i <<- i + 1L
    chunk <- tryCatch(DBI::dbFetch(result, n = source$chunk_rows),
                      error = function(e) {
                        stop("Can't read chunk ", i, " of the rows of `table` ",
                             "from `data`: ", conditionMessage(e),
                             call. = FALSE)
                      })
    done <<- tryCatch(DBI::dbHasCompleted(result), error = function(e) TRUE)
    if (nrow(chunk) == 0 && i > 1L) return(NULL)
    list(data = chunk)
  }
}

# DuckDB's dbSendQuery() materialises the whole result before the first
# fetch; its Arrow result streams, its query paused at a bounded buffer
# between batches. Reading it takes the nanoarrow package.
streams_batches <- function(con) {
  inherits(con, "duckdb_connection") &&
    requireNamespace("nanoarrow", quietly = TRUE) &&
    exists("dbFetchArrowChunk", envir = asNamespace("DBI"), inherits = FALSE)
}

# The rows of a DuckDB query as batches of `chunk_rows` rows, each converted
# to a data frame and released at once, so that one batch is held at a time.
batch_reader <- function(source) {
  result <- tryCatch(DBI::dbSendQueryArrow(source$con, source$query),
                     error = function(e) {
                       stop("Can't read the rows of `table` from `data`: ",
                            conditionMessage(e), call. = FALSE)
                     })
  i <- 0L
  done <- FALSE
  ptype <- NULL
  function(close = FALSE) {
    if (close) {
      if (is.null(result)) return(NULL)
      try(DBI::dbClearResult(result), silent = TRUE)
      result <<- NULL
      # The batches read, released or not, keep the database open (its file
      # locked against a writer) until they are collected: collected here,
      # so that closing the connection closes the database.
      invisible(gc(full = TRUE))
      return(NULL)
    }
    if (done) return(NULL)
    i <<- i + 1L
    chunk <- tryCatch({
      batch <- DBI::dbFetchArrowChunk(result, chunk_size = source$chunk_rows)
      on.exit(nanoarrow::nanoarrow_pointer_release(batch))
      if (batch$length == 0) done <<- TRUE
      if (is.null(ptype)) ptype <<- batch_ptype(batch, source$con)
      frame <- nanoarrow::convert_array(batch, ptype)
      attr(frame, "row.names") <- c(NA_integer_, -nrow(frame))
      frame
    }, error = function(e) {
      stop("Can't read chunk ", i, " of the rows of `table` from `data`: ",
           conditionMessage(e), call. = FALSE)
    })
    if (nrow(chunk) == 0 && i > 1L) return(NULL)
    list(data = chunk)
  }
}

# The R types of a batch's columns as dbFetch() gives them on the same
# connection: an ENUM as a factor of its values in their order, a BIGINT as
# a double or, on a connection made with `bigint = "integer64"`, as such.
batch_ptype <- function(batch, con) {
  schema <- nanoarrow::infer_nanoarrow_schema(batch)
  ptype <- nanoarrow::infer_nanoarrow_ptype(schema)
  bigint <- tryCatch(con@convert_opts$bigint, error = function(e) NULL)
  for (j in seq_along(schema$children)) {
    child <- schema$children[[j]]
    if (!is.null(child$dictionary)) {
      ptype[[j]] <- factor()
    } else if (identical(child$format, "l") && identical(bigint, "integer64") &&
               requireNamespace("bit64", quietly = TRUE)) {
      ptype[[j]] <- bit64::integer64()
    }
  }
  ptype
}

# The kind of a column, for telling chunks apart: numbers, logical values or
# categories; "unknown" for a column with no value, which a database gives as
# logical NA whatever its type.
column_kind <- function(x) {
  if (is_integer64(x)) return("numeric")
  if (is.logical(x) && all(is.na(x))) return("unknown")
  if (is.factor(x) || is.character(x)) return("categorical")
  if (is.logical(x)) return("logical")
  if (is.numeric(x)) return("numeric")
  class(x)[1]
}

# What the selection needs to know of a chunked source before the rows are
# reduced: the first chunk (`template`), the kind of every column it uses,
# the levels of its categorical columns, and whole columns `whole` of the
# variables whose values depend on all rows (a factor computed from a column,
# the basis of `poly()`), as a data frame, or NULL.
scan_source <- function(source, formula, weights, subset, levels) {
  template <- NULL
  each_chunk(source, function(chunk, i) template <<- chunk$data, most = 1L)
  if (is.null(template) || nrow(template) == 0) {
    stop("`data` holds no rows.", call. = FALSE)
  }
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)))) {
    stop("`levels` must be a named list of the levels of categorical ",
         "columns, not ", describe(levels), ".", call. = FALSE)
  }
  # `.` stands for the columns of the source.
  tt <- stats::terms(formula, data = template)
  names <- setdiff(unique(c(all.vars(tt), all.vars(weights), all.vars(subset))),
                   "")
  names <- intersect(names, names(template))
  kinds <- vapply(template[names], column_kind, character(1))
  if (any(kinds == "unknown")) {
    # The first chunk that has a value of a column gives its kind.
    each_chunk(source, function(chunk, i) {
      for (v in names[kinds == "unknown"]) {
        if (!is.null(chunk$data[[v]])) kinds[[v]] <<- column_kind(chunk$data[[v]])
      }
      all(kinds != "unknown")
    })
    empty <- names[kinds == "unknown"]
    if (length(empty)) {
      stop("Column ", quote_list(empty), " of `data` has only missing ",
           "values.", call. = FALSE)
    }
  }
  for (v in names[kinds != "categorical"]) levels[[v]] <- NULL
  categorical <- setdiff(names[kinds == "categorical"], names(levels))
  computed <- computed_variables(tt, conform_chunk(template, 1L, names, kinds,
                                                   levels, strict = FALSE))
  needed <- intersect(unique(unlist(lapply(computed, all.vars))), names)
  seen <- stats::setNames(vector("list", length(categorical)), categorical)
  parts <- list()
  if (!is.null(source$table) && length(needed) == 0) {
    for (v in categorical) {
      query <- paste("SELECT DISTINCT", DBI::dbQuoteIdentifier(source$con, v),
                     "FROM", source$table)
      seen[[v]] <- DBI::dbGetQuery(source$con, query)[[1L]]
    }
  } else if (length(categorical) || length(needed)) {
    # One pass over the rows as the user gave them: the query is never
    # wrapped in other SQL.
    each_chunk(source, function(chunk, i) {
      for (v in categorical) {
        seen[[v]] <<- union(seen[[v]], unique(as.character(chunk$data[[v]])))
      }
      if (length(needed)) parts[[i]] <<- chunk$data[needed]
      FALSE
    })
  }
  for (v in categorical) levels[[v]] <- ordered_levels(seen[[v]], template[[v]])
  whole <- NULL
  if (length(needed)) {
    whole <- do.call(rbind, parts)
    whole <- conform_chunk(whole, 1L, needed, kinds[needed], levels,
                           strict = FALSE)
  }
  list(template = template, terms = tt, names = names, kinds = kinds,
       levels = levels, whole = whole, computed = computed)
}

# The variables of `tt` computed from columns whose value on a chunk is not
# their value on the whole data: factors (their levels) and those whose
# terms would keep a basis computed from the data (poly(), splines, scale()).
computed_variables <- function(tt, template) {
  variables <- as.list(attr(tt, "variables"))[-1L]
  env <- environment(tt)
  Filter(function(v) {
    if (!is.call(v)) return(FALSE)
    value <- tryCatch(eval(v, template, env), error = function(e) NULL)
    is.factor(value) || is.character(value) ||
      !identical(stats::makepredictcall(value, v), v)
  }, variables)
}

ordered_levels <- function(values, template) {
  values <- unique(as.character(values))
  values <- values[!is.na(values)]
  if (is.factor(template)) {
    known <- levels(template)
    c(known[known %in% values], sort(setdiff(values, known)))
  } else {
    sort(values)
  }
}

# A chunk with the columns `names` of the kinds `kinds`, its categorical
# columns as factors with the selection's levels and its 64-bit integer
# columns as doubles (those with values that doubles round named in the
# attribute "beyond"). A column with no value in this chunk takes its kind
# from the others.
conform_chunk <- function(chunk, i, names, kinds, levels, strict = TRUE) {
  missing <- setdiff(names, names(chunk))
  if (length(missing)) {
    stop("Chunk ", i, " of `data` has no column ", quote_list(missing), ".",
         call. = FALSE)
  }
  chunk <- integer64_as_double(chunk, names)
  for (v in names) {
    x <- chunk[[v]]
    kind <- column_kind(x)
    if (kind == "unknown") {
      chunk[[v]] <- switch(kinds[[v]],
        numeric = as.numeric(x),
        categorical = factor(as.character(x), levels = levels[[v]]),
        x
      )
      next
    }
    if (kind != kinds[[v]] && kinds[[v]] != "unknown") {
      stop("Chunk ", i, " of `data`: column \"", v, "\" is ", kind,
           ", but it was ", kinds[[v]], " in the first chunk that had ",
           "values.", call. = FALSE)
    }
    if (kind == "categorical" && !is.null(levels[[v]])) {
      values <- as.character(x)
      new <- setdiff(unique(values[!is.na(values)]), levels[[v]])
      if (length(new) && strict) {
        stop("Chunk ", i, " of `data`: column \"", v, "\" has the level ",
             quote_list(new[1]), ", which is not among its levels ",
             quote_list(levels[[v]]), ".", call. = FALSE)
      }
      chunk[[v]] <- factor(values, levels = levels[[v]],
                           ordered = is.ordered(x))
    }
  }
  chunk
}

# A progress bar over the rows read, and then over the steps, where the cli
# package is installed and `progress` is TRUE.
start_progress <- function(progress, what = "Reading rows",
                           .envir = parent.frame(), format = NULL) {
  if (!isTRUE(progress) || !requireNamespace("cli", quietly = TRUE)) {
    return(NULL)
  }
  cli::cli_progress_bar(what, total = NA,
                        format = format %||%
                          paste0("{cli::pb_spin} ", what, ": {cli::pb_current}"),
                        .envir = .envir, clear = TRUE)
}

update_progress <- function(bar, by = 1) {
  if (!is.null(bar)) cli::cli_progress_update(inc = by, id = bar)
}

finish_progress <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
}

# What the selection loop calls after each step: a progress bar over the
# steps taken (see start_progress()), or nothing.
step_progress <- function(progress, envir = parent.frame()) {
  bar <- NULL
  function(done = FALSE) {
    if (!isTRUE(progress)) return(invisible())
    if (done) {
      finish_progress(bar)
      return(invisible())
    }
    if (is.null(bar)) bar <<- start_progress(TRUE, "Steps taken", envir)
    update_progress(bar)
  }
}

show_progress <- function(progress) {
  if (!isTRUE(progress) && !isFALSE(progress)) {
    stop("`progress` must be `TRUE` or `FALSE`, not ", describe(progress), ".",
         call. = FALSE)
  }
  progress
}
