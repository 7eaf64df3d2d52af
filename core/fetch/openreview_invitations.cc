/*
 * Turns the JSON answer of the invitations query into reply forms, checks a filled-in reply
 * against such a form, and builds the JSON edit that posts it. parse_reply_options does the
 * reading, with read_invitation_field handling each content entry, and its ReplyOption is then the
 * input of validate_post, build_post_body and to_json. build_post_body reports no errors and
 * silently leaves out unknown fields and unoffered readers, so validate_post has to run first if
 * the user is to hear of a problem. Time comes in as now_ms, which keeps the results repeatable.
 */
#include "core/fetch/openreview_invitations.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_api.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::openreview_invitations {
namespace {

// The pointer aims into v and is good for as long as v lives unchanged. A key that is present with
// a JSON null still gives a non-null pointer, so callers that treat null as absent must test for
// it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Gives null for an absent key and for a value of another type alike, so one test covers both. The
// string is not copied.
const std::string* text_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Reads an exact signed integer. Floats such as 2.5, strings and unsigned values above the int64
// maximum count as absent rather than being rounded or wrapped.
std::optional<std::int64_t> int_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m) return std::nullopt;
  // is_number_integer is true for unsigned values too, so those are excluded here and get their
  // own range check below.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Reads a limit and caps it at the uint32 maximum: 5000000000 becomes 4294967295, where a plain
// cast would wrap to 705032704. A negative number counts as no limit stated.
std::optional<std::uint32_t> count_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(m->get<std::uint64_t>(), 4294967295u));
  if (m->is_number_integer()) {
    auto i = m->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(i, 4294967295LL));
  }
  return std::nullopt;
}

// Values with a "${" placeholder are meant to be filled in by the site, so callers skip them
// instead of showing or sending them literally.
bool has_template(std::string_view s) { return s.find("${") != std::string_view::npos; }

// Counts UTF-16 units in UTF-8 text without decoding it. Continuation bytes (10xxxxxx) add
// nothing, a lead byte from 0xF0 up starts a four-byte sequence that needs a surrogate pair, and
// other bytes add one. U+1F600 is the four bytes F0 9F 98 80 and counts 2.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;
    n += (u >= 0xF0) ? 2 : 1;
  }
  return n;
}

// The result has at least one element, even for empty input, which is why reader_label may call
// back() on it. Neighbouring separators give empty parts. The parts are views into s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// True when the whole text is a decimal integer that fits int64, with an optional sign.
// build_post_body relies on this to convert the same text without checking the result again.
bool is_decimal_i64(std::string_view t) {
  if (t.empty()) return false;
  std::string_view digits = t;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t v = 0;
  // from_chars accepts a leading minus but no plus, so the plus is cut off first. Too many digits
  // show up as an error code, which makes the function return false.
  std::string_view parse = t.front() == '+' ? t.substr(1) : t;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  return ec == std::errc() && end == parse.data() + parse.size();
}

}  // namespace

std::string_view kind_name(NoteKind kind) {
  switch (kind) {
    case NoteKind::Review: return "review";
    case NoteKind::MetaReview: return "metaReview";
    case NoteKind::Decision: return "decision";
    case NoteKind::Rebuttal: return "rebuttal";
    case NoteKind::Comment: return "comment";
    case NoteKind::Withdrawal: return "withdrawal";
    case NoteKind::Other: return "other";
  }
  return "other";
}

// The order of the tests decides names that hold several of the words. "Meta_Review" also contains
// "review" and "Rebuttal_Comment" also contains "comment", so the narrower words come first.
// Matching looks at the suffix alone, so a group name earlier in the id, as in
// "V/Reviewers/-/Comment", has no influence.
NoteKind classify_by_words(std::string_view invitation_id) {
  const std::string s = text::unicode::ascii_lower(invitation_suffix(invitation_id));
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (has("meta_review") || has("metareview")) return NoteKind::MetaReview;
  if (has("rebuttal") || has("author_response")) return NoteKind::Rebuttal;
  if (has("decision")) return NoteKind::Decision;
  if (has("withdraw")) return NoteKind::Withdrawal;
  if (has("review")) return NoteKind::Review;
  if (has("comment")) return NoteKind::Comment;
  return NoteKind::Other;
}

// An id without "/-/" comes back whole. The 3 is the length of that separator.
std::string invitation_suffix(std::string_view id) {
  auto pos = id.rfind("/-/");
  return std::string(pos == std::string_view::npos ? id : id.substr(pos + 3));
}

// Trimming comes after the replacement so that underscores at either end vanish too: "_a_b_"
// becomes "a b".
std::string pretty_token(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '_', ' ');
  return std::string(text::unicode::trim(s));
}

// Raises the first letter if it is ASCII lower case and leaves the rest: "soundness_score" becomes
// "Soundness score".
std::string field_label(std::string_view key) {
  std::string s = pretty_token(key);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Tries the most specific form first. "V/Submission42/Reviewer_ab12" ends at the Reviewer_ test
// and gives "Reviewer ab12", while "V/Submission42/Reviewers" goes on to the number search and
// gives "Submission 42 Reviewers". A part such as "Submission42x" fails the all-digits test, so
// the label is then made from the last part alone.
std::string reader_label(std::string_view id) {
  if (id == "everyone") return "Everyone";
  if (id.starts_with('~')) return openreview_api::profile_display_name(id);
  auto parts = split(id, '/');
  std::string_view last = parts.back();
  if (last.starts_with("Reviewer_")) return "Reviewer " + std::string(last.substr(9));
  for (auto p : parts) {
    for (std::string_view prefix : {"Submission", "Paper"}) {
      if (!p.starts_with(prefix)) continue;
      auto number = p.substr(prefix.size());
      if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "Submission " + std::string(number) + " " + pretty_token(last);
    }
  }
  return pretty_token(last);
}

// An "invitations" array wins even when it is empty; the single "invitation" string is read just
// when there is no such array.
std::vector<std::string> note_invitations(const Json& note) {
  std::vector<std::string> out;
  if (const Json* list = member(note, "invitations"); list && list->is_array()) {
    for (const auto& e : *list)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  if (const std::string* one = text_member(note, "invitation")) out.push_back(*one);
  return out;
}

// Returns the field with its sort order, or nothing when the entry is not something the user can
// fill in. The order is kept beside the field because it matters for sorting the form and nowhere
// later. A missing or non-integer order counts as 100.
std::optional<std::pair<std::int64_t, ReplyField>> read_invitation_field(std::string_view key, const Json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  const Json* v = member(value, "value");
  if (!v || !v->is_object()) return std::nullopt;
  const Json* param = member(*v, "param");
  if (!param || !param->is_object()) return std::nullopt;
  // A const value is fixed by the venue, so there is nothing to ask the user for.
  if (param->contains("const")) return std::nullopt;
  ReplyField f;
  const std::int64_t order = int_member(value, "order").value_or(100);
  f.key = std::string(key);
  f.label = field_label(key);
  if (const std::string* d = text_member(value, "description")) {
    auto t = text::unicode::trim(*d);
    if (!t.empty()) f.description = std::string(t);
  }
  // A choice may be a plain string or an object. For an object a string "value" is taken first,
  // then a string "description": {"value": 2, "description": "b"} gives "b". Other elements, such
  // as a bare number, are dropped.
  if (const Json* e = member(*param, "enum"); e && e->is_array()) {
    for (const auto& c : *e) {
      if (c.is_string()) f.choices.push_back(c.get<std::string>());
      else if (const std::string* cv = text_member(c, "value")) f.choices.push_back(*cv);
      else if (const std::string* cd = text_member(c, "description")) f.choices.push_back(*cd);
    }
  }
  if (const Json* o = member(*param, "optional"); o && o->is_boolean()) f.optional = o->get<bool>();
  if (const Json* m = member(*param, "markdown"); m && m->is_boolean()) f.markdown = m->get<bool>();
  f.max_length = count_member(*param, "maxLength");
  f.min_length = count_member(*param, "minLength");
  if (const std::string* t = text_member(*param, "type")) f.value_type = *t;
  return std::make_pair(order, std::move(f));
}

// Keeps the order of notes. An element without a string id is skipped before test is called, so
// test sees objects that have an id.
std::vector<std::string> targets_for(const std::vector<Json>& notes, const std::function<bool(const Json&)>& test) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    const std::string* id = text_member(n, "id");
    if (id && test(n)) out.push_back(*id);
  }
  return out;
}

// Builds one option per usable invitation and skips the others with continue, so one malformed
// entry doesn't affect its neighbours. The option is filled step by step and reaches the result at
// the very end, once a body field has been found.
std::vector<ReplyOption> parse_reply_options(const Json& answer, std::string_view forum_id, const std::vector<Json>& notes,
                                             const Classify& classify, std::int64_t now_ms) {
  std::vector<ReplyOption> out;
  const Json* invitations = member(answer, "invitations");
  if (!invitations || !invitations->is_array()) return out;
  for (const auto& inv : *invitations) {
    if (!inv.is_object() || inv.empty()) continue;
    const std::string* id = text_member(inv, "id");
    if (!id) continue;
    ReplyOption o;
    // An empty Classify would throw when called, so the word-based guess stands in for it.
    o.kind = classify ? classify(*id) : classify_by_words(*id);
    if (o.kind != NoteKind::Rebuttal && o.kind != NoteKind::Comment) continue;
    const Json* edit = member(inv, "edit");
    if (!edit || !edit->is_object() || edit->empty() || !edit->contains("note")) continue;
    // The const operator[] requires the key to exist, which the contains test above makes sure of.
    const Json& note = (*edit)["note"];
    static const Json::json_pointer writable_at("/details/writable");
    // at() throws on a missing path, hence contains first. A string "true" does not count as
    // writable.
    const bool writable = inv.contains(writable_at) && inv.at(writable_at).is_boolean() && inv.at(writable_at).get<bool>();
    // An invitation opens at its cdate exactly; it is skipped while cdate is still ahead of
    // now_ms.
    if (auto cdate = int_member(inv, "cdate"); cdate && *cdate > now_ms) continue;
    if (auto exp = int_member(inv, "expdate")) {
      // The window is closed from the expdate millisecond on, but an invitation the site marks as
      // writable stays listed.
      if (*exp <= now_ms && !writable) continue;
      o.expdate_ms = exp;
    }
    std::vector<std::pair<std::int64_t, ReplyField>> fields;
    if (const Json* content = member(note, "content"); content && content->is_object()) {
      for (auto it = content->begin(); it != content->end(); ++it)
        if (auto f = read_invitation_field(it.key(), it.value())) fields.push_back(std::move(*f));
    }
    if (fields.empty()) continue;
    // Equal orders fall back to the key, so the form doesn't depend on how the answer happened to
    // list its fields.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.key < b.second.key;
    });
    std::vector<ReplyField> form;
    for (auto& f : fields) form.push_back(std::move(f.second));
    // Points into form, which therefore must not grow, shrink or be reordered from here on.
    const ReplyField* body = nullptr;
    // The names are the outer loop, so "comment" beats "rebuttal" wherever the two stand in the
    // form. The inner break leaves one loop, and the test after it ends the other.
    for (std::string_view k : {"comment", "rebuttal", "response", "reply"}) {
      for (const auto& f : form)
        if (f.key == k) {
          body = &f;
          break;
        }
      if (body) break;
    }
    if (!body) {
      // With no field of a usual name, the markdown string field with the largest maxLength
      // becomes the body. A missing limit counts as 0, and >= lets the later of two equal fields
      // win.
      for (const auto& f : form) {
        if (!f.markdown || f.value_type != "string") continue;
        if (!body || f.max_length.value_or(0) >= body->max_length.value_or(0)) body = &f;
      }
    }
    if (!body) continue;
    o.body_field = body->key;
    o.body_max_length = body->max_length;
    o.body_markdown = body->markdown;
    for (const auto& f : form) {
      if (f.key == "title" && !o.title_field) o.title_field = f;
      else if (f.key != o.body_field && f.key != "title") o.extra_fields.push_back(f);
    }
    // A plain list means the venue has settled the readers, so they are kept as labels for
    // display. A param with items means the user chooses among them, so there the raw values are
    // kept as well.
    if (const Json* readers = member(note, "readers")) {
      if (readers->is_array()) {
        for (const auto& r : *readers)
          if (r.is_string() && !has_template(r.get_ref<const std::string&>()))
            o.fixed_readers.push_back(reader_label(r.get_ref<const std::string&>()));
      } else if (const Json* p = member(*readers, "param"); p && p->is_object()) {
        if (const Json* items = member(*p, "items"); items && items->is_array()) {
          for (const auto& item : *items) {
            const std::string* value = text_member(item, "value");
            if (!value || has_template(*value)) continue;
            const Json* opt = member(item, "optional");
            // A reader is mandatory when "optional" is explicitly false; leaving it out means the
            // user may drop that reader.
            o.reader_choices.push_back({*value, reader_label(*value), opt && opt->is_boolean() && !opt->get<bool>()});
          }
        }
      }
    }
    // Signatures come in the same two shapes. Listed ones are not optional, while items count as
    // optional unless they say otherwise. A prefix is stored as a pattern with is_prefix set, not
    // as an id that can sign.
    if (const Json* sigs = member(*edit, "signatures")) {
      if (sigs->is_array()) {
        for (const auto& s : *sigs)
          if (s.is_string() && !has_template(s.get_ref<const std::string&>())) o.signature_candidates.push_back({s.get<std::string>(), false, false});
      } else if (const Json* p = member(*sigs, "param"); p && p->is_object()) {
        if (const Json* items = member(*p, "items"); items && items->is_array()) {
          for (const auto& item : *items) {
            if (!item.is_object()) continue;
            const Json* opt = member(item, "optional");
            const bool optional = opt && opt->is_boolean() ? opt->get<bool>() : true;
            if (const std::string* v = text_member(item, "value")) o.signature_candidates.push_back({*v, false, optional});
            else if (const std::string* px = text_member(item, "prefix")) o.signature_candidates.push_back({*px, true, optional});
          }
        }
      }
    }
    o.max_replies = count_member(inv, "maxReplies");
    static const Json::json_pointer replied_at("/details/repliedNotes");
    if (inv.contains(replied_at) && inv.at(replied_at).is_array()) {
      for (const auto& n : inv.at(replied_at)) {
        const std::string* nid = text_member(n, "id");
        const Json* ddate = member(n, "ddate");
        // A replied note with a ddate has been deleted and doesn't use up the reply limit; an
        // explicit null means the same as no ddate.
        if (nid && (!ddate || ddate->is_null())) o.replied_note_ids.push_back(*nid);
      }
    }
    // With a limit of 1 and one live reply this is false, and validate_post then accepts edits but
    // no new reply. Without a limit it is true.
    o.can_post_new = !o.max_replies || o.replied_note_ids.size() < *o.max_replies;
    if (const Json* forum = member(note, "forum"); forum && forum->is_object() && forum->contains("param")) o.send_forum = true;
    o.label = pretty_token(invitation_suffix(*id));
    const Json* replyto = member(note, "replyto");
    // A literal replyto is the sole target. A param selects among the loaded notes, by invitation
    // or all of them, and one with neither key leaves no target at all. A placeholder or a missing
    // replyto falls through to the forum's own note.
    if (replyto && replyto->is_string() && !has_template(replyto->get_ref<const std::string&>())) {
      o.targets = {replyto->get<std::string>()};
    } else if (const Json* p = replyto ? member(*replyto, "param") : nullptr; p && p->is_object()) {
      if (const std::string* with = text_member(*p, "withInvitation")) {
        const std::string wanted = *with;
        o.targets = targets_for(notes, [&](const Json& n) {
          auto ids = note_invitations(n);
          return std::find(ids.begin(), ids.end(), wanted) != ids.end();
        });
      } else if (p->contains("withForum")) {
        o.targets = targets_for(notes, [](const Json&) { return true; });
      }
    } else {
      o.targets = {std::string(forum_id)};
    }
    o.duedate_ms = int_member(inv, "duedate");
    o.invitation = *id;
    out.push_back(std::move(o));
  }
  // Moves rebuttals to the front; the stable sort keeps the site's order within both groups.
  std::stable_sort(out.begin(), out.end(), [](const ReplyOption& a, const ReplyOption& b) {
    return a.kind == NoteKind::Rebuttal && b.kind != NoteKind::Rebuttal;
  });
  return out;
}

// Returns the first problem found, so the order of the checks decides which message the user sees.
// No value means the reply passed.
std::optional<std::string> validate_post(const ReplyOption& option, const PostReplyArgs& args, std::int64_t now_ms) {
  if (text::unicode::trim(args.body).empty()) return "The reply is empty.";
  if (option.body_max_length) {
    // Counts the body untrimmed because build_post_body sends it untrimmed: ten characters and two
    // trailing blanks are 12.
    const std::size_t n = utf16_length(args.body);
    if (n > *option.body_max_length)
      return "The reply is " + std::to_string(n) + " characters; this venue allows " + std::to_string(*option.body_max_length) + ".";
  }
  // An option with no targets ends here for any replyto.
  if (std::find(option.targets.begin(), option.targets.end(), args.replyto) == option.targets.end())
    return "This kind of reply can't go under that note.";
  // A note_id means an existing reply is being edited, which adds none and so is exempt from the
  // limit.
  if (!args.note_id && !option.can_post_new) return "A reply of this kind has already been posted here. Edit it instead.";
  if (option.expdate_ms && *option.expdate_ms <= now_ms) return "This reply window has closed.";
  for (const auto& f : option.extra_fields) {
    if (f.optional) continue;
    auto it = args.extra.find(f.key);
    if (it == args.extra.end() || text::unicode::trim(it->second).empty()) return "Fill in \u201c" + f.label + "\u201d.";
  }
  if (option.title_field && !option.title_field->optional && (!args.title || text::unicode::trim(*args.title).empty()))
    return "Add a title.";
  // The readers a post names are only those the form offers: a reader typed in
  // by hand would widen who sees the reply beyond what the venue allows.
  if (!option.reader_choices.empty()) {
    for (const auto& r : args.readers) {
      bool offered = std::any_of(option.reader_choices.begin(), option.reader_choices.end(),
                                 [&](const ReaderChoice& c) { return c.value == r; });
      if (!offered) return "This kind of reply can't be shown to \u201c" + reader_label(r) + "\u201d.";
    }
  }
  return std::nullopt;
}

// Produces an edit whose key order is stable. Json keeps insertion order, so content and note are
// gathered in a std::map first and copied over sorted by key.
Json build_post_body(const ReplyOption& option, const PostReplyArgs& args) {
  std::map<std::string, Json> content;
  if (args.title && option.title_field) {
    auto t = text::unicode::trim(*args.title);
    if (!t.empty()) content["title"] = Json{{"value", std::string(t)}};
  }
  content[option.body_field] = Json{{"value", args.body}};
  // Looping over the form's fields rather than over args.extra drops keys the form doesn't have.
  // Blank values are left out as well.
  for (const auto& f : option.extra_fields) {
    auto it = args.extra.find(f.key);
    if (it == args.extra.end()) continue;
    std::string t(text::unicode::trim(it->second));
    if (t.empty()) continue;
    Json v;
    // " 42 " is sent as the number 42. Text that is no int64, such as "4.2", goes out unchanged as
    // a string and is left for the site to judge.
    if (f.value_type == "integer" && is_decimal_i64(t)) {
      std::string_view p = t.front() == '+' ? std::string_view(t).substr(1) : std::string_view(t);
      std::int64_t n = 0;
      std::from_chars(p.data(), p.data() + p.size(), n);
      v = n;
    } else if (f.value_type.ends_with("[]")) {
      // The text becomes one array element and is not split at commas: "a, b" gives ["a, b"].
      v = Json::array({t});
    } else {
      v = t;
    }
    content[f.key] = Json{{"value", std::move(v)}};
  }
  std::map<std::string, Json> note;
  if (args.note_id) note["id"] = *args.note_id;
  note["replyto"] = args.replyto;
  if (option.send_forum) note["forum"] = args.forum_id;
  if (!option.reader_choices.empty()) {
    // Gives a reader's place in the form, with the size of the list standing for "not offered".
    auto position = [&](const std::string& r) -> std::size_t {
      for (std::size_t i = 0; i < option.reader_choices.size(); ++i)
        if (option.reader_choices[i].value == r) return i;
      return option.reader_choices.size();
    };
    std::vector<std::string> readers;
    for (const auto& r : args.readers)
      if (position(r) < option.reader_choices.size()) readers.push_back(r);  // only offered readers are sent
    for (const auto& c : option.reader_choices)
      if (c.mandatory && std::find(readers.begin(), readers.end(), c.value) == readers.end()) readers.push_back(c.value);
    // Sorting by place brings duplicates together, which std::unique needs. If A is mandatory and
    // B was given twice, the list goes from B, B, A to A, B, B and ends as A, B.
    std::stable_sort(readers.begin(), readers.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
    readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    note["readers"] = readers;
  }
  Json content_json = Json::object();
  for (auto& [k, v] : content) content_json[k] = std::move(v);
  note["content"] = std::move(content_json);
  Json note_json = Json::object();
  for (auto& [k, v] : note) note_json[k] = std::move(v);
  Json edit = Json::object();
  edit["invitation"] = option.invitation;
  edit["note"] = std::move(note_json);
  edit["signatures"] = Json::array({args.signature});
  return edit;
}

namespace {
// Absent limits and times are written as null, so the keys are present in the output whatever the
// form holds.
Json opt(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json to_json(const ReplyField& f) {
  Json o = Json::object();
  o["key"] = f.key;
  o["label"] = f.label;
  o["description"] = f.description ? Json(*f.description) : Json(nullptr);
  o["optional"] = f.optional;
  o["markdown"] = f.markdown;
  o["maxLength"] = opt(f.max_length);
  o["minLength"] = opt(f.min_length);
  o["choices"] = f.choices;
  o["valueType"] = f.value_type;
  return o;
}

Json to_json(const ReaderChoice& r) { return Json{{"value", r.value}, {"label", r.label}, {"mandatory", r.mandatory}}; }
Json to_json(const SignatureCandidate& c) {
  return Json{{"value", c.value}, {"isPrefix", c.is_prefix}, {"optional", c.optional}};
}
Json to_json(const SignatureChoice& c) { return Json{{"value", c.value}, {"label", c.label}, {"anonymous", c.anonymous}}; }

// The keys come out in the order they are assigned here, since Json keeps insertion order; moving
// a line changes the text of the output.
Json to_json(const ReplyOption& o) {
  Json j = Json::object();
  j["invitation"] = o.invitation;
  j["label"] = o.label;
  j["kind"] = std::string(kind_name(o.kind));
  j["targets"] = o.targets;
  j["bodyField"] = o.body_field;
  j["bodyMaxLength"] = opt(o.body_max_length);
  j["bodyMarkdown"] = o.body_markdown;
  j["titleField"] = o.title_field ? to_json(*o.title_field) : Json(nullptr);
  Json extra = Json::array();
  for (const auto& f : o.extra_fields) extra.push_back(to_json(f));
  j["extraFields"] = std::move(extra);
  Json readers = Json::array();
  for (const auto& r : o.reader_choices) readers.push_back(to_json(r));
  j["readerChoices"] = std::move(readers);
  j["fixedReaders"] = o.fixed_readers;
  Json sigs = Json::array();
  for (const auto& s : o.signature_candidates) sigs.push_back(to_json(s));
  j["signatureCandidates"] = std::move(sigs);
  j["duedateMs"] = opt(o.duedate_ms);
  j["expdateMs"] = opt(o.expdate_ms);
  j["maxReplies"] = opt(o.max_replies);
  j["repliedNoteIds"] = o.replied_note_ids;
  j["canPostNew"] = o.can_post_new;
  j["sendForum"] = o.send_forum;
  return j;
}

}  // namespace paperloom_core::fetch::openreview_invitations
