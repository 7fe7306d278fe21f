#include "browser/http/route.h"

#include <optional>
#include <string_view>

#include "browser/connector/connector_script.h"
#include "browser/http/request_origin.h"

namespace nimbrel {

RouteAction RouteAction::answer(std::string_view status, std::string_view contentType,
                                std::string_view body, std::vector<std::string> headers) {
  RouteAction action;
  action.status = status;
  action.contentType = contentType;
  action.body = body;
  action.headers = std::move(headers);
  return action;
}

namespace {

// The routes of pages that joined or are joining, by method and path.
struct PageRoute {
  std::string_view method;
  std::string_view path;
  RouteAction::Kind kind;
};
constexpr PageRoute kPageRoutes[] = {
    {"POST", "/hello", RouteAction::Kind::hello},
    {"POST", "/register", RouteAction::Kind::registerPage},
    {"GET", "/events", RouteAction::Kind::openEventStream},
    {"GET", "/ws", RouteAction::Kind::openWebSocket},
    {"POST", "/result", RouteAction::Kind::takeResult},
    {"POST", "/visibility", RouteAction::Kind::takeVisibility},
    {"POST", "/bye", RouteAction::Kind::takeBye},
};

std::optional<RouteAction::Kind> pageRoute(std::string_view method, std::string_view path,
                                           const RouteRules& rules) {
  for (const PageRoute& r : kPageRoutes) {
    if (r.method != method || r.path != path) continue;
    if (r.kind == RouteAction::Kind::openWebSocket && !rules.webSockets) return std::nullopt;
    return r.kind;
  }
  return std::nullopt;
}

// The answer to a page route whose query is not the one it takes, if it is not.
std::optional<RouteAction> queryRefusal(const RouteAction& action, const HTTPRequest& request) {
  using Kind = RouteAction::Kind;
  switch (action.kind) {
    case Kind::openWebSocket:
      if (!request.query.empty()) {
        return RouteAction::answer("400 Bad Request", "text/plain", "no query expected\n");
      }
      return std::nullopt;
    case Kind::openEventStream:
      if (action.token.empty() || request.query.size() != 1) {
        return RouteAction::answer("400 Bad Request", "text/plain", "token expected\n");
      }
      return std::nullopt;
    case Kind::takeResult:
    case Kind::takeVisibility:
    case Kind::takeBye:
      if (action.token.empty()) return RouteAction::forbidden();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

RouteAction route(const HTTPRequest& request, const RouteRules& rules) {
  // A page reached us through a name that points here (DNS rebinding): not a page we serve.
  if (request.host && !isLoopbackHost(*request.host)) return RouteAction::forbidden();
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (method == "OPTIONS") {
    // Browsers ask before a public page may reach this machine, under either name of the rule.
    std::vector<std::string> extra;
    if (request.wantsPrivateNetwork) extra.push_back("Access-Control-Allow-Private-Network: true");
    if (request.wantsLocalNetwork) extra.push_back("Access-Control-Allow-Local-Network: true");
    return RouteAction::answer("204 No Content", "", "", std::move(extra));
  }
  // Every loader ever shipped stays served at its own path: snippets kept from before pin it.
  std::string_view served;
  if (path == "/connector.js") {
    served = ConnectorScript::source;
  } else if (path == ConnectorScript::kLoaderPath) {
    served = ConnectorScript::loader;
  } else if (path == ConnectorScript::kFirstLoaderPath) {
    served = ConnectorScript::firstLoader;
  }
  if ((method == "GET" || method == "HEAD") && !served.empty()) {
    // Pages load them all with integrity checks, which need the CORS header of every answer.
    RouteAction script =
        RouteAction::answer("200 OK", "text/javascript", served, {"Cache-Control: no-store"});
    script.omitBody = method == "HEAD";
    return script;
  }
  RouteAction action;
  if (std::optional<RouteAction::Kind> kind = pageRoute(method, path, rules)) {
    action.kind = *kind;
  } else {
    return RouteAction::answer("404 Not Found", "text/plain", "not found\n");
  }
  // A browser's request that names no origin (an <iframe> or <object> pointed at a page route)
  // comes from a page that did not say which it is: it registers and posts nothing.
  if (isBrowserWithoutOrigin(requestSource(request))) return RouteAction::forbidden();
  action.token = queryItem(request, "token");
  if (std::optional<RouteAction> refused = queryRefusal(action, request)) return *refused;
  return action;
}

}  // namespace nimbrel
