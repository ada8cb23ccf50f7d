/*
 * Runs the curl loader against a local web service that answers whole, chunked, late or cut off,
 * and checks what the delegate is told. Each case registers one reply under its own path, starts
 * one transfer and turns the main loop until the recorder has seen an end. A completed transfer
 * must deliver the exact body; a dropped one must report a lost connection after delivering a
 * correct beginning of it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/network/CurlUrlLoader.h"
#include "platform/linux/base/GLibMainLoop.h"
#include "support/TestWebService.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::TestWebService;

// Only a bound on a broken test: no test depends on how long anything takes.
constexpr auto kPatience = 60s;

// Keeps what the loader reports so that the test can look at it after the loop stops. Chunks are
// appended in the order they arrive, which lets the body be compared with what was served.
class Recorder final : public UrlTransferDelegate {
 public:
  void didReceiveResponse(const HttpResponse& response) override { status = response.statusCode; }
  void didReceiveData(std::string_view chunk) override { body += chunk; }
  void didFinishLoading() override { finished = true; }
  void didFailWithError(const Error& error) override { failure = error; }
  // Either ending counts, so a transfer that fails unexpectedly stops the wait at once instead of
  // using up the whole time limit.
  bool done() const { return finished || failure.has_value(); }

  long status = 0;
  std::string body;
  bool finished = false;
  std::optional<Error> failure;
};

// Counts upwards, "0,1,2,", until 200 KiB are reached: the last number is 35984 and the length
// exactly 204800 bytes. Since the text keeps changing, a lost, repeated or swapped chunk shows in
// a comparison.
std::string sampleBody() {
  std::string body;
  for (int i = 0; body.size() < 200 * 1024; ++i) body += std::to_string(i) + ",";
  return body;
}

TEST(NetworkFaults, DroppedDelayedAndChunkedAnswersReachTheDelegateAsTheyHappened) {
  struct Case {
    std::string name;
    TestWebService::Reply reply;
    bool completes;
  };
  const std::string body = sampleBody();
  auto reply = [&](bool chunked, std::optional<std::size_t> dropAfter,
                   std::chrono::milliseconds delay = 0ms) {
    TestWebService::Reply r;
    r.body = body;
    r.contentType = "application/octet-stream";
    r.chunked = chunked;
    // No value means the answer is sent in full, while 0 is a real limit: the connection ends
    // before the first byte of the body.
    r.dropAfter = dropAfter;
    r.delay = delay;
    return r;
  };
  const std::vector<Case> cases = {
      {"whole, with its length", reply(false, std::nullopt), true},
      {"streamed in chunks", reply(true, std::nullopt), true},
      {"late", reply(false, std::nullopt, 300ms), true},
      {"dropped before the body", reply(false, 0), false},
      {"dropped after 10000 bytes of an announced body", reply(false, 10000), false},
      {"dropped after 10000 bytes of a chunked body", reply(true, 10000), false},
  };

  GLibMainLoop loop;
  TestWebService service;
  CurlUrlLoader loader;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A path for each case, from 0.zip to 5.zip, keeps the request count below separate for each.
    const std::string path = "/packages/" + std::to_string(i) + ".zip";
    service.serve(path, c.reply);

    auto recorder = std::make_shared<Recorder>();
    HttpRequest request;
    request.method = "GET";
    request.url = service.baseURL() + path;
    loader.start(request, recorder);
    ASSERT_TRUE(loop.runUntil([&] { return recorder->done(); }, kPatience));

    // Holds for the dropped cases too, because the headers arrive before the connection is cut.
    EXPECT_EQ(recorder->status, 200);
    if (c.completes) {
      EXPECT_TRUE(recorder->finished);
      // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two bodies of 200
      // KiB.
      EXPECT_TRUE(recorder->body == body) << recorder->body.size() << " bytes";
    } else {
      ASSERT_TRUE(recorder->failure);
      EXPECT_EQ(recorder->failure->domain, kUrlErrorDomain);
      EXPECT_EQ(recorder->failure->code, kUrlErrorNetworkConnectionLost);
      // An upper bound only: with a limit of 10000, bytes sent just before the cut need not all
      // reach the delegate. What did arrive must still be an unbroken beginning of the body.
      EXPECT_LE(recorder->body.size(), *c.reply.dropAfter);
      EXPECT_EQ(recorder->body, body.substr(0, recorder->body.size()));
    }
    // The loader tries once, whatever went wrong (trying again is its
    // callers' choice), and lets go of the transfer once it has ended.
    EXPECT_EQ(service.getRequests(path), 1);
    EXPECT_EQ(loader.activeTransferCount(), 0u);
  }
}

}  // namespace
}  // namespace vantrel::platform
