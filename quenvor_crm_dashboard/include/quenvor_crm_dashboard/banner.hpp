// The error banner of the form pages: a failure code from the `error` query value becomes one
// of seven fixed sentences, never the code itself. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_dashboard/html.hpp"

namespace quenvor_crm_dashboard::client {

// The sentence for a code (exact comparison); the fallback sentence for anything else.
std::string_view banner_sentence(std::string_view code);

// Writes nothing without a code; with one, the "form-error" div holding its sentence.
void error_banner(html::Writer& w, const std::optional<std::string>& code);

}  // namespace quenvor_crm_dashboard::client
