/*
 * Checks the reading of Linux's /proc/net/tcp text. procNetTcpAddress() and procNetTcp6Address()
 * spell an endpoint as the table does, and socketOwnerUid() finds the row with the given local and
 * remote ends and returns its uid. A loopback connection has two rows with the ends swapped, so
 * the order of the arguments decides whose uid comes back.
 */
#include "platform/proc_net_tcp.hpp"

#include <gtest/gtest.h>

namespace {

using platform::procNetTcp6Address;
using platform::procNetTcpAddress;
using platform::socketOwnerUid;

// An agent of uid 1000 on 127.0.0.1:9400 (0x24B8) and a client of uid 65534
// on port 40000 (0x9C40): the table lists both ends of the connection, plus
// the listener and an earlier client's closed socket (TIME_WAIT, no owner).
constexpr const char* tcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:24B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:24B8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 41240 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000 65534        0 41239 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:9C3F 0100007F:24B8 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n";

const platform::TcpEndpoint agentEnd{{127, 0, 0, 1}, 9400};
const platform::TcpEndpoint clientEnd{{127, 0, 0, 1}, 40000};

TEST(ProcNetTcp, EndpointsAreWrittenAsTheKernelPrintsThem) {
  EXPECT_EQ(procNetTcpAddress(agentEnd, true), "0100007F:24B8");
  EXPECT_EQ(procNetTcpAddress(agentEnd, false), "7F000001:24B8");
  EXPECT_EQ(procNetTcpAddress(platform::TcpEndpoint{{10, 1, 2, 3}, 80}, true), "0302010A:0050");
  // The IPv4-mapped address is swapped within each 32-bit word, not as a whole: the third word
  // 0000FFFF becomes FFFF0000 and the fourth 0100007F.
  EXPECT_EQ(procNetTcp6Address(agentEnd, true), "0000000000000000FFFF00000100007F:24B8");
  EXPECT_EQ(procNetTcp6Address(agentEnd, false), "00000000000000000000FFFF7F000001:24B8");
}

TEST(ProcNetTcp, FindsThePeersOwnerNotOurs) {
  // The peer's socket has our remote end as its local end.
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007F:9C40", "0100007F:24B8"), 65534u);
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007F:24B8", "0100007F:9C40"), 1000u);
  EXPECT_EQ(socketOwnerUid(tcpTable, procNetTcpAddress(clientEnd, true), procNetTcpAddress(agentEnd, true)),
            65534u);
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007f:9c40", "0100007f:24b8"), 65534u) << "hex in either case";
}

TEST(ProcNetTcp, NoEntryOrAnEntryWithoutOwnerGivesNothing) {
  // Both ends match this row, but its inode is 0, so the 0 in its uid column must not be taken for
  // root.
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007F:9C3F", "0100007F:24B8"), std::nullopt) << "closed, inode 0";
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007F:9C41", "0100007F:24B8"), std::nullopt);
  EXPECT_EQ(socketOwnerUid(tcpTable, "0100007F:9C40", "0100007F:24B9"), std::nullopt);
  EXPECT_EQ(socketOwnerUid("", "0100007F:9C40", "0100007F:24B8"), std::nullopt);
}

TEST(ProcNetTcp, AListenerNeverStandsInForThePeer) {
  // Rows shaped as a listener on the peer's ends would be, before and
  // without the peer's own row.
  const char* listener =
      "   0: 0100007F:9C40 0100007F:24B8 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1\n";
  const char* peer =
      "   1: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000 65534        0 41239 1\n";
  // The listener's row (state 0A) comes first, so a search that went by the ends alone would
  // return 1000.
  EXPECT_EQ(socketOwnerUid(std::string(listener) + peer, "0100007F:9C40", "0100007F:24B8"), 65534u);
  EXPECT_EQ(socketOwnerUid(listener, "0100007F:9C40", "0100007F:24B8"), std::nullopt);
}

TEST(ProcNetTcp, SkipsLinesItCannotRead) {
  // All four rows have the wanted ends, so the first three must be passed over to reach 1001. The
  // uid 99999999999 is a number, but does not fit in 32 bits.
  const char* table =
      "   0: 0100007F:9C40 0100007F:24B8 01\n"                                                 // cut short
      "   1: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000 x 0 5 1\n"  // bad uid
      "   2: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000 99999999999 0 5 1\n"
      // the last line without its line feed
      "   3: 0100007F:9C40 0100007F:24B8 01 00000000:00000000 00:00000000 00000000 1001 0 7 1";
  EXPECT_EQ(socketOwnerUid(table, "0100007F:9C40", "0100007F:24B8"), 1001u);
}

TEST(ProcNetTcp, FindsAnIPv6SocketConnectedToTheIPv4Loopback) {
  const char* table =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:24B8 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 51200 1 0000000000000000 20 4 30 10 -1\n";
  // The same search serves the IPv6 table; only the address text is longer.
  EXPECT_EQ(socketOwnerUid(table, procNetTcp6Address(clientEnd, true), procNetTcp6Address(agentEnd, true)),
            65534u);
}

}  // namespace
