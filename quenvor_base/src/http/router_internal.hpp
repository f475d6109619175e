// The router in its served form, shared by router.cpp and server.cpp.
#pragma once

#include <boost/container/small_vector.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/http_server.hpp"

namespace quenvor_base::http::detail {

// One segment of a pattern.
struct Segment {
  enum class Kind { kLiteral, kText, kI64 };
  Kind kind = Kind::kLiteral;
  std::string text;  // the literal, or the parameter's name
};

// The handlers of one path shape (parameters at the same places, any names).
struct Route {
  std::vector<Segment> segments;
  struct Entry {
    std::string method;
    Handler handler;  // route layers and parameter conversion included
  };
  std::vector<Entry> entries;  // in the order added
  std::optional<std::size_t> body_limit;
  std::string allow;  // "GET,HEAD,POST": filled when compiled
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  Route* route = nullptr;
};

struct Compiled {
  Node root;
  std::vector<Layer> layers;
  const Handler* fallback = nullptr;  // this router's own or the nearest enclosing one
  std::size_t body_limit = kDefaultBodyLimit;
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<Compiled>>> nested;
  std::vector<std::unique_ptr<Route>> routes;      // owned
  std::vector<std::unique_ptr<Handler>> handlers;  // owned fallbacks
};

// Where a request goes: the layers to pass (outermost first) and then a route or a fallback.
struct Match {
  boost::container::small_vector<const Layer*, 8> layers;
  const Route* route = nullptr;
  const Handler* fallback = nullptr;
  boost::container::small_vector<std::string_view, 4> raw_params;  // views into the request path
  std::size_t body_limit = kDefaultBodyLimit;
};

// Turns a finished router into its served form.
std::unique_ptr<Compiled> compile(Router::Impl& router);

// Finds where `path` goes. `path` must outlive the match.
Match resolve(const Compiled& root, std::string_view path);

// The stack of one request: nexts[i] is what layer i calls, the rest from layer i + 1. One per
// connection, reused from request to request.
struct Chain {
  const Match* match = nullptr;
  boost::container::small_vector<Next, 8> nexts;
};

// Runs the request through the match: layers, then routing answers or the handler. Not a
// coroutine (a frame less per request): `chain` and `match` must outlive the awaitable.
boost::asio::awaitable<Response> dispatch(Request& request, const Match& match, Chain& chain);

}  // namespace quenvor_base::http::detail
