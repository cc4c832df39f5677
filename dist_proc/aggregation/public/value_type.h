// Printable names of value-type ids and the value type of a state.

#ifndef DIST_PROC_AGGREGATION_PUBLIC_VALUE_TYPE_H_
#define DIST_PROC_AGGREGATION_PUBLIC_VALUE_TYPE_H_

#include <cstdint>
#include <string>

#include "dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc {
namespace aggregation {

// "UNKNOWN" for 0, "DefaultOpsType::<name>" for a built-in id,
// "CustomValueType::<name>" for a custom id, else
// "<unnamed custom value type <id>>".
std::string ValueTypeName(int32_t value_type);

// Writes a non-zero id to the state's value_type; 0 clears the field.
void SetValueType(int32_t value_type, AggregatorStateProto* state);

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_VALUE_TYPE_H_
