#pragma once
// The binding's record table, for the records that embed one.
#include "platform/record.hpp"
#include "public_handoff/binding.hpp"

namespace corvane {

extern const RecordTable<PublicHandoffBinding> kPublicHandoffRecord;

}  // namespace corvane
