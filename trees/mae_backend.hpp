#pragma once

// The absolute-error branch-assignment backend VARNELKIT_MAE_BACKEND selects.
enum class MaeBackend {
  Merged,  // default: every partition's samples kept merged in target order
  Bst,     // one WeightedMAETree per partition and output
  Sort,    // every loss re-sorts the partition's samples
};

// Reads the environment at every call, so that a change takes effect at the next use. The
// value is compared exactly: no trimming, no case folding; anything unknown is Merged.
MaeBackend maeBackendFromEnvironment();
