#include "app/servers.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "browser/browser_listener.h"
#include "core/app_folder.h"
#include "core/page_key.h"
#include "core/request_handler.h"
#include "core/socket_server.h"
#include "protocol/socket_protocol.h"

namespace nimbrel {

namespace {

class ListenerService : public Service {
 public:
  ListenerService(std::shared_ptr<PageHub> hub, uint16_t port, std::string pageKey,
                  ConnectionLimitSettings limits, bool pageBadge)
      : listener_(std::move(hub), port, options(std::move(pageKey), limits, pageBadge)) {}
  Status start() override { return listener_.start(); }
  void stop() override { listener_.stop(); }
  size_t replacePageKey(const std::string& pageKey) override {
    return listener_.replaceKey(pageKey);
  }

 private:
  static BrowserListener::Options options(std::string pageKey, ConnectionLimitSettings limits,
                                          bool pageBadge) {
    BrowserListener::Options options;
    options.pageKey = std::move(pageKey);
    options.limits = limits;
    options.pageBadge = pageBadge;
    return options;
  }

  BrowserListener listener_;
};

class SocketService : public Service {
 public:
  SocketService(std::shared_ptr<PageHub> hub, const std::string& path,
                std::chrono::milliseconds readTimeout)
      : server_(path, readTimeout,
                [handler = RequestHandler(std::move(hub))](
                    std::string request, std::function<void(std::string)> reply) {
                  handler.handle(std::move(request), std::move(reply));
                }) {}
  Status start() override { return server_.start(); }
  void stop() override { server_.stop(); }

 private:
  SocketServer server_;
};

// How the menu and the log word a socket server's failure: a failed step by its own message
// ("bind() failed: Permission denied"), a path no socket can have (the one failure that is not
// a step's) as the whole error.
std::string socketFailureText(const std::string& path, const ProtocolError& failure) {
  const Result<sockaddr_un> address = UnixSocketAddress::make(path);
  return !address.ok() && address.error() == failure ? failure.rendered() : failure.message;
}

// Whether `failure` is the listener's, because another program holds the port.
bool isPortInUse(const ProtocolError& failure) {
  return failure.cause == std::errc::address_in_use;
}

}  // namespace

std::string Servers::portInUseLine(uint16_t port) {
  return "Port " + std::to_string(port) + " is in use by another program; Nimbrel keeps trying";
}

namespace {

// The hub holds no more pages than the listener's connections leave room for.
PageHubOptions withPageBound(PageHubOptions pages, const ConnectionLimitSettings& limits) {
  pages.maxPages = limits.maxPages();
  return pages;
}

// Each connection of the browser port is a descriptor: the soft limit (often 1024) is raised
// towards the hard one so that the connection cap, not the descriptors, is what bounds them.
void allowDescriptors(size_t connections) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 512;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Servers::Servers(Options options)
    : options_(std::move(options)),
      hub_(PageHub::create(withPageBound(options_.pages, options_.limits))) {
  allowDescriptors(options_.limits.maxConnections);
}

Servers::~Servers() {
  listener_.reset();
  socketServer_.reset();
}

Service& Servers::listener() {
  if (!listener_) {
    listener_ = options_.makeListener ? options_.makeListener(hub_)
                                      : std::make_unique<ListenerService>(
                                            hub_, options_.port, pageKey_, options_.limits,
                                            options_.pageBadge);
  }
  return *listener_;
}

Service& Servers::socketServer() {
  if (!socketServer_) {
    socketServer_ = options_.makeSocketServer
                        ? options_.makeSocketServer(hub_)
                        : std::make_unique<SocketService>(hub_, options_.socketPath,
                                                          options_.socketReadTimeout);
  }
  return *socketServer_;
}

Servers::Started Servers::startListener() {
  Started started;
  // Pages join with the key kept beside the socket; without it the listener cannot admit any.
  Result<std::string> key = PageKey::loadOrCreate(PageKey::pathBeside(options_.socketPath));
  if (key.ok()) {
    // A listener made by an earlier start takes the key as it is now (it may have been reset
    // while the app was stopped).
    if (listener_ && key.value() != pageKey_) listener_->replacePageKey(key.value());
    pageKey_ = key.value();
  }
  const Status listening = key.ok() ? listener().start() : Status(key.error());
  started.listener = listening;
  if (!listening.ok()) {
    const ProtocolError& failure = listening.error();
    started.listenerPortInUse = isPortInUse(failure);
    started.listenerLine =
        started.listenerPortInUse ? portInUseLine(options_.port) : failure.message;
  }
  return started;
}

Servers::Started Servers::start() {
  Started started = startListener();
  const Status serving = socketServer().start();
  if (!serving.ok()) {
    started.socket = ProtocolError{serving.error().code,
                                   socketFailureText(options_.socketPath, serving.error())};
  }
  return started;
}

std::string Servers::appFolder() const { return AppFolder::parentOf(options_.socketPath); }

Result<size_t> Servers::resetPageKey() {
  Result<std::string> key = PageKey::reset(PageKey::pathBeside(options_.socketPath));
  if (!key.ok()) return key.error();
  pageKey_ = key.value();
  return listener_ ? listener_->replacePageKey(pageKey_) : size_t{0};
}

void Servers::stop() {
  if (socketServer_) socketServer_->stop();
  if (listener_) listener_->stop();
}

}  // namespace nimbrel
