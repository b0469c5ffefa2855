// Names of the log files and of their cross-process mutex, from the folder of a product, the
// component and the rotation index. Pure text functions, shared by both logging generations.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace NorvTolmLogging {

// {root}\Norvane: the maker's folder below the log root.
std::u16string MakerFolder(std::u16string_view root);
// {root}\Norvane\Log\{product}.
std::u16string ProductLogFolder(std::u16string_view root, std::u16string_view product);

// "{base}.log" for index 0, "{base}.{index}.log" for an older file; empty for an empty base.
std::u16string LogFileName(std::u16string_view baseName, unsigned index);

// "Local\NorvTolmLogging_" or "Global\NorvTolmLogging_" followed by name with every backslash
// replaced by '_'.
std::u16string LogMutexName(std::u16string_view name, bool local);

}  // namespace NorvTolmLogging
