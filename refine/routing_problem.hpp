#pragma once

#include <armadillo>
#include <vector>

namespace zel {

// The reduced problem of one internal node: which of its children each node sample would
// rather reach, given the rest of the tree as it stands. Child positions index the node's
// child list. Samples for which every child is equally good are left out.
struct RoutingProblem {
  std::vector<arma::uword> samples;         // kept node samples, in node-list order
  std::vector<std::vector<double>> rewards;  // per kept sample, one reward per child position
  std::vector<double> weights;              // per kept sample
  // One column per (kept sample, good child) pair, in sample order then child order; a sample
  // thus trains the router once per child that serves it well, each time with its full weight.
  arma::Mat<float> trainingX;
  arma::Row<arma::uword> labels;  // child position of every training column
  arma::Row<float> trainingWeights;
  arma::uword defaultChild = 0;  // child with the most training weight; 0 when nothing is kept
};

}  // namespace zel
