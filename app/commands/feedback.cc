// Feedback to the account site (app/diagnostics/feedback.h sends it).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/http.h"
#include "app/diagnostics/feedback.h"

// These are the page's key names, so base_url is read from "baseUrl". The handler takes the record
// through InArgs, which puts all of them under one "args" key.
PL_ARGS_RECORD(paperloom_lib::diagnostics::feedback::Submission, field("baseUrl", &T::base_url),
               field("apiKey", &T::api_key), field("name", &T::name), field("email", &T::email),
               field("anonymous", &T::anonymous), field("comment", &T::comment),
               field("attachmentPaths", &T::attachment_paths), field("appVersion", &T::app_version),
               field("platform", &T::platform), field("overallRating", &T::overall_rating));
PL_ANSWER_RECORD(paperloom_lib::diagnostics::feedback::Answer, field("ok", &T::ok),
                 field("status", &T::status), field("body", &T::body));

namespace paperloom_lib::commands::feedback {

namespace {

using Submission = paperloom_lib::diagnostics::feedback::Submission;

// A reply from the site is an Answer even when it is a refusal: a 401 comes back with ok false and
// the body as sent. An error is for feedback that was turned down before sending, such as one
// without a key or with an attachment that may not be read.
Result<paperloom_lib::diagnostics::feedback::Answer> submit_feedback(CommandContext&, const InArgs<Submission>& in) {
  return paperloom_lib::diagnostics::feedback::submit(http::client(), in.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"submit_feedback", Mode::Async, blocking_command<&submit_feedback>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::feedback
