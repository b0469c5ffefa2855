// The class identifiers of the shell extension's classes, as its registration scripts name them.
#pragma once

#include "win32/com.h"

namespace corvash {

// {6A4C1F32-8E0B-4D7A-9C51-2B3E8F0D7A14}
inline constexpr CLSID kKelvaneIconOverlayClsid = {
    0x6A4C1F32, 0x8E0B, 0x4D7A, {0x9C, 0x51, 0x2B, 0x3E, 0x8F, 0x0D, 0x7A, 0x14}};
// {3D9B7E21-5C4A-4F86-A0E3-91C2B4D6E858}
inline constexpr CLSID kFileContextMenuExtClsid = {
    0x3D9B7E21, 0x5C4A, 0x4F86, {0xA0, 0xE3, 0x91, 0xC2, 0xB4, 0xD6, 0xE8, 0x58}};

constexpr int kFileContextMenuScript = 152;
constexpr int kIconOverlayScript = 153;

}  // namespace corvash
