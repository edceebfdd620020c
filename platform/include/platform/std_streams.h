#pragma once
// The process's standard streams as plain blocking reads and writes, for the
// MCP program: it reads its peer's lines from standard input and writes one
// whole message at a time to standard output, with no buffering in between.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/io_error.h"

namespace platform {

/// Reads at least one byte of standard input into `into` (never empty) and
/// gives the count; 0 means the input has ended. Waits for input. An
/// interrupted read is retried.
std::expected<std::size_t, IoError> read_stdin(std::span<char> into);

/// Writes all of `bytes` to standard output. A write that takes no byte
/// fails; an interrupted write is retried.
std::expected<void, IoError> write_stdout(std::string_view bytes);

/// Writes all of `bytes` to standard error; failures are ignored.
void write_stderr(std::string_view bytes);

/// Makes a write to a pipe or socket whose reader went away fail with an
/// error instead of ending the process with a signal.
void ignore_broken_pipe();

}  // namespace platform
