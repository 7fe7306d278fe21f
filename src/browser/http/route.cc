#include "browser/http/route.h"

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

RouteAction route(const HTTPRequest& request, const RouteRules& rules) {
  using Kind = RouteAction::Kind;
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
  if (method == "POST" && path == "/hello") {
    action.kind = Kind::hello;
  } else if (method == "POST" && path == "/register") {
    action.kind = Kind::registerPage;
  } else if (method == "GET" && path == "/events") {
    action.kind = Kind::openEventStream;
  } else if (method == "GET" && path == "/ws" && rules.webSockets) {
    action.kind = Kind::openWebSocket;
  } else if (method == "POST" && path == "/result") {
    action.kind = Kind::takeResult;
  } else if (method == "POST" && path == "/visibility") {
    action.kind = Kind::takeVisibility;
  } else if (method == "POST" && path == "/bye") {
    action.kind = Kind::takeBye;
  } else {
    return RouteAction::answer("404 Not Found", "text/plain", "not found\n");
  }
  // A browser's request that names no origin (an <iframe> or <object> pointed at a page route)
  // comes from a page that did not say which it is: it registers and posts nothing.
  if (isBrowserWithoutOrigin(requestSource(request))) return RouteAction::forbidden();
  action.token = queryItem(request, "token");
  switch (action.kind) {
    case Kind::openWebSocket:
      if (!request.query.empty()) {
        return RouteAction::answer("400 Bad Request", "text/plain", "no query expected\n");
      }
      break;
    case Kind::openEventStream:
      if (action.token.empty() || request.query.size() != 1) {
        return RouteAction::answer("400 Bad Request", "text/plain", "token expected\n");
      }
      break;
    case Kind::takeResult:
    case Kind::takeVisibility:
    case Kind::takeBye:
      if (action.token.empty()) return RouteAction::forbidden();
      break;
    default:
      break;
  }
  return action;
}

}  // namespace nimbrel
