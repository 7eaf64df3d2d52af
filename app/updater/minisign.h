// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
// Checking an installer against its detached minisign signature: the key ids
// must match, "Ed" signs the file itself and "ED" its BLAKE2b-512 hash, and the
// global signature covers the signature and its trusted comment.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::commands::updater {

// `pubkey_b64` and `signature_b64` are the Base64 of the key file and of the
// signature file, as the configuration and the update feed carry them. The
// error texts begin with the fixed prefixes the updater logs.
paperloom_core::Status verify_installer(std::string_view bytes, std::string_view signature_b64,
                                        std::string_view pubkey_b64);

// What can be known of a release before its installer is fetched: that its
// signature is a minisign signature by the trusted key (the key id, and the
// global signature over the signature and its trusted comment). The error text
// says why in plain words, to follow "Version X is not offered: ".
paperloom_core::Status check_release_signature(std::string_view signature_b64, std::string_view pubkey_b64);

}  // namespace paperloom_lib::commands::updater
