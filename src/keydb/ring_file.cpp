/*
 * Keeps the problems met while reading a file in a singly linked list, appended at the tail in
 * constant time.
 */
#include "keydb/ring_file.h"

#include "env/errors.h"

namespace owl {

int RingFile::add_trouble(int32_t code, RingObject* object, int64_t position, uint32_t number) {
  RingTrouble* t = trouble_arena_.allocate_for<RingTrouble>();
  if (t == nullptr) return OWLERR_NOMEM;
  *t = RingTrouble{};
  t->object = object;
  t->position = position;
  t->number = number;
  t->code = code;
  if (troubles_tail_ != nullptr) {
    troubles_tail_->next = t;
  } else {
    troubles_ = t;
  }
  troubles_tail_ = t;
  ++trouble_count_;
  return 0;
}

void RingFile::clear_troubles() {
  troubles_ = nullptr;
  troubles_tail_ = nullptr;
  trouble_count_ = 0;
  // The records live in this arena, so releasing it frees them together.
  trouble_arena_.release();
}

}  // namespace owl
