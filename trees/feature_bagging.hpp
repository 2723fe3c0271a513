#pragma once

#include <armadillo>
#include <functional>
#include <random>
#include <span>
#include <vector>

// Chooses the logical features a node's split search tries, in the order to try them. The
// input is always the positions 0 .. F-1 of the model's features, ascending.
using FeatureBaggingFn =
    std::function<std::vector<arma::uword>(std::span<const arma::uword>, std::mt19937_64&)>;

// Keeps every feature in order; draws nothing.
std::vector<arma::uword> noFeatureBagging(std::span<const arma::uword> positions,
                                          std::mt19937_64& rng);

// The first k (clamped to [1, n]) positions of a front-to-back shuffle of the list. Keeping
// them all draws nothing; keeping fewer shuffles the whole list.
std::vector<arma::uword> sampleFeatures(std::span<const arma::uword> positions,
                                        std::mt19937_64& rng, arma::uword k);

// floor(n * c) features; the function object refuses c outside (0, 1] when first called on
// a non-empty list.
FeatureBaggingFn makeFeatureBaggingFraction(double c);
FeatureBaggingFn makeFeatureBaggingLog2();
FeatureBaggingFn makeFeatureBaggingSqrt();
FeatureBaggingFn makeFeatureBaggingCap(arma::uword cap);
