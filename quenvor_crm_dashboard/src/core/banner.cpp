/*
 * Turns an error code into one of a fixed set of sentences and writes that sentence as a styled
 * banner; the code itself is never written, so an unknown one shows only the general sentence.
 */
#include "quenvor_crm_dashboard/banner.hpp"

#include <array>
#include <utility>

namespace quenvor_crm_dashboard::client {

// Compares codes byte for byte, so "Conflict" with a capital falls through to the general
// sentence. The returned view points at a string literal and stays valid for the whole program.
std::string_view banner_sentence(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSentences{{
      {"conflict", "Could not complete: the record still has active dependents."},
      {"forbidden", "You do not have permission to perform this action."},
      {"not_found", "That record no longer exists."},
      {"invalid_request", "Could not save: some fields are missing or invalid."},
      {"last_active_admin", "Cannot remove or downgrade the last active admin."},
      {"constraint_violation", "Could not save: a record with these details already exists or violates a constraint."},
  }};
  for (const auto& [c, s] : kSentences) {
    if (c == code) return s;
  }
  return "The request could not be completed. Please try again.";
}

void error_banner(html::Writer& w, const std::optional<std::string>& code) {
  // No code means nothing to report, and no element at all is written.
  if (!code) return;
  w.element("div",
            {{"class", "form-error"},
             {"style",
              "background: #3d1418; border: 1px solid #f85149; color: #ffb4ab; padding: 0.6rem 0.85rem; "
              "border-radius: 6px; margin-bottom: 1rem;"}},
            banner_sentence(*code));
}

}  // namespace quenvor_crm_dashboard::client
