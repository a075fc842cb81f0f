#include "kernels.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

// The LU and the QR run in every candidate's fit, and the speed of their inner loops
// depends on where those fall within a cache line: the same machine code ran up to
// 10% slower after code linked before it changed size. Aligning the functions fixes
// that offset.
#if defined(__GNUC__)
#define TARVEX_HOT_KERNEL __attribute__((aligned(64)))
#else
#define TARVEX_HOT_KERNEL
#endif

namespace tarvex {
namespace {

// Eigen's FullPivLU of X itself, for matrices that hold or reach a non-finite entry.
inline void eigenPivotedLU(const Eigen::MatrixXd& X, PivotedLU& f) {
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(X);
  f.lu = lu.matrixLU();
  f.nonzeroPivots = lu.nonzeroPivots();
  f.maxPivot = lu.maxPivot();
  const auto& q = lu.permutationQ().indices();
  f.columns.assign(q.data(), q.data() + q.size());
}

}  // namespace

#ifdef TARVEX_PUBLIC_DECOMPOSITIONS

TARVEX_HOT_KERNEL
void pivotedLU(const Eigen::MatrixXd& X, double tolerance, PivotedLU& f) {
  f.threshold = tolerance;
  eigenPivotedLU(X, f);
}

// Eigen's ColPivHouseholderQR of X, in the form the solve reads.
TARVEX_HOT_KERNEL
void pivotedQR(const Eigen::MatrixXd& X, PivotedQR& f) {
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(X);
  f.qr = qr.matrixQR();
  f.hCoeffs = qr.hCoeffs();
  const auto& q = qr.colsPermutation().indices();
  f.columns.assign(q.data(), q.data() + q.size());
  f.nonzeroPivots = qr.nonzeroPivots();
}

#else

namespace {

// Keeps the pivot Eigen's maxCoeff visitor would take, the first in column-major order
// among the largest magnitudes, as the columns of the remaining block (rows `from`..)
// come in one by one. `column` points to row `from` of column `j`, free of NaN, and
// `largest` is its largest magnitude; `best` is -1 before the first column.
inline void notePivot(const double* column, double largest, Eigen::Index from,
                      Eigen::Index j, double& best, Eigen::Index& row,
                      Eigen::Index& col) {
  if (best < 0) {
    // The visitor starts from the block's first entry.
    best = std::abs(column[0]);
    row = from;
    col = j;
  }
  if (largest > best) {
    Eigen::Index i = 0;
    while (std::abs(column[i]) != largest) ++i;
    best = largest;
    row = from + i;
    col = j;
  }
}

// column - u * multipliers, stored in place, with the packet operations Eigen's
// rank-one update applies to each column (so the same bits); returns the largest
// magnitude of the result, taken while it is still in registers.
inline double eliminateColumn(double* column, const double* multipliers,
                              Eigen::Index length, double u) {
  namespace ei = Eigen::internal;
  using Packet = ei::packet_traits<double>::type;
  constexpr Eigen::Index width = ei::packet_traits<double>::size;
  const Packet factor = ei::pset1<Packet>(u);
  Packet largest = ei::pset1<Packet>(0.0);
  Eigen::Index i = 0;
  for (; i + width <= length; i += width) {
    const Packet value = ei::psub(ei::ploadu<Packet>(column + i),
                                  ei::pmul(factor, ei::ploadu<Packet>(multipliers + i)));
    ei::pstoreu(column + i, value);
    largest = ei::pmax(largest, ei::pabs(value));
  }
  double result = ei::predux_max(largest);
  for (; i < length; ++i) {
    column[i] = column[i] - u * multipliers[i];
    result = std::max(result, std::abs(column[i]));
  }
  return result;
}

// Copies a column into the working matrix and returns its largest magnitude;
// `finite` is cleared when the column holds an infinite or NaN entry (x - x is then
// NaN, and the sum of those differences with it).
inline double copyColumn(const double* from, double* to, Eigen::Index length,
                         bool& finite) {
  namespace ei = Eigen::internal;
  using Packet = ei::packet_traits<double>::type;
  constexpr Eigen::Index width = ei::packet_traits<double>::size;
  Packet largest = ei::pset1<Packet>(0.0);
  Packet differences = ei::pset1<Packet>(0.0);
  Eigen::Index i = 0;
  for (; i + width <= length; i += width) {
    const Packet value = ei::ploadu<Packet>(from + i);
    ei::pstoreu(to + i, value);
    largest = ei::pmax(largest, ei::pabs(value));
    differences = ei::padd(differences, ei::psub(value, value));
  }
  double result = ei::predux_max(largest);
  double difference = ei::predux(differences);
  for (; i < length; ++i) {
    to[i] = from[i];
    result = std::max(result, std::abs(to[i]));
    difference += to[i] - to[i];
  }
  if (difference != 0) finite = false;
  return result;
}

// The sum of a[i] * b[i] in the order of Eigen's row-major matrix-vector kernel,
// which computes the row of dot products a Householder reflector needs: full packets,
// their sum, then the leftover entries one by one. `oddOneOut` marks the last row
// when their number is odd, which that kernel also runs through half and quarter
// packets before the leftovers.
template <bool oddOneOut>
inline double kernelDot(const double* a, const double* b, Eigen::Index length) {
  namespace ei = Eigen::internal;
  using Full = ei::gemv_traits<double, double, ei::GEMVPacketFull>;
  using Halves = ei::gemv_traits<double, double, ei::GEMVPacketHalf>;
  using Quarters = ei::gemv_traits<double, double, ei::GEMVPacketQuarter>;
  using Packet = Full::LhsPacket;
  using Half = Halves::LhsPacket;
  using Quarter = Quarters::LhsPacket;
  constexpr Eigen::Index width = Full::LhsPacketSize;
  constexpr Eigen::Index halfWidth = Halves::LhsPacketSize;
  constexpr Eigen::Index quarterWidth = Quarters::LhsPacketSize;
  Packet sums = ei::pset1<Packet>(0.0);
  Eigen::Index i = 0;
  for (; i + width <= length; i += width) {
    sums = ei::pmadd(ei::ploadu<Packet>(a + i), ei::ploadu<Packet>(b + i), sums);
  }
  double result = ei::predux(sums);
  if (oddOneOut && halfWidth < width) {
    Half half = ei::pset1<Half>(0.0);
    for (; i + halfWidth <= length; i += halfWidth) {
      half = ei::pmadd(ei::ploadu<Half>(a + i), ei::ploadu<Half>(b + i), half);
    }
    result += ei::predux(half);
  }
  if (oddOneOut && quarterWidth < halfWidth) {
    Quarter quarter = ei::pset1<Quarter>(0.0);
    for (; i + quarterWidth <= length; i += quarterWidth) {
      quarter = ei::pmadd(ei::ploadu<Quarter>(a + i), ei::ploadu<Quarter>(b + i), quarter);
    }
    result += ei::predux(quarter);
  }
  for (; i < length; ++i) result += a[i] * b[i];
  return result;
}

// kernelDot of four columns a0..a3 with the same b at once, as that kernel takes
// them: the four sums are independent chains, so they run side by side.
inline void kernelDots4(const double* a0, const double* a1, const double* a2,
                        const double* a3, const double* b, Eigen::Index length,
                        double* out) {
  namespace ei = Eigen::internal;
  using Packet = ei::gemv_traits<double, double, ei::GEMVPacketFull>::LhsPacket;
  constexpr Eigen::Index width =
      ei::gemv_traits<double, double, ei::GEMVPacketFull>::LhsPacketSize;
  Packet c0 = ei::pset1<Packet>(0.0), c1 = c0, c2 = c0, c3 = c0;
  Eigen::Index i = 0;
  for (; i + width <= length; i += width) {
    const Packet bi = ei::ploadu<Packet>(b + i);
    c0 = ei::pmadd(ei::ploadu<Packet>(a0 + i), bi, c0);
    c1 = ei::pmadd(ei::ploadu<Packet>(a1 + i), bi, c1);
    c2 = ei::pmadd(ei::ploadu<Packet>(a2 + i), bi, c2);
    c3 = ei::pmadd(ei::ploadu<Packet>(a3 + i), bi, c3);
  }
  double s0 = ei::predux(c0), s1 = ei::predux(c1), s2 = ei::predux(c2),
         s3 = ei::predux(c3);
  for (; i < length; ++i) {
    s0 += a0[i] * b[i];
    s1 += a1[i] * b[i];
    s2 += a2[i] * b[i];
    s3 += a3[i] * b[i];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// column - t * scaled, stored in place, with the packet operations of Eigen's
// rank-one update.
inline void subtractMultiple(double* column, const double* scaled, Eigen::Index length,
                             double t) {
  namespace ei = Eigen::internal;
  using Packet = ei::packet_traits<double>::type;
  constexpr Eigen::Index width = ei::packet_traits<double>::size;
  const Packet factor = ei::pset1<Packet>(t);
  Eigen::Index i = 0;
  for (; i + width <= length; i += width) {
    ei::pstoreu(column + i, ei::psub(ei::ploadu<Packet>(column + i),
                                     ei::pmul(factor, ei::ploadu<Packet>(scaled + i))));
  }
  for (; i < length; ++i) column[i] = column[i] - t * scaled[i];
}

// Applies reflector k (I - tau v v', v = (1, qr(k+1.., k))) to the columns right of
// column k, from row k down. Eigen forms all the dot products v'A in one pass over
// the block and updates it in a second; here each column takes its dot product and
// its update in turn, while it is in cache, with the same arithmetic, so the same
// bits.
inline void applyReflector(Eigen::MatrixXd& qr, Eigen::Index k, double tau,
                           Eigen::VectorXd& scaled) {
  using Eigen::Index;
  const Index rows = qr.rows(), cols = qr.cols();
  const Index length = rows - k - 1, count = cols - k - 1;
  if (count <= 0) return;
  if (length == 0) {
    qr.row(k).tail(count) *= 1.0 - tau;
    return;
  }
  if (tau == 0) return;
  const double* essential = qr.col(k).data() + k + 1;
  if (scaled.size() < length) scaled.resize(rows);
  scaled.head(length) = tau * qr.col(k).tail(length);
  auto below = [&](Index t) { return qr.col(k + 1 + t).data() + k + 1; };
  auto update = [&](Index t, double dot) {
    double w = 0.0;  // the product's destination, zeroed first
    w += 1.0 * dot;
    w += qr(k, k + 1 + t);
    qr(k, k + 1 + t) -= tau * w;
    subtractMultiple(below(t), scaled.data(), length, w);
  };
  // Four columns at a time: their dot products, then their updates, while the four
  // are still in cache. An odd last column never falls in a group.
  Index t = 0;
  double dots[4];
  for (; t + 4 <= count; t += 4) {
    kernelDots4(below(t), below(t + 1), below(t + 2), below(t + 3), essential, length,
                dots);
    for (int g = 0; g < 4; ++g) update(t + g, dots[g]);
  }
  for (; t < count; ++t) {
    double dot;
    if (count == 1) {
      // Eigen takes a product with a single column as an inner product.
      dot = qr.col(k).tail(length).dot(qr.col(k + 1).tail(length));
    } else if (t == count - 1 && count % 2 == 1) {
      dot = kernelDot<true>(below(t), essential, length);
    } else {
      dot = kernelDot<false>(below(t), essential, length);
    }
    update(t, dot);
  }
}

}  // namespace

// Full-pivoting LU of X with relative pivot threshold `tolerance`. The pivots, their
// order and the arithmetic are those of Eigen's FullPivLU, so U comes out the same to
// the last bit; but each next pivot is sought while a column of the remaining block
// is updated, in vector instructions and while the column is in cache, where Eigen
// makes a second, scalar pass over the whole block. The multipliers left of the
// diagonal and the entries of U above it are never read again, so row and column
// swaps leave them behind. A non-finite entry, given or reached by overflow, hands
// the matrix to Eigen's own decomposition: NaN and infinity steer its pivot search
// in ways a vectorised maximum would not repeat.
TARVEX_HOT_KERNEL
void pivotedLU(const Eigen::MatrixXd& X, double tolerance, PivotedLU& f) {
  using Eigen::Index;
  const Index rows = X.rows(), cols = X.cols(), size = std::min(rows, cols);
  f.threshold = tolerance;
  f.maxPivot = 0;
  f.nonzeroPivots = 0;
  if (size == 0) {
    f.lu.resize(rows, cols);
    f.columns.resize(cols);
    std::iota(f.columns.begin(), f.columns.end(), Index(0));
    return;
  }
  f.lu.resize(rows, cols);
  double biggest = -1;
  Index pivotRow = 0, pivotCol = 0;
  bool finite = true;
  for (Index j = 0; j < cols; ++j) {
    const double largest = copyColumn(X.col(j).data(), f.lu.col(j).data(), rows, finite);
    if (!finite) return eigenPivotedLU(X, f);
    notePivot(f.lu.col(j).data(), largest, 0, j, biggest, pivotRow, pivotCol);
  }
  f.columns.resize(cols);
  std::iota(f.columns.begin(), f.columns.end(), Index(0));
  f.nonzeroPivots = size;
  for (Index k = 0; k < size; ++k) {
    if (biggest == 0) {
      f.nonzeroPivots = k;
      break;
    }
    if (!std::isfinite(biggest)) return eigenPivotedLU(X, f);
    if (biggest > f.maxPivot) f.maxPivot = biggest;
    if (pivotRow != k) {
      f.lu.row(k).tail(cols - k).swap(f.lu.row(pivotRow).tail(cols - k));
    }
    if (pivotCol != k) {
      f.lu.col(k).tail(rows - k).swap(f.lu.col(pivotCol).tail(rows - k));
      std::swap(f.columns[k], f.columns[pivotCol]);
    }
    const Index below = rows - k - 1;
    if (k < rows - 1) f.lu.col(k).tail(below) /= f.lu(k, k);
    if (k < size - 1) {
      // Eigen's rank-one update, one column at a time.
      const double* multipliers = f.lu.col(k).data() + k + 1;
      biggest = -1;
      for (Index j = k + 1; j < cols; ++j) {
        double* column = f.lu.col(j).data() + k + 1;
        const double largest = eliminateColumn(column, multipliers, below, f.lu(k, j));
        notePivot(column, largest, k + 1, j, biggest, pivotRow, pivotCol);
      }
    }
  }
}

// Column-pivoting Householder QR of X: the pivots, the reflectors and R of Eigen's
// ColPivHouseholderQR to the last bit (the norms, the reflectors and the norm
// downdates are Eigen's own operations), with the reflectors applied column by
// column (applyReflector).
TARVEX_HOT_KERNEL
void pivotedQR(const Eigen::MatrixXd& X, PivotedQR& f) {
  using Eigen::Index;
  const Index rows = X.rows(), cols = X.cols(), size = std::min(rows, cols);
  f.qr = X;
  f.hCoeffs.resize(size);
  f.columns.resize(cols);
  std::iota(f.columns.begin(), f.columns.end(), Index(0));
  f.normsUpdated.resize(cols);
  f.normsDirect.resize(cols);
  for (Index j = 0; j < cols; ++j) {
    f.normsDirect(j) = f.qr.col(j).norm();
    f.normsUpdated(j) = f.normsDirect(j);
  }
  f.nonzeroPivots = size;
  if (cols == 0) return;
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const double largest = f.normsUpdated.maxCoeff() * eps;
  const double thresholdHelper = largest * largest / static_cast<double>(rows);
  const double downdateThreshold = std::sqrt(eps);
  for (Index k = 0; k < size; ++k) {
    Index pivot;
    const double biggestNorm = f.normsUpdated.tail(cols - k).maxCoeff(&pivot);
    pivot += k;
    if (f.nonzeroPivots == size &&
        biggestNorm * biggestNorm < thresholdHelper * static_cast<double>(rows - k)) {
      f.nonzeroPivots = k;
    }
    if (pivot != k) {
      f.qr.col(k).swap(f.qr.col(pivot));
      std::swap(f.normsUpdated(k), f.normsUpdated(pivot));
      std::swap(f.normsDirect(k), f.normsDirect(pivot));
      std::swap(f.columns[k], f.columns[pivot]);
    }
    double beta;
    f.qr.col(k).tail(rows - k).makeHouseholderInPlace(f.hCoeffs(k), beta);
    f.qr(k, k) = beta;
    applyReflector(f.qr, k, f.hCoeffs(k), f.scaled);
    for (Index j = k + 1; j < cols; ++j) {
      // The stable norm downdate of LAPACK's xGEQP3, recomputing a norm directly
      // when the downdated one has lost too much accuracy.
      if (f.normsUpdated(j) != 0) {
        double temp = std::abs(f.qr(k, j)) / f.normsUpdated(j);
        temp = (1 + temp) * (1 - temp);
        temp = temp < 0 ? 0 : temp;
        const double ratio = f.normsUpdated(j) / f.normsDirect(j);
        const double temp2 = temp * (ratio * ratio);
        if (temp2 <= downdateThreshold) {
          f.normsDirect(j) = f.qr.col(j).tail(rows - k - 1).norm();
          f.normsUpdated(j) = f.normsDirect(j);
        } else {
          f.normsUpdated(j) *= std::sqrt(temp);
        }
      }
    }
  }
}

#endif  // TARVEX_PUBLIC_DECOMPOSITIONS

}  // namespace tarvex
