#pragma once
// The Windows half of caller identity that works on Windows types: token
// information buffers, SIDs, and the reading of a token into a
// ClientIdentity. The reading is split from the system calls that fetch the
// data, so what a token says can be given as data where the system cannot
// make such a token (a low integrity level, a restricted token, an app
// container).

#ifdef _WIN32

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/walled.h"

namespace platform::walled {

/// One piece of token information as GetTokenInformation fills it: zeroed,
/// aligned to 8 bytes, its size rounded up to whole 8-byte units.
class TokenBuffer {
 public:
  TokenBuffer() = default;
  explicit TokenBuffer(std::size_t size) : words_((size + 7) / 8), size_(size) {}

  void* data() { return words_.data(); }
  const void* data() const { return words_.data(); }
  /// The size GetTokenInformation asked for.
  std::size_t size() const { return size_; }
  template <class T>
  const T& as() const {
    return *static_cast<const T*>(data());
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

/// The information `kind` of `token`, which must be open for TOKEN_QUERY.
Result<TokenBuffer> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind);

/// The string form of `sid` ("S-1-5-21-..."), as UTF-8.
Result<std::string> sid_to_string(PSID sid);

/// What a ClientIdentity is read from: the token's information by kind, and
/// whether the token is restricted. Over a real token in
/// `pipe_client_identity`; tests give data instead.
struct TokenSource {
  std::function<Result<TokenBuffer>(TOKEN_INFORMATION_CLASS)> information;
  std::function<bool()> restricted;
};

/// The identity a token describes: its user SID as text, the last
/// sub-authority of its integrity label, its session, whether it is
/// restricted and whether it belongs to an app container. Any piece that
/// cannot be read fails the whole reading.
Result<ClientIdentity> identity_of_token(const TokenSource& token);

/// A TokenSource over the open `token`.
TokenSource token_source(HANDLE token);

/// The names of the privileges in `privileges` (a TOKEN_PRIVILEGES), in
/// order, whatever their attributes (enabled, disabled, removed): each LUID
/// looked up on this computer. One that cannot be looked up fails the whole
/// list.
Result<std::vector<std::string>> privilege_names(const TOKEN_PRIVILEGES& privileges);

}  // namespace platform::walled

#endif
