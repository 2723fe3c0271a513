/*
 * Holds the single explicit instantiation of the shared router base for per-output double vectors.
 * The two trainOnFeature helpers turn one logical feature's column list into the row list that the
 * virtual train of each interface takes, and pass every other argument through unchanged.
 */
#include "discretizers/inner_discretizer.hpp"

template class InnerDiscretizer<std::vector<double>>;

void ClassificationDiscretizer::trainOnFeature(const arma::Mat<float>& X, const FeatureInfo& feature,
                                               const arma::Mat<arma::uword>& y,
                                               const std::vector<arma::uword>& numClasses,
                                               arma::uword minLeafSize, double minGain,
                                               arma::uword maxDepth, arma::uword maxLeafNodes,
                                               const arma::Row<float>& sampleWeights) {
  // The feature's columns are the rows of X it occupies, and train receives them in the same
  // order.
  const arma::Col<arma::uword> rows(feature.columns);
  train(X, rows, y, numClasses, minLeafSize, minGain, maxDepth, maxLeafNodes, sampleWeights);
}

void RegressionDiscretizer::trainOnFeature(const arma::Mat<float>& X, const FeatureInfo& feature,
                                           const arma::Mat<float>& y, arma::uword minLeafSize,
                                           double minGain, arma::uword maxDepth,
                                           arma::uword maxLeafNodes,
                                           const arma::Row<float>& sampleWeights) {
  const arma::Col<arma::uword> rows(feature.columns);
  train(X, rows, y, minLeafSize, minGain, maxDepth, maxLeafNodes, sampleWeights);
}
