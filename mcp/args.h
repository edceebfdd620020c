#pragma once
// The MCP program's command line: the tool, the session name and the data
// folder, with the defaults taken from the current folder and the
// environment when they are not given.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/protocol/client.h"
#include "bridge/records/records.h"

namespace mcp {

using Args = bridge::client::Args;

/// The usage text shown after a usage error (no line feed after the last line).
extern const std::string_view kUsage;

/// "claude", "codex", "cursor" or "antigravity" in any ASCII case; none for
/// anything else.
std::optional<bridge::records::Tool> parse_tool(std::string_view text);

/// Reads the arguments after the program name. The first error met is the
/// message to show; a missing name or data folder takes its default.
std::expected<Args, std::string> parse_args(std::span<const std::string> args);

/// The session name for a current folder whose last path component is
/// `component` (none at a root or when the folder cannot be read): the
/// component cleaned for display when that is a usable session name, else
/// the tool's name in lower case.
std::string session_name_for_folder(std::optional<std::string_view> component, bridge::records::Tool tool);

/// The session name for the current folder `folder`: its last component,
/// when it has one that is Unicode text, as `session_name_for_folder`
/// takes it.
std::string session_name_in(const std::filesystem::path& folder, bridge::records::Tool tool);

/// The session name for the process's current folder.
std::string default_session_name(bridge::records::Tool tool);

/// "Mirelot" under the first of LOCALAPPDATA, XDG_DATA_HOME and HOME that is
/// set, else under the current folder.
std::filesystem::path default_data_dir();

}  // namespace mcp
