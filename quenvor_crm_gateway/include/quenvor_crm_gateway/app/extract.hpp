// Request extractors: a JSON body (`api_json`) or a query string (`api_query`) decoded into a
// record, every failure already turned into the 400 JSON error answer; list paging (`list_paging`
// opens every list route); the answer of a single-entity GET.
//
// Body records are those declared with the JSON layer (`json_spec`); query records declare
// their keys with `query_spec` (below). All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/app/error.hpp"

namespace quenvor_crm_gateway::app {

namespace json = quenvor_base::json;

// ---------------------------------------------------------------------------------------
// JSON bodies.

namespace detail {
// The body text after the content-type and size checks, or the refusal message.
std::expected<std::string_view, std::string> json_body_text(const http::Request& request);
// The rejection message of a failed read of `text`: syntax or data, with the located error
// ("items[2].name: <reader text>", no prefix at the top level).
std::string json_rejection(std::string_view text, const json::Error& error);
}  // namespace detail

// Returns the record decoded from the request's JSON body, or the 400 "invalid_request_body"
// answer with the framework's rejection text.
template <class T>
[[nodiscard]] std::expected<T, http::Response> api_json(const http::Request& request) {
  auto text = detail::json_body_text(request);
  if (!text) return std::unexpected(api_error(request, 400, "invalid_request_body", text.error()));
  auto record = json::from_str<T>(*text);
  if (!record) {
    return std::unexpected(
        api_error(request, 400, "invalid_request_body", detail::json_rejection(*text, record.error())));
  }
  return std::move(*record);
}

// ---------------------------------------------------------------------------------------
// Query strings.

// Returns the form-decoded name and value pairs of `query` in order ('+' is a blank, %XX a
// byte; a pair without '=' has an empty value; empty pieces are skipped).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// One declared key of query record `Owner`: text, integer or boolean members (optional or
// plain); a plain text member is required, a plain boolean takes its default.
template <class Owner>
struct QueryField {
  std::string_view name;
  // Stores `value`; returns the failure text, empty on success.
  std::string (*read)(Owner&, std::string_view value) = nullptr;
  bool required = false;
};

template <class Owner>
using QuerySpec = std::vector<QueryField<Owner>>;

namespace detail {
template <class M>
struct query_member;
template <class C, class T>
struct query_member<T C::*> {
  using owner = C;
  using type = T;
};
// Parses a signed 64-bit decimal as the standard library's integer reading does; returns the
// number or its failure text ("invalid digit found in string", ...).
std::expected<std::int64_t, std::string> parse_query_i64(std::string_view text);
std::expected<bool, std::string> parse_query_bool(std::string_view text);
// "Failed to deserialize query string: " and the located message.
std::string query_rejection(std::string_view path, std::string_view message);
}  // namespace detail

template <auto M>
QueryField<typename detail::query_member<decltype(M)>::owner> query_field(std::string_view name) {
  using Owner = typename detail::query_member<decltype(M)>::owner;
  using T = typename detail::query_member<decltype(M)>::type;
  QueryField<Owner> f;
  f.name = name;
  if constexpr (std::is_same_v<T, std::string>) {
    f.required = true;
    f.read = [](Owner& o, std::string_view v) {
      o.*M = std::string(v);
      return std::string();
    };
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    f.read = [](Owner& o, std::string_view v) {
      o.*M = std::string(v);
      return std::string();
    };
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    f.read = [](Owner& o, std::string_view v) {
      auto n = detail::parse_query_i64(v);
      if (!n) return n.error();
      o.*M = *n;
      return std::string();
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    f.read = [](Owner& o, std::string_view v) {
      auto b = detail::parse_query_bool(v);
      if (!b) return b.error();
      o.*M = *b;
      return std::string();
    };
  } else {
    static_assert(sizeof(T) == 0, "query fields are texts, integers or booleans");
  }
  return f;
}

// Decodes query record T (declared by `query_spec(json::Tag<T>)`) from `query`; on failure
// returns the rejection text.
template <class T>
std::expected<T, std::string> decode_query(std::string_view query) {
  const QuerySpec<T>& spec = query_spec(json::Tag<T>{});
  T out{};
  std::vector<bool> filled(spec.size(), false);
  for (auto& [key, value] : parse_query_pairs(query)) {
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (spec[i].name != key) continue;
      if (filled[i]) return std::unexpected(detail::query_rejection("", "duplicate field `" + key + "`"));
      filled[i] = true;
      if (auto failure = spec[i].read(out, value); !failure.empty()) {
        return std::unexpected(detail::query_rejection(key, failure));
      }
      break;
    }
  }
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec[i].required && !filled[i]) {
      return std::unexpected(detail::query_rejection("", "missing field `" + std::string(spec[i].name) + "`"));
    }
  }
  return out;
}

// Returns the query record of the request, or the 400 "invalid_query_parameter" answer.
template <class T>
[[nodiscard]] std::expected<T, http::Response> api_query(const http::Request& request) {
  auto record = decode_query<T>(request.query);
  if (!record) return std::unexpected(api_error(request, 400, "invalid_query_parameter", record.error()));
  return std::move(*record);
}

// ---------------------------------------------------------------------------------------
// Paging and single entities.

struct ListQueryError {
  std::string parameter;  // "limit" or "offset"
  std::string message;
  // The 400 "invalid_query_parameter" answer, message "parameter: problem".
  http::Response response(const http::Request& request) const;
};

struct ListPagination {
  std::int64_t limit = 50;  // 1..200
  std::int64_t offset = 0;  // >= 0

  // Returns the paging of the two query texts (absent or blank: 50 and 0), or the first
  // problem (the offset is looked at only when the limit is valid).
  [[nodiscard]] static std::expected<ListPagination, ListQueryError> parse(const std::optional<std::string>& limit,
                                                                           const std::optional<std::string>& offset);
};

// A list route's query record with the paging read from its `limit` and `offset` texts.
template <class Q>
struct ListRequest {
  Q query;
  ListPagination page;
};

// The opening of every list route: decodes the query record `Q` and its paging. Returns both,
// or the 400 answer of the first problem (the record's own, then the paging's).
template <class Q>
[[nodiscard]] std::expected<ListRequest<Q>, http::Response> list_paging(const http::Request& request) {
  auto query = api_query<Q>(request);
  if (!query) return std::unexpected(std::move(query.error()));
  auto page = ListPagination::parse(query->limit, query->offset);
  if (!page) return std::unexpected(page.error().response(request));
  return ListRequest<Q>{std::move(*query), *page};
}

// 200 with `entity_json` as the body, or the 404 "not_found" answer when it is absent.
http::Response respond_get_entity_result(const http::Request& request, const std::optional<std::string>& entity_json);

// 200 with the JSON text `body`.
http::Response json_response(std::string body, int status = 200);

}  // namespace quenvor_crm_gateway::app
