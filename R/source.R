# Selections on rows that are read a chunk at a time and never held at once:
# from a database through DBI (a table or a query), or from a function that
# returns one data frame after another. The rows are read twice at most: once
# for the levels of categorical columns where they are not given (a database
# answers with SELECT DISTINCT instead), once for the reduction.

is_chunked_source <- function(data) {
  is.function(data) || inherits(data, "DBIConnection")
}

# The source as a list: `kind` ("database" or "function") and what reading it
# takes.
chunk_source <- function(data, table, chunk_rows) {
  if (is.function(data)) {
    if (!"reset" %in% names(formals(data))) {
      stop("A function as `data` must take an argument `reset`: ",
           "`function(reset = FALSE)`, returning the next chunk of rows as a ",
           "data frame and NULL at the end, and starting over when `reset` ",
           "is TRUE.", call. = FALSE)
    }
    return(list(kind = "function", read = data, chunk_rows = chunk_rows))
  }
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("A database connection as `data` needs the DBI package.",
         call. = FALSE)
  }
  if (inherits(table, "SQL")) {
    query <- as.character(table)
  } else if (is.character(table) && length(table) == 1 && !is.na(table)) {
    # A name, quoted as the database quotes identifiers: never part of the SQL.
    query <- paste("SELECT * FROM", DBI::dbQuoteIdentifier(data, table))
  } else {
    stop("`table` must name a table of the database, or be a query given as ",
         "`DBI::SQL(\"SELECT ...\")`, not ", describe(table), ".",
         call. = FALSE)
  }
  list(kind = "database", con = data, query = query, chunk_rows = chunk_rows)
}

# Calls `fun(chunk, i)` for chunk i = 1, 2, ... of the source, at most `most`
# chunks; returns the number of chunks. A database's result set is cleared
# however this ends.
each_chunk <- function(source, fun, most = Inf) {
  i <- 0L
  if (source$kind == "function") {
    source$read(reset = TRUE)
    while (i < most) {
      chunk <- source$read()
      if (is.null(chunk)) break
      i <- i + 1L
      if (!is.data.frame(chunk)) {
        stop("`data` returned ", describe(chunk), " as chunk ", i, ": a chunk ",
             "function must return a data frame, or NULL at the end.",
             call. = FALSE)
      }
      fun(chunk, i)
    }
    return(i)
  }
  result <- tryCatch(DBI::dbSendQuery(source$con, source$query),
                     error = function(e) {
                       stop("Can't read the rows of `table` from `data`: ",
                            conditionMessage(e), call. = FALSE)
                     })
  on.exit(DBI::dbClearResult(result))
  while (i < most) {
    chunk <- DBI::dbFetch(result, n = source$chunk_rows)
    if (nrow(chunk) == 0 && i > 0) break
    i <- i + 1L
    fun(chunk, i)
    if (DBI::dbHasCompleted(result)) break
  }
  i
}

# The kind of a column, for telling chunks apart: numbers, logical values or
# categories.
column_kind <- function(x) {
  if (is.factor(x) || is.character(x)) return("categorical")
  if (is.logical(x)) return("logical")
  if (is.numeric(x)) return("numeric")
  class(x)[1]
}

# Levels of the categorical columns `names`, from `levels` where given, else
# from the source: sorted for character columns, in the order of the factor's
# levels for factors, only those that occur.
source_levels <- function(source, template, names, levels) {
  wanted <- setdiff(names, names(levels))
  if (length(wanted) == 0) return(levels)
  if (source$kind == "database") {
    for (v in wanted) {
      column <- DBI::dbQuoteIdentifier(source$con, v)
      query <- paste0("SELECT DISTINCT ", column, " FROM (", source$query,
                      ") AS tarvex_rows")
      values <- DBI::dbGetQuery(source$con, query)[[1L]]
      levels[[v]] <- ordered_levels(values, template[[v]])
    }
    return(levels)
  }
  seen <- stats::setNames(vector("list", length(wanted)), wanted)
  each_chunk(source, function(chunk, i) {
    for (v in wanted) seen[[v]] <<- union(seen[[v]], unique(as.character(chunk[[v]])))
  })
  for (v in wanted) levels[[v]] <- ordered_levels(seen[[v]], template[[v]])
  levels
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

# The prepared selection of a chunked source: the rows are turned into
# model-matrix rows and folded into the triangular factor chunk by chunk.
prepare_chunked <- function(data, table, formula, weights, subset, env,
                            chunk_rows, levels, progress) {
  check_formula(formula)
  source <- chunk_source(data, table, chunk_rows %||% 50000L)
  template <- NULL
  each_chunk(source, function(chunk, i) template <<- chunk, most = 1L)
  if (is.null(template) || nrow(template) == 0) {
    stop("`data` holds no rows.", call. = FALSE)
  }
  # `.` stands for the columns of the source.
  tt <- stats::terms(formula, data = template)
  names <- setdiff(unique(c(all.vars(tt), all.vars(weights), all.vars(subset))),
                   "")
  names <- intersect(names, names(template))
  kinds <- vapply(template[names], column_kind, character(1))
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)))) {
    stop("`levels` must be a named list of the levels of categorical ",
         "columns, not ", describe(levels), ".", call. = FALSE)
  }
  levels <- source_levels(source, template, names[kinds == "categorical"],
                          levels)
  response_name <- deparse1(formula[[2L]])
  layout <- NULL
  xlevels <- contrasts <- NULL
  log_weights <- 0
  part <- list(r = NULL, same = NULL)
  counts <- c(read = 0L, used = 0L, missing = 0L)
  bar <- start_progress(progress, source)
  on.exit(finish_progress(bar), add = TRUE)
  each_chunk(source, function(chunk, i) {
    chunk <- conform_chunk(chunk, i, names, kinds, levels)
    frame <- chunk_frame(tt, chunk, weights, subset, env, i)
    complete <- stats::complete.cases(frame)
    w <- stats::model.weights(frame)
    rows <- usable_rows(w, complete, paste0(" (chunk ", i, " of `data`)"))
    if (length(rows)) {
      frame <- numeric_response(frame, response_name)
      block <- tryCatch(
        weighted_rows(frame, tt, rows, w),
        error = function(e) {
          stop("Chunk ", i, " of `data`: ", conditionMessage(e), call. = FALSE)
        }
      )
      if (is.null(layout)) {
        layout <<- block$x
        xlevels <<- stats::.getXlevels(tt, frame)
        contrasts <<- attr(block$x, "contrasts")
      }
      if (!is.null(w)) log_weights <<- log_weights + sum(log(w[rows]))
      if (!identical(colnames(block$x), colnames(layout))) {
        stop("Chunk ", i, " of `data` gives the model-matrix columns ",
             quote_list(colnames(block$x)), " where the first gave ",
             quote_list(colnames(layout)), ".", call. = FALSE)
      }
      part <<- fold_block(part, block)
    }
    counts <<- counts + c(nrow(chunk), length(rows), sum(!complete))
    storage.mode(counts) <<- "integer"
    update_progress(bar, nrow(chunk))
  })
  if (counts[["used"]] == 0) {
    stop("No observation is left to fit: ", counts[["missing"]], " of ",
         counts[["read"]], " rows read have missing values and the rest have ",
         "weight 0 or are outside `subset`.", call. = FALSE)
  }
  r <- finish_reduction(part)
  p <- ncol(layout)
  ctx <- selection_context(r[, seq_len(p), drop = FALSE],
                           r[, -seq_len(p), drop = FALSE], tt,
                           attr(layout, "assign"), TRUE, counts[["used"]],
                           formula, response_name)
  c(ctx, list(n_all = counts[["read"]], n_dropped = counts[["missing"]],
             xlevels = xlevels, contrasts = contrasts,
             weighted = !is.null(weights), sum_log_weights = log_weights))
}

# A chunk with the columns and kinds of the first one, its categorical columns
# as factors with the selection's levels.
conform_chunk <- function(chunk, i, names, kinds, levels) {
  missing <- setdiff(names, names(chunk))
  if (length(missing)) {
    stop("Chunk ", i, " of `data` has no column ", quote_list(missing), ".",
         call. = FALSE)
  }
  for (v in names) {
    kind <- column_kind(chunk[[v]])
    # A database gives a column with no value in a chunk as logical NA.
    if (kind != kinds[[v]] && !(kind == "logical" && all(is.na(chunk[[v]])))) {
      stop("Chunk ", i, " of `data`: column \"", v, "\" is ", kind,
           ", but it was ", kinds[[v]], " in the first chunk.", call. = FALSE)
    }
    if (kinds[[v]] == "categorical") {
      values <- as.character(chunk[[v]])
      new <- setdiff(unique(values[!is.na(values)]), levels[[v]])
      if (length(new)) {
        stop("Chunk ", i, " of `data`: column \"", v, "\" has the level ",
             quote_list(new[1]), ", which is not among its levels ",
             quote_list(levels[[v]]), ".", call. = FALSE)
      }
      chunk[[v]] <- factor(values, levels = levels[[v]])
    }
  }
  chunk
}

chunk_frame <- function(tt, chunk, weights, subset, env, i) {
  frame_call <- call("model.frame", tt, data = chunk,
                     na.action = quote(stats::na.pass))
  frame_call$weights <- weights
  frame_call$subset <- subset
  frame_call[[1L]] <- quote(stats::model.frame)
  tryCatch(eval(frame_call, env), error = function(e) {
    stop("Can't build the model frame of chunk ", i, " of `data`: ",
         conditionMessage(e), call. = FALSE)
  })
}

# A progress bar over the rows read, where the cli package is installed;
# `progress = FALSE` (or cli's own options) silences it.
start_progress <- function(progress, source) {
  if (!isTRUE(progress) || !requireNamespace("cli", quietly = TRUE)) {
    return(NULL)
  }
  cli::cli_progress_bar("Reading rows", total = NA,
                        format = "{cli::pb_spin} Reading rows: {cli::pb_current} read",
                        .envir = parent.frame(), clear = TRUE)
}

update_progress <- function(bar, rows) {
  if (!is.null(bar)) cli::cli_progress_update(inc = rows, id = bar)
}

finish_progress <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
}
