/*
 * Runs weighted Lloyd k-means over one point per bin to seed a partition map. The map is reset to
 * 0, the positive-weight bins are collected, and the centres are seeded deterministically at
 * evenly spaced positive bins. Each pass then assigns every positive bin to its nearest centre and
 * moves each centre to the weighted mean of its bins. Passes stop once a pass after the first
 * changes no assignment, or after kMaxPasses.
 */
#include "trees/kmeans_bin_assignment.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "trees/random_draws.hpp"

namespace {

// Upper bound on passes; the loop returns after this many even if assignments are still changing.
constexpr arma::uword kMaxPasses = 50;

// Squared Euclidean distance over the columns; a NaN coordinate makes the result NaN, which never
// wins in nearestCentre.
double squaredDistance(const arma::Mat<double>& X, arma::uword row, const arma::Mat<double>& C,
                       arma::uword centre) {
  double sum = 0.0;
  for (arma::uword d = 0; d < X.n_cols; ++d) {
    const double diff = X(row, d) - C(centre, d);
    sum += diff * diff;
  }
  return sum;
}

// First centre of smallest distance; strict from +inf, so all-NaN distances give centre 0.
arma::uword nearestCentre(const arma::Mat<double>& X, arma::uword row,
                          const arma::Mat<double>& C) {
  arma::uword best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (arma::uword j = 0; j < C.n_rows; ++j) {
    const double d = squaredDistance(X, row, C, j);
    if (d < bestDistance) {
      bestDistance = d;
      best = j;
    }
  }
  return best;
}

}  // namespace

void kMeansBinAssignment(const arma::Mat<double>& X, const arma::Col<double>& weights,
                         arma::uword k, std::mt19937_64& rng, std::vector<arma::uword>& map) {
  if (weights.n_elem != X.n_rows) {
    throw std::invalid_argument("kMeansBinAssignment: weights must have one entry per row of X");
  }
  // Bins skipped below (zero or negative weight) keep partition 0.
  map.assign(X.n_rows, 0);
  if (X.n_rows == 0 || k == 0) return;

  std::vector<arma::uword> positive;  // bins that move centres, ascending
  for (arma::uword b = 0; b < X.n_rows; ++b) {
    if (weights[b] > 0.0) positive.push_back(b);
  }
  if (positive.empty()) return;

  const arma::uword np = positive.size();
  // With fewer positive bins than k, only np centres are used: np = 3, k = 5 gives 3.
  const arma::uword clusters = std::min(np, k);
  const arma::uword dims = X.n_cols;
  arma::Mat<double> C(clusters, dims);
  // pick = floor(j * np / clusters) gives distinct, spread positions: np = 10, clusters = 4 picks
  // positions 0, 2, 5 and 7.
  for (arma::uword j = 0; j < clusters; ++j) {
    // j * np < np^2: widened so that no bin count can overflow the product.
    const auto pick = static_cast<arma::uword>(static_cast<unsigned __int128>(j) * np / clusters);
    C.row(j) = X.row(positive[pick]);
  }
  std::vector<double> clusterWeight(clusters);

  for (arma::uword pass = 0;; ++pass) {
    bool changed = false;
    for (const arma::uword b : positive) {
      const arma::uword nearest = nearestCentre(X, b, C);
      // On the first pass every map entry starts at 0, so bins nearest to centre 0 do not count as
      // changed.
      if (map[b] != nearest) {
        map[b] = nearest;
        changed = true;
      }
    }

    // Centres are rebuilt from scratch as the weight-weighted mean of their assigned bins.
    C.zeros();
    std::fill(clusterWeight.begin(), clusterWeight.end(), 0.0);
    for (const arma::uword b : positive) {
      const arma::uword j = map[b];
      for (arma::uword d = 0; d < dims; ++d) C(j, d) += X(b, d) * weights[b];
      clusterWeight[j] += weights[b];
    }
    for (arma::uword j = 0; j < clusters; ++j) {
      if (clusterWeight[j] > 0.0) {
        for (arma::uword d = 0; d < dims; ++d) C(j, d) /= clusterWeight[j];
      } else {
        // An empty cluster takes the point of a uniformly drawn positive bin, which may coincide
        // with another centre.
        C.row(j) = X.row(positive[drawUniformIndex(rng, np)]);
      }
    }

    // Pass 0 can report no change just because every bin was nearest to centre 0, so at least one
    // further assignment against the updated centres is required.
    if (!changed && pass > 0) return;
    if (pass + 1 == kMaxPasses) return;
  }
}
