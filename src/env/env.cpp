/*
 * Keeps settings in fixed arrays, one per kind, and turns an identifier into an array index by
 * subtracting the first identifier of its range. The setters check the Env, then the range, then
 * for integers and strings the priority, and change a slot only after that. Both string setters
 * meet in set_string, where setting the charset also fills two block slots. The getters return
 * pointers into the Env's own storage, not copies. An Env from env_create or env_copy must end in
 * env_free, which also clears the global pointer if it refers to that Env.
 */
#include "env/env.h"

#include <cstring>
#include <new>

#include "env/charmap.h"
#include "env/errors.h"

namespace owl {

namespace {

// Borrowed pointer: storing an Env here neither copies it nor keeps it alive.
Env* g_global_env = nullptr;

bool is_int_id(int32_t id) { return id >= kEnvIntFirst && id <= kEnvIntLast; }
bool is_string_id(int32_t id) { return id >= kEnvStringFirst && id <= kEnvStringLast; }
bool is_block_id(int32_t id) { return id >= kEnvBlockFirst && id <= kEnvBlockLast; }

// Built-in defaults, stored at priority 0 when an Env is created.
struct IntDefault {
  int32_t id;
  int32_t value;
};
// Integer options not listed here start at 0 from the slot initialiser.
constexpr IntDefault kIntDefaults[] = {
    {ENV_ARMORLINES, 720},     {ENV_CERT_DEPTH, 4},       {ENV_CIPHERNUM, 1},
    {ENV_CLEARSIGN, 1},        {ENV_COMPLETES_NEEDED, 1}, {ENV_COMPRESS, 1},
    {ENV_COMPRESSALG, 1},      {ENV_COMPRESSQUALITY, 5},  {ENV_HASHNUM, 8},
    {ENV_MARGINALS_NEEDED, 2}, {ENV_TRUSTED, 120},        {ENV_VERSION, 4},
};

// The user path list searched for auxiliary files when OWLUPATH is not set.
constexpr char kBuiltinUserPath[] = "/usr/local/share/owl;/usr/share/owl";

// Installs the two maps of a named character translation as blocks 3000 and 3001.
int32_t charset_install(Env& env, std::string_view name) {
  const CharsetDesc* desc = find_charset(name);
  if (desc == nullptr) return OWLERR_CHARMAP_UNKNOWN;
  // Both maps are built before either is moved into the Env, so running out of memory here leaves
  // the old pair in place.
  SecureBytes out(desc->outgoing->begin(), desc->outgoing->end());
  SecureBytes in(desc->incoming->begin(), desc->incoming->end());
  env.blocks[ENV_CHARMAP_OUT - kEnvBlockFirst] = std::move(out);
  env.blocks[ENV_CHARMAP_IN - kEnvBlockFirst] = std::move(in);
  return OWLERR_OK;
}

SecureVector<char> terminated_copy(std::string_view text) {
  // The extra element is the terminator, so "cp850" takes 6 characters and readers can treat
  // data() as a C string.
  SecureVector<char> copy(text.size() + 1, '\0');
  if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
  return copy;
}

int32_t set_string(Env* env, int32_t id, const char* text, size_t length, int32_t priority) {
  if (env == nullptr) return OWLERR_BADPARAM;
  if (!is_string_id(id)) return OWLERR_ENV_BADVAR;
  Env::StringSlot& slot = env->strings[id - kEnvStringFirst];
  // An equal priority passes, so of two settings at the same level the later one wins.
  if (priority < slot.priority) return OWLERR_ENV_LOWPRI;
  try {
    if (text == nullptr) {
      slot.text.reset();
      // Clearing also records the priority: after a clear at 20, a text offered at 15 is still
      // refused.
      slot.priority = priority;
      return OWLERR_OK;
    }
    std::string_view value(text, length);
    // The copy is made before the slot changes, so a failed allocation keeps the old text, and
    // text may even point into this same slot.
    SecureVector<char> copy = terminated_copy(value);
    if (id == ENV_CHARSET) {
      // The maps are installed first so that an unknown name changes nothing.
      int32_t rc = charset_install(*env, value);
      if (rc < 0) return rc;
    }
    // Only moves and plain stores remain, so once the maps are in, the charset name cannot fail to
    // follow them.
    slot.text = std::move(copy);
    slot.priority = priority;
    return OWLERR_OK;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

}  // namespace

Env::~Env() {
  // Strings and blocks live in wiping storage; the plain slots are cleared here.
  secure_wipe(ints, sizeof(ints));
}

void EnvDeleter::operator()(Env* env) const noexcept { env_free(env); }

Env* env_create() {
  Env* env = new (std::nothrow) Env();
  if (env == nullptr) return nullptr;
  // Only the value is written, since a fresh slot already has priority 0; ENV_CERT_DEPTH, 1002,
  // lands in ints[2] as 4.
  for (const IntDefault& d : kIntDefaults) env->ints[d.id - kEnvIntFirst].value = d.value;
  // ENV_HOME becomes an empty text rather than unset, so env_get_string gives "" and not null.
  // Setting the charset here also installs its maps, so a new Env has both from the start.
  if (env_set_string(env, ENV_HOME, "", PRI_DEFAULT) < 0 ||
      env_set_string(env, ENV_USERPATH, kBuiltinUserPath, PRI_DEFAULT) < 0 ||
      env_set_string(env, ENV_CHARSET, "cp850", PRI_DEFAULT) < 0) {
    env_free(env);
    return nullptr;
  }
  return env;
}

Env* env_copy(const Env* env) {
  if (env == nullptr) return nullptr;
  try {
    return new Env(*env);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void env_free(Env* env) {
  if (env == nullptr) return;
  // Without this, global_env() would go on returning a pointer to released memory.
  if (g_global_env == env) g_global_env = nullptr;
  for (Env::StringSlot& s : env->strings) {
    if (s.text) secure_wipe(s.text->data(), s.text->size());
    s.text.reset();
  }
  for (auto& b : env->blocks) {
    if (b) secure_wipe(b->data(), b->size());
    b.reset();
  }
  // Destruction and release are separate steps because the record must be wiped between them; a
  // plain delete would give the memory back first.
  env->~Env();
  // The record itself, optional flags and vector headers included.
  secure_wipe(static_cast<void*>(env), sizeof(Env));
  ::operator delete(static_cast<void*>(env));
}

// Any value is accepted, with no range check here. A slot set at priority 15 refuses 6 with
// OWLERR_ENV_LOWPRI and keeps both its value and its priority.
int32_t env_set_int(Env* env, int32_t id, int32_t value, int32_t priority) {
  if (env == nullptr) return OWLERR_BADPARAM;
  if (!is_int_id(id)) return OWLERR_ENV_BADVAR;
  Env::IntSlot& slot = env->ints[id - kEnvIntFirst];
  if (priority < slot.priority) return OWLERR_ENV_LOWPRI;
  slot.value = value;
  slot.priority = priority;
  return OWLERR_OK;
}

// Both outputs are written on every path when given. A stored 0 and a failure both return 0, so
// only error tells them apart.
int32_t env_get_int(const Env* env, int32_t id, int32_t* priority, int32_t* error) {
  int32_t rc = OWLERR_OK;
  int32_t value = 0;
  int32_t pri = 0;
  if (env == nullptr) {
    rc = OWLERR_BADPARAM;
  } else if (!is_int_id(id)) {
    rc = OWLERR_ENV_BADVAR;
  } else {
    value = env->ints[id - kEnvIntFirst].value;
    pri = env->ints[id - kEnvIntFirst].priority;
  }
  if (priority != nullptr) *priority = pri;
  if (error != nullptr) *error = rc;
  return value;
}

int32_t env_set_string(Env* env, int32_t id, const char* text, int32_t priority) {
  return set_string(env, id, text, text == nullptr ? 0 : std::strlen(text), priority);
}

int32_t env_set_string(Env* env, int32_t id, std::string_view text, int32_t priority) {
  // A view always names a text (possibly empty); only the pointer overload clears.
  return set_string(env, id, text.data() == nullptr ? "" : text.data(), text.size(), priority);
}

// Null with OWLERR_OK means the option is unset; null with another code means the call itself was
// wrong.
const char* env_get_string(const Env* env, int32_t id, int32_t* priority, int32_t* error) {
  int32_t rc = OWLERR_OK;
  const char* text = nullptr;
  int32_t pri = 0;
  if (env == nullptr) {
    rc = OWLERR_BADPARAM;
  } else if (!is_string_id(id)) {
    rc = OWLERR_ENV_BADVAR;
  } else {
    const Env::StringSlot& slot = env->strings[id - kEnvStringFirst];
    if (slot.text) text = slot.text->data();
    pri = slot.priority;
  }
  if (priority != nullptr) *priority = pri;
  if (error != nullptr) *error = rc;
  return text;
}

int32_t env_set_block(Env* env, int32_t id, std::span<const uint8_t> block) {
  if (env == nullptr) return OWLERR_BADPARAM;
  // 3000 and 3001 belong to the charset option and are installed only through it.
  if (id < ENV_PUBRINGREF || id > kEnvBlockLast) return OWLERR_ENV_BADVAR;
  auto& slot = env->blocks[id - kEnvBlockFirst];
  try {
    // An empty span with a non-null pointer does not clear: it stores a block of length 0.
    if (block.data() == nullptr && block.empty()) {
      slot.reset();
    } else {
      // The new block is complete before it replaces the old one, so an allocation failure leaves
      // the slot unchanged.
      slot = SecureBytes(block.begin(), block.end());
    }
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return OWLERR_OK;
}

const uint8_t* env_get_block(const Env* env, int32_t id, size_t* length, int32_t* error) {
  int32_t rc = OWLERR_OK;
  const uint8_t* data = nullptr;
  size_t len = 0;
  if (env == nullptr) {
    rc = OWLERR_BADPARAM;
  } else if (!is_block_id(id)) {
    // An unset slot is not an error: the caller gets null, length 0 and OWLERR_OK.
    rc = OWLERR_ENV_BADVAR;
  } else if (const auto& slot = env->blocks[id - kEnvBlockFirst]; slot) {
    data = slot->data();
    len = slot->size();
  }
  if (length != nullptr) *length = len;
  if (error != nullptr) *error = rc;
  return data;
}

Env* global_env() { return g_global_env; }
// The previous Env is not freed, so whoever stored it must still release it.
void set_global_env(Env* env) { g_global_env = env; }

}  // namespace owl
