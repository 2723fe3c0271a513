#pragma once

#include <armadillo>
#include <vector>

// Threshold choice of the numeric fallback router under AbsoluteError.
//
// binSamples holds the finite bins 0 .. leaves-1 in ascending feature value, then the
// non-finite bin. Threshold index idx (0 .. leaves) splits the finite bins into a left side
// (bins below idx) and a right side (the others); the non-finite side joins the left
// partition (j = 0) or the right one (j = 1). A map counts when both partitions hold at least
// minLeafSize samples; its objective is that of a two-partition absolute-error branch
// assignment over the three sides, each side listing its samples bin by bin. Returns the idx
// of the first map (idx ascending, j = 0 before j = 1) with the lowest finite objective, where
// a scan keeping strict improvements ends; 0 when no map counts.
//
// The sweep estimates every side's loss with incremental weighted medians, O(n log n) in all,
// and sums a map's objective in sorted order only when its estimate comes close enough to
// the lowest to matter. Should more than a few dozen maps do so (objectives equal up to
// rounding), the lowest of the ones summed is taken. Targets (one row per output, one column
// per sample) must be finite: std::invalid_argument otherwise. Every sample index must lie
// within targets and weights (the router's construction has checked both).
arma::uword bestAbsoluteErrorThreshold(const std::vector<std::vector<arma::uword>>& binSamples,
                                       arma::uword leaves, const arma::Mat<float>& targets,
                                       const arma::Row<float>& weights, arma::uword minLeafSize);
