#pragma once
// Usage readings of the person's AI clients: how much of their limits is used
// and what their sessions are doing, as the link helper reports them and the
// "usage" reply carries them.
//
// Every record is written as one compact object with every key in declared
// order, an absent value as null, a float that is not finite as null. Readers
// take an object (keys in any order, unknown ones skipped, a duplicate
// refused, a missing or null optional key as none) or an array of every
// member's value in declared order, null where absent. Enums are read only
// from their exact names as JSON strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/util/json.h"
#include "bridge/records/records.h"

namespace bridge::records {

enum class UsageState : std::uint8_t { Working, Idle, NeedsPerson };
inline constexpr std::string_view kUsageStateNames[] = {"working", "idle", "needs_person"};

enum class UsageSource : std::uint8_t { Documented, CheckedOnRealComputer, Undocumented, Unknown };
inline constexpr std::string_view kUsageSourceNames[] = {"documented", "checked_on_real_computer", "undocumented",
                                                         "unknown"};

enum class WhyMissing : std::uint8_t {
  NotOnThisComputer,
  NoReliableLocalSource,
  NoCurrentReading,
  Unreadable,
  FormatChanged,
  UnknownStatus,
  ReaderFailed,
  TimedOut,
};
inline constexpr std::string_view kWhyMissingNames[] = {
    "not_on_this_computer", "no_reliable_local_source", "no_current_reading", "unreadable",
    "format_changed",       "unknown_status",           "reader_failed",      "timed_out",
};

/// How much of one usage limit is used.
struct UsageWindow {
  double used_percent = 0;
  std::optional<std::uint64_t> window_minutes;
  std::optional<std::uint64_t> resets_at_ms;

  bool operator==(const UsageWindow&) const = default;
};

/// The limits of one AI client.
struct UsageQuota {
  std::optional<UsageWindow> primary;
  std::optional<UsageWindow> secondary;
  std::optional<std::uint64_t> as_of_ms;
  UsageSource source = UsageSource::Unknown;

  bool operator==(const UsageQuota&) const = default;
};

/// One session of an AI client as the usage reader sees it.
struct UsageSession {
  std::string title;
  std::optional<UsageState> state;
  std::optional<std::uint64_t> last_activity_ms;
  std::optional<std::uint64_t> session_tokens;
  std::optional<std::uint64_t> latest_request_tokens;
  UsageSource source = UsageSource::Unknown;

  bool operator==(const UsageSession&) const = default;
};

/// The usage of one AI client kind.
struct ToolUsage {
  Tool tool = Tool::Claude;
  std::optional<UsageQuota> quota;
  std::optional<WhyMissing> why_missing;
  std::vector<UsageSession> sessions;

  bool operator==(const ToolUsage&) const = default;
};

/// The list of ToolUsage in `bytes` (a JSON array, then only white space),
/// or the JSON reader's error; one bad element fails the whole list.
json::Result<std::vector<ToolUsage>> parse_tool_usages(std::string_view bytes);

std::string_view usage_state_name(UsageState s);
std::string_view usage_source_name(UsageSource s);
std::string_view why_missing_name(WhyMissing w);

// Readers and writers, through the generic JSON hooks.
json::Status decode(const json::Value& v, UsageState& out);
json::Status decode(const json::Value& v, UsageSource& out);
json::Status decode(const json::Value& v, WhyMissing& out);
json::Status decode(const json::Value& v, UsageWindow& out);
json::Status decode(const json::Value& v, UsageQuota& out);
json::Status decode(const json::Value& v, UsageSession& out);
json::Status decode(const json::Value& v, ToolUsage& out);
void encode(std::string& out, UsageState s);
void encode(std::string& out, UsageSource s);
void encode(std::string& out, WhyMissing w);
void encode(std::string& out, const UsageWindow& w);
void encode(std::string& out, const UsageQuota& q);
void encode(std::string& out, const UsageSession& s);
void encode(std::string& out, const ToolUsage& t);

}  // namespace bridge::records
