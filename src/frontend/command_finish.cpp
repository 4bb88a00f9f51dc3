#include "frontend/command_finish.h"

#include "env/catalogue.h"

namespace owl {

std::string catalogue_text(std::string_view identifier) {
  std::string text;
  if (catalogue_lookup(identifier, kCatalogueLanguage, text) != 0) text.clear();
  return text;
}

int32_t finish_change(KeyDB* db, int32_t rc) {
  if (db == nullptr) return rc;
  if (rc < 0) {
    (void)db->revert();
    return rc;
  }
  // A command that changed nothing writes nothing; with a change, the trust computed
  // since opening is written too.
  if (!db->is_dirty()) return rc;
  const int committed = db->commit();
  if (committed < 0) {
    (void)db->revert();
    return committed;
  }
  return rc;
}

}  // namespace owl
