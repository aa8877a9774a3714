// Names as the tools print them. A name comes from a directory or a packed executable that
// someone else may have made, so nothing in it may reach the terminal as a control: not a
// line feed that splits a one-line message, not an escape sequence, not a carriage return
// that overwrites what came before, not a bidirectional override that shows the line in
// another order than it is.
#pragma once

#include <string>
#include <string_view>

namespace pack {

// `name` with C0 controls and DEL as \xNN, bytes that are not well-formed UTF-8 as \xNN,
// and the C1 controls U+0080-U+009F and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069) as \uXXXX. Everything else stays, so a name of
// any script reads as written. What comes out is always well-formed UTF-8 and escaping it
// again changes nothing.
std::string printable_name(std::string_view name);

}  // namespace pack
