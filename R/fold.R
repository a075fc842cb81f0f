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
# their weights (NULL for weights of 1). The rows may come transposed (`at`,
# a column per row, with the columns' `names`): the cross-products take
# them so, and `a` is then only evaluated where the rows are folded by QR.
fold_chunk <- function(fold, a = t(at), root_w = NULL, at = NULL,
                       names = colnames(a)) {
  if (fold$mode == "cross") {
    first <- is.null(fold$cross)
    size <- if (is.null(at)) dim(a) else rev(dim(at))
    # The first chunk decides: too few rows to judge the conditioning by (a
    # small fold, where the QR costs little), or data ill-conditioned from
    # its first rows on, which should not pay both folds.
    if (!first || size[1L] >= cross_check_rows * size[2L]) {
      fold$cross <- add_cross(fold$cross, at %||% t(a), root_w,
                              if (first) names)
      if (!first) return(fold)
      fold$cross$judged <- judge_cross(fold$cross)
      if (fold$cross$judged$ok) return(fold)
    }
    fold$mode <- "qr"
    fold$cross <- NULL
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
# folds cost little by QR. Measured on one core with the reference BLAS, the
# cross-products with their check against LINPACK's QR: 31 ms and 40 ms for
# 1000 rows of 302 columns, alike at 700 rows, 17 ms and 14 ms for 500 rows
# of 252 columns.
cross_check_rows <- 3L

# Entries of a chunk's centred transpose given to one rank-k update (4 MB):
# the reference BLAS reads the block once per column of the result. Measured
# on one core of 1 MB of cache (of 32 MB shared), blocks of 1e5 to 1e6
# entries ran alike, and a whole transpose of 5e6 entries took twice as long;
# a chunk of up to this size is given whole, without the copy of a block
# (4901 rows of 102 columns: 19 ms whole, 23 ms in blocks of 1e5 entries).
cross_block_entries <- 5e5

# The sums of a cross fold with the transposed rows `ct` (a column per row,
# weights `root_w`^2) added: the cross-product of the centred columns C
# (`g`), and where no column is sqrt(w) (no intercept), their sums `s` and
# the total weight `w`. An intercept column is left as it is: it is the
# leading column of B above, so that C'C holds B'B whole. `names`: the
# columns' names, for the first chunk.
add_cross <- function(cross, ct, root_w, names = NULL) {
  k <- nrow(ct)
  m <- ncol(ct)
  # The rows are complete: the check of each block for missing values before
  # the BLAS is called is a pass over it that finds none. (An infinite value
  # shows on the diagonal all the same.)
  old <- options(matprod = "blas")
  on.exit(options(old))
  if (is.null(cross)) {
    cross <- c(pilot_means(ct, root_w),
               list(g = matrix(0, k, k), s = numeric(k), w = 0, rows = 0,
                    names = names))
  }
  if (any(cross$pilot != 0)) {
    ct <- if (is.null(root_w)) ct - cross$pilot else
      ct - cross$pilot %o% root_w
  }
  size <- max(1L, as.integer(cross_block_entries / k))
  for (start in seq(1L, m, by = size)) {
    cols <- start:min(m, start + size - 1L)
    block <- if (length(cols) == m) ct else ct[, cols, drop = FALSE]
    cross$g <- cross$g + tcrossprod(block)
  }
  if (is.na(cross$lead)) {
    cross$s <- cross$s + drop(ct %*% (root_w %||% rep(1, m)))
    cross$w <- cross$w + if (is.null(root_w)) m else sum(root_w^2)
  }
  cross$rows <- cross$rows + m
  cross$judged <- NULL
  cross
}

# Rows of a first chunk whose spread and constant columns show where to
# centre (see pilot_means()): rows evenly spaced through the chunk.
pilot_rows <- 200L

# The pilot means of the columns of the transposed weighted rows `ct` (see
# add_cross()), and `lead`, the first column that is sqrt(w) (the intercept;
# NA where there is none, its pilot 0): their weighted means, exactly the
# value of a column constant in these rows (so that its centred column is
# exactly zero), and zero where that is within a standard deviation of the
# mean (centring would buy nothing there, and zeros keep the indicator
# columns of factors sparse for the BLAS). The means are those of all rows;
# the spread, which only chooses between the mean and zero, is that of a few
# rows (`pilot_rows`), as are the candidates for constant columns, each
# checked on all rows: a column that varies in those rows varies in all.
# Any pilot is a shift that the cross-products' guard accounts for (see
# cross_limit).
pilot_means <- function(ct, root_w) {
  m <- ncol(ct)
  sw <- if (is.null(root_w)) m else sum(root_w^2)
  # sum(w z) = sum(sqrt(w) a): one product, without z = a / sqrt(w).
  means <- drop(ct %*% (root_w %||% rep(1, m))) / sw
  pick <- unique(round(seq(1, m, length.out = min(m, pilot_rows))))
  z <- ct[, pick, drop = FALSE]
  ws <- rep(1, length(pick))
  if (!is.null(root_w)) {
    z <- z / rep(root_w[pick], each = nrow(z))
    ws <- root_w[pick]^2
  }
  spread <- drop((z - means)^2 %*% ws) / sum(ws)
  centre <- means^2 > spread
  pilot <- ifelse(!is.na(centre) & centre, means, 0)
  first <- z[, 1L]
  is_constant <- function(j) {
    zj <- if (is.null(root_w)) ct[j, ] else ct[j, ] / root_w
    all(zj == first[j])
  }
  maybe <- which(rowSums(z != first) == 0)
  constant <- maybe[vapply(maybe, is_constant, logical(1))]
  pilot[constant] <- first[constant]
  # The intercept: a column equal to sqrt(w) is constant at 1.
  ones <- constant[first[constant] == 1]
  lead <- if (is.null(root_w)) ones[1L] else {
    Find(function(j) all(ct[j, ] == root_w), ones, nomatch = NA_integer_)
  }
  if (!is.na(lead)) pilot[lead] <- 0
  pilot[!is.finite(pilot)] <- 0
  list(pilot = pilot, lead = lead)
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

# The largest eigenvalue of (V'V)^-1 for the triangular `v`: exactly, from
# the smallest singular value of `v`, where `v` has at most `exact_norm_cols`
# columns; beyond, an estimate from below, close for the purpose, by the power
# method with two triangular solves a step, from a start that no eigenvector
# is orthogonal to in practice.
inverse_norm <- function(v) {
  if (ncol(v) <= exact_norm_cols) {
    if (!all(is.finite(v))) return(Inf)
    d <- min(La.svd(v, 0L, 0L)$d)
    return(if (d > 0) 1 / d^2 else Inf)
  }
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

# Columns up to which the singular values cost less than the power method's
# solves (measured on one core: 0.05 ms against 0.5 ms at 21 columns, 22 ms
# against 2.6 ms at 300).
exact_norm_cols <- 64L

# The triangular factor from the sums `cross` (see add_cross()), or NULL
# where they can't give it to the digits of a QR (see judge_cross()), or
# where a constant column is not the intercept (or, without one, more than
# one is constant; a first chunk is judged without this rule, as its
# constant columns may vary later).
cross_factor <- function(cross) {
  judged <- cross$judged %||% judge_cross(cross)
  if (!judged$ok) return(NULL)
  varying <- judged$varying
  k <- ncol(cross$g)
  if (k - length(varying) > 1) return(NULL)
  # R_B M: each column of A is its centred column plus its pilot mean times
  # the leading column of B.
  rb <- judged$u * rep(judged$scale, each = nrow(judged$u))
  pilot <- cross$pilot
  if (!is.na(cross$lead)) pilot[cross$lead] <- 1
  r <- rb[, 1L] %o% pilot
  r[, varying] <- r[, varying] + rb[, -1L]
  if (nrow(r) != k || any(r[lower.tri(r)] != 0)) r <- fold_rows(NULL, r)
  dimnames(r) <- list(NULL, cross$names)
  r
}

# Whether the sums `cross` give the factor to the digits of a QR (see
# cross_limit), with the unit-scaled Cholesky factor `u` of B'B (see above),
# its `scale` and the `varying` columns where they do: not where sums
# overflowed or underflowed, the Cholesky factorisation fails or the
# condition is above the limit. A fold of one chunk keeps the verdict of its
# chunk for its factor.
judge_cross <- function(cross) {
  no <- list(ok = FALSE)
  g <- cross$g
  lead <- cross$lead
  if (!all(is.finite(g)) || !all(is.finite(cross$s))) return(no)
  d <- diag(g)
  varying <- setdiff(which(d > 0), lead)
  # Squares below this lose digits to underflow; a column whose squares all
  # underflowed to 0 still has products with the others.
  if (any(d[varying] < cross$rows * 1e-290)) return(no)
  if (any(g[d == 0, ] != 0)) return(no)
  s <- if (is.na(lead)) {
    rbind(c(cross$w, cross$s[varying]),
          cbind(cross$s[varying], g[varying, varying, drop = FALSE]))
  } else {
    g[c(lead, varying), c(lead, varying), drop = FALSE]
  }
  scale <- sqrt(diag(s))
  if (!(scale[1L] > 0)) return(no)
  u <- tryCatch(chol(s / outer(scale, scale)), error = function(e) NULL)
  if (is.null(u)) return(no)
  if (length(varying)) {
    # The unit-scaled factor of the exactly centred columns.
    centred <- u[-1L, -1L, drop = FALSE]
    norms <- sqrt(colSums(centred^2))
    if (any(!(norms > 0))) return(no)
    inflation <- max(1 / norms^2)
    lambda <- inverse_norm(centred / rep(norms, each = nrow(centred)))
    if (!(lambda * inflation <= cross_limit)) return(no)
  }
  list(ok = TRUE, u = u, scale = scale, varying = varying)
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
