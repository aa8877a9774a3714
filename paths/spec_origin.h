// What chose a directory that a runtime spec made: said on the reason line when the unpack
// directory cannot be made or written, since the path alone does not tell a user which
// setting to change.
#pragma once

#include "diagnostics/fatal.h"

namespace paths {

// Appends one sentence naming it. A spec that begins with {TEMP} names the variable that the
// system's temporary directory comes from (TMP, then TEMP, then USERPROFILE: the order in
// which GetTempPathW looks at them) and its value; any other spec is named as it is written.
void describe_spec_origin(diagnostics::Reason& reason, const char16_t* spec);

}  // namespace paths
