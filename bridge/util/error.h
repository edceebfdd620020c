#pragma once
// The bridge's own failures. Each variant shows one fixed English text; a
// variant that carries a value puts that value's own text where "{}" stands.
// The texts reach people and peers, so they never change.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.h"

namespace bridge {

using platform::IoError;
using platform::IoKind;

class BridgeError {
 public:
  // Declared order is part of the contract: it is the order of the texts below.
  enum class Kind : std::uint8_t {
    Io,
    Damaged,
    BadSerial,
    Encryption,
    WrongComputer,
    Protocol,
    TooLong,
    TimedOut,
    NotConnected,
    KeyStore,
    KeyMissing,
    KeyMismatch,
    KeyConflict,
    IdentityDamaged,
    NoNetwork,
    NoRelay,
    InternetPairingOff,
    NotPaired,
    BadInvitation,
    NotInControl,
  };
  static constexpr int kKinds = 20;

  static BridgeError io(IoError e) { return BridgeError(Kind::Io, std::move(e)); }
  static BridgeError damaged(std::string text) { return BridgeError(Kind::Damaged, std::move(text)); }
  static BridgeError bad_serial() { return BridgeError(Kind::BadSerial); }
  static BridgeError encryption(std::string text) { return BridgeError(Kind::Encryption, std::move(text)); }
  static BridgeError wrong_computer() { return BridgeError(Kind::WrongComputer); }
  static BridgeError protocol(std::string text) { return BridgeError(Kind::Protocol, std::move(text)); }
  static BridgeError too_long() { return BridgeError(Kind::TooLong); }
  static BridgeError timed_out() { return BridgeError(Kind::TimedOut); }
  static BridgeError not_connected() { return BridgeError(Kind::NotConnected); }
  static BridgeError key_store(std::string text) { return BridgeError(Kind::KeyStore, std::move(text)); }
  static BridgeError key_missing() { return BridgeError(Kind::KeyMissing); }
  static BridgeError key_mismatch() { return BridgeError(Kind::KeyMismatch); }
  static BridgeError key_conflict() { return BridgeError(Kind::KeyConflict); }
  static BridgeError identity_damaged(std::string text) {
    return BridgeError(Kind::IdentityDamaged, std::move(text));
  }
  static BridgeError no_network() { return BridgeError(Kind::NoNetwork); }
  static BridgeError no_relay() { return BridgeError(Kind::NoRelay); }
  static BridgeError internet_pairing_off() { return BridgeError(Kind::InternetPairingOff); }
  static BridgeError not_paired() { return BridgeError(Kind::NotPaired); }
  static BridgeError bad_invitation() { return BridgeError(Kind::BadInvitation); }
  static BridgeError not_in_control() { return BridgeError(Kind::NotInControl); }

  Kind kind() const { return kind_; }
  /// The carried I/O error of `Io`; nullptr for every other variant.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  /// The carried text of the text variants; empty for the others.
  std::string_view detail() const;

  /// The display text, e.g. "saved data is damaged: trusted.json: a badly written key".
  std::string text() const;

  bool operator==(const BridgeError&) const = default;

 private:
  explicit BridgeError(Kind kind) : kind_(kind) {}
  BridgeError(Kind kind, IoError e) : kind_(kind), payload_(std::move(e)) {}
  BridgeError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::monostate, IoError, std::string> payload_;
};

/// The fixed message of a variant, with "{}" where a carried value goes.
std::string_view bridge_error_template(BridgeError::Kind kind);

}  // namespace bridge
