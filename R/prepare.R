# Data preparation for a selection: the model frame, the weighted design and
# responses with every design column scaled to unit length, and, for the
# reduced engine, their triangular factor in place of the rows.

# Builds the prepared selection (`ctx`) that the selection loop reads.
prepare_selection <- function(frame_call, formula, env, engine = "reduced",
                              chunk_rows = NULL, workers = NULL) {
  check_formula(formula)
  data <- NULL
  if (!is.null(frame_call$data)) {
    data <- eval(frame_call$data, env)
    if (!is.data.frame(data) && !is.list(data) && !is.environment(data)) {
      stop("`data` must be a data frame, not ", describe(data), ".",
           call. = FALSE)
    }
  }
  if (!is.null(frame_call$weights)) {
    w <- eval(frame_call$weights, data, environment(formula))
    rows <- if (is.data.frame(data)) nrow(data) else length(w)
    if (!is.null(w) && (!is.numeric(w) || length(w) != rows)) {
      stop("`weights` must be a numeric vector with one value per row of ",
           "`data` (", rows, "), not ", describe(w), ".", call. = FALSE)
    }
  }
  # Each expression is evaluated once: the frame is built from the values.
  # A subset becomes the indices of the rows it keeps, so that the final fit
  # can take the same rows of the data.
  frame_rows <- NULL
  if (!is.null(frame_call$subset)) {
    keep <- eval(frame_call$subset, data, environment(formula))
    rows_in <- if (is.data.frame(data)) nrow(data) else NROW(keep)
    if (is.character(keep) && is.data.frame(data)) {
      keep <- match(keep, rownames(data))
    }
    frame_rows <- tryCatch(seq_len(rows_in)[keep], error = function(e) NULL)
    if (is.null(frame_rows) || anyNA(frame_rows)) {
      stop("`subset` must select rows of `data` (", rows_in, "), as a ",
           "logical, a vector of row numbers or of row names; not ",
           describe(keep), ".", call. = FALSE)
    }
    frame_call$subset <- frame_rows
  }
  if (!is.null(frame_call$data)) frame_call$data <- data
  if (!is.null(frame_call$weights)) frame_call$weights <- w
  frame_call[[1L]] <- quote(stats::model.frame)
  frame_call$formula <- formula
  frame_call$drop.unused.levels <- TRUE
  frame_call$na.action <- quote(stats::na.pass)
  mf <- tryCatch(eval(frame_call, env), error = function(e) {
    stop("Can't build the model frame of `formula`: ", conditionMessage(e),
         call. = FALSE)
  })
  n_all <- nrow(mf)
  complete <- stats::complete.cases(mf)
  mf <- characters_as_factors(mf)

  response_name <- deparse1(formula[[2L]])
  mf <- numeric_response(mf, response_name)
  w <- stats::model.weights(mf)
  rows <- usable_rows(w, complete)
  n <- length(rows)
  if (n == 0L) {
    stop("No observation is left to fit: ", sum(!complete), " of ", n_all,
         " rows have missing values and the rest have weight 0.",
         call. = FALSE)
  }

  tt <- stats::terms(mf)
  # The columns' layout, from the model matrix of one row: every chunk of rows
  # gives the same columns, as the factors keep the levels of the whole frame.
  layout <- stats::model.matrix(tt, mf[rows[1L], , drop = FALSE])
  p <- ncol(layout)
  n_responses <- NCOL(mf[[1L]])

  reduced <- engine == "reduced" && n > p + n_responses
  if (reduced) {
    chunk_rows <- chunk_rows %||% default_chunk_rows(p)
    # Rows that fit in one chunk are reduced here: splitting them would save
    # little and change the factor's rounding.
    r <- if (is.null(workers) || length(rows) <= chunk_rows) {
      reduce_rows(mf, tt, rows, w, chunk_rows)
    } else {
      reduce_on_workers(workers, mf, tt, rows, w, chunk_rows)
    }
    x <- r[, seq_len(p), drop = FALSE]
    y <- r[, p + seq_len(n_responses), drop = FALSE]
  } else {
    block <- weighted_rows(mf, tt, rows, w)
    x <- block$x
    y <- block$y
  }
  ctx <- selection_context(x, y, tt, attr(layout, "assign"), reduced, n,
                           formula, response_name)
  c(ctx, list(
    n_all = n_all,
    n_dropped = sum(!complete),
    complete = complete,
    # What the final lm() is fitted on: the data and weights as evaluated
    # here, so that it sees exactly the rows the selection saw.
    data = data,
    weights = w,
    frame_rows = frame_rows,
    # What predictions on new rows rebuild the model-matrix columns with.
    xlevels = stats::.getXlevels(tt, mf),
    contrasts = attr(layout, "contrasts")
  ))
}

# The prepared selection from the weighted columns `x` and `y` (rows of the
# data or a reduced form of them) with the layout `assign` of the terms `tt`.
selection_context <- function(x, y, tt, assign, reduced, n, formula,
                              response_name) {
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  # Unit columns leave every residual cross-product, and so every score,
  # unchanged, and make the relative pivot threshold of a rank decision act
  # column by column instead of relative to the largest column of the design.
  norms <- sqrt(colSums(x^2))
  scale <- ifelse(norms > 0, 1 / norms, 1)
  x <- x * rep(scale, each = nrow(x))
  list(
    yw = y,
    xw = x,
    # A zero column, addressed as the column just past the end of `xw` (see
    # design_columns()), that stands in for a column that is never removed.
    helpers = matrix(0, nrow(x), 1L),
    zero_col = ncol(x) + 1L,
    reduced = reduced,
    # The shrunk data of the last backward step (see shrink_data()).
    shrink_cache = new.env(parent = emptyenv()),
    column_scale = scale,
    intercept_col = if (intercept) which(assign == 0L) else integer(0),
    term_cols = lapply(seq_along(labels), function(k) which(assign == k)),
    widths = tabulate(assign[assign > 0], length(labels)),
    labels = labels,
    marginal = marginal_terms(tt, labels),
    has_intercept = intercept,
    n = n,
    n_responses = ncol(y),
    response_name = response_name,
    terms = tt,
    formula = formula
  )
}

check_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a two-sided formula, such as `y ~ x1 + x2`.",
         call. = FALSE)
  }
}

# The frame with its response checked: numeric, or logical taken as 0 and 1,
# as lm() takes it.
numeric_response <- function(frame, response_name) {
  if (is.logical(frame[[1L]])) storage.mode(frame[[1L]]) <- "double"
  if (!is.numeric(frame[[1L]])) {
    stop("The response `", response_name, "` must be numeric, not ",
         describe(frame[[1L]]), ".", call. = FALSE)
  }
  frame
}

# The rows that enter the fits: complete, and of positive weight. `where` names
# the rows' chunk in messages.
usable_rows <- function(w, complete, where = "") {
  if (is.null(w)) return(which(complete))
  if (any(w[complete] < 0)) {
    stop("`weights` must not be negative", where, ".", call. = FALSE)
  }
  rows <- which(complete & w > 0)
  if (any(is.infinite(w[rows]))) {
    stop("`weights` has an infinite value in row ",
         rows[is.infinite(w[rows])][1L], " of the data", where, ".",
         call. = FALSE)
  }
  rows
}

# Character variables become factors with the levels of the whole frame, so
# that a chunk of its rows gives the model-matrix columns the whole frame gives.
characters_as_factors <- function(mf) {
  for (j in which(vapply(mf, is.character, logical(1)))) {
    mf[[j]] <- factor(mf[[j]])
  }
  mf
}

# marginal[i, j]: term i is a lower-order part of term j, its variables a
# proper subset of those of j; only interactions have such parts.
marginal_terms <- function(tt, labels) {
  if (length(labels) == 0) return(matrix(FALSE, 0, 0))
  inside <- attr(tt, "factors")[, labels, drop = FALSE] > 0
  size <- colSums(inside)
  m <- matrix(FALSE, length(labels), length(labels),
              dimnames = list(labels, labels))
  for (j in which(size > 1)) {
    m[, j] <- size < size[j] &
      colSums(inside[inside[, j], , drop = FALSE]) == size
  }
  m
}

# The weighted model-matrix rows and responses of the rows `rows` of the model
# frame: each row multiplied by the square root of its weight, the offset taken
# off the responses.
weighted_rows <- function(mf, tt, rows, w) {
  part <- if (length(rows) == nrow(mf)) mf else mf[rows, , drop = FALSE]
  x <- stats::model.matrix(tt, part)
  # The response without the row names model.response() would give it, with
  # the names of its columns.
  y <- part[[1L]]
  y <- if (is.matrix(y)) {
    matrix(y, nrow(y), dimnames = list(NULL, colnames(y)))
  } else {
    matrix(as.vector(y))
  }
  offset <- stats::model.offset(part)
  if (!is.null(offset)) y <- y - offset
  check_finite(x, y, rows, offset, names(part)[1L])
  if (!is.null(w)) {
    root_w <- sqrt(w[rows])
    if (any(root_w != 1)) {
      x <- x * root_w
      y <- y * root_w
    }
  }
  list(x = x, y = y)
}

# Infinite values would turn every fit into NaN: they are refused up front,
# naming the column and the row of the frame.
check_finite <- function(x, y, rows, offset, response) {
  # One pass without a copy for the usual case of nothing infinite.
  if (is.finite(max(x, y)) && is.finite(min(x, y))) return(invisible())
  bad <- function(m) which(colSums(!is.finite(m)) > 0)
  where <- function(m, j) rows[which(!is.finite(m[, j]))[1L]]
  if (length(j <- bad(y))) {
    what <- if (!is.null(offset) && any(!is.finite(offset))) {
      "The offset"
    } else {
      paste0("The response `", colnames(y)[j[1L]] %||% response, "`")
    }
    stop(what, " has an infinite value in row ", where(y, j[1L]),
         " of the data.", call. = FALSE)
  }
  if (length(j <- bad(x))) {
    stop("The design column `", colnames(x)[j[1L]], "` has an infinite value ",
         "in row ", where(x, j[1L]), " of the data.", call. = FALSE)
  }
}

# About 2 million entries a chunk: large enough that folding in the factor
# costs little beside the chunk's own rows, small enough to stay cheap in
# memory whatever the number of rows.
default_chunk_rows <- function(p) max(1000L, as.integer(2e6 / (p + 1)))

# The triangular factor R of the weighted columns A = [X | Y] (R'R = A'A),
# folded together chunk by chunk, so that no more than one chunk of
# model-matrix rows exists at once.
reduce_rows <- function(mf, tt, rows, w, chunk_rows) {
  finish_reduction(reduce_part(mf, tt, rows, w, chunk_rows))
}

# The factor of the rows `rows` and the labels that mark identical columns
# among them (see identical_columns()).
reduce_part <- function(mf, tt, rows, w, chunk_rows) {
  part <- list(r = NULL, same = NULL)
  for (start in seq(1L, length(rows), by = chunk_rows)) {
    chunk <- rows[start:min(length(rows), start + chunk_rows - 1L)]
    part <- fold_block(part, weighted_rows(mf, tt, chunk, w))
  }
  part
}

# `part` (the factor `r` and the identical-column labels `same`, both NULL
# before the first chunk) with the weighted rows `block` folded in.
fold_block <- function(part, block) {
  a <- cbind(block$x, block$y)
  part <- list(r = fold_rows(part$r, a), same = identical_columns(a, part$same))
  # The chunk's matrices are garbage now. Collected at once, they never pile
  # up to the size of the data before R's own collection runs; a collection
  # of the youngest objects leaves the data unvisited and takes about a
  # millisecond.
  rm(block, a)
  invisible(gc(full = FALSE))
  part
}

# Identical columns of A have identical columns of R in exact arithmetic;
# rounding would make them differ in their last bits and let it, instead of
# their order, decide between two terms that fit exactly alike.
finish_reduction <- function(part) {
  r <- part$r
  first <- match(part$same, part$same)
  copies <- which(first != seq_along(first))
  r[, copies] <- r[, first[copies]]
  r
}

# Labels of the columns of `a` such that two columns share one when they are
# identical in this chunk and shared one before (`same`, NULL at the first
# chunk). The exact bits of the column sums tell most columns apart at the
# cost of one pass; columns whose sums agree are compared entry by entry.
identical_columns <- function(a, same) {
  key <- paste(if (is.null(same)) "" else same, sprintf("%a", colSums(a)))
  label <- match(key, key)
  for (j in which(label != seq_along(label))) {
    # The first earlier column of the same key that is identical, if any.
    earlier <- which(label[seq_len(j - 1L)] == seq_len(j - 1L) &
                       key[seq_len(j - 1L)] == key[j])
    hit <- Find(function(i) identical(a[, i], a[, j]), earlier)
    label[j] <- if (is.null(hit)) j else hit
  }
  label
}

# The triangular factor of the rows of `r` stacked on `a`. LINPACK's QR with a
# zero tolerance pivots no column, so the factor's columns keep their order;
# it was also faster here than LAPACK's, which always pivots.
fold_rows <- function(r, a) {
  q <- qr(if (is.null(r)) a else stack_rows(r, a), tol = 0)
  out <- qr.R(q)
  out[, order(q$pivot), drop = FALSE]
}

# The rows of `r` above those of `a`: rbind() without its handling of names,
# which costs more than the copy itself for a chunk of many rows.
stack_rows <- function(r, a) {
  out <- matrix(0, nrow(r) + nrow(a), ncol(a), dimnames = list(NULL, colnames(a)))
  out[seq_len(nrow(r)), ] <- r
  out[nrow(r) + seq_len(nrow(a)), ] <- a
  out
}

# The data of a backward step reduced once more, to the current model's
# columns `cols` and the responses: removals only shrink the design, so the
# triangular factor of those columns, with fewer rows, gives every candidate
# the same fit. The other columns are never read and are left at zero. With a
# `cache` (an environment) the factor of the last call is kept, and the next
# call whose columns it holds starts from it instead of from all of `data`.
shrink_data <- function(data, cols, cache = NULL) {
  if (is.null(cols)) return(data)
  if (!is.null(cache$cols) && all(cols %in% cache$cols)) {
    data[c("xw", "yw", "helpers")] <- cache$data
  }
  q <- ncol(data$yw)
  if (length(cols) + q >= nrow(data$xw)) return(data)
  r <- fold_rows(NULL, cbind(data$xw[, cols, drop = FALSE], data$yw))
  x <- matrix(0, nrow(r), ncol(data$xw))
  x[, cols] <- r[, seq_along(cols)]
  data$xw <- x
  data$yw <- r[, length(cols) + seq_len(q), drop = FALSE]
  data$helpers <- matrix(0, nrow(r), ncol(data$helpers))
  if (!is.null(cache)) {
    cache$cols <- cols
    cache$data <- data[c("xw", "yw", "helpers")]
  }
  data
}

# The full model's mean square error (the determinant of its residual
# covariance matrix with several responses); `full` is the QR of the design.
error_variance <- function(ctx, full) {
  df <- ctx$n - full$rank
  if (df <= 0) {
    stop("`criterion` \"", ctx$criterion, "\" needs an error-variance ",
         "estimate, but the model with every term leaves no residual degrees ",
         "of freedom.", call. = FALSE)
  }
  det(crossprod(qr.resid(full, ctx$yw))) / df^ctx$n_responses
}

# The responses less their fit by the model without terms: their (weighted)
# means when the model has an intercept.
centred_responses <- function(ctx) {
  y <- ctx$yw
  if (!ctx$has_intercept) return(y)
  root_w <- ctx$xw[, ctx$intercept_col]
  centred <- y - root_w %o% (colSums(y * root_w) / sum(root_w^2))
  dim(centred) <- dim(y)
  centred
}

# The residual sum of squares (or cross-product determinant) of the model
# without terms.
total_ss <- function(ctx) det(crossprod(centred_responses(ctx)))

# stats::step()'s warning, on the model with every term (`full`, the QR of the
# design): a residual sum of squares below 1e-10 of the fitted sum of squares
# leaves every criterion and test to rounding.
warn_perfect_fit <- function(ctx, full) {
  if (ncol(ctx$xw) == 0) return(invisible())
  rss <- sum(qr.resid(full, ctx$yw)^2)
  if (rss < 1e-10 * (sum(ctx$yw^2) - rss)) {
    warning("attempting model selection on an essentially perfect fit is ",
            "nonsense", call. = FALSE)
  }
}
