/*
 * Brings the linked papers under a library root and a Zotero library into agreement, in one or
 * both directions. `sync` takes the root's guard, loads the stored state, calls `run` and saves
 * the state again even when the run failed. `run` reads Zotero in full or from the stored version
 * on, matches items to papers through the links found by the scan, and hands each item to
 * `sync_linked` or, when no paper is linked to it, to `link_or_import`. Both share a `Ctx`, which
 * gathers the report, the changed papers and the `incomplete` flag. While that flag is set the
 * stored version does not advance, so the next run reads the same changes again.
 */
#include "core/fetch/zotero/sync_run.h"

#include "core/fetch/zotero/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "core/fetch/metadata_writer.h"
#include "core/fetch/zotero/annotations.h"
#include "core/fetch/zotero/item.h"
#include "core/fetch/zotero/local_sqlite.h"
#include "core/fetch/zotero/web.h"
#include "core/fs/read.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/autotag.h"
#include "core/pipeline/jobs.h"
#include "core/pipeline/reindex.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::zotero::sync {

namespace {

using json::Json;
namespace uni = text::unicode;
using link::FieldView;

constexpr std::string_view kTarget = "paperloom_core::fetch::zotero::sync";

std::string trimmed(std::string_view s) { return std::string(uni::trim(s)); }

// These words go into `attachment_line` and so into the stored attachments hash. Changing one
// makes the hash of each item with such an attachment differ, and its attachments are looked at
// again on the next sync.
std::string_view mode_word(ZoteroLinkMode m) {
  switch (m) {
    case ZoteroLinkMode::ImportedFile: return "imported_file";
    case ZoteroLinkMode::ImportedUrl: return "imported_url";
    case ZoteroLinkMode::LinkedFile: return "linked_file";
    case ZoteroLinkMode::LinkedUrl: return "linked_url";
  }
  return "imported_file";
}

// Part of the attachments hash, so a linked file that was absent and later turns up changes its
// word from "missing" to "file". The hash then differs and `sync_linked` runs the placement again.
std::string_view location_word(const AttachmentSource& s) {
  if (std::holds_alternative<SourceWebUrl>(s)) return "link";
  if (std::holds_alternative<SourceMissingLinked>(s)) return "missing";
  return "file";
}

Json annotation_map_json(const AnnotationMap& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The nine fields by name, for changed_fields, unpush and the conflict report.
struct FieldRef {
  const char* name;
  // Each row of `kFields` sets exactly one of `scalar` and `list`. `same_field` and `copy_field`
  // test `scalar` and otherwise use `list` unchecked, so a row with both null would go through a
  // null member pointer.
  std::string FieldView::*scalar;
  std::vector<std::string> FieldView::*list;
};
// The names are keys as well as report text: `unpush` finds fields by them, using names from
// `changed_fields` and from `build_patch`. A spelling that differs between these places would
// silently leave the field as it was.
constexpr FieldRef kFields[] = {
    {"title", &FieldView::title, nullptr},     {"authors", nullptr, &FieldView::authors},
    {"abstract", &FieldView::abstract, nullptr}, {"date", &FieldView::date, nullptr},
    {"venue", &FieldView::venue, nullptr},     {"doi", &FieldView::doi, nullptr},
    {"url", &FieldView::url, nullptr},         {"tags", nullptr, &FieldView::tags},
    {"collections", nullptr, &FieldView::collections},
};

bool same_field(const FieldRef& f, const FieldView& a, const FieldView& b) {
  return f.scalar ? a.*(f.scalar) == b.*(f.scalar) : a.*(f.list) == b.*(f.list);
}

void copy_field(const FieldRef& f, FieldView& to, const FieldView& from) {
  if (f.scalar) to.*(f.scalar) = from.*(f.scalar);
  else to.*(f.list) = from.*(f.list);
}

// Gives nothing for a value that is not an object, a missing member or a member that is not a
// string, so callers can pass any JSON from Zotero without testing it first.
std::optional<std::string> json_text(const Json& o, const char* k) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// UTC time with a fraction of no, three, six or nine digits, whichever is the shortest of these
// that loses nothing.
std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string frac;
  if (ns != 0) {
    // The text is a dot and nine digits, so length 4 keeps milliseconds and length 7 microseconds:
    // 120000000 ns gives ".120000000" and is cut to ".120", while 123456000 ns is cut to
    // ".123456".
    frac = fmt::format(".{:09d}", ns);
    if (ns % 1000000 == 0) frac.resize(4);
    else if (ns % 1000 == 0) frac.resize(7);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

// Ends a run before its report is built, so the counts stay at their defaults. `sync` copies the
// message into the state's `last_error`.
ZoteroSyncResult fatal_result(std::string message) {
  ZoteroSyncResult r;
  r.ok = false;
  r.error = std::move(message);
  return r;
}

// ---- change detection ----

std::string notes_text(const ZoteroItem& item) {
  // Notes that are blank after conversion are skipped before the separator is added, so "A", ""
  // and "B" give A and B with a single rule between them, and an item without usable notes gives
  // an empty string.
  std::string out;
  for (const auto& n : item.notes) {
    std::string md = trimmed(html_to_markdown(n));
    if (md.empty()) continue;
    if (!out.empty()) out += "\n\n---\n\n";
    out += md;
  }
  return out;
}

// One text line per attachment, with missing optional values as empty parts so that the positions
// stay fixed. Whatever is in this line decides when `sync_linked` considers the attachments
// changed.
std::string attachment_line(const ZoteroAttachment& a) {
  return fmt::format("{}|{}|{}|{}|{}|{}", a.key, a.content_type.value_or(""), a.filename.value_or(""),
                     mode_word(a.link_mode), a.url.value_or(""), location_word(a.source));
}

std::string attachments_hash(const ZoteroItem& item) {
  std::vector<std::string> lines;
  for (const auto& a : item.attachments) lines.push_back(attachment_line(a));
  return link::hash_hex(lines);
}

// Maps each annotation key to the hash of its source. The item's own annotations come after those
// of its attachments and replace an entry with the same key.
AnnotationMap annotation_map(const ZoteroItem& item) {
  AnnotationMap m;
  for (const auto& a : item.attachments) {
    for (const auto& an : a.annotations) m[an.key] = annotations::source_hash(an);
  }
  for (const auto& an : item.annotations) m[an.key] = annotations::source_hash(an);
  return m;
}

// One fingerprint of everything the sync takes from an item: fields, notes, attachments and
// annotations. `sync_linked` compares it with the stored one to skip an unchanged item.
std::string remote_hash(const FieldView& view, const std::string& notes_hash, const std::string& att_hash,
                        const AnnotationMap& annotations) {
  // The `replace` handler matters because the default one throws on text that is not valid UTF-8.
  return link::hash_hex({view.compact_json(), notes_hash, att_hash,
                         annotation_map_json(annotations).dump(-1, ' ', false, Json::error_handler_t::replace)});
}

// Collections are compared only as far as `keys`, the ones this run was told the membership of.
// With a base of {A, B}, a current {A} and keys {A}, nothing has changed; without the filter, B
// would look like a removal made locally.
bool local_changed(const FieldView& current, const FieldView& base, const std::set<std::string>& keys) {
  FieldView a = current, b = base;
  auto keep = [&](std::vector<std::string>& v) {
    std::erase_if(v, [&](const std::string& k) { return !keys.contains(k); });
  };
  keep(a.collections);
  keep(b.collections);
  for (const auto& f : kFields) {
    if (!same_field(f, a, b)) return true;
  }
  return false;
}

// Names come out in `kFields` order, and an empty list means that the two views agree.
std::vector<std::string> changed_fields(const FieldView& a, const FieldView& b) {
  std::vector<std::string> out;
  for (const auto& f : kFields) {
    if (!same_field(f, a, b)) out.emplace_back(f.name);
  }
  return out;
}

// The bases for a first merge. The local base equals the paper, so nothing counts as a local edit,
// while the remote base lacks tags and collections, so those of the item count as new in Zotero.
// For a paper tagged {a} and an item tagged {b}, the remote base has no tags and b appears as an
// addition.
std::pair<FieldView, FieldView> first_link_bases(const FieldView& local, const FieldView& remote) {
  FieldView br = remote;
  br.tags.clear();
  br.collections.clear();
  return {local, br};
}

// ---- patch and unpush ----

ItemPatch build_patch(const Json& data, const FieldView& current, const FieldView& target) {
  // `body` receives just the differing fields that can be sent. A differing field for which the
  // item's data has no suitable member goes to `unsent`, and the caller must put it back with
  // `unpush`, or the link would record a value Zotero never received.
  ItemPatch p;
  const bool obj = data.is_object();
  auto has = [&](const char* k) { return obj && data.contains(k); };
  // Takes two names because Zotero's member and the field's own name can differ, as with
  // "abstractNote" and "abstract". `unsent` must carry the latter, since `unpush` looks it up in
  // `kFields`.
  auto scalar = [&](std::string FieldView::*m, const char* member, const char* name) {
    if (current.*m == target.*m) return;
    if (has(member)) p.body[member] = target.*m;
    else p.unsent.emplace_back(name);
  };
  scalar(&FieldView::title, "title", "title");
  scalar(&FieldView::abstract, "abstractNote", "abstract");
  scalar(&FieldView::date, "date", "date");
  scalar(&FieldView::doi, "DOI", "doi");
  scalar(&FieldView::url, "url", "url");
  if (current.venue != target.venue) {
    std::optional<std::string> member;
    if (obj && !data.empty()) {
      // Item types keep the venue under different members. The first one with text is taken, so a
      // blank "proceedingsTitle" beside a "conferenceName" of "ICML" leads to a change of
      // "conferenceName".
      static constexpr const char* order[] = {"proceedingsTitle", "publicationTitle", "conferenceName"};
      for (const char* k : order) {
        auto t = json_text(data, k);
        if (t && !uni::trim(*t).empty()) {
          member = k;
          break;
        }
      }
      // With no text in any of the three, the first member that exists receives the venue. If the
      // item has none of them, the venue goes to `unsent`.
      if (!member) {
        for (const char* k : order) {
          if (data.contains(k)) {
            member = k;
            break;
          }
        }
      }
    }
    if (member) p.body[*member] = target.venue;
    else p.unsent.emplace_back("venue");
  }
  if (current.authors != target.authors) {
    auto it = obj ? data.find("creators") : data.end();
    if (obj && it != data.end() && it->is_array()) {
      // The new `creators` list is built whole, so what is already there is sorted first: authors
      // into a pool under their formatted names, creators of other kinds into `others`.
      std::vector<std::pair<std::string, Json>> pool;
      Json others = Json::array();
      for (const auto& c : *it) {
        if (c.is_object() && json_text(c, "creatorType") == std::optional<std::string>("author")) {
          ZoteroCreator zc;
          zc.first_name = json_text(c, "firstName");
          zc.last_name = json_text(c, "lastName");
          zc.name = json_text(c, "name");
          if (auto n = format_creator(zc)) {
            pool.emplace_back(*n, c);
            continue;
          }
          continue;  // an author without a usable name is dropped with the pool's leftovers
        }
        others.push_back(c);
      }
      Json creators = Json::array();
      for (const auto& author : target.authors) {
        // Reusing the stored entry keeps its own split into first and last name. The entry is
        // taken out of the pool, so two authors with the same name each get an entry of their own.
        auto hit = std::find_if(pool.begin(), pool.end(), [&](const auto& e) { return e.first == author; });
        if (hit != pool.end()) {
          creators.push_back(hit->second);
          pool.erase(hit);
          continue;
        }
        const std::string a = trimmed(author);
        Json c = Json::object();
        c["creatorType"] = "author";
        // A new author has to be split from one string: "Doe, Jane" gives last name Doe and first
        // name Jane, "Jane Mary Doe" splits at the last space into Jane Mary and Doe, and "Plato"
        // is sent as a single `name`.
        if (auto comma = a.find(','); comma != std::string::npos) {
          c["lastName"] = trimmed(std::string_view(a).substr(0, comma));
          c["firstName"] = trimmed(std::string_view(a).substr(comma + 1));
        } else if (auto sp = a.rfind(' '); sp != std::string::npos) {
          c["firstName"] = trimmed(std::string_view(a).substr(0, sp));
          c["lastName"] = trimmed(std::string_view(a).substr(sp + 1));
        } else {
          c["name"] = a;
        }
        creators.push_back(std::move(c));
      }
      // Editors and other creators follow the authors in their former order. Leaving them out here
      // would remove them from the item.
      for (auto& o : others) creators.push_back(std::move(o));
      p.body["creators"] = std::move(creators);
    } else {
      p.unsent.emplace_back("authors");
    }
  }
  if (current.tags != target.tags) {
    // Remembers the type of each tag the item already has, so that sending the list back does not
    // lose it. A tag new to the item is sent without a type.
    std::map<std::string, Json> types;
    if (auto it = obj ? data.find("tags") : data.end(); obj && it != data.end() && it->is_array()) {
      for (const auto& t : *it) {
        auto text = json_text(t, "tag");
        if (!text) continue;
        auto ty = t.find("type");
        types[trimmed(*text)] = ty == t.end() ? Json(nullptr) : *ty;
      }
    }
    Json tags = Json::array();
    for (const auto& t : target.tags) {
      Json o = Json::object();
      o["tag"] = t;
      if (auto ty = types.find(t); ty != types.end() && !ty->second.is_null()) o["type"] = ty->second;
      tags.push_back(std::move(o));
    }
    // Sent without asking whether the data has the member. An empty target still sends an empty
    // list, which is how removing the last tag reaches Zotero.
    p.body["tags"] = std::move(tags);
  }
  if (current.collections != target.collections) p.body["collections"] = target.collections;
  return p;
}

// Corrects a merge outcome for fields that did not reach Zotero: the remote view and remote base
// go back to what Zotero really holds. With `keep_pending` the local base goes back too, so the
// edit is still seen next time. For a base title "A" and a paper title "B", the base stays "A" and
// the next run tries again. Without it, the local base stays as the merge left it.
void unpush(link::MergeOutcome& outcome, const FieldView& current, const FieldView& old_base_local,
            const std::vector<std::string>& names, bool keep_pending) {
  for (const auto& n : names) {
    for (const auto& f : kFields) {
      if (n != f.name) continue;
      copy_field(f, outcome.remote, current);
      copy_field(f, outcome.base_remote, current);
      if (keep_pending) copy_field(f, outcome.base_local, old_base_local);
    }
  }
}

// ---- context ----

Ctx::Ctx(const ZoteroSyncArgs& a) : args(a) {
  // Turns the caller's map of collection to papers into paper to collections. A collection with no
  // papers still joins `membership_collections`, so that taking the last paper out of it can be
  // recognised as a removal.
  for (const auto& [key, papers] : a.membership) {
    membership_collections.insert(key);
    for (const auto& p : papers) paper_collections[p].push_back(key);
  }
  // Any value other than "local", in whatever letter case, leaves the decision in conflicts with
  // Zotero.
  local_wins = uni::ascii_lower(a.conflict) == "local";
  // Sending needs both the web source and two-way mode. A run on the local database never pushes.
  push = a.source == "web" && a.mode == "two_way";
}

std::vector<std::string> Ctx::membership_of(const std::string& paper_id) const {
  auto it = paper_collections.find(paper_id);
  return it == paper_collections.end() ? std::vector<std::string>{} : it->second;
}

void Ctx::fail(const std::string& key, const std::optional<std::string>& title, std::string reason) {
  result.failures.push_back(ZoteroFailure{key, title, std::move(reason)});
}

// Nothing for the local source, whose files come from the data folder instead.
std::optional<WebCreds> web_creds(const ZoteroSyncArgs& args) {
  if (args.source != "web") return std::nullopt;
  return WebCreds{trimmed(args.user_id), trimmed(args.api_key)};
}

// Same work as the function it calls, with the result turned round: the changed flag first, then
// the map.
std::pair<bool, AnnotationMap> sync_item_annotations(const std::optional<fs::path>& main_pdf,
                                                     const std::optional<std::string>& pdf_key, const fs::path& folder,
                                                     const ZoteroItem& item, const AnnotationMap& known, bool force) {
  auto [map, changed] = annotations::sync_item_annotations(main_pdf, pdf_key, folder, item, known, force);
  return {changed, std::move(map)};
}

// Used where attachments go into a paper that already existed. For a fresh import,
// `link_or_import` adds just the count of missing linked files.
void record_placement(Ctx& ctx, const std::string& paper_id, const fs::path& folder, const files::PlaceOutcome& o) {
  if (o.main_pdf) ctx.result.pdfs_added += 1;
  ctx.result.attachments_added += o.files_imported + o.links_imported;
  ctx.result.linked_files_missing += o.linked_files_missing;
  // A document that is not a PDF (a Word file, a saved page) is the paper's text as
  // much as a PDF is; write_document_text keeps a text already there.
  if (o.changed) {
    ctx.changed_papers.insert(paper_id);
    files::write_document_text(folder);
  }
}

// ---- one linked paper ----

namespace {

// Covers the seven fields kept in `metadata.yaml`; tags and collections are the caller's.
// `updated` is set only after a successful write, so a merge that changes nothing in the file does
// not count the paper as updated.
Status apply_local(const fs::path& folder, const FieldView& local, const FieldView& merged, bool& updated) {
  bool same = local.title == merged.title && local.authors == merged.authors && local.abstract == merged.abstract &&
              local.date == merged.date && local.venue == merged.venue && local.doi == merged.doi &&
              local.url == merged.url;
  if (same) return {};
  auto text = paperloom_core::files::read_all(folder / "metadata.yaml");
  if (!text) return std::unexpected(Error::context("read metadata.yaml", Error::io(std::move(text.error())), false));
  PL_ASSIGN_OR_RETURN(auto m, metadata_writer::try_parse(*text));
  auto set_opt = [](std::optional<std::string>& f, const std::string& v) {
    if (v.empty()) f.reset();
    else f = v;
  };
  // An empty title from the merge is never written, so the paper keeps the title it has. The
  // optional fields below, by contrast, are cleared by an empty value.
  if (local.title != merged.title && !merged.title.empty()) m.title = merged.title;
  if (local.authors != merged.authors) m.authors = merged.authors;
  if (local.abstract != merged.abstract) set_opt(m.abstract, merged.abstract);
  if (local.date != merged.date) {
    set_opt(m.published, merged.date);
    // Works from the record alone, so the date has to be set in it first.
    set_year_from_date(m);
  }
  if (local.venue != merged.venue) set_opt(m.venue, merged.venue);
  if (local.doi != merged.doi) set_opt(m.doi, merged.doi);
  if (local.url != merged.url) set_opt(m.url, merged.url);
  const std::string rendered = m.render();
  // A field can differ and still render to the same text. The file is then left untouched.
  if (rendered == *text) return {};
  if (auto st = pipeline::atomic::write_atomic(folder / "metadata.yaml", rendered); !st) {
    return std::unexpected(Error::context("write metadata.yaml", Error::io(std::move(st.error())), false));
  }
  updated = true;
  return {};
}

// `std::set_difference` needs both inputs sorted, which the sets guarantee.
std::vector<std::string> sorted_minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// Compares, merges, sends, then writes the paper's files and last of all its link. That order lets
// an error on the way leave the link on disk with its old bases and hashes, so the next run finds
// the same differences and does the work again.
Status sync_linked(Ctx& ctx, LinkedPaper& paper, const ZoteroItem& item) {
  link::ZoteroLink& lk = paper.link;
  const FieldView remote = remote_view(item);
  const std::string notes = notes_text(item);
  const std::string notes_hash = link::hash_hex({notes});
  const std::string att_hash = attachments_hash(item);
  const AnnotationMap amap = annotation_map(item);
  const std::string rhash = remote_hash(remote, notes_hash, att_hash, amap);
  PL_ASSIGN_OR_RETURN(FieldView local, local_view_checked(paper.folder, ctx.membership_of(paper.paper_id)));

  // The quiet path: same fingerprint, no local edit. A link marked as deleted does not take it
  // even when nothing else differs, because the item is evidently there again and the mark has to
  // be cleared at the end.
  if (!ctx.args.full && lk.remote_hash == rhash && !lk.deleted_remote &&
      !local_changed(local, lk.base_local, ctx.membership_collections)) {
    return {};
  }

  // A three-way merge: each side is given with the base it had after the last sync, which is what
  // tells an edit on one side from one on both.
  link::MergeInput in{local, remote, lk.base_local, lk.base_remote, ctx.membership_collections, ctx.local_wins, ctx.push};
  link::MergeOutcome out = link::merge(in);
  std::uint64_t new_version = item.version;
  // The merge states what Zotero should hold. Whatever differs from what it holds now has to be
  // sent or put back.
  auto to_push = changed_fields(remote, out.remote);
  if (!to_push.empty()) {
    if (!item.data || !ctx.push) {
      // Nothing can be sent without the item's raw data or in a run that does not push, so the
      // edits stay pending for a later run.
      unpush(out, remote, lk.base_local, to_push, true);
    } else {
      ItemPatch patch = build_patch(*item.data, remote, out.remote);
      // Fields the item has no member for are put back without staying pending, since the next
      // attempt would fail to place them in the same way. The list is then worked out again, so
      // that the branches below deal only with fields that were part of the patch.
      unpush(out, remote, lk.base_local, patch.unsent, false);
      to_push = changed_fields(remote, out.remote);
      if (!patch.body.empty()) {
        auto res = web::patch_item(trimmed(ctx.args.user_id), trimmed(ctx.args.api_key), item.key, item.version,
                                   patch.body.dump(-1, ' ', false, Json::error_handler_t::replace), ctx.cancelled);
        // Returns before any local file has been touched.
        if (!res) return std::unexpected(std::move(res.error()));
        // HTTP 412 means that the item changed in Zotero after it was read. This is not reported
        // as a failure: the edits stay pending and the next run merges them against the newer
        // item.
        if (res->status == 412) {
          unpush(out, remote, lk.base_local, to_push, true);
        } else if (res->ok()) {
          new_version = web::parse_last_modified_version(res->headers).value_or(item.version);
          ctx.result.pushed += 1;
        } else {
          auto body = res->text();
          const std::string text = body ? std::string(uni::first_chars(*body, 300)) : std::string();
          // Any other refusal keeps the edits pending too, but is reported with at most 300
          // characters of the reply.
          unpush(out, remote, lk.base_local, to_push, true);
          ctx.fail(item.key, item.title, fmt::format("push: HTTP {}: {}", res->status, text));
        }
      }
    }
  }

  for (const auto& c : out.conflicts) {
    ctx.result.conflicts.push_back({paper.paper_id, local.title, c.field, c.local, c.remote, c.winner});
  }

  bool updated = false;
  PL_TRY(apply_local(paper.folder, local, out.local, updated));
  if (local.tags != out.local.tags) {
    if (auto st = pipeline::atomic::write_atomic(paper.folder / "tags.yaml", pipeline::autotag::build_tags_yaml(out.local.tags)); !st) {
      return std::unexpected(Error::context("write tags.yaml", Error::io(std::move(st.error())), false));
    }
    updated = true;
  }
  if (updated) {
    ctx.result.updated += 1;
    ctx.changed_papers.insert(paper.paper_id);
  }

  {
    // Collection moves are only reported here, not carried out, and are limited to collections
    // whose membership the caller gave. With {A, B} now and {B, C} after the merge, all three
    // known, the report says C added and A removed.
    std::set<std::string> current(local.collections.begin(), local.collections.end()), target;
    for (const auto& k : out.local.collections) {
      if (ctx.membership_collections.contains(k)) target.insert(k);
    }
    auto added = sorted_minus(target, current), removed = sorted_minus(current, target);
    if (!added.empty() || !removed.empty()) ctx.collection_changes[paper.paper_id] = {added, removed};
  }

  std::string stored_notes_hash = notes_hash;
  bool notes_failed = false;
  if (lk.notes_hash != notes_hash) {
    // The stored hash is empty when no earlier write of the notes was recorded, and the callee is
    // told so.
    auto changed = sync_notes_section(paper.folder, notes, lk.notes_hash.empty());
    if (!changed) {
      ctx.fail(item.key, item.title, "notes: " + changed.error().display());
      // The next run writes the notes again: the old hash stays, the item counts
      // as not yet seen, and the stored position does not move past it.
      stored_notes_hash = lk.notes_hash;
      notes_failed = true;
      ctx.incomplete = true;
    } else if (*changed) {
      ctx.result.notes_updated += 1;
      ctx.changed_papers.insert(paper.paper_id);
    }
  }

  // Starts from the files placed by earlier runs. New keys are added to them, so a run that places
  // nothing does not forget what is already in the folder.
  std::vector<std::string> placed_files = lk.files;
  std::optional<files::PlaceOutcome> placement;
  if (lk.attachments_hash != att_hash || ctx.args.full) {
    // Attachments placed before are skipped, even in a full run. Otherwise a change to one
    // attachment would bring in the others again.
    std::set<std::string> skip(lk.files.begin(), lk.files.end());
    placement = files::place(paper.folder, paper.paper_id, web_creds(ctx.args), item, skip, false, ctx.source.local);
    record_placement(ctx, paper.paper_id, paper.folder, *placement);
    for (const auto& k : placement->placed_keys) {
      if (std::find(placed_files.begin(), placed_files.end(), k) == placed_files.end()) placed_files.push_back(k);
    }
  }

  AnnotationMap new_map = lk.annotations;
  // A main PDF that was just placed has none of the annotations yet, so below they are
  // synchronised against an empty map, as if none were known. Otherwise the known map limits the
  // work to what changed.
  const bool new_pdf = placement && placement->main_pdf && placement->changed;
  if (lk.annotations != amap || new_pdf) {
    std::optional<fs::path> main = new_pdf ? placement->main_pdf : existing_main_pdf(paper.folder, paper.paper_id);
    std::optional<std::string> pdf_key = placement ? placement->main_pdf_key : std::nullopt;
    auto [changed, m] = sync_item_annotations(main, pdf_key, paper.folder, item, new_pdf ? AnnotationMap{} : lk.annotations, false);
    new_map = std::move(m);
    if (changed) {
      ctx.result.annotations_changed += 1;
      ctx.changed_papers.insert(paper.paper_id);
    }
  }

  lk.item_version = new_version;
  // The fingerprint describes the item as it was read. After a successful push the item has a
  // newer version, and after failed notes the paper lacks part of it. An empty hash then keeps the
  // next sync of this item from taking the quiet path.
  lk.remote_hash = new_version == item.version && !notes_failed ? rhash : std::string();
  lk.base_local = out.base_local;
  lk.base_remote = out.base_remote;
  lk.annotations = std::move(new_map);
  lk.notes_hash = stored_notes_hash;
  lk.attachments.clear();
  // All of the item's attachment keys, whereas `files` holds just the placed ones. `read_changes`
  // needs the full list to find the item that a changed or deleted attachment belongs to.
  for (const auto& a : item.attachments) lk.attachments.push_back(a.key);
  lk.attachments_hash = att_hash;
  lk.files = std::move(placed_files);
  lk.deleted_remote = false;
  auto w = link::write_link(paper.folder, lk);
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

// ---- an item no paper is linked to ----

Result<std::optional<LinkedPaper>> link_or_import(Ctx& ctx, DedupIndex& index,
                                                  const std::unordered_map<std::string, LinkedPaper>& linked_papers,
                                                  const ZoteroItem& item) {
  // A paper carries one link at most, so a match that already belongs to another item is counted
  // as a duplicate and left alone. The empty result tells `run` that nothing was linked.
  std::unordered_set<std::string> linked_ids;
  for (const auto& [k, lp] : linked_papers) linked_ids.insert(lp.paper_id);
  auto found = index.find(item);
  std::optional<std::string> candidate = found && !linked_ids.contains(*found) ? found : std::nullopt;
  if (!candidate && found) {
    ctx.result.duplicates += 1;
    return std::optional<LinkedPaper>{};
  }
  const fs::path root(ctx.args.root_path);
  std::string paper_id;
  std::vector<std::string> placed;
  bool imported = false;
  if (!candidate) {
    // Without `import_new`, an unknown item can still be linked to a paper that is already there,
    // but no paper is created for it.
    if (!ctx.args.import_new) return std::optional<LinkedPaper>{};
    ItemOutcome o = process_item(root, item, index, ctx.source);
    if (o.kind == ItemOutcome::Kind::Failed) return std::unexpected(Error::msg(o.reason));
    paper_id = o.paper_id;
    placed = o.placement.placed_keys;
    if (o.kind == ItemOutcome::Kind::Imported) {
      imported = true;
      ctx.result.linked_files_missing += o.placement.linked_files_missing;
    } else {
      // `process_item` can also end at a paper that existed before. It is then treated like a
      // found candidate: its placement is counted here, and its notes and annotations are written
      // below.
      record_placement(ctx, paper_id, root / paper_id, o.placement);
    }
  } else {
    paper_id = *candidate;
    const fs::path folder = root / paper_id;
    (void)merge_tags(folder, item.tags);
    auto o = files::place(folder, paper_id, ctx.source.creds, item, {}, false, ctx.source.local);
    record_placement(ctx, paper_id, folder, o);
    placed = o.placed_keys;
  }
  const fs::path folder = root / paper_id;
  if (!imported) {
    if (auto n = sync_notes_section(folder, notes_text(item), true); n && *n) ctx.result.notes_updated += 1;
    std::optional<std::string> pdf_key;
    // The first PDF that Zotero itself stores, as opposed to a linked file or a link, is taken as
    // the one the annotations refer to.
    for (const auto& a : item.attachments) {
      if ((a.link_mode == ZoteroLinkMode::ImportedFile || a.link_mode == ZoteroLinkMode::ImportedUrl) &&
          files::is_pdf(a)) {
        pdf_key = a.key;
        break;
      }
    }
    auto [changed, m] = sync_item_annotations(existing_main_pdf(folder, paper_id), pdf_key, folder, item, {}, true);
    if (changed) ctx.result.annotations_changed += 1;
  }
  const FieldView remote = remote_view(item);
  // Read after tags and files were written, so the local base includes them. An earlier reading
  // would make them look like local edits.
  PL_ASSIGN_OR_RETURN(FieldView local, local_view_checked(folder, ctx.membership_of(paper_id)));
  auto [bl, br] = first_link_bases(local, remote);
  auto lk = link::ZoteroLink::make(item.library, item.key);
  lk.item_version = item.version;
  lk.base_local = bl;
  lk.base_remote = br;
  lk.annotations = annotation_map(item);
  lk.notes_hash = link::hash_hex({notes_text(item)});
  for (const auto& a : item.attachments) lk.attachments.push_back(a.key);
  lk.attachments_hash = attachments_hash(item);
  lk.files = placed;
  auto w = link::write_link(folder, lk);
  if (!w) return std::unexpected(std::move(w.error()));
  // Lets a later item of the same run that describes the same work find this paper. As the paper
  // is linked by then, that item counts as a duplicate instead of becoming a second paper.
  index.insert_paper(paper_id, item);
  ctx.changed_papers.insert(paper_id);
  if (imported) ctx.result.imported += 1;
  else ctx.result.linked += 1;
  LinkedPaper lp{paper_id, folder, std::move(lk)};
  // The first merge, against the bases just written, brings in the item's tags and collections. If
  // it fails, the link is already on disk and the next run's scan picks the paper up from there.
  PL_TRY(sync_linked(ctx, lp, item));
  return std::optional<LinkedPaper>(std::move(lp));
}

// ---- the run ----

namespace {

struct Reporter {
  const SyncProgressFn& progress;
  const tasks::TaskHandle* task;
  std::uint64_t batch;
  void operator()(const std::string& phase, std::uint64_t done, std::uint64_t total,
                  std::optional<std::string> title = std::nullopt) const {
    if (progress) progress(ZoteroProgress{batch, phase, done, total, std::move(title)});
    // The progress callback above is still served after a cancel, but the task is left alone so
    // that its state is not overwritten by a late message.
    if (!task || task->is_cancelled()) return;
    task->message(phase == "fetch"   ? "Checking Zotero"
                  : phase == "items" ? "Syncing items"
                  : phase.starts_with("push") && (phase == "push" || phase.size() != 5) ? "Sending changes to Zotero"
                                     : "Finishing");
    if (total > 0) task->progress(done, total);
  }
};

struct Remote {
  std::vector<ZoteroItem> items;
  std::optional<std::unordered_set<std::string>> index;  // keys, after a full read only
  // Nothing when the collections were not read. `run` then keeps the list in the state, whereas an
  // empty list replaces it.
  std::optional<std::vector<ZoteroCollection>> collections;
  std::vector<std::string> deleted_collections;
};

std::string failure_text(const Error& e) { return e.display(); }

// Only the link is marked; the paper's folder and files stay. The mark is set in memory before the
// write, so the rest of the run treats the paper as removed even if writing fails.
Status mark_deleted(LinkedPaper& lp) {
  lp.link.deleted_remote = true;
  auto w = link::write_link(lp.folder, lp.link);
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

// Counted and named, so that the report says which papers Zotero no longer has.
void note_removed(ZoteroSyncResult& result, const LinkedPaper& lp) {
  result.removed_in_zotero += 1;
  std::string title;
  if (auto bytes = paperloom_core::files::read_all(lp.folder / "metadata.yaml")) {
    if (auto m = metadata_writer::try_parse(*bytes)) title = m->title;
  }
  // The paper id stands in for a title that is empty or could not be read.
  result.removed_papers.push_back({lp.paper_id, title.empty() ? lp.paper_id : title});
}

std::unordered_set<std::string> existing_paper_ids(const fs::path& root) {
  std::unordered_set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    // A separate error code, so that one entry that cannot be examined does not end the loop,
    // which stops on `ec`.
    std::error_code e2;
    if (fs::exists(it->path() / "metadata.yaml", e2)) out.insert(name);
  }
  return out;
}

// The web source's incremental read; fatal errors come back as errors.
Result<Remote> read_changes(Ctx& ctx, const Reporter& report, std::uint64_t since,
                            const std::vector<LinkedPaper>& scanned, std::vector<std::string>& deleted_linked,
                            const std::optional<fs::path>& base) {
  const std::string user = trimmed(ctx.args.user_id), key = trimmed(ctx.args.api_key);
  auto wrap = [](const Error& e) { return Error::msg("Zotero Web API: " + e.display()); };
  // The sync works on whole items, so a changed note, attachment or annotation is traced to the
  // item it belongs to and that item is read in full. The set makes several changes under one item
  // cost a single read.
  Remote r;
  auto changed = web::changed_since(user, key, since, ctx.cancelled);
  if (!changed) return std::unexpected(wrap(changed.error()));
  auto deleted = web::deleted_since(user, key, since, ctx.cancelled);
  if (!deleted) return std::unexpected(wrap(deleted.error()));
  r.deleted_collections = deleted->collections;
  bool read_cols = !r.deleted_collections.empty();
  if (!read_cols) {
    auto any = web::collections_changed_since(user, key, since, ctx.cancelled);
    // A failed query counts as a change. Reading the collections once too often does no harm,
    // while missing a change would leave an old list.
    read_cols = !any || *any;
  }
  if (read_cols) {
    auto cols = web::fetch_collections(user, key);
    if (!cols) return std::unexpected(wrap(cols.error()));
    r.collections = std::move(*cols);
  }
  // A deleted attachment or annotation arrives as a bare key without a parent, so the links
  // written by earlier runs are what leads from it to its item.
  std::unordered_map<std::string, std::string> by_attachment, by_annotation;
  std::unordered_map<std::string, std::optional<std::string>> parents;
  std::unordered_set<std::string> link_keys;
  for (const auto& lp : scanned) {
    for (const auto& a : lp.link.attachments) by_attachment[a] = lp.link.key;
    for (const auto& [a, h] : lp.link.annotations) by_annotation[a] = lp.link.key;
    link_keys.insert(lp.link.key);
  }
  std::set<std::string> to_fetch;
  const std::vector<web::ChangedItem> none;
  const auto& list = *changed ? **changed : none;
  // Filled before the loop below, because an annotation may be listed ahead of the attachment it
  // sits on.
  for (const auto& c : list) parents[c.key] = c.parent_item;
  for (const auto& c : list) {
    if (c.item_type == "note") {
      if (c.parent_item) to_fetch.insert(*c.parent_item);
    } else if (c.item_type == "attachment") {
      // An attachment without a parent is an item in its own right. A note without one is passed
      // over above.
      to_fetch.insert(c.parent_item.value_or(c.key));
    } else if (c.item_type == "annotation") {
      if (!c.parent_item) continue;
      const std::string& p = *c.parent_item;
      // An annotation's parent is an attachment, so the item is one step further up. The links are
      // tried first, then the attachments changed in this same answer, and only then is Zotero
      // asked.
      if (auto it = by_attachment.find(p); it != by_attachment.end()) {
        to_fetch.insert(it->second);
      } else if (auto pc = parents.find(p); pc != parents.end() && pc->second) {
        to_fetch.insert(*pc->second);
      } else {
        auto got = web::item_parent(user, key, p, ctx.cancelled);
        if (!got) {
          ctx.fail(c.key, std::nullopt, "resolve annotation: " + failure_text(got.error()));
          ctx.incomplete = true;
        } else {
          // An attachment that has no parent is itself the item to read.
          to_fetch.insert(got->value_or(p));
        }
      }
    } else {
      to_fetch.insert(c.key);
    }
  }
  // A deleted key is either a linked item, or a part of one, which is then read again without that
  // part. Keys known to no link concern no paper.
  for (const auto& k : deleted->items) {
    if (link_keys.contains(k)) deleted_linked.push_back(k);
    else if (auto a = by_annotation.find(k); a != by_annotation.end()) to_fetch.insert(a->second);
    else if (auto b = by_attachment.find(k); b != by_attachment.end()) to_fetch.insert(b->second);
  }
  for (const auto& k : deleted_linked) to_fetch.erase(k);
  std::uint64_t i = 0;
  const std::uint64_t n = to_fetch.size();
  for (const auto& k : to_fetch) {
    // What has been read so far is still returned, but the run counts as incomplete, so the stored
    // version stays where it was.
    if (ctx.cancelled && ctx.cancelled()) {
      ctx.incomplete = true;
      break;
    }
    report("fetch", i++, n);
    auto item = web::fetch_item_full(user, key, k, base, ctx.cancelled);
    if (!item) {
      ctx.fail(k, std::nullopt, "fetch: " + failure_text(item.error()));
      ctx.incomplete = true;
      continue;
    }
    if (!*item) {
      // The item vanished between the listing and this read. `run` ignores such a key if no paper
      // is linked to it.
      deleted_linked.push_back(k);
      continue;
    }
    if ((*item)->item_type == "annotation" || (*item)->item_type == "note") continue;
    r.items.push_back(std::move(**item));
  }
  return r;
}

}  // namespace

// Works on the caller's `state` in place and returns the report; saving is left to `sync`. A fatal
// result comes before any paper is changed, and failures of single items are collected while the
// run goes on.
ZoteroSyncResult run(const ZoteroSyncArgs& args, SyncState& state, const SyncProgressFn& progress,
                     const tasks::TaskHandle* task, bool state_was_damaged) {
  const std::uint64_t batch = args.batch_id ? *args.batch_id : pipeline::next_batch_id();
  const std::string user = trimmed(args.user_id), key = trimmed(args.api_key);
  if (args.source == "web") {
    if (user.empty() || key.empty()) return fatal_result("Zotero Web API user id and key are required.");
  } else if (args.source == "local") {
    if (trimmed(args.data_dir).empty()) return fatal_result("No Zotero data folder is set.");
  } else {
    return fatal_result("unknown Zotero source '" + args.source + "'");
  }
  Ctx ctx(args);
  ctx.cancelled = [task] { return task && task->is_cancelled(); };
  if (args.source == "web") ctx.source.creds = WebCreds{user, key};
  else {
    ctx.source.local.storage = fs::path(trimmed(args.data_dir)) / "storage";
    ctx.source.local.linked_confined = paperloom_core::files::library_root(trimmed(args.data_dir)).has_value();
  }
  const Reporter report{progress, task, batch};
  report("fetch", 0, 0);

  const std::string run_library = args.source == "web" ? "users/" + user : std::string();
  // A version number means something only within one library. After a change of source or account
  // it goes back to 0, which forces a full read, and the old collections are dropped. The map of
  // known items stays.
  if (state.source != args.source || (args.source == "web" && state.library != run_library)) {
    state.library_version = 0;
    state.collections.clear();
  }
  state.source = args.source;
  // Version 0 means that no position to continue from is stored.
  bool full = args.full || state.library_version == 0;
  std::uint64_t remote_version = state.library_version;
  const fs::path root(args.root_path);
  // The papers an incremental run may send are the ones no remote change touches,
  // which nothing in the run writes: their fields are read with their links, in
  // one pass. A full run reads every linked item, so its papers are read there.
  const ScanViews views{[&](const link::ZoteroLink& l) { return !l.deleted_remote && l.library == run_library; },
                        [&](const std::string& paper_id) { return ctx.membership_of(paper_id); }};
  std::vector<LinkedPaper> scanned = scan_links(root, ctx.push && !full ? &views : nullptr, true);

  std::set<std::string> libraries;
  std::vector<std::string> deleted_linked;
  Remote remote;
  if (args.source == "web") {
    libraries.insert(run_library);
    // A read ended by the user's cancel is no failure of the web library.
    auto read_failed = [&](const Error& e) {
      return fatal_result(ctx.cancelled() ? std::string("The sync was cancelled before anything changed.")
                                          : web_failure_text(e, "sync"));
    };
    // Asked for before the items are read. A change made during the read has a higher version, so
    // the next run sees it; asking afterwards could step over it.
    auto v = web::library_version(user, key, ctx.cancelled);
    if (!v) return read_failed(v.error());
    remote_version = *v;
    if (full) {
      auto lib = web::fetch_all(user, key, ctx.cancelled);
      if (!lib) return read_failed(lib.error());
      remote.index.emplace();
      for (const auto& it : lib->items) remote.index->insert(it.key);
      remote.items = std::move(lib->items);
      // When the version has not moved, neither branch runs and `remote` stays empty. Local edits
      // can still be sent further down.
      remote.collections = std::move(lib->collections);
    } else if (remote_version != state.library_version) {
      auto r = read_changes(ctx, report, state.library_version, scanned, deleted_linked, web::linked_base_dir());
      if (!r) return fatal_result(web_failure_text(r.error(), "sync"));
      remote = std::move(*r);
    }
  } else {
    // The local database is read whole each time, so `remote_version` keeps its old value and the
    // check for missing items below applies.
    full = true;
    local_sqlite::sweep_stale_copies();
    auto lib = local_sqlite::read_all(trimmed(args.data_dir));
    if (!lib) return fatal_result(local_failure_text(trimmed(args.data_dir), lib.error()));
    remote.index.emplace();
    for (const auto& it : lib->items) {
      remote.index->insert(it.key);
      libraries.insert(it.library);
    }
    remote.items = std::move(lib->items);
    remote.collections = std::move(lib->collections);
  }
  ctx.result.full = full;
  if (args.source == "web") {
    state.library = run_library;
  } else {
    state.library = "local";
    // The set is sorted, so {"groups/5", "users/12"} yields "users/12". The first personal library
    // names the state, and "local" remains if there is none.
    for (const auto& l : libraries) {
      if (l.starts_with("users/") || l == "local") {
        state.library = l;
        break;
      }
    }
  }

  // Looked up by item key, while `link_order` keeps the scan's order, which an unordered map would
  // lose. Links into libraries this run did not read are left out, so their absence from `remote`
  // is not taken for a deletion.
  std::unordered_map<std::string, LinkedPaper> linked_papers;
  std::vector<std::string> link_order;
  for (auto& lp : scanned) {
    if (!libraries.contains(lp.link.library)) continue;
    if (linked_papers.contains(lp.link.key)) {
      log::warn(kTarget, "zotero sync: item linked from two papers; ignoring the second",
                {{"key", lp.link.key}, {"paper", lp.paper_id}});
      continue;
    }
    link_order.push_back(lp.link.key);
    linked_papers.emplace(lp.link.key, std::move(lp));
  }

  if (remote.index) {
    std::vector<std::string> missing;
    std::size_t live = 0;
    for (const auto& k : link_order) {
      const auto& lp = linked_papers.at(k);
      if (lp.link.deleted_remote) continue;
      ++live;
      if (!remote.index->contains(k)) missing.push_back(k);
    }
    // Up to five missing items are accepted as deleted. From six on, at least half of the live
    // links must still be there: 6 missing of 12 pass, 6 of 11 do not. This keeps a wrong account
    // or an emptied data folder from marking a whole library as removed.
    if (missing.size() < 6 || live >= 2 * missing.size()) {
      deleted_linked.insert(deleted_linked.end(), missing.begin(), missing.end());
    } else {
      ctx.fail("", std::nullopt,
               fmt::format("{} linked items are missing from Zotero; not treating them as deleted. Check the Zotero "
                           "account or data folder.",
                           missing.size()));
    }
  }

  // The look-up of existing papers serves only items no paper is linked to: a run
  // that has none (the common, quiet one) reads no paper's metadata for it.
  const bool needs_index = !state_was_damaged && std::any_of(remote.items.begin(), remote.items.end(), [&](const ZoteroItem& it) {
    return !it.deleted && !linked_papers.contains(it.key) && libraries.contains(it.library);
  });
  std::optional<DedupIndex> index;
  std::unordered_set<std::string> existing;
  if (needs_index) {
    auto loaded = DedupIndex::load(root);
    if (!loaded) return fatal_result("read existing index: " + loaded.error().display());
    index = std::move(*loaded);
    for (const auto& k : link_order) {
      const auto& lp = linked_papers.at(k);
      auto bytes = paperloom_core::files::read_all(lp.folder / "metadata.yaml");
      if (!bytes) continue;
      auto m = metadata_writer::try_parse(*bytes).value_or(metadata_writer::MetadataYaml{});
      // Linked papers enter the look-up too, with their metadata put into the shape of an item and
      // the arXiv id written as "arXiv:" in `extra`. An item describing one of them is then found
      // as a duplicate and not imported again.
      ZoteroItem probe;
      probe.title = m.title;
      probe.doi = m.doi;
      probe.date = m.published;
      if (m.arxiv_id) probe.extra = "arXiv:" + *m.arxiv_id;
      index->insert_paper(lp.paper_id, probe);
    }
    existing = existing_paper_ids(root);
  }

  for (const auto& k : deleted_linked) {
    auto it = linked_papers.find(k);
    // Also skips a key that is listed twice, as the first pass has set the mark.
    if (it == linked_papers.end() || it->second.link.deleted_remote) continue;
    if (auto st = mark_deleted(it->second); st) note_removed(ctx.result, it->second);
    else ctx.fail(k, std::nullopt, "update link: " + st.error().display());
  }

  std::unordered_set<std::string> seen;
  const std::uint64_t n = remote.items.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const ZoteroItem& item = remote.items[i];
    if (ctx.cancelled()) {
      ctx.incomplete = true;
      break;
    }
    report("items", i, n, item.title);
    if (!libraries.contains(item.library)) continue;
    // Noted before the item is handled, so that the push pass does not take up an item a second
    // time, whatever became of it here.
    seen.insert(item.key);
    if (auto it = linked_papers.find(item.key); it != linked_papers.end()) {
      if (item.deleted) {
        if (!it->second.link.deleted_remote && mark_deleted(it->second)) note_removed(ctx.result, it->second);
        continue;
      }
      ctx.result.checked += 1;
      if (auto st = sync_linked(ctx, it->second, item); !st) {
        // One failing item does not stop the others, but it holds the stored version back so that
        // its change is read again.
        ctx.fail(item.key, item.title, st.error().display());
        ctx.incomplete = true;
      }
      continue;
    }
    if (item.deleted) continue;
    // The item was linked once and its paper's folder is gone, so the paper was removed here.
    // Importing it again would undo that on each run that meets the item.
    if (auto known = state.known.find(item.key); known != state.known.end() && !existing.contains(known->second)) continue;
    // A state file that did not parse lost the map of items already seen: items
    // whose papers were removed would come back, so this run imports nothing new.
    if (state_was_damaged) continue;
    ctx.result.checked += 1;
    // `index` holds a value here: an item gets this far only if it is not deleted, not linked, in
    // a library that was read and the state was not damaged, which are the conditions of
    // `needs_index`.
    auto made = link_or_import(ctx, *index, linked_papers, item);
    if (!made) {
      ctx.fail(item.key, item.title, made.error().display());
      ctx.incomplete = true;
      continue;
    }
    if (*made) {
      // Recorded only for items that got a paper. Duplicates and items passed over because
      // importing is off are not, so a later run can still take them.
      state.known[item.key] = (*made)->paper_id;
      link_order.push_back(item.key);
      linked_papers.emplace(item.key, std::move(**made));
    }
  }

  // Papers edited here while their item did not change in Zotero were not met in the loop above,
  // so they are looked for separately.
  if (ctx.push && !ctx.cancelled()) {
    std::vector<const LinkedPaper*> unseen;
    for (const auto& k : link_order) {
      const auto& lp = linked_papers.at(k);
      if (seen.contains(k) || lp.link.deleted_remote || lp.link.library != run_library) continue;
      unseen.push_back(&lp);
    }
    // One `char` for each paper and not `vector<bool>`, which packs several flags into one byte:
    // the threads below write neighbouring elements at the same time, and that would be a data
    // race.
    std::vector<char> changed(unseen.size(), 0);
    std::vector<std::size_t> unread;
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      const auto& v = unseen[i]->local;
      if (!v) unread.push_back(i);
      else changed[i] = *v && local_changed(**v, unseen[i]->link.base_local, ctx.membership_collections);
    }
    // Papers the scan left unread: a few readers share them.
    for_each_parallel(unread.size(), [&](std::size_t k) {
      const LinkedPaper& lp = *unseen[unread[k]];
      auto v = local_view(lp.folder, ctx.membership_of(lp.paper_id));
      changed[unread[k]] = v && local_changed(*v, lp.link.base_local, ctx.membership_collections);
    });
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      if (changed[i]) candidates.push_back(unseen[i]->link.key);
    }
    std::sort(candidates.begin(), candidates.end());
    const auto base = candidates.empty() ? std::nullopt : web::linked_base_dir();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (ctx.cancelled()) break;
      const std::string& k = candidates[i];
      report("push", i, candidates.size());
      // The link does not hold the item's current version or raw data, both of which the patch
      // needs, so each candidate is read afresh.
      auto item = web::fetch_item_full(user, key, k, base, ctx.cancelled);
      auto& lp = linked_papers.at(k);
      if (!item) {
        // `incomplete` is not set here: the paper still differs from its stored base, so the next
        // run finds the edit again whatever the stored version is.
        ctx.fail(k, std::nullopt, "fetch before push: " + item.error().display());
        continue;
      }
      if (!*item || (*item)->deleted) {
        if (mark_deleted(lp)) note_removed(ctx.result, lp);
        continue;
      }
      ctx.result.checked += 1;
      if (auto st = sync_linked(ctx, lp, **item); !st) ctx.fail(k, (*item)->title, st.error().display());
    }
  }

  if (remote.collections) {
    state.collections.clear();
    for (const auto& col : *remote.collections) state.collections.push_back({col.key, col.parent_key, col.name});
  }
  std::erase_if(state.collections, [&](const ZoteroSyncCollection& col) {
    return std::find(remote.deleted_collections.begin(), remote.deleted_collections.end(), col.key) !=
           remote.deleted_collections.end();
  });
  // The position moves only when each remote change was dealt with. Otherwise the next run starts
  // from the old version and repeats the read, which changes nothing for items already in step.
  if (!ctx.incomplete) state.library_version = remote_version;
  // Covers links marked as deleted as well, so that such an item is still known if the paper's
  // folder later disappears.
  for (const auto& k : link_order) state.known[k] = linked_papers.at(k).paper_id;

  for (const auto& k : link_order) {
    const auto& lp = linked_papers.at(k);
    if (lp.link.deleted_remote) continue;
    ZoteroSyncPaper p{lp.paper_id, lp.link.base_local.collections, {}, {}};
    if (auto ch = ctx.collection_changes.find(lp.paper_id); ch != ctx.collection_changes.end()) {
      p.added = ch->second.first;
      p.removed = ch->second.second;
    }
    ctx.result.papers.push_back(std::move(p));
  }
  // `link_order` has newly made papers at its end, so the report is sorted to give the same order
  // from run to run.
  std::sort(ctx.result.papers.begin(), ctx.result.papers.end(),
            [](const auto& a, const auto& b) { return a.paper_id < b.paper_id; });
  report("done", n, n);
  // The papers the run changed or made reach the library index, so that the
  // Library shows Zotero's edits without a processing run of their own.
  if (!ctx.changed_papers.empty()) {
    std::vector<fs::path> folders;
    for (const auto& id : ctx.changed_papers) folders.push_back(root / id);
    if (auto indexed = pipeline::reindex::reindex_folders(root, folders); !indexed) {
      log::warn(kTarget, "zotero sync: changed papers not indexed", {{"error", indexed.error().display()}});
    }
  }
  ctx.result.collections = state.collections;
  ctx.result.deleted_collections = remote.deleted_collections;
  ctx.result.changed_paper_ids.assign(ctx.changed_papers.begin(), ctx.changed_papers.end());
  if (state_was_damaged) {
    ctx.fail("", std::nullopt,
             "zotero-sync.json was unreadable and was kept aside; no new items were imported this run");
  }
  return std::move(ctx.result);
}

// The guard is held until this function returns, so it covers loading, the run and saving. No
// other sync or import can start on the root between reading the state and writing it back.
ZoteroSyncResult sync(ZoteroSyncArgs args, const SyncProgressFn& progress, const tasks::TaskHandle* task) {
  // One run per folder, however it is spelled: "/lib", "/lib/" and a link to it are one root.
  auto root = library_root(args.root_path);
  if (!root) return fatal_result(root.error().display());
  auto guard = try_begin(text::to_valid_utf8(root->string()));
  if (!guard) return fatal_result("A Zotero sync or import is already running for this universe.");
  args.root_path = root->string();
  LoadedState loaded = load_state_keeping_damaged(*root);
  SyncState state = std::move(loaded.state);
  ZoteroSyncResult result = run(args, state, progress, task, loaded.set_aside.has_value());
  // Set after a fatal result too, so the time is that of the last attempt and `last_error` tells
  // how it ended.
  state.last_sync = now_rfc3339();
  state.last_error = result.error;
  if (auto st = save_state_after_run(*root, state, loaded.text); !st) {
    log::warn(kTarget, "zotero sync: failed to save state", {{"error", st.error().display()}});
    // The next run would start from the old position: say so instead of reporting success.
    result.ok = false;
    // An error from the run itself is kept, as it came first and the save failure is in the log.
    if (!result.error) result.error = "Could not save the Zotero sync state: " + st.error().display();
  }
  return result;
}

}  // namespace paperloom_core::fetch::zotero::sync
