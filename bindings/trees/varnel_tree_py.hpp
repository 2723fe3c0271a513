#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/trees/array_conversion.hpp"
#include "trees/varnel_tree.hpp"

// The objects behind the Python classes ClassificationVarnelTree and RegressionVarnelTree.
// Registered globally, so that another extension module compiled from this header (the
// refinement module) recognises them by type and works on the model they own: keep the
// field order, the types and the qualified names as they are.
namespace vrn::bindings {

namespace py = pybind11;

// A model runs its long calls with the interpreter lock released; a second thread reaching
// the same model meanwhile would read a tree being rebuilt. The flag marks the model busy for
// the length of any call on it, short reads included (building Python objects may run
// Python code that lets another thread in). It is only read and written with the
// interpreter lock held, which orders those accesses between threads.
class ModelUseGuard {
 public:
  // Throws std::runtime_error "<owner>: the model is in use by another thread" when busy.
  ModelUseGuard(bool& inUse, const char* owner) : inUse_(inUse) {
    requireIdle(inUse, owner);
    inUse_ = true;
  }
  ModelUseGuard(const ModelUseGuard&) = delete;
  ModelUseGuard& operator=(const ModelUseGuard&) = delete;
  ~ModelUseGuard() { inUse_ = false; }

  // The check alone, without taking the model.
  static void requireIdle(bool inUse, const char* owner) {
    if (inUse) {
      throw std::runtime_error(std::string(owner) + ": the model is in use by another thread");
    }
  }

 private:
  bool& inUse_;
};

class ClassificationVarnelTreePy {
 public:
  static constexpr const char* kPythonName = "ClassificationVarnelTree";

  std::unique_ptr<ClassificationVarnelTree> model;
  std::string criterion;  // exactly as passed to the constructor
  mutable bool inUse = false;  // see ModelUseGuard

  void fit(const py::array& X, const py::array& y, const py::object& sampleWeight,
           const py::object& features);
  UInt64Array predict(const py::array& X);
  py::object predictProba(const py::array& X);
  arma::uword numLeaves() const;
  arma::uword numNodes() const;
  arma::uword nOutputs() const;
  py::list classesPerOutput() const;
  bool isFitted() const;
  bool hasPairNodes() const;
  Float64Array featureImportance() const;
  py::dict treeExport() const;
};

class RegressionVarnelTreePy {
 public:
  static constexpr const char* kPythonName = "RegressionVarnelTree";

  std::unique_ptr<RegressionVarnelTree> model;
  std::string criterion;
  mutable bool inUse = false;

  void fit(const py::array& X, const py::array& y, const py::object& sampleWeight,
           const py::object& features);
  Float64Array predict(const py::array& X);
  arma::uword numLeaves() const;
  arma::uword numNodes() const;
  arma::uword nOutputs() const;
  bool isFitted() const;
  bool hasPairNodes() const;
  Float64Array featureImportance() const;
  std::vector<std::vector<float>> leafRegressionStats() const;
  std::vector<arma::uword> leafNumSamples() const;
  py::dict treeExport() const;
};

ClassificationVarnelTreePy makeClassificationVarnelTreePy(
    const std::string& criterion, const py::object& numClasses, arma::uword numPartitions,
    arma::uword outerMinLeafSize, double outerMinGainSplit, arma::uword outerMaxDepth,
    arma::uword outerMaxLeafNodes, arma::uword innerMinLeafSize, double innerMinGainSplit,
    arma::uword innerMaxDepth, arma::uword innerMaxLeafNodes, arma::uword cdMaxIters,
    arma::uword cdPatience, arma::uword randomState, const py::object& maxFeatures,
    arma::uword pairwiseCandidates, double pairwisePenalty, double branchingPenalty);

RegressionVarnelTreePy makeRegressionVarnelTreePy(
    const std::string& criterion, arma::uword numPartitions, arma::uword outerMinLeafSize,
    double outerMinGainSplit, arma::uword outerMaxDepth, arma::uword outerMaxLeafNodes,
    arma::uword innerMinLeafSize, double innerMinGainSplit, arma::uword innerMaxDepth,
    arma::uword innerMaxLeafNodes, arma::uword cdMaxIters, arma::uword cdPatience,
    arma::uword randomState, const py::object& maxFeatures, arma::uword pairwiseCandidates,
    double pairwisePenalty, double branchingPenalty);

}  // namespace vrn::bindings
