/*
 * Checks the univariate threshold splitters (Gini, entropy, squared error, absolute error) in two
 * ways. First, each chosen split is compared with a from-scratch evaluation of every admissible
 * threshold. Second, the splitters' flat scan is compared bit for bit with a reference scan on
 * nested statistics. Random sorted values with ties and near-ties, and weights with zeros, feed
 * both. checkRootAndChildren covers the root and its two children, while
 * expectTreeMatchesReference grows the whole tree depth-first and runs referenceScan on each node
 * before findBestSplit changes it. The remaining tests pin small hand-worked cases: the 1e-7 gap,
 * pure splits, tie breaking, predictions and error messages.
 */
#include <gtest/gtest.h>

#include <armadillo>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/classification_splitters.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/squared_error_splitter.hpp"

namespace {

// Starting value for the reference scan's best score, and the upperBound expected on a root and on
// a right child.
constexpr double kInf = std::numeric_limits<double>::infinity();

using Stats = std::vector<std::vector<double>>;

// Random sorted feature values with many ties and some neighbours closer than the 1e-7 gap.
arma::Row<float> randomSortedValues(std::mt19937_64& rng, arma::uword n) {
  arma::Row<float> v(n);
  for (arma::uword i = 0; i < n; ++i) {
    // x is one of the integers 0..7; r selects a variant, with r == 0 moving x to the next float
    // above it and r == 1 adding 2e-6.
    const auto r = rng() % 10;
    float x = static_cast<float>(rng() % 8);
    if (r == 0) x = std::nextafter(x, 100.0f);  // not separable from x
    if (r == 1) x += 2e-6f;                     // separable from x
    v[i] = x;
  }
  // Values are sorted because every scan below assumes ascending order; drawing from only eight
  // base values makes exact ties common.
  return arma::sort(v);
}

arma::Row<float> randomWeights(std::mt19937_64& rng, arma::uword n) {
  arma::Row<float> w(n);
  for (arma::uword i = 0; i < n; ++i) {
    // Nonzero weights are k/400 for k in 0..999, so at most 2.4975; a zero can also come from k ==
    // 0, not only from the one-in-seven branch.
    w[i] = (rng() % 7 == 0) ? 0.0f : static_cast<float>(rng() % 1000) / 400.0f;
  }
  return w;
}

// One threshold position as a fresh evaluation sees it.
struct BruteSplit {
  // First position of the right side; the left side is start..j-1.
  arma::uword j = 0;
  // Minus the weight-scaled impurity sum of both sides, so larger is better.
  double score = 0.0;
  // Scaled by the node's share of the weight of the whole row, not only of the node.
  double gain = 0.0;
  double threshold = 0.0;
  double leftImpurity = 0.0;
  double rightImpurity = 0.0;
};

// Every admissible threshold of [start, end], each side evaluated from scratch.
// sideImpurity(a, b) is the impurity of positions a..b. With sidesNeedWeight a threshold
// that leaves one side without weight is not admissible.
template <typename SideImpurity>
std::vector<BruteSplit> bruteForceSplits(const arma::Row<float>& values,
                                         const arma::Row<float>& weights, arma::uword start,
                                         arma::uword end, arma::uword minLeafSize,
                                         double nodeImpurity, SideImpurity sideImpurity,
                                         bool sidesNeedWeight) {
  std::vector<BruteSplit> out;
  // Summed as doubles over every position, so the gain of a child is scaled relative to the root's
  // weight.
  const double total = arma::accu(arma::conv_to<arma::vec>::from(weights));
  double nodeWeight = 0.0;
  for (arma::uword p = start; p <= end; ++p) nodeWeight += weights[p];
  // For example, three positions with minLeafSize 2 need four, so no threshold is admissible; a
  // weightless node also yields none.
  if (end - start + 1 < 2 * minLeafSize || nodeWeight <= 0.0) return out;
  for (arma::uword j = start + 1; j <= end; ++j) {
    const arma::uword nl = j - start;
    const arma::uword nr = end - j + 1;
    if (nl < minLeafSize || nr < minLeafSize) continue;
    const float lo = values[j - 1];
    const float hi = values[j];
    // The sum lo + 1e-7f is rounded to float before the comparison: at 1000 it rounds back to
    // 1000, so the next float up is already separable. The negated form also rejects NaN.
    if (!(hi > lo + 1e-7f)) continue;
    double wl = 0.0, wr = 0.0;
    for (arma::uword p = start; p < j; ++p) wl += weights[p];
    for (arma::uword p = j; p <= end; ++p) wr += weights[p];
    // Only the squared-error test passes true; the classification splitters may leave one side
    // without weight.
    if (sidesNeedWeight && (wl <= 0.0 || wr <= 0.0)) continue;
    BruteSplit s;
    s.j = j;
    s.leftImpurity = sideImpurity(start, j - 1);
    s.rightImpurity = sideImpurity(j, end);
    // Example: left weight 2 with impurity 0 and right weight 2 with impurity 0.5 give a score of
    // -1.
    s.score = -wr * s.rightImpurity - wl * s.leftImpurity;
    const double w = nodeWeight;
    // Example from the pure-split test: node weight 4 of total 4, node impurity 0.5 and pure
    // children give a gain of 0.5.
    s.gain = (w / total) * (nodeImpurity - (wr / w * s.rightImpurity + wl / w * s.leftImpurity));
    // Same double midpoint formula the splitters use, so the thresholds can be compared exactly.
    s.threshold = 0.5 * lo + 0.5 * static_cast<double>(hi);
    out.push_back(s);
  }
  return out;
}

// The splitter's choice must be the best fresh evaluation: the same position whenever the
// best score is clear of the runner-up, an equally good one otherwise.
void expectMatchesBruteForce(const UnivariateSplitCandidate& c, bool found,
                             const std::vector<BruteSplit>& brute, const std::string& context) {
  // The splitter must report a split exactly when at least one admissible threshold exists.
  ASSERT_EQ(found, !brute.empty()) << context;
  if (!found) return;
  const double tol = 1e-9;
  const BruteSplit* best = &brute.front();
  for (const BruteSplit& s : brute) {
    // Only a score higher by more than tol replaces best, so among near-equal scores the earliest
    // position is kept.
    if (s.score > best->score + tol) best = &s;
  }
  const BruteSplit* chosen = nullptr;
  for (const BruteSplit& s : brute) {
    // Finds the brute-force entry at the splitter's right start; none means the splitter chose a
    // position the brute force rejects.
    if (s.j == c.rightStart) chosen = &s;
  }
  ASSERT_NE(chosen, nullptr) << context << " chose an inadmissible position " << c.rightStart;
  EXPECT_NEAR(chosen->score, best->score, tol) << context;
  bool clearWinner = true;
  for (const BruteSplit& s : brute) {
    // Any other score within 10 * tol makes the winner ambiguous, so the exact position is then
    // not required.
    if (&s != best && std::abs(s.score - best->score) <= 10 * tol) clearWinner = false;
  }
  if (clearWinner) {
    EXPECT_EQ(c.rightStart, best->j) << context;
  }
  // Compared exactly rather than within a tolerance, since both sides compute the same midpoint
  // from the same floats.
  EXPECT_EQ(c.threshold, chosen->threshold) << context;
  EXPECT_NEAR(c.gain, chosen->gain, tol) << context;
  EXPECT_NEAR(c.leftImpurity, chosen->leftImpurity, tol) << context;
  EXPECT_NEAR(c.rightImpurity, chosen->rightImpurity, tol) << context;
  // The bookkeeping must tile the node: left begins at start, right follows leftEnd, and counts
  // and weights add up to the node's.
  EXPECT_EQ(c.leftStart, c.start) << context;
  EXPECT_EQ(c.leftEnd + 1, c.rightStart) << context;
  EXPECT_EQ(c.leftCount, c.rightStart - c.start) << context;
  EXPECT_EQ(c.rightCount, c.end - c.rightStart + 1) << context;
  EXPECT_NEAR(c.leftWeight + c.rightWeight, c.weight, 1e-9) << context;
}

// Runs the splitter on the root and, when it splits, on both children; checks each against
// the brute force and checks that the children's cached statistics reproduce, bit for bit,
// the impurities the parent's scan recorded for them.
template <typename SplitterT, typename SideImpurity>
void checkRootAndChildren(SplitterT& splitter, const arma::Row<float>& values,
                          const arma::Row<float>& weights, arma::uword minLeafSize,
                          SideImpurity sideImpurity, const std::string& context,
                          bool sidesNeedWeight = false) {
  UnivariateSplitCandidate root = splitter.rootCandidate();
  // The root's cached impurity must agree with the impurity over all positions.
  EXPECT_NEAR(root.impurity, sideImpurity(0, values.n_elem - 1), 1e-9) << context;
  const bool found = splitter.findBestSplit(root, minLeafSize);
  expectMatchesBruteForce(
      root, found,
      bruteForceSplits(values, weights, 0, values.n_elem - 1, minLeafSize, root.impurity,
                       sideImpurity, sidesNeedWeight),
      context + " root");
  if (!found) return;
  // Each child is taken by value because findBestSplit writes its result into the candidate.
  for (UnivariateSplitCandidate child : splitter.makeChildren(root)) {
    // The impurity recomputed from the child's cached statistics must equal, exactly, what
    // makeChildren stored from the parent's scan.
    EXPECT_EQ(splitter.candidateImpurity(child), child.impurity) << context;
    const bool childFound = splitter.findBestSplit(child, minLeafSize);
    // The child's brute force uses the child's impurity as node impurity, while the gain is still
    // scaled by the whole row's weight.
    expectMatchesBruteForce(child, childFound,
                            bruteForceSplits(values, weights, child.start, child.end, minLeafSize,
                                             child.impurity, sideImpurity, sidesNeedWeight),
                            context + " child " + std::to_string(child.start));
  }
}

// For each output, one bin per class holding the summed weight of positions a..b with that label;
// labels index the bins directly, so each must be below classes[o].
Stats classWeights(const arma::Mat<arma::uword>& labels, const arma::Row<float>& weights,
                   const std::vector<arma::uword>& classes, arma::uword a, arma::uword b) {
  Stats s(labels.n_rows);
  for (arma::uword o = 0; o < labels.n_rows; ++o) {
    s[o].assign(classes[o], 0.0);
    for (arma::uword p = a; p <= b; ++p) s[o][labels(o, p)] += weights[p];
  }
  return s;
}

// Per output, the pair [sum of w*y, sum of w*y*y] in double. Example: targets 2, 6, 100 with
// weights 1, 3, 0 give 20 and 112.
Stats squaredSums(const arma::Mat<float>& targets, const arma::Row<float>& weights, arma::uword a,
                  arma::uword b) {
  Stats s(targets.n_rows, std::vector<double>(2, 0.0));
  for (arma::uword o = 0; o < targets.n_rows; ++o) {
    for (arma::uword p = a; p <= b; ++p) {
      const double y = targets(o, p);
      s[o][0] += y * weights[p];
      s[o][1] += y * weights[p] * y;
    }
  }
  return s;
}

// Inclusive of both ends, summed in double.
double rangeWeight(const arma::Row<float>& weights, arma::uword a, arma::uword b) {
  double w = 0.0;
  for (arma::uword p = a; p <= b; ++p) w += weights[p];
  return w;
}

// Two positions, labels 0 and 1: whether a threshold is placed, and where.
struct TwoPoint {
  float lo;
  float hi;
};

// Two unit-weight samples with different labels, so any admissible threshold separates them
// perfectly and only the gap decides whether a split is found.
bool splitsTwoPoints(TwoPoint t, double* threshold) {
  const arma::Row<float> values{t.lo, t.hi};
  const arma::Row<float> weights{1.0f, 1.0f};
  const arma::Mat<arma::uword> labels{{0, 1}};
  GiniSplitter s(values, weights, 1, labels, {2});
  UnivariateSplitCandidate root = s.rootCandidate();
  const bool found = s.findBestSplit(root, 1);
  // Written even when no split is found, in which case it holds whatever the candidate kept.
  if (threshold) *threshold = root.threshold;
  return found;
}


// Bit patterns are compared so that 0.0 and -0.0 differ and equal NaNs match, unlike with ==.
bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Sizes are compared at both levels first, then every element by bits.
bool sameBits(const Stats& a, const Stats& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t o = 0; o < a.size(); ++o) {
    if (a[o].size() != b[o].size()) return false;
    for (std::size_t k = 0; k < a[o].size(); ++k) {
      if (!sameBits(a[o][k], b[o][k])) return false;
    }
  }
  return true;
}

// The threshold scan written out on the nested statistics of the splitter's interface: fresh
// vectors for both sides, moved one position at a time, copied at every improvement, with
// the impurities of the nested forms. The splitters' flat scan must agree bit for bit.
struct ReferenceSplit {
  bool found = false;
  UnivariateSplitCandidate candidate;
  // Snapshots of both sides' statistics at the best position, which the children's cached
  // statistics must reproduce.
  Stats left, right;
};

template <typename SplitterT>
ReferenceSplit referenceScan(SplitterT& s, const UnivariateSplitCandidate& node,
                             const arma::Row<float>& values, const arma::Row<float>& weights,
                             arma::uword minLeafSize) {
  const arma::uword n = values.n_elem;
  ReferenceSplit out;
  out.candidate = node;
  // Left starts empty and right holds the whole node, so moving samples one at a time keeps both
  // sides in step with j.
  Stats left = s.emptyStats();
  Stats right = s.partitionStats(node);
  // Returns before any scanning, leaving the candidate as the node was given.
  if (node.count < 2 * minLeafSize || node.weight <= 0.0) return out;
  std::vector<double> prefix(n + 1, 0.0);  // the weights' running sums, in double
  // prefix[i] is the weight of positions 0..i-1, so a side's weight is a difference such as
  // prefix[j] - prefix[start].
  for (arma::uword i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(weights[i]);

  UnivariateSplitCandidate& c = out.candidate;
  double best = -kInf;
  double lo = 0.0, hi = 0.0;
  for (arma::uword j = node.start + 1; j <= node.end; ++j) {
    // The scan ends at the first non-finite value; no threshold at or beyond it is tried.
    if (!std::isfinite(values[j])) break;
    // The move happens before any admissibility check, so the statistics stay correct even for
    // positions that are skipped.
    s.moveSample(right, left, j - 1);
    const arma::uword nl = j - node.start;
    const arma::uword nr = node.end - j + 1;
    // The left side only grows, so later positions may still qualify; the right side only shrinks,
    // so once it is too small the scan can stop.
    if (nl < minLeafSize) continue;
    if (nr < minLeafSize) break;
    if (!(values[j] > values[j - 1] + 1e-7f)) continue;
    const double wl = prefix[j] - prefix[node.start];
    const double wr = prefix[node.end + 1] - prefix[j];
    // Whether a weightless side is allowed is a static property of the splitter type; the negated
    // test also rejects NaN weights.
    if (SplitterT::kLeavesNeedWeight && !(wl > 0.0 && wr > 0.0)) continue;
    const double il = s.impurity(left, node.start, j - 1);
    const double ir = s.impurity(right, j, node.end);
    const double score = -wr * ir - wl * il;
    // Strict comparison keeps the first of equal scores. Example: values 1, 2, 3 with labels 0, 1,
    // 0 score -1 at both j = 1 and j = 2, so j = 1 and threshold 1.5 win.
    if (!(score > best)) continue;
    best = score;
    out.found = true;
    lo = values[j - 1];
    hi = values[j];
    c.leftStart = node.start;
    c.leftEnd = j - 1;
    c.leftCount = nl;
    c.leftWeight = wl;
    c.leftImpurity = il;
    c.rightStart = j;
    c.rightEnd = node.end;
    c.rightCount = nr;
    c.rightWeight = wr;
    c.rightImpurity = ir;
    // The statistics are copied at each improvement, since later moves change left and right.
    out.left = left;
    out.right = right;
  }
  if (!out.found) return out;
  c.threshold = 0.5 * lo + 0.5 * hi;
  // If the midpoint lands on hi or is not finite, lo is used, so the threshold stays below hi.
  if (c.threshold == hi || !std::isfinite(c.threshold)) c.threshold = lo;
  const double w = node.weight;
  // The share is node weight over total weight, falling back to node count over n when the whole
  // row has no weight.
  const double share = prefix[n] > 0.0 ? w / prefix[n] : static_cast<double>(node.count) / n;
  c.gain = share * (node.impurity - (c.rightWeight / w * c.rightImpurity +
                                     c.leftWeight / w * c.leftImpurity));
  return out;
}

void expectSameCandidate(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b,
                         const std::string& context) {
  EXPECT_EQ(a.depth, b.depth) << context;
  EXPECT_EQ(a.start, b.start) << context;
  EXPECT_EQ(a.end, b.end) << context;
  EXPECT_EQ(a.count, b.count) << context;
  EXPECT_EQ(a.leftStart, b.leftStart) << context;
  EXPECT_EQ(a.leftEnd, b.leftEnd) << context;
  EXPECT_EQ(a.rightStart, b.rightStart) << context;
  EXPECT_EQ(a.rightEnd, b.rightEnd) << context;
  EXPECT_EQ(a.leftCount, b.leftCount) << context;
  EXPECT_EQ(a.rightCount, b.rightCount) << context;
  // Every double field is compared by bits; the name identifies which field differs.
  for (auto [x, y, name] : {std::tuple{a.weight, b.weight, "weight"},
                            std::tuple{a.impurity, b.impurity, "impurity"},
                            std::tuple{a.gain, b.gain, "gain"},
                            std::tuple{a.threshold, b.threshold, "threshold"},
                            std::tuple{a.upperBound, b.upperBound, "upperBound"},
                            std::tuple{a.leftWeight, b.leftWeight, "leftWeight"},
                            std::tuple{a.rightWeight, b.rightWeight, "rightWeight"},
                            std::tuple{a.leftImpurity, b.leftImpurity, "leftImpurity"},
                            std::tuple{a.rightImpurity, b.rightImpurity, "rightImpurity"}}) {
    EXPECT_TRUE(sameBits(x, y)) << context << " " << name << ": " << x << " vs " << y;
  }
}

// Grows the whole tree depth-first and checks every candidate's split, and the statistics
// its children are given, against the reference scan.
template <typename SplitterT>
void expectTreeMatchesReference(SplitterT& s, const arma::Row<float>& values,
                                const arma::Row<float>& weights, arma::uword minLeafSize,
                                const std::string& context) {
  // Used as a stack: the last child pushed is split next, giving a depth-first walk.
  std::vector<UnivariateSplitCandidate> open{s.rootCandidate()};
  // The root's impurity must equal, by bits, the impurity recomputed from its partition
  // statistics.
  EXPECT_TRUE(sameBits(open[0].impurity, s.impurity(s.partitionStats(open[0]), 0, values.n_elem - 1)))
      << context;
  while (!open.empty()) {
    UnivariateSplitCandidate c = open.back();
    open.pop_back();
    const std::string where = context + " node [" + std::to_string(c.start) + ", " +
                              std::to_string(c.end) + "]";
    // The reference runs first because findBestSplit overwrites c; the reference must see the node
    // as the parent left it.
    const ReferenceSplit reference = referenceScan(s, c, values, weights, minLeafSize);
    const bool found = s.findBestSplit(c, minLeafSize);
    ASSERT_EQ(found, reference.found) << where;
    expectSameCandidate(c, reference.candidate, where);
    if (!found) {
      // A leaf: what its bin keeps, summed afresh in position order.
      Stats fresh = s.emptyStats();
      Stats removed = s.emptyStats();
      double weight = 0.0;
      for (arma::uword p = c.start; p <= c.end; ++p) {
        // Moving every position in order from an empty side into fresh builds the statistics a
        // leaf should hold, summed in position order.
        s.moveSample(removed, fresh, p);
        weight += static_cast<double>(weights[p]);
      }
      UnivariateSplitCandidate leaf = c;
      s.settleLeaf(leaf);
      // settleLeaf must give the same weight as a sequential float-to-double sum over the leaf.
      EXPECT_TRUE(sameBits(leaf.weight, weight)) << where;
      // Squared-error sums keep the scan's running form.
      if constexpr (std::is_base_of_v<ClassificationSplitter, SplitterT>) {
        EXPECT_TRUE(sameBits(s.partitionStats(leaf), fresh)) << where << " settled";
      }
      continue;
    }
    for (const UnivariateSplitCandidate& child : s.makeChildren(c)) {
      // The left child is recognised by sharing its parent's start.
      const bool isLeft = child.start == c.start;
      // Each child's cached statistics must equal the snapshot the reference scan took at the
      // chosen position.
      EXPECT_TRUE(sameBits(s.partitionStats(child), isLeft ? reference.left : reference.right))
          << where << (isLeft ? " left" : " right");
      EXPECT_TRUE(sameBits(s.candidateImpurity(child), child.impurity)) << where;
      open.push_back(child);
    }
  }
}

// Weights and targets over thirty orders of magnitude either way, zeros and exact ties.
float adversarialMagnitude(std::mt19937_64& rng) {
  // Six roughly even cases; the last gives multiples of 1e15 from 0 to 6e15.
  switch (rng() % 6) {
    case 0: return 0.0f;
    case 1: return 1e-30f;
    case 2: return 1e30f;
    case 3: return 1.0f;
    case 4: return static_cast<float>(rng() % 1000) * 1e-3f;
    default: return static_cast<float>(rng() % 7) * 1e15f;
  }
}

}  // namespace

TEST(UnivariateSplitters, ClassificationMatchesBruteForceOnRandomWeightedData) {
  std::mt19937_64 rng(7);
  const std::vector<arma::uword> classes{3, 2};
  for (int trial = 0; trial < 300; ++trial) {
    // Between 2 and 41 positions.
    const arma::uword n = 2 + rng() % 40;
    const arma::Row<float> values = randomSortedValues(rng, n);
    const arma::Row<float> weights = randomWeights(rng, n);
    arma::Mat<arma::uword> labels(2, n);
    for (arma::uword p = 0; p < n; ++p) {
      labels(0, p) = rng() % 3;
      labels(1, p) = rng() % 2;
    }
    // Ranges over 0..4, including 0, which behaves like 1.
    const arma::uword minLeafSize = trial % 5;
    const std::string context = "trial " + std::to_string(trial);
    {
      // Two outputs, with three and two classes.
      GiniSplitter s(values, weights, 2, labels, classes);
      checkRootAndChildren(s, values, weights, minLeafSize,
                           [&](arma::uword a, arma::uword b) {
                             return giniImpurity(classWeights(labels, weights, classes, a, b));
                           },
                           "gini " + context);
    }
    {
      EntropySplitter s(values, weights, 2, labels, classes);
      checkRootAndChildren(s, values, weights, minLeafSize,
                           [&](arma::uword a, arma::uword b) {
                             return entropyImpurity(classWeights(labels, weights, classes, a, b));
                           },
                           "entropy " + context);
    }
  }
}

TEST(UnivariateSplitters, SquaredErrorMatchesBruteForceOnRandomWeightedData) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const arma::uword n = 2 + rng() % 40;
    const arma::Row<float> values = randomSortedValues(rng, n);
    const arma::Row<float> weights = randomWeights(rng, n);
    arma::Mat<float> targets(2, n);
    for (arma::uword p = 0; p < n; ++p) {
      // The first output takes multiples of 1/8 from -3 to 3.125; the second takes the integers
      // 0..4.
      targets(0, p) = static_cast<float>(rng() % 50) / 8.0f - 3.0f;
      targets(1, p) = static_cast<float>(rng() % 5);
    }
    const arma::uword minLeafSize = trial % 5;
    SquaredErrorSplitter s(values, weights, 2, targets);
    // The brute force rejects weightless sides here, as the squared-error splitter does.
    checkRootAndChildren(s, values, weights, minLeafSize,
                         [&](arma::uword a, arma::uword b) {
                           return squaredErrorImpurity(squaredSums(targets, weights, a, b),
                                                       rangeWeight(weights, a, b));
                         },
                         "squared error trial " + std::to_string(trial),
                         /*sidesNeedWeight=*/true);
  }
}

TEST(UnivariateSplitters, AbsoluteErrorMatchesBruteForceWeightedMedians) {
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 200; ++trial) {
    const arma::uword n = 2 + rng() % 30;
    const arma::Row<float> values = randomSortedValues(rng, n);
    const arma::Row<float> weights = randomWeights(rng, n);
    arma::Mat<float> targets(2, n);
    for (arma::uword p = 0; p < n; ++p) {
      targets(0, p) = static_cast<float>(rng() % 9);
      targets(1, p) = static_cast<float>(rng() % 40) / 4.0f - 5.0f;
    }
    // Per output, the weighted median and mean absolute error of positions a..b, computed from
    // scratch.
    auto sideMedians = [&](arma::uword a, arma::uword b) {
      std::vector<WeightedMedianResult> out;
      for (arma::uword o = 0; o < 2; ++o) {
        std::vector<float> ys, ws;
        for (arma::uword p = a; p <= b; ++p) {
          ys.push_back(targets(o, p));
          ws.push_back(weights[p]);
        }
        out.push_back(weightedMedianAndMae(ys, ws));
      }
      return out;
    };
    const arma::uword minLeafSize = trial % 4;
    // Built without an output count or class shape; its partition statistics are one empty vector
    // per output.
    AbsoluteErrorSplitter s(values, weights, targets);
    const std::string context = "absolute error trial " + std::to_string(trial);
    checkRootAndChildren(s, values, weights, minLeafSize,
                         [&](arma::uword a, arma::uword b) {
                           double total = 0.0;
                           for (const auto& m : sideMedians(a, b)) total += m.mae;
                           return total;
                         },
                         context);
    UnivariateSplitCandidate root = s.rootCandidate();
    const std::vector<float> prediction = s.leafPrediction(root);
    const auto medians = sideMedians(0, n - 1);
    ASSERT_EQ(prediction.size(), 2u);
    for (arma::uword o = 0; o < 2; ++o) {
      // The root prediction must equal the brute-force median cast to float.
      EXPECT_EQ(prediction[o], static_cast<float>(medians[o].median)) << context;
    }
    EXPECT_TRUE(s.partitionStats(root)[0].empty());
    EXPECT_EQ(s.partitionStats(root).size(), 2u);
  }
}

TEST(UnivariateSplitters, GapBetweenNeighboursIsTestedInSinglePrecision) {
  const struct {
    TwoPoint points;
    bool splits;
  } cases[] = {
      {{0.0f, 1e-7f}, false},
      {{0.0f, 2e-7f}, true},
      {{1.0f, std::nextafter(1.0f, 2.0f)}, false},  // 1 + 1e-7 rounds up to it
      {{1.0f, 1.0f + 0x1p-22f}, true},
      {{1000.0f, std::nextafter(1000.0f, 2000.0f)}, true},  // 1000 + 1e-7 rounds to 1000
      {{5.0f, 5.0f}, false},
  };
  // At 1, the sum 1 + 1e-7f rounds to the next float, so that float is not above it, but two steps
  // up (0x1p-22) is. At 0, a gap of 2e-7 clears 1e-7.
  for (const auto& c : cases) {
    double threshold = 0.0;
    EXPECT_EQ(splitsTwoPoints(c.points, &threshold), c.splits)
        << c.points.lo << " vs " << c.points.hi;
    if (c.splits) {
      // The threshold is the exact double midpoint and strictly below hi.
      EXPECT_EQ(threshold, 0.5 * c.points.lo + 0.5 * static_cast<double>(c.points.hi));
      EXPECT_LT(threshold, c.points.hi);
    }
  }
  double threshold = 0.0;
  ASSERT_TRUE(splitsTwoPoints({1.0f, 2.0f}, &threshold));
  EXPECT_EQ(threshold, 1.5);
  ASSERT_TRUE(splitsTwoPoints({-1.0f, 1.0f}, &threshold));
  EXPECT_EQ(threshold, 0.0);
}

TEST(UnivariateSplitters, PureSplitChildrenAndLeafSizeLimits) {
  const arma::Row<float> values{1, 2, 3, 4};
  const arma::Row<float> weights{1, 1, 1, 1};
  const arma::Mat<arma::uword> labels{{0, 0, 1, 1}};
  GiniSplitter s(values, weights, 1, labels, {2});
  UnivariateSplitCandidate root = s.rootCandidate();
  EXPECT_EQ(root.end, 3u);
  EXPECT_EQ(root.count, 4u);
  EXPECT_EQ(root.upperBound, kInf);
  // Gini impurity of two classes with equal weight: 1 - 0.25 - 0.25 = 0.5.
  EXPECT_DOUBLE_EQ(root.impurity, 0.5);

  UnivariateSplitCandidate tooSmall = root;
  // Four positions cannot give two leaves of three, so no split is found and gain and threshold
  // stay 0.
  EXPECT_FALSE(s.findBestSplit(tooSmall, 3));
  EXPECT_EQ(tooSmall.gain, 0.0);
  EXPECT_EQ(tooSmall.threshold, 0.0);

  ASSERT_TRUE(s.findBestSplit(root, 1));
  EXPECT_EQ(root.threshold, 2.5);
  EXPECT_DOUBLE_EQ(root.gain, 0.5);
  EXPECT_EQ(root.leftImpurity, 0.0);
  EXPECT_EQ(root.rightImpurity, 0.0);

  const std::vector<UnivariateSplitCandidate> children = s.makeChildren(root);
  ASSERT_EQ(children.size(), 2u);
  // makeChildren returns the right child first, then the left.
  const UnivariateSplitCandidate& right = children[0];
  const UnivariateSplitCandidate& left = children[1];
  EXPECT_EQ(right.start, 2u);
  EXPECT_EQ(right.end, 3u);
  EXPECT_EQ(right.depth, 1u);
  // The right child inherits its parent's bound, and the left child takes the split threshold 2.5
  // as its bound.
  EXPECT_EQ(right.upperBound, kInf);
  EXPECT_EQ(left.start, 0u);
  EXPECT_EQ(left.end, 1u);
  EXPECT_EQ(left.upperBound, 2.5);
  EXPECT_EQ(left.gain, 0.0);
  // Class-weight bins per output: the left side holds weight 2 of class 0, the right side weight 2
  // of class 1.
  EXPECT_EQ(s.partitionStats(left), (Stats{{2.0, 0.0}}));
  EXPECT_EQ(s.partitionStats(right), (Stats{{0.0, 2.0}}));
  EXPECT_EQ(s.leafPrediction(left), (std::vector<arma::uword>{0}));
  EXPECT_EQ(s.leafPrediction(right), (std::vector<arma::uword>{1}));

  // minLeafSize 0 behaves like 1.
  UnivariateSplitCandidate root0 = s.rootCandidate();
  ASSERT_TRUE(s.findBestSplit(root0, 0));
  EXPECT_EQ(root0.threshold, 2.5);
}

TEST(UnivariateSplitters, NoSplitWithoutWeightOrDistinctValues) {
  const arma::Mat<arma::uword> labels{{0, 1, 0, 1}};
  {
    // All values are equal, so no neighbouring pair clears the gap.
    const arma::Row<float> values{3, 3, 3, 3};
    const arma::Row<float> weights{1, 1, 1, 1};
    GiniSplitter s(values, weights, 1, labels, {2});
    UnivariateSplitCandidate root = s.rootCandidate();
    EXPECT_FALSE(s.findBestSplit(root, 1));
  }
  {
    const arma::Row<float> values{1, 2, 3, 4};
    // With zero node weight the scan returns before trying any threshold.
    const arma::Row<float> weights{0, 0, 0, 0};
    GiniSplitter s(values, weights, 1, labels, {2});
    UnivariateSplitCandidate root = s.rootCandidate();
    EXPECT_FALSE(s.findBestSplit(root, 1));
    // A leaf without weight predicts class 0.
    EXPECT_EQ(s.leafPrediction(root), (std::vector<arma::uword>{0}));
  }
}

TEST(UnivariateSplitters, EqualScoresKeepTheFirstPositionAndTiedClassesTheSmallest) {
  // Splitting after position 0 or after position 1 both leave one pure side and a 50/50 side.
  const arma::Row<float> values{1, 2, 3};
  const arma::Row<float> weights{1, 1, 1};
  const arma::Mat<arma::uword> labels{{0, 1, 0}};
  GiniSplitter s(values, weights, 1, labels, {2});
  UnivariateSplitCandidate root = s.rootCandidate();
  ASSERT_TRUE(s.findBestSplit(root, 1));
  EXPECT_EQ(root.threshold, 1.5);
  EXPECT_EQ(root.leftEnd, 0u);

  const arma::Row<float> tieValues{1, 2};
  const arma::Row<float> tieWeights{2, 2};
  // Classes 2 and 1 each carry weight 2; the prediction is the smaller index, 1.
  const arma::Mat<arma::uword> tieLabels{{2, 1}};
  EntropySplitter e(tieValues, tieWeights, 1, tieLabels, {3});
  EXPECT_EQ(e.leafPrediction(e.rootCandidate()), (std::vector<arma::uword>{1}));
}

TEST(UnivariateSplitters, SquaredErrorPredictionAndStatistics) {
  const arma::Row<float> values{1, 2, 3};
  const arma::Row<float> weights{1, 3, 0};
  const arma::Mat<float> targets{{2, 6, 100}, {1, 1, 1}};
  SquaredErrorSplitter s(values, weights, 2, targets);
  UnivariateSplitCandidate root = s.rootCandidate();
  // The weight 1 + 3 + 0; the zero-weight target 100 contributes nothing to the sums either.
  EXPECT_EQ(root.weight, 4.0);
  EXPECT_EQ(s.partitionStats(root), (Stats{{20.0, 112.0}, {4.0, 4.0}}));
  // Predictions are the weighted means: 20 / 4 = 5 and 4 / 4 = 1.
  EXPECT_EQ(s.leafPrediction(root), (std::vector<float>{5.0f, 1.0f}));
  // Weighted variance of (2, 6) with weights (1, 3) is 3; the second output adds 0.
  EXPECT_DOUBLE_EQ(root.impurity, 3.0);
}

TEST(UnivariateSplitters, ErrorMessages) {
  // A call that does not throw is a failure; only std::runtime_error is caught, so any other
  // exception also fails the test.
  auto expectRuntimeError = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  const arma::Row<float> values{1, 2, 3, 4};
  const arma::Row<float> weights{1, 1, 1, 1};
  const arma::Mat<arma::uword> labels{{0, 0, 1, 1}};
  GiniSplitter s(values, weights, 1, labels, {2});
  UnivariateSplitCandidate root = s.rootCandidate();

  // The root has not been through findBestSplit, so it has no split to divide.
  expectRuntimeError([&] { s.makeChildren(root); },
                     "Cannot make children for a class that has not found a best split");
  // No makeChildren call ever produced the partition [1, 2], so the splitter has no statistics for
  // it.
  UnivariateSplitCandidate unknown;
  unknown.start = 1;
  unknown.end = 2;
  unknown.count = 2;
  expectRuntimeError([&] { s.partitionStats(unknown); },
                     "stats for the given split partition does not exist");
  expectRuntimeError([&] { s.findBestSplit(unknown, 1); },
                     "stats for the given split partition does not exist");

  const arma::Row<float> nanFirst{std::numeric_limits<float>::quiet_NaN(), 2, 3};
  const arma::Row<float> ones{1, 1, 1};
  const arma::Mat<arma::uword> labels3{{0, 1, 0}};
  GiniSplitter withNan(nanFirst, ones, 1, labels3, {2});
  UnivariateSplitCandidate nanRoot = withNan.rootCandidate();
  // A NaN at the first position makes findBestSplit throw rather than return no split.
  expectRuntimeError([&] { withNan.findBestSplit(nanRoot, 1); },
                     "NaN value passed to findBestSplit");

  const arma::Row<float> zero{0, 0, 0, 0};
  const arma::Mat<float> targets{{1, 2, 3, 4}};
  SquaredErrorSplitter se(values, zero, 1, targets);
  UnivariateSplitCandidate seRoot = se.rootCandidate();
  // A weightless squared-error partition has no mean to predict, so prediction throws.
  expectRuntimeError([&] { se.leafPrediction(seRoot); },
                     "Not possible to have a partition of weight 0 for a decision tree");

  // The absolute-error splitter has no statistics to miss and predicts 0 without weight.
  AbsoluteErrorSplitter ae(values, zero, targets);
  EXPECT_EQ(ae.leafPrediction(ae.rootCandidate()), (std::vector<float>{0.0f}));
  EXPECT_EQ(ae.partitionStats(unknown).size(), 1u);

  // A label at or above its class count would index past the class weights.
  const arma::Mat<arma::uword> badLabels{{0, 2, 1, 0}};
  // Label 2 with a class count of 2 is rejected when the splitter is constructed.
  EXPECT_THROW(GiniSplitter(values, weights, 1, badLabels, {2}), std::invalid_argument);
}

TEST(UnivariateSplitters, FlatStatisticsAgreeBitForBitWithTheNestedScanOnAdversarialData) {
  // Class counts per output: one output of two classes and one output of one target have
  // paths of their own in the scan.
  const std::vector<std::vector<arma::uword>> classShapes = {{2}, {3}, {3, 2}};
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 150; ++trial) {
    const arma::uword n = 2 + rng() % 60;
    const arma::Row<float> values = randomSortedValues(rng, n);
    arma::Row<float> weights(n);
    for (arma::uword p = 0; p < n; ++p) weights[p] = adversarialMagnitude(rng);
    // Every tenth trial has no weight at all.
    if (trial % 10 == 0) weights.zeros();  // the gain's share falls back to counts
    const std::vector<arma::uword>& classes = classShapes[trial % classShapes.size()];
    const arma::uword outputs = classes.size();
    arma::Mat<arma::uword> labels(outputs, n);
    arma::Mat<float> targets(outputs, n);
    for (arma::uword p = 0; p < n; ++p) {
      for (arma::uword o = 0; o < outputs; ++o) {
        labels(o, p) = rng() % classes[o];
        // Output 0 gets a signed adversarial magnitude; other outputs get the integers 0..3.
        targets(o, p) = o == 0 ? (rng() % 2 ? -1.0f : 1.0f) * adversarialMagnitude(rng)
                               : static_cast<float>(rng() % 4);
      }
    }
    const arma::uword minLeafSize = trial % 4;
    const std::string context = "trial " + std::to_string(trial);
    GiniSplitter gini(values, weights, outputs, labels, classes);
    expectTreeMatchesReference(gini, values, weights, minLeafSize, "gini " + context);
    EntropySplitter entropy(values, weights, outputs, labels, classes);
    expectTreeMatchesReference(entropy, values, weights, minLeafSize, "entropy " + context);
    SquaredErrorSplitter squared(values, weights, outputs, targets);
    expectTreeMatchesReference(squared, values, weights, minLeafSize, "squared error " + context);
  }
}
