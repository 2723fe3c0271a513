#pragma once

#include <armadillo>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Class counts come from callers and size vectors of class weights: per node, per bin, per
// partition. A count the machine cannot hold is refused here, before anything is allocated:
// an allocation of that size is no clean error everywhere (under AddressSanitizer a failed
// operator new ends the process; without a memory limit the system may zero gigabytes and
// then kill the process).

// A refused class layout: a std::bad_alloc (MemoryError in Python) whose what() says why.
class ClassCountStorageError : public std::bad_alloc {
 public:
  explicit ClassCountStorageError(std::string message);
  const char* what() const noexcept override;

 private:
  std::string message;
};

// What a layout holds per class of every output: `copies` entries of `entryBytes` each.
// purpose names them in the message ("class weights per split"); with copyNoun it is
// followed by the copies ("statistics of" 12 "bins"). Plain texts, so that the callers that
// run once per router build no message unless the layout is refused.
struct ClassStorageLayout {
  std::uint64_t copies;
  std::uint64_t entryBytes;
  const char* purpose;
  const char* copyNoun = nullptr;
};

// The sum of the counts, or nothing when it does not fit in 64 bits.
std::optional<arma::uword> totalClassCount(const std::vector<arma::uword>& classesPerOutput);

// Physical memory of this machine in bytes; the largest value when the system cannot tell.
std::uint64_t physicalMemoryBytes();

// Throws ClassCountStorageError, its message starting with caller, when the layout's bytes
// cannot be represented (the counts' sum or the product wraps) or exceed memoryBytes.
void checkClassStorage(const std::vector<arma::uword>& classesPerOutput,
                       const ClassStorageLayout& layout, const std::string& caller,
                       std::uint64_t memoryBytes);

// The same against this machine's physical memory.
void checkClassStorage(const std::vector<arma::uword>& classesPerOutput,
                       const ClassStorageLayout& layout, const std::string& caller);

// The check every classification training runs before it changes anything: the class weights
// of a node and of its two children (3 * sum * sizeof(double) bytes) must fit in this
// machine's memory.
void checkClassWeightStorage(const std::vector<arma::uword>& classesPerOutput,
                             const std::string& caller);
