#pragma once

// Tolerances shared by every numeric part of the library. Results are compared against
// other implementations to the last bit, so each rule is written once, here.

// Slack on gains and impurities: a gain, decrease or impurity counts only when it exceeds
// this. Without it, rounding residue of an already pure node (around 1e-16) would still be
// split, giving trees that differ with summation order.
inline constexpr double kGainSlack = 0x1p-52;

// Two neighbouring sorted feature values get a threshold between them only when they differ
// by more than this, compared in single precision (the values are floats).
inline constexpr float kThresholdGap = 1e-7f;

// When the cumulative weight below a candidate median lies within this of half the total,
// the weighted median is the mean of the candidate and its predecessor.
inline constexpr double kMedianHalfTolerance = 1e-12;
