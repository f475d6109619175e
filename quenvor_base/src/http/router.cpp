// Building and matching the routing table; the answers a router gives by itself.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "header_text.hpp"
#include "quenvor_base/text.hpp"
#include "router_internal.hpp"

namespace quenvor_base::http {
namespace {

using detail::iequals;

using Segments = boost::container::small_vector<std::string_view, 16>;

// The pieces are views into `path`, so the caller's string must outlive them. Empty pieces are
// kept: "/" gives one empty segment and "/a//b/" gives "a", "", "b", "". An empty result means the
// path did not start with '/'.
Segments split_path(std::string_view path) {
  Segments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{id}" is a text parameter, "{id:i64}" an integer one, and any part without braces a literal; a
// brace elsewhere in a part throws. Since the leading '/' is checked first, the result has at
// least one segment.
std::vector<detail::Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<detail::Segment> out;
  for (auto part : split_path(pattern)) {
    detail::Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      std::string_view name = inner.substr(0, colon);
      std::string_view type = colon == std::string_view::npos ? "" : inner.substr(colon + 1);
      if (name.empty() || (type != "" && type != "i64"))
        throw std::invalid_argument("bad parameter in route pattern: " + std::string(pattern));
      s.kind = type == "i64" ? detail::Segment::Kind::kI64 : detail::Segment::Kind::kText;
      s.text = std::string(name);
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("bad literal in route pattern: " + std::string(pattern));
      s.text = std::string(part);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Parameters are equal here whatever their name or type, so "/a/{id}" and "/a/{n:i64}" have one
// shape. They end at the same tree node, which can hold only one route, so they must share it.
bool same_shape(const std::vector<detail::Segment>& a, const std::vector<detail::Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool lit_a = a[i].kind == detail::Segment::Kind::kLiteral;
    bool lit_b = b[i].kind == detail::Segment::Kind::kLiteral;
    if (lit_a != lit_b || (lit_a && a[i].text != b[i].text)) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; any other '%' stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be inside the string, so a trailing "%4" stays as text. Skipping the two
    // digits means decoding happens once: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// `from_chars` does not take a leading '+', so one is stripped first. The whole text must be
// consumed and fit: "+5" gives 5, while "5x", "" and an overflowing number give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Response invalid_url(std::string text) { return Response::text(400, "Invalid URL: " + std::move(text)); }

// Converts the matched segments into `request.params`, or returns the refusal.
std::optional<Response> convert_params(Request& request, const std::vector<detail::Segment>& segments) {
  // Built aside because `request.params` still holds the raw texts being read; on a refusal the
  // request keeps them unchanged.
  std::vector<PathParam> params;
  std::size_t k = 0;
  for (const auto& seg : segments) {
    if (seg.kind == detail::Segment::Kind::kLiteral) continue;
    if (k >= request.params.size()) break;
    // Decoding comes after the path was split, so "%2F" puts a slash into the value without adding
    // a segment. `k` counts parameters only, as literals have no raw text.
    PathParam p{seg.text, percent_decode(request.params[k++].text), std::nullopt};
    if (!text::is_valid_utf8(p.text)) return invalid_url("Path parameter `" + p.name + "` is not valid UTF-8");
    if (seg.kind == detail::Segment::Kind::kI64) {
      p.number = parse_i64(p.text);
      if (!p.number) return invalid_url("Cannot parse `" + p.name + "` with value `" + p.text + "` to a `i64`");
    }
    params.push_back(std::move(p));
  }
  request.params = std::move(params);
  return std::nullopt;
}

// Lets a plain function answer at once where an awaitable is expected. The response is taken by
// value so that it lives in the coroutine frame.
boost::asio::awaitable<Response> ready(Response response) { co_return response; }

// The layer receives `inner` by reference, and `inner` lives in the returned handler, so that
// handler must outlive the awaitable it gives.
Handler wrap(Layer layer, Handler inner) {
  return [layer = std::move(layer), inner = std::move(inner)](Request& r) { return layer(r, inner); };
}

}  // namespace

// ----- Request and Response -----

const PathParam* Request::param(std::string_view name) const {
  // The pointer leads into `params` and holds only until that vector changes. With a repeated name
  // the first one wins.
  for (const auto& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// 0 also stands for a missing parameter and for one not declared as i64; use `param` to tell these
// from a real 0.
std::int64_t Request::param_i64(std::string_view name) const {
  const PathParam* p = param(name);
  return p && p->number ? *p->number : 0;
}

const std::string& Request::param_text(std::string_view name) const {
  // Static, so that the reference returned for a missing name stays valid after the call.
  static const std::string empty;
  const PathParam* p = param(name);
  return p ? p->text : empty;
}

// Replaces every header of that name, ignoring case. The old ones are erased before the new one is
// built, so `name` and `value` must not view into this response's headers.
Response& Response::set_header(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

// Keeps earlier headers of the same name, for those that may repeat, such as set-cookie.
Response& Response::add_header(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string text) {
  return with_body(status, "text/plain; charset=utf-8", std::move(text));
}

Response Response::with_body(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.reserve(8);  // room for what layers usually add
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

// ----- Router -----

struct Router::Impl {
  // Held by pointer so that a route's address stays the same when the vector grows or the route
  // moves to the compiled form.
  std::vector<std::unique_ptr<detail::Route>> routes;
  std::vector<Layer> layers;
  std::optional<Handler> fallback;
  std::optional<std::size_t> body_limit;
  // Literal prefix segments with the child router below them, in the order they are tried.
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<Impl>>> nested;

  // Finds the route with this shape or creates it, so all methods of one shape gather in one entry
  // list, which the 405 answer relies on.
  detail::Route& shape(const std::vector<detail::Segment>& segments) {
    for (auto& r : routes) {
      if (same_shape(r->segments, segments)) return *r;
    }
    auto& r = routes.emplace_back(std::make_unique<detail::Route>());
    r->segments = segments;
    return *r;
  }

  // Methods compare case-sensitively. The first limit given for a shape stays; later ones are
  // ignored. `pattern` serves only the error text.
  void add(const std::vector<detail::Segment>& segments, std::string method, Handler handler,
           std::optional<std::size_t> limit, std::string_view pattern) {
    auto& route = shape(segments);
    for (const auto& e : route.entries) {
      if (e.method == method) throw std::invalid_argument(method + " " + std::string(pattern) + " is routed twice");
    }
    if (!route.body_limit) route.body_limit = limit;
    route.entries.push_back({std::move(method), std::move(handler)});
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) throw std::invalid_argument("empty method");
  auto segments = parse_pattern(pattern);
  // Not a coroutine: the conversion runs at once and the handler's own awaitable is handed on.
  Handler converting = [segments, handler = std::move(handler)](Request& r) -> boost::asio::awaitable<Response> {
    if (auto refusal = convert_params(r, segments)) return ready(std::move(*refusal));
    return handler(r);
  };
  impl_->add(segments, std::string(method), std::move(converting), std::nullopt, pattern);
  return *this;
}

// Wraps only the routes added so far; later routes, nested routers and the fallback are untouched.
// The layer runs outside the parameter conversion, so it sees raw texts with empty names.
Router& Router::route_layer(Layer layer) {
  for (auto& r : impl_->routes) {
    for (auto& e : r->entries) e.handler = wrap(layer, std::move(e.handler));
  }
  return *this;
}

// Only recorded here and applied when a request is resolved, so it also covers routes added later,
// nested routers, the fallback and the 404 and 405 answers.
Router& Router::layer(Layer layer) {
  impl_->layers.push_back(std::move(layer));
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::body_limit(std::size_t bytes) {
  impl_->body_limit = bytes;
  return *this;
}

Router& Router::merge(Router other) {
  Impl& o = *other.impl_;
  for (auto& r : o.routes) {
    for (auto& e : r->entries) {
      Handler h = std::move(e.handler);
      // The other router's layers are baked into its handlers, so they do not reach this router's
      // routes. Wrapping in order leaves the last one added outermost, as `resolve` does.
      for (auto& l : o.layers) h = wrap(l, std::move(h));
      impl_->add(r->segments, e.method, std::move(h), r->body_limit ? r->body_limit : o.body_limit, "(merged route)");
    }
  }
  for (auto& n : o.nested) {
    // Appended after the child's own layers, which keeps them outside those. They are copied
    // because several children may need them.
    for (auto& l : o.layers) n.second->layers.push_back(l);
    if (!n.second->body_limit) n.second->body_limit = o.body_limit;
    impl_->nested.push_back(std::move(n));
  }
  // This router's own fallback wins over the merged one.
  if (!impl_->fallback && o.fallback) impl_->fallback = std::move(o.fallback);
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  auto segments = parse_pattern(prefix);
  std::vector<std::string> literals;
  for (auto& s : segments) {
    // An empty segment is refused, so "/" and "/api/" throw. Each prefix thus has at least one
    // segment, and `resolve` moves forward with every descent.
    if (s.kind != detail::Segment::Kind::kLiteral || s.text.empty())
      throw std::invalid_argument("nest prefix must be literal segments: " + std::string(prefix));
    literals.push_back(s.text);
  }
  impl_->nested.emplace_back(std::move(literals), std::move(other.impl_));
  other.impl_ = std::make_unique<Impl>();
  return *this;
}

// ----- Served form -----

namespace detail {
namespace {

// Moves the router's contents out, so `from` is spent afterwards. The fallback and limit are
// settled before the children are compiled, because a child without its own inherits them.
void compile_into(Router::Impl& from, Compiled& to, const Handler* enclosing_fallback, std::size_t enclosing_limit) {
  to.layers = std::move(from.layers);
  to.body_limit = from.body_limit.value_or(enclosing_limit);
  if (from.fallback) {
    // Kept behind a pointer, since this level and its children store the handler's raw address.
    to.handlers.push_back(std::make_unique<Handler>(std::move(*from.fallback)));
    to.fallback = to.handlers.back().get();
  } else {
    to.fallback = enclosing_fallback;
  }
  for (auto& r : from.routes) {
    if (!r->body_limit) r->body_limit = to.body_limit;
    bool has_get = false, has_head = false;
    for (auto& e : r->entries) {
      has_get |= e.method == "GET";
      has_head |= e.method == "HEAD";
    }
    for (auto& e : r->entries) {
      if (!r->allow.empty()) r->allow += ',';
      r->allow += e.method;
      // HEAD is answered by the GET handler when it has none of its own, so it is listed too: GET
      // and POST give "GET,HEAD,POST".
      if (e.method == "GET" && !has_head) r->allow += ",HEAD";
    }
    (void)has_get;
    Node* node = &to.root;
    for (auto& s : r->segments) {
      // Routes share the nodes of a common start: "/a/b" and "/a/{id}" both pass through the node
      // "a", then part into its literal and parameter branches.
      std::unique_ptr<Node>& next = s.kind == Segment::Kind::kLiteral ? node->literals[s.text] : node->param;
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
    // The node keeps only a raw pointer, so it is taken before ownership moves to `to.routes`.
    node->route = r.get();
    to.routes.push_back(std::move(r));
  }
  for (auto& [prefix, child] : from.nested) {
    auto c = std::make_unique<Compiled>();
    compile_into(*child, *c, to.fallback, to.body_limit);
    to.nested.emplace_back(prefix, std::move(c));
  }
}

// Literal first; on a dead end the parameter branch is tried.
const Route* match_node(const Node& node, const Segments& segs, std::size_t i,
                        boost::container::small_vector<std::string_view, 4>& params) {
  if (i == segs.size()) return node.route;
  if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
    // With routes "/a/b/c" and "/{x}/b/d", the path "/a/b/d" fails below the literal "a", then
    // matches through the parameter with x = "a".
    if (const Route* r = match_node(*it->second, segs, i + 1, params)) return r;
  }
  if (node.param && !segs[i].empty()) {  // a parameter is never an empty segment
    params.push_back(segs[i]);
    if (const Route* r = match_node(*node.param, segs, i + 1, params)) return r;
    // Undoes the push on a dead end, so that `params` holds exactly the parameters of the route
    // found.
    params.pop_back();
  }
  return nullptr;
}

// Plain functions, not coroutines: each step hands on the awaitable of the next, so a request
// costs one coroutine frame per layer and handler, no more.
boost::asio::awaitable<Response> terminal(Request& request, const Match& match) {
  // The fallback is used only when no route matched; a known path with an unknown method gets 405
  // with the allowed methods instead.
  if (!match.route) return match.fallback ? (*match.fallback)(request) : ready(Response::empty(404));
  const Route::Entry* entry = nullptr;
  const Route::Entry* get = nullptr;
  for (const auto& e : match.route->entries) {
    if (e.method == request.method) entry = &e;
    if (e.method == "GET") get = &e;
  }
  if (!entry && request.method == "HEAD") entry = get;
  if (!entry) return ready(std::move(Response::empty(405).set_header("allow", match.route->allow)));
  return entry->handler(request);
}

// With two layers, step 0 calls layer 0 with `nexts[0]`, which runs step 1; that calls layer 1
// with `nexts[1]`, which runs step 2, the terminal. A layer that does not call its next ends the
// request there.
boost::asio::awaitable<Response> run_from(Request& request, const Chain& chain, std::size_t i) {
  if (i == chain.match->layers.size()) return terminal(request, *chain.match);
  return (*chain.match->layers[i])(request, chain.nexts[i]);
}

}  // namespace

std::unique_ptr<Compiled> compile(Router::Impl& router) {
  auto c = std::make_unique<Compiled>();
  compile_into(router, *c, nullptr, kDefaultBodyLimit);
  return c;
}

// The match holds pointers into `root` and views into `path`, so both must outlive it.
Match resolve(const Compiled& root, std::string_view path) {
  Match m;
  auto segs = split_path(path);
  const Compiled* at = &root;
  std::size_t i = 0;
  while (true) {
    // The last layer added is the outermost.
    for (auto it = at->layers.rbegin(); it != at->layers.rend(); ++it) m.layers.push_back(&*it);
    m.body_limit = at->body_limit;
    m.fallback = at->fallback;
    if (segs.empty()) return m;  // not an origin-form path
    if (const Route* r = match_node(at->root, segs, i, m.raw_params)) {
      m.route = r;
      // Always set by now, because `compile_into` gives every route a limit.
      m.body_limit = *r->body_limit;
      return m;
    }
    const Compiled* child = nullptr;
    // Reached only when this level's own routes fail. The first fitting prefix is taken for good:
    // if the child has no match, its siblings are not tried. For "/api/x" under "/api", `i`
    // becomes 1 and the child matches "x".
    for (const auto& [prefix, c] : at->nested) {
      if (segs.size() - i >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), segs.begin() + static_cast<std::ptrdiff_t>(i))) {
        child = c.get();
        i += prefix.size();
        break;
      }
    }
    if (!child) return m;
    at = child;
  }
}

// The awaitable refers to `request`, `match` and `chain`, so all three must stay alive and in
// place until it finishes.
boost::asio::awaitable<Response> dispatch(Request& request, const Match& match, Chain& chain) {
  request.params.clear();
  // Names are left empty and texts undecoded, because only the chosen method's handler knows its
  // own pattern; it converts them just before it runs.
  for (auto raw : match.raw_params) request.params.push_back({"", std::string(raw), std::nullopt});
  chain.match = &match;
  chain.nexts.clear();
  const Chain* c = &chain;
  for (std::size_t i = 0; i < match.layers.size(); ++i) {
    // Two words: std::function keeps it without allocating.
    chain.nexts.emplace_back([c, i](Request& r) { return run_from(r, *c, i + 1); });
  }
  return run_from(request, chain, 0);
}

}  // namespace detail
}  // namespace quenvor_base::http
