// Text chosen by strangers (a mail's sender picks its codes and links, a
// service its error texts) must not be able to move the cursor, rewrite the
// line, set the window title, reach the clipboard or reorder what a terminal
// shows.
#pragma once

#include <string>
#include <string_view>

namespace qb::cli {

enum class KeepLines { No, Yes };

// Escapes C0 and C1 controls, DEL and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as \uXXXX and bytes that are
// not valid UTF-8 as \xNN; everything else, the backslash included, is kept.
// With KeepLines::Yes, line feeds and tabs are kept too (for a document that
// is shown as several lines).
std::string escapeForTerminal(std::string_view s, KeepLines keep = KeepLines::No);

}  // namespace qb::cli
