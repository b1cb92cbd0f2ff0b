#include "browser/cdp_client/fake_cdp_server.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace cdpclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

FakeReply FakeReply::Result(json::object result) {
  FakeReply r;
  r.kind = Kind::Result;
  r.result = std::move(result);
  return r;
}

FakeReply FakeReply::Error(int64_t code, std::string message, std::string data) {
  FakeReply r;
  r.kind = Kind::Error;
  r.code = code;
  r.message = std::move(message);
  r.data = std::move(data);
  return r;
}

FakeReply FakeReply::None() {
  FakeReply r;
  r.kind = Kind::None;
  return r;
}

FakeReply FakeReply::after(std::chrono::milliseconds delay) && {
  this->delay = delay;
  return std::move(*this);
}

namespace {

class Session;

}  // namespace

struct FakeCdpServer::Impl : std::enable_shared_from_this<Impl> {
  FakeServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, FakeHandler> handlers;
  std::vector<FakeRequest> requests;
  std::vector<FakeUpgrade> upgrades;
  bool refuse = false;
  int nextConnection = 0;
  int nextTarget = 1;
  // Only touched on the server thread.
  std::vector<std::weak_ptr<Session>> sessions;

  void accept();
  FakeReply answer(const FakeRequest& req);
  template <class F>
  void forSessions(const std::string& path, F f);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeCdpServer::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}

  void start() {
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, upgrade_, [self](beast::error_code ec, std::size_t) { self->onUpgrade(ec); });
  }

  const std::string& path() const { return path_; }

  void send(std::string text) {
    if (!ws_) return;
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) writeNext();
  }

  void drop() {
    beast::error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).close(ec);
    } else {
      socket_.close(ec);
    }
  }

 private:
  void onUpgrade(beast::error_code ec) {
    if (ec) return;
    const auto& req = upgrade_.get();
    path_ = std::string(req.target());
    bool refuse;
    {
      std::lock_guard lock(server_.mu);
      server_.upgrades.push_back(FakeUpgrade{path_, std::string(req[http::field::sec_websocket_extensions]),
                                             req.find(http::field::origin) != req.end()});
      refuse = server_.refuse;
    }
    bool known = path_.rfind("/devtools/browser/", 0) == 0 || path_.rfind("/devtools/page/", 0) == 0;
    if (refuse || !known || !websocket::is_upgrade(req)) {
      auto res = std::make_shared<http::response<http::string_body>>(refuse ? http::status::forbidden
                                                                           : http::status::not_found,
                                                                    11);
      res->body() = refuse ? "upgrades refused" : "no such endpoint";
      res->prepare_payload();
      auto self = shared_from_this();
      http::async_write(socket_, *res, [self, res](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    {
      std::lock_guard lock(server_.mu);
      connection_ = server_.nextConnection++;
    }
    ws_.emplace(std::move(socket_));
    websocket::permessage_deflate pmd;
    pmd.server_enable = server_.options.compression;
    ws_->set_option(pmd);
    ws_->read_message_max(0);  // no limit: tests send messages of any size
    ws_->auto_fragment(false);
    server_.sessions.push_back(weak_from_this());
    auto self = shared_from_this();
    ws_->async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_->async_read(in_, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      self->onMessage(std::move(text));
      self->read();
    });
  }

  void onMessage(std::string text) {
    FakeRequest req;
    req.path = path_;
    req.connection = connection_;
    req.text = std::move(text);
    beast::error_code ec;
    json::value v = json::parse(req.text, ec);
    if (!ec && v.is_object()) {
      json::object& o = v.as_object();
      if (auto* id = o.if_contains("id"); id != nullptr && id->is_int64()) req.id = id->as_int64();
      if (auto* m = o.if_contains("method"); m != nullptr && m->is_string()) req.method = m->as_string().c_str();
      if (auto* p = o.if_contains("params"); p != nullptr && p->is_object()) req.params = p->as_object();
    }
    FakeReply reply = server_.answer(req);
    {
      std::lock_guard lock(server_.mu);
      server_.requests.push_back(req);
    }
    server_.changed.notify_all();
    if (reply.kind == FakeReply::Kind::None) return;

    json::object out;
    out["id"] = req.id;
    if (reply.kind == FakeReply::Kind::Result) {
      out["result"] = std::move(reply.result);
    } else {
      json::object err{{"code", reply.code}, {"message", reply.message}};
      if (!reply.data.empty()) err["data"] = reply.data;
      out["error"] = std::move(err);
    }
    std::string textOut = json::serialize(out);
    if (reply.delay.count() == 0) {
      send(std::move(textOut));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(server_.ioc, reply.delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, t = std::move(textOut)](beast::error_code ec) mutable {
      if (!ec) self->send(std::move(t));
    });
  }

  void writeNext() {
    auto self = shared_from_this();
    ws_->text(true);
    ws_->async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->outbox_.clear();
        return;
      }
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->writeNext();
    });
  }

  FakeCdpServer::Impl& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> upgrade_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> outbox_;
  std::string path_;
  int connection_ = 0;
};

}  // namespace

void FakeCdpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor closed: the server is stopping
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

FakeReply FakeCdpServer::Impl::answer(const FakeRequest& req) {
  FakeHandler handler;
  int target = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = handlers.find(req.method); it != handlers.end()) handler = it->second;
    if (!handler && req.method == "Target.createTarget") target = nextTarget++;
  }
  if (handler) return handler(req);
  if (target != 0) return FakeReply::Result({{"targetId", "FAKETARGET" + std::to_string(target)}});
  return FakeReply::Result();
}

template <class F>
void FakeCdpServer::Impl::forSessions(const std::string& path, F f) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto s = it->lock();
    if (!s) {
      it = sessions.erase(it);
      continue;
    }
    if (path.empty() || s->path() == path) f(*s);
    ++it;
  }
}

FakeCdpServer::FakeCdpServer(FakeServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->accept();
  // Joined by the destructor.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeCdpServer::~FakeCdpServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->forSessions("", [](Session& s) { s.drop(); });
    impl->ioc.stop();
  });
  impl_->thread.join();
}

int FakeCdpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCdpServer::browserEndpoint() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + browserPath();
}

std::string FakeCdpServer::pageEndpoint(const std::string& targetId) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/" + targetId;
}

void FakeCdpServer::handle(const std::string& method, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

void FakeCdpServer::refuseUpgrades(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

std::vector<FakeRequest> FakeCdpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeUpgrade> FakeCdpServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

bool FakeCdpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeCdpServer::openConnections() const {
  std::promise<std::size_t> count;
  auto f = count.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), &count] {
    std::size_t n = 0;
    impl->forSessions("", [&](Session&) { ++n; });
    count.set_value(n);
  });
  return f.get();
}

void FakeCdpServer::send(const std::string& path, std::string text) {
  asio::post(impl_->ioc, [impl = impl_.get(), path, t = std::move(text)] {
    impl->forSessions(path, [&](Session& s) { s.send(t); });
  });
}

void FakeCdpServer::pushEvent(const std::string& path, const std::string& method, json::object params) {
  send(path, json::serialize(json::object{{"method", method}, {"params", std::move(params)}}));
}

void FakeCdpServer::dropConnections(const std::string& path) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), path, &done] {
    impl->forSessions(path, [](Session& s) { s.drop(); });
    done.set_value();
  });
  f.get();
}

}  // namespace cdpclient::testing
