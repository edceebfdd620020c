// The login range read from /etc/login.defs: any text gives a range, whose
// ends are the defaults or numbers written in the text, and never names the
// service's own accounts.

#include <string>

#include "fuzz/check.h"
#include "platform/rules/walled.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto rule = platform::walled::login_range_from_text(text);
  if (rule.broker_uid || rule.window_uid) fuzz::fail("the login range named a service account", text);
  if (rule.uid_min != 1000 && text.find(std::to_string(rule.uid_min)) == std::string_view::npos) {
    fuzz::fail("UID_MIN is a number the text does not hold", text);
  }
  if (rule.uid_max != 60000 && text.find(std::to_string(rule.uid_max)) == std::string_view::npos) {
    fuzz::fail("UID_MAX is a number the text does not hold", text);
  }
  return 0;
}
