/*
 * Plays OpenReview for tests: a hand-driven clock handed to the client code, and two HTTP servers
 * whose handlers are registered in the constructor. Sign-in on api2 leads to a token, directly or
 * through a pending code step, and later calls there present one as a Bearer header. Notes,
 * groups, invitations, posts and issued tokens are shared state guarded by mu_, so a test can
 * change or read them between requests. An accepted post can be written back into the stored
 * notes, where the next read of api2 finds it; api1 answers note reads only.
 */
#include "testing/fake_openreview.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text/base64.h"

namespace paperloom_testing {

namespace api = paperloom_core::fetch::openreview_api;
using Json = nlohmann::ordered_json;

// The steady clock starts 1000 hours after its epoch, so a default-constructed time point lies
// well in the past instead of equalling now. Since now_ is copied from start_, start_ has to be
// declared before it.
OpenReviewTestClock::OpenReviewTestClock(std::int64_t wall_ms)
    : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)), now_(start_), wall_(wall_ms) {
  api::set_clock(this);
}

// Passes null whichever clock was set last, so the lifetimes of two test clocks must not overlap.
OpenReviewTestClock::~OpenReviewTestClock() { api::set_clock(nullptr); }

OpenReviewTestClock::SteadyTime OpenReviewTestClock::steady_now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::int64_t OpenReviewTestClock::wall_ms() {
  std::lock_guard lock(mu_);
  return wall_;
}

// Returns at once and leaves now_ alone; only advance moves it. One list gets the wait relative to
// now, the other the deadline relative to construction: with now at 500 ms after the start and a
// deadline at 2000 ms, waits_ gets 1500 and wakes_ gets 2000. A deadline already past is recorded
// as a negative wait.
void OpenReviewTestClock::sleep_until(SteadyTime deadline) {
  std::lock_guard lock(mu_);
  waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count());
  wakes_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start_).count());
}

// Moves wall time alone, so a test can make it jump while steady time stands still; advance moves
// both together.
void OpenReviewTestClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard lock(mu_);
  wall_ = ms;
}

void OpenReviewTestClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += d.count();
}

std::vector<std::int64_t> OpenReviewTestClock::waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

std::vector<std::int64_t> OpenReviewTestClock::wake_times() {
  std::lock_guard lock(mu_);
  return wakes_;
}

// Forgets the recorded sleeps but not the time: later wake times still count from construction.
void OpenReviewTestClock::clear() {
  std::lock_guard lock(mu_);
  waits_.clear();
  wakes_.clear();
}

namespace {

// JWT segments are URL-safe base64 without padding.
std::string url_b64(const std::string& s) {
  return paperloom_core::text::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                                              paperloom_core::text::base64::Alphabet::UrlSafe,
                                              paperloom_core::text::base64::Padding::Without);
}

// Parses without exceptions: a malformed body becomes a discarded value, which is not an object,
// so text_at then reads each field as an empty string.
Json body_of(const FakeHttpServer::Request& r) {
  return Json::parse(r.body, nullptr, false);
}

std::string text_at(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

// The payload is encoded as given, without being checked as JSON, so a test can also build tokens
// with a broken payload. The signature part is a fixed word.
std::string FakeOpenReview::jwt_with_payload(const std::string& payload) {
  return url_b64(R"({"alg":"none","typ":"JWT"})") + "." + url_b64(payload) + ".sig";
}

std::string FakeOpenReview::jwt(std::int64_t exp_secs) {
  return jwt_with_payload(R"({"user":"x","exp":)" + std::to_string(exp_secs) + "}");
}

FakeOpenReview::Response FakeOpenReview::error(int status, std::string name, std::string message,
                                               std::optional<std::string> retry_after) {
  Json body = Json::object();
  body["name"] = std::move(name);
  body["message"] = std::move(message);
  Response r{status, body.dump(), "application/json"};
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return r;
}

// Takes mu_ itself, so callers must not already hold it. Reading the size and appending happen
// under one lock; otherwise two sign-ins at once could get the same serial.
std::string FakeOpenReview::issue_token() {
  std::lock_guard lock(mu_);
  // A serial in the payload keeps every token distinct.
  std::string t = jwt_with_payload(R"({"n":)" + std::to_string(issued_.size()) + R"(,"exp":)" +
                                   std::to_string(token_exp_secs.load()) + "}");
  issued_.push_back(t);
  return t;
}

std::vector<std::string> FakeOpenReview::issued_tokens() {
  std::lock_guard lock(mu_);
  return issued_;
}

// Compares the whole path, so asking for "/notes" leaves out posts to "/notes/edits".
std::vector<FakeOpenReview::Request> FakeOpenReview::requests_to(FakeHttpServer& server, std::string_view path) {
  std::vector<Request> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// Replaces any note with the same id in that version's store. The text is kept unparsed until a
// forum or author query needs it.
void FakeOpenReview::add_note(api::ApiVersion version, const std::string& id, const std::string& note_json) {
  std::lock_guard lock(mu_);
  (version == api::ApiVersion::V2 ? notes_v2_ : notes_v1_)[id] = note_json;
}

FakeOpenReview::FakeOpenReview() {
  auto token_answer = [this] {
    Json out = Json::object();
    out["token"] = issue_token();
    out["user"] = {{"profile", {{"id", profile_id}}}};
    return FakeHttpServer::json(out.dump());
  };
  auto challenge = [this] {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    out["mfaPending"] = true;
    out["mfaPendingToken"] = "pending-" + std::to_string(++pending_serial_);
    out["mfaMethods"] = mfa_methods;
    if (preferred_method) out["preferredMethod"] = *preferred_method;
    return FakeHttpServer::json(out.dump());
  };
  // The two helper lambdas are locals of the constructor, so they are captured by copy to outlive
  // it. Setting mfa_methods is what turns a correct password into a challenge instead of a token.
  api2.on("POST", "/login", [=, this](const Request& r) {
    Json b = body_of(r);
    if (text_at(b, "id") != email || text_at(b, "password") != password)
      return error(400, "InvalidCredentialsError", "Invalid username or password");
    if (!mfa_methods.empty()) return challenge();
    return token_answer();
  });
  api2.on("POST", "/mfa/challenge", [](const Request& r) {
    if (text_at(body_of(r), "mfaPendingToken").empty()) return error(400, "ValidationError", "mfaPendingToken missing");
    return FakeHttpServer::json("{}");
  });
  // Only the prefix of the pending token is checked and nothing is used up, so a wrong code can be
  // followed by the right one with the same pending token.
  api2.on("POST", "/mfa/verify", [=, this](const Request& r) {
    Json b = body_of(r);
    if (!text_at(b, "mfaPendingToken").starts_with("pending-")) return error(400, "MfaError", "Unknown sign-in");
    if (text_at(b, "code") != mfa_code) return error(400, "MfaError", "Wrong code");
    return token_answer();
  });
  // Without refresh_exp_secs each refresh is refused with 401, which is how a test plays an
  // expired session.
  api2.on("POST", "/refreshToken", [this](const Request& r) {
    if (!refresh_exp_secs || !r.header("authorization").starts_with("Bearer "))
      return error(401, "TokenExpiredError", "Token expired");
    std::lock_guard lock(mu_);
    // Built here because the expiry differs from issue_token's and mu_ is already held. The serial
    // comes from the same list, so refreshed and signed-in tokens never share a number.
    std::string t = jwt_with_payload(R"({"n":)" + std::to_string(issued_.size()) + R"(,"exp":)" +
                                     std::to_string(*refresh_exp_secs) + "}");
    issued_.push_back(t);
    return FakeHttpServer::json(Json{{"token", t}}.dump());
  });
  api2.on("GET", "/profiles", [this](const Request& r) {
    if (!r.header("authorization").starts_with("Bearer ")) return error(403, "ForbiddenError", "Forbidden");
    if (profile_status != 200) return error(profile_status, "Error", "profile trouble");
    Json name = {{"fullname", full_name}, {"username", profile_id}, {"preferred", true}};
    Json profile = {{"id", profile_id}, {"content", {{"names", Json::array({name})}, {"preferredEmail", preferred_email}}}};
    return FakeHttpServer::json(Json{{"profiles", Json::array({profile})}}.dump());
  });
  for (auto* server : {&api2, &api1}) {
    bool v2 = server == &api2;
    server->on("GET", "/notes", [this, v2](const Request& r) {
      std::lock_guard lock(mu_);
      auto& notes = v2 ? notes_v2_ : notes_v1_;
      // By forum, or by author: every note whose "forum" or content.authorids matches.
      if (!r.param("forum").empty() || !r.param("content.authorids").empty()) {
        // These point into parsed_, so its entries must keep their addresses while later loop
        // turns insert more.
        std::vector<const Json*> matches;
        for (const auto& [id, text] : notes) {
          // Each stored note is parsed once, as a real site keeps its notes parsed.
          auto& slot = parsed_[(v2 ? "2:" : "1:") + id];
          // Comparing the stored text makes a replaced note parse again on its next read. The
          // version prefix in the key keeps equal ids on the two servers apart.
          if (slot.first != text) slot = {text, Json::parse(text, nullptr, false)};
          const Json& n = slot.second;
          // A forum parameter wins: when both are given, the author is ignored.
          bool match = !r.param("forum").empty() ? (n.is_object() && n.value("forum", std::string()) == r.param("forum"))
                                                 : false;
          if (r.param("forum").empty() && n.is_object()) {
            const Json::json_pointer at("/content/authorids/value");
            // The path is tested first because at() throws when a step of it is missing.
            if (n.contains(at) && n.at(at).is_array())
              for (const auto& a : n.at(at)) match = match || (a.is_string() && a.get<std::string>() == r.param("content.authorids"));
          }
          if (match) matches.push_back(&n);
        }
        // The site's paging: "offset" notes skipped, at most "limit" answered.
        std::size_t offset = r.param("offset").empty() ? 0 : std::stoul(r.param("offset"));
        // With five matches, offset 2 and limit 2 give the third and fourth. An offset past the
        // end gives an empty list, not an error.
        std::size_t limit = r.param("limit").empty() ? matches.size() : std::stoul(r.param("limit"));
        Json out = {{"notes", Json::array()}};
        for (std::size_t i = offset; i < matches.size() && out["notes"].size() < limit; ++i) out["notes"].push_back(*matches[i]);
        return FakeHttpServer::json(out.dump());
      }
      std::string id = r.param("id");
      auto it = notes.find(id);
      if (it == notes.end()) return error(404, "NotFoundError", "The Note " + id + " was not found");
      // The stored text is pasted in verbatim, so the client receives exactly what the test
      // supplied.
      return FakeHttpServer::json(R"({"notes":[)" + it->second + "]}");
    });
  }
  api2.on("GET", "/groups", [this](const Request& r) {
    std::lock_guard lock(mu_);
    const std::string id = r.param("id"), prefix = r.param("prefix"), signatory = r.param("signatory");
    Json out = {{"groups", Json::array()}};
    for (const auto& [gid, g] : groups_) {
      // An id takes precedence over a prefix, and with neither no group is named.
      bool named = !id.empty() ? gid == id : (!prefix.empty() && gid.starts_with(prefix));
      bool member = signatory.empty() || std::find(g.members.begin(), g.members.end(), signatory) != g.members.end();
      if (named && member) out["groups"].push_back(Json{{"id", gid}, {"members", g.members}, {"content", Json::parse(g.content)}});
    }
    // Only a plain lookup by id can end in 404. If a signatory is given and is not a member, the
    // answer is a successful empty list.
    if (!id.empty() && out["groups"].empty() && signatory.empty()) return error(404, "NotFoundError", "Group Not Found: " + id);
    return FakeHttpServer::json(out.dump());
  });
  api2.on("GET", "/invitations", [this](const Request& r) {
    std::lock_guard lock(mu_);
    auto it = invitations_.find(r.param("replyForum"));
    return FakeHttpServer::json(it == invitations_.end() ? R"({"invitations":[]})" : it->second);
  });
  api2.on("POST", "/notes/edits", [this](const Request& r) {
    if (!r.header("authorization").starts_with("Bearer ")) return error(403, "ForbiddenError", "Forbidden");
    std::lock_guard lock(mu_);
    Json b = body_of(r);
    // Refusal comes before anything is recorded, so a refused post neither shows up in posts() nor
    // uses up an edit number.
    if (post_status != 200) return error(post_status, "Error", "post refused", post_retry_after);
    const bool edit = b.contains("note") && b["note"].contains("id");
    // A new note gets the next serial, "edit-1" first; a post that names a note id keeps that id
    // and leaves the counter alone.
    std::string id = edit ? b["note"]["id"].get<std::string>() : "edit-" + std::to_string(++edits_);
    posts_.push_back(b);
    // The reply lands in its forum, as the site shows it to the next read.
    if (land_posts && b.contains("note") && b["note"].is_object()) {
      const Json& note = b["note"];
      const std::int64_t now = paperloom_core::fetch::openreview_api::now_ms();
      // An edit starts from the stored note, so fields not set below, such as its creation dates,
      // survive. Content is replaced as a whole, not merged.
      Json landed = edit && notes_v2_.count(id) ? Json::parse(notes_v2_[id]) : Json::object();
      landed["id"] = id;
      // The posted forum comes first, then the one already stored, then the note replied to: a new
      // note with only replyto "F1" lands in forum "F1".
      if (note.contains("forum")) landed["forum"] = note["forum"];
      else if (!landed.contains("forum") && note.contains("replyto")) landed["forum"] = note["replyto"];
      if (note.contains("replyto")) landed["replyto"] = note["replyto"];
      landed["invitations"] = Json::array({b.value("invitation", std::string())});
      landed["signatures"] = b.value("signatures", Json::array());
      landed["readers"] = note.value("readers", Json::array({"everyone"}));
      if (!edit) landed["tcdate"] = landed["cdate"] = now;
      landed["tmdate"] = now;
      landed["content"] = note.value("content", Json::object());
      // Changing the stored text is also what makes the cached parse stale for the next forum
      // query.
      notes_v2_[id] = landed.dump();
    }
    // The note has landed by now, so an empty answer plays a post that succeeded without telling
    // the client its id. The delay travels in the response rather than being slept here, where mu_
    // is held.
    Response out = post_empty_answer ? FakeHttpServer::json("") : FakeHttpServer::json(Json{{"note", {{"id", id}}}}.dump());
    out.delay_ms = post_delay_ms;
    return out;
  });
}

FakeOpenReview::~FakeOpenReview() = default;

// The content is parsed on each matching /groups request, so it must be valid JSON; malformed text
// would throw there, not here.
void FakeOpenReview::add_group(const std::string& id, std::vector<std::string> members, const std::string& content_json) {
  std::lock_guard lock(mu_);
  groups_[id] = Group{std::move(members), content_json};
}

// The parsed copy may stay behind in parsed_, but queries walk the note stores, so it is no longer
// found.
void FakeOpenReview::remove_note(paperloom_core::fetch::openreview_api::ApiVersion version, const std::string& id) {
  std::lock_guard lock(mu_);
  (version == paperloom_core::fetch::openreview_api::ApiVersion::V2 ? notes_v2_ : notes_v1_).erase(id);
}

std::vector<FakeOpenReview::Json> FakeOpenReview::posts() {
  std::lock_guard lock(mu_);
  return posts_;
}

// The answer is sent whole and unparsed for that replyForum, so it must include the outer
// "invitations" object. Forums without an entry get an empty list.
void FakeOpenReview::set_invitations(const std::string& forum_id, const std::string& answer_json) {
  std::lock_guard lock(mu_);
  invitations_[forum_id] = answer_json;
}

}  // namespace paperloom_testing
