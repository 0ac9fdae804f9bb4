// The endpoint's listeners on the loopback addresses, its start and stop.
// (Failing when a port is held is shown by the daemon's end-to-end tests.)
#include "api/endpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "daemon/logger.h"
#include "platform/runtime/app.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/time_scale.h"

namespace {

// Sends one raw HTTP/1.1 POST with the two-byte body {} to the given address and port, and returns
// only the response body. The handlers in these tests answer with a fixed word, so the body alone
// shows that the request reached the handler and what it decided.
std::string Served(const std::string& address, uint32_t port) {
  ZyrdTest::RawHttpClient client(static_cast<uint16_t>(port), address);
  client.Send(
      "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}");
  return client.ReadResponse().body;
}

TEST(EndpointTest, ServesBothFamiliesOnOnePortUntilStopped) {
  ZyrdTest::LogCapture log;
  auto logged = [&](const std::string& line) { return log.Has(5, line + "\n"); };
  // Port 0 lets the system choose the port. The logged configuration still shows 0 on both
  // loopback addresses, and Port() reports the chosen port only after Start. The listener lines
  // and both requests then use that port.
  Zyrd::ZyrApi::Endpoint endpoint(
      0,
      [](auto, auto done) {
        // Completes every request at once with output "ok" and an empty second field, so a served
        // request's body is exactly "ok".
        done({"ok", ""});
      },
      std::make_shared<Zyrd::ZyrApi::LumoLoggerWrapper>(&Log_Level));
  // Checked at level 5 straight after construction, before Start. The configuration is logged by
  // the constructor.
  EXPECT_TRUE(
      logged("ServerConfig{endpoint4:127.0.0.1:0;endpoint6:[::1]:0;Localizer not set;"
             "readTimeout:20 minutes and 0 seconds;writeTimeout:30 minutes and 0 seconds;"
             "httpBodySizeLimitInBytes:2500000;ProtocolHandlerSpec::extractors not set}"));
  ASSERT_TRUE(endpoint.Start());
  const std::string port = std::to_string(endpoint.Port());
  ASSERT_NE(endpoint.Port(), 0u);
  EXPECT_TRUE(logged("Listening on: 127.0.0.1:" + port));
  EXPECT_TRUE(logged("Listening on: [::1]:" + port));
  EXPECT_TRUE(logged("HTTP endpoint listening on TCP port " + port));
  EXPECT_EQ(Served("127.0.0.1", endpoint.Port()), "ok");
  EXPECT_EQ(Served("::1", endpoint.Port()), "ok");
  endpoint.Stop();
  // A second Stop after the first must do nothing harmful, and no "Failed to listen" line may
  // appear at any point.
  endpoint.Stop();
  EXPECT_EQ(log.Count("Failed to listen"), 0u);
}

// A pool set smaller than the workers still runs them all at once: as many
// requests as there are workers, each waiting for the others, all get
// through.
TEST(EndpointTest, EveryWorkerRunsWhateverThePoolSize) {
  ZyrdTest::LogCapture log;
  auto config = Strake::Service::CreateScratchConfig();
  // One pool thread, fewer than the endpoint's workers, so the test can show that Start raises the
  // pool itself.
  config->SetInt("strake/threadPool/maxThreads", 1);
  const size_t workers = Zyrd::ZyrApi::Endpoint::WorkerCount();
  // Any exception from InitApp with a config path that does not exist is ignored. The test needs
  // only the scratch setting, and the log line below confirms it took effect.
  try {
    Strake::Service::InitApp(config, "/nonexistent/config.xml");
  } catch (const std::exception&) {
  }
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  const auto patience = ZyrdTest::Scaled(std::chrono::seconds(5));
  Zyrd::ZyrApi::Endpoint endpoint(
      0,
      [&](auto, auto done) {
        // Each request holds its worker until every worker's request has arrived or the scaled
        // patience runs out. If fewer ran at once, arrived would stay below workers and the
        // waiters would answer "short".
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        cv.notify_all();
        bool all =
            cv.wait_for(lock, patience, [&] { return arrived >= static_cast<int>(workers); });
        done({all ? "all" : "short", ""});
      },
      std::make_shared<Zyrd::ZyrApi::LumoLoggerWrapper>(&Log_Level));
  ASSERT_TRUE(endpoint.Start());
  // Logged once, and to workers + 1 threads. With 4 workers the line reads "raised from 1 to 5
  // threads".
  EXPECT_EQ(log.Count("Thread pool raised from 1 to " + std::to_string(workers + 1) + " threads"),
            1u);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(workers);
  for (size_t i = 0; i < workers; ++i) {
    // Each client thread writes only its own slot of answers, so no lock is needed before the
    // joins.
    clients.emplace_back([&, i] { answers[i] = Served("127.0.0.1", endpoint.Port()); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(workers, "all"));
  endpoint.Stop();
}

TEST(EndpointTest, ServesOnIpv4AloneOnlyWhereThereIsNoIpv6) {
  ZyrdTest::LogCapture log;
  using boost::system::errc::make_error_code;
  using Zyrd::ZyrApi::ListenersUsable;
  namespace errc = boost::system::errc;
  const boost::system::error_code none;
  // The first argument is the IPv4 listener's error, the second the IPv6 one. Only two IPv6
  // errors, family not supported and address not available, leave the endpoint usable on IPv4
  // alone.
  EXPECT_TRUE(ListenersUsable(none, none));
  EXPECT_TRUE(ListenersUsable(none, make_error_code(errc::address_family_not_supported)));
  EXPECT_TRUE(ListenersUsable(none, make_error_code(errc::address_not_available)));
  // One line per tolerated IPv6 error above, hence 2.
  EXPECT_EQ(log.Count("HTTP endpoint serves IPv4 only: this host has no IPv6 loopback"), 2u);
  EXPECT_FALSE(ListenersUsable(none, make_error_code(errc::address_in_use)));
  EXPECT_FALSE(ListenersUsable(none, make_error_code(errc::permission_denied)));
  // Any IPv4 error fails the check, even the one tolerated for IPv6.
  EXPECT_FALSE(ListenersUsable(make_error_code(errc::address_in_use), none));
  EXPECT_FALSE(ListenersUsable(make_error_code(errc::address_not_available), none));
  // The level 2 line names the IPv6 address and the error text. It comes from the address_in_use
  // case on ::1.
  EXPECT_TRUE(log.Has(2, "HTTP endpoint cannot listen on ::1: Address already in use\n"));
}

TEST(HttpPortFromEnvironment, TakesAPortNumberOnly) {
  ZyrdTest::LogCapture log;
  auto portFor = [](const char* value) {
    // A null value leaves the variable unset, which tests the default. The variable is removed
    // after each read so later calls and tests start without it.
    if (value) setenv("ZYRD_HTTP_PORT", value, 1);
    uint32_t port = Zyrd::ZyrApi::HttpPortFromEnvironment();
    unsetenv("ZYRD_HTTP_PORT");
    return port;
  };
  EXPECT_EQ(portFor(nullptr), 7888u);
  EXPECT_EQ(portFor("0"), 0u);
  EXPECT_EQ(portFor("65535"), 65535u);
  EXPECT_EQ(log.Count("Ignoring ZYRD_HTTP_PORT"), 0u);
  // An empty string, a value above 65535, trailing junk, a sign and a leading space each fall back
  // to 7888. Each logs one "Ignoring" line, so five in all.
  for (const char* bad : {"", "65536", "80x", "-1", " 80"}) EXPECT_EQ(portFor(bad), 7888u) << bad;
  EXPECT_EQ(log.Count("Ignoring ZYRD_HTTP_PORT"), 5u);
}

}  // namespace
