/*
 * Fits a classification or regression tree on one draw and refines its routers with zel::refine on
 * a second draw whose signal sits in another column. It then checks what refinement may change and
 * what it must keep. Each case constructs both a classifier and a regressor but fits, refines and
 * predicts only with the one its flag selects, through a shared VarnelTree reference. Child lists,
 * importances, leaf flags and impurities must survive, at least one router must be a new object,
 * and predictions must equal the statistics of the leaves computeNodeSamples reaches. A final
 * refit on the first draw must reproduce the originally fitted routing maps and features.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "refine/classification_zel_adapter.hpp"
#include "refine/node_samples.hpp"
#include "refine/refinement_sweeps.hpp"
#include "refine/regression_zel_adapter.hpp"
#include "tests/cpp/refine_fixtures.hpp"

namespace {

using arma::uword;
using refine_fixtures::leafOfEverySample;

// Two continuous columns and a three-column categorical group; labels follow x0 and the
// category in the first draw, x1 and the category in the second, so a fitted tree is wrong
// about the refinement data in a way that other routers can mend.
struct Draw {
  arma::Mat<float> X;
  arma::Mat<uword> labels;  // one or two outputs
  arma::Mat<float> targets;
  arma::Row<float> w;
};

// Rows 0 and 1 hold values from -1 to 0.98 on a 0.02 grid, and row 0 is NaN for about one sample
// in nine. Rows 2 to 4 one-hot a category drawn from four values, where 3 sets no indicator.
Draw draw(uword n, uword signalColumn, uword outputs, std::mt19937_64& gen) {
  Draw d;
  d.X.zeros(5, n);
  d.labels.set_size(outputs, n);
  d.targets.set_size(outputs, n);
  d.w.set_size(n);
  for (uword s = 0; s < n; ++s) {
    d.X(0, s) = static_cast<float>(gen() % 100) / 50.0f - 1.0f;
    d.X(1, s) = static_cast<float>(gen() % 100) / 50.0f - 1.0f;
    if (gen() % 9 == 0) d.X(0, s) = refine_fixtures::kNaN;
    const uword category = gen() % 4;  // 3: no indicator set
    if (category < 3) d.X(2 + category, s) = 1.0f;
    // A NaN in the signal column reads as 0.5, so the sample still gets a defined label and
    // target. Only row 0 can be NaN, so this applies only when signalColumn is 0.
    const float signal = std::isfinite(d.X(signalColumn, s)) ? d.X(signalColumn, s) : 0.5f;
    for (uword o = 0; o < outputs; ++o) {
      const uword noise = gen() % 10 == 0 ? 1 : 0;
      // Worked case: signal 0.3, category 1, no noise and output 1 give (1 + 1 + 0 + 1) % 3 = 0.
      // Adding o shifts each output's labels, so two outputs disagree.
      d.labels(o, s) = ((signal > 0.0f ? 1 : 0) + (category == 1 ? 1 : 0) + noise + o) % 3;
      // Worked case: signal -0.5, category 1, output 0 and a draw of 3 give -1.5 + 2 + 0 + 0.3 =
      // 0.8.
      d.targets(o, s) = 3.0f * signal + (category == 1 ? 2.0f : 0.0f) + static_cast<float>(o) +
                        0.1f * static_cast<float>(gen() % 5);
    }
    // Weights are 0.5, 1.0 or 1.5.
    d.w(s) = 0.5f + static_cast<float>(gen() % 3) * 0.5f;
  }
  return d;
}

std::vector<FeatureInfo> features() {
  return {FeatureInfo{Continuous, {0}}, FeatureInfo{Continuous, {1}},
          FeatureInfo{Categorical, {2, 3, 4}}};
}

// min_leaf_size 3 applies to both the outer tree and the routers; only the leaf cap differs
// between them.
TreeBuildingParams limits(uword maxLeafNodes) {
  TreeBuildingParams p;
  p.min_leaf_size = 3;
  p.max_leaf_nodes = maxLeafNodes;
  return p;
}

struct FittedCase {
  const char* name;
  bool classification;
  LearningCriterion criterion;
  uword outputs;
  uword partitions;
  uword pairs;
};

}  // namespace

// Trees grown by fit, refined on other data: the shape and fit's bookkeeping stay, predict
// follows the refined routers and leaf statistics, and the model can be fitted again.
TEST(RefineFittedTrees, RefinedModelsPredictThroughTheirNewRouters) {
  const std::vector<FittedCase> cases = {
      {"gini", true, Gini, 1, 3, 0},
      {"entropy, two outputs, pairs", true, Entropy, 2, 2, 1},
      {"squared error, pairs", false, SquaredError, 1, 3, 1},
      {"absolute error, two outputs", false, AbsoluteError, 2, 2, 0},
  };
  std::mt19937_64 gen(31);
  for (const FittedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both draws come from the same generator in turn, so refineData is a fresh sample whose
    // labels and targets follow column 1 instead of column 0.
    const Draw fitData = draw(300, 0, c.outputs, gen);
    const Draw refineData = draw(300, 1, c.outputs, gen);
    const TreeBuildingParams outer = limits(8);
    const TreeBuildingParams inner = limits(3);  // small routers: refined ones cannot overfit
    const std::vector<uword> classes{3};
    // Both models are built in every case so that one reference can point at either. The unused
    // one gets a valid criterion of its own kind, Gini or SquaredError, and is never fitted.
    ClassificationVarnelTree classifier(c.classification ? c.criterion : Gini, classes,
                                        c.partitions, outer, inner, CoordinateDescentParams{10, 5},
                                        7, FeatureBaggingFn{}, c.pairs, 0.0);
    RegressionVarnelTree regressor(c.classification ? SquaredError : c.criterion, c.partitions,
                                   outer, inner, CoordinateDescentParams{10, 5}, 7,
                                   FeatureBaggingFn{}, c.pairs, 0.0);
    // The cast to the base only gives the conditional a common type for its two branches.
    VarnelTree& tree = c.classification ? static_cast<VarnelTree&>(classifier) : regressor;
    if (c.classification) {
      classifier.fit(fitData.X, fitData.labels, fitData.w, features());
    } else {
      regressor.fit(fitData.X, fitData.targets, fitData.w, features());
    }
    // More than one node means there is at least one router for refinement to replace.
    ASSERT_GT(tree.numNodes(), 1u);
    // Copied nodes share their router pointers with the tree, which lets a replaced router be
    // detected by pointer inequality below.
    const std::vector<ShapeFunctionNode> fitted = tree.nodes;
    const auto children = tree.childIndices;
    const arma::Col<double> importances = tree.featureImportances;

    std::unique_ptr<zel::ZelAdapter> adapter;
    if (c.classification) {
      adapter = std::make_unique<zel::ClassificationZelAdapter>(classifier, refineData.X,
                                                                refineData.labels, refineData.w);
    } else {
      adapter = std::make_unique<zel::RegressionZelAdapter>(regressor, refineData.X,
                                                            refineData.targets, refineData.w);
    }
    zel::refine(*adapter, 10, 0.0, 1.1);

    uword replaced = 0;
    EXPECT_EQ(tree.childIndices, children);
    // absdiff with tolerance 0 demands exactly equal importances.
    EXPECT_TRUE(arma::approx_equal(tree.featureImportances, importances, "absdiff", 0.0));
    for (uword i = 0; i < fitted.size(); ++i) {
      EXPECT_EQ(tree.nodes[i].isLeaf, fitted[i].isLeaf);
      EXPECT_EQ(tree.nodes[i].impurity, fitted[i].impurity);
      // Counts nodes whose router object differs from the fitted one; leaves compare equal here
      // because both pointers stay the same.
      if (tree.nodes[i].innerDiscretizer != fitted[i].innerDiscretizer) ++replaced;
    }
    EXPECT_GT(replaced, 0u);

    // predict agrees with the leaves the refined routers reach and their refreshed statistics.
    const std::vector<uword> leafOf = leafOfEverySample(tree, refineData.X);
    if (c.classification) {
      const arma::Mat<uword> predicted = classifier.predict(refineData.X);
      for (uword s = 0; s < leafOf.size(); ++s) {
        EXPECT_EQ(arma::conv_to<std::vector<uword>>::from(predicted.col(s)),
                  zel::predictedClasses(classifier.classCounts[leafOf[s]], c.outputs));
      }
      // predictProba is only called, to show it runs on the refined tree; its output is not
      // checked.
      classifier.predictProba(refineData.X);
    } else {
      const arma::Mat<double> predicted = regressor.predict(refineData.X);
      for (uword s = 0; s < leafOf.size(); ++s) {
        for (uword j = 0; j < c.outputs; ++j) {
          EXPECT_EQ(predicted(j, s), regressor.leafPredictions[leafOf[s]][j]);
        }
      }
    }

    // A later fit starts from scratch.
    if (c.classification) {
      // Refitting on the same data with the same model settings must grow the tree from scratch,
      // so its routing maps and features match the first fit, not the refined routers.
      classifier.fit(fitData.X, fitData.labels, fitData.w, features());
    } else {
      regressor.fit(fitData.X, fitData.targets, fitData.w, features());
    }
    ASSERT_EQ(tree.nodes.size(), fitted.size());
    for (uword i = 0; i < fitted.size(); ++i) {
      EXPECT_EQ(tree.nodes[i].binToPartition, fitted[i].binToPartition);
      EXPECT_EQ(tree.nodes[i].routingFeatures, fitted[i].routingFeatures);
    }
  }
}
