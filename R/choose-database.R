# Folds and validation rows on the database's sums: every aggregate query is
# grouped by the rows' group (their fold, or whether they are held out), so
# the groups' sums come in the same queries as the whole table's, and each
# group's sums become a triangular factor as the whole table's do.

# The SQL of each row's group: its fold as text, "tarvex:held" for a
# validation row ("tarvex:train" for the others when there are no folds),
# NULL where the fold or validation column is missing. NULL without groups.
group_key_sql <- function(con, groups) {
  if (is.null(groups)) return(NULL)
  if (!is.null(groups$k) || !is.null(groups$fraction)) {
    stop("Random folds or validation rows can't be drawn in the database's ",
         "sums; name a column of the table holding them. Use ",
         "`reduce = \"rows\"` to draw them from the rows read.",
         call. = FALSE)
  }
  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  fold <- if (!is.null(groups$fold_column)) {
    paste0("CAST(", q(groups$fold_column), " AS VARCHAR(64))")
  }
  if (is.null(groups$held_column)) return(fold)
  v <- q(groups$held_column)
  paste0("CASE WHEN ", v, " IS NULL THEN NULL WHEN CAST(", v,
         " AS INTEGER) = 1 THEN ", DBI::dbQuoteString(con, "tarvex:held"),
         " ELSE ", fold %||% DBI::dbQuoteString(con, "tarvex:train"), " END")
}

held_key <- "tarvex:held"
train_key <- "tarvex:train"

# One grouped query's result recorded by its kind (counts, means or
# cross-products, from its status), and the whole table's values returned:
# the sums over the groups.
record_groups <- function(env, out, status) {
  kind <- if (startsWith(status, "counting")) {
    "counts"
  } else if (startsWith(status, "means")) {
    "means"
  } else {
    "cross"
  }
  m <- matrix(vapply(out[-1L], as.numeric, numeric(nrow(out))), nrow(out))
  env[[kind]] <- c(env[[kind]], list(list(keys = as.character(out[[1L]]),
                                          m = m)))
  colSums(m, na.rm = TRUE)
}

# The smallest of the groups' values of the count `j` (the least weight).
group_minimum <- function(env, j) {
  v <- env$counts[[1L]]$m[, j]
  if (all(is.na(v))) 0 else min(v, na.rm = TRUE)
}

# The groups' values by kind, a row per group in the order of `keys`.
group_matrix <- function(blocks, keys, width) {
  if (!length(blocks)) return(matrix(0, length(keys), width))
  m <- do.call(cbind, lapply(blocks, function(b) {
    b$m[match(keys, b$keys), , drop = FALSE]
  }))
  m[is.na(m)] <- 0
  m
}

# Each group's counts, weighted means and centred cross-products (about its
# own means, from the sums about the whole table's `means`).
group_parts <- function(env, count_names, means, pairs, k) {
  keys <- env$counts[[1L]]$keys
  if (anyNA(keys)) {
    stop("The fold or validation column has a missing value: every row ",
         "needs its fold and its role.", call. = FALSE)
  }
  counts <- group_matrix(env$counts, keys, 0)[, seq_along(count_names),
                                              drop = FALSE]
  colnames(counts) <- count_names
  sums <- group_matrix(env$means, keys, k)
  about <- group_matrix(env$cross, keys, nrow(pairs))
  lapply(stats::setNames(seq_along(keys), keys), function(g) {
    w <- counts[g, "weight"]
    m <- if (w > 0) sums[g, ] / w else sums[g, ] * 0
    s <- matrix(0, k, k)
    s[pairs] <- about[g, ]
    s[pairs[, 2:1, drop = FALSE]] <- about[g, ]
    d <- m - means
    list(counts = counts[g, ], means = m, cross = s - w * tcrossprod(d))
  })
}

# The sums the selection is made from: without the validation rows.
training_sums <- function(sums) {
  groups <- sums$groups
  if (is.null(groups) || !held_key %in% names(groups)) return(sums)
  train <- groups[names(groups) != held_key]
  if (!length(train)) {
    stop("`validation` holds every row: no row is left to fit.",
         call. = FALSE)
  }
  parts <- lapply(train, function(g) {
    c(g, list(layout = sums$layout, level_counts = NULL, beyond = NULL))
  })
  out <- combine_sums(parts)
  # What the whole table's counts say of every row read.
  kept <- setdiff(names(sums$counts),
                  c("used", "weight", "min_weight", "log_weights"))
  out$counts[kept] <- sums$counts[kept]
  out$level_counts <- sums$level_counts
  out$beyond <- sums$beyond
  out$groups <- groups
  out
}

# The groups' factors for the selection `ctx` made from the database's sums.
database_groups <- function(sums, ctx, tolerance) {
  layout <- sums$layout
  p <- length(layout$names)
  k <- length(sums$means)
  width <- k + length(layout$intercept)
  others <- setdiff(seq_len(width), layout$intercept)
  factor_of <- function(g) {
    m <- rep(1, width)
    m[others] <- g$means
    cross <- matrix(0, width, width)
    cross[others, others] <- g$cross
    w <- g$counts[["weight"]]
    r <- fold_rows(NULL, rbind(sqrt(w) * m, pivoted_cholesky(
      cross, max(tolerance^2, 100 * .Machine$double.eps),
      g$counts[["used"]] - 1)))
    list(r = r, n = g$counts[["used"]], sw = w)
  }
  groups <- sums$groups
  out <- list()
  if (held_key %in% names(groups)) out$held <- factor_of(groups[[held_key]])
  folds <- groups[!names(groups) %in% c(held_key, train_key)]
  out$folds <- lapply(folds, factor_of)
  train <- groups[names(groups) != held_key]
  out$train_n <- sum(vapply(train, function(g) g$counts[["used"]], 0))
  out$train_sw <- sum(vapply(train, function(g) g$counts[["weight"]], 0))
  finish_groups(out, p, ctx$column_scale)
}
