// The updater's HTTP client against misbehaving servers on the loopback interface: bodies too
// large, transfers that stall or trickle, connections that are never made, redirects that leave
// https or lead to another protocol; and the limits the manifest and the download set it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_server.h"
#include "support.h"
#include "zopiru/updates/check.h"
#include "zopiru/updates/download.h"
#include "zopiru/updates/http.h"

namespace zopiru::updates::testing {
namespace {

using ::testing::StartsWith;

base::Expected<HttpResponse, std::string> get(const std::string& url, const HttpOptions& options = {}) {
  return http_get(url, "application/json", "zopiru-updater/test", options);
}

TEST(Http, ABodyOverTheLimitIsRefusedWhetherAnnouncedOrNot) {
  TestServer server;
  struct Case {
    size_t size;
    std::optional<size_t> announced;  // the Content-Length header, when there is one
    bool accepted;
    std::optional<size_t> chunk = std::nullopt;  // sent in chunks of this size
  };
  const Case cases[] = {
      {1000, 1000, true}, {1000, std::nullopt, true}, {1001, 1001, false}, {1001, std::nullopt, false},
      // Refused on the announcement, before the body comes.
      {500, 5000, false},
      // Counted over the whole body, not chunk by chunk.
      {1000, std::nullopt, true, 100}, {3000, std::nullopt, false, 100},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.announced) headers.push_back("Content-Length: " + std::to_string(*c.announced));
    server.route("/body", {200, std::string(c.size, 'x'), headers, false, std::nullopt, c.chunk});
    const auto r = get(server.url("/body"), {.max_body = 1000});
    if (c.accepted) {
      ASSERT_TRUE(r) << c.size << ": " << r.error();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error(), "the response body is larger than 1000 bytes") << c.size;
    }
  }
}

TEST(Http, ATransferThatStallsEnds) {
  TestServer server;
  server.route("/stall", {200, std::string(100000, 'x'), {}, true, 100});
  const auto r = get(server.url("/stall"), {.low_speed_bytes = 10, .low_speed_seconds = 1});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Operation too slow"));
}

// 12 bytes every 100 ms: twelve times what the stall rule asks, and 30 s to send it all.
const Reply kTrickle{200, std::string(3600, 'x'), {}, false, std::nullopt, 12, 100};

TEST(Http, ATrickleEndsAtTheDeadlineOrWhenItFallsBehindThePace) {
  TestServer server;
  server.route("/trickle", kTrickle);
  struct Case {
    const char* name;
    std::optional<long> deadline_seconds;
    std::optional<HttpOptions::Pace> least_pace;
    std::string error;  // its start
  };
  const Case cases[] = {
      {"deadline", 1, std::nullopt, "Operation timed out after 1"},
      {"pace", std::nullopt, HttpOptions::Pace{1000, 1}, "the transfer is too slow: "},
  };
  for (const auto& c : cases) {
    const auto r = get(server.url("/trickle"),
                       {.deadline_seconds = c.deadline_seconds, .least_pace = c.least_pace});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << c.name;
  }
}

// The pace's deadline grows with what has come: a body that keeps up with it goes on past the
// grace (none here), as long as it needs.
TEST(Http, ABodyThatKeepsThePaceFinishes) {
  TestServer server;
  server.route("/steady", {200, std::string(6000, 'x'), {}, false, std::nullopt, 600, 100});
  const auto r = get(server.url("/steady"), {.least_pace = HttpOptions::Pace{1000, 0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), 6000u);
}

// The manifest's whole exchange has a deadline; the download has a bound on its size, and a
// pace that lets it take longer as it is larger.
TEST(Updater, AManifestTrickledEndsAtItsDeadline) {
  TestServer server;
  server.route("/maj/latest.json", kTrickle);
  UpdaterSettings settings;
  settings.endpoints = {server.url("/maj/latest.json")};
  const auto r = check_for_update(settings, *parse_version("0.3.10"), Target{.portable = true}, 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Operation timed out after 1"));
}

TEST(Updater, ADownloadOverItsBoundOrBehindItsPaceIsRefused) {
  TestServer server;
  server.route("/fits", {200, std::string(1000, 'x'), {}});
  server.route("/announced", {200, "x", {"Content-Length: 1001"}, false});
  server.route("/endless", {200, std::string(3000, 'x'), {}, false, std::nullopt, 100});
  server.route("/trickle", kTrickle);
  const DownloadLimits limits{.max_bytes = 1000, .bytes_per_second = 1000, .grace_seconds = 1};
  struct Case {
    std::string path;
    std::string answer;  // "ok" and the size, or the start of the error
  };
  const Case cases[] = {
      {"/fits", "ok 1000"},
      {"/announced", "the download is larger than 1000 bytes, the most an update may be"},
      {"/endless", "the download is larger than 1000 bytes, the most an update may be"},
      {"/trickle", "the transfer is too slow: "},
  };
  for (const auto& c : cases) {
    const auto r = download_update(server.url(c.path), "zopiru-updater/test", limits);
    EXPECT_THAT(r ? "ok " + std::to_string(r->size()) : r.error(), StartsWith(c.answer)) << c.path;
  }
}

// A listener whose queue of connections is full: the system drops further connection requests
// without an answer, as an unreachable server does.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/maj/latest.json"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(Http, AConnectionNotMadeEnds) {
  FullListener unreachable;
  const auto r = get(unreachable.url(), {.connect_seconds = 1});
  ASSERT_FALSE(r);
  // The library's own time-out, not the system's, which comes after minutes.
  EXPECT_THAT(r.error(), ::testing::HasSubstr("Timeout was reached"));
}

TEST(Http, OnceOnHttpsARedirectNeverLeavesIt) {
  TempDir dir;
  TestServer tls(true), plain;
  const HttpOptions trusted{.ca_file = dir.file("ca.pem", tls.certificate_pem()).native()};
  tls.route("/leave", {302, "", {"Location: " + plain.url("/plain")}});
  tls.route("/stay", {302, "", {"Location: " + tls.url("/safe")}});
  tls.route("/safe", {200, "safe", {}});
  plain.route("/up", {302, "", {"Location: " + tls.url("/leave")}});
  plain.route("/across", {302, "", {"Location: /fine"}});
  plain.route("/fine", {200, "fine", {}});
  plain.route("/plain", {200, "plain", {}});
  struct Case {
    std::string url;
    std::string answer;  // the body, or "err " and the error
  };
  const Case cases[] = {
      {tls.url("/leave"), "err " + std::string(kLeftHttps)},
      {plain.url("/up"), "err " + std::string(kLeftHttps)},
      {tls.url("/stay"), "safe"},
      {plain.url("/across"), "fine"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url, trusted);
    EXPECT_EQ(r ? r->body : "err " + r.error(), c.answer) << c.url;
  }
  // What https protected never reached the plain server: no request was sent to it.
  for (const auto& request : plain.requests()) EXPECT_THAT(request, ::testing::Not(StartsWith("GET /plain")));
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  TempDir dir;
  const auto secret = dir.file("secret", "not for the network");
  TestServer server;
  const std::string port = server.url("").substr(server.url("").rfind(':') + 1);
  server.route("/file", {302, "", {"Location: file://" + secret.native()}});
  server.route("/ftp", {302, "", {"Location: ftp://127.0.0.1:" + port + "/update.bin"}});
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"file://" + secret.native(), "Protocol \"file\" not supported"},
      {server.url("/file"), "Protocol \"file\" not supported"},
      {server.url("/ftp"), "Protocol \"ftp\" not supported"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << c.url;
  }
}

}  // namespace
}  // namespace zopiru::updates::testing
