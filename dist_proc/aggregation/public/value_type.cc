/*
 * Turns a numeric value-type id into text by trying the built-in enum before the custom one, and
 * keeps id 0 out of a state by clearing the field.
 */
#include "dist_proc/aggregation/public/value_type.h"

#include "absl/strings/str_cat.h"
#include "dist_proc/aggregation/proto/custom-value-type.pb.h"

namespace dist_proc {
namespace aggregation {

std::string ValueTypeName(int32_t value_type) {
  // Tested first because the next branch would give this id the "DefaultOpsType::" prefix.
  if (value_type == DefaultOpsType::UNKNOWN) return "UNKNOWN";
  if (DefaultOpsType::Id_IsValid(value_type)) {
    return absl::StrCat(
        "DefaultOpsType::",
        DefaultOpsType::Id_Name(static_cast<DefaultOpsType::Id>(value_type)));
  }
  if (CustomValueType::Id_IsValid(value_type)) {
    return absl::StrCat(
        "CustomValueType::",
        CustomValueType::Id_Name(static_cast<CustomValueType::Id>(value_type)));
  }
  return absl::StrCat("<unnamed custom value type ", value_type, ">");
}

void SetValueType(int32_t value_type, AggregatorStateProto* state) {
  if (value_type != 0) {
    state->set_value_type(value_type);
  } else {
    // Clearing leaves the field absent, so has_value_type() is false afterwards.
    state->clear_value_type();
  }
}

}  // namespace aggregation
}  // namespace dist_proc
