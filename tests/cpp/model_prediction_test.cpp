/*
 * Tests prediction by ClassificationVarnelTree and RegressionVarnelTree: the classes,
 * probabilities and values a reached leaf gives, and the order and text of their errors. A
 * hand-built five-node tree, routed by FakeRouter thresholds, is shared by most tests through
 * fixedClassifier and fixedRegressor. operations() wraps each prediction call behind a VarnelTree
 * reference, so the defect and walk-error tables run once per call. For fitted fixture trees,
 * expectTableAgreesWithNodeRouting compares a call on the whole matrix with one call per column.
 * It compares them bit for bit through Outcome, after refinement and after random damage to
 * internal nodes.
 */
#include <gtest/gtest.h>

#include <armadillo>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "discretizers/univariate_discretizer.hpp"
#include "refine/classification_zel_adapter.hpp"
#include "refine/refinement_sweeps.hpp"
#include "refine/regression_zel_adapter.hpp"
#include "tests/cpp/fake_router.hpp"
#include "tests/cpp/prediction_fixtures.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/argmax_per_output.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// Column 3 of kX uses this value for row 1. The root sends it to partition 1, like a value below
// 0.5.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Counts = std::vector<std::vector<double>>;

// Every test node has two partitions, matching the two-entry child lists set up in growFixedTree.
ShapeFunctionNode leafNode(arma::uword id) {
  ShapeFunctionNode node;
  node.id = id;
  node.numPartitions = 2;
  return node;
}

// Turns a leaf into an internal node reading X row `row`, recorded as its feature, logical feature
// and routing feature alike. Router bin b then leads to partition binToPartition[b].
ShapeFunctionNode routerNode(arma::uword id, arma::uword row,
                             std::shared_ptr<InnerDiscretizerD> router,
                             std::vector<arma::uword> binToPartition) {
  ShapeFunctionNode node = leafNode(id);
  node.isLeaf = false;
  node.feature = row;
  node.logicalFeatures = {row};
  node.routingFeatures = {row};
  node.innerDiscretizer = std::move(router);
  node.binToPartition = std::move(binToPartition);
  return node;
}

// Root 0 reads X row 1: below 0.5 (or NaN) goes to partition 1, else partition 0. Partition 0
// is leaf 1; partition 1 is node 2, which reads row 0: below 0 leaf 3, else leaf 4.
void growFixedTree(VarnelTree& model) {
  // The root's map {1, 0} swaps the bins, so values below 0.5 go to partition 1. Node 2's map {0,
  // 1} keeps its bins in order.
  model.nodes = {routerNode(0, 1, std::make_shared<FakeRouter>(std::vector<float>{0.5f}), {1, 0}),
                 leafNode(1),
                 routerNode(2, 0, std::make_shared<FakeRouter>(std::vector<float>{0.0f}), {0, 1}),
                 leafNode(3), leafNode(4)};
  // childIndices[i][p] is the node reached from partition p of node i. Leaves have no entries.
  model.childIndices = {{1, 2}, {}, {3, 4}, {}, {}};
  model.rootIndex = 0;
  // Without fitted set, every prediction call throws "model is not fitted", as
  // NewModelsRefusePredictionAndCountNothing shows.
  model.fitted = true;
}

// Columns reach leaves 3, 1, 4 and 4 (the NaN of column 3 is below no threshold).
const arma::Mat<float> kX = {{-1.0f, 0.0f, 5.0f, 0.0f}, {0.0f, 1.0f, 0.2f, kNaN}};

ClassificationVarnelTree fixedClassifier() {
  ClassificationVarnelTree model(Gini, {3, 2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.classesPerOutput = {3, 2};
  model.numOutputs = 2;
  growFixedTree(model);
  const Counts internal = {{9, 0, 0}, {0, 9}};  // would give {0, 1} if a walk stopped early
  // Counts are indexed by node id. Leaf 3 has all-zero counts, so it gives class 0 and uniform
  // probabilities. Leaf 1 ties classes 1 and 2 and gives 1. Leaf 4 gives classes {1, 1}.
  model.classCounts = {internal,
                       {{0, 3, 3}, {1, 0}},
                       internal,
                       {{0, 0, 0}, {0, 0}},
                       {{0.1, 0.2}, {2, 3}}};  // class 2 of output 0 missing
  return model;
}

RegressionVarnelTree fixedRegressor() {
  RegressionVarnelTree model(SquaredError, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.numOutputs = 2;
  growFixedTree(model);
  // Indexed by node id. Leaf 3 holds one value for two outputs, so its second output predicts 0.
  // The 100s on the internal nodes 0 and 2 would only appear if a walk stopped early.
  model.leafPredictions = {{100, 100}, {1.5, -2}, {100, 100}, {7}, {3, 4}};
  return model;
}

// One prediction call of either model, by the prefix of its messages.
struct Operation {
  // The name is also the prefix that every error message of this call carries.
  std::string name;
  std::function<void(const VarnelTree&, const arma::Mat<float>&)> call;
};

// Each lambda casts the base reference to the class its name begins with. A call must therefore be
// paired with a model from fixedModelFor, or the static_cast is wrong.
std::vector<Operation> operations() {
  return {{"ClassificationVarnelTree::predict",
           [](const VarnelTree& m, const arma::Mat<float>& X) {
             static_cast<const ClassificationVarnelTree&>(m).predict(X);
           }},
          {"ClassificationVarnelTree::predictProba",
           [](const VarnelTree& m, const arma::Mat<float>& X) {
             static_cast<const ClassificationVarnelTree&>(m).predictProba(X);
           }},
          {"RegressionVarnelTree::predict", [](const VarnelTree& m, const arma::Mat<float>& X) {
             static_cast<const RegressionVarnelTree&>(m).predict(X);
           }}};
}

// A fresh fixed model of the operation's class.
std::unique_ptr<VarnelTree> fixedModelFor(const Operation& op) {
  // rfind with position 0 tests for a prefix: names starting with "Regression" get the regressor,
  // all others the classifier.
  if (op.name.rfind("Regression", 0) == 0) {
    return std::make_unique<RegressionVarnelTree>(fixedRegressor());
  }
  return std::make_unique<ClassificationVarnelTree>(fixedClassifier());
}

// What a prediction call gives: the type and message of its error, or the bits of every
// predicted value, column by column.
struct Outcome {
  // The exception's type name and message when the call throws, otherwise empty.
  std::string error;
  // Raw bit patterns, so NaN predictions with equal bits compare equal, and +0 and -0 differ.
  std::vector<std::uint64_t> bits;
  bool operator==(const Outcome&) const = default;
};

// Class indices are appended as they are, one per output row of column s.
void appendBits(const arma::Mat<arma::uword>& m, arma::uword s, Outcome& out) {
  for (arma::uword j = 0; j < m.n_rows; ++j) out.bits.push_back(m(j, s));
}
void appendBits(const arma::Mat<double>& m, arma::uword s, Outcome& out) {
  for (arma::uword j = 0; j < m.n_rows; ++j) {
    out.bits.push_back(std::bit_cast<std::uint64_t>(m(j, s)));
  }
}
// predictProba gives one matrix per output. For column s, this appends every class probability of
// output 0, then of output 1, and so on, each float's bits widened to 64 bits.
void appendBits(const std::vector<arma::Mat<float>>& proba, arma::uword s, Outcome& out) {
  for (const arma::Mat<float>& m : proba) {
    for (arma::uword k = 0; k < m.n_rows; ++k) {
      out.bits.push_back(std::bit_cast<std::uint32_t>(m(k, s)));
    }
  }
}

// The outcome of one call on all of X.
template <typename Predict>
Outcome predictAll(Predict&& predict, const arma::Mat<float>& X) {
  Outcome out;
  try {
    const auto result = predict(X);
    for (arma::uword s = 0; s < X.n_cols; ++s) appendBits(result, s, out);
  } catch (const std::exception& e) {
    // typeid names are implementation-defined, but both sides of a comparison come from the same
    // build, so only their equality matters.
    out.error = std::string(typeid(e).name()) + ": " + e.what();
  }
  return out;
}

// The outcome of calls on one column at a time, which walk by node routing alone (fewer
// samples than half the nodes): the first column's error ends it, as it ends a call on all
// of X.
template <typename Predict>
Outcome predictColumnByColumn(Predict&& predict, const arma::Mat<float>& X) {
  Outcome out;
  for (arma::uword s = 0; s < X.n_cols; ++s) {
    // Each column becomes its own one-column matrix, so each call sees a single sample.
    const Outcome column = predictAll(predict, arma::Mat<float>(X.col(s)));
    // Stops at the first failing column and drops the bits gathered so far. This matches
    // predictAll, whose error leaves no bits.
    if (!column.error.empty()) return Outcome{column.error, {}};
    out.bits.insert(out.bits.end(), column.bits.begin(), column.bits.end());
  }
  return out;
}

// Every prediction of the model on all of X equals, bit for bit and error for error, the
// predictions by node routing.
void expectTableAgreesWithNodeRouting(const VarnelTree& model, const arma::Mat<float>& X) {
  ASSERT_GT(model.nodes.size(), 2u);
  // The node-count check makes sure the whole-matrix call has enough columns to use its routing
  // table.
  ASSERT_GE(X.n_cols, model.nodes.size());  // enough samples for the routing table
  // Classifiers are compared on both predict and predictProba, regressors on predict alone.
  if (const auto* c = dynamic_cast<const ClassificationVarnelTree*>(&model)) {
    const auto classes = [c](const arma::Mat<float>& x) { return c->predict(x); };
    const auto proba = [c](const arma::Mat<float>& x) { return c->predictProba(x); };
    EXPECT_EQ(predictAll(classes, X), predictColumnByColumn(classes, X)) << "predict";
    EXPECT_EQ(predictAll(proba, X), predictColumnByColumn(proba, X)) << "predictProba";
  } else {
    // dynamic_cast to a reference throws std::bad_cast if the model is neither class.
    const auto& r = dynamic_cast<const RegressionVarnelTree&>(model);
    const auto values = [&r](const arma::Mat<float>& x) { return r.predict(x); };
    EXPECT_EQ(predictAll(values, X), predictColumnByColumn(values, X)) << "predict";
  }
}

// Copies through the derived class, so the copy keeps the type that the operations' static_casts
// expect.
std::unique_ptr<VarnelTree> copyOf(const VarnelTree& model) {
  if (const auto* c = dynamic_cast<const ClassificationVarnelTree*>(&model)) {
    return std::make_unique<ClassificationVarnelTree>(*c);
  }
  return std::make_unique<RegressionVarnelTree>(dynamic_cast<const RegressionVarnelTree&>(model));
}

}  // namespace

TEST(ModelPrediction, ClassesAndProbabilitiesComeFromTheReachedLeaf) {
  const ClassificationVarnelTree model = fixedClassifier();
  const arma::Mat<arma::uword> expectedClasses = {{0, 1, 1, 1}, {0, 0, 1, 1}};
  EXPECT_TRUE(arma::all(arma::vectorise(model.predict(kX) == expectedClasses)));

  const float third = 1.0f / 3.0f;
  // Leaf 4 is reached by columns 2 and 3. Its counts 0.1 and 0.2 sum to 0.3 in double, and a and b
  // are their shares. Class 2, absent from the counts, gets 0.
  const float a = static_cast<float>(0.1 / (0.1 + 0.2));
  const float b = static_cast<float>(0.2 / (0.1 + 0.2));
  const arma::Mat<float> expected0 = {
      {third, 0.0f, a, a}, {third, 0.5f, b, b}, {third, 0.5f, 0.0f, 0.0f}};
  // Output 1 gives 0.5 each at leaf 3, {1, 0} at leaf 1, and 2/5 and 3/5 from leaf 4's counts {2,
  // 3}.
  const arma::Mat<float> expected1 = {{0.5f, 1.0f, 0.4f, 0.4f}, {0.5f, 0.0f, 0.6f, 0.6f}};
  const std::vector<arma::Mat<float>> proba = model.predictProba(kX);
  ASSERT_EQ(proba.size(), 2u);
  // Exact: 1/K in single precision, other entries divided in double then rounded once.
  EXPECT_TRUE(arma::all(arma::vectorise(proba[0] == expected0))) << proba[0];
  EXPECT_TRUE(arma::all(arma::vectorise(proba[1] == expected1))) << proba[1];
}

TEST(ModelPrediction, RegressionValuesComeFromLeafPredictionsWithMissingOutputsZero) {
  // Column 0 reaches leaf 3, whose single value 7 leaves output 1 at 0. Columns 2 and 3 both reach
  // leaf 4.
  const arma::Mat<double> expected = {{7, 1.5, 3, 3}, {0, -2, 4, 4}};
  EXPECT_TRUE(arma::all(arma::vectorise(fixedRegressor().predict(kX) == expected)));
}

TEST(ModelPrediction, RealRouterSendsNonFiniteValuesToItsOwnBin) {
  auto router = std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>();
  const arma::Mat<float> trainX = {{0.0f, 1.0f, 2.0f, 3.0f}};
  const arma::Mat<arma::uword> trainY = {{0, 0, 1, 1}};
  router->train(trainX, arma::Col<arma::uword>{0}, trainY, {2}, 1, 0.0, 0, 0, arma::Row<float>());
  ASSERT_EQ(router->binSampleIndices().size(), 3u);  // two leaves and the non-finite bin

  ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.classesPerOutput = {2};
  // With map {0, 1, 1}, 0.5 reaches leaf 1 (class 0). The values 2.5, NaN and -inf all reach leaf
  // 2, whose counts {0, 2} give class 1.
  model.nodes = {routerNode(0, 0, router, {0, 1, 1}), leafNode(1), leafNode(2)};
  model.childIndices = {{1, 2}, {}, {}};
  // The root's counts {2, 2} would give class 0, so a walk that stopped at the root would fail for
  // 2.5 and the non-finite values.
  model.classCounts = {{{2, 2}}, {{2, 0}}, {{0, 2}}};
  model.fitted = true;
  const arma::Mat<float> X = {{0.5f, 2.5f, kNaN, -std::numeric_limits<float>::infinity()}};
  const arma::Mat<arma::uword> expected = {{0, 1, 1, 1}};
  EXPECT_TRUE(arma::all(arma::vectorise(model.predict(X) == expected)));
}

TEST(ModelPrediction, ChecksRunInOrderWithTheOperationsMessages) {
  // Defect i breaks check i; applying it with every later defect must still report check i.
  struct Defect {
    std::string message;
    std::function<void(VarnelTree&)> apply;
    bool regressionOnly;
  };
  const std::vector<Defect> defects = {
      {"model is not fitted", [](VarnelTree& m) { m.fitted = false; }, false},
      {"empty tree", [](VarnelTree& m) { m.nodes.clear(); }, false},
      {"invalid root index", [](VarnelTree& m) { m.rootIndex = m.nodes.size(); }, false},
      {"childIndices/nodes size mismatch", [](VarnelTree& m) { m.childIndices.pop_back(); }, false},
      {"leafPredictions/nodes size mismatch",
       [](VarnelTree& m) { static_cast<RegressionVarnelTree&>(m).leafPredictions.pop_back(); },
       true},
  };
  for (const Operation& op : operations()) {
    const bool regression = op.name.rfind("Regression", 0) == 0;
    for (std::size_t first = 0; first < defects.size(); ++first) {
      // The leafPredictions defect exists only on the regressor. Classifiers skip it both as the
      // first defect and among the later ones.
      if (defects[first].regressionOnly && !regression) continue;
      SCOPED_TRACE(op.name + " / " + defects[first].message);
      std::unique_ptr<VarnelTree> model = fixedModelFor(op);
      // Later defects are applied first, while the node list is still whole. rootIndex =
      // nodes.size() then reads 5, not the 0 it would read after nodes.clear().
      for (std::size_t i = defects.size(); i-- > first;) {
        if (!defects[i].regressionOnly || regression) defects[i].apply(*model);
      }
      // For example "RegressionVarnelTree::predict: empty tree" when the empty tree is the
      // earliest defect present.
      EXPECT_EQ(thrownMessage<std::logic_error>([&] { op.call(*model, kX); }),
                op.name + ": " + defects[first].message);
    }
  }
}

TEST(ModelPrediction, NewModelsRefusePredictionAndCountNothing) {
  const ClassificationVarnelTree classification(Entropy, {2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
  const RegressionVarnelTree regression(AbsoluteError, 2, {}, {}, {}, 0, {}, 0, 0.0);
  for (const Operation& op : operations()) {
    const VarnelTree& model = op.name.rfind("Regression", 0) == 0
                                  ? static_cast<const VarnelTree&>(regression)
                                  : static_cast<const VarnelTree&>(classification);
    EXPECT_EQ(thrownMessage<std::logic_error>([&] { op.call(model, kX); }),
              op.name + ": model is not fitted");
    // Counting leaves needs no fitted check: an unfitted model answers 0 and false rather than
    // throwing.
    EXPECT_EQ(model.numLeaves(), 0u);
    EXPECT_FALSE(model.hasPairNodes());
  }
}

TEST(ModelPrediction, WalkErrorsAbortTheCall) {
  struct Case {
    const char* name;
    std::function<void(VarnelTree&)> breakTree;
    arma::Mat<float> X;
    std::string message;  // a leading ':' takes the operation's name as prefix
  };
  // Traced on kX: a single child leaves partition 1 of the root unmatched. Child 5 equals the node
  // count. With node 2's first child set to 0, column 0 goes root → node 2 → root. Reading two
  // rows makes FakeRouter refuse. kX.rows(0, 0) lacks row 1, which the root reads.
  const std::vector<Case> cases = {
      {"root has one child", [](VarnelTree& m) { m.childIndices[0] = {1}; }, kX,
       ": child partition out of range"},
      {"child id past the nodes", [](VarnelTree& m) { m.childIndices[0] = {1, 5}; }, kX,
       ": child node index out of range"},
      {"child lists loop", [](VarnelTree& m) { m.childIndices[2] = {0, 4}; }, kX,
       ": child indices form a cycle"},
      // Column 2 reaches node 2's bin 1, which its map does not cover.
      {"bin map too short", [](VarnelTree& m) { m.nodes[2].binToPartition = {0}; }, kX,
       "bin out of range"},
      {"no router", [](VarnelTree& m) { m.nodes[0].innerDiscretizer.reset(); }, kX,
       "innerDiscretizer is not set"},
      {"empty bin map", [](VarnelTree& m) { m.nodes[2].binToPartition.clear(); }, kX,
       "binToPartition is empty"},
      {"router's own error", [](VarnelTree& m) { m.nodes[2].routingFeatures = {0, 1}; }, kX,
       "FakeRouter: expects one value"},
      {"X lacks the root's row", [](VarnelTree&) {}, kX.rows(0, 0),
       "gatherRoutingFeatureValues: routing feature index out of range for X"},
      {"internal node without routing rows",
       [](VarnelTree& m) { m.nodes[0].routingFeatures.clear(); }, kX, "routingFeatures is empty"},
  };
  for (const Operation& op : operations()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(op.name + " / " + c.name);
      std::unique_ptr<VarnelTree> model = fixedModelFor(op);
      c.breakTree(*model);
      // A leading ':' marks walk checks reported under the calling operation. Other messages come
      // from a node, the router or the gathering step, and carry their own prefix.
      const std::string expected = c.message[0] == ':' ? op.name + c.message : c.message;
      EXPECT_EQ(thrownMessage([&] { op.call(*model, c.X); }), expected);
    }
  }
}

TEST(ModelPrediction, LeafStatisticsAreFoundByTheLeafsId) {
  RegressionVarnelTree regression = fixedRegressor();
  // Node 3 sits at position 3, but an id of 5 points past the five entries of leafPredictions.
  // This shows that lookup uses the id, not the position.
  regression.nodes[3].id = 5;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { regression.predict(kX); }),
            "RegressionVarnelTree::predict: leaf prediction index out of range");
  regression.nodes[3].id = 1;  // leaf 3 now reads leaf 1's values
  EXPECT_EQ(regression.predict(kX).col(0)(0), 1.5);

  ClassificationVarnelTree classification = fixedClassifier();
  // Leaf 4 is reached by columns 2 and 3. predict and predictProba report the failed lookup, each
  // under its own name.
  classification.nodes[4].id = 5;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { classification.predict(kX); }),
            "ClassificationVarnelTree::predict: leaf class counts index out of range");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { classification.predictProba(kX); }),
            "ClassificationVarnelTree::predictProba: leaf class counts index out of range");
}

TEST(ModelPrediction, LeafCountsOfAnotherOutputCountFailTheClassColumn) {
  ClassificationVarnelTree model = fixedClassifier();
  // Leaf 1 now has counts for output 0 only. Column 1 reaches it, so predict fails when picking
  // output 1's class.
  model.classCounts[1] = {{0, 3, 3}};
  EXPECT_THROW(model.predict(kX), std::logic_error);
  // Probabilities treat the missing output like missing counts: uniform.
  EXPECT_EQ(model.predictProba(kX)[1](0, 1), 0.5f);
  // Without a class count for every output there is no matrix height to give.
  model.classesPerOutput = {3};
  // classesPerOutput now has one entry, while numOutputs is still 2.
  EXPECT_EQ(thrownMessage<std::logic_error>([&] { model.predictProba(kX); }),
            "ClassificationVarnelTree::predictProba: classesPerOutput/numOutputs size mismatch");
}

TEST(ModelPrediction, SingleLeafTreeNeverReadsX) {
  ClassificationVarnelTree classification(Gini, {2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
  classification.classesPerOutput = {4, 2};
  classification.numOutputs = 2;
  // The root is itself a leaf, so no router reads X, and even a matrix without rows yields one
  // prediction per column.
  classification.nodes = {leafNode(0)};
  classification.childIndices = {{}};
  classification.classCounts = {{{1, 4, 4, 0}, {3, 3}}};  // ties: lowest class
  classification.fitted = true;
  RegressionVarnelTree regression(SquaredError, 2, {}, {}, {}, 0, {}, 0, 0.0);
  regression.nodes = {leafNode(0)};
  regression.childIndices = {{}};
  regression.leafPredictions = {{-0.25}};
  regression.fitted = true;

  // Zero rows but three columns: the column count alone sets the width of every result.
  const arma::Mat<float> noRows(0, 3);
  const arma::Mat<arma::uword> classes = classification.predict(noRows);
  ASSERT_EQ(classes.n_rows, 2u);
  ASSERT_EQ(classes.n_cols, 3u);
  EXPECT_TRUE(arma::all(classes.row(0) == 1));
  EXPECT_TRUE(arma::all(classes.row(1) == 0));
  const std::vector<arma::Mat<float>> proba = classification.predictProba(noRows);
  // The counts {1, 4, 4, 0} sum to 9, giving 1/9, 4/9, 4/9 and 0 in every column.
  EXPECT_TRUE(arma::all(proba[0].col(2) == arma::Col<float>({1.0f / 9, 4.0f / 9, 4.0f / 9, 0})));
  const arma::Mat<double> values = regression.predict(noRows);
  EXPECT_TRUE(arma::all(arma::vectorise(values == arma::Mat<double>(1, 3).fill(-0.25))));
}

TEST(ModelPrediction, ZeroColumnsGiveEmptyResultsOfTheRightHeight) {
  // Two rows and no columns. Result heights still come from numOutputs and classesPerOutput: 2
  // outputs, with 3 and 2 classes.
  const arma::Mat<float> noSamples(2, 0);
  const ClassificationVarnelTree classification = fixedClassifier();
  const arma::Mat<arma::uword> classes = classification.predict(noSamples);
  EXPECT_EQ(classes.n_rows, 2u);
  EXPECT_EQ(classes.n_cols, 0u);
  const std::vector<arma::Mat<float>> proba = classification.predictProba(noSamples);
  ASSERT_EQ(proba.size(), 2u);
  EXPECT_EQ(proba[0].n_rows, 3u);
  EXPECT_EQ(proba[1].n_rows, 2u);
  EXPECT_EQ(proba[0].n_cols + proba[1].n_cols, 0u);
  const arma::Mat<double> values = fixedRegressor().predict(noSamples);
  EXPECT_EQ(values.n_rows, 2u);
  EXPECT_EQ(values.n_cols, 0u);
}

TEST(ModelPrediction, ArgmaxTakesTheFirstStrictMaximumPerOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Counts counts;
    std::vector<arma::uword> expected;
  };
  // Only a strictly larger count replaces the running maximum. Comparisons with NaN are false, so
  // a leading NaN keeps class 0, and a later NaN is passed over.
  const std::vector<Case> cases = {
      {"tie goes low", {{0, 3, 3}}, {1}},
      {"all zero", {{0, 0, 0}}, {0}},
      {"last wins", {{1, 2, 3}}, {2}},
      {"negative", {{-1, -2}}, {0}},
      {"nan first stays", {{nan, 5}}, {0}},
      {"nan later loses", {{1, nan, 0.5}}, {0}},
      {"per output", {{1, 0}, {0, 0, 2}, {7}}, {0, 2, 0}},
      {"no outputs", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argmaxPerOutput(c.counts), c.expected);
  }
  // An empty count list fails even when it follows a valid output.
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { argmaxPerOutput({{1, 2}, {}}); }),
            "classification counts cannot be empty");
}

TEST(ModelPrediction, OnlyCountsSummingToZeroOrLessGiveUniformProbabilities) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<double> counts;
    std::vector<float> proba;
  };
  // {1, 3} sums to 4, giving 0.25 and 0.75. {-1, 1} sums to 0 and {-1, 0.5} to -0.5, both uniform.
  // A NaN sum fails the zero-or-less test, so the division yields NaN.
  const std::vector<Case> cases = {
      {{1, 3}, {0.25f, 0.75f}},
      {{0, 0}, {0.5f, 0.5f}},
      {{-1, 1}, {0.5f, 0.5f}},
      {{-1, 0.5}, {0.5f, 0.5f}},
      {{nan, 1}, {nan, nan}},  // a NaN sum divides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counts));
    ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
    model.classesPerOutput = {2};
    model.nodes = {leafNode(0)};
    model.childIndices = {{}};
    model.classCounts = {{c.counts}};
    model.fitted = true;
    // A 1x1 input is enough, since the single-leaf root never reads it.
    const arma::Mat<float> proba = model.predictProba(arma::Mat<float>(1, 1))[0];
    for (arma::uword k = 0; k < 2; ++k) {
      if (std::isnan(c.proba[k])) {
        EXPECT_TRUE(std::isnan(proba(k, 0)));
      } else {
        EXPECT_EQ(proba(k, 0), c.proba[k]);
      }
    }
  }
}

TEST(ModelPrediction, UniformProbabilitiesAreOneOverKInSinglePrecision) {
  // A leaf without counts gives 1 / K to every class, with K converted to float first. The
  // two orders of rounding differ only once K has more bits than a float: 2^24 + 1 becomes
  // 2^24 (one 64 MiB column).
  const arma::uword K = (arma::uword{1} << 24) + 1;
  ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.classesPerOutput = {K};
  model.numOutputs = 1;
  model.nodes = {leafNode(0)};
  model.childIndices = {{}};
  model.classCounts = {{{}}};
  model.fitted = true;
  const std::vector<arma::Mat<float>> proba = model.predictProba(arma::Mat<float>(1, 1));
  ASSERT_EQ(proba.size(), 1u);
  ASSERT_EQ(proba[0].n_rows, K);
  // Converted to float, K rounds to 2^24, so 1/K comes out as exactly 2^-24 in both the first and
  // the last row.
  EXPECT_EQ(proba[0](0, 0), 0x1p-24f);
  EXPECT_EQ(proba[0](K - 1, 0), 0x1p-24f);
}

TEST(ModelPrediction, TableAndNodeRoutingPredictTheSameBitForBit) {
  std::mt19937_64 gen(41);
  for (const prediction_fixtures::TreeCase& c : prediction_fixtures::treeCases()) {
    SCOPED_TRACE(c.name);
    // Each fixture case is fitted on 400 draws and probed with 300 columns, which must be at least
    // its node count.
    const auto model = prediction_fixtures::fitCase(c, prediction_fixtures::draw(400, 2, gen));
    expectTableAgreesWithNodeRouting(*model, prediction_fixtures::probeX(*model, 300, gen));
  }
}

TEST(ModelPrediction, TableFollowsRoutersARefinementInstalled) {
  std::mt19937_64 gen(43);
  for (const prediction_fixtures::TreeCase& c : prediction_fixtures::treeCases()) {
    SCOPED_TRACE(c.name);
    const auto model = prediction_fixtures::fitCase(c, prediction_fixtures::draw(400, 2, gen));
    const arma::Mat<float> X = prediction_fixtures::probeX(*model, 300, gen);
    // Refinement data whose labels follow another feature, so that routers change.
    prediction_fixtures::Draw refineData = prediction_fixtures::draw(400, 2, gen);
    // Swapping rows 0 and 2 of the refinement X moves the feature the labels follow, so refinement
    // has reason to replace routers.
    refineData.X.swap_rows(0, 2);
    const arma::Mat<arma::uword> labels = refineData.labels.rows(0, c.outputs - 1);
    const arma::Mat<float> targets = refineData.targets.rows(0, c.outputs - 1);
    std::unique_ptr<zel::ZelAdapter> adapter;
    if (c.classification) {
      adapter = std::make_unique<zel::ClassificationZelAdapter>(
          static_cast<ClassificationVarnelTree&>(*model), refineData.X, labels, refineData.w);
    } else {
      adapter = std::make_unique<zel::RegressionZelAdapter>(
          static_cast<RegressionVarnelTree&>(*model), refineData.X, targets, refineData.w);
    }
    // The node list is copied before refinement, so comparing router pointers afterwards counts
    // the nodes whose router was replaced.
    const std::vector<ShapeFunctionNode> fitted = model->nodes;
    zel::refine(*adapter, 3, 0.0, 1.1);
    arma::uword replaced = 0;
    for (arma::uword i = 0; i < fitted.size(); ++i) {
      replaced += model->nodes[i].innerDiscretizer != fitted[i].innerDiscretizer ? 1 : 0;
    }
    EXPECT_GT(replaced, 0u);
    expectTableAgreesWithNodeRouting(*model, X);
    // The probe drawn for the fitted model is checked along with a fresh probe drawn for the
    // refined one.
    expectTableAgreesWithNodeRouting(*model, prediction_fixtures::probeX(*model, 300, gen));
  }
}

TEST(ModelPrediction, TableAndNodeRoutingFailAlikeOnMalformedNodes) {
  // Random damage to random internal nodes of fitted trees: the call on all of X fails with
  // the error of the first failing column, or predicts what node routing predicts.
  std::mt19937_64 gen(47);
  // pick(n) gives an index below n, so n must be nonzero.
  const auto pick = [&gen](arma::uword n) { return static_cast<arma::uword>(gen() % n); };
  const std::vector<std::function<void(VarnelTree&, arma::uword)>> damage = {
      [](VarnelTree& m, arma::uword p) { m.nodes[p].binToPartition.pop_back(); },
      [&](VarnelTree& m, arma::uword p) {
        auto& map = m.nodes[p].binToPartition;
        // Writing numPartitions into the map names a partition one past the last.
        map[pick(map.size())] = m.nodes[p].numPartitions;
      },
      [&](VarnelTree& m, arma::uword p) {
        // Points a child at nodes.size() or nodes.size() + 1, both past the node list.
        m.childIndices[p][pick(m.childIndices[p].size())] = m.nodes.size() + pick(2);
      },
      [&](VarnelTree& m, arma::uword p) {
        m.childIndices[p][pick(m.childIndices[p].size())] = m.rootIndex;  // a loop
      },
      [&](VarnelTree& m, arma::uword p) {
        m.childIndices[p][pick(m.childIndices[p].size())] = pick(m.nodes.size());
      },
      [](VarnelTree& m, arma::uword p) { m.nodes[p].innerDiscretizer.reset(); },
      [](VarnelTree& m, arma::uword p) { m.nodes[p].binToPartition.clear(); },
      [](VarnelTree& m, arma::uword p) { m.nodes[p].routingFeatures.clear(); },
      [](VarnelTree& m, arma::uword p) { m.nodes[p].routingFeatures.push_back(7); },  // past X
      [](VarnelTree& m, arma::uword p) { m.nodes[p].routingFeatures.push_back(0); },
      [&](VarnelTree& m, arma::uword p) {  // another node's router, bins and all
        m.nodes[p].innerDiscretizer = m.nodes[pick(m.nodes.size())].innerDiscretizer;
      },
      [&](VarnelTree& m, arma::uword p) { m.nodes[p].routingFeatures = {pick(4)}; },
      [](VarnelTree& m, arma::uword p) { m.nodes[p].makeLeaf(); },
  };
  for (const prediction_fixtures::TreeCase& c : prediction_fixtures::treeCases()) {
    SCOPED_TRACE(c.name);
    const auto fitted = prediction_fixtures::fitCase(c, prediction_fixtures::draw(300, 2, gen));
    const arma::Mat<float> X = prediction_fixtures::probeX(*fitted, 200, gen);
    std::vector<arma::uword> internal;
    for (arma::uword i = 0; i < fitted->nodes.size(); ++i) {
      if (!fitted->nodes[i].isLeaf) internal.push_back(i);
    }
    // Damage targets internal nodes only, so a fixture that fitted to a single leaf fails here.
    ASSERT_FALSE(internal.empty());
    for (int trial = 0; trial < 40; ++trial) {
      // Each trial damages a fresh copy, leaving the fitted model intact for the next trial.
      const auto model = copyOf(*fitted);
      testing::Message applied;
      // Even trials apply one damage, odd trials two.
      for (int d = 0; d < 1 + trial % 2; ++d) {
        const arma::uword kind = pick(damage.size());
        const arma::uword position = internal[pick(internal.size())];
        // A node turned into a leaf by the first damage is skipped, so a trial may apply fewer
        // damages than planned.
        if (model->nodes[position].isLeaf) continue;
        damage[kind](*model, position);
        applied << " damage " << kind << " at node " << position;
      }
      SCOPED_TRACE(applied);
      expectTableAgreesWithNodeRouting(*model, X);
    }
  }
}
