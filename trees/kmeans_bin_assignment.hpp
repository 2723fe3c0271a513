#pragma once

#include <armadillo>
#include <random>
#include <vector>

// Seeds a bin-to-partition map by weighted k-means over one point per bin: X has one row per
// bin, weights one entry per bin. Bins of weight <= 0 stay in partition 0 and never move a
// centre; the map may use fewer than k partitions. An empty cluster is reseeded from a bin
// drawn with drawUniformIndex, the only draw made.
void kMeansBinAssignment(const arma::Mat<double>& X, const arma::Col<double>& weights,
                         arma::uword k, std::mt19937_64& rng, std::vector<arma::uword>& map);
