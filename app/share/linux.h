// The desktop's mail composer, started with the files to attach.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::share::linux {

// Starts "xdg-email" (found on the search path) with "--subject S" and "--body B"
// when not empty, "--attach P" per file, then each recipient as an argument of
// its own; no shell in between. Its answer is awaited for `wait` at most: it
// fails when xdg-email cannot be started ("xdg-email: <system text>") or ends
// with an error in that time (no mail program: "xdg-email: no mail program is
// set up (exit N)"); a composer still open after it is left running and
// reaped by a thread of its own. Recipients must have
// passed `valid_recipient`: a recipient such as "--attach" would otherwise be
// read by xdg-email as an option and attach a file of its choosing.
paperloom_core::Status compose_email(const std::string& subject, const std::string& body,
                                     const std::vector<std::string>& recipients,
                                     const std::vector<std::string>& attachments,
                                     std::chrono::milliseconds wait = std::chrono::seconds(3));

// An e-mail address as a recipient argument: one "@" with text on both sides,
// no leading "-", no blank or control character.
bool valid_recipient(std::string_view address);

}  // namespace paperloom_lib::share::linux
