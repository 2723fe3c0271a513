#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "discretizers/target_ranks.hpp"
#include "discretizers/wavelet_tree.hpp"

namespace {

arma::Row<float> row(const std::vector<float>& v) { return arma::Row<float>(v); }

struct Reference {
  double median = 0.0;
  double mad = 0.0;
  double weight = 0.0;
};

// Weighted median over the distinct values of the range: the smallest value whose cumulative
// weight exceeds half the range weight, or the midpoint with the largest smaller value present
// when the weight below it is half the total within 1e-12.
Reference referenceMedian(const std::vector<float>& y, const std::vector<float>& w, int start,
                          int end) {
  std::vector<std::pair<float, float>> items;
  for (int i = start; i <= end; ++i) items.emplace_back(y[i], w[i]);
  std::sort(items.begin(), items.end());
  Reference ref;
  for (const auto& [v, wi] : items) ref.weight += wi;
  if (ref.weight <= 0.0) return {};
  const double half = 0.5 * ref.weight;
  std::vector<float> distinct;
  std::vector<double> distinctWeight;
  for (const auto& [v, wi] : items) {
    if (distinct.empty() || distinct.back() != v) {
      distinct.push_back(v);
      distinctWeight.push_back(0.0);
    }
    distinctWeight.back() += wi;
  }
  double below = 0.0;
  std::size_t g = 0;
  while (g + 1 < distinct.size() && !(below + distinctWeight[g] > half)) below += distinctWeight[g++];
  ref.median = distinct[g];
  if (g > 0 && std::abs(below - half) <= 1e-12) {
    ref.median = (static_cast<double>(distinct[g - 1]) + static_cast<double>(distinct[g])) * 0.5;
  }
  double dev = 0.0;
  for (const auto& [v, wi] : items) dev += wi * std::abs(v - ref.median);
  ref.mad = dev / ref.weight;
  return ref;
}

struct RandomData {
  std::vector<float> y, w;
};

// Values on a coarse grid (many duplicates), weights in quarters with some zeros: every sum is
// exact in double, so any summation order gives the same bits.
RandomData dyadicData(std::mt19937_64& rng, int n, int levels) {
  RandomData d;
  for (int i = 0; i < n; ++i) {
    d.y.push_back(0.5f * static_cast<float>(static_cast<int>(rng() % levels) - levels / 3));
    const int q = static_cast<int>(rng() % 10);
    d.w.push_back(q < 2 ? 0.0f : 0.25f * static_cast<float>(q));
  }
  return d;
}

}  // namespace

TEST(WaveletTreeMAE, SmallCasesMatchTheMidpointRule) {
  struct Case {
    std::vector<float> y, w;
    double median, mad;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 1, 2}, 2.5, 0.75},  // weight below 3 is exactly half
      {{1, 2}, {1, 1}, 1.5, 0.5},
      {{1, 2}, {1, 2}, 2.0, 1.0 / 3.0},
      {{7}, {3}, 7.0, 0.0},
      {{1, 2, 4}, {1, 0, 1}, 3.0, 1.5},  // a zero-weight value is still the lower neighbour
      {{1, 3, 3}, {1, 0, 1}, 2.0, 1.0},  // the neighbour is the next smaller distinct value
      {{3, 1, 2, 1}, {1, 1, 1, 1}, 1.5, 0.75},
      {{-2, 5, -2}, {1, 0.5, 1}, -2.0, 1.4},
  };
  for (const auto& c : cases) {
    const WaveletTreeMAE t(row(c.y), row(c.w));
    const auto last = static_cast<std::int32_t>(c.y.size()) - 1;
    const MedianQueryResult r = t.medianQuery(0, last);
    EXPECT_EQ(r.median, c.median) << "case with median " << c.median;
    EXPECT_DOUBLE_EQ(r.meanAbsoluteDeviation, c.mad) << "case with median " << c.median;
    EXPECT_EQ(r.count, last + 1);
  }
}

TEST(WaveletTreeMAE, FirstZeroInPositionOrderStandsForBothZeros) {
  // Mostly zeros of both signs around a few other values, so the median is a zero; the one
  // reported is the zero met first in position order, whatever the sort does with the rest.
  std::mt19937_64 gen(5);
  for (const std::size_t n : {std::size_t{3}, std::size_t{17}, std::size_t{40}, std::size_t{1000}}) {
    for (const bool negativeFirst : {true, false}) {
      SCOPED_TRACE("n " + std::to_string(n) + (negativeFirst ? ", -0 first" : ", +0 first"));
      std::vector<float> y(n), w(n, 1.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const int roll = static_cast<int>(gen() % 8);
        y[i] = roll == 0 ? -1.0f : roll == 1 ? 2.0f : roll % 2 == 0 ? 0.0f : -0.0f;
      }
      y[0] = 5.0f;
      y[1] = negativeFirst ? -0.0f : 0.0f;
      y[2] = negativeFirst ? 0.0f : -0.0f;
      const WaveletTreeMAE t(row(y), row(w));
      const auto zero = std::find(t.distinct().begin(), t.distinct().end(), 0.0f);
      ASSERT_NE(zero, t.distinct().end());
      EXPECT_EQ(std::signbit(*zero), negativeFirst);
      const MedianQueryResult r = t.medianQuery(0, static_cast<std::int32_t>(n) - 1);
      ASSERT_EQ(r.median, 0.0);
      EXPECT_EQ(std::signbit(r.median), negativeFirst);
    }
  }
}

TEST(WaveletTreeMAE, GuardsGiveZeroResults) {
  const WaveletTreeMAE t(row({1, 2, 3, 4}), row({1, 0, 0, 2}));
  auto expectZero = [](const MedianQueryResult& r) {
    EXPECT_EQ(r.median, 0.0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.meanAbsoluteDeviation, 0.0);
  };
  const std::vector<std::pair<int, int>> badRanges = {{2, 1}, {-1, 2}, {0, 4}, {-3, -1}, {4, 4}};
  for (const auto& [s, e] : badRanges) {
    expectZero(t.medianQuery(s, e));
    EXPECT_EQ(t.maeAround(s, e, 2.0), 0.0);
    EXPECT_EQ(t.weightUpTo(s, e, 3), 0.0);
    EXPECT_EQ(t.rangeWeightedSum(s, e), 0.0);
  }
  expectZero(t.medianQuery(1, 2));  // weightless range
  EXPECT_EQ(t.maeAround(1, 2, 0.0), 0.0);
  EXPECT_EQ(t.rangeWeightedSum(0, 3), 9.0);

  const WaveletTreeMAE empty{arma::Row<float>(), arma::Row<float>()};
  EXPECT_TRUE(empty.waveletTree().empty());
  expectZero(empty.medianQuery(0, 0));
  EXPECT_EQ(empty.maeAround(0, 0, 1.0), 0.0);
  EXPECT_EQ(empty.weightUpTo(0, 0, 0), 0.0);
  EXPECT_EQ(empty.codeBelow(1.0), -1);

  const WaveletTree& tree = t.waveletTree();
  EXPECT_EQ(tree.kthCode(0, 3, 0), -1);
  EXPECT_EQ(tree.kthCode(0, 3, 5), -1);  // fewer than k elements
  EXPECT_EQ(tree.kthCode(3, 2, 1), -1);
  EXPECT_EQ(tree.kthCode(0, 4, 1), -1);
  EXPECT_EQ(tree.kthCode(0, 3, 4), 3);

  try {
    WaveletTreeMAE bad(row({1, 2, 3}), row({1, 1}));
    FAIL() << "length mismatch accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "WaveletTreeMAE: weights length must match arr length");
  }
}

TEST(WaveletTreeMAE, AllValuesEqualMakeALeafRoot) {
  const WaveletTreeMAE t(row({2.5f, 2.5f, 2.5f}), row({1, 0, 4}));
  ASSERT_FALSE(t.waveletTree().empty());
  EXPECT_TRUE(t.waveletTree().root().isLeaf());
  for (int s = 0; s < 3; ++s) {
    for (int e = s; e < 3; ++e) {
      const MedianQueryResult r = t.medianQuery(s, e);
      if (s == 1 && e == 1) {
        EXPECT_EQ(r.count, 0);  // only the zero weight
        continue;
      }
      EXPECT_EQ(r.median, 2.5);
      EXPECT_EQ(r.meanAbsoluteDeviation, 0.0);
      EXPECT_EQ(r.count, e - s + 1);
    }
  }
  EXPECT_EQ(t.codeBelow(2.5), -1);
  EXPECT_EQ(t.codeBelow(2.6), 0);
}

// Every query against a brute force over all ranges. Dyadic data make all sums exact, so the
// answers must agree bit for bit whatever order the sums run in.
TEST(WaveletTreeMAE, AllRangesMatchBruteForceExactly) {
  std::mt19937_64 rng(7);
  for (const int levels : {1, 2, 5, 13, 40}) {
    const RandomData d = dyadicData(rng, 90, levels);
    const int n = static_cast<int>(d.y.size());
    const WaveletTreeMAE t(row(d.y), row(d.w));
    const std::vector<float>& distinct = t.distinct();
    const auto sigma = static_cast<std::int32_t>(distinct.size());
    const WaveletTree& tree = t.waveletTree();
    for (int s = 0; s < n; ++s) {
      for (int e = s; e < n; ++e) {
        const Reference ref = referenceMedian(d.y, d.w, s, e);
        const MedianQueryResult r = t.medianQuery(s, e);
        ASSERT_EQ(r.median, ref.median) << "levels " << levels << " range " << s << ".." << e;
        ASSERT_EQ(r.meanAbsoluteDeviation, ref.mad) << "range " << s << ".." << e;
        ASSERT_EQ(r.count, ref.weight > 0 ? e - s + 1 : 0);

        std::vector<float> sorted(d.y.begin() + s, d.y.begin() + e + 1);
        std::sort(sorted.begin(), sorted.end());
        double sum = 0.0;
        for (int i = s; i <= e; ++i) sum += static_cast<double>(d.y[i]) * d.w[i];
        ASSERT_EQ(t.rangeWeightedSum(s, e), sum);

        const auto code = static_cast<std::int32_t>(rng() % (sigma + 2)) - 1;
        double weightUpTo = 0.0;
        double sumUpTo = 0.0;
        std::int32_t countUpTo = 0;
        for (int i = s; i <= e; ++i) {
          if (code >= sigma || (code >= 0 && d.y[i] <= distinct[code])) {
            weightUpTo += d.w[i];
            sumUpTo += static_cast<double>(d.y[i]) * d.w[i];
            ++countUpTo;
          }
        }
        ASSERT_EQ(t.weightUpTo(s, e, code), weightUpTo);
        ASSERT_EQ(tree.weightedSumUpTo(s, e, code), sumUpTo);
        ASSERT_EQ(tree.countLessEqual(s, e, code), countUpTo);

        const auto k = static_cast<std::int32_t>(rng() % sorted.size()) + 1;
        const std::int32_t kth = tree.kthCode(s, e, k);
        ASSERT_GE(kth, 0);
        ASSERT_EQ(distinct[kth], sorted[k - 1]);

        // About a distinct value, a value between two and one outside all of them.
        for (const double x : {static_cast<double>(sorted[k - 1]), sorted[k - 1] + 0.25,
                               static_cast<double>(distinct.front()) - 1.0}) {
          double dev = 0.0;
          for (int i = s; i <= e; ++i) dev += d.w[i] * std::abs(d.y[i] - x);
          ASSERT_EQ(t.maeAround(s, e, x), ref.weight > 0 ? dev / ref.weight : 0.0) << x;
        }
      }
    }
  }
}

// Arbitrary float values and weights: sums now round differently from the brute force, so the
// deviation is compared with a tolerance; the median must still agree.
TEST(WaveletTreeMAE, RandomFloatsMatchBruteForce) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int n = 120;
  std::vector<float> y, w;
  for (int i = 0; i < n; ++i) {
    y.push_back(std::round(unit(rng) * 30.0f) * 0.1f - 1.0f + (i % 7 == 0 ? unit(rng) : 0.0f));
    w.push_back(i % 9 == 0 ? 0.0f : unit(rng) * 3.0f);
  }
  const WaveletTreeMAE t(row(y), row(w));
  for (int s = 0; s < n; ++s) {
    for (int e = s; e < n; ++e) {
      const Reference ref = referenceMedian(y, w, s, e);
      const MedianQueryResult r = t.medianQuery(s, e);
      ASSERT_EQ(r.median, ref.median) << s << ".." << e;
      ASSERT_NEAR(r.meanAbsoluteDeviation, ref.mad, 1e-9 * (1.0 + ref.mad)) << s << ".." << e;
    }
  }
}

// Along a descent a node's total is the right child's plus the left child's, deepest first.
// With eight codes, the weight up to code 6 is (W(6) + W(4..5)) + W(0..3); summing in the other
// association would lose the small terms against 2^54.
TEST(WaveletTreeMAE, DescentSumsAssociateFromTheDeepestNode) {
  const float big = 18014398509481984.0f;  // 2^54; doubles there are 4 apart
  {
    const WaveletTreeMAE t(row({0, 1, 2, 3, 4, 5, 6, 7}), row({big, 0, 0, 0, 2, 0, 2, 0}));
    EXPECT_EQ(t.weightUpTo(0, 7, 6), 18014398509481984.0 + 4.0);
  }
  {
    const WaveletTreeMAE t(row({1, 1.25f, 1.5f, 1.75f, 2, 3, 4, 5}),
                           row({big, 0, 0, 0, 1, 0, 0.5f, 0}));
    EXPECT_EQ(t.waveletTree().weightedSumUpTo(0, 7, 6), 18014398509481984.0 + 4.0);
  }
}

// medianQuery takes the median and both totals from one descent. Composed from the separate
// descents it must give the same bits, on data whose sums round (unit weights reach the midpoint
// rule on most even-sized ranges; mixed magnitudes make the grouping of the sums visible).
TEST(WaveletTreeMAE, MedianQueryEqualsTheSeparateDescents) {
  std::mt19937_64 rng(29);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int variant = 0; variant < 5; ++variant) {
    const int n = 150;
    std::vector<float> y, w;
    for (int i = 0; i < n; ++i) {
      float v = normal(rng);
      if (variant == 1) v = std::round(v * 4.0f) / 3.0f;  // ties
      if (variant == 3 && i % 4 == 0) v *= 1e6f;
      if (variant == 4 && i % 5 == 0) v *= 1e10f;
      y.push_back(v);
      w.push_back(variant == 0 || variant == 1 || variant == 4 ? 1.0f
                  : variant == 2                ? (i % 11 == 0 ? 0.0f : unit(rng) * 2.0f)
                                                : (i % 3 == 0 ? 1e7f : 1e-2f) * unit(rng));
    }
    const WaveletTreeMAE t(row(y), row(w));
    const WaveletTree& tree = t.waveletTree();
    const std::vector<float>& distinct = t.distinct();
    int midpoints = 0;
    for (int s = 0; s < n; ++s) {
      for (int e = s; e < n; ++e) {
        double weight = 0.0;
        for (int i = s; i <= e; ++i) weight += w[i];
        const MedianQueryResult r = t.medianQuery(s, e);
        if (!(weight > 0.0)) {
          ASSERT_EQ(r.count, 0);
          continue;
        }
        const double total = tree.weightUpTo(s, e, tree.maxCode());
        const double half = 0.5 * total;
        const std::int32_t d = tree.quantileCode(s, e, half);
        ASSERT_GE(d, 0);
        double median = distinct[d];
        if (d > 0) {
          const double below = t.weightUpTo(s, e, d - 1);
          const std::int32_t m = tree.countLessEqual(s, e, d - 1);
          if (std::abs(below - half) <= 1e-12 && m > 0) {
            const std::int32_t k = tree.kthCode(s, e, m);
            median = (static_cast<double>(distinct[k]) + static_cast<double>(distinct[d])) * 0.5;
            ++midpoints;
          }
        }
        ASSERT_EQ(r.median, median) << "variant " << variant << " range " << s << ".." << e;
        ASSERT_EQ(r.meanAbsoluteDeviation, t.maeAround(s, e, median))
            << "variant " << variant << " range " << s << ".." << e;
        ASSERT_EQ(r.count, e - s + 1);
      }
    }
    if (variant == 0 || variant == 4) {
      EXPECT_GT(midpoints, n * n / 8);
    }
  }
}

namespace {

bool sameBits(double a, double b) { return std::signbit(a) == std::signbit(b) && a == b; }

// Floats of mixed magnitudes and signed zeros with weights that round in their sums.
RandomData roundingData(std::mt19937_64& rng, int n) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  RandomData d;
  for (int i = 0; i < n; ++i) {
    float v = std::round(normal(rng) * 3.0f) / 3.0f;
    if (i % 6 == 0) v *= 1e6f;
    if (i % 10 == 3) v = (i % 20 == 3) ? -0.0f : 0.0f;
    d.y.push_back(v);
    d.w.push_back(i % 9 == 0 ? 0.0f : unit(rng) * 3.0f);
  }
  return d;
}

}  // namespace

// Nodes are built when a query first reaches them: whatever order the queries come in, every
// answer has the same bits.
TEST(WaveletTreeMAE, AnswersDoNotDependOnTheOrderOfQueries) {
  std::mt19937_64 rng(41);
  const int n = 90;
  const RandomData d = roundingData(rng, n);
  std::vector<std::pair<int, int>> ranges;
  for (int s = 0; s < n; ++s) {
    for (int e = s; e < n; ++e) ranges.emplace_back(s, e);
  }
  const WaveletTreeMAE forward(row(d.y), row(d.w));
  std::vector<MedianQueryResult> expected;
  for (const auto& [s, e] : ranges) expected.push_back(forward.medianQuery(s, e));

  for (int order = 0; order < 3; ++order) {
    const WaveletTreeMAE other(row(d.y), row(d.w));
    std::vector<std::size_t> visit(ranges.size());
    for (std::size_t i = 0; i < visit.size(); ++i) visit[i] = i;
    if (order == 0) std::reverse(visit.begin(), visit.end());
    for (std::size_t i = visit.size(); order > 0 && i > 1; --i) std::swap(visit[i - 1], visit[rng() % i]);
    for (const std::size_t i : visit) {
      const auto [s, e] = ranges[i];
      // Another descent first, so that a different part of the tree gets built ahead.
      if (order == 2) (void)other.waveletTree().weightUpTo(s, e, static_cast<std::int32_t>(i % 7));
      const MedianQueryResult r = other.medianQuery(s, e);
      ASSERT_TRUE(sameBits(r.median, expected[i].median)) << s << ".." << e;
      ASSERT_TRUE(sameBits(r.meanAbsoluteDeviation, expected[i].meanAbsoluteDeviation))
          << s << ".." << e;
    }
  }
}

// Built from ranks among a larger set of values (some absent from the sequence, both zeros
// present), the structure is the one sorting the sequence gives.
TEST(WaveletTreeMAE, RankedConstructionEqualsSortedConstruction) {
  std::mt19937_64 rng(43);
  const int n = 80;
  const RandomData all = roundingData(rng, 2 * n);
  arma::Mat<float> y(1, 2 * n);
  for (int i = 0; i < 2 * n; ++i) y(0, i) = all.y[i];
  const TargetRanks ranks(y);
  for (int variant = 0; variant < 3; ++variant) {
    // Every other sample, the first half, or all of them in reverse order.
    std::vector<int> samples;
    for (int i = 0; i < 2 * n; ++i) {
      if (variant == 0 && i % 2 == 1) samples.push_back(i);
      if (variant == 1 && i < n) samples.push_back(i);
      if (variant == 2) samples.push_back(2 * n - 1 - i);
    }
    std::vector<float> ys, ws;
    std::vector<std::int32_t> codes;
    for (const int i : samples) {
      ys.push_back(all.y[i]);
      ws.push_back(all.w[i]);
      codes.push_back(ranks.code(0, static_cast<arma::uword>(i)));
    }
    const WaveletTreeMAE sorted(row(ys), row(ws));
    const WaveletTreeMAE ranked(row(ys), row(ws), codes, ranks.distinctValues(0));
    ASSERT_EQ(ranked.codes(), sorted.codes()) << "variant " << variant;
    ASSERT_EQ(ranked.distinct().size(), sorted.distinct().size());
    for (std::size_t c = 0; c < sorted.distinct().size(); ++c) {
      EXPECT_TRUE(sameBits(ranked.distinct()[c], sorted.distinct()[c])) << "code " << c;
    }
    const int m = static_cast<int>(samples.size());
    for (int s = 0; s < m; s += 3) {
      for (int e = s; e < m; e += 2) {
        const MedianQueryResult a = sorted.medianQuery(s, e);
        const MedianQueryResult b = ranked.medianQuery(s, e);
        ASSERT_TRUE(sameBits(a.median, b.median) &&
                    sameBits(a.meanAbsoluteDeviation, b.meanAbsoluteDeviation))
            << "variant " << variant << " range " << s << ".." << e;
      }
    }
  }
  EXPECT_THROW(WaveletTreeMAE(row({1, 2}), row({1, 1}), {0, 5}, {1.0f, 2.0f}),
               std::invalid_argument);
}
