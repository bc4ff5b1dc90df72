// The Windows lookups that the peer check and the port holder's notice share.
// Wine fills them for its own processes and sockets, so they are checked
// against this test process and a socket it opens.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/process_owner_win32.hpp"
#include "platform/tcp_table_win32.hpp"

namespace {

TEST(ProcessOwnerTest, TheProcessListAndTheTokenAgreeOnThisProcess) {
  const DWORD pid = GetCurrentProcessId();
  std::vector<char> user = platform::tokenUser(GetCurrentProcess());
  ASSERT_FALSE(user.empty());
  EXPECT_TRUE(IsValidSid(platform::sidOf(user)));

  platform::ListedProcess listed = platform::findListedProcess(pid);
  ASSERT_TRUE(listed.found);
  EXPECT_EQ(CompareStringOrdinal(listed.name.c_str(), -1, L"unit_tests.exe", -1, TRUE), CSTR_EQUAL);
  std::optional<DWORD> session = platform::sessionOf(pid);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(listed.session, *session);
  // The list may leave the user out; where it gives one, it is ours.
  if (!listed.sid.empty()) {
    EXPECT_TRUE(EqualSid(listed.sid.data(), platform::sidOf(user)));
  }
}

TEST(ProcessOwnerTest, BothTableClassesListALoopbackListenerByItsPort) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  for (TCP_TABLE_CLASS tableClass : {TCP_TABLE_OWNER_PID_LISTENER, TCP_TABLE_OWNER_PID_ALL}) {
    DWORD error = 0;
    std::optional<std::vector<char>> buffer = platform::fetchTcpTable(AF_INET, tableClass, &error);
    ASSERT_TRUE(buffer.has_value()) << "class " << tableClass << ", error " << error;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    bool listed = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (platform::tablePort(row.dwLocalPort) == port && row.dwLocalAddr == htonl(INADDR_LOOPBACK)) {
        listed = true;
      }
    }
    EXPECT_TRUE(listed) << "class " << tableClass;
  }
  closesocket(listener);
}

}  // namespace
#endif  // _WIN32
