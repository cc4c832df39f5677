/*
 * Provides the iterator instantiations that the header declares extern, and the shared empty
 * result as a function-local static.
 */
#include "dist_proc/aggregation/public/aggregator.h"

namespace dist_proc {
namespace aggregation {

template class EmptyResultIterator<int64_t, int32_t>;
template class EmptyResultIterator<double, int32_t>;

const EmptyResult& EmptyResult::Get() {
  static const EmptyResult* const instance = new EmptyResult();
  return *instance;
}

}  // namespace aggregation
}  // namespace dist_proc
