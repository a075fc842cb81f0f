# The fold of weighted rows A = [X | Y] into a triangular factor R with
# R'R = A'A, a chunk at a time. Two ways to the same R (up to the signs of its
# rows, which no fit on R sees):
#
# - "cross": the chunk's columns centred at a pilot mean m (the first chunk's
#   weighted means) give C = A - sqrt(w) m', whose cross-product C'C and
#   sums s = C' sqrt(w) are added up. At the end B = [sqrt(w) | C] has
#   B'B = [[W, s'], [s, C'C]], whose Cholesky factor R_B gives A = B M with
#   M = [m' ; I], so that R is the triangular factor of R_B M. Half the
#   operations of Householder's QR, on the BLAS's symmetric rank-k update.
# - "qr": each chunk stacked below the factor so far and factored again by
#   LINPACK's QR (fold_rows()), which keeps every digit the rows hold.
#
# Cross-products square the condition number of the centred columns: their
# factor is used only where that leaves it the digits of the QR (see
# cross_factor()), and the rows are folded by QR everywhere else.

# A fold before its first chunk. `cross`: whether the cross-product way may be
# taken (the rows can be read again if its factor turns out too
# ill-conditioned at the end).
new_fold <- function(cross = FALSE) {
  list(mode = if (cross) "cross" else "qr", r = NULL, same = NULL,
       cross = NULL)
}

# The fold with the weighted rows `a` added; `root_w` are the square roots of
# their weights (NULL for weights of 1).
fold_chunk <- function(fold, a = t(at), root_w = NULL, at = NULL) {
  if (fold$mode == "cross" && is.null(fold$cross)) {
    # The first chunk decides: too few rows to judge the conditioning by (a
    # small fold, where the QR costs little), or data ill-conditioned from
    # its first rows on, which should not pay both folds.
    fold$cross <- if (nrow(a) >= cross_check_rows * ncol(a)) {
      add_cross(NULL, a, root_w)
    }
    if (is.null(fold$cross) ||
        is.null(cross_factor(fold$cross, early = TRUE))) {
      fold$mode <- "qr"
      fold$cross <- NULL
    } else {
      return(fold)
    }
  } else if (fold$mode == "cross") {
    fold$cross <- if (is.null(at)) {
      add_cross(fold$cross, a, root_w)
    } else {
      add_cross(fold$cross, root_w = root_w, at = at)
    }
    return(fold)
  }
  fold$r <- fold_rows(fold$r, a)
  fold$same <- identical_columns(a, fold$same)
  fold
}

# The factor of a fold (`r`, with `same`, see identical_columns()), or NULL
# where the cross-products turned out too ill-conditioned: the rows are then
# to be folded again by QR.
finish_fold <- function(fold) {
  if (fold$mode == "qr") return(list(r = fold$r, same = fold$same))
  if (is.null(fold$cross)) return(list(r = NULL, same = NULL))
  r <- cross_factor(fold$cross)
  if (is.null(r)) return(NULL)
  # No two columns of a factor made this way are identical: identical columns
  # other than constants are aliased, and more than one constant is refused.
  list(r = r, same = seq_len(ncol(r)))
}

# Rows per column of a first chunk large enough to judge the data's
# conditioning by, and to make the cross-products worth their check; smaller
# folds cost little by QR.
cross_check_rows <- 4L

# Entries of a chunk's centred transpose given to one rank-k update (800 kB):
# the reference BLAS reads the block once per column of the result, from the
# core's own cache where it fits there, and from memory shared with every
# other core where it does not.
cross_block_entries <- 1e5

# The sums of a cross fold with the rows `a` (weights `root_w`^2) added: the
# cross-product of the centred columns C (`g`), and where no column of `a` is
# sqrt(w) (no intercept), their sums `s` and the total weight `w`. An
# intercept column is left as it is: it is the leading column of B above, so
# that C'C holds B'B whole.
add_cross <- function(cross, a, root_w, at = NULL) {
  if (is.null(cross)) {
    k <- ncol(a)
    lead <- match(TRUE, colSums(a != (root_w %||% 1)) == 0)
    pilot <- pilot_means(a, root_w)
    if (!is.na(lead)) pilot[lead] <- 0
    cross <- list(pilot = pilot, lead = lead, g = matrix(0, k, k),
                  s = numeric(k), w = 0, rows = 0, names = colnames(a))
  }
  # The transpose: a block of its columns is a contiguous copy, and the
  # update C C' on it runs the BLAS's column-wise loop.
  ct <- at %||% t(a)
  if (any(cross$pilot != 0)) {
    ct <- if (is.null(root_w)) ct - cross$pilot else
      ct - cross$pilot %o% root_w
  }
  m <- ncol(ct)
  size <- max(1L, as.integer(cross_block_entries / nrow(ct)))
  # The rows are complete: the check of each block for missing values before
  # the BLAS is called is a pass over it that finds none. (An infinite value
  # shows on the diagonal all the same.)
  old <- options(matprod = "blas")
  on.exit(options(old))
  for (start in seq(1L, m, by = size)) {
    cols <- start:min(m, start + size - 1L)
    block <- if (length(cols) == m) ct else ct[, cols, drop = FALSE]
    cross$g <- cross$g + tcrossprod(block)
  }
  if (is.na(cross$lead)) {
    cross$s <- cross$s +
      if (is.null(root_w)) rowSums(ct) else drop(ct %*% root_w)
    cross$w <- cross$w + if (is.null(root_w)) m else sum(root_w^2)
  }
  cross$rows <- cross$rows + m
  cross
}

# The pilot means of the columns of the weighted rows `a`: their weighted
# means, exactly the value of a column constant in these rows (so that its
# centred column is exactly zero), and zero where that is within a standard
# deviation of the mean (centring would buy nothing there, and zeros keep the
# indicator columns of factors sparse for the BLAS).
pilot_means <- function(a, root_w) {
  z <- if (is.null(root_w)) a else a / root_w
  w <- if (is.null(root_w)) rep(1, nrow(a)) else root_w^2
  sw <- sum(w)
  means <- drop(crossprod(w, z)) / sw
  spread <- drop(crossprod(w, (z - rep(means, each = nrow(z)))^2)) / sw
  pilot <- ifelse(means^2 <= spread, 0, means)
  first <- z[1L, ]
  constant <- colSums(z != rep(first, each = nrow(z))) == 0
  pilot[constant] <- first[constant]
  pilot
}

# The bound on the cross-products' loss of digits: the largest eigenvalue of
# the inverse of the unit-scaled cross-product matrix of the exactly centred
# columns (the responses among them, so that a close fit counts; at least the
# largest variance inflation factor), times how much larger their sums of
# squares about the pilot means are than about their means. Rounding
# perturbs the cross-products by a few eps relative to the columns' lengths,
# and so the fits on the factor by about eps times that bound. Measured on
# regressions of 2e4 rows whose columns have condition numbers from 3 to
# 1000 (the bound from 20 to 1e5), the coefficients from the cross-products
# were within three times the error of the QR fold's (and of lm()'s) up to a
# bound of 1e4, and within 5e-13 of exact ones up to 1e3; beyond the limit
# the rows are folded by QR.
cross_limit <- 1e3

# An estimate from below, close for the purpose, of the largest eigenvalue of
# (V'V)^-1 for the triangular `v`: the power method by two triangular solves
# a step, from a start that no eigenvector is orthogonal to in practice.
inverse_norm <- function(v) {
  x <- sin(seq_len(ncol(v)))
  x <- x / sqrt(sum(x^2))
  lambda <- 0
  for (i in seq_len(30L)) {
    y <- backsolve(v, backsolve(v, x, transpose = TRUE))
    size <- sqrt(sum(y^2))
    if (!is.finite(size)) return(Inf)
    lambda <- max(lambda, size)
    x <- y / size
  }
  lambda
}

# The triangular factor from the sums `cross` (see add_cross()), or NULL
# where they can't give it to the digits of a QR (see cross_limit): sums that
# overflowed or underflowed, a constant column that is not the intercept (or,
# without one, more than one), a Cholesky factorisation that fails or a
# condition above the limit. `early`: only judge the sums (of a first chunk,
# whose constant columns may vary later).
cross_factor <- function(cross, early = FALSE) {
  g <- cross$g
  k <- ncol(g)
  lead <- cross$lead
  if (!all(is.finite(g)) || !all(is.finite(cross$s))) return(NULL)
  d <- diag(g)
  varying <- setdiff(which(d > 0), lead)
  if (!early && k - length(varying) > 1) return(NULL)
  # Squares below this lose digits to underflow.
  if (any(d[varying] < cross$rows * 1e-290)) return(NULL)
  s <- if (is.na(lead)) {
    rbind(c(cross$w, cross$s[varying]),
          cbind(cross$s[varying], g[varying, varying, drop = FALSE]))
  } else {
    g[c(lead, varying), c(lead, varying), drop = FALSE]
  }
  scale <- sqrt(diag(s))
  if (!(scale[1L] > 0)) return(NULL)
  u <- tryCatch(chol(s / outer(scale, scale)), error = function(e) NULL)
  if (is.null(u)) return(NULL)
  if (length(varying)) {
    # The unit-scaled factor of the exactly centred columns.
    centred <- u[-1L, -1L, drop = FALSE]
    norms <- sqrt(colSums(centred^2))
    if (any(!(norms > 0))) return(NULL)
    inflation <- max(1 / norms^2)
    lambda <- inverse_norm(centred / rep(norms, each = nrow(centred)))
    if (!(lambda * inflation <= cross_limit)) return(NULL)
  }
  if (early) return(TRUE)
  # R_B M: each column of A is its centred column plus its pilot mean times
  # the leading column of B.
  rb <- u * rep(scale, each = nrow(u))
  pilot <- cross$pilot
  if (!is.na(lead)) pilot[lead] <- 1
  r <- rb[, 1L] %o% pilot
  r[, varying] <- r[, varying] + rb[, -1L]
  if (nrow(r) != k || any(r[lower.tri(r)] != 0)) r <- fold_rows(NULL, r)
  dimnames(r) <- list(NULL, cross$names)
  r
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
# chunk). The exact bits of the column sums, and of sums weighted by a fixed
# sequence, tell most columns apart at the cost of two passes (plain sums alone
# do not: the indicator columns of a balanced factor all share one); columns
# whose keys agree are compared entry by entry.
identical_columns <- function(a, same) {
  weighted <- drop(crossprod(a, sin(seq_len(nrow(a)))))
  key <- paste(if (is.null(same)) "" else same, sprintf("%a", colSums(a)),
               sprintf("%a", weighted))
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
