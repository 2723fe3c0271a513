#include "trees/coordinate_descent.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "trees/random_draws.hpp"

namespace {

// A sweep without improvement moves no bin, so in exact arithmetic every later sweep is idle
// too: it revisits maps already seen and only draws its shuffle. When the budget still allows
// more idle sweeps than this, the descent stops at once instead of spinning through them (a
// budget of 2^64 - 1 would never end). Budgets within it run every sweep they allow, so their
// draws and results are those of the plain loop.
constexpr arma::uword kMaxIdleSweeps = arma::uword{1} << 16;

// One sweep over the bins in order; true when some bin moved. Each bin is scored against
// the state it started from, so on ties it stays (or takes the lowest strictly better
// partition).
bool sweep(arma::uword K, BranchAssignment& A, const std::vector<arma::uword>& order,
           const BranchAssignmentCallback& callback) {
  bool improved = false;
  for (const arma::uword b : order) {
    double best = A.objective();
    callback(A);
    const arma::uword current = A.assignments[b];
    A.removeLeaf(b);
    arma::uword bestPartition = current;
    for (arma::uword p = 0; p < K; ++p) {
      if (p == current) continue;
      A.assignLeaf(b, p);
      const double trial = A.objective();
      callback(A);
      A.removeLeaf(b);
      if (trial < best) {
        best = trial;
        bestPartition = p;
        improved = true;
      }
    }
    A.assignLeaf(b, bestPartition);
    callback(A);
  }
  return improved;
}

// The last bin is out on entry; tries the fullest partition first (first on ties), then
// every partition, keeping the first strictly better one.
void placeLastBin(arma::uword K, BranchAssignment& A, arma::uword last,
                  const BranchAssignmentCallback& callback) {
  arma::uword chosen = 0;
  for (arma::uword p = 1; p < K; ++p) {
    if (A.partitionSampleCounts[p] > A.partitionSampleCounts[chosen]) chosen = p;
  }
  A.assignLeaf(last, chosen);
  double best = A.objective();
  callback(A);
  A.removeLeaf(last);
  for (arma::uword p = 0; p < K; ++p) {
    A.assignLeaf(last, p);
    const double trial = A.objective();
    callback(A);
    A.removeLeaf(last);
    if (trial < best) {
      best = trial;
      chosen = p;
    }
  }
  A.assignLeaf(last, chosen);
}

}  // namespace

double coordinateDescentBranchAssignment(arma::uword K, BranchAssignment& A,
                                         std::mt19937_64& rng, arma::uword maxIters,
                                         arma::uword patience, bool separateLastBin,
                                         const BranchAssignmentCallback& callback) {
  if (K != A.numPartitions) {
    throw std::invalid_argument(
        "coordinateDescentBranchAssignment: K must be the assignment's partition count");
  }
  callback(A);
  const arma::uword bins = A.assignments.size();
  if (bins <= 1) return A.objective();

  const arma::uword last = bins - 1;
  arma::uword movable = bins;
  if (separateLastBin) {
    A.removeLeaf(last);
    movable = last;
  }

  std::vector<arma::uword> order(movable);
  arma::uword withoutImprovement = 0;
  for (arma::uword sweeps = 0; sweeps < maxIters; ++sweeps) {
    std::iota(order.begin(), order.end(), arma::uword{0});
    shuffleFromFront(order, rng);
    const bool improved = sweep(K, A, order, callback);
    withoutImprovement = improved ? 0 : withoutImprovement + 1;
    if (withoutImprovement >= patience) break;
    // Neither difference wraps: sweeps < maxIters and withoutImprovement < patience here.
    const arma::uword sweepsLeft =
        std::min(maxIters - (sweeps + 1), patience - withoutImprovement);
    if (!improved && sweepsLeft > kMaxIdleSweeps) break;
  }

  if (separateLastBin) placeLastBin(K, A, last, callback);
  callback(A);
  return A.objective();
}
