#pragma once

// The message between the view and its web-process extension: the script as
// a string one way, "(bs)" back (succeeded, the value's text or the error).
namespace jexpagescript {

inline constexpr char kMessageName[] = "jex-run-script";

}  // namespace jexpagescript
