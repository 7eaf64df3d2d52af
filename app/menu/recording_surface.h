// A menu surface for tests: records every call and can be told to fail.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/shell/menu.h"

namespace paperloom_lib::menu {

// Keeps menu calls as short text entries in arrival order, so a test can compare them with what it
// expects; the setters go through note, which records the call first and only then decides whether
// to refuse it.
class RecordingSurface final : public shell::MenuSurface {
 public:
  paperloom_core::Status install(const std::vector<shell::MenuNodeSpec>& bar) override {
    std::lock_guard lock(mu);
    // Only the word is logged, while the nodes go to installed, which holds the latest bar;
    // failing is not consulted, so install succeeds whatever ids it is given.
    calls.push_back("install");
    installed = bar;
    return {};
  }
  paperloom_core::Status set_enabled(std::string_view id, bool on) override {
    return note("enabled " + std::string(id) + (on ? " 1" : " 0"), id);
  }
  paperloom_core::Status set_checked(std::string_view id, bool on) override {
    return note("checked " + std::string(id) + (on ? " 1" : " 0"), id);
  }
  paperloom_core::Status set_shown_accelerator(std::string_view id, const std::optional<std::string>& a) override {
    return note("shown " + std::string(id) + " " + a.value_or("-"), id);
  }
  paperloom_core::Status set_children(std::string_view id, const std::vector<shell::MenuNodeSpec>& c) override {
    return note("children " + std::string(id) + " " + std::to_string(c.size()), id);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // The log starts empty again after each take; clear is needed because a moved-from vector has
    // no guaranteed contents.
    auto out = std::move(calls);
    calls.clear();
    return out;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<shell::MenuNodeSpec> installed;
  std::set<std::string> failing;  // ids whose changes fail

 private:
  paperloom_core::Status note(std::string what, std::string_view id) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
    if (failing.count(std::string(id))) return std::unexpected(paperloom_core::Error::msg("surface refused"));
    return {};
  }
};

}  // namespace paperloom_lib::menu
