#pragma once
// The provider's identity in the Winsock catalog: the ProviderId of its layered entry. The
// installer writes this same value.

#include <guiddef.h>

namespace tarvelo {

// {2B50AB1C-EED9-4999-8EE3-0CE9F22B7FC3}
inline constexpr GUID providerGuid = {
    0x2B50AB1C, 0xEED9, 0x4999, {0x8E, 0xE3, 0x0C, 0xE9, 0xF2, 0x2B, 0x7F, 0xC3}};

}  // namespace tarvelo
