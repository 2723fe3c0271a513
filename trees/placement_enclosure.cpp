#include "trees/placement_enclosure.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Room for the roundings of the last bin's moves in and out of a partition: at most four
// additions or subtractions of its entries, each within u of |sum| + |entry|.
constexpr double kMovesRoom = 8.0 * kUnitRoundoff;

double magnitude(const ValueBounds& b) { return std::max(std::abs(b.lo), std::abs(b.hi)); }

bool allZero(const std::vector<std::vector<double>>& lists) {
  for (const auto& list : lists) {
    for (const double v : list) {
      if (v != 0.0) return false;
    }
  }
  return true;
}

}  // namespace

bool binIsEmpty(const std::vector<std::vector<double>>& stats, double weight) {
  return weight == 0.0 && allZero(stats);
}

namespace {

bool singlePair(const std::vector<std::vector<double>>& lists) {
  return lists.size() == 1 && lists[0].size() == 2;
}

// enclosePartition for SquaredError with one output: the same bounds, read without walking
// nested lists (the searches of single-output regression visit many states).
PartitionTerms encloseSquaredErrorPair(const std::vector<double>& sums,
                                       const std::vector<double>& radius, double weight,
                                       double weightRadius, bool empty,
                                       const std::vector<double>& lastStats, double lastWeight,
                                       bool lastEmpty) {
  PartitionTerms out;
  if (empty) {
    out.termOut = {0.0, 0.0};
    out.weightOut = {0.0, 0.0};
    if (lastEmpty) {
      out.termIn = {0.0, 0.0};
      out.weightIn = {0.0, 0.0};
    } else {
      UncertainSquaredErrorPartition last;
      last.a = lastStats[0];
      last.b = lastStats[1];
      last.weight = lastWeight;
      out.termIn = squaredErrorTermBounds(last);
      out.weightIn = {lastWeight, lastWeight};
    }
  } else {
    UncertainSquaredErrorPartition part;
    part.a = sums[0];
    part.b = sums[1];
    part.aRadius = radius[0];
    part.bRadius = radius[1];
    part.binA = lastStats[0];
    part.binB = lastStats[1];
    part.weight = weight;
    part.weightRadius = weightRadius;
    part.binWeight = lastWeight;
    part.room = kMovesRoom;
    out.termOut = squaredErrorTermBounds(part);
    const double room = kMovesRoom * (weight + weightRadius + lastWeight) + weightRadius;
    out.weightOut = {roundedDown(weight - room), roundedUp(weight + room)};
    if (lastEmpty) {
      out.termIn = out.termOut;
      out.weightIn = out.weightOut;
    } else {
      part.withBin = true;
      out.termIn = squaredErrorTermBounds(part);
      out.weightIn = {roundedDown(weight + lastWeight - room),
                      roundedUp(weight + lastWeight + room)};
    }
  }
  out.termMagnitude = std::max(magnitude(out.termOut), magnitude(out.termIn));
  out.weightMagnitude = std::max(magnitude(out.weightOut), magnitude(out.weightIn));
  return out;
}

}  // namespace

PartitionTerms enclosePartition(LearningCriterion criterion,
                                const std::vector<std::vector<double>>& sums,
                                const std::vector<std::vector<double>>& radius, double weight,
                                double weightRadius, bool empty,
                                const std::vector<std::vector<double>>& lastStats,
                                double lastWeight, bool lastEmpty, EnclosureScratch& scratch) {
  if (criterion == SquaredError && singlePair(sums) && singlePair(radius) &&
      singlePair(lastStats)) {
    return encloseSquaredErrorPair(sums[0], radius[0], weight, weightRadius, empty, lastStats[0],
                                   lastWeight, lastEmpty);
  }
  PartitionTerms out;
  if (empty) {
    // No bin: the sums are exactly 0; with the last bin they are exactly its entries.
    out.termOut = {0.0, 0.0};
    out.weightOut = {0.0, 0.0};
    if (lastEmpty) {
      out.termIn = {0.0, 0.0};
      out.weightIn = {0.0, 0.0};
    } else {
      scratch.radius.resize(lastStats.size());
      for (std::size_t o = 0; o < lastStats.size(); ++o) {
        scratch.radius[o].assign(lastStats[o].size(), 0.0);
      }
      out.termIn = weightedImpurityBounds(
          criterion, {&lastStats, &scratch.radius, nullptr, lastWeight, 0.0, 0.0, false, 0.0});
      out.weightIn = {lastWeight, lastWeight};
    }
  } else {
    out.termOut = weightedImpurityBounds(criterion, {&sums, &radius, &lastStats, weight,
                                                     weightRadius, lastWeight, false, kMovesRoom});
    const double room = kMovesRoom * (weight + weightRadius + lastWeight) + weightRadius;
    out.weightOut = {roundedDown(weight - room), roundedUp(weight + room)};
    if (lastEmpty) {
      // Adding and taking out zeros leaves every sum as it is.
      out.termIn = out.termOut;
      out.weightIn = out.weightOut;
    } else {
      out.termIn = weightedImpurityBounds(criterion, {&sums, &radius, &lastStats, weight,
                                                      weightRadius, lastWeight, true, kMovesRoom});
      out.weightIn = {roundedDown(weight + lastWeight - room),
                      roundedUp(weight + lastWeight + room)};
    }
  }
  out.termMagnitude = std::max(magnitude(out.termOut), magnitude(out.termIn));
  out.weightMagnitude = std::max(magnitude(out.weightOut), magnitude(out.weightIn));
  return out;
}

namespace {

// The enclosure of S / T from the plain sums of the ends, their magnitudes and the number of
// roundings the straightforward arithmetic makes on the way.
ValueBounds quotientBounds(double sLow, double sHigh, double sMagnitude, double tLow,
                           double tHigh, double tMagnitude, double operations) {
  const double sRoom = roundedUp(2.02 * operations * kUnitRoundoff * sMagnitude);
  const double tRoom = roundedUp(2.02 * operations * kUnitRoundoff * tMagnitude);
  sLow = roundedDown(sLow - sRoom);
  sHigh = roundedUp(sHigh + sRoom);
  tLow = roundedDown(tLow - tRoom);
  tHigh = roundedUp(tHigh + tRoom);
  if (!(tLow > 0.0) || !std::isfinite(tHigh) || !std::isfinite(sLow) || !std::isfinite(sHigh)) {
    return {};
  }
  return {roundedDown(sLow / (sLow >= 0.0 ? tHigh : tLow)),
          roundedUp(sHigh / (sHigh >= 0.0 ? tLow : tHigh))};
}

}  // namespace

// Every running value of S (or T) lies within twice the magnitudes, and each of the K
// additions of the construction and two operations per move rounds by u of it; subtracting a
// term exactly cancels the computed term added before it. The plain sums of the ends here
// round at most 2K times as well, and four more cover the rounding of each partition's own
// sums that the enclosures of the others leave to these.
ValueBounds placementObjectiveBounds(const std::vector<PartitionTerms>& parts, arma::uword p,
                                     arma::uword moves) {
  double sLow = 0.0, sHigh = 0.0, sMagnitude = 0.0;
  double tLow = 0.0, tHigh = 0.0, tMagnitude = 0.0;
  for (arma::uword q = 0; q < parts.size(); ++q) {
    const PartitionTerms& part = parts[q];
    const ValueBounds& term = q == p ? part.termIn : part.termOut;
    const ValueBounds& weight = q == p ? part.weightIn : part.weightOut;
    sLow += term.lo;
    sHigh += term.hi;
    tLow += weight.lo;
    tHigh += weight.hi;
    sMagnitude += part.termMagnitude;
    tMagnitude += part.weightMagnitude;
  }
  return quotientBounds(sLow, sHigh, sMagnitude, tLow, tHigh, tMagnitude,
                        static_cast<double>(2 * parts.size() + 2 * moves + 4));
}

void placementBounds(const std::vector<PartitionTerms>& parts, bool lastBinEmpty,
                     std::vector<ValueBounds>& bounds) {
  const arma::uword K = parts.size();
  bounds.resize(K);
  // the sums with every partition out; each placement swaps one partition's ends (two more
  // roundings, within the 2K above)
  double sLow = 0.0, sHigh = 0.0, sMagnitude = 0.0;
  double tLow = 0.0, tHigh = 0.0, tMagnitude = 0.0;
  for (const PartitionTerms& part : parts) {
    sLow += part.termOut.lo;
    sHigh += part.termOut.hi;
    tLow += part.weightOut.lo;
    tHigh += part.weightOut.hi;
    sMagnitude += part.termMagnitude;
    tMagnitude += part.weightMagnitude;
  }
  for (arma::uword p = 0; p < K; ++p) {
    if (lastBinEmpty && p > 0) {
      bounds[p] = bounds[0];
      continue;
    }
    const PartitionTerms& part = parts[p];
    const arma::uword moves = lastBinEmpty ? 2 * K : 2 * (p + 1);
    bounds[p] = quotientBounds((sLow - part.termOut.lo) + part.termIn.lo,
                               (sHigh - part.termOut.hi) + part.termIn.hi, sMagnitude,
                               (tLow - part.weightOut.lo) + part.weightIn.lo,
                               (tHigh - part.weightOut.hi) + part.weightIn.hi, tMagnitude,
                               static_cast<double>(2 * K + 2 * moves + 4));
  }
}
