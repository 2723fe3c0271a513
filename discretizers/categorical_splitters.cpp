#include "discretizers/categorical_splitters.hpp"

#include <stdexcept>

#include "discretizers/impurity.hpp"
#include "discretizers/training_checks.hpp"

template class CategoricalSplitter<std::vector<double>, std::vector<arma::uword>>;
template class CategoricalSplitter<std::vector<double>, std::vector<float>>;

namespace {

// Calls f(s) for every sample of samples that is not in excluded, a subsequence of samples.
template <typename F>
void forEachRemaining(const std::vector<arma::uword>& samples,
                      const std::vector<arma::uword>& excluded, F&& f) {
  std::size_t k = 0;
  for (const arma::uword s : samples) {
    if (k < excluded.size() && excluded[k] == s) {
      ++k;
      continue;
    }
    f(s);
  }
}

const std::vector<arma::uword> kNoSamples;

}  // namespace

CategoricalClassificationSplitter::CategoricalClassificationSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& weights,
    const std::vector<arma::uword>& rows, const arma::Mat<arma::uword>& y,
    const std::vector<arma::uword>& numClasses, LearningCriterion criterion)
    : CategoricalSplitter(X, weights, rows),
      labels(y),
      classCounts(numClasses),
      numOutputs(y.n_rows),
      criterion(static_cast<int>(criterion)) {
  if (criterion != Entropy && criterion != Gini) {
    throw std::invalid_argument("CategoricalClassificationSplitter requires Gini or Entropy");
  }
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  requireLabelsBelowClassCounts(y, numClasses);
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::classWeights(
    const std::vector<arma::uword>& samples) const {
  std::vector<std::vector<double>> result(numOutputs);
  for (arma::uword o = 0; o < numOutputs; ++o) result[o].assign(classCounts[o], 0.0);
  for (const arma::uword s : samples) {
    const double w = static_cast<double>(weights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      // Labels were checked against the class counts when the splitter was built.
      result[o][labels(o, s)] += w;
    }
  }
  return result;
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::leafStats(
    const std::vector<arma::uword>& samples) const {
  return classWeights(samples);
}

CategoricalSideMeasure CategoricalClassificationSplitter::measureComplement(
    const std::vector<arma::uword>& samples, const std::vector<arma::uword>& excluded) const {
  // The weight total and every class weight are separate sums in list order, exactly as
  // weightSum() and classWeights() form them.
  std::vector<std::vector<double>> counts(numOutputs);
  for (arma::uword o = 0; o < numOutputs; ++o) counts[o].assign(classCounts[o], 0.0);
  double total = 0.0;  // kept local so that it stays in a register
  std::size_t k = 0;
  for (const arma::uword s : samples) {
    if (k < excluded.size() && excluded[k] == s) {
      ++k;
      continue;
    }
    const double w = static_cast<double>(weights(s));
    total += w;
    for (arma::uword o = 0; o < numOutputs; ++o) counts[o][labels(o, s)] += w;
  }
  CategoricalSideMeasure measure;
  measure.weight = total;
  // An empty list, or a weight total of 0 or less, has impurity 0; a NaN total goes on.
  if (samples.size() == excluded.size() || total <= 0.0) return measure;
  measure.impurity = criterion == Entropy ? entropyImpurity(counts) : giniImpurity(counts);
  return measure;
}

double CategoricalClassificationSplitter::impurity(const std::vector<arma::uword>& samples) const {
  return measureComplement(samples, kNoSamples).impurity;
}

std::vector<arma::uword> CategoricalClassificationSplitter::leafPrediction(
    const std::vector<arma::uword>& samples) const {
  std::vector<arma::uword> prediction(numOutputs, 0);
  if (samples.empty()) return prediction;
  const std::vector<std::vector<double>> counts = classWeights(samples);
  for (arma::uword o = 0; o < numOutputs; ++o) {
    const std::vector<double>& c = counts[o];
    arma::uword best = 0;
    for (arma::uword k = 1; k < c.size(); ++k) {
      if (c[k] > c[best]) best = k;  // first class wins ties
    }
    prediction[o] = best;
  }
  return prediction;
}

CategoricalRegressionSplitter::CategoricalRegressionSplitter(const arma::Mat<float>& X,
                                                             const arma::Row<float>& weights,
                                                             const std::vector<arma::uword>& rows,
                                                             const arma::Mat<float>& y,
                                                             LearningCriterion criterion)
    : CategoricalSplitter(X, weights, rows),
      targets(y),
      numOutputs(y.n_rows),
      criterion(static_cast<int>(criterion)) {
  if (criterion != SquaredError && criterion != AbsoluteError) {
    throw std::invalid_argument(
        "CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
  }
  requireFiniteTargets(y);
}

void CategoricalRegressionSplitter::gatherOutput(const std::vector<arma::uword>& samples,
                                                 const std::vector<arma::uword>& excluded,
                                                 arma::uword o) const {
  scratchValues.clear();
  scratchWeights.clear();
  forEachRemaining(samples, excluded, [&](arma::uword s) {
    scratchValues.push_back(targets(o, s));
    scratchWeights.push_back(weights(s));
  });
}

std::vector<std::vector<double>> CategoricalRegressionSplitter::leafStats(
    const std::vector<arma::uword>& samples) const {
  if (criterion == AbsoluteError) return std::vector<std::vector<double>>(numOutputs);
  std::vector<std::vector<double>> sums(numOutputs, std::vector<double>(2, 0.0));
  for (const arma::uword s : samples) {
    const double w = static_cast<double>(weights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const double y = static_cast<double>(targets(o, s));
      const double yw = y * w;
      sums[o][0] += yw;
      sums[o][1] += yw * y;
    }
  }
  return sums;
}

CategoricalSideMeasure CategoricalRegressionSplitter::measureComplement(
    const std::vector<arma::uword>& samples, const std::vector<arma::uword>& excluded) const {
  CategoricalSideMeasure measure;
  if (criterion == SquaredError) {
    // Same sums in the same order as weightSum() and leafStats().
    std::vector<std::vector<double>> sums(numOutputs, std::vector<double>(2, 0.0));
    forEachRemaining(samples, excluded, [&](arma::uword s) {
      const double w = static_cast<double>(weights(s));
      measure.weight += w;
      for (arma::uword o = 0; o < numOutputs; ++o) {
        const double y = static_cast<double>(targets(o, s));
        const double yw = y * w;
        sums[o][0] += yw;
        sums[o][1] += yw * y;
      }
    });
    if (measure.weight <= 0.0) return measure;  // NaN goes on
    measure.impurity = squaredErrorImpurity(sums, measure.weight);
    return measure;
  }
  forEachRemaining(samples, excluded,
                   [&](arma::uword s) { measure.weight += static_cast<double>(weights(s)); });
  if (measure.weight <= 0.0) return measure;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    gatherOutput(samples, excluded, o);
    measure.impurity += weightedMedianAndMae(scratchValues, scratchWeights).mae;
  }
  return measure;
}

double CategoricalRegressionSplitter::impurity(const std::vector<arma::uword>& samples) const {
  return measureComplement(samples, kNoSamples).impurity;
}

std::vector<float> CategoricalRegressionSplitter::leafPrediction(
    const std::vector<arma::uword>& samples) const {
  std::vector<float> prediction(numOutputs, 0.0f);
  if (criterion == SquaredError) {
    const double total = weightSum(samples);
    if (!(total > 0.0)) return prediction;
    for (arma::uword o = 0; o < numOutputs; ++o) {
      double weighted = 0.0;
      for (const arma::uword s : samples) {
        weighted += static_cast<double>(targets(o, s)) * static_cast<double>(weights(s));
      }
      prediction[o] = static_cast<float>(weighted / total);
    }
    return prediction;
  }
  if (samples.empty()) return prediction;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    gatherOutput(samples, kNoSamples, o);
    prediction[o] = static_cast<float>(weightedMedianAndMae(scratchValues, scratchWeights).median);
  }
  return prediction;
}
