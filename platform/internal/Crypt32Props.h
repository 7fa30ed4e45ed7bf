// Shared internals of the crypt32 layer: a certificate's properties as the
// ".prop" file beside it holds them.
#pragma once

#include <map>
#include <vector>

#include "platform/win_types.h"

namespace win::crypt32 {

std::vector<BYTE> SerializeProps(const std::map<DWORD, std::vector<BYTE>>& props);
std::map<DWORD, std::vector<BYTE>> ParseProps(const std::vector<BYTE>& in);

}  // namespace win::crypt32
