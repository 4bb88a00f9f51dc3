/*
 * Turns text from the command line or the console into keys and lets the user pick one object
 * among the matches. match_keys is the lookup behind both ArgumentKeys, which holds a set per
 * matched argument, and the dialogues. The dialogues order the matches by user ID, step a KeyIter
 * over them and save a copy of it for each candidate, so that a choice brings back the full
 * position. select_object repeats this level by level, while select_signing_key has one level with
 * its own filter.
 */
#include "frontend/key_select.h"

#include <string>

#include "app/console.h"
#include "env/catalogue.h"
#include "env/msg_format.h"
#include "env/output.h"
#include "frontend/candidate_choice.h"
#include "frontend/key_report.h"
#include "frontend/report_text.h"

namespace owl {

Result<Ref<KeySet>> match_keys(KeySet* db, std::string_view text) {
  if (db == nullptr) return Result<Ref<KeySet>>::failure(OWLERR_BADPARAM);
  return db->filter_text(text);
}

Result<ArgumentKeys> ArgumentKeys::make(std::span<const char* const> args, KeySet* db,
                                        bool all_when_none, bool union_all) {
  ArgumentKeys keys;
  // A plain pointer that ordered() reads again, so the caller has to keep db alive. The entries of
  // unmatched_ likewise point to the caller's argument strings.
  keys.db_ = db;
  if (db == nullptr) return Result<ArgumentKeys>::failure(OWLERR_BADPARAM);
  if (args.empty()) {
    if (all_when_none) keys.sets_.push_back(Ref<KeySet>::share(db));
    return keys;
  }
  // Without union_all only args[0] is looked at; later arguments are neither matched nor put in
  // unmatched_.
  size_t n = union_all ? args.size() : 1;
  for (size_t i = 0; i < n; ++i) {
    if (args[i] == nullptr) continue;
    auto set = match_keys(db, args[i]);
    if (set.ok()) {
      // An empty set is noted as unmatched and still stored, which is why empty() counts keys and
      // not sets.
      if ((*set)->count() == 0) keys.unmatched_.push_back(args[i]);
      keys.sets_.push_back(std::move(*set));
    } else if (set.code() == OWLERR_NOMEM) {
      // Lack of memory fails the whole call; other errors concern this argument alone and count as
      // no match.
      return Result<ArgumentKeys>::failure(set.code());
    } else {
      keys.unmatched_.push_back(args[i]);
    }
  }
  return keys;
}

bool ArgumentKeys::empty() const {
  for (const Ref<KeySet>& s : sets_) {
    if (s->count() > 0) return false;
  }
  return true;
}

bool ArgumentKeys::contains(const KeyHandle* key) const {
  for (const Ref<KeySet>& s : sets_) {
    if (s->is_member(key)) return true;
  }
  return false;
}

Result<std::vector<KeyHandle*>> ArgumentKeys::ordered(KeyOrder order) const {
  using R = Result<std::vector<KeyHandle*>>;
  std::vector<KeyHandle*> out;
  if (sets_.empty()) return out;
  // One set gives its list; several are read off an ordered list of the whole database,
  // so that the union keeps the order without sorting twice.
  KeySet* base = sets_.size() == 1 ? sets_[0].get() : db_;
  auto list = KeyList::create(base, order);
  if (!list.ok()) return R::failure(list.code());
  out.reserve((*list)->count());
  for (KeyHandle* key : (*list)->keys()) {
    if (key == nullptr || key->deleted()) continue;
    // With the database ordered A, B, C, D and the sets {A, C} and {B, C}, this gives A, B, C: a
    // key held by two sets appears once.
    if (sets_.size() == 1 || contains(key)) out.push_back(key);
  }
  return out;
}

bool report_unmatched(const ArgumentKeys& keys) {
  for (const char* arg : keys.unmatched()) (void)print_msg_err(0, 1, "NO_KEY_FOR_ARGUMENT", arg);
  return !keys.unmatched().empty();
}

bool keys_for_arguments(std::span<const char* const> args, KeySet* db, bool all_when_none,
                        bool union_all, ArgumentKeys& out) {
  auto keys = ArgumentKeys::make(args, db, all_when_none, union_all);
  // False means either a failure, which leaves out as it was, or no key found, where out is filled
  // and its unmatched arguments can still be reported.
  if (!keys.ok()) return false;
  out = std::move(*keys);
  return !out.empty();
}

namespace {

std::string heading_text(std::string_view identifier, std::string_view prompt, bool* ok) {
  std::string text;
  *ok = catalogue_lookup(identifier, kCatalogueLanguage, text) == 0;
  if (!*ok) return {};
  return format_text(text, prompt);
}

bool has_live_cert(UserIdHandle* name) {
  for (CertHandle* c : name->certs()) {
    if (c != nullptr && !c->deleted()) return true;
  }
  return false;
}

// Reads the key's own lists and not the iterator, so the test does not move the position that
// push_copy saves afterwards.
bool has_named(KeyHandle* key, bool with_cert) {
  for (UserIdHandle* name : key->user_ids()) {
    if (name == nullptr || name->deleted()) continue;
    if (!with_cert || has_live_cert(name)) return true;
  }
  return false;
}

// The candidates of one level: copies of the iterator, each on its object.
using Candidates = std::vector<Ref<KeyIter>>;

int choose(std::string_view heading, const Candidates& found, size_t* chosen) {
  return choose_candidate(
      heading, found.size(), [&](size_t i) { show_selected(found[i].get(), OUT_QRY); }, chosen);
}

bool push_copy(Candidates& found, const KeyIter& it) {
  auto c = it.copy();
  if (!c.ok()) return false;
  found.push_back(std::move(*c));
  return true;
}

}  // namespace

namespace {

// One level of the selection: what it offers, under which heading, and what is said when
// nothing is chosen there. Keys come off the ordered list; user IDs and signatures off
// the object chosen at the level above.
struct SelectLevel {
  // Indexed by kind - 1, the final target, at each level: kind 2 reads entry 1 at levels 0 and 1.
  // The null entries are not reached, because select_object runs only levels below kind.
  const char* headings[3];  // by kind: key, user ID, signature
  const char* none;         // printed with the prompt when nothing is chosen
};

constexpr SelectLevel kLevels[] = {
    {{"PLEASE_SELECT_A_KEY", "PLEASE_SELECT_A_KEY_WITH_USERID", "PLEASE_SELECT_A_KEY_WITH_SIG"},
     "NO_KEYS_SELECTED"},
    {{nullptr, "PLEASE_SELECT_A_USER_ID", "PLEASE_SELECT_A_USER_ID_WITH_SIG"}, "NO_USER_IDS_SELECTED"},
    {{nullptr, nullptr, "PLEASE_SELECT_A_SIGNATURE"}, "NO_SIGNATURES_SELECTED"},
};

// The candidates of a level under at (the list iterator for the keys). A key must have a
// user ID for kind 2, and one carrying a signature for kind 3; a user ID must carry one
// for kind 3.
Candidates collect_level(int level, int kind, KeyIter& at) {
  Candidates found;
  // Starts over at the first user ID or signature of the chosen object. This moves at itself,
  // which is fine because select_object then replaces it with the chosen copy.
  if (level == 1) at.rewind_user_id();
  if (level == 2) at.rewind_cert();
  while (found.size() < kMaxCandidates) {
    if (level == 0) {
      KeyHandle* key = at.next_key();
      if (key == nullptr) break;
      if (kind == kSelectUserId && !has_named(key, false)) continue;
      if (kind == kSelectSignature && !has_named(key, true)) continue;
    } else if (level == 1) {
      UserIdHandle* name = at.next_user_id();
      if (name == nullptr) break;
      if (kind == kSelectSignature && !has_live_cert(name)) continue;
    } else if (at.next_cert() == nullptr) {
      break;
    }
    if (!push_copy(found, at)) break;
  }
  return found;
}

}  // namespace

int32_t select_object(std::span<const char* const> args, KeySet* db, int kind,
                      std::string_view prompt, Ref<KeyIter>* position) {
  // Has to come before kind - 1 is used as an index into the headings.
  if (kind < kSelectKey || kind > kSelectSignature) return OWLERR_BADPARAM;
  std::string typed;
  if (args.empty() || args[0] == nullptr) {
    (void)print_msg_qry(0, "A_USERID_IS_REQUIRED", prompt);
    char line[256];
    size_t n = read_line(line, sizeof line, true);
    typed.assign(line, n);
  } else {
    typed = args[0];
  }

  auto set = match_keys(db, typed);
  if (!set.ok() || (*set)->count() == 0) {
    (void)print_msg_sta(0, "NO_KEYS_SELECTED", prompt);
    // A null db and a malformed text both arrive as OWLERR_BADPARAM and, like an empty set, are
    // returned as no match; other codes are passed on.
    return set.ok() || set.code() == OWLERR_BADPARAM ? OWLERR_NO_MATCH : set.code();
  }
  auto list = KeyList::create(set->get(), KeyOrder::user_id_ascending);
  if (!list.ok()) {
    (void)print_msg_err(0, 0, "UNABLE_TO_ORDER_KEYSET");
    (void)print_msg_sta(0, "NO_KEYS_SELECTED", prompt);
    return list.code();
  }
  auto iter = KeyIter::create(list->get());
  if (!iter.ok()) {
    (void)print_msg_err(0, 0, "UNABLE_TO_CREATE_ITER");
    (void)print_msg_sta(0, "NO_KEYS_SELECTED", prompt);
    return iter.code();
  }

  Ref<KeyIter> at = std::move(*iter);
  // For a signature (kind 3) the levels are 0, 1 and 2: key, user ID, signature. A key (kind 1)
  // needs level 0 alone.
  for (int level = 0; level < kind; ++level) {
    const SelectLevel& l = kLevels[level];
    bool ok = false;
    const std::string heading = heading_text(l.headings[kind - 1], prompt, &ok);
    const Candidates found = collect_level(level, kind, *at);
    size_t chosen = 0;
    const int rc = choose(heading, found, &chosen);
    if (rc <= 0) {
      (void)print_msg_sta(0, l.none, prompt);
      if (rc < 0) return OWLERR_TOO_MANY_MATCHES;
      // A result of 0 has two causes, told apart by the list: no candidate at this level, or
      // candidates but no choice.
      return found.empty() ? OWLERR_NO_MATCH : OWLERR_CANCELLED;
    }
    // Shares the chosen copy, which thereby outlives found at the end of this pass.
    at = found[chosen];
  }
  if (position != nullptr) *position = at;
  return 0;
}

int select_signing_key(std::string_view text, KeySet* db, KeyHandle** key, std::string_view prompt) {
  // Cleared first because 0 is returned both for a choice and for none; the caller tells them
  // apart by *key.
  if (key != nullptr) *key = nullptr;
  if (db == nullptr) return -1;
  Ref<KeySet> set;
  if (text.empty()) {
    set = Ref<KeySet>::share(db);
  } else {
    auto m = match_keys(db, text);
    if (!m.ok()) return -1;
    set = std::move(*m);
  }
  auto list = KeyList::create(set.get(), KeyOrder::user_id_ascending);
  if (!list.ok()) return -2;
  auto iter = KeyIter::create(list->get());
  if (!iter.ok()) return -2;
  Candidates found;
  while (found.size() < kMaxCandidates) {
    KeyHandle* k = (*iter)->next_key();
    if (k == nullptr) break;
    auto secret = get_flag(k, kPropHasSecret);
    auto sign = get_flag(k, kPropCanSign);
    // A flag that cannot be read counts as not set, so the key is not offered.
    if (!secret.ok() || !*secret || !sign.ok() || !*sign) continue;
    if (!push_copy(found, **iter)) return -2;
  }
  size_t chosen = 0;
  int rc = choose(prompt, found, &chosen);
  if (rc <= 0) return rc;
  if (key != nullptr) *key = found[chosen]->key();
  return 0;
}

void show_selected(const KeyIter* position, int level) {
  if (position == nullptr) return;
  std::string out = "\n";
  // The innermost object is tested first: a chosen signature also has a user ID and a key, and
  // testing the key first would show its block instead.
  if (CertHandle* cert = position->cert()) {
    print_signature_line(out, cert, true);
  } else if (UserIdHandle* name = position->user_id()) {
    auto text = get_data(name, kPropUserIdText);
    if (text.ok()) (void)print_user_id(out, *text, kNoWidthLimit, 0, output_shown_utf8());
    out.push_back('\n');
    print_user_id_signatures(out, name, kReportShort);
  } else if (KeyHandle* key = position->key()) {
    print_key_block(out, key, kReportShort);
  }
  print_bytes(level, out);
}

}  // namespace owl
