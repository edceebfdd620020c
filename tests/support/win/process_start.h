#pragma once
// Starting a program of the build from a test. When the system refuses the
// start itself (its pipes or the process could not be made), the failure
// says so with the system's error number, and the start is tried once more.
// Nothing else is tried again: whatever a program that started ends with is
// its own result.

#include <windows.h>

#include <iostream>
#include <optional>
#include <string>

#include "support/win/system_message.h"

namespace testing_support {

// Runs `try_start` (one try: it makes the pipes and the process, and on a
// failure closes the handles it made and gives what failed) and, when that
// failed, once more. Gives none when a try started the program, else what
// both tries met. A start that needed the second try is told on standard
// error, so that a run's output counts them.
template <class TryStart>
std::optional<std::string> start_with_one_retry(const std::string& program, TryStart try_start) {
  const std::optional<std::string> first = try_start();
  if (!first) return std::nullopt;
  const std::optional<std::string> second = try_start();
  if (!second) {
    std::cerr << "the start of " << program << " was refused (" << *first << "); the second start ran it\n";
    return std::nullopt;
  }
  return "could not start " + program + ": " + *first + "; tried once more: " + *second;
}

}  // namespace testing_support
