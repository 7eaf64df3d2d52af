// The desktop's mail composer, started with the files to attach.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::share::linux {

// Starts "xdg-email" (found on the search path) with "--subject S" and "--body B"
// when not empty, "--attach P" per file, then each recipient as an argument of
// its own; no shell in between. Not waited for (a thread reaps it); fails only
// when it cannot be started: "xdg-email: <system text>". Recipients must have
// passed `valid_recipient`: a recipient such as "--attach" would otherwise be
// read by xdg-email as an option and attach a file of its choosing.
paperloom_core::Status compose_email(const std::string& subject, const std::string& body,
                                     const std::vector<std::string>& recipients,
                                     const std::vector<std::string>& attachments);

// An e-mail address as a recipient argument: one "@" with text on both sides,
// no leading "-", no blank or control character.
bool valid_recipient(std::string_view address);

}  // namespace paperloom_lib::share::linux
