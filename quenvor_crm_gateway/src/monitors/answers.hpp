// Answers the monitor and telemetry routes share (private to src/monitors).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::monitors {

// An answer that carries a credential shown once: never kept by a cache.
inline quenvor_base::http::Response secret_answer(std::string body, int status) {
  auto r = app::json_response(std::move(body), status);
  r.set_header("cache-control", "no-store");
  return r;
}

// 200 with the list envelope {items, limit, offset, total} of `page`.
template <class T>
quenvor_base::http::Response page_answer(store::Page<T> page, const app::ListPagination& paging) {
  quenvor_crm_shared::responses::ListResponse<T> out;
  out.items = std::move(page.items);
  out.limit = static_cast<std::uint64_t>(paging.limit);
  out.offset = static_cast<std::uint64_t>(paging.offset);
  out.total = static_cast<std::uint64_t>(page.total);
  return app::json_response(quenvor_base::json::to_string(out));
}

}  // namespace quenvor_crm_gateway::monitors
