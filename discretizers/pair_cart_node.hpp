#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

// One stored node of a pair discretizer's inner tree. An internal node tests one axis and has
// three children (left, right, missing); a leaf carries its bin. The tree export reads every
// field.
struct PairCartNode {
  std::uint8_t isLeaf = 1;
  arma::uword splitRow = 0;     // row of X tested
  arma::uword featureSlot = 0;  // axis tested: 0 or 1
  std::int32_t splitKind = 0;   // 0 continuous, 1 categorical
  double threshold = 0.0;       // continuous: a value <= threshold goes left; categorical: 0.5
  arma::uword left = 0;
  arma::uword right = 0;
  arma::uword missing = 0;  // a separate node, or equal to left or right
  arma::uword bin = 0;
};

// A node while the tree grows: the record followed by what the split search reads.
struct PairCartTrainingNode : PairCartNode {
  std::vector<arma::uword> samples;
  std::vector<std::vector<double>> stats;  // per output: class weights, or {sum w*y, sum w*y*y}
  double weight = 0.0;
  double impurity = 0.0;
  arma::uword depth = 0;
};

// Best split of one node: which axis and row it tests and where its samples go.
struct PairCartSplit {
  bool found = false;
  arma::uword featureSlot = 0;
  arma::uword splitRow = 0;
  std::int32_t splitKind = 0;
  double threshold = 0.0;
  double gain = 0.0;
  std::vector<arma::uword> left;
  std::vector<arma::uword> right;
  std::vector<arma::uword> missing;
};
