// The add-in core: pairing codes and labels, the one waiting request, the
// sliding rate window (on a clock of the test's own) and token checks.
#include "app/servers/word_addin/state.h"

#include <gtest/gtest.h>

namespace paperloom_lib::commands::word_addin::state {
namespace {

using Clock = std::chrono::steady_clock;

// Drives WordCore through its public calls and checks pairing, rate limiting and token lookup
// without a server or stored settings. The pairing tests follow a ticket from begin_pairing to the
// callback on its channel, and the rate test moves this clock by hand so no test has to wait.
// Callbacks run inside the answering call, so results are checked right after it.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  WordCore::Clock fn() {
    // Reads now through this, so later changes reach the core; the clock must outlive the core and
    // stay where it is.
    return [this] { return now; };
  }
};

TEST(WordCore, PairingCodes) {
  // Lengths 3 and 9 lie just outside the accepted range, 4 and 8 are its ends.
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {{"ABC", false}, {"ABCDEFGHI", false}, {"AB12", true}, {"ABCD1234", true}, {"ab12", false}, {" AB12", false}, {"AB-1", false}};
  for (const auto& c : cases) {
    // A fresh core for each case, since an accepted request would stay pending and turn the next
    // into Busy.
    WordCore core;
    auto r = core.begin_pairing(c.code, std::nullopt);
    EXPECT_EQ(std::holds_alternative<PairTicket>(r), c.ok) << c.code;
    if (!c.ok) {
      EXPECT_EQ(std::get<PairRefusal>(r), PairRefusal::BadCode);
    }
  }
}

TEST(WordCore, LabelsAreCutAndTrimmed) {
  // The cut comes before the trim, so 60 spaces use up the whole allowance. In the last case 59
  // letters and "é" make 60 code points but 61 bytes, and only "x" is dropped.
  struct Case {
    std::optional<std::string> label;
    std::string want;
  } cases[] = {{std::string(70, 'a'), std::string(60, 'a')},
               {std::string("   "), "Microsoft Word"},
               {std::nullopt, "Microsoft Word"},
               {std::string(60, ' ') + "text", "Microsoft Word"},
               {std::string("  Word on Mac "), "Word on Mac"},
               {std::string(59, 'a') + "é" + "x", std::string(59, 'a') + "é"}};
  for (const auto& c : cases) {
    WordCore core;
    auto t = std::get<PairTicket>(core.begin_pairing("AB12", c.label));
    EXPECT_EQ(t.label, c.want);
  }
}

TEST(WordCore, OneWaitingRequestAndItsAnswers) {
  WordCore core;
  auto t = std::get<PairTicket>(core.begin_pairing("AB12", std::string("Word")));
  // The outer optional tells whether the callback ran, the inner one what it received.
  std::optional<std::optional<bool>> got;
  t.reply->on_reply([&](std::optional<bool> v) { got = v; });
  EXPECT_EQ(std::get<PairRefusal>(core.begin_pairing("CD34", std::nullopt)), PairRefusal::Busy);
  EXPECT_FALSE(core.answer_pairing("other", true));
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(core.pending_pairing().has_value());
  EXPECT_EQ(core.pending_pairing()->label, "Word");
  EXPECT_TRUE(core.answer_pairing(t.id, true));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<bool>(true));
  EXPECT_FALSE(core.pending_pairing().has_value());
  // The first answer removed the request, so the same id no longer matches.
  EXPECT_FALSE(core.answer_pairing(t.id, true));

  // A request whose route is gone does not block the next, which replaces it.
  auto stale = std::get<PairTicket>(core.begin_pairing("AB12", std::nullopt));
  stale.reply->drop_receiver();
  EXPECT_FALSE(core.pending_pairing().has_value());
  auto next = std::get<PairTicket>(core.begin_pairing("AB12", std::nullopt));
  EXPECT_NE(next.id, stale.id);
  std::optional<std::optional<bool>> cancelled;
  next.reply->on_reply([&](std::optional<bool> v) { cancelled = v; });
  core.cancel_pairing(next.id);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());  // closed without an answer: declined
}

TEST(WordCore, RateWindowSlides) {
  ManualClock clock;
  WordCore core(clock.fn());
  auto attempt = [&] {
    auto r = core.begin_pairing("AB12", std::nullopt);
    if (auto* t = std::get_if<PairTicket>(&r)) {
      // Cancelling frees the pending slot, so the next attempt meets the rate limit and not Busy;
      // the cancelled attempt still counts.
      core.cancel_pairing(t->id);
      return true;
    }
    return false;
  };
  // Admits requests at 0, 10, 20, 30 and 40 s, leaving the clock at 50 s with five entries in the
  // window.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(attempt()) << i;
    clock.now += std::chrono::seconds(10);
  }
  EXPECT_EQ(std::get<PairRefusal>(core.begin_pairing("AB12", std::nullopt)), PairRefusal::RateLimited);
  EXPECT_EQ(std::get<PairRefusal>(core.begin_pairing("bad", std::nullopt)), PairRefusal::BadCode);  // not counted
  clock.now = Clock::time_point() + std::chrono::hours(1) + std::chrono::seconds(600);
  EXPECT_FALSE(attempt());  // the oldest is exactly 600 s old: still counts
  // At 601 s the entry from 0 s expires, four remain and one more fits.
  clock.now += std::chrono::seconds(1);
  EXPECT_TRUE(attempt());
}

TEST(WordCore, TokensVerifyByDigest) {
  WordCore core;
  const std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  core.add_connection({"id-a", "A", 1, sha256_hex(a)});
  core.add_connection({"id-b", "B", 2, sha256_hex(b)});
  EXPECT_EQ(core.verify(a), std::optional<std::string>("id-a"));
  EXPECT_EQ(core.verify(b), std::optional<std::string>("id-b"));
  EXPECT_FALSE(core.verify("").has_value());
  // One missing character gives a wholly different digest, so a partial token finds nothing.
  EXPECT_FALSE(core.verify(a.substr(1)).has_value());
  EXPECT_TRUE(core.last_used("id-a").has_value());
  EXPECT_TRUE(core.disconnect("id-a").has_value());
  EXPECT_FALSE(core.disconnect("id-a").has_value());
  EXPECT_FALSE(core.verify(a).has_value());
  // The well-known SHA-256 test value for "abc" pins both the hash and its lower-case hex form.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto reset = core.reset();
  EXPECT_FALSE(reset.enabled);
  EXPECT_TRUE(reset.connections.empty());
  // The earlier verify of b recorded a time for id-b, so this shows that reset clears the times
  // too.
  EXPECT_FALSE(core.last_used("id-b").has_value());
}

}  // namespace
}  // namespace paperloom_lib::commands::word_addin::state
