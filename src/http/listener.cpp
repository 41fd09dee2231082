// The only translation unit that includes the HTTP library.
#include "http/listener.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <restinio/all.hpp>

#include "http/api.hpp"

namespace tivel::http {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024 * 1024;  // the largest upload (import) plus margin
constexpr std::size_t kMaxHeaderField = 32 * 1024;
constexpr auto kIdle = std::chrono::seconds(60);
// Responses may take as long as they need (large downloads to slow players);
// so may handlers (archive creation).
constexpr auto kNoLimit = std::chrono::hours(24 * 365);
constexpr std::size_t kMaxWorkers = 64;
// Files up to this size (playlists, HLS segments, posters) are read and sent
// from memory. RESTinio 0.6's sendfile path frees and then reuses its send
// operation when the very first sendfile() fails because the player reset
// the connection, which can crash the service; only larger files (backup
// downloads) still take that path.
constexpr std::uint64_t kSmallFile = 32 * 1024 * 1024;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Threads for handlers that may block. Grows on demand up to kMaxWorkers;
// beyond that, work queues.
class TaskPool {
 public:
  ~TaskPool() { Join(); }

  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < kMaxWorkers) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Stop signals per connection, raised when the connection closes so that
// long handlers can give up for a client that went away.
struct ConnectionStops {
  std::mutex mu;
  std::unordered_map<restinio::connection_id_t, std::shared_ptr<std::stop_source>> byID;

  std::stop_token For(restinio::connection_id_t id) {
    std::lock_guard lock(mu);
    auto it = byID.find(id);
    if (it == byID.end()) {
      std::stop_source gone;
      gone.request_stop();
      return gone.get_token();
    }
    return it->second->get_token();
  }
};

struct StateListener {
  std::shared_ptr<ConnectionStops> stops;

  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    const auto id = notice.connection_id();
    const auto cause = notice.cause();
    const bool accepted = restinio::get_if<restinio::connection_state::accepted_t>(&cause) != nullptr;
    std::shared_ptr<std::stop_source> closed;
    {
      std::lock_guard lock(stops->mu);
      if (accepted) {
        stops->byID.emplace(id, std::make_shared<std::stop_source>());
      } else if (auto it = stops->byID.find(id); it != stops->byID.end()) {
        closed = std::move(it->second);
        stops->byID.erase(it);
      }
    }
    if (closed) closed->request_stop();
  }
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t> {
  using connection_state_listener_t = StateListener;
};

using HttpServer = restinio::http_server_t<Traits>;

std::string formatEndpoint(const restinio::endpoint_t& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = restinio::asio_ns::ip::make_address_v4(restinio::asio_ns::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class ListenerImpl final : public Listener {
 public:
  explicit ListenerImpl(Server& server) : server_(server), stops_(std::make_shared<ConnectionStops>()) {}

  ~ListenerImpl() override {
    stopNetwork();
    pool_.Join();
  }

  Result<> open(const ListenOptions& options) {
    namespace asio = restinio::asio_ns;
    const bool anyHost = options.host.empty();
    auto attempt = [&](const std::string& host, asio::ip::tcp protocol) -> Result<> {
      restinio::server_settings_t<Traits> settings;
      settings.port(static_cast<std::uint16_t>(options.port))
          .protocol(protocol)
          .address(host)
          .request_handler([this](restinio::request_handle_t rh) { return onRequest(std::move(rh)); })
          .read_next_http_message_timelimit(kIdle)
          .handle_request_timeout(kNoLimit)
          .write_http_response_timelimit(kNoLimit)
          // Reading on while a request is handled notices a client that goes
          // away (its stop signal fires); a pipelined second request waits.
          .max_pipelined_requests(2)
          .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                        .max_url_size(kMaxHeaderField)
                                        .max_field_name_size(kMaxHeaderField)
                                        .max_field_value_size(kMaxHeaderField)
                                        .max_field_count(100)
                                        .max_body_size(kMaxBody))
          .socket_options_setter([](restinio::socket_options_t& o) { o.set_option(asio::ip::tcp::no_delay{true}); })
          .acceptor_options_setter([](restinio::acceptor_options_t& o) {
            o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
          })
          .acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) { port_ = a.local_endpoint().port(); })
          .connection_state_listener(std::make_shared<StateListener>(StateListener{stops_}))
          .concurrent_accepts_count(static_cast<std::size_t>(threads_));
      auto srv = std::make_unique<HttpServer>(restinio::external_io_context(io_), std::move(settings));
      try {
        srv->open_sync();
      } catch (const std::system_error& e) {
        std::string what = e.code().message();
        if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
        return Fail("listen tcp " + (anyHost ? std::string() : options.host) + ":" + std::to_string(options.port) +
                    ": bind: " + what);
      } catch (const std::exception& e) {
        return Fail("listen tcp " + (anyHost ? std::string() : options.host) + ":" + std::to_string(options.port) +
                    ": " + e.what());
      }
      server_http_ = std::move(srv);
      return {};
    };

    threads_ = options.threads > 0 ? options.threads
                                   : static_cast<int>(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    Result<> opened;
    if (anyHost) {
      opened = attempt("::", asio::ip::tcp::v6());
      if (!opened) {
        auto v4 = attempt("0.0.0.0", asio::ip::tcp::v4());
        if (v4) opened = v4;
      }
    } else {
      std::error_code ec;
      auto addr = asio::ip::make_address(options.host, ec);
      opened = attempt(options.host, !ec && addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
    }
    if (!opened) return opened;
    for (int i = 0; i < threads_; ++i) netThreads_.emplace_back([this] { io_.run(); });
    return {};
  }

  int Port() const override { return port_; }

  Result<> Shutdown(std::chrono::steady_clock::duration limit) override {
    draining_ = true;
    std::promise<void> closed;
    restinio::asio_ns::post(io_, [this, &closed] {
      try {
        if (server_http_) server_http_->close_sync();
      } catch (...) {
      }
      closed.set_value();
    });
    closed.get_future().wait();
    bool drained;
    {
      std::unique_lock lock(mu_);
      drained = cv_.wait_for(lock, limit, [this] { return inflight_ == 0; });
    }
    stopNetwork();
    if (!drained) return Fail("context deadline exceeded");
    return {};
  }

 private:
  void stopNetwork() {
    io_.stop();
    for (auto& t : netThreads_)
      if (t.joinable()) t.join();
    netThreads_.clear();
  }

  restinio::request_handling_status_t onRequest(restinio::request_handle_t rh) {
    const auto& h = rh->header();
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(h.fields_count());
    h.for_each_field([&](const restinio::http_header_field_t& f) { headers.emplace_back(f.name(), f.value()); });
    auto req = std::make_shared<Request>(Request::Make(std::string(h.method().c_str()), std::string(h.request_target()),
                                                       {}, std::move(headers), formatEndpoint(rh->remote_endpoint())));
    req->SetBodyView(rh->body());
    req->Hold(rh);
    req->SetStop(stops_->For(rh->connection_id()));
    {
      std::lock_guard lock(mu_);
      ++inflight_;
    }
    if (server_.ExecFor(*req) == Exec::Inline) {
      run(rh, *req);
    } else {
      pool_.Post([this, rh, req] { run(rh, *req); });
    }
    return restinio::request_accepted();
  }

  void run(const restinio::request_handle_t& rh, Request& req) {
    Response res;
    try {
      res = server_.Handle(req);
    } catch (const std::exception&) {
      res = Response{};
      res.SetStatus(500);
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.Write("Internal Server Error\n");
    }
    send(rh, req.IsHead(), res);
  }

  void send(const restinio::request_handle_t& rh, bool head, Response& res) {
    const int status = res.Status();
    auto out = rh->create_response<restinio::user_controlled_output_t>(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(status)}, std::string(reasonPhrase(status))});
    out.append_header_date_field();
    for (const auto& [k, v] : res.Headers()) out.append_header(k, v);
    if (res.Closes() || draining_) out.connection_close();
    const bool bodyAllowed = !head && status != 304 && status != 204 && status >= 200;
    if (auto file = res.TakeFile()) {
      out.set_content_length(file->length);
      if (bodyAllowed && file->length > 0 && file->length <= kSmallFile) {
        // Small files go out from memory, with the header in one write.
        std::string body(file->length, '\0');
        std::size_t got = 0;
        while (got < body.size()) {
          ssize_t n = ::pread(file->fd, body.data() + got, body.size() - got, static_cast<off_t>(file->offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ::close(file->fd);
        if (got != body.size()) {
          // The file shrank under us: end the connection rather than send a
          // body shorter than announced.
          out.connection_close();
          body.resize(got);
        }
        out.set_body(std::move(body));
      } else if (bodyAllowed && file->length > 0) {
        struct stat st{};
        ::fstat(file->fd, &st);
        restinio::file_meta_t meta{static_cast<restinio::file_size_t>(st.st_size), std::chrono::system_clock::now()};
        out.set_body(restinio::sendfile(restinio::file_descriptor_holder_t{file->fd}, meta)
                         .offset_and_size(file->offset, file->length));
      } else {
        ::close(file->fd);
      }
    } else {
      out.set_content_length(status == 304 ? 0 : res.Body().size());
      if (bodyAllowed && !res.Body().empty()) out.set_body(std::move(res.Body()));
    }
    out.done([this](const restinio::asio_ns::error_code&) { finished(); });
  }

  void finished() {
    std::lock_guard lock(mu_);
    if (--inflight_ == 0) cv_.notify_all();
  }

  // Declared before the network objects: answers dropped while those are
  // torn down still report through finished().
  std::mutex mu_;  // guards inflight_
  std::condition_variable cv_;
  std::int64_t inflight_ = 0;
  std::atomic<bool> draining_{false};
  std::atomic<int> port_{0};
  int threads_ = 2;

  Server& server_;
  std::shared_ptr<ConnectionStops> stops_;
  restinio::asio_ns::io_context io_;
  std::unique_ptr<HttpServer> server_http_;
  std::vector<std::thread> netThreads_;
  TaskPool pool_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(Server& server, const ListenOptions& options) {
  // sendfile() to a peer that has gone raises SIGPIPE, which would end the
  // process; the write error is handled where it occurs instead.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  auto l = std::make_unique<ListenerImpl>(server);
  if (auto r = l->open(options); !r) return std::unexpected(r.error());
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace tivel::http
