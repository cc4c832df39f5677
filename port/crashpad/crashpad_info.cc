#include "port/crashpad/crashpad_info.h"

namespace crashpad {
namespace {

// Constant-initialized, so it is valid before any constructor runs; kept by
// the linker even though nothing refers to it by name.
__attribute__((section("CPADinfo"), used, aligned(16)))
CrashpadInfo g_crashpad_info;

}  // namespace

CrashpadInfo* CrashpadInfo::GetCrashpadInfo() { return &g_crashpad_info; }

void CrashpadInfo::set_extra_memory_ranges(SimpleAddressRangeBag* ranges) {
  __atomic_store_n(&extra_memory_ranges_, ranges, __ATOMIC_RELEASE);
}

void CrashpadInfo::set_simple_annotations(SimpleStringDictionary* annotations) {
  __atomic_store_n(&simple_annotations_, annotations, __ATOMIC_RELEASE);
}

void CrashpadInfo::set_annotations_list(AnnotationList* list) {
  __atomic_store_n(&annotations_list_, list, __ATOMIC_RELEASE);
}

SimpleAddressRangeBag* CrashpadInfo::extra_memory_ranges() const {
  return __atomic_load_n(&extra_memory_ranges_, __ATOMIC_ACQUIRE);
}

SimpleStringDictionary* CrashpadInfo::simple_annotations() const {
  return __atomic_load_n(&simple_annotations_, __ATOMIC_ACQUIRE);
}

AnnotationList* CrashpadInfo::annotations_list() const {
  return __atomic_load_n(&annotations_list_, __ATOMIC_ACQUIRE);
}

}  // namespace crashpad
