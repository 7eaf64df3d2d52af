// The written form of a paper folder's listed attachments, as the page reads it.
// Includes the reader; include it only where the list is written.
#pragma once

#include "core/fetch/attachment_list.h"
#include "core/fetch/attachments_json.h"
#include "core/json/record.h"

PL_JSON_RECORD(paperloom_core::fetch::attachment_list::Listed, field("items", &T::items),
               field("synthesized", &T::synthesized));
