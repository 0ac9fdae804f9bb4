// The HTTP transport over real loopback connections: bytes in, bytes out.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "daemon/logger.h"
#include "platform/http/server.h"
#include "platform/util/secure_memory.h"
#include "tests/support/freed_memory_scan.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http_client.h"

namespace {

using Lumo::Transport::HttpCall;
using Lumo::Transport::HttpCallResult;
using ZyrdTest::RawHttpClient;
namespace asio = boost::asio;
using Respond = std::function<void(std::shared_ptr<HttpCall>, std::function<void(HttpCallResult)>)>;

// Content-Length always matches the body, so Post("{}") declares 2. Each extra header must end in
// \r\n, because the blank line closing the head follows them directly.
std::string Post(std::string_view body, std::string_view headers = "",
                 std::string_view contentType = "application/json") {
  return "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(headers) +
         "\r\n" + std::string(body);
}

// The exact bytes of a plain 200 answer, header order included, because the tests compare whole
// strings.
std::string Ok(std::string_view body, std::string_view connection = "Keep-Alive") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\nConnection: " + std::string(connection) +
         "\r\nServer: LUMO-PicoHttp\r\n\r\n" + std::string(body);
}

// Each test gets a fresh server on ephemeral loopback ports, run by two io threads. Handler and
// callbacks run on those threads while the test thread reads their records, so calls_ and
// statuses_ are guarded by mutex_ and open_ is atomic.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override { StopServer(); }

  // The running server is stopped first, so a test can start a second one with a short read
  // timeout or with loopbackHostOnly.
  void StartServer(std::chrono::milliseconds readTimeout = std::chrono::minutes(20),
                   bool loopbackHostOnly = false) {
    StopServer();
    Lumo::Transport::ServerConfig config;
    config.loopbackHostOnly = loopbackHostOnly;
    config.endpoint4 = {asio::ip::make_address("127.0.0.1"), 0};
    config.endpoint6 = {asio::ip::make_address("::1"), 0};
    config.logger = std::make_shared<Zyrd::ZyrApi::LumoLoggerWrapper>(&Log_Level);
    config.lingerTimeout = std::chrono::milliseconds(500);
    config.readTimeout = readTimeout;
    config.getHandlers["/status"] = [] {
      return Lumo::Transport::GetResponse{"text/plain; version=1", "all well\n"};
    };
    config.onResponse = [this](int status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    };
    config.onConnections = [this](size_t open) { open_ = open; };
    auto handler = [this](std::shared_ptr<HttpCall> call, auto done) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(*call);
      }
      respond_(call, std::move(done));
    };
    server_ = std::make_unique<Lumo::Transport::PicoHttp::Server>(io_, std::move(config), handler);
    // Only the IPv4 result has to be falsy, since every client here connects to 127.0.0.1. The
    // port is read afterwards because port 0 lets the system choose it.
    ASSERT_FALSE(server_->Listen().ipv4);
    port_ = server_->Endpoint4().port();
    // After io_.stop() in StopServer the context stays stopped and run() would return at once, so
    // it is restarted before the threads run it again.
    io_.restart();
    // The work guard keeps run() from returning while no connection is pending.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The guard is dropped, the context stopped and the threads joined before the server is
  // destroyed, so no thread is still running its handlers. With no server yet, the join loop is
  // empty and the reset does nothing.
  void StopServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    server_.reset();
  }

  // A copy is taken under the lock, so the test inspects it without racing the handler threads.
  std::vector<HttpCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // A refused request: status 400, text/plain, close, and a JSON-RPC error body.
  void ExpectRefusal(RawHttpClient& client, const std::string& name) {
    ZyrdTest::RawResponse r = client.ReadResponse();
    // The expected Content-Length comes from the body actually read, so only the rest of the head
    // is fixed.
    EXPECT_EQ(r.head,
              "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(r.body.size()) +
                  "\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                  "Server: LUMO-PicoHttp\r\n\r\n");
    // The refusal's reason is carried as error.data.name, for example "invalid_content_type" or
    // "request_exceeds_max_size".
    auto error = boost::json::parse(r.body).at("error");
    EXPECT_EQ(error.at("code").as_int64(), 400);
    EXPECT_EQ(error.at("data").at("name").as_string(), name);
    EXPECT_FALSE(error.at("message").as_string().empty());
    EXPECT_TRUE(client.PeerClosed());
  }

  // Declared first, so it is constructed before the server and destroyed after it, capturing every
  // log line the server writes.
  ZyrdTest::LogCapture log_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Lumo::Transport::PicoHttp::Server> server_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<HttpCall> calls_;
  std::vector<int> statuses_;
  std::atomic<size_t> open_{0};
  // Answers "echo:" and the request body unless a test says otherwise.
  Respond respond_ = [](auto call, auto done) { done({"echo:" + call->body, ""}); };
};

TEST_F(TransportTest, CallsCarryHeadersAndBodyAndManyShareOneConnection) {
  RawHttpClient client(port_);
  client.Send(Post("{\"a\":1}",
                   "authorization: Bearer tok.en\r\nAccept-Language: en_US\r\n"
                   "Accept: application/json\r\n"));
  EXPECT_EQ(client.ReadExactly(Ok("echo:{\"a\":1}").size()), Ok("echo:{\"a\":1}"));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer tok.en");
  EXPECT_EQ(calls[0].acceptLanguage, "en_US");
  // Accept: application/json maps to response code 1.
  EXPECT_EQ(calls[0].responseCode, 1);
  EXPECT_EQ(calls[0].peer.rfind("127.0.0.1:", 0), 0u);

  for (int i = 0; i < 50; ++i) {
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    client.Send(Post(body));
    ASSERT_EQ(client.ReadResponse().body, "echo:" + body);
  }
  // Both requests go out in one send, and the answers come back in request order on the same
  // connection.
  client.Send(Post("first") + Post("second"));  // pipelined
  EXPECT_EQ(client.ReadResponse().body, "echo:first");
  EXPECT_EQ(client.ReadResponse().body, "echo:second");
  // 1 call above, 50 in the loop and 2 pipelined make 53.
  EXPECT_EQ(Calls().size(), 53u);

  // A Connection list containing Close, in any case, wins over keep-alive: the answer says close
  // and the server closes.
  client.Send(Post("{}", "Connection: keep-alive, Close\r\n"));
  EXPECT_EQ(client.ReadExactly(Ok("echo:{}", "close").size()), Ok("echo:{}", "close"));
  EXPECT_TRUE(client.PeerClosed());
}

// What a request and its answer carry (token, body) is kept in the secure
// pool and overwritten before the server's threads release or reuse its
// memory.
TEST_F(TransportTest, RequestAndResponseBytesAreWipedBeforeTheirMemoryIsReleased) {
  // Distinctive strings, so any copy left in freed memory can be found by the scan.
  const std::string token = "Bearer token-3c9e51d07a2b4f68",
                    asked = "request-body-81f6d2c4a9e03b57",
                    answer = "response-body-5a0e7c93d1b64f28";
  // Set on a server thread and read on the test thread, hence atomic.
  std::atomic<bool> pooled = false;
  respond_ = [&answer, &pooled](auto call, auto done) {
    pooled = Groundwork::IsSecureMemory(call->body.data()) &&
             Groundwork::IsSecureMemory(call->authorization.data());
    Groundwork::SecureText body;
    // The answer is 100 copies of a 30-character string, 3,000 bytes in all.
    body.reserve(answer.size() * 100);
    for (int i = 0; i < 100; ++i) body.append(answer);
    done({std::move(body), ""});
  };
  const std::string request = Post(asked, "Authorization: " + token + "\r\nConnection: close\r\n");
  // The scan looks for the three strings in memory released by threads other than the test's own,
  // so the test's own copies of the request do not count.
  ZyrdTest::FreedMemoryScan scan({token, asked, answer},
                                 ZyrdTest::FreedMemoryScan::Threads::kOthers);
  RawHttpClient client(port_);
  client.Send(request);
  EXPECT_EQ(client.ReadResponse().body.size(), answer.size() * 100);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(pooled);
  StopServer();  // the closed session is released on a server thread before this returns
  // No freed block held any of the three strings.
  EXPECT_EQ(scan.Stop(), 0);
}

TEST_F(TransportTest, ErrorResultCarriesLumoErrorHeader) {
  // The second field of the result becomes the lumo-error header.
  respond_ = [](auto, auto done) { done({"{}", "com.tarsel.lumo.std.errors.not_found"}); };
  RawHttpClient client(port_);
  client.Send(Post("{}", "Accept: application/vnd.tarsel.lumo.cleanjson\r\n"));
  EXPECT_EQ(client.ReadResponse().head,
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
            "Content-Type: application/vnd.tarsel.lumo.cleanjson\r\nConnection: Keep-Alive\r\n"
            "lumo-error: com.tarsel.lumo.std.errors.not_found\r\nServer: LUMO-PicoHttp\r\n\r\n");
  // An Accept of cleanjson maps to response code 2, and that type is also the answer's
  // Content-Type.
  EXPECT_EQ(Calls().at(0).responseCode, 2);
}

TEST_F(TransportTest, ExpectationsAndDeclaredBodiesOfGet) {
  // The expectation value is matched without regard to case.
  for (std::string value : {"100-continue", "100-Continue", "100-CONTINUE"}) {
    RawHttpClient client(port_);
    client.Send(
        "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Expect: " +
        value + "\r\n\r\n");
    // The 25 bytes are "HTTP/1.1 100 Continue" plus the blank line. The body is sent only after
    // this interim answer.
    EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n") << value;
    client.Send("{}");
    EXPECT_EQ(client.ReadResponse().body, "echo:{}") << value;
  }
  RawHttpClient other(port_);
  other.Send(
      "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Expect: 200-ok\r\n\r\n{}");
  // Any other expectation is answered with 417 and a close, without the handler; the 3 calls are
  // the three continued requests.
  EXPECT_EQ(other.ReadToEnd(),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Calls().size(), 3u);

  RawHttpClient get(port_);
  // A GET is bodyless whatever it declares, so the handler gets an empty body and answers "echo:".
  get.Send("GET /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(get.ReadResponse().body, "echo:");
}

// With loopbackHostOnly, a request must name this host: a web page whose own
// name was rebound to 127.0.0.1 sends that name and is turned away. HTTP/1.0
// may leave Host out, and closes after its answer unless asked not to; a
// HEAD is answered without a body.
TEST_F(TransportTest, OnlyRequestsForThisHostAreServed) {
  // Restarts the server with loopbackHostOnly set.
  StartServer(std::chrono::minutes(20), true);
  auto request = [](const std::string& host, const std::string& version = "1.1") {
    return "POST /api HTTP/" + version + "\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  };
  // Localhost in any case and with any port, any 127.x.x.x address, and [::1] are served. Other
  // names and addresses get 421. An HTTP/1.1 request without Host, a doubled Host, or a
  // non-numeric port gets 400. An HTTP/1.0 request without Host is served.
  const std::pair<std::string, std::string> cases[] = {
      {request("Host: localhost\r\n"), "200"},
      {request("Host: LOCALHOST:7888\r\n"), "200"},
      {request("Host: 127.0.0.1:7888\r\n"), "200"},
      {request("Host: 127.3.4.5\r\n"), "200"},
      {request("Host: [::1]:80\r\n"), "200"},
      {request("", "1.0"), "200"},
      {request("Host: attacker.example\r\n"), "421"},
      {request("Host: localhost.attacker.example\r\n"), "421"},
      {request("Host: 10.0.0.1\r\n"), "421"},
      {request("Host: [::2]\r\n"), "421"},
      {request(""), "400"},
      {request("Host: localhost\r\nHost: attacker.example\r\n"), "400"},
      {request("Host: localhost:x\r\n"), "400"},
  };
  for (const auto& [text, code] : cases) {
    RawHttpClient client(port_);
    client.Send(text);
    // The first 12 bytes hold the version and the status code; the answer is HTTP/1.1 even to an
    // HTTP/1.0 request.
    EXPECT_EQ(client.ReadToEnd().substr(0, 12), "HTTP/1.1 " + code) << text;
  }
  // HTTP/1.0 keeps the connection only when asked to.
  for (const auto& [connection, kept] :
       {std::pair{std::string(""), false},
        std::pair{std::string("Connection: keep-alive\r\n"), true}}) {
    RawHttpClient client(port_);
    client.Send("POST /api HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
                connection + "\r\n{}");
    // Only the Connection header of the answer is checked here.
    ZyrdTest::RawResponse r = client.ReadResponse();
    EXPECT_EQ(
        r.head.find(kept ? "Connection: Keep-Alive" : "Connection: close") != std::string::npos,
        true)
        << r.head;
  }
}

// A GET of a path with a handler is answered by the server; any other request
// goes where it went without one.
TEST_F(TransportTest, GetsOfHandledPathsAreAnsweredByTheServer) {
  // The exact answer for /status; Content-Length 9 is "all well\n".
  const std::string status =
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain; version=1\r\n"
      "Connection: Keep-Alive\r\nServer: LUMO-PicoHttp\r\n\r\nall well\n";
  RawHttpClient client(port_);
  // Pipelined: the handled GETs, one with a query, and a call in between.
  client.Send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n" + Post("{}") +
              "GET /status?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadExactly(status.size()), status);
  EXPECT_EQ(client.ReadResponse().body, "echo:{}");
  EXPECT_EQ(client.ReadExactly(status.size()), status);
  // All three answers came over one connection.
  EXPECT_EQ(open_.load(), 1u);

  // An unhandled path goes to the usual request handling and is refused for lacking a content
  // type. HEAD gets only the head, with close. A POST to /status reaches the handler. A bad Expect
  // gets 417 even on a handled path.
  const std::pair<std::string, std::string> others[] = {
      {"GET /statusx HTTP/1.1\r\n\r\n", "invalid_content_type"},
      {"HEAD /status HTTP/1.1\r\nConnection: close\r\n\r\n", "head"},
      {Post("{}").replace(0, 9, "POST /status"), ""},
      {"GET /status HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", "417"},
  };
  for (const auto& [request, outcome] : others) {
    RawHttpClient other(port_);
    other.Send(request);
    // The expected head is the /status answer cut before its body, with the 10 characters of
    // "Keep-Alive" replaced by "close".
    if (outcome == "head") {  // the head of the answer, without its body
      EXPECT_EQ(other.ReadToEnd(), status.substr(0, status.find("all well"))
                                       .replace(status.find("Keep-Alive"), 10, "close"));
    } else if (outcome == "417") {
      EXPECT_EQ(other.ReadToEnd().substr(0, 12), "HTTP/1.1 417");
    } else if (outcome.empty()) {
      EXPECT_EQ(other.ReadResponse().body, "echo:{}");
    } else {
      ExpectRefusal(other, outcome);
    }
  }
  // The two calls are the pipelined POST and the POST to /status.
  EXPECT_EQ(Calls().size(), 2u);
  std::lock_guard<std::mutex> lock(mutex_);
  // Three 200s from the pipelined requests, then 400 for /statusx, 200 for the HEAD, 200 for the
  // POST to /status, and 417.
  EXPECT_EQ(statuses_, (std::vector<int>{200, 200, 200, 400, 200, 200, 417}));
}

// The bodies are never sent: the answer comes from the head alone.
TEST_F(TransportTest, UnsupportedContentTypesAndSizesAreRefusedFromTheHead) {
  const std::string cleanJson = "application/vnd.tarsel.lumo.cleanjson";
  // A declared length of 2,500,001 is over the limit whatever the type. Cleanjson at exactly
  // 2,500,000 and JSON whose parameter mentions the framed type are both refused as
  // invalid_request.
  const std::pair<std::string, const char*> cases[] = {
      {Post("<a/>", "", "text/xml"), "invalid_content_type"},
      {"POST /api HTTP/1.1\r\nContent-Type: " + cleanJson + "\r\nContent-Length: 2500001\r\n\r\n",
       "request_exceeds_max_size"},
      {"POST /api HTTP/1.1\r\nContent-Type: " + cleanJson + "\r\nContent-Length: 2500000\r\n\r\n",
       "invalid_request"},
      {"POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2500001\r\n\r\n",
       "request_exceeds_max_size"},
      {Post("{}", "", "application/json; x=vnd.tarsel.lumo.framed"), "invalid_request"},
  };
  for (const auto& [request, name] : cases) {
    RawHttpClient client(port_);
    client.Send(request);
    ExpectRefusal(client, name);
  }
  // No case reached the handler.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TransportTest, UnusableHeadsGetTheCanned400) {
  for (const std::string& head : {
           // Bytes that are not HTTP, a non-numeric length, and a head of over 70,000 bytes all
           // get the same 400 with an empty body, unlike the JSON refusals.
           std::string("\x16\x03\x01garbage\r\n\r\n"),
           std::string("POST /api HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 1x\r\n\r\n"),
           "POST /api HTTP/1.1\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n",
       }) {
    RawHttpClient client(port_);
    client.Send(head);
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n"
              "Server: LUMO-PicoHttp\r\n\r\n");
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TransportTest, ChunkedRequestBodiesAreDecodedAndLimitedWhileArriving) {
  const std::string head =
      "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  RawHttpClient client(port_);
  // Chunk sizes are hex and extensions after ";" are ignored: 4 and 3 bytes decode to {"a":1}.
  client.Send(head + "4\r\n{\"a\"\r\n3;ext=1\r\n:1}\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().body, "echo:{\"a\":1}");

  // The limit is the same as for a declared length: 2,500,000 bytes pass,
  // one more does not.
  std::string atLimit = head;
  const std::string chunk(100'000, 'x');
  // 0x186a0 is 100,000, so 25 chunks carry exactly 2,500,000 bytes.
  for (int i = 0; i < 25; ++i) atLimit += "186a0\r\n" + chunk + "\r\n";
  EXPECT_TRUE(client.Send(atLimit + "0\r\n\r\n"));
  // The body plus the 5 bytes of "echo:".
  EXPECT_EQ(client.ReadResponse().body.size(), 5 + 2'500'000u);
  RawHttpClient over(port_);
  EXPECT_TRUE(over.Send(atLimit + "1\r\nx\r\n0\r\n\r\n"));
  // The single extra byte is over the limit and is refused while the body is still arriving.
  ExpectRefusal(over, "request_exceeds_max_size");
  // The small body and the body at the limit; the one over the limit never reached the handler.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(TransportTest, StreamedResponseIsChunkedIn64KiBPieces) {
  const std::string body(100'000, 'k');
  respond_ = [&body](auto, auto done) {
    done({Groundwork::SecureText(std::string_view(body)), ""});
  };
  RawHttpClient client(port_);
  client.Send(
      Post("{}", "Accept: application/vnd.tarsel.lumo.stream.json\r\nConnection: close\r\n"));
  // 100,000 bytes go as 0x10000 (65,536) and 0x86a0 (34,464), then the zero chunk.
  EXPECT_EQ(client.ReadToEnd(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/vnd.tarsel.lumo.stream.json\r\nConnection: close\r\n"
            "Server: LUMO-PicoHttp\r\n\r\n10000\r\n" +
                body.substr(0, 65536) + "\r\n86a0\r\n" + body.substr(65536) + "\r\n0\r\n\r\n");
}

TEST_F(TransportTest, FailedHandlingIsAnsweredWithInternalServerError) {
  // Mode 0 throws, mode 1 never completes, and mode 2 completes twice.
  int mode = 0;
  respond_ = [&mode](auto, std::function<void(HttpCallResult)> done) {
    if (mode == 0) throw std::runtime_error("boom");
    if (mode == 1) return;  // drops the completion
    done({"first", ""});
    done({"second", ""});
  };
  RawHttpClient client(port_);
  for (mode = 0; mode < 2; ++mode) {
    client.Send(Post("{}"));
    // The throw and the dropped completion get the same answer: an internal_server_error header
    // and an INTERNAL_SERVER_ERROR result.
    ZyrdTest::RawResponse r = client.ReadResponse();
    EXPECT_NE(r.head.find("lumo-error: com.tarsel.lumo.std.errors.internal_server_error\r\n"),
              std::string::npos);
    EXPECT_EQ(boost::json::parse(r.body).at("result").at("error").at("errorType").as_string(),
              "INTERNAL_SERVER_ERROR");
  }
  client.Send(Post("{}"));
  // Only the first of the two completions is written.
  EXPECT_EQ(client.ReadResponse().body, "first");
  // The second completion wrote nothing: the next response is the next call's.
  respond_ = [](auto, auto done) { done({"next", ""}); };
  client.Send(Post("{}"));
  EXPECT_EQ(client.ReadResponse().body, "next");
}

TEST_F(TransportTest, IdleConnectionIsClosedAfterReadTimeout) {
  // With a 100 ms read timeout, an unfinished head followed by silence closes the connection.
  StartServer(std::chrono::milliseconds(100));
  RawHttpClient client(port_);
  client.Send("POST /api HTTP/1.1\r\n");
  EXPECT_TRUE(client.PeerClosed());
}

// With every descriptor taken, accepting pauses and is retried; it resumes as
// soon as a descriptor is free again.
TEST_F(TransportTest, AcceptingResumesAfterDescriptorsRunOut) {
  // Saved so the limit can be restored once the descriptors are freed.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  RawHttpClient client(port_, "127.0.0.1", /*connectNow=*/false);
  rlimit low = saved;
  // Capping at 512 bounds how many dup calls it takes to fill the table.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Duplicating until dup fails leaves the process with no free descriptor, so the server's accept
  // fails.
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);

  client.Connect();  // queued by the kernel; the server has no descriptor for it
  // Waits up to 400 × 25 ms, 10 s, for the server to log at least two delayed accepts.
  auto retried = [&] { return log_.Count(";DelayAcceptError") >= 2; };
  for (int i = 0; i < 400 && !retried(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Descriptors and the limit are restored before any assertion, so a failure cannot leave later
  // tests without descriptors.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(retried());
  // Each accept error logged is followed by a delayed retry.
  EXPECT_EQ(log_.Count("Accept Error: "), log_.Count(";DelayAcceptError"));
  // The connection the kernel queued is served once descriptors are free.
  client.Send(Post("{}"));
  EXPECT_EQ(client.ReadResponse().body, "echo:{}");
}

}  // namespace
