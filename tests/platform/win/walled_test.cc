/*
 * Tests how the Windows build learns who a caller is and whether a folder is closed. Identity
 * reading is fed by a FedToken, a map from token information kinds to raw buffers shaped as
 * GetTokenInformation fills them. Each case can then choose the SID, integrity label, session,
 * restricted flag and app-container value without a real token. The same reader is then run on
 * this process's own token and on a named pipe's client. Other tests create pipes and folders from
 * SDDL text, read their owners and descriptors back, and check the rule that judges a folder
 * closed.
 */
#include "platform/rules/walled.h"
#include "platform/walled.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/transport.h"
#include "platform/win/walled.h"
#include "platform/win/io_error.h"
#include "support/temp_dir.h"

namespace platform::walled {
namespace {

// A SID made from its text, freed when it goes.
struct Sid {
  // A failed conversion is recorded as a test failure and leaves sid null.
  explicit Sid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
  // Frees what ConvertStringSidToSidW allocated.
  ~Sid() { LocalFree(sid); }
  // A copy would free the same SID twice.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

template <class T>
TokenBuffer buffer_of(const T& value) {
  // Copies the structure's raw bytes; any SID pointer inside still points into a Sid, which must
  // outlive the buffer.
  TokenBuffer buffer(sizeof value);
  std::memcpy(buffer.data(), &value, sizeof value);
  return buffer;
}

// What a token would answer: each information kind as a buffer, and the
// restricted flag. Kinds not in `pieces` fail as the system would.
struct FedToken {
  std::map<TOKEN_INFORMATION_CLASS, TokenBuffer> pieces;
  bool restricted = false;

  TokenSource source() const {
    // Both callables capture this, so the FedToken must outlive the source; the first answers an
    // information kind and the second the restricted flag.
    return TokenSource{[this](TOKEN_INFORMATION_CLASS kind) -> Result<TokenBuffer> {
                         auto it = pieces.find(kind);
                         if (it == pieces.end()) {
                           // A kind left out fails with this Win32 code, which the tests expect to
                           // come through unchanged.
                           return std::unexpected(io_error_from_win32(ERROR_INVALID_PARAMETER, "fed token"));
                         }
                         return it->second;
                       },
                       [this] { return restricted; }};
  }
};

FedToken token_of(PSID user, PSID label, DWORD session, bool restricted, DWORD app_container) {
  FedToken token;
  token.pieces[TokenUser] = buffer_of(TOKEN_USER{{user, 0}});
  // SE_GROUP_INTEGRITY marks the label SID as the token's integrity level.
  token.pieces[TokenIntegrityLevel] = buffer_of(TOKEN_MANDATORY_LABEL{{label, SE_GROUP_INTEGRITY}});
  token.pieces[TokenSessionId] = buffer_of(session);
  // A DWORD where any non-zero value means an app container.
  token.pieces[TokenIsAppContainer] = buffer_of(app_container);
  token.restricted = restricted;
  return token;
}

TEST(WindowsIdentity, ATokensDataReadsAsTheCallersIdentity) {
  Sid person(L"S-1-5-21-1004336348-1177238915-682003330-1001");
  Sid service(L"S-1-5-19");
  Sid low(L"S-1-16-4096");
  Sid medium(L"S-1-16-8192");
  Sid high(L"S-1-16-12288");
  Sid system(L"S-1-16-16384");
  struct Case {
    PSID user;
    PSID label;
    DWORD session;
    bool restricted;
    DWORD app_container;
    ClientIdentity expected;
  };
  const std::string person_text = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const Case cases[] = {
      {person.sid, medium.sid, 1, false, 0, {person_text, 0x2000, 1, false, false}},
      {person.sid, low.sid, 1, false, 0, {person_text, 0x1000, 1, false, false}},
      {person.sid, high.sid, 2, true, 0, {person_text, 0x3000, 2, true, false}},
      // Any non-zero value marks an app container.
      {person.sid, low.sid, 3, false, 7, {person_text, 0x1000, 3, false, true}},
      {service.sid, system.sid, 0, false, 0, {"S-1-5-19", 0x4000, 0, false, false}},
  };
  // The integrity expected is the label's last sub-authority: S-1-16-8192 gives 0x2000 and
  // S-1-16-16384 gives 0x4000.
  for (const Case& c : cases) {
    FedToken token = token_of(c.user, c.label, c.session, c.restricted, c.app_container);
    auto id = identity_of_token(token.source());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, c.expected) << c.expected.sid << " " << c.expected.integrity;
  }
}

TEST(WindowsIdentity, ATokenPieceThatCannotBeReadFailsTheWholeReading) {
  Sid person(L"S-1-5-21-1-2-3-1001");
  Sid medium(L"S-1-16-8192");
  // Each of the four kinds is removed in turn, and the reading fails with the source's own error
  // code.
  for (auto kind : {TokenUser, TokenIntegrityLevel, TokenSessionId, TokenIsAppContainer}) {
    FedToken token = token_of(person.sid, medium.sid, 1, false, 0);
    token.pieces.erase(kind);
    auto id = identity_of_token(token.source());
    ASSERT_FALSE(id) << kind;
    EXPECT_EQ(id.error().code, ERROR_INVALID_PARAMETER);
  }
  // A session piece shorter than its 4 bytes is no session.
  FedToken token = token_of(person.sid, medium.sid, 1, false, 0);
  // Two bytes where a DWORD needs four: the reader rejects the length as InvalidData instead of
  // reading past it.
  token.pieces[TokenSessionId] = TokenBuffer(2);
  auto id = identity_of_token(token.source());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, IoKind::InvalidData);
}

TEST(WindowsIdentity, EveryPrivilegeIsListedWhateverItsAttributes) {
  const wchar_t* names[] = {L"SeChangeNotifyPrivilege", L"SeShutdownPrivilege", L"SeDebugPrivilege"};
  const DWORD attributes[] = {SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT, 0, SE_PRIVILEGE_REMOVED};
  // TOKEN_PRIVILEGES already holds one LUID_AND_ATTRIBUTES, so adding two more makes room for
  // three.
  TokenBuffer buffer(sizeof(TOKEN_PRIVILEGES) + 2 * sizeof(LUID_AND_ATTRIBUTES));
  auto* privileges = static_cast<TOKEN_PRIVILEGES*>(buffer.data());
  privileges->PrivilegeCount = 3;
  for (int i = 0; i < 3; ++i) {
    // A null system name looks the LUID up on the local machine.
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, names[i], &privileges->Privileges[i].Luid));
    privileges->Privileges[i].Attributes = attributes[i];
  }
  // Names come back in buffer order; the disabled and removed privileges are listed too.
  auto listed = privilege_names(*privileges);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<std::string>{"SeChangeNotifyPrivilege", "SeShutdownPrivilege", "SeDebugPrivilege"}));

  // A LUID that names no privilege fails the whole list.
  privileges->Privileges[1].Luid = LUID{0x7fffffff, 0x7fffffff};
  // One unnamed LUID fails the whole list rather than being skipped.
  EXPECT_FALSE(privilege_names(*privileges));
}

TEST(WindowsIdentity, ThisProcessesTokenIsRead) {
  auto sid = process_user_sid();
  ASSERT_TRUE(sid) << sid.error().text();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
  auto privileges = token_privileges();
  ASSERT_TRUE(privileges) << privileges.error().text();
  // SeChangeNotifyPrivilege is expected because ordinary process tokens hold it.
  EXPECT_NE(std::find(privileges->begin(), privileges->end(), "SeChangeNotifyPrivilege"), privileges->end());
}

// A pipe name of its own for each test.
std::string fresh_pipe_name() {
  // The random number and the process id together keep separate processes and tests off each
  // other's pipe names.
  return "\\\\.\\pipe\\mirelot-test-" + std::to_string(std::random_device()()) + "-" +
         std::to_string(GetCurrentProcessId());
}

// The client end of pipe `name`, as the bridge client opens it, on `io`.
local::Stream open_client(asio::io_context& io, const std::string& name) {
  // On failure the error sits one level down, in error.error.
  auto handle = transport::open_pipe(name);
  EXPECT_TRUE(handle) << handle.error().error.text();
  // A closed stream lets the caller's is_open check fail instead of using a missing handle.
  if (!handle) return local::Stream(io);
  auto stream = local::adopt_stream(io.get_executor(), std::move(*handle));
  EXPECT_TRUE(stream);
  return stream ? std::move(*stream) : local::Stream(io);
}

TEST(WindowsIdentity, APipesClientIsKnownByItsTokenAndThePipeByItsOwner) {
  asio::io_context io;
  auto me = process_user_sid();
  ASSERT_TRUE(me) << me.error().text();
  const std::string name = fresh_pipe_name();
  // This user owns the pipe, and the protected DACL grants full access only to SYSTEM and this
  // user.
  auto server = create_pipe(io.get_executor(), name, "O:" + *me + "D:P(A;;GA;;;SY)(A;;GA;;;" + *me + ")", true);
  ASSERT_TRUE(server) << server.error().text();
  local::Stream client = open_client(io, name);
  ASSERT_TRUE(client.is_open());

  // The client came before the wait: connected all the same, at once.
  OVERLAPPED overlapped{};
  // An overlapped connect on a pipe whose client is already there returns false with
  // ERROR_PIPE_CONNECTED, which counts as connected.
  EXPECT_FALSE(ConnectNamedPipe(server->native_handle(), &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The client here is this same process, so its own token gives the identity the pipe read must
  // match.
  auto expected = identity_of_token(token_source(token));
  CloseHandle(token);
  ASSERT_TRUE(expected) << expected.error().text();
  EXPECT_EQ(expected->sid, *me);

  auto caller = pipe_client_identity(*server);
  ASSERT_TRUE(caller) << caller.error().text();
  EXPECT_EQ(*caller, *expected);
  // The thread is itself again.
  HANDLE thread_token = nullptr;
  // After the read the thread holds no token of its own, so OpenThreadToken fails with
  // ERROR_NO_TOKEN.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  // Read from the client end, the owner is the one set by the O: part of the server's SDDL.
  auto owner = pipe_owner_sid(client);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, *me);
}

TEST(WindowsPipes, CreatingAPipeTakesItsSecurityFromTheGivenText) {
  asio::io_context io;
  const std::string name = fresh_pipe_name();
  // X is not an ACE type, so the text does not parse and create_pipe returns a nonzero code.
  auto bad = create_pipe(io.get_executor(), name, "D:P(X;;GA;;;SY)", true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().code, 0);

  // The owner the text names is the owner a client reads.
  auto server = create_pipe(io.get_executor(), name, "O:SYD:(A;;GA;;;WD)", true);
  ASSERT_TRUE(server) << server.error().text();
  local::Stream client = open_client(io, name);
  auto owner = pipe_owner_sid(client);
  ASSERT_TRUE(owner) << owner.error().text();
  // S-1-5-18 is SYSTEM, the SY named in the text.
  EXPECT_EQ(*owner, "S-1-5-18");
}

TEST(WindowsFolders, AFolderIsMadeWithADescriptorAndNeverOverAnother) {
  testing_support::TempDir dir;
  auto me = process_user_sid();
  ASSERT_TRUE(me);
  const std::string sddl = "O:" + *me + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *me + ")";
  // Protected DACL with full access for SYSTEM and this user, inherited by files and subfolders.
  ASSERT_TRUE(create_dir_with_sddl(dir / "made", sddl));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "made"));

  // A second create fails as AlreadyExists instead of replacing the folder's security.
  auto again = create_dir_with_sddl(dir / "made", sddl);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  // Missing parents are not created, so the create gives NotFound.
  auto orphan = create_dir_with_sddl(dir / "missing" / "made", sddl);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, IoKind::NotFound);
  // A descriptor that does not parse fails before any folder is made.
  EXPECT_FALSE(create_dir_with_sddl(dir / "bad", "D:P(X;;FA;;;SY)"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad"));
}

TEST(WindowsFolders, AFoldersSecurityIsReadAsTextAndJudged) {
  testing_support::TempDir dir;
  auto read = object_security(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->reparse_point);
  // The text read back holds both the owner and the DACL parts.
  EXPECT_TRUE(read->sddl.starts_with("O:")) << read->sddl;
  EXPECT_NE(read->sddl.find("D:"), std::string::npos) << read->sddl;
  auto closed = is_closed(dir.path(), "S-1-5-80-1-2-3-4-5", false);
  ASSERT_TRUE(closed);
  // The path form of is_closed agrees with judging the SDDL text that was read.
  EXPECT_EQ(*closed, check_sddl_closed(read->sddl, "S-1-5-80-1-2-3-4-5", false));

  auto missing = is_closed(dir / "missing", "S-1-5-80-1-2-3-4-5", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(WindowsFolders, AReparsePointIsNeverClosedWhateverItsSecurity) {
  const std::string service = "S-1-5-80-1-2-3-4-5";
  // Owner Administrators, with a protected DACL that allows full access only to SYSTEM and the
  // service.
  const std::string closed_text = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + service + ")";
  struct Case {
    ObjectSecurity security;
    bool closed;
  };
  // The second case differs from the first only in the reparse flag; in the last case the
  // service's entry is a deny instead of an allow.
  const Case cases[] = {
      {{false, closed_text}, true},
      {{true, closed_text}, false},
      // An entry for anybody else opens the folder.
      {{false, closed_text + "(A;OICI;FR;;;S-1-5-21-1-2-3-1001)"}, false},
      {{false, "O:BAD:P(A;OICI;FA;;;SY)(D;OICI;FA;;;" + service + ")"}, false},
  };
  for (const Case& c : cases) {
    // The reparse flag is checked whatever the text says, so the second case is open even with the
    // closed text.
    EXPECT_EQ(is_closed(c.security, service, true), c.closed) << c.security.reparse_point << " " << c.security.sddl;
  }
}

}  // namespace
}  // namespace platform::walled
