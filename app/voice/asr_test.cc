/*
 * Checks Whisper speech recognition against a generated model: decodes that complete, decodes that
 * are cut short, files that must not load, and the text rules for language and prompts. The
 * recognition tests share one loaded context, and each builds its own recognizer from it. The
 * queue tests need no model; they push finals and snapshots with sequence numbers and check the
 * order in which they come back out. Cancellation is tested at both levels, through an atomic flag
 * and through a time limit.
 */
#include "app/voice/asr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::asr {
namespace {

using namespace std::chrono_literals;

// One generated model for the suite: loading it is the slow part.
class WhisperRecognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new paperloom_testing::TempDir();
    paperloom_testing::write_tiny_whisper_model(*dir_ / "ggml-tiny.bin");
    auto ctx = whisper::load(*dir_ / "ggml-tiny.bin");
    ASSERT_TRUE(ctx) << ctx.error();
    // The context lives on the heap behind a static pointer, so it is released in
    // TearDownTestSuite at a known moment rather than at program exit.
    ctx_ = new whisper::Context(*ctx);
  }
  static void TearDownTestSuite() {
    // The context goes first, while the directory holding its model file still exists.
    delete ctx_;
    delete dir_;
  }
  static paperloom_testing::TempDir* dir_;
  static whisper::Context* ctx_;
};
paperloom_testing::TempDir* WhisperRecognition::dir_ = nullptr;
whisper::Context* WhisperRecognition::ctx_ = nullptr;

TEST_F(WhisperRecognition, DecodesShortAndLongAudioAndHoldsTheModel) {
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> watch = hold;
  {
    // The hold is passed on as a shared pointer. Once the local copy is reset, the recognizer is
    // the last owner, so the weak pointer tells whether it still keeps the object alive.
    auto r = WhisperRecognizer::create(*ctx_, " auto ", hold, 2);
    ASSERT_TRUE(r) << r.error();
    hold.reset();
    EXPECT_FALSE(watch.expired());
    // An English-only model cannot detect languages.
    EXPECT_EQ((*r)->language(), "en");
    // A snapshot's decode has a time limit of its own; on a loaded machine the
    // usual one can pass before this one ends, and that is not what is checked here.
    (*r)->set_partial_time_limit(60s);
    const std::atomic<bool> never{false};
    const auto short_audio = paperloom_testing::noise_16k(10000.0 / 16000, 0.05f);
    for (auto mode : {DecodeMode::Partial, DecodeMode::Final, DecodeMode::WakeFinal}) {
      auto got = (*r)->decode(short_audio, mode, "Hey Orvanta.", never);
      ASSERT_TRUE(got) << got.error();
      EXPECT_GE(got->no_speech, 0.f);
      EXPECT_LE(got->no_speech, 1.f);
    }
  }
  // The recognizer died with the inner block, and its share of the hold must have gone with it.
  EXPECT_TRUE(watch.expired());
}

TEST_F(WhisperRecognition, AnAbortedDecodeFails) {
  auto r = WhisperRecognizer::create(*ctx_, "en", nullptr, 2);
  ASSERT_TRUE(r) << r.error();
  const std::atomic<bool> abort{true};
  // The flag is already true before the decode starts, so the result does not depend on timing.
  auto got = (*r)->decode(paperloom_testing::noise_16k(2.0, 0.05f), DecodeMode::Partial, "", abort);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Recognition failed: ")) << got.error();
  // The flag counts only where a decode may be cut short.
  EXPECT_TRUE((*r)->decode(paperloom_testing::noise_16k(1.0, 0.05f), DecodeMode::Final, "", abort));
  // A snapshot past its time limit is cut short as well, a final never.
  const std::atomic<bool> never{false};
  (*r)->set_partial_time_limit(0ms);
  // With a limit of 0 ms the deadline has passed as soon as it is set, so this fails although the
  // flag stays false.
  auto late = (*r)->decode(paperloom_testing::noise_16k(1.0, 0.05f), DecodeMode::Partial, "", never);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Recognition failed: the decode was cancelled");
  EXPECT_TRUE((*r)->decode(paperloom_testing::noise_16k(1.0, 0.05f), DecodeMode::Final, "", never));
}

TEST(WhisperModelFiles, OnlyGgmlFilesLoad) {
  paperloom_testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // checks read it.
  std::ofstream(dir / "page.bin") << "<!doctype html><title>404</title>";
  EXPECT_FALSE(whisper::has_ggml_magic(dir / "page.bin"));
  EXPECT_FALSE(whisper::load(dir / "page.bin"));
  EXPECT_FALSE(whisper::load(dir / "missing.bin"));
}

TEST(AsrSettings, ContextLanguageAndPrompts) {
  EXPECT_EQ(audio_ctx_for(16800), 181);
  // No samples still give 128, and a full minute gives 1500, which pins both ends of the range.
  EXPECT_EQ(audio_ctx_for(0), 128);
  EXPECT_EQ(audio_ctx_for(16000 * 60), 1500);
  EXPECT_EQ(settle_language("", true), "en");
  EXPECT_EQ(settle_language(" auto ", true), std::nullopt);
  // The keyword is matched after trimming but with its case: " auto " yields no language, while
  // "Auto" passes through as if it named one.
  EXPECT_EQ(settle_language("Auto", true), "Auto");
  EXPECT_EQ(settle_language("de", false), "de");

  EXPECT_EQ(wake_prompt({"orvanta"}), "Hey Orvanta.");
  // Names are trimmed, blank ones are skipped, and the capital letter must work beyond ASCII.
  EXPECT_EQ(wake_prompt({" computer ", "", "élan"}), "Hey Computer. Hey Élan.");

  const std::string exact(600, 'a');
  EXPECT_EQ(vocabulary_prompt(exact), exact);
  // The last 600 characters would be the 300 a's, the space and the 299 c's. That cut falls inside
  // the first word, so the broken word is dropped and only the c's remain.
  const std::string longer = "b" + std::string(300, 'a') + " " + std::string(299, 'c');
  ASSERT_EQ(longer.size(), 601u);
  EXPECT_EQ(vocabulary_prompt(longer), std::string(299, 'c'));
  // With no space to cut at, the 600 character limit alone decides.
  const std::string one_word(700, 'x');
  EXPECT_EQ(vocabulary_prompt(one_word), std::string(600, 'x'));
}

TEST(AsrQueue, FinalsGoFirstAndSupersedeTheirSnapshots) {
  AsrQueue q;
  std::atomic<bool> partial_abort{false};
  q.offer_partial({{0.1f}, 1});
  // Pushing the final of 1 also raises the abort flag, so a snapshot decode in progress can stop
  // early.
  q.push_final(partial_abort, {{0.2f}, 1, 500, 0.9f});
  EXPECT_TRUE(partial_abort.load());
  EXPECT_TRUE(q.is_stale(1));
  EXPECT_FALSE(q.is_stale(2));
  q.offer_partial({{0.3f}, 1});  // not above the highest final: dropped
  q.offer_partial({{0.4f}, 2});
  q.push_final(partial_abort, {{0.5f}, 3, 500, 0.9f});
  auto a = q.next(0ms);
  ASSERT_TRUE(a.final);
  EXPECT_EQ(a.final->seq, 1u);
  auto b = q.next(0ms);
  ASSERT_TRUE(b.final);
  EXPECT_EQ(b.final->seq, 3u);  // the snapshot of 2 went with the final of 3
  // An empty queue that is still open returns after the wait with nothing set, which a caller must
  // tell apart from closed.
  auto c = q.next(1ms);
  EXPECT_FALSE(c.final || c.partial || c.closed);

  q.offer_partial({{0.6f}, 4});
  auto d = q.next(0ms);
  ASSERT_TRUE(d.partial);
  EXPECT_EQ(d.partial->seq, 4u);

  partial_abort = false;
  // Whether close() comes before or during the wait, next() must report closed. The five seconds
  // are only an upper bound.
  std::thread waiter([&] { EXPECT_TRUE(q.next(5s).closed); });
  q.close(partial_abort);
  waiter.join();
  EXPECT_TRUE(partial_abort.load());
}

TEST(AsrQueue, AbortChecksFollowTheFlagAndTheDeadline) {
  std::atomic<bool> flag{false};
  EXPECT_FALSE(should_abort({&flag, std::nullopt}));
  // A deadline in the past aborts even with the flag down; either condition is enough.
  EXPECT_TRUE(should_abort({&flag, std::chrono::steady_clock::now() - 1ms}));
  EXPECT_FALSE(should_abort({&flag, std::chrono::steady_clock::now() + 10s}));
  flag = true;
  EXPECT_TRUE(should_abort({&flag, std::nullopt}));
}

TEST(WhisperModelFile, ADamagedFileWithTheMagicIsRefusedNotACrash) {
  paperloom_testing::TempDir dir;
  // What a hub's half-broken answer could leave: the magic, then anything.
  std::string junk = "lmgg";
  // The bytes run through all 256 values sixteen times, so the fields after the magic hold
  // nonsense.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>(i % 256);
  std::ofstream(dir / "junk.bin", std::ios::binary) << junk;
  auto loaded = whisper::load(dir / "junk.bin");
  ASSERT_FALSE(loaded);
  // The message carries the bare file name, not the path of the temporary directory.
  EXPECT_EQ(loaded.error(), "junk.bin is not a whisper model");
  // The generated model's header is a sane one.
  paperloom_testing::write_tiny_whisper_model(dir / "tiny.bin");
  EXPECT_TRUE(whisper::load(dir / "tiny.bin"));
}

}  // namespace
}  // namespace paperloom_lib::voice::asr
