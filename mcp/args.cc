/*
 * Reads the MCP program's options into Args. Each option consumes the next argument, and a
 * repeated option replaces the earlier value. The first error met returns its message. A missing
 * session name defaults to the current folder's last component, or else to the tool's lower-case
 * name. A missing data folder defaults to a folder taken from the environment.
 */
#include "mcp/args.h"

#include <system_error>

#include "bridge/util/text.h"
#include "platform/environment.h"
#include "platform/fs.h"

namespace mcp {

using bridge::records::Tool;

const std::string_view kUsage =
    "Usage: mirelot-mcp --tool <Codex|Cursor|Antigravity|Claude> [--name <session name>] [--data-dir <folder>]\n"
    "\n"
    "Speaks MCP over stdin and stdout, and connects to the Mirelot running on this computer.\n"
    "The session name is the name of the current folder unless given.";

std::optional<Tool> parse_tool(std::string_view text) {
  // Only ASCII letters are lowered, so any other byte, such as one of a multibyte character,
  // matches no tool.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "claude") return Tool::Claude;
  if (lower == "codex") return Tool::Codex;
  if (lower == "cursor") return Tool::Cursor;
  if (lower == "antigravity") return Tool::Antigravity;
  return std::nullopt;
}

std::expected<Args, std::string> parse_args(std::span<const std::string> args) {
  std::optional<Tool> tool;
  std::optional<std::string> name;
  std::optional<std::string> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // This is checked before the value, so an unknown option errors even when it comes last:
    // ["--x"] gives "Unknown option: --x".
    if (option != "--tool" && option != "--name" && option != "--data-dir") {
      return std::unexpected("Unknown option: " + option);
    }
    if (i + 1 == args.size()) return std::unexpected(option + " needs a value");
    // The pre-increment skips over the value, so a value that looks like an option is still taken
    // as the value: in "--name --tool", "--tool" is the name.
    const std::string& value = args[++i];
    if (option == "--tool") {
      tool = parse_tool(value);
      if (!tool) return std::unexpected("Unknown tool: " + value);
    } else if (option == "--name") {
      name = value;
    } else {
      data_dir = value;
    }
  }
  // This is tested after the loop, so a missing --tool is reported only when every option read
  // well.
  if (!tool) return std::unexpected(std::string("--tool is required"));
  if (name && !bridge::text::is_valid_session_name(*name)) {
    return std::unexpected("Not a usable session name: " + *name);
  }
  Args result;
  result.tool = *tool;
  // The default is computed only when needed, so the current folder is not read when --name is
  // given.
  result.name = name ? std::move(*name) : default_session_name(*tool);
  result.data_dir = data_dir ? platform::fs::path_from_utf8(*data_dir) : default_data_dir();
  return result;
}

std::string session_name_for_folder(std::optional<std::string_view> component, Tool tool) {
  // A missing, empty or non-UTF-8 component falls back to the tool's name, and so does one whose
  // cleaned form is not a usable session name.
  if (component && !component->empty() && bridge::text::is_valid_utf8(*component)) {
    std::string cleaned = bridge::text::display_name(*component);
    if (bridge::text::is_valid_session_name(cleaned)) return cleaned;
  }
  std::string fallback(bridge::records::tool_name(tool));
  for (char& c : fallback) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fallback;
}

std::string session_name_in(const std::filesystem::path& folder, Tool tool) {
  // The root has no last component: its file name is empty. A component
  // that is not Unicode text (an unpaired surrogate on Windows) counts as
  // none; it is never read through the system's own code page.
  const auto name = platform::fs::path_to_utf8_exact(folder.filename());
  if (!name) return session_name_for_folder(std::nullopt, tool);
  return session_name_for_folder(*name, tool);
}

std::string default_session_name(Tool tool) {
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::current_path(ec);
  // A current folder that cannot be read gives the tool's name, as a root does.
  if (ec) return session_name_for_folder(std::nullopt, tool);
  return session_name_in(current, tool);
}

std::filesystem::path default_data_dir() {
  // The first variable that is set wins, in this fixed order, on every platform.
  for (const char* variable : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    if (auto value = platform::environment::variable(variable)) return platform::fs::path_from_utf8(*value) / "Mirelot";
  }
  return std::filesystem::path(".") / "Mirelot";
}

}  // namespace mcp
