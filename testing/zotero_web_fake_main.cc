// The fake Zotero web API as a program of its own, for runs of the whole
// application: `paperloom_fake_zotero_web USER KEY LIBRARY.json` serves the
// top-level items of LIBRARY.json (a JSON array of {"key", "itemType", ...data
// fields}) on the loopback interface, prints its address on one line, and
// keeps serving until its standard input closes. GET /__fake/patches answers
// the PATCH bodies it received, as [[key, body], ...].
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/zotero_web_fake.h"

int main(int argc, char** argv) {
  using paperloom_testing::FakeHttpServer;
  using paperloom_testing::FakeZoteroWeb;
  using Json = FakeZoteroWeb::Json;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s USER KEY LIBRARY.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  const Json items = Json::parse(text.str(), nullptr, false);
  if (!items.is_array()) {
    std::fprintf(stderr, "%s is not a JSON array\n", argv[3]);
    return 2;
  }
  FakeZoteroWeb api(argv[1], argv[2]);
  for (const auto& it : items) {
    Json fields = it;
    const std::string key = fields.value("key", "");
    const std::string type = fields.value("itemType", "journalArticle");
    fields.erase("key");
    fields.erase("itemType");
    api.add_top(FakeZoteroWeb::object(key, type, fields));
  }
  api.server().on("GET", "/__fake/patches", [&api](const FakeHttpServer::Request&) {
    Json out = Json::array();
    for (const auto& [key, body] : api.patches()) out.push_back(Json::array({key, body}));
    return FakeHttpServer::json(out.dump());
  });
  std::printf("%s\n", api.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
