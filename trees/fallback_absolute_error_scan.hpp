#pragma once

#include <armadillo>
#include <vector>

// Threshold choice of the numeric fallback router under AbsoluteError.
//
// order lists the router's samples position by position: the finite bins one after the other
// in ascending feature value (bin b covers positions binStarts[b] .. binStarts[b+1]-1), then
// the non-finite samples from binStarts.back() on. Threshold index idx (0 .. leaves, leaves =
// binStarts.size() - 1) splits the finite bins into a left side (bins below idx) and a right
// side (the others); the non-finite side joins the left partition (j = 0) or the right one
// (j = 1). A map counts when both partitions hold at least minLeafSize samples; its objective
// is that of a two-partition absolute-error branch assignment over the three sides, each side
// listing its samples in position order, on the backend VARNELKIT_MAE_BACKEND selects now.
// Returns the idx of the first map (idx ascending, j = 0 before j = 1) with the lowest finite
// objective, where a scan keeping strict improvements ends; 0 when no map counts.
//
// Every side's loss is estimated by one sweep, O(n log n); a map's objective is then taken
// with the backend's own arithmetic only when its estimate comes close enough to the lowest
// to matter, or not at all when the sums are provably exact. Targets (one row per output, one
// column per sample) must be finite: std::invalid_argument otherwise. Every sample index must
// lie within targets and weights. Errors of the backend (such as a negative weight for the
// tree backend) pass through.
arma::uword bestAbsoluteErrorThreshold(const arma::Col<arma::uword>& order,
                                       const std::vector<arma::uword>& binStarts,
                                       const arma::Mat<float>& targets,
                                       const arma::Row<float>& weights, arma::uword minLeafSize);
