// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
// A minisign key pair made for a test with minisign(1), and signatures of
// payloads with it, as the update server would publish them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/base64.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::updater {

inline std::string b64(std::string_view s) { return paperloom_core::text::base64_encode(s); }

struct Keys {
  explicit Keys(const std::filesystem::path& dir) : dir_(dir) {
    auto r = paperloom_testing::run_process({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::string pubkey_b64() const { return b64(paperloom_testing::read_file(dir_ / "k.pub")); }
  std::string sign(std::string_view bytes, bool legacy = false) const {
    paperloom_testing::write_file(dir_ / "payload", bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "k.sec").string(), "-m", (dir_ / "payload").string(),
                                     "-x", (dir_ / "payload.minisig").string(), "-t", "release 2.0.0"};
    if (legacy) argv.push_back("-l");
    auto r = paperloom_testing::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return b64(paperloom_testing::read_file(dir_ / "payload.minisig"));
  }
  std::filesystem::path dir_;
};

}  // namespace paperloom_lib::commands::updater
