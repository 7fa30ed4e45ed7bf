// The application's string table: user messages, labels and captions,
// compiled into the program and found by number.
#pragma once

#include <cstddef>

// Message numbers above this value select string number + kMessageStringOffset.
inline constexpr int kMessageNumberBase = 4000;
inline constexpr int kMessageStringOffset = 28800;

// The text of string `id`, or null when the table has no text for it.
// Thread-safe; the returned pointer lives as long as the program.
const wchar_t* FindStringResource(unsigned id);
