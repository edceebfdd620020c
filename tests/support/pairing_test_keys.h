#pragma once
// Key material and small text helpers shared by the pairing tests.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "bridge/util/ids.h"
#include "bridge/link/pairing.h"

namespace bridge::pairing::testing_keys {

// RFC 8032 section 7.1, test 1 (Ed25519).
inline constexpr std::string_view kSignSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kSignPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 7748 section 6.1 (X25519): Alice's and Bob's secrets, Alice's public key.
inline constexpr std::string_view kAliceSeal = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
inline constexpr std::string_view kBobSeal = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";

inline KeyBytes key_bytes(std::string_view hex) {
  KeyBytes out{};
  EXPECT_TRUE(ids::from_hex(hex, out));
  return out;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace bridge::pairing::testing_keys
