#include "paths/spec_origin.h"

#include "format/spec_language.h"
#include "paths/environment.h"
#include "platform/system.h"

namespace paths {

namespace {

// In the order GetTempPathW looks at them.
constexpr const char* temp_variables[] = {"TMP", "TEMP", "USERPROFILE"};

bool begins_with_temp(const char16_t* spec) {
  spec_language::Tokenizer tokenizer(spec);
  spec_language::Piece piece;
  if (!tokenizer.next(piece) || piece.kind != spec_language::Piece::Kind::token) return false;
  const spec_language::TokenInfo* info = spec_language::find_token(piece.text, piece.length);
  return info != nullptr && info->token == spec_language::Token::temp;
}

}  // namespace

void describe_spec_origin(diagnostics::Reason& reason, const char16_t* spec) {
  if (spec == nullptr) return;
  if (reason.length > 0) diagnostics::reason_append_narrow(reason, " ");
  if (!begins_with_temp(spec)) {
    diagnostics::reason_append_narrow(reason, "The unpack directory is chosen by the spec '");
    diagnostics::reason_append(reason, spec);
    diagnostics::reason_append_narrow(reason, "'.");
    return;
  }
  for (const char* variable : temp_variables) {
    char16_t* value = env_read_narrow(variable);
    if (value == nullptr) continue;
    diagnostics::reason_append_narrow(reason, "The unpack directory is chosen by ");
    diagnostics::reason_append_narrow(reason, variable);
    diagnostics::reason_append_narrow(reason, ", which is '");
    diagnostics::reason_append(reason, value);
    diagnostics::reason_append_narrow(reason, "'.");
    sys::crt_free(value);
    return;
  }
  diagnostics::reason_append_narrow(reason,
                                    "The unpack directory is made in the Windows directory, as "
                                    "none of TMP, TEMP and USERPROFILE is set.");
}

}  // namespace paths
