/*
 * Instantiates Splitter once here for both prediction types the header declares extern.
 */
#include "discretizers/univariate_splitters.hpp"

template class Splitter<std::vector<double>, std::vector<arma::uword>>;
template class Splitter<std::vector<double>, std::vector<float>>;
