/*
 * Pins the user-facing text each BridgeError factory gives and the numeric values of
 * BridgeError::Kind.
 */
#include "bridge/util/error.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(BridgeError, TextsPutTheCarriedValueInPlace) {
  struct Case {
    BridgeError error;
    std::string_view text;
  };
  // Kinds that carry a value put it into their template text; kinds made without one, such as
  // bad_serial and timed_out, give fixed text.
  const Case cases[] = {
      {BridgeError::io(platform::io_error(IoKind::NotFound, "gone")), "network or file error: gone"},
      {BridgeError::damaged("trusted.json: a badly written key"),
       "saved data is damaged: trusted.json: a badly written key"},
      {BridgeError::bad_serial(), "not a valid serial"},
      {BridgeError::encryption("bad tag"), "encryption error: bad tag"},
      {BridgeError::protocol("x"), "protocol error: x"},
      {BridgeError::timed_out(), "timed out"},
      {BridgeError::key_store("denied"), "the operating system's key store could not be used: denied"},
      {BridgeError::identity_damaged("bad"),
       "identity.json is damaged: bad. This computer's key may still be in the key store. Do not delete the "
       "file: that makes a new key, and every computer would have to pair again"},
      {BridgeError::not_in_control(), "that takes the mouse at this computer, not the computer in control of it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(BridgeError, DeclaredOrder) {
  // Kind numbers follow declaration order, with NotInControl at 19, so inserting or reordering
  // kinds before these breaks the test. bridge_error_template gives a kind's text without any
  // carried value.
  EXPECT_EQ(static_cast<int>(BridgeError::Kind::Io), 0);
  EXPECT_EQ(static_cast<int>(BridgeError::Kind::BadSerial), 2);
  EXPECT_EQ(static_cast<int>(BridgeError::Kind::NotInControl), 19);
  EXPECT_EQ(bridge_error_template(BridgeError::Kind::NotPaired), "that computer is not paired with this one");
}

}  // namespace
}  // namespace bridge
