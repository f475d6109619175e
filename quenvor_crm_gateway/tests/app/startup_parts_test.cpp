/*
 * Checks three parts of the gateway's start-up and background work: the tick schedule, the parsing
 * of a listening address and the decoding of a signing seed. The tests are independent, pass in
 * fixed values and read back the results, so none of them sleeps or opens a socket.
 */
#include <gtest/gtest.h>

#include "quenvor_base/base64.hpp"
#include "quenvor_crm_gateway/server/startup.hpp"
#include "quenvor_crm_gateway/server/tasks.hpp"

namespace app = quenvor_crm_gateway::app;
using namespace std::chrono_literals;

TEST(TickSchedule, FirstTickAtOnceThenWholePeriodsAndMissedTicksSkipped) {
  // Made-up time points stand in for the clock, so the 70 s pass costs no real time.
  const auto t0 = app::TickSchedule::Clock::time_point{} + 1000s;
  app::TickSchedule s(t0, 30s);
  EXPECT_EQ(s.next_due(), t0);
  s.taken(t0);  // the first tick: only starts the clock
  EXPECT_EQ(s.next_due(), t0 + 30s);
  s.taken(t0 + 30s);  // on time; the pass then runs 70 s
  EXPECT_EQ(s.next_due(), t0 + 60s);
  s.taken(t0 + 100s);  // asked late: one tick at once, 60 s and 90 s are not made up
  EXPECT_EQ(s.next_due(), t0 + 120s);
  // Being 1 ms late does not shift the grid: the next tick is due at 150 s, not 150.001 s.
  s.taken(t0 + 120s + 1ms);
  EXPECT_EQ(s.next_due(), t0 + 150s);
}

TEST(SocketAddress, OnlyNumericAddressesWithAPort) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:10443", "127.0.0.1", 10443},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:8080", "::1", 8080},
      {"localhost:10443", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = app::parse_socket_address(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->address, c.address);
    EXPECT_EQ(a->port, c.port);
    // Writing the address back restores the brackets of [::1]:8080, which the address field drops.
    EXPECT_EQ(a->to_string(), c.text);
  }
}

TEST(SigningSeed, UnpaddedUrlSafeBase64OfExactly32Bytes) {
  std::string bytes(32, '\0');
  // The values run from 0xF8 to 0xFF and then wrap to 0x00 up to 0x17.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(0xF8 + i);  // hits the '-' and '_' digits
  const std::string url = quenvor_base::base64::encode_url(bytes);
  // 32 bytes are 256 bits, which need 43 digits of 6 bits when no padding is added.
  ASSERT_EQ(url.size(), 43u);
  auto seed = app::decode_signing_seed(url);
  ASSERT_TRUE(seed);
  EXPECT_EQ(std::string(seed->begin(), seed->end()), bytes);
  EXPECT_FALSE(app::decode_signing_seed(url + "="));
  EXPECT_FALSE(app::decode_signing_seed(quenvor_base::base64::encode(bytes)));  // '+' '/' and padding
  EXPECT_FALSE(app::decode_signing_seed(quenvor_base::base64::encode_url(bytes.substr(0, 31))));
  EXPECT_FALSE(app::decode_signing_seed(quenvor_base::base64::encode_url(bytes + "x")));
}
