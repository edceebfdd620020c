/*
 * Maps each BridgeError kind to its fixed display text and fills any carried value into that text.
 * The table is indexed by the kind's numeric value, so its entries must follow the enum's declared
 * order and count. text() looks up the template and finds its "{}" slot. It splices in the carried
 * IoError's own text or the carried string; a template without a slot is returned as it stands.
 */
#include "bridge/util/error.h"

#include <array>

namespace bridge {

namespace {

// Every text a person or peer can see from a bridge failure, in declared order.
constexpr std::array<std::string_view, BridgeError::kKinds> kTemplates = {
    "network or file error: {}",
    "saved data is damaged: {}",
    "not a valid serial",
    "encryption error: {}",
    "the computer that answered does not hold this serial's key",
    "protocol error: {}",
    "the message is too long",
    "timed out",
    "not connected to that computer",
    "the operating system's key store could not be used: {}",
    "this computer's private key is not in the key store, and it is not replaced by itself: a new key "
    "means pairing every computer again",
    "this computer's private key does not belong to its public key. Nothing was changed: running with "
    "them would lose every pairing",
    "the key store already holds a different key for this computer. Nothing was changed, and neither "
    "key was replaced",
    "identity.json is damaged: {}. This computer's key may still be in the key store. Do not delete the "
    "file: that makes a new key, and every computer would have to pair again",
    "that address is not on a network in use",
    "no relay is set up, so this computer cannot connect over the internet",
    "pairing over the internet is turned off on this computer",
    "that computer is not paired with this one",
    "not a valid invitation",
    "that takes the mouse at this computer, not the computer in control of it",
};

}  // namespace

// Indexing by the enumerator's value is why the table order must match the enum: Kind::TooLong has
// value 6 and reads the seventh text.
std::string_view bridge_error_template(BridgeError::Kind kind) {
  return kTemplates[static_cast<std::size_t>(kind)];
}

// Only a std::string payload counts, so Io and the kinds without a payload both give an empty
// view; a non-empty view points into this error's own storage.
std::string_view BridgeError::detail() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string BridgeError::text() const {
  std::string_view tmpl = bridge_error_template(kind_);
  std::size_t at = tmpl.find("{}");
  // Only the first "{}" is filled, and a template without one is copied whole, so TimedOut shows
  // "timed out" whatever it carries.
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string value;
  // Io takes its text from the IoError; every other kind takes detail(), which is empty when no
  // string is carried.
  if (const auto* e = std::get_if<IoError>(&payload_)) {
    value = e->text();
  } else {
    value = std::string(detail());
  }
  std::string out;
  out.reserve(tmpl.size() + value.size());
  out.append(tmpl.substr(0, at));
  out.append(value);
  // Skipping two characters drops the placeholder: "protocol error: {}" with detail "bad frame"
  // gives "protocol error: bad frame".
  out.append(tmpl.substr(at + 2));
  return out;
}

}  // namespace bridge
