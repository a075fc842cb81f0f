// Fit primitives and the selection step: plain C++ on Eigen, free of R.
#ifndef TARVEX_STEP_H
#define TARVEX_STEP_H

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

// Checking builds (-DTARVEX_CHECKED_EIGEN) turn Eigen's size and index checks,
// which -DNDEBUG compiles out of R builds, into exceptions that reach R as errors.
#ifdef TARVEX_CHECKED_EIGEN
#include <stdexcept>
#define eigen_assert(x)                                                    \
  do {                                                                     \
    if (!(x)) throw std::logic_error("Eigen check failed: " #x);           \
  } while (false)
#endif

#include <Eigen/Dense>

// One fitted model, condensed to what the scoring needs.
struct ModelFit {
  int rank = 0;                    // numerical rank of the design
  Eigen::MatrixXd residualSscp;    // R'R, nY x nY
  double sse = 1;                  // det(R'R); 1 when there is no response column
};

// The outcome of one step. `seq` is the 1-based number of the taken candidate, or -1
// when none was taken; `sse` and `rank` describe that candidate and mean nothing when
// `seq` is -1.
struct StepResult {
  double pic;
  int seq;
  double sse;
  int rank0;
  int rank;
};

// `m` without its `k` columns from `col` on; when the block would run past the last
// column, the last `k` columns go instead.
Eigen::MatrixXd removeColumn(const Eigen::MatrixXd& m, unsigned int col, int k);

// Scores every change of `design` by one block of `blockWidth` columns (appended from
// `candidates`, or removed from `design` when `backward`) and returns the best one.
// Throws std::invalid_argument when the sizes are inconsistent.
StepResult stepOne(bool backward, int blockWidth, int nObs, double sigmaSq,
                   double tolerance, std::string mvTest, std::string criterion,
                   const Eigen::MatrixXd& responses,
                   const Eigen::MatrixXd& candidates,
                   const Eigen::MatrixXd& design, int nForced, double totalSS);

// Helpers of the step, kept out of the library's external names.
namespace {

// What the rank test and the column basis read of a full-pivoting LU of X.
struct PivotedLU {
  Eigen::MatrixXd lu;                  // X, eliminated in place; U_ii on the diagonal
  std::vector<Eigen::Index> columns;   // column of X brought to each position
  Eigen::Index nonzeroPivots = 0;      // elimination stopped at a zero block
  double maxPivot = 0;                 // largest pivot magnitude met
  double threshold = 0;                // pivots must exceed threshold * maxPivot
};

// Buffers that one fit after another reuses: a step allocates its large matrices
// once instead of once per candidate. Reuse changes no result.
struct FitWorkspace {
  PivotedLU lu;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
  Eigen::MatrixXd basis;         // the columns of X that the LU kept
  Eigen::MatrixXd rotated;       // Q'Y, solved in place for the coefficients
  Eigen::MatrixXd coefficients;  // B
  Eigen::MatrixXd residual;      // Y - basis B
};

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

// Eigen's FullPivLU of X itself, for matrices that hold or reach a non-finite entry.
inline void eigenPivotedLU(const Eigen::MatrixXd& X, PivotedLU& f) {
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(X);
  f.lu = lu.matrixLU();
  f.nonzeroPivots = lu.nonzeroPivots();
  f.maxPivot = lu.maxPivot();
  const auto& q = lu.permutationQ().indices();
  f.columns.assign(q.data(), q.data() + q.size());
}

// Full-pivoting LU of X with relative pivot threshold `tolerance`. The pivots, their
// order and the arithmetic are those of Eigen's FullPivLU, so U comes out the same to
// the last bit; but each next pivot is sought while a column of the remaining block
// is updated, in vector instructions and while the column is in cache, where Eigen
// makes a second, scalar pass over the whole block. The multipliers left of the
// diagonal and the entries of U above it are never read again, so row and column
// swaps leave them behind. A non-finite entry, given or reached by overflow, hands
// the matrix to Eigen's own decomposition: NaN and infinity steer its pivot search
// in ways a vectorised maximum would not repeat.
inline void pivotedLU(const Eigen::MatrixXd& X, double tolerance, PivotedLU& f) {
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

// The numerical rank: pivots above threshold * maxPivot.
inline int pivotedRank(const PivotedLU& f) {
  const double least = std::abs(f.maxPivot) * f.threshold;
  int rank = 0;
  for (Eigen::Index i = 0; i < f.nonzeroPivots; ++i) {
    rank += std::abs(f.lu(i, i)) > least;
  }
  return rank;
}

// `m` without its `k` columns from `col` on (the last `k` when the block would run
// past the end), written into `out`.
inline void dropColumns(Eigen::MatrixXd& out, const Eigen::MatrixXd& m,
                        Eigen::Index col, Eigen::Index k) {
  const Eigen::Index numCols = m.cols() - k;
  out.resize(m.rows(), numCols);
  if (col < numCols) {
    out.leftCols(col) = m.leftCols(col);
    out.rightCols(numCols - col) = m.middleCols(col + k, numCols - col);
  } else {
    out = m.leftCols(numCols);
  }
}

// `design` followed by block `k` of `candidates`.
inline Eigen::MatrixXd appendBlock(const Eigen::MatrixXd& design,
                                   const Eigen::MatrixXd& candidates, int k,
                                   int blockWidth, int nObs) {
  Eigen::MatrixXd out(nObs, design.cols() + blockWidth);
  out.leftCols(design.cols()) = design;
  out.rightCols(blockWidth) =
      candidates.middleCols(static_cast<Eigen::Index>(k) * blockWidth, blockWidth);
  return out;
}

// The columns of X that the pivots of `lu` kept, in pivot order. At rank 0, a single
// zero column.
inline void columnBasis(const PivotedLU& lu, const Eigen::MatrixXd& X,
                        Eigen::MatrixXd& basis) {
  const int rank = pivotedRank(lu);
  if (rank == 0) {
    basis.setZero(X.rows(), 1);
    return;
  }
  basis.resize(X.rows(), rank);
  const double least = lu.maxPivot * lu.threshold;
  Eigen::Index j = 0;
  for (Eigen::Index i = 0; i < lu.nonzeroPivots; ++i) {
    if (std::abs(lu.lu(i, i)) > least) basis.col(j++) = X.col(lu.columns[i]);
  }
}

// Least-squares fit of Y on the columns of X that are linearly independent at
// `tolerance` (relative to the largest pivot of a full-pivoting LU).
inline ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                         double tolerance, FitWorkspace& ws) {
  ModelFit fit;
  // Eigen's LU reads past the end of an empty matrix; an empty design has rank 0.
  if (X.size() > 0) {
    pivotedLU(X, tolerance, ws.lu);
    fit.rank = pivotedRank(ws.lu);
  }
  if (fit.rank == 0 || Y.cols() == 0) {
    // No regressor survives: the model without regressors, residual = Y. Solving on
    // the zero column of the basis would divide by zero, and Eigen's solve reads
    // through a null pointer when there is no response column.
    fit.residualSscp = Y.transpose() * Y;
  } else {
    columnBasis(ws.lu, X, ws.basis);
    ws.qr.compute(ws.basis);
    // ColPivHouseholderQR::solve, step by step, into buffers of the workspace.
    const Eigen::Index k = ws.qr.nonzeroPivots();
    const auto& permutation = ws.qr.colsPermutation().indices();
    ws.coefficients.resize(ws.basis.cols(), Y.cols());
    if (k == 0) {
      ws.coefficients.setZero();
    } else {
      ws.rotated = Y;
      ws.rotated.applyOnTheLeft(ws.qr.householderQ().setLength(k).adjoint());
      ws.qr.matrixQR()
          .topLeftCorner(k, k)
          .template triangularView<Eigen::Upper>()
          .solveInPlace(ws.rotated.topRows(k));
      for (Eigen::Index i = 0; i < k; ++i) {
        ws.coefficients.row(permutation(i)) = ws.rotated.row(i);
      }
      for (Eigen::Index i = k; i < ws.basis.cols(); ++i) {
        ws.coefficients.row(permutation(i)).setZero();
      }
    }
    ws.residual.noalias() = Y - ws.basis * ws.coefficients;
    fit.residualSscp = ws.residual.transpose() * ws.residual;
  }
  fit.sse = fit.residualSscp.rows() == 0
                ? 1.0
                : fit.residualSscp.partialPivLu().determinant();
  return fit;
}

inline ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                         double tolerance) {
  FitWorkspace ws;
  return fitModel(X, Y, tolerance, ws);
}

}  // namespace

#endif
