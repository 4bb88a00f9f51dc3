// The pick-one dialogue of the selection commands: the candidates (keys, user IDs or
// signatures) are numbered and shown under a heading, and the user types the number of
// the one meant. A single candidate is shown and taken without a question.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace owl {

/// The walk stops at this many candidates, which is too many to choose from.
inline constexpr size_t kMaxCandidates = 50;

/// Shows candidate i (0-based) at the question level.
using ShowCandidate = std::function<void(size_t index)>;

/// Runs the dialogue over count candidates (callers stop collecting at kMaxCandidates).
/// Returns 0 with none; with kMaxCandidates or more, -1 after TOO_MANY_MATCHES; with one,
/// 1 after showing it; with several, the count, after the user typed a number from 1 to
/// the count (INVALID_SELECTION and the question again otherwise). When the input ends
/// before a valid number is typed, 0. *chosen receives the index of the candidate taken.
int choose_candidate(std::string_view heading, size_t count, const ShowCandidate& show,
                     size_t* chosen);

}  // namespace owl
