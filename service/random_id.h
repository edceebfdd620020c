#pragma once
// The random ids of the approval code.

#include <expected>
#include <string>

#include "platform/io_error.h"
#include "platform/random.h"

namespace host {

/// 16 random bytes as 32 lowercase hex characters: window nonces, ask ids,
/// names of folders set aside. When the source fails, an error of kind Other
/// and without a code whose text is "OS Error: " and the source's code in
/// decimal with its top bit cleared (a failed status of the system's
/// generator has it set).
std::expected<std::string, platform::IoError> random_hex_id(
    platform::RandomSource& random = platform::system_random());

}  // namespace host
